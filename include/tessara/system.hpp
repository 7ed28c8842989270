// The interface every model offers to cell mapping, and the discrete models.
#pragma once

#include <tessara/armadillo.hpp>

namespace tessara {

// A dynamical system as cell mapping sees it: a state dimension and a map that
// takes a state one step forward.
//
// An implementer provides:
//  - `dim`, the number of state coordinates, set by the constructor;
//  - `step(x)`, the state one step after `x` (x has `dim` entries). It must be
//    deterministic, leave `x` and the object unchanged, and be safe to call from
//    several threads at once on one object: keep every intermediate value local
//    to the call. States that leave the analysed box, or are not finite, need no
//    special care; the cell grid sends them to the sink.
// Everything else (grids, analyses, images) works with any such model. The
// model must outlive and stay unchanged during every analysis that holds it.
class System {
public:
    unsigned long long dim = 0;

    virtual ~System() = default;
    virtual arma::Col<double> step(const arma::Col<double>& x) const = 0;
};

// Digitally controlled unstable oscillator x'' + 2 zeta alpha x' - alpha^2 x = -u
// with the control u = P x + D v rounded toward zero to a whole number and held
// over one period (time unit: one sampling period). Us(s) is exp(A s) for
// A = [[0, 1], [alpha^2, -2 zeta alpha]] and bs(s) its integral applied to (0, -1);
// U and b are their values at s = 1, so a period is x -> U x + u b.
// Any parameters are accepted: alpha = 0 makes U and b non-finite, and every
// step then returns non-finite states, which the cell grid sends to the sink.
class MicroChaosMapStatic : public System {
public:
    double alpha;
    double zeta;
    double P;
    double D;
    double beta;  // sqrt(1 + zeta^2)
    arma::Mat<double> U;
    arma::Col<double> b;
    arma::Col<double> K;
    unsigned long long periodsPerStep;

    MicroChaosMapStatic(double P, double D, double alpha, double zeta, unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;
    arma::Col<double> bs(double s) const;
    arma::Col<double> stepOne(const arma::Col<double>& x) const;
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

// The dynamic variant of the micro-chaos map: the same control law and period
// x -> U x + u b, with U and b from a closed form of their own in cosh and sinh
// of alpha beta s, beta = sqrt(1 - zeta^2), scaled by exp(alpha zeta s).
// Any parameters are accepted: alpha = 0, or |zeta| >= 1 (beta 0 or NaN), makes
// U and b non-finite, and every step then returns non-finite states, which the
// cell grid sends to the sink.
class MicroChaosMapDynamic : public System {
public:
    double alpha;
    double zeta;
    double P;
    double D;
    double beta;  // sqrt(1 - zeta^2)
    arma::Mat<double> U;
    arma::Col<double> b;
    arma::Col<double> K;
    unsigned long long periodsPerStep;

    MicroChaosMapDynamic(double P, double D, double alpha, double zeta, unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;
    arma::Col<double> bs(double s) const;
    arma::Col<double> stepOne(const arma::Col<double>& x) const;
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

// Digitally controlled inverted pendulum with dry friction:
// x'' + 2 delta x' - alpha^2 x = -(u + F sign(v)), sign(0) = +1, with the
// rounded control u held over one period. Us(s) is exp(A s) for
// A = [[0, 1], [alpha^2, -2 delta]] and bs(s) its integral applied to (0, -1).
// A period whose velocity keeps its sign is x -> U x + (u + F sign(v)) b. When
// the sign changes, tSwitch gives the zero of the velocity in closed form (0 for
// a state at rest, also one exactly on the friction balance alpha^2 x = u + F);
// the pendulum sticks there if F > |u - alpha^2 x|, else it moves on for the rest
// of the period with the friction reversed. Three diagnostics go to the message
// stream (tessara/output.hpp) and the step goes on: a negative switching ratio
// (time 0), a switching time past the period, a velocity not near zero at the
// switching instant.
// Any parameters are accepted: alpha = 0 makes b non-finite, and
// alpha = delta = 0 (lambda = 0) makes U and b non-finite; steps then return
// non-finite states, which the cell grid sends to the sink.
class InvPend2D : public System {
public:
    double alpha;
    double delta;
    double P;
    double D;
    double friction;
    double lambda;  // sqrt(delta^2 + alpha^2)
    double coshLambda;
    double sinhLambda;
    double expDelta;
    double expMinusDelta;
    arma::Mat<double> U;
    arma::Col<double> b;
    arma::Col<double> K;
    unsigned long long periodsPerStep;

    InvPend2D(double P, double D, double alpha, double delta, double friction,
              unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;
    arma::Col<double> bs(double s) const;
    double tSwitch(arma::Col<double> x, double u) const;
    arma::Col<double> stepOne(const arma::Col<double>& x) const;
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

}  // namespace tessara
