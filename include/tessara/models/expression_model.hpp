/// @file
/// A model file as a System: its resolved equations, the kinds of map, and periodic coordinates.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <tessara/core/system.hpp>
#include <tessara/models/expression.hpp>
#include <tessara/models/model_file.hpp>

namespace tessara {

/// The equations with every name bound. Environment slots: the state variables,
/// then the parameters, then t, then the quantities in file order.
struct ModelCode {
    ModelDefinition definition;    ///< the file as read
    std::vector<Node> quantities;  ///< in file order
    std::vector<Node> equations;  ///< one per state variable
    Node period;                  ///< flow, stroboscopic
    Node section;                 ///< poincare
    std::size_t sectionVariable = 0;  ///< the state variable the section fixes

    std::size_t stateCount() const { return definition.state.size(); }  ///< state variables
    std::size_t parameterCount() const { return definition.parameters.size(); }  ///< parameters
    std::size_t timeSlot() const { return stateCount() + parameterCount(); }  ///< the slot of t
    /// Slots of the environment.
    std::size_t slotCount() const { return timeSlot() + 1 + quantities.size(); }
    /// The grid's dimension: the state's, less the coordinate a section fixes.
    std::size_t gridDimension() const;
};

/// Resolves every expression. Throws ModelFileError with the file, line and
/// column of the fault: a syntax error, an unknown name or function, a wrong
/// argument count, a missing kind, a flow whose equations use t, a period that
/// uses the state, a section that depends on no state variable or on more
/// than one.
ModelCode compileModel(const ModelDefinition& definition);

/// Native code for a model's equations (see models/native.hpp); null: interpreted.
struct NativeModel;

/// One step of a model file, evaluated by native code when there is some and
/// by the interpreter otherwise (the same operations in the same order).
/// Non-finite values, an integrator that runs out of steps, and an orbit that
/// does not return to the section within maxTime give NaN: the sink.
class ExpressionSystem : public System {
public:
    /// Throws ModelFileError for a period <= 0 or not finite, and for a section
    /// that is not affine in its variable (the grid needs the fixed coordinate
    /// of each cell's state in closed form).
    ExpressionSystem(std::shared_ptr<const ModelCode> code, std::vector<double> parameterValues,
                     std::shared_ptr<const NativeModel> native);

    arma::Col<double> step(const arma::Col<double>& x) const override;

    /// The right-hand side (or map) at a full state.
    void equations(const double* state, double t, double* out) const;
    double sectionValue(const double* state, double t) const;  ///< g at a full state
    /// The full state of a point on the section with the grid's coordinates `free`.
    void sectionState(const double* free, double* state) const;
    double period() const { return period_; }  ///< T of a flow or stroboscopic map
    bool native() const { return native_ != nullptr; }  ///< whether native code evaluates it
    const ModelCode& code() const { return *code_; }  ///< the resolved equations

private:
    std::shared_ptr<const ModelCode> code_;
    std::vector<double> parameters_;
    std::shared_ptr<const NativeModel> native_;
    std::vector<Program> quantityPrograms_;
    std::vector<Program> equationPrograms_;
    Program sectionProgram_;
    double period_ = 0.0;
    double sectionOffset_ = 0.0;  ///< on the section, the fixed variable is -offset / slope
    double sectionSlope_ = 0.0;
    bool periodic_ = false;  ///< any coordinate wraps

    void interpret(const std::vector<Program>& outputs, const double* state, double t, double* out) const;
    /// The state after `duration` from x at t0, into out (NaN when the integration fails).
    void integrateFor(const arma::Col<double>& x, double t0, double duration, double* out) const;
    /// The full state at the next crossing of the section from the point `free` on it (NaN: none).
    void nextCrossing(const arma::Col<double>& free, double* state) const;
    void wrap(double* state) const;
};

}  // namespace tessara
