// The registry of built-in models.
#include <tessara/models/registry.hpp>

#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <tessara/models/brake.hpp>
#include <tessara/models/duffing.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/models/pendulum.hpp>

namespace tessara {

namespace {

using Maker = std::function<std::unique_ptr<System>(const ModelParameters&)>;

struct Entry {
    ModelInfo info;
    Maker make;
};

unsigned long long whole(double value)
{
    return static_cast<unsigned long long>(value);
}

// The defaults are those of the example settings and programs: brakeparams.txt
// for the brake, examples/microchaos.cpp and examples/pendulum.cpp for the
// controlled maps; the classic values for Hénon and Duffing.
const std::vector<Entry>& entries()
{
    static const std::vector<Entry> list = {
        {{"brake",
          "NonlinearBrake",
          "friction brake with a quantised control force, mapped over one sampling period",
          {{"alpha", "natural frequency of the oscillator", 1.0},
           {"beta", "slope of the friction coefficient over the relative velocity", 0.1},
           {"D", "control gain: normal force per unit velocity", -10.0},
           {"MU0", "friction coefficient at zero relative velocity", 0.3},
           {"Vbelt", "belt velocity", 1.0},
           {"Res", "resolution of the quantised normal force (0: unquantised)", 0.5},
           {"dT", "sampling period", 0.1}},
          {"x", "v"},
          {0.5, -0.5},
          {5.0, 5.0},
          {400, 400}},
         [](const ModelParameters& p) {
             return std::make_unique<NonlinearBrake>(p.at("alpha"), p.at("beta"), p.at("D"), p.at("MU0"),
                                                     p.at("Vbelt"), p.at("Res"), p.at("dT"));
         }},
        {{"microchaos-static",
          "MicroChaosMapStatic",
          "digitally controlled unstable oscillator with a rounded control force",
          {{"P", "proportional control gain", 3.0},
           {"D", "derivative control gain", 2.0},
           {"alpha", "frequency parameter of the unstable oscillator", 1.0},
           {"zeta", "damping ratio", 0.1},
           {"periodsPerStep", "sampling periods per cell-mapping step", 1.0, true}},
          {"x", "v"},
          {0.0, 0.0},
          {2.0, 4.0},
          {400, 400}},
         [](const ModelParameters& p) {
             return std::make_unique<MicroChaosMapStatic>(p.at("P"), p.at("D"), p.at("alpha"), p.at("zeta"),
                                                          whole(p.at("periodsPerStep")));
         }},
        {{"microchaos-dynamic",
          "MicroChaosMapDynamic",
          "dynamic variant of the controlled oscillator with a rounded control force",
          {{"P", "proportional control gain", -0.75},
           {"D", "derivative control gain", 1.0},
           {"alpha", "frequency parameter of the oscillator", 1.0},
           {"zeta", "damping ratio", -0.3},
           {"periodsPerStep", "sampling periods per cell-mapping step", 3.0, true}},
          {"x", "v"},
          {0.0, 0.0},
          {7.0, 4.0},
          {400, 400}},
         [](const ModelParameters& p) {
             return std::make_unique<MicroChaosMapDynamic>(p.at("P"), p.at("D"), p.at("alpha"), p.at("zeta"),
                                                           whole(p.at("periodsPerStep")));
         }},
        {{"pendulum",
          "InvPend2D",
          "digitally controlled inverted pendulum with dry friction",
          {{"P", "proportional control gain", 3.0},
           {"D", "derivative control gain", 2.0},
           {"alpha", "frequency parameter of the pendulum", 1.0},
           {"delta", "viscous damping", 0.1},
           {"friction", "dry friction force", 0.3},
           {"periodsPerStep", "sampling periods per cell-mapping step", 1.0, true}},
          {"phi", "omega"},
          {0.0, 0.0},
          {2.0, 4.0},
          {400, 400}},
         [](const ModelParameters& p) {
             return std::make_unique<InvPend2D>(p.at("P"), p.at("D"), p.at("alpha"), p.at("delta"),
                                                p.at("friction"), whole(p.at("periodsPerStep")));
         }},
        {{"henon",
          "HenonMap",
          "Henon map x' = 1 - a x^2 + y, y' = b x",
          {{"a", "quadratic coefficient", 1.4}, {"b", "contraction factor", 0.3}},
          {"x", "y"},
          {0.0, 0.0},
          {4.0, 4.0},
          {400, 400}},
         [](const ModelParameters& p) { return std::make_unique<HenonMap>(p.at("a"), p.at("b")); }},
        {{"duffing",
          "DuffingMap",
          "forced Duffing oscillator x'' + d x' + beta x + x^3 = f cos(omega t), one forcing period per step",
          {{"omega", "forcing frequency", 1.0},
           {"f", "forcing amplitude", 0.2},
           {"d", "damping", 0.15},
           {"beta", "linear stiffness (negative: a double well)", -1.0}},
          {"x", "v"},
          {0.0, 0.0},
          {4.0, 4.0},
          {200, 200}},
         [](const ModelParameters& p) {
             return std::make_unique<DuffingMap>(p.at("omega"), p.at("f"), p.at("d"), p.at("beta"));
         }},
    };
    return list;
}

std::size_t indexOf(const std::string& name)
{
    for (std::size_t k = 0; k < entries().size(); ++k)
        if (entries()[k].info.name == name)
            return k;
    std::ostringstream message;
    message << "Unknown model '" << name << "'; valid models:";
    for (std::size_t k = 0; k < entries().size(); ++k)
        message << (k == 0 ? " " : ", ") << entries()[k].info.name;
    throw std::invalid_argument(message.str());
}

}  // namespace

const std::vector<ModelInfo>& modelRegistry()
{
    static const std::vector<ModelInfo> infos = [] {
        std::vector<ModelInfo> list;
        for (const Entry& e : entries())
            list.push_back(e.info);
        return list;
    }();
    return infos;
}

const ModelInfo& modelInfo(const std::string& name)
{
    return modelRegistry()[indexOf(name)];
}

ModelParameters resolveParameters(const ModelInfo& model, const ModelParameters& values)
{
    for (const auto& [name, value] : values) {
        const ModelParameter* found = nullptr;
        for (const ModelParameter& p : model.parameters)
            if (p.name == name)
                found = &p;
        if (found == nullptr) {
            std::ostringstream message;
            message << "Unknown parameter '" << name << "' for model '" << model.name << "'; valid parameters:";
            for (std::size_t k = 0; k < model.parameters.size(); ++k)
                message << (k == 0 ? " " : ", ") << model.parameters[k].name;
            throw std::invalid_argument(message.str());
        }
        if (!std::isfinite(value))
            throw std::invalid_argument("Parameter " + name + " must be finite");
        if (found->whole && (value < 0.0 || value != std::floor(value) || value > 1e15))
            throw std::invalid_argument("Parameter " + name + " must be a whole number >= 0");
    }
    ModelParameters resolved;
    for (const ModelParameter& p : model.parameters) {
        const auto it = values.find(p.name);
        resolved[p.name] = it == values.end() ? p.defaultValue : it->second;
    }
    return resolved;
}

std::unique_ptr<System> makeModel(const std::string& name, const ModelParameters& values)
{
    const Entry& e = entries()[indexOf(name)];
    return e.make(resolveParameters(e.info, values));
}

}  // namespace tessara
