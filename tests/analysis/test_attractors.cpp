// Attractors and basins judged by the dynamics: maps with known orbits and basins, the Hénon map
// against its own point orbits, the Duffing oscillator against an independent SciPy integration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/duffing.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/pendulum.hpp>

namespace tessara {
namespace {

// x' = r x (1 - x), y' = y / 2: the logistic map with a contracting direction.
// Orbits from x in (0, 1) stay there; all others run off to minus infinity.
class LogisticMap : public System {
public:
    double r;
    explicit LogisticMap(double r_) : r(r_) { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        return {r * x(0) * (1.0 - x(0)), 0.5 * x(1)};
    }
};

// x' = x + 0.3 (x - x^3), y' = y / 2 + x / 10: stable fixed points at x = +-1
// (x-multiplier 0.4), a saddle at the origin (1.3 and 0.5); x keeps its sign
// for |x| < 2, so the basins are exactly x < 0 and x > 0.
class DoubleWell : public System {
public:
    DoubleWell() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        return {x(0) + 0.3 * (x(0) - x(0) * x(0) * x(0)), 0.5 * x(1) + 0.1 * x(0)};
    }
};

struct Analysed {
    CellMapSolution solution;
    AttractorAnalysis attractors;
};

Analysed analyse(const System& system, const Grid& grid, unsigned mergePasses = 0, bool merge = true)
{
    Analysed run;
    run.solution = solveCellMap(mapCells(system, grid));
    if (merge)
        mergeAdjacentGroups(grid, run.solution, mergePasses);
    run.attractors = identifyAttractors(system, grid, run.solution);
    return run;
}

// Both intervals contain the truth: the worst case for either method, the 95 %
// interval (orbit method) too.
void expectBoundsContain(const Basins& basins, const std::vector<double>& truth, double slack = 0.0)
{
    ASSERT_EQ(basins.fractions.size(), truth.size());
    for (std::size_t k = 0; k < truth.size(); ++k) {
        const BasinFraction& f = basins.fractions[k];
        EXPECT_LE(f.lower, truth[k] + slack) << methodName(basins.method) << " basin " << k;
        EXPECT_GE(f.upper, truth[k] - slack) << methodName(basins.method) << " basin " << k;
        EXPECT_LE(f.lower, f.fraction);
        EXPECT_GE(f.upper, f.fraction);
        if (basins.method == BasinMethod::orbit)
            EXPECT_LE(std::abs(f.fraction - truth[k]), f.error95 + slack) << "basin " << k;
        else
            EXPECT_TRUE(std::isnan(f.error95));
    }
}

// The periodic points of the logistic map of least period p that attract,
// found independently: sign changes of f^p(x) - x on a fine lattice, refined by bisection.
std::vector<double> attractingLogisticOrbit(double r, unsigned p)
{
    auto f = [r](double x) { return r * x * (1.0 - x); };
    auto fp = [&](double x) {
        for (unsigned k = 0; k < p; ++k)
            x = f(x);
        return x;
    };
    auto slope = [&](double x) {
        double s = 1.0;
        for (unsigned k = 0; k < p; ++k) {
            s *= r * (1.0 - 2.0 * x);
            x = f(x);
        }
        return s;
    };
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        double a = static_cast<double>(i) / n;
        double b = static_cast<double>(i + 1) / n;
        if ((fp(a) - a) * (fp(b) - b) > 0.0)
            continue;
        for (int k = 0; k < 200; ++k) {
            const double m = 0.5 * (a + b);
            ((fp(a) - a) * (fp(m) - m) <= 0.0 ? b : a) = m;
        }
        const double x = 0.5 * (a + b);
        if (std::abs(slope(x)) < 1.0) {
            std::vector<double> orbit{x};
            for (unsigned k = 1; k < p; ++k)
                orbit.push_back(f(orbit.back()));
            return orbit;
        }
    }
    return {};
}

struct LogisticCase {
    const char* name;
    double r;
    std::uint32_t period;
    AttractorKind kind;
};

class LogisticOrbits : public testing::TestWithParam<LogisticCase> {};

