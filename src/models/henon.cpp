// The Hénon map.
#include <tessara/models/henon.hpp>

namespace tessara {

HenonMap::HenonMap(double a_, double b_) : a(a_), b(b_)
{
    dim = 2;
}

arma::Col<double> HenonMap::step(const arma::Col<double>& x) const
{
    return {(1.0 - (a * x(0)) * x(0)) + x(1), b * x(0)};
}

}  // namespace tessara
