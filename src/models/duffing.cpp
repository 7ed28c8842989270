// The stroboscopic map of the forced Duffing oscillator.
#include <tessara/models/duffing.hpp>

#include <cmath>

#include <tessara/models/rk45.hpp>

#include "two_entries.hpp"

namespace tessara {

namespace {

using detail::TwoEntries;

// The right-hand side for any state type of two entries, written once: the
// same operations in the same order on arma::Col<double> and on TwoEntries.
template <class State>
State duffingRate(const DuffingMap& m, const State& x, double t)
{
    const double p = x(0);
    const double v = x(1);
    State r;
    r.set_size(2);
    r(0) = v;
    r(1) = m.f * std::cos(m.omega * t) - m.d * v - m.beta * p - (p * p) * p;
    return r;
}

// The oscillator as the integrator sees it (its own f is the forcing amplitude).
template <class State>
struct DuffingField {
    const DuffingMap& map;
    State f(const State& x, double t) const { return duffingRate(map, x, t); }
};

// The integrator's own loop of integrate(), with room for the many short
// steps of a fast orbit far out in the cubic's well: false when the state does
// not reach the end of the period in time (it is then not an image).
template <class State>
bool integratePeriod(const DuffingMap& m, State& y)
{
    const DuffingField<State> field{m};
    const double T = m.period();
    RK45<State, DuffingField<State>> rk(&field);
    rk.tolerance = m.tolerance;
    double t = 0.0;
    double h = T / 100.0;  // a first attempt; the controller adapts it
    for (int attempts = 0; t < T; ++attempts) {
        if (attempts == DuffingMap::maxAttempts)
            return false;
        if (h > T - t)
            h = T - t;
        y = rk.internalStep(y, t, h);
    }
    return true;
}

}  // namespace

DuffingMap::DuffingMap(double omega_, double f_, double d_, double beta_) : omega(omega_), f(f_), d(d_), beta(beta_)
{
    dim = 2;
}

arma::Col<double> DuffingMap::derivative(const arma::Col<double>& x, double t) const
{
    return duffingRate(*this, x, t);
}

double DuffingMap::period() const
{
    return 2.0 * 3.14159265358979323846 / omega;
}

// On a two-entry state, which the compiler keeps in registers, with the bits
// of the integration on arma::Col<double>: the innermost cost of every analysis.
[[gnu::flatten]] arma::Col<double> DuffingMap::step(const arma::Col<double>& x) const
{
    if (x.n_elem != 2) {
        // Outside the contract: the run-time-sized integration's behaviour.
        arma::Col<double> y = x;
        return integratePeriod(*this, y) ? y : arma::Col<double>{NAN, NAN};
    }
    TwoEntries y{{x(0), x(1)}};
    if (!integratePeriod(*this, y))
        return {NAN, NAN};
    return {y.e[0], y.e[1]};
}

std::unique_ptr<System> DuffingMap::accurate() const
{
    auto copy = std::make_unique<DuffingMap>(*this);
    copy->tolerance = orbitTolerance;
    return copy;
}

}  // namespace tessara
