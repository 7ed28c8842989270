// Model files as Systems: resolution of the equations, maps, flows and Poincaré sections.
#include <tessara/models/expression_model.hpp>

#include <algorithm>
#include <cmath>

#include <tessara/models/native.hpp>
#include <tessara/models/rk45.hpp>

namespace tessara {

namespace {

// Turns a model definition into resolved expression trees and runs them as a map. compileModel
// checks the definition and resolves its names through one growing scope. The ExpressionSystem
// constructor then compiles the trees and, for its parameter values, fixes the period or the
// section's offset and slope. After that, step chooses by kind: one evaluation of the equations,
// an integration over the period, or an integration to the next section crossing. The interpreter
// relies on the slot order set up here: state, parameters, t, quantities.
class Resolution {
public:
    explicit Resolution(const ModelDefinition& d) : def_(d)
    {
        // Slots are numbered in push order, and interpret fills its array the same way. With state
        // x, y and parameter a, the slots are x 0, y 1, a 2, t 3, and the first quantity gets 4.
        scope_.slots = d.state;
        for (const ModelParameter& p : d.parameters)
            scope_.slots.push_back(p.name);
        scope_.slots.push_back("t");
    }

    Node node(const SourceText& s, const std::string& what)
    {
        try {
            return resolve(parseExpression(s.text), scope_);
        } catch (const ExpressionError& e) {
            if (s.line == 0)
                throw ModelFileError(def_.path + ": " + what + " '" + s.text + "', column " +
                                     std::to_string(e.column) + ": " + e.what());
            // Both columns count from 1, hence the - 1: a fault at column 3 of text that starts at
            // column 12 is reported at 14.
            throw fileError(def_, s.line, s.column + e.column - 1, e.what());
        }
    }

    void addFunction(const ModelFunction& f)
    {
        try {
            scope_.functions[f.name] = UserFunction{f.parameters, parseExpression(f.body.text)};
            // Resolve once with placeholder arguments, so that a fault shows at the definition.
            Scope check = scope_;
            for (const std::string& p : f.parameters)
                check.slots.push_back(p);
            // The resolved tree is dropped; the scope keeps the unresolved body. Quantities have
            // no slots yet at this point, so a body can use state, parameters, t and its own
            // arguments.
            resolve(scope_.functions[f.name].body, check);
        } catch (const ExpressionError& e) {
            throw fileError(def_, f.body.line, f.body.column + e.column - 1, e.what());
        }
    }

