// Tests of the discrete models and of the contract every model keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <armadillo>

#include <tessara/core/system.hpp>
#include <tessara/legacy/cell.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/duffing.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/models/pendulum.hpp>
#include <tessara/models/rk45.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

bool sameBits(const arma::Col<double>& a, const arma::Col<double>& b)
{
    return a.n_elem == b.n_elem && std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
}

bool sameBits(const arma::Mat<double>& a, const arma::Mat<double>& b)
{
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
}

double relativeError(const arma::Mat<double>& got, const arma::Mat<double>& want)
{
    return arma::norm(got - want, "fro") / std::max(1.0, arma::norm(want, "fro"));
}

// exp(A s) and, from the augmented matrix [[A, c], [0, 0]], the integral of exp(A t) c over [0, s].
struct Flow {
    arma::Mat<double> U;
    arma::Col<double> b;
};

Flow exactFlow(const arma::Mat<double>& A, double s)
{
    arma::Mat<double> M(3, 3, arma::fill::zeros);
    M.submat(0, 0, 1, 1) = A;
    M(1, 2) = -1.0;
    const arma::Mat<double> E = arma::expmat(M * s);
    return {E.submat(0, 0, 1, 1), E.submat(0, 2, 1, 2)};
}

const double kSpans[] = {0.25, 1.0, 2.5};

TEST(MicroChaosMapStatic, FlowIsTheExponentialOfTheOscillator)
{
    const double params[][2] = {{1.0, 0.0}, {0.7, 0.3}, {2.0, -0.5}, {1.5, 1.2}};
    for (const auto& p : params) {
        const double alpha = p[0], zeta = p[1];
        const MicroChaosMapStatic m(1.0, 1.0, alpha, zeta, 1);
        const arma::Mat<double> A = {{0.0, 1.0}, {alpha * alpha, -2.0 * zeta * alpha}};
        for (double s : kSpans) {
            const Flow f = exactFlow(A, s);
            EXPECT_LT(relativeError(m.Us(s), f.U), 1e-13)
                << "alpha " << alpha << " zeta " << zeta << " s " << s;
            EXPECT_LT(relativeError(m.bs(s), f.b), 1e-13)
                << "alpha " << alpha << " zeta " << zeta << " s " << s;
        }
    }
}

TEST(InvPend2D, FlowIsTheExponentialOfTheFrictionlessPendulum)
{
    const double params[][2] = {{1.0, 0.1}, {0.5, 0.0}, {2.0, 0.7}, {1.2, -0.2}};
    for (const auto& p : params) {
        const double alpha = p[0], delta = p[1];
        const InvPend2D m(1.0, 1.0, alpha, delta, 0.1, 1);
        const arma::Mat<double> A = {{0.0, 1.0}, {alpha * alpha, -2.0 * delta}};
        for (double s : kSpans) {
            const Flow f = exactFlow(A, s);
            EXPECT_LT(relativeError(m.Us(s), f.U), 1e-13)
                << "alpha " << alpha << " delta " << delta << " s " << s;
            EXPECT_LT(relativeError(m.bs(s), f.b), 1e-13)
                << "alpha " << alpha << " delta " << delta << " s " << s;
        }
    }
}

TEST(MicroChaosMapDynamic, ClosedFormsAtZeroDamping)
{
    for (double alpha : {0.5, 1.0, 2.0}) {
        const MicroChaosMapDynamic m(1.0, 1.0, alpha, 0.0, 1);
        const double C = std::cosh(alpha), S = std::sinh(alpha);
        const arma::Mat<double> U = {{C, S / alpha}, {-alpha * S, C}};
        const arma::Col<double> b = {(C - 1.0) / (alpha * alpha), -S / alpha};
        EXPECT_LT(relativeError(m.U, U), 1e-15) << "alpha " << alpha;
        EXPECT_LT(relativeError(m.b, b), 1e-15) << "alpha " << alpha;
    }
}

