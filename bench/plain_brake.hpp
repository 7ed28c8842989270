// The brake's one-period map written with two plain doubles per state: the baseline the model's step is timed against.
#pragma once

#include <cmath>

namespace bench {

// Holds a state or its time derivative, which f returns in the same two slots; the derivative of x
// is v.
struct Pair {
    double x, v;
};

// The brake's one-period map with two doubles per state: the same coefficients,
// evaluation orders, step-size rule and attempt limit as the model's step.
struct PlainBrake {
    double alpha, beta, g, D, MU0, Vbelt, Res, dT;

    Pair f(Pair s) const
    {
        // Cuts D * s.v towards zero to a multiple of Res: with Res = 0.01, 0.237 becomes 0.23 and
        // -0.237 becomes -0.23. Res = 0 turns this off and avoids the division by zero.
        const double N = Res == 0.0 ? D * s.v : Res * std::trunc((D * s.v) / Res);
        return {s.v, (alpha * -alpha) * s.x + (g * beta) * s.v - N * ((Vbelt * beta - MU0) - s.v * beta)};
    }

    // The Euclidean norm as Armadillo computes it for two entries, its rescaled
    // fallback included.
    static double norm(double a, double b)
    {
        // The squares can overflow or underflow where the norm does not. For 3e200 and 4e200 this
        // is infinite, and the fallback scales by 4e200 to get 1.25 * 4e200 = 5e200.
        const double direct = std::sqrt(a * a + b * b);
        if (direct != 0.0 && std::isfinite(direct)) {
            return direct;
        }
        double largest = -1.7976931348623157e308;
        if (std::abs(a) > largest) {
            largest = std::abs(a);
        }
        if (std::abs(b) > largest) {
            largest = std::abs(b);
        }
        if (largest == 0.0) {
            return 0.0;
        }
        const double p = a / largest;
        const double q = b / largest;
        return std::sqrt(p * p + q * q) * largest;
    }

    // One trial step of the Dormand-Prince 5(4) pair. The difference between the two solutions y5
    // and y4 decides: if accepted, y, t and h all move on; if rejected, only h changes, so the
    // caller can simply try again.
    bool attempt(Pair& y, double& t, double& h) const
    {
        const Pair k1 = f(y);
        const double a21 = 1.0 / 5.0 * h;
        const Pair k2 = f({y.x + a21 * k1.x, y.v + a21 * k1.v});
        const double a31 = 3.0 / 40.0 * h, a32 = 9.0 / 40.0 * h;
        const Pair k3 = f({y.x + a31 * k1.x + a32 * k2.x, y.v + a31 * k1.v + a32 * k2.v});
        // The coefficients are kept positive and their signs written in the sums below; regrouping
        // either would change the rounding.
        const double a41 = 44.0 / 45.0 * h, a42 = 56.0 / 15.0 * h, a43 = 32.0 / 9.0 * h;
        const Pair k4 =
            f({y.x + a41 * k1.x - a42 * k2.x + a43 * k3.x, y.v + a41 * k1.v - a42 * k2.v + a43 * k3.v});
        const double a51 = 19372.0 / 6561.0 * h, a52 = 25360.0 / 2187.0 * h, a53 = 64448.0 / 6561.0 * h,
                     a54 = 212.0 / 729.0 * h;
        const Pair k5 = f({y.x + a51 * k1.x - a52 * k2.x + a53 * k3.x - a54 * k4.x,
                           y.v + a51 * k1.v - a52 * k2.v + a53 * k3.v - a54 * k4.v});
        const double a61 = 9017.0 / 3168.0 * h, a62 = 355.0 / 33.0 * h, a63 = 46732.0 / 5247.0 * h,
                     a64 = 49.0 / 176.0 * h, a65 = 5103.0 / 18656.0 * h;
        const Pair k6 = f({y.x + a61 * k1.x - a62 * k2.x + a63 * k3.x + a64 * k4.x - a65 * k5.x,
                           y.v + a61 * k1.v - a62 * k2.v + a63 * k3.v + a64 * k4.v - a65 * k5.v});
        const double b1 = 35.0 / 384.0 * h, b3 = 500.0 / 1113.0 * h, b4 = 125.0 / 192.0 * h,
                     b5 = 2187.0 / 6784.0 * h, b6 = 11.0 / 84.0 * h;
        const Pair inc = {b1 * k1.x + b3 * k3.x + b4 * k4.x - b5 * k5.x + b6 * k6.x,
                          b1 * k1.v + b3 * k3.v + b4 * k4.v - b5 * k5.v + b6 * k6.v};
        const Pair y5 = {y.x + inc.x, y.v + inc.v};
        const Pair k7 = f(y5);
        const double c1 = 5179.0 / 57600.0 * h, c3 = 7571.0 / 16695.0 * h, c4 = 393.0 / 640.0 * h,
                     c5 = 92097.0 / 339200.0 * h, c6 = 187.0 / 2100.0 * h, c7 = 1.0 / 40.0 * h;
        const Pair y4 = {y.x + c1 * k1.x + c3 * k3.x + c4 * k4.x - c5 * k5.x + c6 * k6.x + c7 * k7.x,
                         y.v + c1 * k1.v + c3 * k3.v + c4 * k4.v - c5 * k5.v + c6 * k6.v + c7 * k7.v};
        // Relative to the size of the new state. If both norms are 0 the quotient is NaN, which
        // fails the test below and rejects the step.
        const double error = norm(y5.x - y4.x, y5.v - y4.v) / norm(y5.x, y5.v);
        if (error < 1e-6) {
            t = t + h;
            h = h * 1.1;
            y = y5;
            return true;
        }
        h = h * 0.1;
        return false;
    }

    Pair step(Pair y) const
    {
        double t = 0.0;
        double h = dT / 20;
        // Rejected attempts count too, so the limit ends a run whose steps keep failing; the state
        // reached by then is returned, even if t is short of dT.
        for (int attempts = 0; t < dT && attempts < 1000; ++attempts) {
            // Shortens the last step to end at dT: with dT = 0.1 and t = 0.098, an h of 0.005
            // becomes 0.002.
            if (h > dT - t) {
                h = dT - t;
            }
            attempt(y, t, h);
        }
        return y;
    }
};

}  // namespace bench