    void addSlot(const std::string& name) { scope_.slots.push_back(name); }

private:
    // Held by reference, so the definition must outlive this object.
    const ModelDefinition& def_;
    Scope scope_;
};

// Whether a node uses a state variable, directly or through a quantity.
bool usesState(const ModelCode& c, const Node& n, std::size_t variable)
{
    if (usesSlot(n, static_cast<std::uint32_t>(variable)))
        return true;
    // A quantity is resolved before its own slot exists, so it refers to earlier ones at most and
    // the recursion ends. For a period q with q = 2 * x, the direct test on x fails, but the slot
    // of q leads to its tree, where x is found.
    for (std::size_t q = 0; q < c.quantities.size(); ++q)
        if (usesSlot(n, static_cast<std::uint32_t>(c.timeSlot() + 1 + q)) && usesState(c, c.quantities[q], variable))
            return true;
    return false;
}

// Follows quantities as usesState does, so a t hidden inside a quantity is found too.
bool usesTime(const ModelCode& c, const Node& n)
{
    if (usesSlot(n, static_cast<std::uint32_t>(c.timeSlot())))
        return true;
    for (std::size_t q = 0; q < c.quantities.size(); ++q)
        if (usesSlot(n, static_cast<std::uint32_t>(c.timeSlot() + 1 + q)) && usesTime(c, c.quantities[q]))
            return true;
    return false;
}

ModelFileError errorAt(const ModelDefinition& d, const SourceText& s, const std::string& problem)
{
    return fileError(d, s.line, s.column, problem);
}

// The integrator's view of a model: the right-hand side as the RK45 template calls it.
struct Field {
    // Not owned: the system must outlive the integration that uses this view.
    const ExpressionSystem* system;
    arma::Col<double> f(const arma::Col<double>& x, double t) const
    {
        arma::Col<double> out(x.n_elem);
        system->equations(x.memptr(), t, out.memptr());
        return out;
    }
};

}  // namespace

// A section fixes one coordinate, so a three-variable Poincaré model has a two-dimensional grid.
// The subtraction cannot wrap for a compiled model, because compileModel refuses a section with
// fewer than two state variables.
std::size_t ModelCode::gridDimension() const
{
    return definition.kind == MapKind::poincare ? stateCount() - 1 : stateCount();
}

ModelCode compileModel(const ModelDefinition& d)
{
    ModelCode c;
    c.definition = d;
    Resolution r(d);
    for (const ModelFunction& f : d.functions)
        r.addFunction(f);
    // The name gets its slot after its expression is resolved, so a quantity can use earlier
    // quantities but not itself or later ones. The equations come last and see them all.
    for (const ModelQuantity& q : d.quantities) {
        c.quantities.push_back(r.node(q.expression, "quantity " + q.name));
        r.addSlot(q.name);
    }
    // Equation k belongs to state variable k, so d.equations needs an entry for each one.
    for (std::size_t k = 0; k < d.state.size(); ++k)
        c.equations.push_back(r.node(d.equations[k], "the equation of " + d.state[k]));

    switch (d.kind) {
    case MapKind::unset:
        throw ModelFileError(d.path + ": the file does not say which kind of map it is: give kind = \"map\", "
                             "\"flow\", \"stroboscopic\" or \"poincare\", or --map KIND[:ARG]");
    case MapKind::map:
        break;
    case MapKind::flow:
    case MapKind::stroboscopic: {
        if (d.period.text.empty())
            throw ModelFileError(d.path + ": a " + std::string(mapKindName(d.kind)) +
                                 " needs its time T: period = \"...\" or --map " + mapKindName(d.kind) + ":T");
        c.period = r.node(d.period, "the period");
        bool usesStateVariable = false;
        for (std::size_t k = 0; k < d.state.size(); ++k)
            usesStateVariable = usesStateVariable || usesState(c, c.period, k);
        // The constructor evaluates the period once, at a zero state and t = 0, and reuses that
        // value for every step.
        if (usesStateVariable || usesTime(c, c.period))
            throw errorAt(d, d.period, "the period may use the parameters only, not the state or t");
        // A flow step starts its clock at 0 each time, so an equation with t would see the same
        // time span again on every iterate.
        if (d.kind == MapKind::flow)
            for (std::size_t k = 0; k < d.state.size(); ++k)
                if (usesTime(c, c.equations[k]))
                    throw errorAt(d, d.equations[k],
                                               "a flow is autonomous, but the equation of '" + d.state[k] +
                                                   "' uses t: use kind = \"stroboscopic\"");
        break;
    }
    case MapKind::poincare: {
        if (d.section.text.empty())
            throw ModelFileError(d.path + ": a Poincaré map needs its section: section = \"...\" or --map poincare:EXPR");
        if (d.state.size() < 2)
            throw ModelFileError(d.path + ": a Poincaré section needs at least two state variables");
        c.section = r.node(d.section, "the section");
        std::vector<std::size_t> used;
        for (std::size_t k = 0; k < d.state.size(); ++k)
            if (usesState(c, c.section, k))
                used.push_back(k);
        // The crossing search starts by solving the section for this one variable. z - 27 leaves z
        // in the list and passes; x + z leaves two and is refused. Variables reached through
        // quantities count as well.
        if (used.size() != 1)
            throw errorAt(d, d.section,
                                       "the section must depend on exactly one state variable (as z - 27), not " +
                                           std::to_string(used.size()));
        if (usesTime(c, c.section))
            throw errorAt(d, d.section, "the section may not depend on t");
        c.sectionVariable = used[0];
        break;
    }
    }
    return c;
}

// The values must match the definition's parameters in order and number, since interpret copies
// them directly into the slots between the state and t.
ExpressionSystem::ExpressionSystem(std::shared_ptr<const ModelCode> code, std::vector<double> parameterValues,
                                   std::shared_ptr<const NativeModel> nativeModel)
    : code_(std::move(code)), parameters_(std::move(parameterValues)), native_(std::move(nativeModel))
{
    const ModelCode& c = *code_;
    const ModelDefinition& d = c.definition;
    dim = c.gridDimension();
    for (const PeriodicRange& p : d.periodic)
        periodic_ = periodic_ || p.periodic;
    // These must be compiled before the period or section is evaluated below, because interpret
    // runs them first to fill their slots.
    for (const Node& q : c.quantities)
        quantityPrograms_.push_back(compileProgram(q));
    for (const Node& e : c.equations)
        equationPrograms_.push_back(compileProgram(e));
    if (d.kind == MapKind::flow || d.kind == MapKind::stroboscopic) {
        // The period uses no state and no t, so any state and t give it.
        const std::vector<double> origin(c.stateCount(), 0.0);
        interpret({compileProgram(c.period)}, origin.data(), 0.0, &period_);
        if (!std::isfinite(period_) || period_ <= 0.0)
            throw errorAt(d, d.period, "the period is " + std::to_string(period_) + "; it must be > 0");
    }
    if (d.kind == MapKind::poincare) {
        sectionProgram_ = compileProgram(c.section);
        // g = offset + slope v along the fixed variable v, checked at three points.
        std::vector<double> s(c.stateCount(), 0.0);
        // The other coordinates can stay zero because the section does not depend on them.
        const double g0 = sectionValue(s.data(), 0.0);
        s[c.sectionVariable] = 1.0;
        const double g1 = sectionValue(s.data(), 0.0);
        s[c.sectionVariable] = 2.0;
        const double g2 = sectionValue(s.data(), 0.0);
        sectionOffset_ = g0;
        sectionSlope_ = g1 - g0;
        const double scale = std::max({std::fabs(g0), std::fabs(g1), std::fabs(g2), 1.0});
        // For z - 27 the values are -27, -26, -25: slope 1 and second difference 0. For z * z - 27
        // they are -27, -26, -23, and the second difference of 2 is refused. A zero slope would
        // leave sectionState dividing by zero.
        if (!std::isfinite(g0 + g1 + g2) || sectionSlope_ == 0.0 ||
            std::fabs(g2 - 2.0 * g1 + g0) > 1e-12 * scale)
            throw errorAt(d, d.section, "the section must be affine in '" + d.state[c.sectionVariable] +
                                                         "' (as " + d.state[c.sectionVariable] + " - 27)");
    }
}

void ExpressionSystem::interpret(const std::vector<Program>& outputs, const double* state, double t,
                                 double* out) const
{
    const ModelCode& c = *code_;
    // Up to 64 slots fit on the stack, which spares a heap allocation in each evaluation of the
    // right-hand side.
    double small[64];
    std::vector<double> large;
    double* env = small;
    if (c.slotCount() > 64) {
        large.resize(c.slotCount());
        env = large.data();
    }
    std::copy(state, state + c.stateCount(), env);
    std::copy(parameters_.begin(), parameters_.end(), env + c.stateCount());
    env[c.timeSlot()] = t;
    // Must run in definition order, after t is set: a quantity may read the slots of earlier ones,
    // and later slots are not filled yet.
    for (std::size_t q = 0; q < quantityPrograms_.size(); ++q)
        env[c.timeSlot() + 1 + q] = evaluate(quantityPrograms_[q], env);
    for (std::size_t k = 0; k < outputs.size(); ++k)
        out[k] = evaluate(outputs[k], env);
}

void ExpressionSystem::equations(const double* state, double t, double* out) const
{
    // Native code replaces the interpreter when present and receives the parameters with each
    // call.
    if (native_ != nullptr)
        native_->equations(state, t, parameters_.data(), out);
    else
        interpret(equationPrograms_, state, t, out);
}

double ExpressionSystem::sectionValue(const double* state, double t) const
{
    // The native section is optional on its own; without it the interpreter evaluates the section
    // even if the equations run natively.
    if (native_ != nullptr && native_->section != nullptr)
        return native_->section(state, t, parameters_.data());
    double g = 0.0;
    interpret({sectionProgram_}, state, t, &g);
    return g;
}

// Rebuilds a full state on the section by solving offset + slope v = 0: z - 27 gives v = 27. With
// three variables and the second one fixed, free[0] goes to state[0] and free[1] to state[2].
void ExpressionSystem::sectionState(const double* free, double* state) const
{
    const std::size_t fixed = code_->sectionVariable;
    for (std::size_t k = 0, j = 0; k < code_->stateCount(); ++k)
        state[k] = k == fixed ? -sectionOffset_ / sectionSlope_ : free[j++];
}

// Takes a full state, as ranges are indexed by state variable, and maps each periodic coordinate
// into [lower, upper).
void ExpressionSystem::wrap(double* state) const
{
    const ModelDefinition& d = code_->definition;
    for (std::size_t k = 0; k < d.periodic.size(); ++k) {
        const PeriodicRange& p = d.periodic[k];
        // Non-finite values stay as they are, so the NaN of a failed integration survives.
        if (!p.periodic || !std::isfinite(state[k]))
            continue;
        const double length = p.upper - p.lower;
        // With the range -1 to 1, a value of 2.5 lies 3.5 above lower; taking off one length of 2
        // leaves 1.5, so v = 0.5.
        double v = p.lower + (state[k] - p.lower - length * std::floor((state[k] - p.lower) / length));
        // With the range 0 to 1, a value of -1e-20 becomes -1e-20 + 1, which rounds to 1, the
        // excluded end.
        if (v >= p.upper || v < p.lower)  // rounding at the ends
            v = p.lower;
        state[k] = v;
    }
}

// The loop of the built-in Duffing model, with its first step T / 100 and its
// budget of attempts, so the same equations give the same states bit for bit.
void ExpressionSystem::integrateFor(const arma::Col<double>& x, double t0, double duration, double* out) const
{
    const IntegratorSettings& s = code_->definition.integrator;
    const Field field{this};
    RK45<arma::Col<double>, Field> rk(&field);
    rk.tolerance = s.rtol;
    rk.absTolerance = s.atol;
    const double tEnd = t0 + duration;
    double t = t0;
    double h = s.firstStep > 0.0 ? s.firstStep : duration / 100.0;
    arma::Col<double> y = x;
    for (unsigned long attempts = 0; t < tEnd; ++attempts) {
        // Rejected attempts use up the budget too. The negated test also catches a NaN step size,
        // and either case gives an all-NaN image.
        if (attempts == s.maxSteps || !(h > 0.0)) {
            std::fill(out, out + x.n_elem, NAN);
            return;
        }
        if (h > s.maxStep)
            h = s.maxStep;
        // Keeps the last step from running past tEnd; the limits are applied anew before every
        // attempt because internalStep adjusts h.
        if (h > tEnd - t)
            h = tEnd - t;
        y = rk.internalStep(y, t, h);
    }
    std::copy(y.begin(), y.end(), out);
}

void ExpressionSystem::nextCrossing(const arma::Col<double>& free, double* state) const
{
    const ModelCode& c = *code_;
    const IntegratorSettings& s = c.definition.integrator;
    const double maxTime = c.definition.maxTime;
    const double direction = c.definition.direction;
    std::fill(state, state + c.stateCount(), NAN);  // unless a crossing is found
    arma::Col<double> y(c.stateCount());
    sectionState(free.memptr(), y.memptr());

    const Field field{this};
    RK45<arma::Col<double>, Field> rk(&field);
    rk.tolerance = s.rtol;
    rk.absTolerance = s.atol;
    double t = 0.0;
    double h = s.firstStep > 0.0 ? s.firstStep : maxTime / 1000.0;
    // Signed so that a wanted crossing always goes from below zero to zero or above.
    double gBefore = direction * sectionValue(y.memptr(), t);
    for (unsigned long attempts = 0; t < maxTime; ++attempts) {
        if (attempts == s.maxSteps || !(h > 0.0))
            return;
        h = std::min({h, s.maxStep, maxTime - t});
        const double tBefore = t;
        // internalStep may change h, while the interpolant needs the length actually used.
        const double hTaken = h;
        const arma::Col<double> yBefore = y;
        y = rk.internalStep(y, t, h);
        // An unchanged t marks the rejection; gBefore keeps its value for the retry, and the
        // attempt still counts.
        if (t == tBefore)
            continue;  // rejected
        const double gAfter = direction * sectionValue(y.memptr(), t);
        // The strict test on gBefore means that a start at exactly zero is not its own image: the
        // orbit must first go below zero. With direction -1 and section z - 27, z falling from 28
        // to 26 gives -1 then 1 and counts.
        if (gBefore < 0.0 && gAfter >= 0.0) {
            // Illinois-modified regula falsi on the interpolant over the step.
            double a = 0.0, b = 1.0, ga = gBefore, gb = gAfter;
            // The step's end is the answer if it already lies exactly on the section, as the loop
            // then does not run.
            arma::Col<double> crossing = y;
            int side = 0;
            for (int iteration = 0; iteration < 100 && b - a > 1e-15 && gb != 0.0; ++iteration) {
                // The bracket is in fractions of the step, with ga below zero and gb at or above
                // it. For ga = -1 and gb = 3 on 0 to 1, theta is 1 - 3 / 4 = 0.25.
                const double theta = std::clamp(b - gb * (b - a) / (gb - ga), a, b);
                const arma::Col<double> z = rk.denseOutput(yBefore, hTaken, theta);
                const double gz = direction * sectionValue(z.memptr(), tBefore + theta * hTaken);
                if (!std::isfinite(gz))
                    return;
                // Points are kept from this side alone, so the returned state has a signed section
                // value of zero or above.
                if (gz >= 0.0) {
                    b = theta;
                    gb = gz;
                    crossing = z;
                    // When the same end moves twice running, halving the other end's value pulls
                    // the next guess towards that end. With b = 0.25, gb = 1, a = 0 and ga = -1,
                    // the next theta would be 0.125; with ga halved it is about 0.083.
                    if (side == 1)
                        ga *= 0.5;
                    side = 1;
                } else {
                    a = theta;
                    ga = gz;
                    if (side == -1)
                        gb *= 0.5;
                    side = -1;
                }
            }
            std::copy(crossing.begin(), crossing.end(), state);
            return;
        }
        gBefore = gAfter;
    }
    // No return within maxTime: the state stays NaN.
}

arma::Col<double> ExpressionSystem::step(const arma::Col<double>& x) const
{
    // One vector, returned by name from every path: no move of Armadillo's in-object buffer.
    const ModelDefinition& d = code_->definition;
    arma::Col<double> y(x.n_elem, arma::fill::none);
    if (d.kind == MapKind::map) {
        // A map has no clock: t reads as 0 in its equations on every step.
        equations(x.memptr(), 0.0, y.memptr());
        if (periodic_)
            wrap(y.memptr());
    } else if (d.kind == MapKind::poincare) {
        std::vector<double> full(code_->stateCount());
        nextCrossing(x, full.data());
        // The image holds the free coordinates, wrapped as coordinates of a full state.
        if (periodic_)
            wrap(full.data());
        // The reverse of sectionState: drops the fixed coordinate and keeps the order of the
        // others.
        for (std::size_t k = 0, j = 0; k < full.size(); ++k)
            if (k != code_->sectionVariable)
                y(j++) = full[k];
    } else {
        // Each stroboscopic step starts again at t0, so successive images follow one trajectory if
        // the equations repeat in t with the period.
        integrateFor(x, d.kind == MapKind::stroboscopic ? d.t0 : 0.0, period_, y.memptr());
        if (periodic_)
            wrap(y.memptr());
    }
    return y;
}

}  // namespace tessara
