// Tests of the Dormand-Prince integrator and its span loop on models with known solutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <armadillo>

#include <tessara/models/rk45.hpp>

namespace tessara {
namespace {

using Vec = arma::Col<double>;

// x' = c x; counts the evaluations and records the latest time any evaluation sees.
struct Linear {
    double c = 1.0;
    mutable int calls = 0;
    mutable double latestTime = -1.0;

    Vec f(Vec x, double t) const
    {
        ++calls;
        latestTime = std::max(latestTime, t);
        return c * x;
    }
};

// x' = 1: the solution is the elapsed time.
struct Clock {
    mutable double latestTime = -1.0;

    Vec f(Vec x, double t) const
    {
        latestTime = std::max(latestTime, t);
        return arma::ones<Vec>(x.n_elem);
    }
};

// x'' = -x with x(0) = 1, x'(0) = 0: x(t) = cos t.
struct Oscillator {
    Vec f(Vec x, double) const { return Vec{x(1), -x(0)}; }
};

TEST(RK45, AcceptsEveryAttemptWhenTheStateDoesNotMove)
{
    const Linear still{0.0};
    RK45<Vec, Linear> rk(&still);
    const Vec x{0.3, -2.0};
    double t = 0.0;
    double h = 0.01;
    for (int i = 0; i < 5; ++i) {
        const double tBefore = t;
        const double hBefore = h;
        const Vec y = rk.internalStep(x, t, h);
        EXPECT_EQ(t, tBefore + hBefore);
        EXPECT_EQ(h, hBefore * 1.1);
        EXPECT_TRUE(arma::all(y == x));
    }
}

TEST(RK45, ExponentialGrowthOverOneStep)
{
    const Linear growth;
    RK45<Vec, Linear> rk(&growth);
    double t = 0.0;
    double h = 0.01;
    const Vec y = rk.internalStep(Vec{1.0}, t, h);
    EXPECT_NEAR(y(0), std::exp(0.01), 1e-14);
    EXPECT_EQ(t, 0.01);
    EXPECT_EQ(h, 0.01 * 1.1);
    EXPECT_EQ(growth.calls, 7);
    EXPECT_LT(arma::norm(rk.y5 - rk.y4) / arma::norm(rk.y5), 1e-12);
}

TEST(RK45, RejectedAttemptKeepsStateAndTime)
{
    const Linear growth;
    RK45<Vec, Linear> rk(&growth);
    const Vec x{1.0, -0.5};
    double t = 2.0;
    double h = 10.0;
    const Vec y = rk.internalStep(x, t, h);
    EXPECT_TRUE(arma::all(y == x));
    EXPECT_EQ(t, 2.0);
    EXPECT_EQ(h, 10.0 * 0.1);
    EXPECT_EQ(growth.calls, 7);
}

TEST(RK45, SpanEndsExactlyAtItsEndWithoutPassingIt)
{
    const Clock clock;
    const Vec y = integrate(&clock, Vec{0.0}, 0.0, 1.0, 0.05);
    EXPECT_EQ(clock.latestTime, 1.0);
    EXPECT_NEAR(y(0), 1.0, 1e-14);
}

TEST(RK45, EmptySpanEvaluatesNothing)
{
    for (const double tEnd : {1.0, 0.5, -1.0, std::nan("")}) {
        const Linear growth;
        const Vec x{1.0, 2.0};
        const Vec y = integrate(&growth, x, 1.0, tEnd, 0.05);
        EXPECT_TRUE(arma::all(y == x)) << "tEnd " << tEnd;
        EXPECT_EQ(growth.calls, 0) << "tEnd " << tEnd;
    }
}

TEST(RK45, SpanGivesUpAfterAThousandAttempts)
{
    // The origin under x' = x is rejected every time: the error is 0 / 0.
    const Linear growth;
    const Vec y = integrate(&growth, Vec{0.0, 0.0}, 0.0, 1.0, 0.05);
    EXPECT_TRUE(arma::all(y == 0.0));
    EXPECT_EQ(growth.calls, 7000);
}

TEST(RK45, SpanAccurateToTheTolerance)
{
    const Oscillator oscillator;
    const Vec y = integrate(&oscillator, Vec{1.0, 0.0}, 0.0, 2.0, 0.1);
    EXPECT_NEAR(y(0), std::cos(2.0), 1e-6);
    EXPECT_NEAR(y(1), -std::sin(2.0), 1e-6);
}

// Error of n fixed steps of size 1/n on the oscillator (the error test switched
// off), and the local error of the embedded solution after its first step.
struct FixedStepErrors {
    double global5;
    double local4;
};

FixedStepErrors fixedStepErrors(int n)
{
    const Oscillator oscillator;
    RK45<Vec, Oscillator> rk(&oscillator);
    rk.tolerance = 1e300;
    const double step = 1.0 / n;
    Vec x{1.0, 0.0};
    double t = 0.0;
    double local4 = 0.0;
    for (int i = 0; i < n; ++i) {
        double h = step;
        x = rk.internalStep(x, t, h);
        if (i == 0) {
            local4 = arma::norm(rk.y4 - Vec{std::cos(step), -std::sin(step)});
        }
    }
    return {arma::norm(x - Vec{std::cos(t), -std::sin(t)}), local4};
}

TEST(RK45, ConvergenceOrders)
{
    // Halving h divides the fifth-order global error and the fourth-order local
    // error by about 2^5; a wrong coefficient drops the order.
    const FixedStepErrors coarse = fixedStepErrors(8);
    const FixedStepErrors fine = fixedStepErrors(16);
    EXPECT_NEAR(std::log2(coarse.global5 / fine.global5), 5.0, 0.3);
    EXPECT_NEAR(std::log2(coarse.local4 / fine.local4), 5.0, 0.3);
}

// The continuous extension is a quartic in theta: its error inside a step of
// x' = x falls like h^5, it is exact at theta = 0 and meets the step's own
// fifth-order solution at theta = 1.
TEST(RK45, DenseOutputConvergesAtFourthOrderAndMeetsTheStepsEnds)
{
    const Linear model;
    auto worstError = [&](double h) {
        RK45<Vec, Linear> rk(&model);
        rk.tolerance = 1.0;  // accept the step whatever its error
        double t = 0.0;
        double step = h;
        const Vec x0 = {1.0};
        const Vec x1 = rk.internalStep(x0, t, step);
        EXPECT_EQ(rk.denseOutput(x0, h, 0.0)(0), 1.0);
        EXPECT_NEAR(rk.denseOutput(x0, h, 1.0)(0), x1(0), 1e-15 * x1(0));
        double worst = 0.0;
        for (double theta = 0.05; theta < 1.0; theta += 0.05)
            worst = std::max(worst, std::fabs(rk.denseOutput(x0, h, theta)(0) - std::exp(theta * h)));
        return worst;
    };
    const double coarse = worstError(0.2);
    const double fine = worstError(0.1);
    EXPECT_NEAR(std::log2(coarse / fine), 5.0, 0.4);
}

}  // namespace
}  // namespace tessara