// One attractor of the true period at the true points, whatever its cell cycles,
// and its basin x in (0, 1): exactly 2/3 of the box, inside both methods' bounds.
TEST_P(LogisticOrbits, TruePeriodLocationMultipliersAndBasin)
{
    const LogisticCase c = GetParam();
    const LogisticMap map(c.r);
    const Grid grid({0.5, 0.0}, {1.5, 2.0}, {150, 40});
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const Attractor& a = run.attractors.attractors[0];
    EXPECT_EQ(a.kind, c.kind);
    ASSERT_EQ(a.orbit.period, c.period);
    EXPECT_TRUE(a.stable);

    const std::vector<double> truth = attractingLogisticOrbit(c.r, c.period);
    ASSERT_EQ(truth.size(), c.period);
    double slope = 1.0;
    for (double x : truth)
        slope *= c.r * (1.0 - 2.0 * x);
    // Each located point is one of the true points, to 1e-8, with y = 0.
    for (const std::vector<double>& point : a.orbit.points) {
        double nearest = 1.0;
        for (double x : truth)
            nearest = std::min(nearest, std::abs(point[0] - x));
        EXPECT_LT(nearest, 1e-8);
        EXPECT_LT(std::abs(point[1]), 1e-8);
    }
    ASSERT_EQ(a.orbit.multipliers.size(), 2u);
    std::vector<double> moduli{std::abs(a.orbit.multipliers[0]), std::abs(a.orbit.multipliers[1])};
    std::vector<double> expected{std::abs(slope), std::pow(0.5, c.period)};
    std::sort(moduli.begin(), moduli.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_NEAR(moduli[0], expected[0], 1e-6);
    EXPECT_NEAR(moduli[1], expected[1], 1e-6);

    const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
    EXPECT_EQ(orbit.undecided, 0u);
    EXPECT_EQ(orbit.fractions[1].cells, 100u * 40u);
    expectBoundsContain(orbit, {1.0 / 3.0, 2.0 / 3.0});
    expectBoundsContain(cellMapBasins(grid, run.solution, run.attractors), {1.0 / 3.0, 2.0 / 3.0});
}

INSTANTIATE_TEST_SUITE_P(Periods, LogisticOrbits,
                         testing::Values(LogisticCase{"FixedPoint", 2.8, 1, AttractorKind::fixedPoint},
                                         LogisticCase{"PeriodTwo", 3.2, 2, AttractorKind::periodic},
                                         LogisticCase{"PeriodThree", 3.83, 3, AttractorKind::periodic}),
                         [](const testing::TestParamInfo<LogisticCase>& p) { return p.param.name; });

// Two fixed points with exact basins 55/120 and 65/120, and the saddle between them
// listed as a saddle at the origin, never as an attractor.
TEST(Attractors, SaddleBetweenTwoWellsIsNotAnAttractor)
{
    const DoubleWell map;
    const Grid grid({0.1, 0.0}, {2.4, 2.0}, {120, 50});
    for (unsigned passes : {0u, 1u}) {
        const Analysed run = analyse(map, grid, passes, passes != 0);
        ASSERT_EQ(run.attractors.attractors.size(), 2u);
        std::vector<double> xs;
        for (const Attractor& a : run.attractors.attractors) {
            EXPECT_EQ(a.kind, AttractorKind::fixedPoint);
            ASSERT_EQ(a.orbit.points.size(), 1u);
            xs.push_back(a.orbit.points[0][0]);
            EXPECT_NEAR(std::abs(a.orbit.points[0][0]), 1.0, 1e-8);
            EXPECT_NEAR(a.orbit.points[0][1], 0.2 * a.orbit.points[0][0], 1e-8);
            EXPECT_NEAR(std::abs(a.orbit.multipliers[0]), 0.5, 1e-6);
            EXPECT_NEAR(std::abs(a.orbit.multipliers[1]), 0.4, 1e-6);
        }
        EXPECT_LT(std::min(xs[0], xs[1]), 0.0);
        EXPECT_GT(std::max(xs[0], xs[1]), 0.0);
        ASSERT_FALSE(run.attractors.transientGroups.empty());
        for (const TransientGroup& t : run.attractors.transientGroups) {
            EXPECT_EQ(t.kind, TransientKind::saddle);
            EXPECT_NEAR(t.location[0], 0.0, 1e-8);
            EXPECT_NEAR(t.location[1], 0.0, 1e-8);
            EXPECT_NEAR(std::abs(t.orbit.multipliers[0]), 1.3, 1e-6);
            ASSERT_FALSE(t.leadsTo.empty());
        }
        const std::uint32_t left = xs[0] < 0.0 ? 1 : 2;
        const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
        EXPECT_EQ(orbit.fractions[left].cells, 55u * 50u);
        EXPECT_EQ(orbit.fractions[3 - left].cells, 65u * 50u);
        std::vector<double> truth{0.0, 0.0, 0.0};
        truth[left] = 55.0 / 120.0;
        truth[3 - left] = 65.0 / 120.0;
        expectBoundsContain(orbit, truth);
        expectBoundsContain(cellMapBasins(grid, run.solution, run.attractors), truth);
    }
}

// A chain of one sample per cell holds the saddle's cell cycle as a persistent
// group. Its true orbits leave it for the two wells: it is no attractor, and
// where its cells lead is given as the wells' own groups of the chain.
TEST(Attractors, GcmGroupThatIsNotAttractingLeadsToTheGroupsOfItsOrbits)
{
    const DoubleWell map;
    const Grid grid({0.1, 0.0}, {2.4, 2.0}, {120, 50});
    const MarkovAnalysis markov = analyzeMarkovChain(mapTransitions(map, grid, 1));
    const std::vector<GroupDynamics> groups = identifyMarkovGroups(map, grid, markov);
    // The judged group of an absorption target (persistent groups, the sink's included, are the first).
    const auto judged = [&](std::int64_t target) -> const GroupDynamics* {
        for (const GroupDynamics& g : groups)
            if (g.persistence == TargetKind::Persistent && static_cast<std::int64_t>(g.group) == target)
                return &g;
        return nullptr;
    };
    std::size_t saddles = 0;
    for (const GroupDynamics& g : groups) {
        if (g.attracting) {
            EXPECT_TRUE(g.leadsTo.empty());
            continue;
        }
        ASSERT_EQ(g.transientKind, TransientKind::saddle);
        EXPECT_NEAR(g.orbit.points.at(0)[0], 0.0, 1e-8);
        ++saddles;
        ASSERT_EQ(g.leadsTo.size(), g.leadsToShare.size());
        ASSERT_FALSE(g.leadsTo.empty());
        double total = 0.0;
        for (std::size_t k = 0; k < g.leadsTo.size(); ++k) {
            // One of the wells' fixed points, never the sink or the saddle.
            const GroupDynamics* target = judged(g.leadsTo[k]);
            ASSERT_NE(target, nullptr) << "leads to " << g.leadsTo[k];
            EXPECT_TRUE(target->attracting);
            EXPECT_EQ(target->kind, AttractorKind::fixedPoint);
            EXPECT_NEAR(std::abs(target->orbit.points.at(0)[0]), 1.0, 1e-8);
            EXPECT_TRUE(k == 0 || g.leadsToShare[k] <= g.leadsToShare[k - 1]);
            total += g.leadsToShare[k];
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
    EXPECT_GT(saddles, 0u);
}

// The double well across the line x + y / 2 = 0.13: u = x + y / 2 runs the
// double well about 0.13, y halves. The basins are exactly u < 0.13 and
// u > 0.13 (u - 0.13 keeps its sign below 2.08), and the line crosses the
// cells at a slant, so the boundary cells are split in every proportion.
class TiltedWell : public System {
public:
    static constexpr double c = 0.13;
    TiltedWell() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double s = x(0) + 0.5 * x(1) - c;
        const double y = 0.5 * x(1);
        return {c + s + 0.3 * (s - s * s * s) - 0.5 * y, y};
    }
};

// Over [-1.5, 1.5] x [-0.6, 0.6] the left basin is (c + 1.5) / 3 of the area.
// Its 95 % interval holds that and the fraction of centres left of the line
// (counted here), is far narrower than the worst case, and is the same on any
// number of threads.
TEST(Attractors, IntervalsHoldTheExactFractionsOfASlantedBoundary)
{
    const TiltedWell map;
    const double area = (TiltedWell::c + 1.5) / 3.0;
    for (std::uint32_t n : {60u, 150u}) {
        const Grid grid({0.0, 0.0}, {3.0, 1.2}, {n, 2 * n / 5});
        const Analysed run = analyse(map, grid);
        ASSERT_EQ(run.attractors.attractors.size(), 2u);
        const std::uint32_t left = run.attractors.attractors[0].orbit.points[0][0] < 0.0 ? 1 : 2;
        std::uint64_t centres = 0;
        std::vector<double> x(2);
        for (std::uint32_t cell = 1; cell <= grid.cellCount(); ++cell) {
            grid.cellCenter(cell, x.data());
            centres += x[0] + 0.5 * x[1] < TiltedWell::c ? 1u : 0u;
        }
        BasinSettings one;
        one.threads = 1;
        const Basins b = orbitBasins(map, grid, run.solution, run.attractors, one);
        EXPECT_EQ(b.fractions[left].cells, centres) << n;
        EXPECT_EQ(b.undecided, 0u);
        EXPECT_EQ(b.sensitiveCells, 0u);
        EXPECT_GT(b.sampledCells, 0u);
        for (double truth : {area, static_cast<double>(centres) / grid.cellCount()}) {
            std::vector<double> fractions{0.0, 0.0, 0.0};
            fractions[left] = truth;
            fractions[3 - left] = 1.0 - truth;
            expectBoundsContain(b, fractions);
        }
        const BasinFraction& f = b.fractions[left];
        EXPECT_GT(f.error95, 0.0);
        EXPECT_LT(4.0 * f.error95, f.upper - f.lower) << n;
        BasinSettings four;
        four.threads = 4;
        const Basins again = orbitBasins(map, grid, run.solution, run.attractors, four);
        EXPECT_EQ(again.label, b.label);
        for (std::size_t k = 0; k < b.fractions.size(); ++k)
            EXPECT_EQ(again.fractions[k].error95, b.fractions[k].error95);
    }
}

// The Hénon map's point-wise truth, written out plainly: the orbit of x runs
// 3000 steps or until it leaves [-1e6, 1e6]^2.
bool henonEscapes(double x, double y)
{
    for (int k = 0; k < 3000; ++k) {
        const double xn = 1.0 - 1.4 * x * x + y;
        y = 0.3 * x;
        x = xn;
        if (!(std::abs(x) < 1e6 && std::abs(y) < 1e6))
            return true;
    }
    return false;
}

// One aperiodic attractor with the known Lyapunov exponent (0.419) however the
// cell cycles are merged, and the sink's fraction at the point-wise truth.
TEST(Attractors, HenonIsOneAperiodicAttractor)
{
    const HenonMap map;
    for (std::uint32_t n : {200u, 400u}) {
        const Grid grid({0.0, 0.0}, {4.0, 4.0}, {n, n});
        for (bool merge : {false, true}) {
            const Analysed run = analyse(map, grid, 0, merge);
            ASSERT_EQ(run.attractors.attractors.size(), 1u) << n << (merge ? " merged" : " unmerged");
            const Attractor& a = run.attractors.attractors[0];
            EXPECT_EQ(a.kind, AttractorKind::aperiodic);
            EXPECT_NEAR(a.lyapunov, 0.419, 0.02);
            if (merge)
                continue;
            std::uint64_t escape = 0;
            std::vector<double> c(2);
            for (std::uint32_t cell = 1; cell <= grid.cellCount(); ++cell) {
                grid.cellCenter(cell, c.data());
                escape += henonEscapes(c[0], c[1]) ? 1u : 0u;
            }
            const double truth = static_cast<double>(escape) / grid.cellCount();
            const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
            EXPECT_NEAR(orbit.fractions[0].fraction, truth, 0.002);
            expectBoundsContain(orbit, {truth, 1.0 - truth});
        }
    }
}

// The attractor's cells on a grid of 160000 cells (indices of three bytes):
// increasing and distinct, each on or next to a cell that a long orbit of the
// map visits (followed here with plain arithmetic), and their centroid the mean
// of their centres.
TEST(Attractors, HenonAttractorCellsLieOnAnIndependentOrbit)
{
    const HenonMap map;
    const std::uint32_t n = 400;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {n, n});
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const Attractor& a = run.attractors.attractors[0];
    ASSERT_GT(a.cells.size(), 1000u);
    EXPECT_TRUE(std::adjacent_find(a.cells.begin(), a.cells.end(), std::greater_equal<std::uint32_t>()) ==
                a.cells.end());

    const double size = 4.0 / n;
    std::vector<char> near(static_cast<std::size_t>(n) * n, 0);
    double x = 0.1, y = 0.1;
    for (int k = 0; k < 400000; ++k) {
        const double xn = 1.0 - 1.4 * x * x + y;
        y = 0.3 * x;
        x = xn;
        if (k < 1000)
            continue;
        const int i = static_cast<int>(std::floor((x + 2.0) / size));
        const int j = static_cast<int>(std::floor((y + 2.0) / size));
        for (int di = -1; di <= 1; ++di)
            for (int dj = -1; dj <= 1; ++dj)
                if (i + di >= 0 && i + di < static_cast<int>(n) && j + dj >= 0 && j + dj < static_cast<int>(n))
                    near[static_cast<std::size_t>(j + dj) * n + static_cast<std::size_t>(i + di)] = 1;
    }
    double sx = 0.0, sy = 0.0;
    std::size_t off = 0;
    for (std::uint32_t cell : a.cells) {
        const std::uint32_t i = (cell - 1) % n, j = (cell - 1) / n;
        off += near[static_cast<std::size_t>(j) * n + i] ? 0u : 1u;
        sx += -2.0 + (i + 0.5) * size;
        sy += -2.0 + (j + 0.5) * size;
    }
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(a.centroid.size(), 2u);
    EXPECT_NEAR(a.centroid[0], sx / static_cast<double>(a.cells.size()), 1e-12);
    EXPECT_NEAR(a.centroid[1], sy / static_cast<double>(a.cells.size()), 1e-12);
}

// Records shorter than the transient come from its end, where only the last
// steps are held: still one aperiodic attractor with the known exponent.
TEST(Attractors, ShortRecordsComeFromTheEndOfTheTransient)
{
    const HenonMap map;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {200, 200});
    CellMapSolution solution = solveCellMap(mapCells(map, grid));
    mergeAdjacentGroups(grid, solution, 0);
    for (std::uint32_t recordSteps : {100u, 600u}) {
        AttractorSettings settings;
        settings.recordSteps = recordSteps;
        const AttractorAnalysis found = identifyAttractors(map, grid, solution, settings);
        ASSERT_EQ(found.attractors.size(), 1u) << recordSteps;
        EXPECT_EQ(found.attractors[0].kind, AttractorKind::aperiodic);
        EXPECT_NEAR(found.attractors[0].lyapunov, 0.419, 0.08) << recordSteps;
    }
}

