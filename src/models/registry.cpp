// The registry of built-in models.
#include <tessara/models/registry.hpp>

#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <tessara/models/brake.hpp>
#include <tessara/core/output.hpp>
#include <tessara/models/duffing.hpp>
#include <tessara/models/expression_model.hpp>
#include <tessara/models/native.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/models/pendulum.hpp>

namespace tessara {

namespace {

using Maker = std::function<std::unique_ptr<System>(const ModelParameters&)>;

// Finds a model by name, describes it and builds it, whether it is built in or read from a file.
// Built-in models come from a fixed table that pairs a description with a function that constructs
// the system. A name that looks like a file goes through fileModel(), which reads and compiles the
// file on first use and keeps the result for the rest of the process. makeModel() passes the
// user's values through resolveParameters() on both paths, so the constructors receive a complete
// set of parameters.
struct Entry {
    ModelInfo info;
    Maker make;
};

// Sampling periods of one step: a million steps of the default grids at this
// many periods take minutes, not days.
constexpr double maxPeriodsPerStep = 100000.0;

// The cast is defined only for values from 0 up to the range of the type. resolveParameters()
// ensures this by refusing negative, fractional and too large values for parameters marked as
// whole.
unsigned long long whole(double value)
{
    return static_cast<unsigned long long>(value);
}

// The defaults are those of the example settings and programs: brakeparams.txt
// for the brake, examples/microchaos.cpp and examples/pendulum.cpp for the
// controlled maps; the classic values for Hénon and Duffing.
const std::vector<Entry>& entries()
{
    // Built on the first call and constant afterwards, so references into it stay valid. The three
    // lists after the state names are the centre, full width and number of cells of the default
    // grid: a centre of 0.5 and a width of 5 make the brake's x axis run from -2 to 3.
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
          {400, 400},
          {},
          {}},
         [](const ModelParameters& p) {
             // The names looked up here must match those declared above, because at() throws for
             // an absent key. resolveParameters() supplies every declared name, given by the user
             // or not.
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
           {"periodsPerStep", "sampling periods per cell-mapping step", 1.0, true, maxPeriodsPerStep}},
          {"x", "v"},
          {0.0, 0.0},
          {2.0, 4.0},
          {400, 400},
          {},
          {}},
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
           {"periodsPerStep", "sampling periods per cell-mapping step", 3.0, true, maxPeriodsPerStep}},
          {"x", "v"},
          {0.0, 0.0},
          {7.0, 4.0},
          {400, 400},
          {},
          {}},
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
           {"periodsPerStep", "sampling periods per cell-mapping step", 1.0, true, maxPeriodsPerStep}},
          {"phi", "omega"},
          {0.0, 0.0},
          {2.0, 4.0},
          {400, 400},
          {},
          {}},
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
          {400, 400},
          {},
          {}},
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
          {200, 200},
          {},
          {}},
         [](const ModelParameters& p) {
             return std::make_unique<DuffingMap>(p.at("omega"), p.at("f"), p.at("d"), p.at("beta"));
         }},
    };
    return list;
}

// Either returns a valid index into entries() or throws with the list of valid names, so callers
// can use the result unchecked.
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

// A model file, read and resolved once per process.
struct FileModel {
    ModelInfo info;
    // Null as long as the kind of map is unset; such a model can be described but not run.
    std::shared_ptr<const ModelCode> code;
    // Null when no native version could be loaded, in which case the model is interpreted.
    std::shared_ptr<const NativeModel> native;
    std::string notice;
    // Set on the first attempt, successful or not, so that a failed load is neither repeated nor
    // reported again.
    bool nativeTried = false;
};

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The length has to be compared first: the sizes are unsigned, and the subtraction would wrap
    // around for a string shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// PATH#KIND[:ARG] splits at the last '#' followed by a kind of map.
std::pair<std::string, std::string> splitReference(const std::string& reference)
{
    // The text after the last '#' decides. "a#b.toml#map" gives the path "a#b.toml" and the kind
    // "map".
    const std::size_t hash = reference.rfind('#');
    if (hash != std::string::npos) {
        const std::string kind = reference.substr(hash + 1);
        // The kind has to end the reference or be followed by a colon, so "x.ode#poincare:v" is
        // split while "x.ode#mapper" is not.
        for (const std::string k : {"map", "flow", "stroboscopic", "poincare"})
            if (kind.compare(0, k.size(), k) == 0 && (kind.size() == k.size() || kind[k.size()] == ':'))
                return {reference.substr(0, hash), kind};
    }
    // Without a recognised kind the whole reference is the path, which lets a file name contain a
    // '#'.
    return {reference, ""};
}

FileModel readFileModel(const std::string& reference)
{
    const auto [path, mapOption] = splitReference(reference);
    ModelDefinition d = readModelFile(path);
    // The option has to be applied before compiling, since it can supply the kind that the file
    // leaves out.
    if (!mapOption.empty())
        applyMapOption(d, mapOption);
    FileModel m;
    // A file that does not say its kind can still be described; it runs once --map gives one.
    if (d.kind != MapKind::unset)
        m.code = std::make_shared<const ModelCode>(compileModel(d));
    // The dimension of the grid can be smaller than the number of states: a Poincaré map leaves
    // out the variable that defines its section.
    const std::size_t n = m.code ? m.code->gridDimension() : d.state.size();
    m.info.name = reference;
    const std::string kind = d.kind == MapKind::unset ? "kind from --map" : mapKindName(d.kind);
    m.info.className = kind + " model file";
    m.info.description = d.description.empty() ? "equations from " + path : d.description;
    m.info.parameters = d.parameters;
    m.info.notes = d.notes;
    // The section variable of a Poincaré map gets no axis. Reading m.code here is sound because a
    // definition of that kind is not unset and has therefore been compiled above.
    for (std::size_t k = 0; k < d.state.size(); ++k)
        if (d.kind != MapKind::poincare || k != m.code->sectionVariable) {
            // The axis number is the count of names stored so far, not k. With states x, v, w and
            // a section on v, w is state 2 but axis 1.
            if (d.periodic[k].periodic)
                m.info.periodic.push_back({m.info.stateNames.size(), d.periodic[k].lower, d.periodic[k].upper});
            m.info.stateNames.push_back(d.state[k]);
        }
    // The file's own grid is used if its centre has one value per axis. Otherwise each axis runs
    // from -1 to 1 in 100 cells.
    if (d.center.size() == n) {
        m.info.center = d.center;
        m.info.width = d.width;
        m.info.cells = d.cells;
    } else {
        m.info.center.assign(n, 0.0);
        m.info.width.assign(n, 2.0);
        m.info.cells.assign(n, 100);
    }
    return m;
}

