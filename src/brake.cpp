// The friction brake model.
#include "brake.hpp"

#include "rk45.hpp"

namespace tessara {

NonlinearBrake::NonlinearBrake(double alpha, double beta, double D, double MU0, double Vbelt, double Res, double dT)
    : alpha(alpha), beta(beta), g(9.81), D(D), MU0(MU0), Vbelt(Vbelt), Res(Res), dT(dT)
{
    dim = 2;
}

arma::Col<double> NonlinearBrake::f(arma::Col<double> x, double t) const
{
    // TODO(foundation)
    (void)t;
    return x;
}

arma::Col<double> NonlinearBrake::step(const arma::Col<double>& x) const
{
    // TODO(foundation)
    return x;
}

}  // namespace tessara