// The identification on one thread and on three: the same attractors, cells
// and exponents to the bit (a record's difference-vector passes run in pieces
// side by side and are summed in one order), for a chaotic record long enough
// to be cut in pieces, and two fixed points with search orbits.
TEST(Attractors, IdentificationIsTheSameOnAnyNumberOfThreads)
{
    const HenonMap henon;
    const TiltedWell wells;
    const InvPend2D pendulum(3.0, 2.0, 1.0, 0.1, 0.3, 1);
    struct Case {
        const System& system;
        Grid grid;
    };
    const Case cases[] = {
        {henon, Grid({0.0, 0.0}, {4.0, 4.0}, {200, 200})},
        {wells, Grid({0.0, 0.0}, {3.0, 1.2}, {60, 24})},
        {pendulum, Grid({0.0, 0.0}, {2.0, 4.0}, {80, 80})},
    };
    for (const Case& c : cases) {
        CellMapSolution solution = solveCellMap(mapCells(c.system, c.grid));
        mergeAdjacentGroups(c.grid, solution, 0);
        AttractorSettings one;
        one.threads = 1;
        AttractorSettings three;
        three.threads = 3;
        const AttractorAnalysis a = identifyAttractors(c.system, c.grid, solution, one);
        const AttractorAnalysis b = identifyAttractors(c.system, c.grid, solution, three);
        ASSERT_EQ(a.attractors.size(), b.attractors.size());
        ASSERT_FALSE(a.attractors.empty());
        for (std::size_t k = 0; k < a.attractors.size(); ++k) {
            const Attractor& x = a.attractors[k];
            const Attractor& y = b.attractors[k];
            EXPECT_EQ(x.kind, y.kind);
            EXPECT_EQ(x.cells, y.cells);
            EXPECT_EQ(x.groups, y.groups);
            EXPECT_EQ(x.orbit.points, y.orbit.points);
            EXPECT_EQ(x.lyapunov, y.lyapunov);
            EXPECT_EQ(x.fixedSet.ends, y.fixedSet.ends);
        }
        EXPECT_EQ(a.groupAttractor, b.groupAttractor);
        EXPECT_EQ(a.warnings, b.warnings);
    }
}

