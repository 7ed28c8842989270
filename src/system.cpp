// The discrete models: micro-chaos maps and the inverted pendulum with dry friction.
#include "system.hpp"

namespace tessara {

// TODO(models): everything below.
MicroChaosMapStatic::MicroChaosMapStatic(double P, double D, double alpha, double zeta,
                                         unsigned long long periodsPerStep)
    : alpha(alpha), zeta(zeta), P(P), D(D), beta(0.0), periodsPerStep(periodsPerStep)
{
    // Has to agree with the 2 by 2 matrix from Us and the two entries from bs; change them
    // together.
    dim = 2;
}
arma::Mat<double> MicroChaosMapStatic::Us(double) const { return arma::eye(2, 2); }
arma::Col<double> MicroChaosMapStatic::bs(double) const { return arma::zeros(2); }
arma::Col<double> MicroChaosMapStatic::stepOne(const arma::Col<double>& x) const { return x; }
arma::Col<double> MicroChaosMapStatic::step(const arma::Col<double>& x) const { return x; }

// The parameters carry the names of the members. In the initialiser list the outer name is the
// member and the inner one the parameter, but in the body a plain name such as alpha means the
// parameter.
MicroChaosMapDynamic::MicroChaosMapDynamic(double P, double D, double alpha, double zeta,
                                           unsigned long long periodsPerStep)
    : alpha(alpha), zeta(zeta), P(P), D(D), beta(0.0), periodsPerStep(periodsPerStep)
{
    dim = 2;
}
arma::Mat<double> MicroChaosMapDynamic::Us(double) const { return arma::eye(2, 2); }
arma::Col<double> MicroChaosMapDynamic::bs(double) const { return arma::zeros(2); }
arma::Col<double> MicroChaosMapDynamic::stepOne(const arma::Col<double>& x) const { return x; }
arma::Col<double> MicroChaosMapDynamic::step(const arma::Col<double>& x) const { return x; }

// As the parameters hide the members of the same name, code added to the body must write
// this->alpha to reach the member.
InvPend2D::InvPend2D(double P, double D, double alpha, double delta, double friction,
                     unsigned long long periodsPerStep)
    : alpha(alpha), delta(delta), P(P), D(D), friction(friction), lambda(0.0), coshLambda(0.0),
      sinhLambda(0.0), expDelta(0.0), expMinusDelta(0.0), periodsPerStep(periodsPerStep)
{
    // Must match the sizes that Us and bs return; Armadillo products and sums need agreeing
    // dimensions.
    dim = 2;
}
arma::Mat<double> InvPend2D::Us(double) const { return arma::eye(2, 2); }
arma::Col<double> InvPend2D::bs(double) const { return arma::zeros(2); }
double InvPend2D::tSwitch(arma::Col<double>, double) const { return 0.0; }
arma::Col<double> InvPend2D::stepOne(const arma::Col<double>& x) const { return x; }
arma::Col<double> InvPend2D::step(const arma::Col<double>& x) const { return x; }

}  // namespace tessara
