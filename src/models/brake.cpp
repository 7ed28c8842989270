// The friction brake model.
#include <tessara/models/brake.hpp>

#include <cmath>

#include <tessara/models/rk45.hpp>

#include "two_entries.hpp"

namespace tessara {

namespace {

using detail::TwoEntries;

// The right-hand side for any state type of two entries, written once: f
// evaluates it on arma::Col<double>, step integrates it on TwoEntries. Both
// instantiations make the same operations in the same order, so they give the
// same bits.
template <class State>
State brakeRate(const NonlinearBrake& b, const State& x)
{
    const double v = x(1);
    // D v rounded toward zero to a whole multiple of Res; Res = 0 is the limit of
    // a vanishing resolution, the unquantised force.
    const double N = b.Res == 0.0 ? b.D * v : b.Res * std::trunc((b.D * v) / b.Res);
    State r;
    r.set_size(2);
    r(0) = v;
    r(1) = (b.alpha * -b.alpha) * x(0) + (b.g * b.beta) * v - N * ((b.Vbelt * b.beta - b.MU0) - v * b.beta);
    return r;
}

// The brake as the integrator sees it on two-entry states.
struct TwoEntryBrake {
    const NonlinearBrake& brake;

    TwoEntries f(const TwoEntries& x, double) const { return brakeRate(brake, x); }
};

}  // namespace

NonlinearBrake::NonlinearBrake(double alpha_, double beta_, double D_, double MU0_, double Vbelt_, double Res_,
                               double dT_)
    : alpha(alpha_), beta(beta_), g(9.81), D(D_), MU0(MU0_), Vbelt(Vbelt_), Res(Res_), dT(dT_)
{
    dim = 2;
}

arma::Col<double> NonlinearBrake::f(arma::Col<double> x, [[maybe_unused]] double t) const
{
    return brakeRate(*this, x);
}

// The innermost cost of every analysis: flattening inlines f and Armadillo's
// small-vector operations into the span loop, where the compiler left them as calls.
[[gnu::flatten]] arma::Col<double> NonlinearBrake::step(const arma::Col<double>& x) const
{
    // A state of another length is outside the contract; it keeps the behaviour
    // of the run-time-sized integration (returned as it is when dT <= 0, else
    // Armadillo's size error).
    if (x.n_elem != 2)
        return integrate(this, x, 0.0, dT, dT / 20);
    const TwoEntryBrake model{*this};
    const TwoEntries y = integrate(&model, TwoEntries{{x(0), x(1)}}, 0.0, dT, dT / 20);
    return arma::Col<double>{y.e[0], y.e[1]};
}

}  // namespace tessara
