/// @file
/// The micro-chaos maps: a digitally controlled unstable oscillator, static and dynamic variants.
#pragma once

#include <tessara/core/armadillo.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// Digitally controlled unstable oscillator x'' + 2 zeta alpha x' - alpha^2 x = -u
/// with the control u = P x + D v rounded toward zero to a whole number and held
/// over one period (time unit: one sampling period). Us(s) is exp(A s) for
/// A = [[0, 1], [alpha^2, -2 zeta alpha]] and bs(s) its integral applied to (0, -1);
/// U and b are their values at s = 1, so a period is x -> U x + u b.
/// Any parameters are accepted: alpha = 0 makes U and b non-finite, and every
/// step then returns non-finite states, which the cell grid sends to the sink.
class MicroChaosMapStatic : public System {
public:
    double alpha;  ///< frequency parameter of the unstable oscillator
    double zeta;   ///< damping ratio
    double P;      ///< proportional control gain
    double D;      ///< derivative control gain
    double beta;  ///< sqrt(1 + zeta^2)
    arma::Mat<double> U;  ///< Us(1)
    arma::Col<double> b;  ///< bs(1)
    arma::Col<double> K;  ///< the gains (P, D)
    unsigned long long periodsPerStep;  ///< sampling periods per cell-mapping step

    /// The map with these parameters; computes U, b and K.
    MicroChaosMapStatic(double P, double D, double alpha, double zeta, unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;  ///< exp(A s)
    arma::Col<double> bs(double s) const;  ///< the integral of exp(A s) applied to (0, -1)
    arma::Col<double> stepOne(const arma::Col<double>& x) const;  ///< one sampling period
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

/// The dynamic variant of the micro-chaos map: the same control law and period
/// x -> U x + u b, with U and b from a closed form of their own in cosh and sinh
/// of alpha beta s, beta = sqrt(1 - zeta^2), scaled by exp(alpha zeta s).
/// Any parameters are accepted: alpha = 0, or |zeta| >= 1 (beta 0 or NaN), makes
/// U and b non-finite, and every step then returns non-finite states, which the
/// cell grid sends to the sink.
class MicroChaosMapDynamic : public System {
public:
    double alpha;  ///< frequency parameter of the oscillator
    double zeta;   ///< damping ratio
    double P;      ///< proportional control gain
    double D;      ///< derivative control gain
    double beta;  ///< sqrt(1 - zeta^2)
    arma::Mat<double> U;  ///< Us(1)
    arma::Col<double> b;  ///< bs(1)
    arma::Col<double> K;  ///< the gains (P, D)
    unsigned long long periodsPerStep;  ///< sampling periods per cell-mapping step

    /// The map with these parameters; computes U, b and K.
    MicroChaosMapDynamic(double P, double D, double alpha, double zeta, unsigned long long periodsPerStep);

    arma::Mat<double> Us(double s) const;  ///< the closed form of U at s
    arma::Col<double> bs(double s) const;  ///< the closed form of b at s
    arma::Col<double> stepOne(const arma::Col<double>& x) const;  ///< one sampling period
    arma::Col<double> step(const arma::Col<double>& x) const override;
};

}  // namespace tessara
