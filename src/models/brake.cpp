// The friction brake model.
#include <tessara/models/brake.hpp>

#include <cmath>
#include <limits>

#include <tessara/models/rk45.hpp>

namespace tessara {

namespace {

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

// A state of two doubles with the few operations the integrator uses, each
// entry computed as Armadillo computes it, so the bits agree. The compiler keeps
// it in registers; an Armadillo vector, which points at its own storage, it
// keeps in memory, and every stage of every attempt pays for that.
struct TwoEntries {
    double e[2];

    void set_size(arma::uword) {}  // always two entries
    double& operator()(arma::uword i) { return e[i]; }
    double operator()(arma::uword i) const { return e[i]; }
};

TwoEntries operator+(const TwoEntries& a, const TwoEntries& b)
{
    return {{a.e[0] + b.e[0], a.e[1] + b.e[1]}};
}

TwoEntries operator-(const TwoEntries& a, const TwoEntries& b)
{
    return {{a.e[0] - b.e[0], a.e[1] - b.e[1]}};
}

TwoEntries operator*(double s, const TwoEntries& a)
{
    return {{s * a.e[0], s * a.e[1]}};
}

// The Euclidean norm as Armadillo computes it for two entries: the sum of
// squares, and where its root is zero or not finite, the sum rescaled by the
// largest magnitude.
double norm(const TwoEntries& a)
{
    const double direct = std::sqrt((0.0 + a.e[0] * a.e[0]) + (0.0 + a.e[1] * a.e[1]));
    if (direct != 0.0 && std::isfinite(direct))
        return direct;
    double largest = -std::numeric_limits<double>::infinity();
    for (double value : a.e)
        if (std::abs(value) > largest)
            largest = std::abs(value);
    if (largest == 0.0)
        return 0.0;
    const double p = a.e[0] / largest;
    const double q = a.e[1] / largest;
    return std::sqrt((0.0 + p * p) + (0.0 + q * q)) * largest;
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
