// libFuzzer target: arbitrary bytes as a TOML model file or an XPPAUT .ode file (the first byte chooses),
// through the reader, the resolution of the equations and a few interpreted steps.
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

void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "%s does not hold\n", what);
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
    const bool ode = (data[0] & 1) != 0;
    const std::string path = ode ? "fuzz.ode" : "fuzz.toml";
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    tessara::ModelDefinition d;
    try {
        d = ode ? tessara::parseOdeFile(text, path) : tessara::parseModelToml(text, path);
    } catch (const tessara::ModelFileError& e) {
        check(std::string(e.what()).rfind(path, 0) == 0, "a reader's message starts with the file's name");
        return 0;
    }
    check(!d.state.empty() && d.equations.size() == d.state.size() && d.periodic.size() == d.state.size(),
          "a definition has one equation and one periodic range per state variable");
    // Few integrator steps, so that every input runs in a moment.
    d.integrator.maxSteps = 50;
    d.maxTime = std::fmin(d.maxTime, 10.0);
    std::shared_ptr<const tessara::ModelCode> code;
    try {
        code = std::make_shared<const tessara::ModelCode>(tessara::compileModel(d));
        std::vector<double> values;
        for (const tessara::ModelParameter& p : d.parameters)
            values.push_back(p.defaultValue);
        const tessara::ExpressionSystem system(code, values, nullptr);
        check(system.dim == code->gridDimension() && system.dim >= 1, "the grid has a coordinate");
        for (double v : {0.0, 0.5, -1.25}) {
            arma::Col<double> x(system.dim);
            x.fill(v);
            const arma::Col<double> y = system.step(x);
            check(y.n_elem == system.dim, "a step keeps the dimension");
            for (std::size_t k = 0; k < d.periodic.size() && d.kind != tessara::MapKind::poincare; ++k)
                if (d.periodic[k].periodic && std::isfinite(y(k)))
                    check(y(k) >= d.periodic[k].lower && y(k) < d.periodic[k].upper, "a periodic value wraps");
        }
    } catch (const tessara::ModelFileError& e) {
        check(std::string(e.what()).rfind(path, 0) == 0, "a model's message starts with the file's name");
    }
    return 0;
}
