// A state of two doubles for the RK45 integrator, with the bits of Armadillo's.
// Internal header: not installed, not part of the public interface.
#pragma once

#include <cmath>
#include <limits>

#include <tessara/core/armadillo.hpp>

namespace tessara::detail {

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

inline TwoEntries operator+(const TwoEntries& a, const TwoEntries& b)
{
    return {{a.e[0] + b.e[0], a.e[1] + b.e[1]}};
}

inline TwoEntries operator-(const TwoEntries& a, const TwoEntries& b)
{
    return {{a.e[0] - b.e[0], a.e[1] - b.e[1]}};
}

inline TwoEntries operator*(double s, const TwoEntries& a)
{
    return {{s * a.e[0], s * a.e[1]}};
}

// The Euclidean norm as Armadillo computes it for two entries: the sum of
// squares, and where its root is zero or not finite, the sum rescaled by the
// largest magnitude.
inline double norm(const TwoEntries& a)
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

}  // namespace tessara::detail
