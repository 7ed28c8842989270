/// @file
/// Friction brake with a quantised control force, mapped over one sampling period.
#pragma once

#include <tessara/core/system.hpp>

namespace tessara {

/// x' = v,  v' = -alpha^2 x + g beta v + N (MU0 - beta (Vbelt - v)),
/// N = D v rounded toward zero to a whole multiple of Res. step() integrates the
/// equation over dT with the adaptive RK45 integrator, on a fixed-size two-entry
/// state for speed; it gives the bits of `RK45<arma::Col<double>, NonlinearBrake>`.
class NonlinearBrake : public System {
public:
    double alpha;  ///< natural frequency of the oscillator
    double beta;   ///< slope of the friction coefficient over the relative velocity
    double g;      ///< 9.81
    double D;      ///< control gain: normal force per unit velocity
    double MU0;    ///< friction coefficient at zero relative velocity
    double Vbelt;  ///< belt velocity
    double Res;    ///< resolution of the quantised normal force (0: unquantised)
    double dT;     ///< sampling period

    /// The brake with these parameters (g is 9.81).
    NonlinearBrake(double alpha, double beta, double D, double MU0, double Vbelt, double Res, double dT);

    /// The right-hand side (x', v') at time t.
    arma::Col<double> f(arma::Col<double> x, double t) const;
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

}  // namespace tessara
