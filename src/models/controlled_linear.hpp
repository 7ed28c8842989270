// The digitally controlled linear maps shared by the micro-chaos maps and the pendulum.
#pragma once

#include <cmath>

#include <tessara/core/armadillo.hpp>
#include <tessara/core/system.hpp>

namespace tessara::controlled {

// The control P x(0) + D x(1) rounded toward zero to a whole number, with floor
// on the double: NaN and huge values pass through unharmed.
inline double control(double P, double D, const arma::Col<double>& x)
{
    const double h = P * x(0) + D * x(1);
    return h >= 0.0 ? std::floor(h) : -std::floor(-h);
}

// M x + w c: the matrix-vector product first, then w c(i) added to each entry i.
// The grouping fixes the last bits of every step.
inline arma::Col<double> affine(const arma::Mat<double>& M, const arma::Col<double>& x, double w,
                                const arma::Col<double>& c)
{
    return {(M(0, 0) * x(0) + M(0, 1) * x(1)) + w * c(0), (M(1, 0) * x(0) + M(1, 1) * x(1)) + w * c(1)};
}

// One period of a controlled linear map, x -> U x + u b with the control held over it.
inline arma::Col<double> period(const arma::Mat<double>& U, const arma::Col<double>& b, double P, double D,
                                const arma::Col<double>& x)
{
    return affine(U, x, control(P, D, x), b);
}

// periods applications of stepOne to x (x itself for none).
template <class StepOne>
arma::Col<double> repeat(unsigned long long periods, const arma::Col<double>& x, const StepOne& stepOne)
{
    if (periods == 1)
        return stepOne(x);
    arma::Col<double> y = x;
    for (unsigned long long k = 0; k < periods; ++k) {
        // Many periods take long: a stopped mapping ends the step early.
        if (k % 4096 == 4095 && stepCancelled())
            break;
        y = stepOne(y);
    }
    return y;
}

}  // namespace tessara::controlled
