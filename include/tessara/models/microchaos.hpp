// The micro-chaos maps: a digitally controlled unstable oscillator, static and dynamic variants.
#pragma once

#include <tessara/core/armadillo.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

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

}  // namespace tessara
