/// @file
/// The registry of built-in models: names, parameters, state variables and default boxes.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// One parameter of a model. `name` is the member of the model's class that it
/// sets; a whole parameter (a count) takes only whole values >= 0. A parameter
/// that sets the work of one step (periods per step) has a largest value, so
/// that no step runs for minutes.
struct ModelParameter {
    std::string name;           ///< the member it sets
    std::string meaning;        ///< a few words for listings
    double defaultValue = 0.0;  ///< value when none is given
    bool whole = false;         ///< takes only whole values >= 0
    double maximum = std::numeric_limits<double>::infinity();  ///< largest value accepted
};

/// A state variable that wraps into [lower, upper): a model file's periodic coordinate.
struct PeriodicAxis {
    std::size_t axis;  ///< among the grid's coordinates
    double lower;  ///< where the range starts (included)
    double upper;  ///< where it ends (excluded)
};

/// A built-in model with everything a program needs to run it without further
/// input: its parameters with defaults, the names of its state variables, and a
/// box (centre and full widths, per state variable) and grid that show its
/// attractors and their basins.
struct ModelInfo {
    std::string name;         ///< as given to makeModel
    std::string className;    ///< the System class it makes
    std::string description;  ///< one line
    std::vector<ModelParameter> parameters;  ///< with defaults
    std::vector<std::string> stateNames;     ///< one per state variable
    std::vector<double> center;              ///< default box: centre
    std::vector<double> width;               ///< default box: full widths
    std::vector<std::uint32_t> cells;        ///< default grid: cells per dimension
    std::vector<std::string> notes;  ///< a model file's: lines read past, settings noted
    std::vector<PeriodicAxis> periodic;  ///< the coordinates that wrap
};

/// Parameter values by name; parameters not given take their defaults.
using ModelParameters = std::map<std::string, double>;

/// Every built-in model, in a fixed order: brake, microchaos-static,
/// microchaos-dynamic, pendulum, henon, duffing.
const std::vector<ModelInfo>& modelRegistry();

/// Whether `name` refers to a model file rather than a built-in model: it
/// contains a '/' or ends in .toml or .ode. A model file reference is PATH, or
/// PATH#KIND[:ARG] to choose or override its kind of map (as --map KIND[:ARG]).
bool isModelFileReference(const std::string& name);

/// The model called `name`, built-in or a model file reference. Throws
/// std::invalid_argument for an unknown name ("Unknown model 'x'; valid models:
/// brake, microchaos-static, ...") and ModelFileError (an invalid_argument, from
/// models/model_file.hpp) for a file that cannot be read or used. A file is read
/// once per process; its info names it by the reference, and a file without a
/// default box gets centre 0, width 2 and 100 cells per dimension.
const ModelInfo& modelInfo(const std::string& name);

/// Per grid axis, whether it wraps round for merging: a periodic coordinate of
/// the model whose whole range the grid's box spans (to a millionth of a cell).
std::vector<bool> periodicAxes(const ModelInfo& model, const Grid& grid);

/// Every parameter of the model, defaults overridden by `values`. Throws std::invalid_argument for a name the model
/// does not have ("Unknown parameter 'x' for model 'henon'; valid parameters:
/// a, b"), a value that is not finite or above the parameter's maximum, or a
/// whole parameter given a fractional or negative value.
ModelParameters resolveParameters(const ModelInfo& model, const ModelParameters& values);

/// A new instance of the model with the given parameters (see resolveParameters
/// for the checks and their exceptions). A model file's equations run as
/// native code, compiled on first use (models/native.hpp), or interpreted with
/// a one-line notice on the message stream when that is not possible.
std::unique_ptr<System> makeModel(const std::string& name, const ModelParameters& values = {});

}  // namespace tessara
