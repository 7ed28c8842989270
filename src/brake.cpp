// The friction brake model.
#include <tessara/brake.hpp>

#include <cmath>

#include <tessara/rk45.hpp>

namespace tessara {

NonlinearBrake::NonlinearBrake(double alpha_, double beta_, double D_, double MU0_, double Vbelt_, double Res_,
                               double dT_)
    : alpha(alpha_), beta(beta_), g(9.81), D(D_), MU0(MU0_), Vbelt(Vbelt_), Res(Res_), dT(dT_)
{
    dim = 2;
}

arma::Col<double> NonlinearBrake::f(arma::Col<double> x, [[maybe_unused]] double t) const
{
    const double v = x(1);
    // D v rounded toward zero to a whole multiple of Res; Res = 0 is the limit of
    // a vanishing resolution, the unquantised force.
    const double N = Res == 0.0 ? D * v : Res * std::trunc((D * v) / Res);
    arma::Col<double> r(2, arma::fill::none);
    r(0) = v;
    r(1) = (alpha * -alpha) * x(0) + (g * beta) * v - N * ((Vbelt * beta - MU0) - v * beta);
    return r;
}

// The innermost cost of every analysis: flattening inlines f and Armadillo's
// small-vector operations into the span loop, where the compiler left them as calls.
[[gnu::flatten]] arma::Col<double> NonlinearBrake::step(const arma::Col<double>& x) const
{
    return integrate(this, x, 0.0, dT, dT / 20);
}

}  // namespace tessara
