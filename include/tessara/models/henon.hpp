/// @file
/// The Hénon map, the classic two-dimensional map with a strange attractor.
#pragma once

#include <tessara/core/system.hpp>

namespace tessara {

/// x' = 1 - a x^2 + y,  y' = b x (Hénon, 1976). The classic parameters a = 1.4,
/// b = 0.3 give the strange attractor; orbits that leave its basin grow without
/// bound and end in the sink.
class HenonMap : public System {
public:
    double a;  ///< quadratic coefficient
    double b;  ///< contraction factor

    /// The map with these parameters.
    explicit HenonMap(double a = 1.4, double b = 0.3);

    arma::Col<double> step(const arma::Col<double>& x) const override;
    /// The images of `count` states at once, each exactly as step gives it.
    void stepMany(std::size_t count, const double* states, double* images) const override;
};

}  // namespace tessara
