// The stroboscopic map of the forced Duffing oscillator.
#include <tessara/models/duffing.hpp>

#include <cmath>

#include <tessara/models/rk45.hpp>

namespace tessara {

namespace {

// The integrator calls model->f(x, t); the oscillator's f is its forcing
// amplitude, so the right-hand side is handed over through this adapter.
struct DuffingField {
    const DuffingMap* map;
    arma::Col<double> f(const arma::Col<double>& x, double t) const { return map->derivative(x, t); }
};

}  // namespace

DuffingMap::DuffingMap(double omega_, double f_, double d_, double beta_) : omega(omega_), f(f_), d(d_), beta(beta_)
{
    dim = 2;
}

arma::Col<double> DuffingMap::derivative(const arma::Col<double>& x, double t) const
{
    const double p = x(0);
    const double v = x(1);
    return {v, f * std::cos(omega * t) - d * v - beta * p - (p * p) * p};
}

double DuffingMap::period() const
{
    return 2.0 * 3.14159265358979323846 / omega;
}

arma::Col<double> DuffingMap::step(const arma::Col<double>& x) const
{
    const DuffingField field{this};
    const double T = period();
    // The integrator's own loop of integrate(), with room for the many short
    // steps of a fast orbit far out in the cubic's well: a state that does not
    // reach the end of the period in time is not an image, and goes to the sink.
    RK45<arma::Col<double>, DuffingField> rk(&field);
    rk.tolerance = tolerance;
    double t = 0.0;
    double h = T / 100.0;  // a first attempt; the controller adapts it
    arma::Col<double> y = x;
    for (int attempts = 0; t < T; ++attempts) {
        if (attempts == maxAttempts)
            return {NAN, NAN};
        if (h > T - t)
            h = T - t;
        y = rk.internalStep(y, t, h);
    }
    return y;
}

std::unique_ptr<System> DuffingMap::accurate() const
{
    auto copy = std::make_unique<DuffingMap>(*this);
    copy->tolerance = orbitTolerance;
    return copy;
}

}  // namespace tessara