// The orbit method's labels, which end orbits early in cells deep inside a
// basin, against its rules written out plainly for every cell centre: the sink
// once the orbit leaves the box, the attractor once it stays four steps on its cells.
TEST(Attractors, HenonOrbitBasinsEqualPlainOrbits)
{
    const HenonMap map;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {300, 300});
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const std::vector<std::uint32_t>& onAttractor = run.attractors.attractors[0].cells;
    const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
    ASSERT_EQ(orbit.undecided, 0u);
    std::uint32_t wrong = 0;
    for (std::uint32_t cell = 1; cell <= grid.cellCount(); ++cell) {
        arma::Col<double> x(2);
        grid.cellCenter(cell, x.memptr());
        std::uint32_t label = 0;
        for (int k = 0, dwell = 0; k <= 1000 && label == 0; ++k) {
            if (k > 0)
                x = map.step(x);
            const std::uint32_t at = x.is_finite() ? grid.indexFromState(x.memptr()) : 0;
            if (at == 0)
                break;
            dwell = std::binary_search(onAttractor.begin(), onAttractor.end(), at) ? dwell + 1 : 0;
            label = dwell >= 4 ? 1 : 0;
        }
        wrong += orbit.label[cell] != label ? 1u : 0u;
    }
    EXPECT_EQ(wrong, 0u);
}

// The forced Duffing oscillator at 100^2 against SciPy (scripts/duffing_truth.py):
// two fixed points of the period map at SciPy's points, multipliers of SciPy's
// modulus (Liouville: their product is exp(-d T)), and the cell centres' true
// attractors for 300 cells. The basins are so intertwined at this forcing that
// the integration's accuracy decides the outcome of many centres: the orbits
// are followed by the model's accurate copy (tolerance 1e-10), and the
// orbit-refined labels must agree with that copy's point orbits, written out
// plainly, on every one; with SciPy's on all but the few sensitive ones.
TEST(Attractors, DuffingWellsAndBasinsAgainstScipy)
{
    std::ifstream in(std::string(TESSARA_SOURCE_DIR) + "/tests/analysis/data/duffing_truth.csv");
    ASSERT_TRUE(in);
    std::vector<std::vector<double>> wells;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "fixed") {
            std::vector<double> w(4);
            fields >> w[0] >> w[1] >> w[2] >> w[3];
            wells.push_back(w);
        } else {
            std::uint32_t cell = 0, label = 0;
            double x = 0.0, v = 0.0;
            fields >> cell >> x >> v >> label;
            cells.emplace_back(cell, label);
        }
    }
    ASSERT_EQ(wells.size(), 2u);
    ASSERT_EQ(cells.size(), 300u);

    const DuffingMap map;
    const Grid grid({0.0, 0.0}, {4.4, 4.4}, {100, 100});
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 2u);
    std::vector<std::uint32_t> idOfWell(2, 0);
    for (const Attractor& a : run.attractors.attractors) {
        EXPECT_EQ(a.kind, AttractorKind::fixedPoint);
        EXPECT_TRUE(a.stable);
        const std::vector<double>& p = a.orbit.points.at(0);
        const std::size_t w = std::abs(p[0] - wells[0][0]) < std::abs(p[0] - wells[1][0]) ? 0 : 1;
        idOfWell[w] = a.id;
        // The map integrates with a relative tolerance of 1e-6.
        EXPECT_NEAR(p[0], wells[w][0], 1e-5);
        EXPECT_NEAR(p[1], wells[w][1], 1e-5);
        EXPECT_NEAR(std::abs(a.orbit.multipliers[0]), wells[w][2], 1e-4);
        EXPECT_NEAR(std::abs(a.orbit.multipliers[1]), wells[w][3], 1e-4);
        EXPECT_NEAR(std::abs(a.orbit.multipliers[0] * a.orbit.multipliers[1]), std::exp(-0.15 * 2.0 * M_PI), 1e-4);
    }
    ASSERT_NE(idOfWell[0], idOfWell[1]);
    BasinSettings settings;
    settings.accurateOrbits = true;
    const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors, settings);
    EXPECT_TRUE(orbit.accurateOrbits);
    const std::unique_ptr<System> accurate = map.accurate();
    std::size_t agreeScipy = 0;
    std::size_t steady = 0;
    std::size_t agreeSteady = 0;
    std::size_t agreeModel = 0;
    for (const auto& [cell, label] : cells) {
        const bool agrees = orbit.label[cell] == (label == 0 ? 0 : idOfWell[label - 1]);
        agreeScipy += agrees ? 1u : 0u;
        steady += orbit.sensitive[cell] == 0 ? 1u : 0u;
        agreeSteady += agrees && orbit.sensitive[cell] == 0 ? 1u : 0u;
        arma::Col<double> x(2);
        grid.cellCenter(cell, x.memptr());
        std::uint32_t own = 0;
        for (int k = 0; k < 400 && own == 0; ++k) {
            x = accurate->step(x);
            for (const Attractor& a : run.attractors.attractors)
                if (arma::norm(x - arma::Col<double>(a.orbit.points[0])) < 1e-3)
                    own = a.id;
        }
        agreeModel += orbit.label[cell] == own ? 1u : 0u;
    }
    EXPECT_EQ(agreeModel, cells.size());
    // SciPy's own labels at 1e-12 and 1e-13 differ on about 6 % of such
    // centres; at the model's 1e-6 only 249 of the 300 agreed.
    EXPECT_GE(agreeScipy, 275u);
    EXPECT_GE(agreeSteady, steady * 95 / 100);
}

