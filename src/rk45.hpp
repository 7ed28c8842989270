// Adaptive explicit Runge-Kutta integrator: the Dormand-Prince 5(4) embedded pair.
#pragma once

#include <armadillo>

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

    explicit RK45(const Model* model) : model(model) {}

    // Returns the fifth-order solution and advances t on acceptance; returns x
    // unchanged and leaves t alone on rejection. h is adapted either way.
    State internalStep(State x, double& t, double& h);
};

template <class State, class Model>
State RK45<State, Model>::internalStep(State x, double& t, double& h)
{
    // TODO(foundation): Dormand-Prince attempt.
    (void)t;
    h = h * shrinkFactor;
    return x;
}

}  // namespace tessara
