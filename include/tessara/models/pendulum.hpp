/// @file
/// The digitally controlled inverted pendulum with dry friction.
#pragma once

#include <tessara/core/armadillo.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// Digitally controlled inverted pendulum with dry friction:
/// x'' + 2 delta x' - alpha^2 x = -(u + F sign(v)), sign(0) = +1, with the
/// rounded control u held over one period. Us(s) is exp(A s) for
/// A = [[0, 1], [alpha^2, -2 delta]] and bs(s) its integral applied to (0, -1).
/// A period whose velocity keeps its sign is x -> U x + (u + F sign(v)) b. When
/// the sign changes, tSwitch gives the zero of the velocity in closed form (0 for
/// a state at rest, also one exactly on the friction balance alpha^2 x = u + F);
/// the pendulum sticks there if F > |u - alpha^2 x|, else it moves on for the rest
/// of the period with the friction reversed. Three diagnostics go to the message
/// stream (tessara/core/output.hpp) and the step goes on: a negative switching ratio
/// (time 0), a switching time past the period, a velocity not near zero at the
/// switching instant.
/// Any parameters are accepted: alpha = 0 makes b non-finite, and
/// alpha = delta = 0 (lambda = 0) makes U and b non-finite; steps then return
/// non-finite states, which the cell grid sends to the sink.
class InvPend2D : public System {
public:
    double alpha;     ///< frequency parameter of the pendulum
    double delta;     ///< viscous damping
    double P;         ///< proportional control gain
    double D;         ///< derivative control gain
    double friction;  ///< dry friction force F
    double lambda;  ///< sqrt(delta^2 + alpha^2)
    double coshLambda;     ///< cosh(lambda)
    double sinhLambda;     ///< sinh(lambda)
    double expDelta;       ///< exp(delta)
    double expMinusDelta;  ///< exp(-delta)
    arma::Mat<double> U;   ///< Us(1)
    arma::Col<double> b;   ///< bs(1)
    arma::Col<double> K;   ///< the gains (P, D)
    unsigned long long periodsPerStep;  ///< sampling periods per cell-mapping step

    /// The pendulum with these parameters; computes the constants above.
    InvPend2D(double P, double D, double alpha, double delta, double friction,
              unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;  ///< exp(A s)
    arma::Col<double> bs(double s) const;  ///< the integral of exp(A s) applied to (0, -1)
    /// The time within a period at which the velocity is zero.
    double tSwitch(arma::Col<double> x, double u) const;
    arma::Col<double> stepOne(const arma::Col<double>& x) const;  ///< one sampling period
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

}  // namespace tessara
