// The inverted pendulum with dry friction.
#include <tessara/models/pendulum.hpp>

#include <cmath>
#include <sstream>
#include <string>

#include <tessara/core/output.hpp>

namespace tessara {

// The groupings of the closed forms below are deliberate: they fix the last bits of every
// matrix entry, so rearranging them changes the computed maps.

namespace {

// The pendulum's transition matrix and input vector from C = cosh(lambda s), S = sinh(lambda s)
// and m = 1/exp(s delta); the constructor feeds its cached values, Us and bs fresh ones.
arma::Mat<double> pendulumU(double alpha, double delta, double lambda, double C, double S, double m)
{
    arma::Mat<double> M(2, 2);
    M(0, 0) = ((delta * S) + (lambda * C)) * m / lambda;
    M(0, 1) = (S * m) / lambda;
    M(1, 0) = (((alpha * alpha) * S) * m) / lambda;
    M(1, 1) = ((C * lambda) - (S * delta)) * m / lambda;
    return M;
}

arma::Col<double> pendulumB(double alpha, double delta, double lambda, double C, double S, double m)
{
    return {(lambda - ((C * lambda) + (delta * S)) * m) / ((lambda * alpha) * alpha), (m * (-S)) / lambda};
}

// M x + w c: the matrix-vector product first, then w c(i) added to each entry i.
arma::Col<double> affine(const arma::Mat<double>& M, const arma::Col<double>& x, double w,
                         const arma::Col<double>& c)
{
    return {(M(0, 0) * x(0) + M(0, 1) * x(1)) + w * c(0), (M(1, 0) * x(0) + M(1, 1) * x(1)) + w * c(1)};
}

}  // namespace

InvPend2D::InvPend2D(double P_, double D_, double alpha_, double delta_, double friction_,
                     unsigned long long periodsPerStep_)
    : alpha(alpha_),
      delta(delta_),
      P(P_),
      D(D_),
      friction(friction_),
      lambda(std::sqrt(delta_ * delta_ + alpha_ * alpha_)),
      coshLambda(std::cosh(lambda)),
      sinhLambda(std::sinh(lambda)),
      expDelta(std::exp(delta_)),
      expMinusDelta(1.0 / expDelta),
      periodsPerStep(periodsPerStep_)
{
    U = pendulumU(alpha, delta, lambda, coshLambda, sinhLambda, expMinusDelta);
    b = pendulumB(alpha, delta, lambda, coshLambda, sinhLambda, expMinusDelta);
    K = {P, D};
    dim = 2;
}

arma::Mat<double> InvPend2D::Us(double s) const
{
    return pendulumU(alpha, delta, lambda, std::cosh(lambda * s), std::sinh(lambda * s),
                     1.0 / std::exp(s * delta));
}

arma::Col<double> InvPend2D::bs(double s) const
{
    return pendulumB(alpha, delta, lambda, std::cosh(lambda * s), std::sinh(lambda * s),
                     1.0 / std::exp(s * delta));
}

double InvPend2D::tSwitch(arma::Col<double> x, double u) const
{
    const double v = x(1);
    const double sigma = v >= 0.0 ? 1.0 : -1.0;
    const double a = alpha * (x(0) * alpha) - u - delta * v - sigma * friction;
    // At rest exactly on the friction balance the ratio below is 0 / 0: the
    // velocity is zero at the start of the period, as for every state at rest.
    if (v == 0.0 && a == 0.0)
        return 0.0;
    // The velocity of U(t) x + (u + sigma F) b(t) vanishes where exp(2 lambda t) = r.
    const double r = (a - v * lambda) / (v * lambda + a);
    if (r < 0.0) {
        Message() << "Error in friction switching time!\n";
        return 0.0;
    }
    return std::log(std::sqrt(r)) / lambda;
}

arma::Col<double> InvPend2D::stepOne(const arma::Col<double>& x) const
{
    const double h = P * x(0) + D * x(1);
    // Rounding toward zero with floor on the double: NaN and huge values pass through unharmed.
    const double u = h >= 0.0 ? std::floor(h) : -std::floor(-h);
    const double sigma0 = x(1) >= 0.0 ? 1.0 : -1.0;
    const double w = friction * sigma0 + u;
    arma::Col<double> y = affine(U, x, w, b);
    const double sigma1 = y(1) >= 0.0 ? 1.0 : -1.0;
    if (sigma1 == sigma0)
        return y;

    const double t = tSwitch(x, u);
    if (t > 1.0)
        Message() << "Invalid switching time!\n";
    const arma::Col<double> z = affine(Us(t), x, w, bs(t));
    if (std::abs(z(1)) > 1e-6) {
        std::ostringstream message;
        message << "Invalid velocity upon friction switching v0 = " << x(1) << " v1 = " << z(1);
        writeMessage(message.str());
    }
    if (friction > std::abs(u - (alpha * alpha) * z(0)))
        return z;
    return affine(Us(1.0 - t), z, u - sigma0 * friction, bs(1.0 - t));
}

arma::Col<double> InvPend2D::step(const arma::Col<double>& x) const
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