// With damping the dynamic variant is exp(alpha zeta s) (C I + (S / beta) N), N = [[-zeta, 1/alpha],
// [-alpha, zeta]], and its input vector is ((U00 - 1) / alpha^2, -U01).
TEST(MicroChaosMapDynamic, StructureWithDamping)
{
    const double alpha = 1.3, zeta = 0.3, s = 0.8;
    const MicroChaosMapDynamic m(1.0, 1.0, alpha, zeta, 1);
    const double beta = std::sqrt(1.0 - zeta * zeta);
    const double C = std::cosh(alpha * beta * s), S = std::sinh(alpha * beta * s);
    const arma::Mat<double> N = {{-zeta, 1.0 / alpha}, {-alpha, zeta}};
    const arma::Mat<double> U = std::exp(alpha * zeta * s) * (C * arma::eye(2, 2) + (S / beta) * N);
    EXPECT_LT(relativeError(m.Us(s), U), 1e-14);
    const arma::Col<double> b = {(U(0, 0) - 1.0) / (alpha * alpha), -U(0, 1)};
    EXPECT_LT(relativeError(m.bs(s), b), 1e-14);
}

// The three discrete models with their one-period matrices; each test makes its own instances.
template <class Model>
Model makeModel(unsigned long long periodsPerStep);
template <>
MicroChaosMapStatic makeModel(unsigned long long periodsPerStep)
{
    return MicroChaosMapStatic(2.3, 1.1, 1.2, 0.2, periodsPerStep);
}
template <>
MicroChaosMapDynamic makeModel(unsigned long long periodsPerStep)
{
    return MicroChaosMapDynamic(2.3, 1.1, 1.2, 0.2, periodsPerStep);
}
template <>
InvPend2D makeModel(unsigned long long periodsPerStep)
{
    return InvPend2D(2.3, 1.1, 1.2, 0.2, 0.3, periodsPerStep);
}

template <class Model>
class DiscreteModel : public testing::Test {
};
using DiscreteModels = testing::Types<MicroChaosMapStatic, MicroChaosMapDynamic, InvPend2D>;
TYPED_TEST_SUITE(DiscreteModel, DiscreteModels);