// x' = g(x), y' = y / 2 with stable fixed points at x = 1/4 and x = 3/4. Left of
// 1/2 the map halves the distance to 1/4, right of it to 3/4, except on a strip
// [0.0605, 0.067), sent to 3/4, and on x >= 0.9, spread over [0.03, 0.09] across
// the strip. On the 200-cell axis the strip holds the centre of cell 12 and part
// of cell 13, whose centre lies outside it; the centre of cell 192 lands in that
// part. The strip lies between the coarsest lattice points of the orbit method.
class StripInTheBasin : public System {
public:
    StripInTheBasin() { dim = 2; }
    static double next(double x)
    {
        if (x >= 0.0605 && x < 0.067)
            return 0.75;
        if (x >= 0.9)
            return 0.0285 + 0.6 * (x - 0.9);
        return x < 0.5 ? 0.25 + 0.5 * (x - 0.25) : 0.75 + 0.5 * (x - 0.75);
    }
    arma::Col<double> step(const arma::Col<double>& x) const override { return {next(x(0)), 0.5 * x(1)}; }
};

// An orbit that ends early in a cell deep inside a basin must not end next to
// the strip of the other basin: every cell carries its centre's own fate,
// whatever the thread count.
TEST(Attractors, OrbitBasinsNextToAThinStripOfTheOtherBasin)
{
    const StripInTheBasin map;
    const Grid grid({0.5, 0.0}, {1.0, 2.0}, {200, 48});
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 2u);
    std::vector<std::uint32_t> truth(grid.cellCount() + 1, 0);
    std::uint32_t stripped = 0;
    std::vector<double> c(2);
    for (std::uint32_t cell = 1; cell <= grid.cellCount(); ++cell) {
        grid.cellCenter(cell, c.data());
        double x = c[0];
        for (int k = 0; k < 100; ++k)
            x = StripInTheBasin::next(x);
        const double end = x;
        for (const Attractor& a : run.attractors.attractors)
            if (std::abs(a.orbit.points[0][0] - end) < 1e-6)
                truth[cell] = a.id;
        ASSERT_NE(truth[cell], 0u) << cell;
        const double once = StripInTheBasin::next(c[0]);
        stripped += c[0] >= 0.9 && once >= 0.0605 && once < 0.067 ? 1u : 0u;
    }
    ASSERT_GT(stripped, 0u);  // the fixture sends some centres through the strip
    for (unsigned threads : {1u, 3u}) {
        BasinSettings settings;
        settings.threads = threads;
        const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors, settings);
        EXPECT_EQ(orbit.undecided, 0u);
        std::uint32_t wrong = 0;
        for (std::uint32_t cell = 1; cell <= grid.cellCount(); ++cell)
            wrong += orbit.label[cell] != truth[cell] ? 1u : 0u;
        EXPECT_EQ(wrong, 0u) << threads << " threads";

    }
}

// Coarse grids of the forced Duffing oscillator whose cell cycles miss stable
// orbits that many cells' orbits go to (their cells came out undecided, or an
// orbit was joined into the next one): every stable orbit SciPy finds there is
// reported with its period and multipliers (scripts/attractor_truth.py), no
// other attractor is, and no cell's orbit ends undecided.
TEST(Attractors, CoarseDuffingGridsReportEveryAttractorTheOrbitsReach)
{
    struct Orbit {
        std::uint32_t period;
        double x, v;     // one point of it
        double modulus;  // of its largest multiplier
    };
    struct Case {
        double f;
        std::vector<double> width;
        std::vector<std::uint32_t> cells;
        std::vector<Orbit> truth;
    };
    const std::vector<Case> cases = {
        {0.1, {4.0, 4.0}, {24, 24},
         {{1, -0.90002849, 0.013354286, 0.624228}, {1, 1.099215958, 0.018128832, 0.624228},
          {1, 0.485659684, 0.419185391, 0.624228}, {1, -0.703792114, 0.542967501, 0.624228}}},
        {0.12, {4.0, 4.0}, {24, 24},
         {{1, -0.878719984, 0.015923381, 0.624228}, {1, 1.119884834, 0.023135856, 0.624228},
          {1, -0.914243025, 0.652471602, 0.720539}, {1, 0.328002105, 0.28599355, 0.720539}}},
        {0.25, {4.4, 4.4}, {24, 20},
         {{3, 0.479239548, 0.343999424, 0.243238}, {1, -0.662262478, 0.041494998, 0.624228},
          {1, 1.290806480, 0.120403579, 0.624228}}},
    };
    for (const Case& c : cases) {
        const DuffingMap map(1.0, c.f);
        const Grid grid({0.0, 0.0}, c.width, c.cells);
        const Analysed run = analyse(map, grid);
        const std::string where = "f " + std::to_string(c.f);
        ASSERT_EQ(run.attractors.attractors.size(), c.truth.size()) << where;
        for (const Orbit& o : c.truth) {
            const auto found = std::find_if(
                run.attractors.attractors.begin(), run.attractors.attractors.end(), [&](const Attractor& a) {
                    return std::any_of(a.orbit.points.begin(), a.orbit.points.end(), [&](const std::vector<double>& q) {
                        // The map integrates with a relative tolerance of 1e-6.
                        return std::hypot(q[0] - o.x, q[1] - o.v) < 1e-4;
                    });
                });
            ASSERT_NE(found, run.attractors.attractors.end()) << where << " misses (" << o.x << ", " << o.v << ")";
            EXPECT_EQ(found->orbit.period, o.period) << where;
            EXPECT_EQ(found->kind, o.period == 1 ? AttractorKind::fixedPoint : AttractorKind::periodic);
            EXPECT_TRUE(found->stable);
            EXPECT_NEAR(std::abs(found->orbit.multipliers.at(0)), o.modulus, 1e-3) << where;
        }
        const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
        EXPECT_EQ(orbit.undecided, 0u) << where;
        for (const BasinFraction& b : orbit.fractions) {
            if (b.id != 0) {
                EXPECT_GT(b.cells, 0u) << where << " attractor " << b.id;
            }
        }
    }
}

