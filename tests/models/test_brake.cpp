// Tests of the friction brake: the quantised force, special states, and one period against a reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <armadillo>

#include <tessara/models/brake.hpp>
#include <tessara/models/rk45.hpp>

namespace tessara {
namespace {

using Vec = arma::Col<double>;

// Tests NonlinearBrake at three levels: the stored parameters, the right-hand side f and the
// one-period map step. The tests of f use values whose result can be worked out by hand. The tests
// of step use exact special cases, a separate Runge-Kutta integration in referencePeriod, and a
// bit-for-bit comparison with the general integrate function. The last test calls step on one
// const object from four threads and expects the serial results.
TEST(NonlinearBrake, Construction)
{
    const NonlinearBrake brake(0.5, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
    EXPECT_EQ(brake.dim, 2u);
    EXPECT_EQ(brake.g, 9.81);
    EXPECT_EQ(brake.alpha, 0.5);
    EXPECT_EQ(brake.beta, 0.1);
    EXPECT_EQ(brake.D, 2.0);
    EXPECT_EQ(brake.MU0, 0.3);
    EXPECT_EQ(brake.Vbelt, 1.0);
    EXPECT_EQ(brake.Res, 0.01);
    EXPECT_EQ(brake.dT, 0.1);
}

TEST(NonlinearBrake, ControlForceRoundsTowardZero)
{
    // With alpha = beta = 0 and MU0 = 1, v' is the control force N itself.
    struct Case {
        double D, Res, v, N;
    };
    // The force is trunc(D * v / Res) * Res. For D = 2, Res = 0.5, v = -0.75 the quotient is -3
    // and N = -1.5; for D = 1, v = -1.3 it is -2.6, cut to -2, so N = -1. Res = 0 turns the
    // rounding off (2 * 1.3 = 2.6), and a negative Res gives the same force as a positive one.
    const Case cases[] = {
        {1.0, 0.5, 1.3, 1.0},  {1.0, 0.5, -1.3, -1.0}, {2.0, 0.5, 0.75, 1.5}, {2.0, 0.5, -0.75, -1.5},
        {1.0, 0.5, 0.49, 0.0}, {1.0, 0.5, -0.49, 0.0}, {1.0, 0.5, 0.0, 0.0},  {3.0, 0.25, 0.3, 0.75},
        {2.0, 0.0, 1.3, 2.6},  {2.0, 0.0, -1.3, -2.6}, {1.0, -0.5, 1.3, 1.0},
    };
    for (const Case& c : cases) {
        const NonlinearBrake brake(0.0, 0.0, c.D, 1.0, 1.0, c.Res, 0.1);
        const Vec r = brake.f(Vec{0.0, c.v}, 0.0);
        EXPECT_EQ(r(0), c.v);
        EXPECT_EQ(r(1), c.N) << "D " << c.D << ", Res " << c.Res << ", v " << c.v;
    }
}

TEST(NonlinearBrake, RightHandSide)
{
    const NonlinearBrake brake(1.5, 0.2, 1.0, 0.3, 1.0, 0.5, 0.1);
    const double x = 0.4;
    const double v = 1.3;
    // The quantised force for these values: 1.0 * 1.3 / 0.5 = 2.6, cut to 2, times 0.5.
    const double N = 1.0;
    // In numbers: -0.9 + 2.5506 + 0.36 = 2.0106.
    const double expected = -1.5 * 1.5 * x + 9.81 * 0.2 * v + N * (0.3 - 0.2 * (1.0 - v));
    // The equation has no explicit time, so different t must give the same result.
    for (const double t : {0.0, 1.0, -7.5}) {
        const Vec r = brake.f(Vec{x, v}, t);
        EXPECT_EQ(r.n_elem, 2u);
        EXPECT_EQ(r(0), v);
        EXPECT_NEAR(r(1), expected, 1e-15);
    }
    // At v = 0 both the velocity term and the control force vanish, which leaves -alpha^2 * x =
    // -0.9.
    const Vec atRest = brake.f(Vec{x, 0.0}, 0.0);
    EXPECT_EQ(atRest(0), 0.0);
    EXPECT_EQ(atRest(1), -1.5 * 1.5 * x);
}

TEST(NonlinearBrake, OriginIsFixed)
{
    const NonlinearBrake brake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, 0.1);
    // Both derivatives are zero at the origin, so the integration adds nothing and the comparison
    // can be exact.
    const Vec y = brake.step(Vec{0.0, 0.0});
    EXPECT_EQ(y(0), 0.0);
    EXPECT_EQ(y(1), 0.0);
}

TEST(NonlinearBrake, NoPeriodNoMotion)
{
    for (const double dT : {0.0, -0.1}) {
        const NonlinearBrake brake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, dT);
        const Vec x{0.25, -0.75};
        EXPECT_TRUE(arma::all(brake.step(x) == x)) << "dT " << dT;
    }
}

TEST(NonlinearBrake, FreeMotionKeepsItsVelocity)
{
    // With alpha, beta and D zero there is no acceleration. The velocity must stay exact, while
    // the position, a sum of many small steps, gets a tolerance around 0.25 - 0.75 * 0.2 = 0.1.
    const NonlinearBrake brake(0.0, 0.0, 0.0, 0.3, 1.0, 0.5, 0.2);
    const Vec x{0.25, -0.75};
    const Vec y = brake.step(x);
    EXPECT_NEAR(y(0), 0.25 - 0.75 * 0.2, 1e-12);
    EXPECT_EQ(y(1), -0.75);
    // step must leave its argument as it was.
    EXPECT_TRUE(arma::all(x == Vec{0.25, -0.75}));
}

// Classic fourth-order Runge-Kutta in plain doubles with many fixed steps, on
// the linear equation that holds while the quantised force stays at N.
Vec referencePeriod(const NonlinearBrake& b, double N, double x, double v, int steps)
{
    auto accel = [&](double p, double q) {
        return -b.alpha * b.alpha * p + b.g * b.beta * q + N * (b.MU0 - b.beta * (b.Vbelt - q));
    };
    const double h = b.dT / steps;
    for (int i = 0; i < steps; ++i) {
        const double x1 = v, v1 = accel(x, v);
        const double x2 = v + h / 2 * v1, v2 = accel(x + h / 2 * x1, v + h / 2 * v1);
        const double x3 = v + h / 2 * v2, v3 = accel(x + h / 2 * x2, v + h / 2 * v2);
        const double x4 = v + h * v3, v4 = accel(x + h * x3, v + h * v3);
        x += h / 6 * (x1 + 2 * x2 + 2 * x3 + x4);
        v += h / 6 * (v1 + 2 * v2 + 2 * v3 + v4);
        // The reference is valid only while the force stays at N, so this is checked after each
        // step. With D = 1, Res = 0.5 and N = 1, v has to stay in [1, 1.5).
        EXPECT_EQ(std::trunc(b.D * v / b.Res) * b.Res, N) << "the force switches within the period";
    }
    return Vec{x, v};
}

TEST(NonlinearBrake, OnePeriodAgreesWithAReferenceIntegration)
{
    const NonlinearBrake brake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, 0.1);
    const Vec x{0.2, 1.2};
    // N = 1 fits the start: 1.2 / 0.5 = 2.4, cut to 2, times 0.5. The 2000 steps have length 0.1 /
    // 2000 = 5e-5.
    const Vec expected = referencePeriod(brake, 1.0, x(0), x(1), 2000);
    const Vec y = brake.step(x);
    EXPECT_LT(arma::norm(y - expected) / arma::norm(expected), 1e-6);
    // Guards against a step that hardly moves the state, for which the agreement above would say
    // little.
    EXPECT_GT(arma::norm(y - x), 0.1);
}