TYPED_TEST(DiscreteModel, PeriodMatricesAreTheFlowAtOneAndStartAtIdentity)
{
    const TypeParam m = makeModel<TypeParam>(1);
    EXPECT_TRUE(sameBits(m.U, m.Us(1.0)));
    EXPECT_TRUE(sameBits(m.b, m.bs(1.0)));
    EXPECT_TRUE(arma::approx_equal(m.Us(0.0), arma::Mat<double>(arma::eye(2, 2)), "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(m.bs(0.0), arma::Col<double>(2, arma::fill::zeros), "absdiff", 0.0));
    EXPECT_TRUE(sameBits(m.K, arma::Col<double>{m.P, m.D}));
}

TYPED_TEST(DiscreteModel, StepAppliesPeriodsPerStepPeriods)
{
    const ScopedMessageStream quiet(nullptr);
    const TypeParam one = makeModel<TypeParam>(1);
    const arma::Col<double> states[] = {{0.4, -0.9}, {-1.3, 0.2}, {0.05, 0.7}};
    for (const arma::Col<double>& x : states) {
        EXPECT_TRUE(sameBits(makeModel<TypeParam>(0).step(x), x));
        EXPECT_TRUE(sameBits(one.step(x), one.stepOne(x)));
        EXPECT_TRUE(sameBits(makeModel<TypeParam>(3).step(x), one.stepOne(one.stepOne(one.stepOne(x)))));
        EXPECT_FALSE(sameBits(one.stepOne(x), x));
    }
}

TYPED_TEST(DiscreteModel, OriginIsFixed)
{
    const TypeParam m = makeModel<TypeParam>(1);
    const arma::Col<double> x = m.stepOne(arma::Col<double>{0.0, 0.0});
    EXPECT_EQ(x(0), 0.0);
    EXPECT_EQ(x(1), 0.0);
}

// With P = 1 and D = 0 the control value of (h, 0) is h rounded toward zero; the period is U x + u b with
// the product formed first.
template <class Map>
void expectRoundingTowardZero()
{
    const Map m(1.0, 0.0, 1.1, 0.3, 1);
    const double cases[][2] = {{2.7, 2.0},   {-2.7, -2.0}, {-0.4, 0.0},   {3.0, 3.0},
                               {-3e9, -3e9}, {0.0, 0.0},   {1e300, 1e300}};
    for (const auto& c : cases) {
        const arma::Col<double> x = {c[0], 0.0};
        const arma::Col<double> want = m.U * x + c[1] * m.b;
        EXPECT_TRUE(sameBits(m.stepOne(x), want)) << "h = " << c[0];
    }
}

TEST(MicroChaosMapStatic, ControlIsRoundedTowardZero)
{
    expectRoundingTowardZero<MicroChaosMapStatic>();
}
TEST(MicroChaosMapDynamic, ControlIsRoundedTowardZero)
{
    expectRoundingTowardZero<MicroChaosMapDynamic>();
}

TEST(MicroChaosMapStatic, WithoutGainsAPeriodIsTheLinearFlow)
{
    const MicroChaosMapStatic m(0.0, 0.0, 0.9, 0.1, 1);
    const arma::Col<double> x = {123.4, -56.7};
    EXPECT_TRUE(sameBits(m.stepOne(x), arma::Col<double>(m.U * x)));
}

// Degenerate parameters give non-finite maps; their states fall into the sink.
TEST(Models, DegenerateParametersMapToTheSink)
{
    std::vector<std::unique_ptr<System>> models;
    models.push_back(std::make_unique<MicroChaosMapStatic>(1.0, 0.5, 0.0, 0.1, 3));
    models.push_back(std::make_unique<MicroChaosMapDynamic>(1.0, 0.5, 0.0, 0.1, 3));
    models.push_back(std::make_unique<MicroChaosMapDynamic>(1.0, 0.5, 1.0, 1.0, 3));
    models.push_back(std::make_unique<MicroChaosMapDynamic>(1.0, 0.5, 1.0, -1.5, 3));
    models.push_back(std::make_unique<InvPend2D>(1.0, 0.5, 0.0, 0.3, 0.1, 3));
    models.push_back(std::make_unique<InvPend2D>(1.0, 0.5, 0.0, 0.0, 0.1, 3));
    const ScopedMessageStream quiet(nullptr);
    for (std::size_t k = 0; k < models.size(); ++k) {
        const CellStateSpace grid(models[k].get(), {0.0, 0.0}, {4.0, 4.0}, {8, 8});
        const arma::Col<double> y = models[k]->step(arma::Col<double>{0.7, 0.3});
        EXPECT_FALSE(y.is_finite()) << "model " << k;
        EXPECT_EQ(grid.indexFromState(y), 0u) << "model " << k;
    }
}

// Independent reference for one pendulum period: classical RK4 of the piecewise equation, the velocity's
// zero located by bisection inside the step where it changes sign.
struct PendulumReference {
    double alpha, delta, F, u;
    double crossingTime = -1.0;
    int crossings = 0;
    bool stuck = false;

    arma::Col<double> rk4(const arma::Col<double>& x, double sigma, double h) const
    {
        const auto f = [&](const arma::Col<double>& s) {
            return arma::Col<double>{s(1), alpha * alpha * s(0) - 2.0 * delta * s(1) - (u + F * sigma)};
        };
        const arma::Col<double> k1 = f(x);
        const arma::Col<double> k2 = f(x + 0.5 * h * k1);
        const arma::Col<double> k3 = f(x + 0.5 * h * k2);
        const arma::Col<double> k4 = f(x + h * k3);
        return x + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
    }

    // Integrates over [0, 1]; at a zero of the velocity it stops if friction holds, else reverses sigma.
    arma::Col<double> period(arma::Col<double> x)
    {
        const int n = 4000;
        const double h = 1.0 / n;
        double sigma = x(1) >= 0.0 ? 1.0 : -1.0;
        double t = 0.0;
        while (t < 1.0 - 1e-15) {
            const double dt = std::min(h, 1.0 - t);
            const arma::Col<double> next = rk4(x, sigma, dt);
            if (next(1) * sigma >= 0.0) {
                x = next;
                t += dt;
                continue;
            }
            double lo = 0.0, hi = dt;
            for (int k = 0; k < 200; ++k) {
                const double mid = 0.5 * (lo + hi);
                if (mid == lo || mid == hi)
                    break;
                (rk4(x, sigma, mid)(1) * sigma >= 0.0 ? lo : hi) = mid;
            }
            x = rk4(x, sigma, lo);
            t += lo;
            ++crossings;
            crossingTime = t;
            stuck = F > std::abs(u - alpha * alpha * x(0));
            if (stuck)
                return x;
            sigma = -sigma;
        }
        return x;
    }
};

TEST(InvPend2D, SwitchingPeriodAgreesWithIntegrationOfThePiecewiseEquation)
{
    struct Case {
        double P, D, F, x0, v0;
        bool sticks;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.2, -1.0, 0.5, false}, {0.0, 0.0, 0.2, 0.5, -0.3, false},
        {3.0, 2.0, 0.1, 0.4, 0.2, false},  {0.0, 0.0, 0.5, -0.1, 0.3, true},
        {-6.0, 0.0, 1.3, 0.2, -0.4, true},
    };
    const double alpha = 1.0, delta = 0.1;
    for (const Case& c : cases) {
        const InvPend2D m(c.P, c.D, alpha, delta, c.F, 1);
        const arma::Col<double> x = {c.x0, c.v0};
        PendulumReference ref{alpha, delta, c.F, std::trunc(c.P * c.x0 + c.D * c.v0)};
        const arma::Col<double> want = ref.period(x);
        ASSERT_EQ(ref.crossings, 1) << "case x0 " << c.x0;
        EXPECT_EQ(ref.stuck, c.sticks) << "case x0 " << c.x0;

        const double t = m.tSwitch(x, ref.u);
        EXPECT_NEAR(t, ref.crossingTime, 1e-9) << "case x0 " << c.x0;
        const double w = c.F * (c.v0 >= 0.0 ? 1.0 : -1.0) + ref.u;
        EXPECT_LT(std::abs(arma::Col<double>(m.Us(t) * x + w * m.bs(t))(1)), 1e-12) << "case x0 " << c.x0;
        const test::CapturedMessages messages;
        const arma::Col<double> got = m.stepOne(x);
        EXPECT_EQ(messages.text(), "");
        EXPECT_NEAR(got(0), want(0), 1e-9) << "case x0 " << c.x0;
        EXPECT_NEAR(got(1), want(1), 1e-9) << "case x0 " << c.x0;
    }
}

TEST(InvPend2D, PeriodWithoutSignChangeIsOneAffineMap)
{
    const InvPend2D m(1.5, 0.5, 1.0, 0.1, 0.2, 1);
    const arma::Col<double> states[] = {{0.5, 1.0}, {-0.5, -1.0}, {0.5, 0.0}};
    for (const arma::Col<double>& x : states) {
        const double u = std::trunc(1.5 * x(0) + 0.5 * x(1));
        const double sigma = x(1) >= 0.0 ? 1.0 : -1.0;
        const arma::Col<double> want = m.U * x + (0.2 * sigma + u) * m.b;
        ASSERT_GE(want(1) * sigma, 0.0);
        EXPECT_TRUE(sameBits(m.stepOne(x), want)) << x(0) << ", " << x(1);
    }
}

// At rest with alpha = 1 and P = 2 the trial step turns the velocity negative in every case below, the
// switching time is 0, and friction holds the pendulum only if F > |u - x0|. The differences u - x0 are
// exact, so F = u - x0 is the equality; moving on from there starts at an equilibrium, so only the
// rounding of Us(1) x + (u - F) bs(1) tells it from sticking.
TEST(InvPend2D, AtRestFrictionHoldsOnlyStrictlyAbove)
{
    struct Case {
        double x0, F;
        bool sticks;
    };
    const Case cases[] = {
        {0.3, 0.5, true},        {1.5, 0.5, false},
        {1.3, 2.0 - 1.3, false}, {1.3, std::nextafter(2.0 - 1.3, 1.0), true},
        {1.7, 3.0 - 1.7, false},
    };
    for (const Case& c : cases) {
        const InvPend2D m(2.0, 1.0, 1.0, 0.1, c.F, 1);
        const arma::Col<double> x = {c.x0, 0.0};
        const double u = std::trunc(2.0 * c.x0);
        EXPECT_LT(arma::Col<double>(m.U * x + (u + c.F) * m.b)(1), 0.0);
        EXPECT_EQ(m.tSwitch(x, u), 0.0);
        const arma::Col<double> got = m.stepOne(x);
        const arma::Col<double> want =
            c.sticks ? x : arma::Col<double>(m.Us(1.0) * x + (u - c.F) * m.bs(1.0));
        EXPECT_TRUE(sameBits(got, want)) << "x0 " << c.x0 << " F " << c.F;
    }
}

// Walks the doubles upward from `start` and returns the first x0 for which `accept` holds.
bool findPosition(double start, int count, const std::function<bool(double)>& accept, double& found)
{
    double x0 = start;
    for (int k = 0; k < count; ++k, x0 = std::nextafter(x0, 1e300)) {
        if (accept(x0)) {
            found = x0;
            return true;
        }
    }
    return false;
}

double walkDown(double x, int count)
{
    for (int k = 0; k < count; ++k)
        x = std::nextafter(x, -1e300);
    return x;
}

// Near a crossing at the very end of the period the trial step and the closed-form time can disagree by
// rounding: the sign changes while the computed time lies just past 1.
TEST(InvPend2D, SwitchingTimePastThePeriodIsReported)
{
    const double alpha = 2.0, delta = 0.1, F = 0.1, v0 = 1.0;
    const InvPend2D m(0.0, 0.0, alpha, delta, F, 1);
    const double a = -m.coshLambda * m.lambda * v0 / m.sinhLambda;
    const double atEnd = (a + delta * v0 + F) / (alpha * alpha);
    double x0 = 0.0;
    ASSERT_TRUE(findPosition(
        walkDown(atEnd, 3000), 6000,
        [&](double p) {
            const arma::Col<double> x = {p, v0};
            return arma::Col<double>(m.U * x + F * m.b)(1) < 0.0 && m.tSwitch(x, 0.0) > 1.0;
        },
        x0));

    const arma::Col<double> x = {x0, v0};
    const test::CapturedMessages messages;
    const arma::Col<double> got = m.stepOne(x);
    EXPECT_EQ(messages.text(), "Invalid switching time!\n");
    EXPECT_TRUE(got.is_finite());
    EXPECT_LT(arma::norm(got - (m.U * x + F * m.b)), 1e-12);
}

// With lambda = 20, cosh and sinh agree to 1e-17, so for a = -lambda v the trial step's velocity is
// rounding noise; where it turns negative the switching ratio can be negative.
TEST(InvPend2D, NegativeSwitchingRatioIsReportedAndStepsFromTheStart)
{
    const double alpha = 20.0, v0 = 1.0;
    const InvPend2D m(0.0, 0.0, alpha, 0.0, 0.0, 1);
    double x0 = 0.0;
    const ScopedMessageStream quiet(nullptr);
    const bool found = findPosition(
        walkDown(-1.0 / alpha, 200), 400,
        [&](double p) {
            const arma::Col<double> x = {p, v0};
            return arma::Col<double>(m.U * x)(1) < 0.0 && m.tSwitch(x, 0.0) == 0.0;
        },
        x0);
    ASSERT_TRUE(found);

    const arma::Col<double> x = {x0, v0};
    const test::CapturedMessages messages;
    const arma::Col<double> got = m.stepOne(x);
    EXPECT_EQ(messages.text(),
              "Error in friction switching time!\nInvalid velocity upon friction switching v0 = 1 v1 = 1");
    EXPECT_TRUE(sameBits(got, arma::Col<double>(m.Us(1.0) * x + 0.0 * m.bs(1.0))));
}

TEST(InvPend2D, NegativeSwitchingRatioGivesTimeZero)
{
    const InvPend2D m(0.0, 0.0, 1.0, 0.0, 0.0, 1);
    const test::CapturedMessages messages;
    EXPECT_EQ(m.tSwitch(arma::Col<double>{0.0, 1.0}, 0.0), 0.0);
    EXPECT_EQ(messages.text(), "Error in friction switching time!\n");
}

// At rest exactly on the friction balance, alpha^2 x0 - u - F = 0 with v0 = 0, the closed form is 0 / 0.
// Such a state gets the switching time 0 like every other state at rest, without a message.
TEST(InvPend2D, RestOnTheFrictionBalanceSwitchesAtTimeZero)
{
    const InvPend2D m(0.0, 0.0, 1.0, 0.1, 0.5, 1);
    const test::CapturedMessages messages;
    EXPECT_EQ(m.tSwitch(arma::Col<double>{0.5, 0.0}, 0.0), 0.0);
    EXPECT_EQ(m.tSwitch(arma::Col<double>{0.5, -0.0}, 0.0), 0.0);
    EXPECT_EQ(m.tSwitch(arma::Col<double>{2.5, 0.0}, 2.0), 0.0);
    // Every other state at rest already had the time 0.
    EXPECT_EQ(m.tSwitch(arma::Col<double>{0.7, 0.0}, 0.0), 0.0);
    EXPECT_EQ(m.tSwitch(arma::Col<double>{-0.3, 0.0}, 0.0), 0.0);
    EXPECT_EQ(messages.text(), "");
}

// Where the trial period's velocity comes out a rounding error below zero, the step itself reaches the
// switching time of such a state. The rest of the period is unchanged: the pendulum sticks at the start
// when friction holds it, and otherwise moves on for the whole period with the friction reversed.
TEST(InvPend2D, StepFromRestOnTheFrictionBalanceIsFinite)
{
    const struct {
        double alpha, delta, F;
        bool sticks;
    } cases[] = {{1.7, 0.1, 0.3, true}, {1.3, 0.1, 0.3, false}, {0.7, 0.0, 0.7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("alpha " + std::to_string(c.alpha));
        const InvPend2D m(0.0, 0.0, c.alpha, c.delta, c.F, 1);
        double x0 = 0.0;
        ASSERT_TRUE(findPosition(
            walkDown(c.F / (c.alpha * c.alpha), 50), 100,
            [&](double p) {
                const double trialVelocity = (m.U(1, 0) * p + m.U(1, 1) * 0.0) + c.F * m.b(1);
                return c.alpha * (p * c.alpha) - 0.0 - c.F == 0.0 && trialVelocity < 0.0;
            },
            x0));
        const arma::Col<double> x = {x0, 0.0};

        const test::CapturedMessages messages;
        const arma::Col<double> got = m.stepOne(x);
        EXPECT_EQ(messages.text(), "");
        ASSERT_TRUE(got.is_finite()) << got(0) << " " << got(1);
        const bool sticks = c.F > std::abs(0.0 - (c.alpha * c.alpha) * x0);
        EXPECT_EQ(sticks, c.sticks);
        if (sticks) {
            EXPECT_TRUE(sameBits(got, x));
        } else {
            EXPECT_LT(arma::norm(got - (m.Us(1.0) * x + (0.0 - c.F) * m.bs(1.0))), 1e-12);
        }
    }
}

TEST(HenonMap, StepIsTheQuadraticMap)
{
    const HenonMap m(1.2, -0.4);
    const double states[][2] = {{0.0, 0.0}, {0.5, -0.25}, {-1.5, 2.0}, {1e200, 0.0}};
    for (const auto& s : states) {
        const arma::Col<double> y = m.step(arma::Col<double>{s[0], s[1]});
        EXPECT_EQ(y(0), 1.0 - 1.2 * s[0] * s[0] + s[1]) << s[0] << ", " << s[1];
        EXPECT_EQ(y(1), -0.4 * s[0]) << s[0] << ", " << s[1];
    }
    // The batched step gives the same bits, overflow included.
    double images[8];
    m.stepMany(4, &states[0][0], images);
    for (std::size_t i = 0; i < 4; ++i) {
        const arma::Col<double> y = m.step(arma::Col<double>{states[i][0], states[i][1]});
        EXPECT_EQ(images[2 * i], y(0));
        EXPECT_EQ(images[2 * i + 1], y(1));
    }
    EXPECT_EQ(HenonMap().a, 1.4);
    EXPECT_EQ(HenonMap().b, 0.3);
}

// The fixed point x = (b - 1 + sqrt((1 - b)^2 + 4 a)) / (2 a), y = b x of the classic map.
TEST(HenonMap, FixedPointStays)
{
    const HenonMap m;
    const double x = (m.b - 1.0 + std::sqrt((1.0 - m.b) * (1.0 - m.b) + 4.0 * m.a)) / (2.0 * m.a);
    const arma::Col<double> p = {x, m.b * x};
    EXPECT_LT(arma::norm(m.step(p) - p), 1e-15);
}

// Classical RK4 of the forced equation with n fixed steps over one forcing period.
arma::Col<double> duffingReference(const DuffingMap& m, arma::Col<double> x, int n)
{
    const double h = m.period() / n;
    for (int k = 0; k < n; ++k) {
        const double t = k * h;
        const arma::Col<double> k1 = m.derivative(x, t);
        const arma::Col<double> k2 = m.derivative(x + 0.5 * h * k1, t + 0.5 * h);
        const arma::Col<double> k3 = m.derivative(x + 0.5 * h * k2, t + 0.5 * h);
        const arma::Col<double> k4 = m.derivative(x + h * k3, t + h);
        x = x + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
    }
    return x;
}

TEST(DuffingMap, RightHandSideIsTheForcedOscillator)
{
    const DuffingMap m(1.3, 0.7, 0.2, -0.5);
    const double x = 0.8, v = -0.3, t = 0.9;
    const arma::Col<double> r = m.derivative(arma::Col<double>{x, v}, t);
    EXPECT_EQ(r(0), v);
    EXPECT_NEAR(r(1), 0.7 * std::cos(1.3 * t) - 0.2 * v + 0.5 * x - x * x * x, 1e-15);
    EXPECT_NEAR(m.period(), 2.0 * 3.141592653589793 / 1.3, 1e-15);
}

// The step is the flow over one forcing period from phase 0: starting at rest at the
// origin only the forcing moves the state, so a step that ignored t or started at
// another phase would land elsewhere.
TEST(DuffingMap, StepAgreesWithAFineStepIntegration)
{
    const DuffingMap defaults;
    const DuffingMap strong(1.2, 0.5, 0.3, 1.0);
    const arma::Col<double> states[] = {{0.0, 0.0}, {1.0, 0.2}, {-1.2, 0.8}, {0.3, -1.5}};
    for (const DuffingMap* m : {&defaults, &strong}) {
        for (const arma::Col<double>& x : states) {
            const arma::Col<double> want = duffingReference(*m, x, 20000);
            EXPECT_LT(arma::norm(m->step(x) - want), 1e-4) << "omega " << m->omega << " x " << x(0);
        }
    }
    EXPECT_GT(arma::norm(defaults.step(arma::Col<double>{0.0, 0.0})), 0.05);
}

// Without damping and forcing the energy v^2 / 2 + beta x^2 / 2 + x^4 / 4 is conserved.
TEST(DuffingMap, UnforcedUndampedStepKeepsTheEnergy)
{
    for (double beta : {-1.0, 1.0}) {
        const DuffingMap m(1.0, 0.0, 0.0, beta);
        const auto energy = [&](const arma::Col<double>& s) {
            return 0.5 * s(1) * s(1) + 0.5 * beta * s(0) * s(0) + 0.25 * std::pow(s(0), 4);
        };
        arma::Col<double> x = {1.3, 0.4};
        const double e0 = energy(x);
        for (int k = 0; k < 5; ++k)
            x = m.step(x);
        EXPECT_NEAR(energy(x), e0, 1e-4 * std::abs(e0)) << "beta " << beta;
    }
}

// The period map integrated on arma::Col<double>, as the integrator's own loop runs it.
struct DuffingArmaField {
    const DuffingMap& map;
    arma::Col<double> f(const arma::Col<double>& x, double t) const { return map.derivative(x, t); }
};

arma::Col<double> duffingArmaStep(const DuffingMap& m, arma::Col<double> y)
{
    const DuffingArmaField field{m};
    RK45<arma::Col<double>, DuffingArmaField> rk(&field);
    rk.tolerance = m.tolerance;
    const double T = m.period();
    double t = 0.0;
    double h = T / 100.0;
    for (int attempts = 0; t < T; ++attempts) {
        if (attempts == DuffingMap::maxAttempts)
            return {NAN, NAN};
        if (h > T - t)
            h = T - t;
        y = rk.internalStep(y, t, h);
    }
    return y;
}

// step integrates on a fixed-size state with the bits of the integration on
// arma::Col<double>, signed zeros, far states and the accurate copy included.
TEST(DuffingMap, StepHasTheBitsOfTheRunTimeSizedIntegration)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DuffingMap accurate;
    accurate.tolerance = accurate.orbitTolerance;
    const DuffingMap maps[] = {DuffingMap(), DuffingMap(1.2, 0.5, 0.3, 1.0), accurate};
    std::vector<arma::Col<double>> states = {{0.0, 0.0}, {-0.0, 0.0}, {0.0, -0.0}, {nan, 0.0},
                                             {1e-160, 1e-160}, {1e154, -1e154}, {40.0, 3.0}, {5e-324, 0.0}};
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
            states.push_back({-2.2 + 0.37 * i + 0.0013, -2.2 + 0.37 * j + 0.0007});
    for (const DuffingMap& m : maps) {
        for (const arma::Col<double>& x : states) {
            const arma::Col<double> fast = m.step(x);
            const arma::Col<double> reference = duffingArmaStep(m, x);
            ASSERT_EQ(fast.n_elem, 2u);
            EXPECT_TRUE(std::memcmp(fast.memptr(), reference.memptr(), 2 * sizeof(double)) == 0)
                << "tolerance " << m.tolerance << ", state (" << x(0) << ", " << x(1) << "): " << fast(0) << ", "
                << fast(1) << " against " << reference(0) << ", " << reference(1);
        }
    }
}

TEST(DuffingMap, AStateTheIntegratorCannotCarryGoesToTheSink)
{
    const DuffingMap m;
    const arma::Col<double> y = m.step(arma::Col<double>{NAN, 0.0});
    EXPECT_FALSE(y.is_finite());
}

// The contract of System, over every model.
template <class Model>
std::unique_ptr<System> makeSystem();
template <>
std::unique_ptr<System> makeSystem<MicroChaosMapStatic>()
{
    return std::make_unique<MicroChaosMapStatic>(2.3, 1.1, 1.2, 0.2, 2);
}
template <>
std::unique_ptr<System> makeSystem<MicroChaosMapDynamic>()
{
    return std::make_unique<MicroChaosMapDynamic>(2.3, 1.1, 1.2, 0.2, 2);
}
template <>
std::unique_ptr<System> makeSystem<InvPend2D>()
{
    return std::make_unique<InvPend2D>(2.3, 1.1, 1.2, 0.2, 0.3, 2);
}
template <>
std::unique_ptr<System> makeSystem<NonlinearBrake>()
{
    return std::make_unique<NonlinearBrake>(0.5, 0.1, 2.0, 0.3, 1.0, 0.01, 0.1);
}
template <>
std::unique_ptr<System> makeSystem<HenonMap>()
{
    return std::make_unique<HenonMap>(1.4, 0.3);
}
template <>
std::unique_ptr<System> makeSystem<DuffingMap>()
{
    return std::make_unique<DuffingMap>(1.0, 0.2, 0.15, -1.0);
}

std::vector<arma::Col<double>> sampleStates()
{
    std::vector<arma::Col<double>> states;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            states.push_back({-2.0 + 0.21 * i, -2.0 + 0.2 * j});
    return states;
}

template <class Model>
class SystemContract : public testing::Test {
};
using AllModels =
    testing::Types<MicroChaosMapStatic, MicroChaosMapDynamic, InvPend2D, NonlinearBrake, HenonMap, DuffingMap>;
TYPED_TEST_SUITE(SystemContract, AllModels);

TYPED_TEST(SystemContract, IsTwoDimensional)
{
    EXPECT_EQ(makeSystem<TypeParam>()->dim, 2u);
}

TYPED_TEST(SystemContract, StepLeavesItsArgumentAndRepeats)
{
    const std::unique_ptr<System> m = makeSystem<TypeParam>();
    const ScopedMessageStream quiet(nullptr);
    for (const arma::Col<double>& x0 : sampleStates()) {
        const arma::Col<double> x = x0;
        const arma::Col<double> first = m->step(x);
        EXPECT_TRUE(sameBits(x, x0));
        EXPECT_TRUE(sameBits(m->step(x), first));
        arma::Col<double> y = x0;
        y = m->step(y);
        EXPECT_TRUE(sameBits(y, first));
    }
}

TYPED_TEST(SystemContract, ConcurrentStepsAgreeWithSerial)
{
    const std::unique_ptr<System> m = makeSystem<TypeParam>();
    const std::vector<arma::Col<double>> states = sampleStates();
    const ScopedMessageStream quiet(nullptr);
    std::vector<arma::Col<double>> serial;
    for (const arma::Col<double>& x : states)
        serial.push_back(m->step(x));

    const std::size_t threads = 4;
    std::vector<std::vector<arma::Col<double>>> results(threads);
    std::vector<std::thread> pool;
    for (std::size_t k = 0; k < threads; ++k)
        pool.emplace_back([&, k] {
            for (int repeat = 0; repeat < 5; ++repeat)
                for (const arma::Col<double>& x : states)
                    results[k].push_back(m->step(x));
        });
    for (std::thread& t : pool)
        t.join();

    for (std::size_t k = 0; k < threads; ++k) {
        ASSERT_EQ(results[k].size(), 5 * states.size());
        for (std::size_t i = 0; i < results[k].size(); ++i)
            EXPECT_TRUE(sameBits(results[k][i], serial[i % states.size()]))
                << "thread " << k << " state " << i;
    }
}

}  // namespace
}  // namespace tessara
