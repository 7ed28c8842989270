/// @file
/// Adaptive explicit Runge-Kutta integrator: the Dormand-Prince 5(4) embedded pair.
#pragma once

#include <tessara/core/armadillo.hpp>

namespace tessara {

/// One attempt per internalStep: accepted when the relative error of the
/// embedded pair is below `tolerance`, then h grows by `growFactor`; otherwise
/// rejected and h shrinks by `shrinkFactor`. Model must provide a const
/// f(State x, double t) returning dx/dt. One object serves one thread.
template <class State, class Model>
class RK45 {
public:
    const Model* model;  ///< provides f; not owned
    /// @{
    /// Stage derivatives of the last attempt.
    State k1, k2, k3, k4, k5, k6, k7;
    /// @}
    State increment;  ///< of the fifth-order solution over the last attempt
    State y5;         ///< fifth-order solution of the last attempt
    State y4;         ///< fourth-order solution of the last attempt
    double tolerance = 1e-6;  ///< of the relative error
    /// Also accepted when the norm of the error is below this (0: the relative test alone).
    double absTolerance = 0.0;
    double growFactor = 1.1;    ///< h after an accepted attempt, relative
    double shrinkFactor = 0.1;  ///< h after a rejected attempt, relative

    /// An integrator of the model's f.
    explicit RK45(const Model* model_) : model(model_) {}

    /// Returns the fifth-order solution and advances t on acceptance; returns x
    /// unchanged and leaves t alone on rejection. h is adapted either way.
    State internalStep(State x, double& t, double& h);

    /// The state at theta in [0, 1] of the last accepted step from x of size h:
    /// the quartic continuous extension of the pair (Shampine, 1986), exact in
    /// theta = 0 and equal to the fifth-order solution at theta = 1 up to rounding.
    State denseOutput(const State& x, double h, double theta) const;
};

/// Dormand-Prince RK5(4)7M (Dormand & Prince, 1980). Every stage term is the
/// stage vector scaled by the product (a_ij * h), and a negative coefficient is
/// applied as the subtraction of the term with the positive factor: together
/// with the left-to-right sums this fixes the last bit of every result.
template <class State, class Model>
State RK45<State, Model>::internalStep(State x, double& t, double& h)
{
    k1 = model->f(x, t);
    k2 = model->f(x + (1.0 / 5.0 * h) * k1, t + 1.0 / 5.0 * h);
    k3 = model->f(x + (3.0 / 40.0 * h) * k1 + (9.0 / 40.0 * h) * k2, t + 3.0 / 10.0 * h);
    k4 = model->f(x + (44.0 / 45.0 * h) * k1 - (56.0 / 15.0 * h) * k2 + (32.0 / 9.0 * h) * k3,
                  t + 4.0 / 5.0 * h);
    k5 = model->f(x + (19372.0 / 6561.0 * h) * k1 - (25360.0 / 2187.0 * h) * k2 +
                      (64448.0 / 6561.0 * h) * k3 - (212.0 / 729.0 * h) * k4,
                  t + 8.0 / 9.0 * h);
    k6 = model->f(x + (9017.0 / 3168.0 * h) * k1 - (355.0 / 33.0 * h) * k2 + (46732.0 / 5247.0 * h) * k3 +
                      (49.0 / 176.0 * h) * k4 - (5103.0 / 18656.0 * h) * k5,
                  t + h);
    increment = (35.0 / 384.0 * h) * k1 + (500.0 / 1113.0 * h) * k3 + (125.0 / 192.0 * h) * k4 -
                (2187.0 / 6784.0 * h) * k5 + (11.0 / 84.0 * h) * k6;
    y5 = x + increment;
    k7 = model->f(y5, t + h);
    y4 = x + (5179.0 / 57600.0 * h) * k1 + (7571.0 / 16695.0 * h) * k3 + (393.0 / 640.0 * h) * k4 -
         (92097.0 / 339200.0 * h) * k5 + (187.0 / 2100.0 * h) * k6 + (1.0 / 40.0 * h) * k7;

    // A NaN error (0 / 0 at the origin, or a NaN state) fails the test: rejected.
    // A State that is not an Armadillo vector brings its own norm, found beside it.
    using arma::norm;
    const double error = norm(y5 - y4) / norm(y5);
    if (error < tolerance || (absTolerance > 0.0 && norm(y5 - y4) < absTolerance)) {
        t = t + h;
        h = h * growFactor;
        return y5;
    }
    h = h * shrinkFactor;
    return x;
}

template <class State, class Model>
State RK45<State, Model>::denseOutput(const State& x, double h, double theta) const
{
    // Row i holds the coefficients of theta, theta^2, theta^3, theta^4 for stage i (stage 2 has none).
    static constexpr double P[7][4] = {
        {1.0, -8048581381.0 / 2820520608.0, 8663915743.0 / 2820520608.0, -12715105075.0 / 11282082432.0},
        {0.0, 0.0, 0.0, 0.0},
        {0.0, 131558114200.0 / 32700410799.0, -68118460800.0 / 10900136933.0, 87487479700.0 / 32700410799.0},
        {0.0, -1754552775.0 / 470086768.0, 14199869525.0 / 1410260304.0, -10690763975.0 / 1880347072.0},
        {0.0, 127303824393.0 / 49829197408.0, -318862633887.0 / 49829197408.0, 701980252875.0 / 199316789632.0},
        {0.0, -282668133.0 / 205662961.0, 2019193451.0 / 616988883.0, -1453857185.0 / 822651844.0},
        {0.0, 40617522.0 / 29380423.0, -110615467.0 / 29380423.0, 69997945.0 / 29380423.0}};
    const State* k[7] = {&k1, &k2, &k3, &k4, &k5, &k6, &k7};
    State y = x;
    for (int i = 0; i < 7; ++i) {
        const double b = (((P[i][3] * theta + P[i][2]) * theta + P[i][1]) * theta + P[i][0]) * theta;
        if (b != 0.0)
            y = y + (h * b) * (*k[i]);
    }
    return y;
}

/// The state at tEnd, integrated from x at t0 with first step h0. At most 1000
/// attempts; each is clipped so as not to pass tEnd. If the attempts run out, the
/// state reached so far is returned. tEnd <= t0 returns x without evaluating f.
template <class State, class Model>
State integrate(const Model* model, State x, double t0, double tEnd, double h0)
{
    RK45<State, Model> rk(model);
    double t = t0;
    double h = h0;
    for (int attempts = 0; t < tEnd && attempts < 1000; ++attempts) {
        if (h > tEnd - t) {
            h = tEnd - t;
        }
        x = rk.internalStep(x, t, h);
    }
    return x;
}

}  // namespace tessara