// The brake's f through the integrator's model interface, counting the attempts
// (seven evaluations each) of one span.
struct CountingBrake {
    const NonlinearBrake& brake;
    // Mutable because f is const and the integrator is given a pointer to a const object.
    mutable int calls = 0;

    Vec f(Vec x, double t) const
    {
        ++calls;
        return brake.f(x, t);
    }
};

bool sameBits(double a, double b)
{
    // Comparing bytes tells 0.0 from -0.0 and lets a NaN equal itself when the payload matches; ==
    // does neither.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// step integrates on a fixed-size state; the run-time-sized integration
// RK45<arma::Col<double>, NonlinearBrake> must give the same bits, NaN payloads
// and signed zeros included, whether a span ends at dT or runs out of attempts.
TEST(NonlinearBrake, StepHasTheBitsOfTheRunTimeSizedIntegration)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const NonlinearBrake brakes[] = {
        NonlinearBrake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1),  // the bundled study's brake
        NonlinearBrake(1.0, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1),
        NonlinearBrake(2.0, 0.5, 50.0, 0.3, 1.0, 0.001, 1.0),  // most spans run out of attempts
        NonlinearBrake(1.0, 0.1, 1.0, 0.3, 1.0, 0.0, 0.5),     // the unquantised force
        NonlinearBrake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, 0.0),     // no period
        NonlinearBrake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, -0.1),
        NonlinearBrake(1.0, 0.1, 1.0, 0.3, 1.0, 0.5, nan),
    };
    std::vector<Vec> states = {
        {0.0, 0.0},    {-0.0, 0.0},      {0.0, -0.0},   {nan, 0.0},       {0.0, nan},         {nan, nan},
        {-nan, 1.0},   {inf, 0.0},       {0.0, -inf},   {1e300, -1e300},  {5e-324, -5e-324}, {1e-160, 1e-160},
        {1e154, 1e154}, {0.5, -1e-300},
    };
    // Adds 25 * 25 = 625 states from about -2 to 1.84 in both coordinates to the 14 special ones.
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j)
            states.push_back({-2.0 + 0.16 * i + 0.0013, -2.0 + 0.16 * j + 0.0007});

    int exhaustedFiniteNonZero = 0;
    for (const NonlinearBrake& brake : brakes) {
        for (const Vec& x : states) {
            const Vec fast = brake.step(x);
            const Vec reference = integrate(&brake, x, 0.0, brake.dT, brake.dT / 20);
            ASSERT_EQ(fast.n_elem, 2u);
            EXPECT_TRUE(sameBits(fast(0), reference(0)) && sameBits(fast(1), reference(1)))
                << "dT " << brake.dT << ", D " << brake.D << ", Res " << brake.Res << ", state (" << x(0) << ", "
                << x(1) << "): " << fast(0) << ", " << fast(1) << " against " << reference(0) << ", "
                << reference(1);
            // Repeats the integration through the counter, since brake.f itself keeps no count.
            const CountingBrake counting{brake};
            integrate(&counting, x, 0.0, brake.dT, brake.dT / 20);
            // 7000 calls are 1000 attempts of seven evaluations, where a span runs out. Non-finite
            // states and the origin are left out of this count.
            if (counting.calls == 7000 && x.is_finite() && arma::any(x != 0.0))
                ++exhaustedFiniteNonZero;
        }
    }
    // Besides the origin and the NaN states, ordinary states must run out of attempts too.
    EXPECT_GT(exhaustedFiniteNonZero, 10);
}

