/// @file
/// The forced Duffing oscillator as its stroboscopic map over one forcing period.
#pragma once

#include <tessara/core/system.hpp>

namespace tessara {

/// x'' + d x' + beta x + x^3 = f cos(omega t). One step integrates the state
/// (x, v) from t = 0 to one forcing period 2 pi / omega with the adaptive RK45
/// integrator, on a fixed-size two-entry state for speed (with the bits of
/// `RK45<arma::Col<double>, ...>`); the equation is periodic in t, so every
/// step starts at phase 0.
/// The defaults (beta = -1: a double well, d = 0.15, f = 0.2, omega = 1) have a
/// periodic attractor in each well. A state whose integration needs more than
/// maxAttempts attempts of the step-size controller maps to NaN, so to the sink.
/// omega <= 0 gives a non-positive period, and step() then returns its argument.
/// The mapping integrates at relative tolerance `tolerance`; accurate() is a
/// copy at `orbitTolerance`, for the orbits of the basins.
class DuffingMap : public System {
public:
    double omega;  ///< forcing frequency
    double f;      ///< forcing amplitude
    double d;      ///< damping
    double beta;   ///< linear stiffness (negative: a double well)
    static constexpr int maxAttempts = 20000;  ///< of the step-size controller per step
    double tolerance = 1e-6;        ///< relative tolerance of the integration of step()
    /// Relative tolerance of accurate(), the copy that follows the orbits of
    /// the basins: near the fractal basin boundary a point's fate depends on
    /// the integration's accuracy.
    double orbitTolerance = 1e-10;

    /// The oscillator with these parameters.
    explicit DuffingMap(double omega = 1.0, double f = 0.2, double d = 0.15, double beta = -1.0);

    /// The right-hand side (x', v') at time t.
    arma::Col<double> derivative(const arma::Col<double>& x, double t) const;
    double period() const;  ///< 2 pi / omega
    arma::Col<double> step(const arma::Col<double>& x) const override;
    /// A copy that integrates at orbitTolerance.
    std::unique_ptr<System> accurate() const override;
};

}  // namespace tessara