// The brake of the example settings on a box around its attractor: one
// aperiodic attractor, a closed curve with two sliding segments, whose cells
// lie along an orbit of the brake's ODE integrated in NumPy
// (scripts/attractor_truth.py) and cover it. The quantised force jumps, so no
// Lyapunov exponent is given (with a warning); the unstable focus at the
// origin is not an attractor.
TEST(Attractors, BrakeCurveAgainstAnIndependentIntegration)
{
    std::ifstream in(std::string(TESSARA_SOURCE_DIR) + "/tests/analysis/data/brake_orbit.csv");
    ASSERT_TRUE(in);
    std::vector<std::vector<double>> truth;
    std::string line;
    std::getline(in, line);
    for (double x = 0.0, v = 0.0; std::getline(in, line);) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream(line) >> x >> v;
        truth.push_back({x, v});
    }
    ASSERT_GT(truth.size(), 500u);

    const NonlinearBrake brake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1);
    const Grid grid({0.0, 0.0}, {0.3, 0.3}, {60, 60});
    const Analysed run = analyse(brake, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const Attractor& a = run.attractors.attractors[0];
    EXPECT_EQ(a.kind, AttractorKind::aperiodic);
    EXPECT_TRUE(std::isnan(a.lyapunov));
    EXPECT_TRUE(std::any_of(run.attractors.warnings.begin(), run.attractors.warnings.end(),
                            [](const std::string& w) { return w.find("not smooth") != std::string::npos; }));
    // Every attractor cell within a cell of the curve; the curve's cells, but
    // few, among the attractor's or next to them.
    const double cell = 0.3 / 60;
    std::vector<double> centre(2);
    for (std::uint32_t c : a.cells) {
        grid.cellCenter(c, centre.data());
        double nearest = 1e9;
        for (const std::vector<double>& p : truth)
            nearest = std::min(nearest, std::max(std::abs(p[0] - centre[0]), std::abs(p[1] - centre[1])));
        EXPECT_LE(nearest, 1.5 * cell) << "cell " << c;
    }
    std::size_t covered = 0;
    for (const std::vector<double>& p : truth) {
        const std::uint32_t at = grid.indexFromState(p.data());
        const bool near = std::any_of(a.cells.begin(), a.cells.end(), [&](std::uint32_t c) {
            grid.cellCenter(c, centre.data());
            return std::abs(p[0] - centre[0]) <= 1.5 * cell && std::abs(p[1] - centre[1]) <= 1.5 * cell;
        });
        covered += at != 0 && near ? 1u : 0u;
    }
    EXPECT_GE(covered, truth.size() * 98 / 100);
    for (const TransientGroup& t : run.attractors.transientGroups) {
        if (t.orbit.period != 0 && std::hypot(t.location[0], t.location[1]) < 1e-6) {
            EXPECT_EQ(t.kind, TransientKind::repeller);
        }
    }
}

// On these boxes the brake's cell cycles lie along parts of its curve only
// (its two sliding segments), and its orbits settle at first on those parts:
// still one attractor, with the same cells on one thread and on three (the
// orbits share the sets they settled on between pieces of their steps).
TEST(Attractors, BrakeCurveIsOneAttractorWhereCyclesHoldPartsOfIt)
{
    const NonlinearBrake brake(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1);
    const struct {
        double width;
        std::uint32_t cells;
    } cases[] = {{0.3, 80}, {0.4, 100}};
    for (const auto& c : cases) {
        const Grid grid({0.0, 0.0}, {c.width, c.width}, {c.cells, c.cells});
        CellMapSolution solution = solveCellMap(mapCells(brake, grid));
        mergeAdjacentGroups(grid, solution, 0);
        AttractorSettings one;
        one.threads = 1;
        AttractorSettings three;
        three.threads = 3;
        const AttractorAnalysis a = identifyAttractors(brake, grid, solution, one);
        const AttractorAnalysis b = identifyAttractors(brake, grid, solution, three);
        ASSERT_EQ(a.attractors.size(), 1u) << c.width << " " << c.cells;
        ASSERT_EQ(b.attractors.size(), 1u) << c.width << " " << c.cells;
        EXPECT_EQ(a.attractors[0].kind, AttractorKind::aperiodic);
        EXPECT_EQ(a.attractors[0].cells, b.attractors[0].cells);
        EXPECT_EQ(a.groupAttractor, b.groupAttractor);
    }
}

// The Hénon map whose stepMany computes the rows itself and counts them, and
// whose step counts its calls: a model whose single calls are costly.
class BatchedHenon : public HenonMap {
public:
    mutable std::atomic<std::uint64_t> singleCalls{0}, batchCalls{0}, rows{0}, widest{0};
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        ++singleCalls;
        return HenonMap::step(x);
    }
    void stepMany(std::size_t count, const double* states, double* images) const override
    {
        ++batchCalls;
        rows += count;
        for (std::uint64_t w = widest; count > w && !widest.compare_exchange_weak(w, count);)
            ;
        for (std::size_t i = 0; i < count; ++i) {
            images[2 * i] = (1.0 - (a * states[2 * i]) * states[2 * i]) + states[2 * i + 1];
            images[2 * i + 1] = b * states[2 * i];
        }
    }
};

// The orbits (centres, twins, extra points) go through stepMany in batches,
// and the basins are those of following each orbit alone with step, on any
// thread count.
TEST(Attractors, OrbitBasinsFollowOrbitsInBatches)
{
    const HenonMap plain;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {200, 200});
    const Analysed run = analyse(plain, grid);
    const Basins alone = orbitBasins(plain, grid, run.solution, run.attractors);
    ASSERT_GT(alone.sampledCells, 0u);
    for (unsigned threads : {1u, 3u}) {
        const BatchedHenon batched;
        BasinSettings settings;
        settings.threads = threads;
        const Basins b = orbitBasins(batched, grid, run.solution, run.attractors, settings);
        EXPECT_EQ(b.label, alone.label) << threads << " threads";
        EXPECT_EQ(b.sensitive, alone.sensitive);
        EXPECT_EQ(b.undecided, alone.undecided);
        for (std::size_t l = 0; l < b.fractions.size(); ++l)
            EXPECT_EQ(b.fractions[l].error95, alone.fractions[l].error95);
        EXPECT_EQ(batched.singleCalls, 0u);
        EXPECT_GE(batched.widest, 64u);
        EXPECT_GE(batched.rows, 8 * batched.batchCalls);
    }
}

// x' = rho R(theta) x: multipliers of modulus rho at the origin.
class ScaledRotation : public System {
public:
    double rho, theta;
    ScaledRotation(double rho_, double theta_) : rho(rho_), theta(theta_) { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double c = rho * std::cos(theta);
        const double s = rho * std::sin(theta);
        return {c * x(0) - s * x(1), s * x(0) + c * x(1)};
    }
};

struct NeutralCase {
    const char* name;
    double rho, theta;
    bool stable;  // a stable fixed point at the origin; else every orbit found is neutral
};

class NeutralOrbits : public testing::TestWithParam<NeutralCase> {};

