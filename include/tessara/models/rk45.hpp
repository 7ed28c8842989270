// Adaptive explicit Runge-Kutta integrator: the Dormand-Prince 5(4) embedded pair.
#pragma once

#include <tessara/core/armadillo.hpp>

namespace tessara {

// One attempt per internalStep: accepted when the relative error of the
// embedded pair is below `tolerance`, then h grows by `growFactor`; otherwise
// rejected and h shrinks by `shrinkFactor`. Model must provide a const
// f(State x, double t) returning dx/dt. One object serves one thread.
template <class State, class Model>
class RK45 {
public:
    const Model* model;
    State k1, k2, k3, k4, k5, k6, k7;
    State increment;
    State y5;
    State y4;
    double tolerance = 1e-6;
    double growFactor = 1.1;
    double shrinkFactor = 0.1;

    explicit RK45(const Model* model_) : model(model_) {}

    // Returns the fifth-order solution and advances t on acceptance; returns x
    // unchanged and leaves t alone on rejection. h is adapted either way.
    State internalStep(State x, double& t, double& h);
};

// Dormand-Prince RK5(4)7M (Dormand & Prince, 1980). Every stage term is the
// stage vector scaled by the product (a_ij * h), and a negative coefficient is
// applied as the subtraction of the term with the positive factor: together
// with the left-to-right sums this fixes the last bit of every result.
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
    if (error < tolerance) {
        t = t + h;
        h = h * growFactor;
        return y5;
    }
    h = h * shrinkFactor;
    return x;
}

// The state at tEnd, integrated from x at t0 with first step h0. At most 1000
// attempts; each is clipped so as not to pass tEnd. If the attempts run out, the
// state reached so far is returned. tEnd <= t0 returns x without evaluating f.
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