TEST(NonlinearBrake, ConcurrentStepsAgree)
{
    const NonlinearBrake brake(1.0, 0.1, 1.0, 0.3, 1.0, 0.05, 0.5);
    std::vector<Vec> states;
    for (int i = 0; i < 64; ++i) {
        states.push_back(Vec{-1.0 + i / 32.0, 1.5 - i / 21.0});
    }
    std::vector<Vec> serial;
    for (const Vec& x : states) {
        serial.push_back(brake.step(x));
    }
    const std::size_t threadCount = 4;
    // The result slots exist before the threads start, and a thread writes to its own row only, so
    // no lock is needed.
    std::vector<std::vector<Vec>> parallel(threadCount, std::vector<Vec>(states.size()));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < threadCount; ++k) {
        // k is captured by value because the loop changes it while threads run. The other captures
        // are references to locals that outlive the joins.
        threads.emplace_back([&, k] {
            for (std::size_t i = 0; i < states.size(); ++i) {
                parallel[k][i] = brake.step(states[i]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t k = 0; k < threadCount; ++k) {
        for (std::size_t i = 0; i < states.size(); ++i) {
            EXPECT_TRUE(arma::all(parallel[k][i] == serial[i])) << "thread " << k << ", state " << i;
        }
    }
}

}  // namespace
}  // namespace tessara