// Multipliers on the unit circle (the identity, a rotation by 2 pi / 5 whose
// every point is of period 5) do not show an orbit to be attracting: no
// attractor is called stable, and a warning says why. A weak contraction,
// |lambda| = 0.999, lies far outside the derivative's error and stays stable.
TEST_P(NeutralOrbits, StabilityIsDecidedOnlyOutsideTheDerivativesAccuracy)
{
    const NeutralCase c = GetParam();
    const ScaledRotation map(c.rho, c.theta);
    const Grid grid({0.0, 0.0}, {2.0, 2.0}, {20, 20});
    const double scale = std::sqrt(8.0);

    const PeriodicOrbit origin = locatePeriodicOrbit(map, {0.3, -0.2}, c.stable ? 1 : 5, scale);
    ASSERT_NE(origin.period, 0u);
    ASSERT_EQ(origin.multipliers.size(), 2u);
    EXPECT_LT(origin.multiplierError, 1e-7);
    for (std::complex<double> m : origin.multipliers)
        EXPECT_NEAR(std::abs(m), std::pow(c.rho, origin.period), 1e-8);
    EXPECT_EQ(isStable(origin), c.stable);
    EXPECT_EQ(isNeutral(origin), !c.stable);

    const Analysed run = analyse(map, grid);
    ASSERT_FALSE(run.attractors.attractors.empty());
    const auto neutralWarnings = std::count_if(
        run.attractors.warnings.begin(), run.attractors.warnings.end(),
        [](const std::string& w) { return w.find("multipliers on the unit circle") != std::string::npos; });
    if (c.stable) {
        ASSERT_EQ(run.attractors.attractors.size(), 1u);
        const Attractor& a = run.attractors.attractors[0];
        EXPECT_EQ(a.kind, AttractorKind::fixedPoint);
        EXPECT_TRUE(a.stable);
        EXPECT_NEAR(a.orbit.points[0][0], 0.0, 1e-8);
        EXPECT_NEAR(a.orbit.points[0][1], 0.0, 1e-8);
        EXPECT_EQ(neutralWarnings, 0);
        return;
    }
    for (const Attractor& a : run.attractors.attractors) {
        EXPECT_FALSE(a.stable) << "attractor " << a.id;
        // Every point a fixed point (two multipliers 1) or of period 5: no curve of fixed points.
        EXPECT_NE(a.kind, AttractorKind::fixedPointSet) << "attractor " << a.id;
        if (a.kind != AttractorKind::aperiodic) {
            EXPECT_TRUE(isNeutral(a.orbit)) << "attractor " << a.id;
        }
    }
    EXPECT_GT(neutralWarnings, 0);
}

INSTANTIATE_TEST_SUITE_P(Maps, NeutralOrbits,
                         testing::Values(NeutralCase{"Identity", 1.0, 0.0, false},
                                         NeutralCase{"RotationOfPeriodFive", 1.0, 0.4 * std::acos(-1.0), false},
                                         NeutralCase{"WeakContraction", 0.999, 0.0, true}),
                         [](const testing::TestParamInfo<NeutralCase>& p) { return p.param.name; });

// Maps whose fixed points form a curve, with the multiplier 0.5 across it:
// a segment |x| <= a of the x axis, beyond which x runs off (x' = 3 x - 2 a
// sign(x)), so that its basin is exactly the band |x| <= a; and the unit
// circle, to which every point of the box is drawn radially (r' = (r + 1) / 2).
class FixedSegment : public System {
public:
    double a;
    explicit FixedSegment(double a_) : a(a_) { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double along = std::abs(x(0)) <= a ? x(0) : 3.0 * x(0) - 2.0 * std::copysign(a, x(0));
        return {along, 0.5 * x(1)};
    }
};

class FixedCircle : public System {
public:
    FixedCircle() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double r = std::hypot(x(0), x(1));
        return x * (0.5 + 0.5 / r);
    }
};

struct FixedSetCase {
    const char* name;
    bool circle;
    double band;  // the segment's half-length (unused for the circle)
};

class FixedPointSets : public testing::TestWithParam<FixedSetCase> {};

// Orbits from different cells come to rest at different points of the curve:
// one attractor of the fixed-point set kind, stable by its multiplier across
// the curve, with the curve's extent, every cell along it, and the basin of
// the whole curve (exact: the cell centres within the band; the whole box).
TEST_P(FixedPointSets, ACurveOfFixedPointsIsOneAttractor)
{
    const FixedSetCase c = GetParam();
    const FixedSegment segment(c.band);
    const FixedCircle circle;
    const System& map = c.circle ? static_cast<const System&>(circle) : segment;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {40, 40});
    const double cell = 0.1;
    const Analysed run = analyse(map, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const Attractor& a = run.attractors.attractors[0];
    EXPECT_EQ(a.kind, AttractorKind::fixedPointSet);
    EXPECT_STREQ(kindName(a.kind), "fixed-point set");
    EXPECT_TRUE(a.stable);
    ASSERT_EQ(a.orbit.multipliers.size(), 1u);
    EXPECT_NEAR(std::abs(a.orbit.multipliers[0]), 0.5, 1e-6);
    ASSERT_EQ(a.orbit.points.size(), 1u);
    EXPECT_TRUE(run.attractors.warnings.empty()) << run.attractors.warnings.front();
    const FixedPointSet& set = a.fixedSet;
    ASSERT_EQ(set.lower.size(), 2u);
    ASSERT_EQ(set.upper.size(), 2u);
    if (c.circle) {
        EXPECT_TRUE(set.ends.empty());
        EXPECT_NEAR(set.length, 2.0 * std::acos(-1.0), 1e-3);
        for (std::size_t j = 0; j < 2; ++j) {
            EXPECT_NEAR(set.lower[j], -1.0, 1e-3);
            EXPECT_NEAR(set.upper[j], 1.0, 1e-3);
        }
        EXPECT_NEAR(std::hypot(a.orbit.points[0][0], a.orbit.points[0][1]), 1.0, 1e-8);
    } else {
        ASSERT_EQ(set.ends.size(), 2u);
        EXPECT_NEAR(set.ends[0][0], -c.band, 1e-8);
        EXPECT_NEAR(set.ends[1][0], c.band, 1e-8);
        EXPECT_NEAR(set.ends[0][1], 0.0, 1e-12);
        EXPECT_NEAR(set.length, 2.0 * c.band, 1e-8);
        EXPECT_NEAR(a.orbit.points[0][1], 0.0, 1e-8);
    }
    // Every cell the curve crosses, and none farther than a fiftieth of a cell from it.
    std::vector<double> centre(2);
    for (std::uint32_t k = 1; k <= grid.cellCount(); ++k) {
        grid.cellCenter(k, centre.data());
        const double x = centre[0], y = centre[1];
        const bool held = std::binary_search(a.cells.begin(), a.cells.end(), k);
        // Whether the curve meets the square of half-width r around the centre, by more than `by`.
        const auto crosses = [&](double r, double by) {
            if (!c.circle)
                return std::abs(y) < r - by && std::abs(x) < c.band + r - by;
            const double nearest = std::hypot(std::max(0.0, std::abs(x) - r), std::max(0.0, std::abs(y) - r));
            const double farthest = std::hypot(std::abs(x) + r, std::abs(y) + r);
            return nearest < 1.0 - by && farthest > 1.0 + by;
        };
        if (crosses(0.5 * cell, 1e-4)) {
            EXPECT_TRUE(held) << x << ", " << y;
        }
        if (!crosses(0.52 * cell, -1e-4)) {
            EXPECT_FALSE(held) << x << ", " << y;
        }
    }

    std::size_t inside = 0;
    for (std::uint32_t k = 1; k <= grid.cellCount(); ++k) {
        grid.cellCenter(k, centre.data());
        inside += c.circle || std::abs(centre[0]) <= c.band ? 1u : 0u;
    }
    const double truth = static_cast<double>(inside) / grid.cellCount();
    const Basins orbit = orbitBasins(map, grid, run.solution, run.attractors);
    EXPECT_EQ(orbit.undecided, 0u);
    EXPECT_DOUBLE_EQ(orbit.fractions[1].fraction, truth);
    expectBoundsContain(orbit, {1.0 - truth, truth});
    expectBoundsContain(cellMapBasins(grid, run.solution, run.attractors), {1.0 - truth, truth});
}

