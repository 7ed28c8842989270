// The micro-chaos maps.
#include <tessara/models/microchaos.hpp>

#include <cmath>
#include <sstream>
#include <string>

#include <tessara/core/output.hpp>

namespace tessara {

// The groupings of the closed forms below are deliberate: they fix the last bits of every
// matrix entry, so rearranging them changes the computed maps.

MicroChaosMapStatic::MicroChaosMapStatic(double P_, double D_, double alpha_, double zeta_,
                                         unsigned long long periodsPerStep_)
    : alpha(alpha_), zeta(zeta_), P(P_), D(D_), beta(std::sqrt(1.0 + zeta_ * zeta_)), periodsPerStep(periodsPerStep_)
{
    U = Us(1.0);
    b = bs(1.0);
    K = {P, D};
    dim = 2;
}

arma::Mat<double> MicroChaosMapStatic::Us(double s) const
{
    const double C = std::cosh((alpha * beta) * s);
    const double S = std::sinh((alpha * beta) * s);
    const double m = 1.0 / std::exp((alpha * zeta) * s);
    arma::Mat<double> M(2, 2);
    M(0, 0) = ((beta * C) + (zeta * S)) * m / beta;
    M(0, 1) = ((S / alpha) * m) / beta;
    M(1, 0) = ((alpha * S) * m) / beta;
    M(1, 1) = ((C * beta) - (S * zeta)) * m / beta;
    return M;
}

arma::Col<double> MicroChaosMapStatic::bs(double s) const
{
    const double C = std::cosh((alpha * beta) * s);
    const double S = std::sinh((alpha * beta) * s);
    const double m = 1.0 / std::exp((alpha * zeta) * s);
    return {(beta - ((C * beta) + (zeta * S)) * m) / ((beta * alpha) * alpha), (m * (-S)) / (alpha * beta)};
}

arma::Col<double> MicroChaosMapStatic::stepOne(const arma::Col<double>& x) const
{
    const double h = P * x(0) + D * x(1);
    // Rounding toward zero with floor on the double: NaN and huge values pass through unharmed.
    const double u = h >= 0.0 ? std::floor(h) : -std::floor(-h);
    return {(U(0, 0) * x(0) + U(0, 1) * x(1)) + u * b(0), (U(1, 0) * x(0) + U(1, 1) * x(1)) + u * b(1)};
}

arma::Col<double> MicroChaosMapStatic::step(const arma::Col<double>& x) const
{
    if (periodsPerStep == 1)
        return stepOne(x);
    arma::Col<double> y = x;
    for (unsigned long long k = 0; k < periodsPerStep; ++k) {
        // Many periods take long: a stopped mapping ends the step early.
        if (k % 4096 == 4095 && stepCancelled())
            break;
        y = stepOne(y);
    }
    return y;
}

MicroChaosMapDynamic::MicroChaosMapDynamic(double P_, double D_, double alpha_, double zeta_,
                                           unsigned long long periodsPerStep_)
    : alpha(alpha_), zeta(zeta_), P(P_), D(D_), beta(std::sqrt(1.0 - zeta_ * zeta_)), periodsPerStep(periodsPerStep_)
{
    U = Us(1.0);
    b = bs(1.0);
    K = {P, D};
    dim = 2;
}

arma::Mat<double> MicroChaosMapDynamic::Us(double s) const
{
    const double C = std::cosh((alpha * beta) * s);
    const double S = std::sinh((alpha * beta) * s);
    const double E = std::exp((alpha * zeta) * s);
    arma::Mat<double> M(2, 2);
    M(0, 0) = ((beta * C) - (zeta * S)) * E / beta;
    M(0, 1) = ((S / alpha) * E) / beta;
    M(1, 0) = (-(alpha * S)) * E / beta;
    M(1, 1) = (E * ((C * beta) + (S * zeta))) / beta;
    return M;
}

arma::Col<double> MicroChaosMapDynamic::bs(double s) const
{
    const double C = std::cosh((alpha * beta) * s);
    const double S = std::sinh((alpha * beta) * s);
    const double E = std::exp((alpha * zeta) * s);
    return {(((C * beta) - (zeta * S)) * E - beta) / ((beta * alpha) * alpha), (E * (-S)) / (alpha * beta)};
}

arma::Col<double> MicroChaosMapDynamic::stepOne(const arma::Col<double>& x) const
{
    const double h = P * x(0) + D * x(1);
    // Rounding toward zero with floor on the double: NaN and huge values pass through unharmed.
    const double u = h >= 0.0 ? std::floor(h) : -std::floor(-h);
    return {(U(0, 0) * x(0) + U(0, 1) * x(1)) + u * b(0), (U(1, 0) * x(0) + U(1, 1) * x(1)) + u * b(1)};
}

arma::Col<double> MicroChaosMapDynamic::step(const arma::Col<double>& x) const
{
    if (periodsPerStep == 1)
        return stepOne(x);
    arma::Col<double> y = x;
    for (unsigned long long k = 0; k < periodsPerStep; ++k) {
        // Many periods take long: a stopped mapping ends the step early.
        if (k % 4096 == 4095 && stepCancelled())
            break;
        y = stepOne(y);
    }
    return y;
}

}  // namespace tessara
