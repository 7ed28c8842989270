// libFuzzer target: the model-file readers. The first byte chooses the reader (TOML model file, XPPAUT
// .ode file, or a --map option applied to a fixed model); the rest is its text. An accepted file is
// compiled too, and a few interpreted steps taken (with a small step budget, so every input runs in a
// moment). A refusal is a ModelFileError with a message; nothing else may come out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tessara/core/output.hpp>
#include <tessara/models/expression_model.hpp>
#include <tessara/models/model_file.hpp>

namespace {

using tessara::ModelDefinition;
using tessara::ModelFileError;

// A model without a kind, which the --map option gives it.
const char* const kFixedModel =
    "name = \"fixed\"\nstate = [\"x\", \"y\"]\n[parameters]\na = { value = 1.4 }\n"
    "[equations]\nx = \"1 - a*x*x + y\"\ny = \"0.3*x + sin(t)\"\n";

void check(bool holds, const char* what, const std::string& text)
{
    if (!holds) {
        std::fprintf(stderr, "%s does not hold for '%s'\n", what, text.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessara::setMessageStream(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned reader = data[0] % 3u;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        ModelDefinition definition;
        if (reader == 0) {
            definition = tessara::parseModelToml(text, "fuzz.toml");
        } else if (reader == 1) {
            definition = tessara::parseOdeFile(text, "fuzz.ode");
        } else {
            definition = tessara::parseModelToml(kFixedModel, "fixed.toml");
            tessara::applyMapOption(definition, text);
        }
        check(!definition.state.empty(), "an accepted model has state variables", text);
        check(definition.equations.size() == definition.state.size(), "one equation per state variable", text);
        definition.integrator.maxSteps = 50;
        definition.maxTime = std::fmin(definition.maxTime, 10.0);
        const auto code = std::make_shared<const tessara::ModelCode>(tessara::compileModel(definition));
        std::vector<double> values;
        for (const tessara::ModelParameter& p : definition.parameters)
            values.push_back(p.defaultValue);
        const tessara::ExpressionSystem system(code, values, nullptr);
        check(system.dim == code->gridDimension() && system.dim >= 1, "the grid has a coordinate", text);
        for (double v : {0.0, 0.5, -1.25}) {
            arma::Col<double> x(system.dim);
            x.fill(v);
            const arma::Col<double> y = system.step(x);
            check(y.n_elem == system.dim, "a step keeps the dimension", text);
            if (definition.kind == tessara::MapKind::poincare)
                continue;
            for (std::size_t k = 0; k < definition.periodic.size(); ++k)
                if (definition.periodic[k].periodic && std::isfinite(y(k)))
                    check(y(k) >= definition.periodic[k].lower && y(k) < definition.periodic[k].upper,
                          "a periodic coordinate is wrapped into its range", text);
        }
    } catch (const ModelFileError& e) {
        check(std::string(e.what()).size() > 0, "a refusal has a message", text);
    }
    return 0;
}
