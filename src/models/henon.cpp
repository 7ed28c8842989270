// The Hénon map.
#include <tessara/models/henon.hpp>

namespace tessara {

// Computes the Hénon map, singly in step or in batches in stepMany.
HenonMap::HenonMap(double a_, double b_) : a(a_), b(b_)
{
    dim = 2;
}

arma::Col<double> HenonMap::step(const arma::Col<double>& x) const
{
    return {(1.0 - (a * x(0)) * x(0)) + x(1), b * x(0)};
}

// Works on interleaved x, y pairs; each pair is read before its image is written, so images may
// equal states.
void HenonMap::stepMany(std::size_t count, const double* states, double* images) const
{
    for (std::size_t i = 0; i < count; ++i) {
        const double x = states[2 * i];
        const double y = states[2 * i + 1];
        images[2 * i] = (1.0 - (a * x) * x) + y;
        images[2 * i + 1] = b * x;
    }
}

}  // namespace tessara