FileModel& fileModel(const std::string& reference)
{
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<FileModel>> files;
    // The lock is held while a file is read and its native version loaded, so two threads asking
    // for the same reference do not repeat the work. Requests for other files wait as well.
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = files.find(reference);
    // The file is read before the entry is inserted. If reading throws, nothing is stored and the
    // next request tries again.
    if (it == files.end())
        it = files.emplace(reference, std::make_unique<FileModel>(readFileModel(reference))).first;
    FileModel& m = *it->second;
    // Without compiled code there is nothing to load natively, so the description is returned as
    // it is.
    if (m.code == nullptr)
        return m;
    if (!m.nativeTried) {
        m.nativeTried = true;
        m.native = loadNativeModel(*m.code, m.notice);
        if (m.native == nullptr)
            Message() << "Note: " << m.notice << "; the model " << reference << " is interpreted (slower)\n";
    }
    return m;
}

}  // namespace

// The kind is split off first, so "henon.ode#map" is judged by "henon.ode". Callers ask this
// before searching the built-in table, whose names have neither a slash nor one of these endings.
bool isModelFileReference(const std::string& name)
{
    const std::string path = splitReference(name).first;
    return path.find('/') != std::string::npos || endsWith(path, ".toml") || endsWith(path, ".ode");
}

const std::vector<ModelInfo>& modelRegistry()
{
    // Copied in the order of entries(), which is why modelInfo() can use an index from indexOf()
    // here.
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
    // Asking for the description of a model file reads it, and can throw if that fails.
    if (isModelFileReference(name))
        return fileModel(name).info;
    return modelRegistry()[indexOf(name)];
}

// An axis wraps only if the grid covers exactly one period, from its lower to its upper end. On a
// grid that shows part of the period, or more than it, the opposite edges are not the same state.
std::vector<bool> periodicAxes(const ModelInfo& model, const Grid& grid)
{
    std::vector<bool> wraps(grid.dim(), false);
    for (const PeriodicAxis& p : model.periodic) {
        // A grid may have fewer axes than the model lists, and a periodic axis beyond them has no
        // entry in wraps.
        if (p.axis >= grid.dim())
            continue;
        // The tolerance absorbs rounding in the faces and scales with the cells: for cells 0.01
        // wide it is 1e-8.
        const double slack = 1e-6 * grid.cellSize()[p.axis];
        wraps[p.axis] = std::fabs(grid.lowerFace(p.axis) - p.lower) <= slack &&
                        std::fabs(grid.upperFace(p.axis) - p.upper) <= slack;
    }
    return wraps;
}

// Checks the given values first, then builds a full set from the model's own list. Throws
// std::invalid_argument for an unknown name or a value out of range. The defaults themselves are
// not checked.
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
        // Has to come before the range tests: NaN compares false with everything, so it would slip
        // past the maximum below.
        if (!std::isfinite(value))
            throw std::invalid_argument("Parameter " + name + " must be finite");
        // The bound of 1e15 keeps the value well inside the range where a double represents whole
        // numbers exactly and where whole() can convert it.
        if (found->whole && (value < 0.0 || value != std::floor(value) || value > 1e15))
            throw std::invalid_argument("Parameter " + name + " must be a whole number >= 0");
        // A separate limit set by the model: 200000 sampling periods per step pass the test above
        // but exceed the 100000 that the built-in maps allow.
        if (value > found->maximum) {
            std::ostringstream message;
            message << "Parameter " << name << " must be at most " << found->maximum;
            throw std::invalid_argument(message.str());
        }
    }
    ModelParameters resolved;
    // Going through the model's list, not the user's, is what guarantees an entry for each
    // declared parameter.
    for (const ModelParameter& p : model.parameters) {
        const auto it = values.find(p.name);
        resolved[p.name] = it == values.end() ? p.defaultValue : it->second;
    }
    return resolved;
}

std::unique_ptr<System> makeModel(const std::string& name, const ModelParameters& values)
{
    if (isModelFileReference(name)) {
        const FileModel& m = fileModel(name);
        if (m.code == nullptr)
            compileModel(readModelFile(splitReference(name).first));  // throws: the kind is missing
        const ModelParameters resolved = resolveParameters(m.info, values);
        // The values are passed on without their names, so they have to follow the order in which
        // the file declares its parameters.
        std::vector<double> ordered;
        for (const ModelParameter& p : m.info.parameters)
            ordered.push_back(resolved.at(p.name));
        return std::make_unique<ExpressionSystem>(m.code, ordered, m.native);
    }
    // The entry supplies both the description that the values are checked against and the function
    // that uses them, so the two cannot come from different models.
    const Entry& e = entries()[indexOf(name)];
    return e.make(resolveParameters(e.info, values));
}

}  // namespace tessara