INSTANTIATE_TEST_SUITE_P(Maps, FixedPointSets,
                         testing::Values(FixedSetCase{"Segment", false, 0.537}, FixedSetCase{"Circle", true, 0.0}),
                         [](const testing::TestParamInfo<FixedSetCase>& p) { return p.param.name; });

// The controlled pendulum sticks in its dry friction band: its points of rest
// |x - trunc(3 x)| < 0.3, v = 0 are the segment -0.3 < x < 0.3 (multipliers 1
// along it, 0 across). One stable fixed-point set, whose basin holds the
// point-wise truth: 0.8956 of the 100 x 100 cell centres come to rest on the
// segment when their orbits are integrated from the equations of motion with
// SciPy (scripts/pendulum_rest_truth.py 100 100 10000).
TEST(Attractors, PendulumRestsOnOneSegmentOfFixedPoints)
{
    const InvPend2D pendulum(3.0, 2.0, 1.0, 0.1, 0.3, 1);
    const Grid grid({0.0, 0.0}, {2.0, 4.0}, {100, 100});
    const Analysed run = analyse(pendulum, grid);
    ASSERT_EQ(run.attractors.attractors.size(), 1u);
    const Attractor& a = run.attractors.attractors[0];
    EXPECT_EQ(a.kind, AttractorKind::fixedPointSet);
    EXPECT_TRUE(a.stable);
    EXPECT_TRUE(run.attractors.warnings.empty()) << run.attractors.warnings.front();
    ASSERT_EQ(a.fixedSet.ends.size(), 2u);
    // The ends to the residual tolerance (1e-9 of the box diagonal), well within a cell.
    EXPECT_NEAR(a.fixedSet.ends[0][0], -0.3, 1e-8);
    EXPECT_NEAR(a.fixedSet.ends[1][0], 0.3, 1e-8);
    EXPECT_NEAR(a.fixedSet.lower[1], 0.0, 1e-12);
    EXPECT_NEAR(a.fixedSet.upper[1], 0.0, 1e-12);
    ASSERT_EQ(a.orbit.multipliers.size(), 1u);
    EXPECT_LT(std::abs(a.orbit.multipliers[0]), 1e-6);
    // Both rows of cells beside v = 0 along the 30 columns of the segment, and its end cells.
    EXPECT_GE(a.cells.size(), 60u);
    EXPECT_LE(a.cells.size(), 64u);
    EXPECT_FALSE(a.groups.empty());

    const double truth = 0.8956;
    const Basins orbit = orbitBasins(pendulum, grid, run.solution, run.attractors);
    EXPECT_EQ(orbit.undecided, 0u);
    expectBoundsContain(orbit, {1.0 - truth, truth});
    EXPECT_LT(orbit.fractions[1].error95, 0.01);
}

// With more friction, F = 0.5, the points of rest |x - trunc(3 x)| < F are
// three segments: -1/3 < x < 1/3 (u = 0), 1/2 < x < 2/3 (u = 1) and its mirror
// image, a sixth apart: three fixed-point sets, each with its own ends.
TEST(Attractors, PendulumWithMoreFrictionRestsOnThreeSegments)
{
    const InvPend2D pendulum(3.0, 2.0, 1.0, 0.1, 0.5, 1);
    const Grid grid({0.0, 0.0}, {2.0, 4.0}, {120, 120});
    const Analysed run = analyse(pendulum, grid);
    EXPECT_TRUE(run.attractors.warnings.empty()) << run.attractors.warnings.front();
    std::vector<std::pair<double, double>> ends;
    for (const Attractor& a : run.attractors.attractors) {
        EXPECT_EQ(a.kind, AttractorKind::fixedPointSet) << "attractor " << a.id;
        EXPECT_TRUE(a.stable) << "attractor " << a.id;
        ASSERT_EQ(a.fixedSet.ends.size(), 2u);
        ends.emplace_back(std::min(a.fixedSet.ends[0][0], a.fixedSet.ends[1][0]),
                          std::max(a.fixedSet.ends[0][0], a.fixedSet.ends[1][0]));
    }
    std::sort(ends.begin(), ends.end());
    const std::vector<std::pair<double, double>> truth{{-2.0 / 3.0, -0.5}, {-1.0 / 3.0, 1.0 / 3.0}, {0.5, 2.0 / 3.0}};
    ASSERT_EQ(ends.size(), truth.size());
    for (std::size_t k = 0; k < truth.size(); ++k) {
        EXPECT_NEAR(ends[k].first, truth[k].first, 1e-8) << "segment " << k;
        EXPECT_NEAR(ends[k].second, truth[k].second, 1e-8) << "segment " << k;
    }
}

TEST(Attractors, RefusesASolutionOfAnotherGrid)
{
    const HenonMap map;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {20, 20});
    const Grid other({0.0, 0.0}, {4.0, 4.0}, {21, 20});
    const CellMapSolution solution = solveCellMap(mapCells(map, grid));
    EXPECT_THROW(identifyAttractors(map, other, solution), std::invalid_argument);
    const AttractorAnalysis attractors = identifyAttractors(map, grid, solution);
    EXPECT_THROW(orbitBasins(map, other, solution, attractors), std::invalid_argument);
    EXPECT_THROW(cellMapBasins(other, solution, attractors), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
