// The registry of built-in models: names, parameters, state variables and default boxes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tessara/core/system.hpp>

namespace tessara {

// One parameter of a model. `name` is the member of the model's class that it
// sets; a whole parameter (a count) takes only whole values >= 0.
struct ModelParameter {
    std::string name;
    std::string meaning;
    double defaultValue = 0.0;
    bool whole = false;
};

// A built-in model with everything a program needs to run it without further
// input: its parameters with defaults, the names of its state variables, and a
// box (centre and full widths, per state variable) and grid that show its
// attractors and their basins.
struct ModelInfo {
    std::string name;         // as given to makeModel
    std::string className;    // the System class it makes
    std::string description;  // one line
    std::vector<ModelParameter> parameters;
    std::vector<std::string> stateNames;
    std::vector<double> center;
    std::vector<double> width;
    std::vector<std::uint32_t> cells;
};

// Parameter values by name; parameters not given take their defaults.
using ModelParameters = std::map<std::string, double>;

// Every built-in model, in a fixed order: brake, microchaos-static,
// microchaos-dynamic, pendulum, henon, duffing.
const std::vector<ModelInfo>& modelRegistry();

// The model called `name`. Throws std::invalid_argument for an unknown name:
// "Unknown model 'x'; valid models: brake, microchaos-static, ...".
const ModelInfo& modelInfo(const std::string& name);

// Every parameter of the model, defaults overridden by `values`. Throws std::invalid_argument for a name the model
// does not have ("Unknown parameter 'x' for model 'henon'; valid parameters:
// a, b"), a value that is not finite, or a whole parameter given a fractional
// or negative value.
ModelParameters resolveParameters(const ModelInfo& model, const ModelParameters& values);

// A new instance of the model with the given parameters (see resolveParameters
// for the checks and their exceptions).
std::unique_ptr<System> makeModel(const std::string& name, const ModelParameters& values = {});

}  // namespace tessara
