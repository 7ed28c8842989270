// Markov-chain analysis: chains with known answers, random chains against a dense
// solve, the baker map, the brake GCM, quasi-persistent groups, deep chains, errors.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <armadillo>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/core/output.hpp>
#include <tessara/legacy/cell.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/legacy/markov_cells.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/render/markov_colors.hpp>
#include "analysis/chains.hpp"
#include "helpers.hpp"

namespace tessara {
namespace {

using test::matrix;
using test::Row;

MarkovAnalysis quietAnalysis(const TransitionMatrix& P, const MarkovOptions& options = {})
{
    ScopedMessageStream quiet(nullptr);
    return analyzeMarkovChain(P, options);
}

MarkovOptions exact()
{
    MarkovOptions o;
    o.quasiPersistentThreshold = std::numeric_limits<double>::infinity();
    return o;
}

// Gambler's ruin on 0..N: 0 and N absorb, i moves to i +- 1 with 1/2.
TransitionMatrix gamblersRuin(unsigned long long N)
{
    std::vector<Row> rows(N + 1);
    rows[0] = {{0, 1.0}};
    rows[N] = {{N, 1.0}};
    for (unsigned long long i = 1; i < N; ++i)
        rows[i] = {{i - 1, 0.5}, {i + 1, 0.5}};
    return matrix(rows);
}

void expectGamblersRuin(const MarkovAnalysis& a, unsigned long long N, double tolerance)
{
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.persistentGroups().size(), 2u);
    EXPECT_EQ(a.persistentGroups()[0], std::vector<unsigned long long>{0});
    EXPECT_EQ(a.persistentGroups()[1], std::vector<unsigned long long>{N});
    EXPECT_TRUE(a.quasiPersistentGroups().empty());
    for (unsigned long long i = 0; i <= N; ++i) {
        const double x = static_cast<double>(i) / static_cast<double>(N);
        EXPECT_NEAR(a.absorptionProbability(i, 1), x, tolerance) << i;
        EXPECT_NEAR(a.absorptionProbability(i, 0), 1.0 - x, tolerance) << i;
        const double t = static_cast<double>(i * (N - i));
        EXPECT_NEAR(a.expectedAbsorptionTime(i), t, tolerance * (1.0 + t)) << i;
        if (i > 0 && i < N) {
            EXPECT_EQ(a.persistentGroupOf(i), -1);
            EXPECT_EQ(a.domicileCount(i), 2u);
        }
    }
    EXPECT_EQ(a.persistentGroupOf(0), 0);
    EXPECT_EQ(a.persistentGroupOf(N), 1);
    EXPECT_EQ(a.expectedAbsorptionTime(0), 0.0);
    EXPECT_EQ(a.absorptionProbability(N, 1), 1.0);
    EXPECT_TRUE(std::isnan(a.conditionalAbsorptionTime(0, 1)));
}

TEST(Markov, GamblersRuinDense)
{
    expectGamblersRuin(quietAnalysis(gamblersRuin(20)), 20, 1e-12);
}

TEST(Markov, GamblersRuinSparse)
{
    MarkovOptions o;
    o.denseLimit = 4;  // the 199-cell transient component goes to SuperLU
    const MarkovAnalysis a = quietAnalysis(gamblersRuin(200), o);
    expectGamblersRuin(a, 200, 1e-10);
    EXPECT_EQ(a.largestTransientComponent(), 199u);
    EXPECT_EQ(a.largestComponentSolver(), "sparse");
}

TEST(Markov, GamblersRuinConditionalTimes)
{
    // Conditional time of reaching N from i: (N^2 - i^2) / 3.
    const unsigned long long N = 10;
    const MarkovAnalysis a = quietAnalysis(gamblersRuin(N));
    for (unsigned long long i = 1; i < N; ++i) {
        const double expected = (static_cast<double>(N * N) - static_cast<double>(i * i)) / 3.0;
        EXPECT_NEAR(a.conditionalAbsorptionTime(i, 1), expected, 1e-11 * expected) << i;
    }
}

TEST(Markov, ThreeCycleHasPeriodThree)
{
    // 0 sink, 1 -> 2 -> 3 -> 1, 4 -> 1 or sink.
    const MarkovAnalysis a =
        quietAnalysis(matrix({{{0, 1.0}}, {{2, 1.0}}, {{3, 1.0}}, {{1, 1.0}}, {{1, 0.25}, {0, 0.75}}}));
    ASSERT_EQ(a.persistentGroups().size(), 2u);
    EXPECT_EQ(a.persistentGroups()[1], (std::vector<unsigned long long>{1, 2, 3}));
    EXPECT_EQ(a.periods()[0], 1u);
    EXPECT_EQ(a.periods()[1], 3u);
    EXPECT_DOUBLE_EQ(a.absorptionProbability(4, 1), 0.25);
    EXPECT_DOUBLE_EQ(a.absorptionProbability(4, 0), 0.75);
    EXPECT_DOUBLE_EQ(a.expectedAbsorptionTime(4), 1.0);
}

TEST(Markov, MixedCycleLengthsAreAperiodic)
{
    // Cycles 1 -> 2 -> 1 and 1 -> 2 -> 3 -> 1: gcd(2, 3) = 1. And a 2-cycle alone.
    const MarkovAnalysis a = quietAnalysis(matrix({{{0, 1.0}},
                                                   {{2, 1.0}},
                                                   {{1, 0.5}, {3, 0.5}},
                                                   {{1, 1.0}},
                                                   {{5, 1.0}},
                                                   {{4, 1.0}}}));
    ASSERT_EQ(a.persistentGroups().size(), 3u);
    EXPECT_EQ(a.periods()[1], 1u);
    EXPECT_EQ(a.periods()[2], 2u);
}

TEST(Markov, TwoGroupsFromOneTransientCell)
{
    // Cell 1 stays with 1/4, goes to the 2-cell group {2, 3} with 1/4 and to {4} with 1/2.
    const MarkovAnalysis a = quietAnalysis(matrix(
        {{{0, 1.0}}, {{1, 0.25}, {2, 0.25}, {4, 0.5}}, {{3, 1.0}}, {{2, 1.0}}, {{4, 1.0}}}));
    ASSERT_EQ(a.persistentGroups().size(), 3u);
    EXPECT_NEAR(a.absorptionProbability(1, 1), 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(a.absorptionProbability(1, 2), 2.0 / 3.0, 1e-15);
    EXPECT_EQ(a.absorptionProbability(1, 0), 0.0);
    EXPECT_EQ(a.domicileCount(1), 2u);
    // Geometric number of steps with success 3/4: mean 4/3, the same for both groups.
    EXPECT_NEAR(a.expectedAbsorptionTime(1), 4.0 / 3.0, 1e-15);
    EXPECT_NEAR(a.conditionalAbsorptionTime(1, 1), 4.0 / 3.0, 1e-15);
    EXPECT_TRUE(std::isnan(a.conditionalAbsorptionTime(1, 0)));
    EXPECT_EQ(a.mostProbablePersistentGroup(1), 2);
    // Walking the nonzero entries.
    std::vector<std::pair<unsigned long long, double>> seen;
    for (const AbsorptionEntry& e : a.absorption(1)) {
        EXPECT_EQ(e.kind, TargetKind::Persistent);
        seen.emplace_back(e.group, e.probability);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 1u);
    EXPECT_EQ(seen[1].first, 2u);
}

TEST(Markov, TransientComponentOfSeveralCells)
{
    // 1 <-> 2 <-> 3 form one transient component; 1 leaks to the sink, 3 to cell 4.
    // x_i = P(reach 4): x1 = 0.5 x2, x2 = 0.5 x1 + 0.5 x3, x3 = 0.5 x2 + 0.5.
    const MarkovAnalysis a = quietAnalysis(matrix({{{0, 1.0}},
                                                   {{0, 0.5}, {2, 0.5}},
                                                   {{1, 0.5}, {3, 0.5}},
                                                   {{2, 0.5}, {4, 0.5}},
                                                   {{4, 1.0}}}));
    ASSERT_EQ(a.persistentGroups().size(), 2u);
    EXPECT_NEAR(a.absorptionProbability(1, 1), 0.25, 1e-15);
    EXPECT_NEAR(a.absorptionProbability(2, 1), 0.5, 1e-15);
    EXPECT_NEAR(a.absorptionProbability(3, 1), 0.75, 1e-15);
    // Gambler's ruin on 0..4 in disguise: times i (4 - i).
    EXPECT_NEAR(a.expectedAbsorptionTime(1), 3.0, 1e-14);
    EXPECT_NEAR(a.expectedAbsorptionTime(2), 4.0, 1e-14);
    EXPECT_NEAR(a.expectedAbsorptionTime(3), 3.0, 1e-14);
    EXPECT_EQ(a.largestTransientComponent(), 3u);
    EXPECT_EQ(a.largestComponentSolver(), "dense");
}

// Dense reference: closed classes from the transitive closure, then one solve
// over all transient cells at once.
struct Reference {
    std::vector<std::vector<unsigned long long>> groups;
    arma::mat X, B;   // per cell and group
    arma::vec T;      // expected time per cell
};

Reference denseReference(const TransitionMatrix& P)
{
    const arma::uword n = P.rowStart.size() - 1;
    arma::mat M(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (unsigned long long k = P.rowStart[i]; k < P.rowStart[i + 1]; ++k)
            M(i, P.column[k]) += P.probability[k];
    arma::umat reach(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i) {
        reach(i, i) = 1;
        for (arma::uword j = 0; j < n; ++j)
            if (M(i, j) > 0.0)
                reach(i, j) = 1;
    }
    for (arma::uword k = 0; k < n; ++k)
        for (arma::uword i = 0; i < n; ++i)
            if (reach(i, k))
                for (arma::uword j = 0; j < n; ++j)
                    if (reach(k, j))
                        reach(i, j) = 1;
    Reference ref;
    std::vector<long long> groupOf(n, -1);
    for (arma::uword i = 0; i < n; ++i) {
        if (groupOf[i] >= 0)
            continue;
        bool closed = true;
        for (arma::uword j = 0; j < n; ++j)
            if (reach(i, j) && !reach(j, i))
                closed = false;
        if (!closed)
            continue;
        std::vector<unsigned long long> g;
        for (arma::uword j = 0; j < n; ++j)
            if (reach(i, j) && reach(j, i)) {
                g.push_back(j);
                groupOf[j] = static_cast<long long>(ref.groups.size());
            }
        ref.groups.push_back(g);
    }
    std::vector<arma::uword> transient;
    for (arma::uword i = 0; i < n; ++i)
        if (groupOf[i] < 0)
            transient.push_back(i);
    const arma::uword m = transient.size(), G = ref.groups.size();
    ref.X.zeros(n, G);
    ref.B.zeros(n, G);
    ref.T.zeros(n);
    for (arma::uword i = 0; i < n; ++i)
        if (groupOf[i] >= 0)
            ref.X(i, static_cast<arma::uword>(groupOf[i])) = 1.0;
    if (m == 0)
        return ref;
    arma::mat A(m, m, arma::fill::eye), R(m, G, arma::fill::zeros);
    for (arma::uword a = 0; a < m; ++a) {
        for (arma::uword b = 0; b < m; ++b)
            A(a, b) -= M(transient[a], transient[b]);
        for (arma::uword j = 0; j < n; ++j)
            if (groupOf[j] >= 0)
                R(a, static_cast<arma::uword>(groupOf[j])) += M(transient[a], j);
    }
    const arma::mat X = arma::solve(A, R);
    const arma::mat B = arma::solve(A, X);
    const arma::vec T = arma::solve(A, arma::vec(m, arma::fill::ones));
    for (arma::uword a = 0; a < m; ++a) {
        ref.X.row(transient[a]) = X.row(a);
        ref.B.row(transient[a]) = B.row(a);
        ref.T(transient[a]) = T(a);
    }
    return ref;
}

// A random sparse chain: a few absorbing cells and closed pairs, the rest with
// one to four edges of random weights, biased toward nearby cells so that
// transient components of several cells form.
TransitionMatrix randomChain(unsigned seed, unsigned n)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    std::vector<Row> rows(n);
    rows[0] = {{0, 1.0}};
    for (unsigned i = 1; i < n; ++i) {
        const unsigned kind = static_cast<unsigned>(random() % 20);
        if (kind == 0) {
            rows[i] = {{i, 1.0}};
            continue;
        }
        const unsigned edges = 1 + static_cast<unsigned>(random() % 4);
        Row row;
        double sum = 0.0;
        for (unsigned e = 0; e < edges; ++e) {
            unsigned long long j;
            if (random() % 3 == 0)
                j = random() % n;
            else
                j = (i + n + static_cast<unsigned>(random() % 7) - 3) % n;
            const double w = uniform(random);
            row.emplace_back(j, w);
            sum += w;
        }
        for (auto& [j, w] : row)
            w /= sum;
        rows[i] = row;
    }
    return matrix(rows);
}

// Returns the size of the largest transient component.
unsigned long long compareWithReference(const TransitionMatrix& P, const MarkovOptions& options)
{
    const MarkovAnalysis a = quietAnalysis(P, options);
    const Reference ref = denseReference(P);
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.persistentGroups(), ref.groups);
    if (a.persistentGroups() != ref.groups)
        return 0;
    const unsigned long long n = a.cellCount();
    for (unsigned long long i = 0; i < n; ++i) {
        double sum = 0.0;
        for (unsigned long long g = 0; g < ref.groups.size(); ++g) {
            const double x = a.absorptionProbability(i, g);
            sum += x;
            EXPECT_NEAR(x, ref.X(i, g), 1e-12) << "cell " << i << " group " << g;
            // B = probability times conditional time, relative to the cell's expected time.
            const double b = x > 0.0 ? x * a.conditionalAbsorptionTime(i, g) : 0.0;
            EXPECT_NEAR(b, ref.B(i, g), 1e-12 * (1.0 + ref.T(i))) << "cell " << i << " group " << g;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12) << "cell " << i;
        EXPECT_NEAR(a.expectedAbsorptionTime(i), ref.T(i), 1e-12 * (1.0 + ref.T(i))) << "cell " << i;
    }
    return a.largestTransientComponent();
}

TEST(Markov, RandomChainsAgainstDenseSolve)
{
    unsigned long long largest = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        largest = std::max(largest, compareWithReference(randomChain(seed, 150), exact()));
    }
    EXPECT_GE(largest, 10u);  // the chains do have transient components of several cells
}

TEST(Markov, RandomChainsSparseSolverAgainstDenseSolve)
{
    MarkovOptions o = exact();
    o.denseLimit = 1;
    unsigned long long largest = 0;
    for (unsigned seed = 21; seed <= 26; ++seed) {
        SCOPED_TRACE(seed);
        largest = std::max(largest, compareWithReference(randomChain(seed, 150), o));
    }
    EXPECT_GE(largest, 10u);
}

// The baker map on the unit square, (x, y) -> (2x mod 1, (y + floor(2x)) / 2).
class Baker : public System {
public:
    Baker() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& s) const override
    {
        const double b = std::floor(2.0 * s(0));
        return {2.0 * s(0) - b, (s(1) + b) / 2.0};
    }
};

TEST(Markov, BakerMapIsOneAperiodicGroup)
{
    Baker baker;
    CellStateSpace space(&baker, {0.5, 0.5}, {1.0, 1.0}, {16u, 16u});
    {
        ScopedMessageStream quiet(nullptr);
        ASSERT_TRUE(space.initializeCells(CellMode::GCM, 4));
    }
    ScopedMessageStream quiet(nullptr);
    const MarkovAnalysis a = analyzeMarkovChain(space);
    ASSERT_EQ(a.persistentGroups().size(), 2u);
    EXPECT_EQ(a.persistentGroups()[0], std::vector<unsigned long long>{0});
    ASSERT_EQ(a.persistentGroups()[1].size(), 256u);
    EXPECT_EQ(a.persistentGroups()[1].front(), 1u);
    EXPECT_EQ(a.persistentGroups()[1].back(), 256u);
    EXPECT_EQ(a.periods()[1], 1u);
    EXPECT_TRUE(a.quasiPersistentGroups().empty());
}

// The brake of the issue: alpha 1, beta 0.1, D -5, MU0 0.3, Vbelt 1, Res 0.01,
// dT 0.1, box (0, 0) +- 2, 4 x 4 samples per cell.
GCM brakeGcm(NonlinearBrake& brake, unsigned int cells)
{
    return GCM(&brake, {0.0, 0.0}, {4.0, 4.0}, {cells, cells}, 4);
}

// The single-cell persistent groups are exactly the absorbing cells that
// GCM::findAbsorbingCells reports, in the same order; every other persistent group is larger.
void expectAbsorbingCellsAsGroups(const GCM& gcm, const MarkovAnalysis& a)
{
    ASSERT_FALSE(gcm.absorbingCells.empty());
    for (unsigned long long q : gcm.absorbingCells) {
        const long long g = a.persistentGroupOf(q);
        ASSERT_GE(g, 0) << "absorbing cell " << q << " is in no persistent group";
        EXPECT_EQ(a.persistentGroups()[static_cast<std::size_t>(g)], std::vector<unsigned long long>{q});
        EXPECT_EQ(a.periods()[static_cast<std::size_t>(g)], 1u);
    }
    std::vector<unsigned long long> singles;
    for (const std::vector<unsigned long long>& group : a.persistentGroups())
        if (group.size() == 1)
            singles.push_back(group[0]);
    EXPECT_EQ(singles, gcm.absorbingCells);
}

void expectProbabilitiesSumToOne(const MarkovAnalysis& a)
{
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        double sum = 0.0;
        for (const AbsorptionEntry& e : a.absorption(c))
            sum += e.probability;
        ASSERT_NEAR(sum, 1.0, 1e-12) << "cell " << c;
    }
}

TEST(Markov, BrakeAbsorbingCellsAreSingleCellGroups)
{
    NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    for (unsigned int cells : {40u, 41u}) {
        SCOPED_TRACE(cells);
        GCM gcm = brakeGcm(brake, cells);
        ScopedMessageStream quiet(nullptr);
        gcm.init();
        // GCM's whole solve, whose absorbing cells are the reference.
        ASSERT_TRUE(gcm.solve());
        const MarkovAnalysis a = analyzeMarkovChain(gcm.cellStateSpace);
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.persistentGroups().size(), gcm.numberOfPersistentGroups);
        expectAbsorbingCellsAsGroups(gcm, a);
        expectProbabilitiesSumToOne(a);
    }
}

// At 240 x 240 cells the brake's focus at the origin and its domain form one
// transient component of about 23,000 cells that leaks only through the cell
// discretisation (expected exit time about 1e9 steps): a quasi-persistent group.
// The 400 x 400 figure of the issue (62,500 cells) is in bench/bench_markov.
TEST(Markov, BrakeLeakyComponentIsQuasiPersistent)
{
    NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    GCM gcm = brakeGcm(brake, 240);
    {
        ScopedMessageStream quiet(nullptr);
        gcm.init();
        ASSERT_TRUE(gcm.findAbsorbingCells());
    }
    const TransitionMatrix P = transitionMatrix(gcm.cellStateSpace);
    const test::CapturedMessages messages;
    const MarkovAnalysis a = analyzeMarkovChain(P);
    ASSERT_TRUE(a.ok()) << messages.text();
    expectAbsorbingCellsAsGroups(gcm, a);
    EXPECT_EQ(a.persistentGroups().size(), 5u);

    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    const QuasiPersistentGroup& q = a.quasiPersistentGroups()[0];
    EXPECT_GT(q.cells.size(), 20000u);
    EXPECT_LT(q.cells.size(), 30000u);
    EXPECT_TRUE(std::is_sorted(q.cells.begin(), q.cells.end()));
    EXPECT_EQ(a.largestTransientComponent(), q.cells.size());
    EXPECT_EQ(q.period, 1u);
    EXPECT_GT(q.expectedExitTime, 1e8);
    EXPECT_GT(q.escapeRate, 0.0);
    EXPECT_DOUBLE_EQ(q.escapeRate * q.expectedExitTime, 1.0);
    // It covers the slowly damped motion around the focus.
    EXPECT_EQ(a.quasiPersistentGroupOf(gcm.cellStateSpace.indexFromState({-0.5, 0.0})), 0);
    EXPECT_EQ(a.quasiPersistentGroupOf(gcm.cellStateSpace.indexFromState({0.5, 0.5})), 0);
    // Its mass leaves, however slowly, to groups that exist, with probabilities summing to 1.
    double exits = 0.0;
    for (const AbsorptionEntry& e : q.exitDistribution) {
        EXPECT_LT(e.group, e.kind == TargetKind::Persistent ? a.persistentGroups().size() : 1u);
        exits += e.probability;
    }
    EXPECT_NEAR(exits, 1.0, 1e-12);
    for (unsigned long long c : q.cells) {
        ASSERT_EQ(a.quasiPersistentGroupOf(c), 0) << c;
        ASSERT_EQ(a.persistentGroupOf(c), -1) << c;
        ASSERT_EQ(a.quasiAbsorptionProbability(c, 0), 1.0) << c;
        ASSERT_EQ(a.expectedAbsorptionTime(c), 0.0) << c;
    }
    // Cells outside end there too, and some on the way out of the box split
    // between it and the sink.
    unsigned long long feeding = 0, boundary = 0;
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        if (a.quasiPersistentGroupOf(c) >= 0)
            continue;
        if (a.quasiAbsorptionProbability(c, 0) > 0.5)
            ++feeding;
        if (a.domicileCount(c) > 1)
            ++boundary;
    }
    EXPECT_GT(feeding, 1000u);
    EXPECT_GT(boundary, 100u);
    expectProbabilitiesSumToOne(a);
    EXPECT_NE(messages.text().find("1 quasi-persistent groups"), std::string::npos) << messages.text();

    // The exact analysis must not hand back the singular solve's numbers.
    MarkovAnalysis e;
    const std::string said = test::messagesOf([&] { e = analyzeMarkovChain(P, exact()); });
    EXPECT_TRUE(e.quasiPersistentGroups().empty());
    ASSERT_FALSE(e.ok());
    ASSERT_EQ(e.failures().size(), 1u);
    EXPECT_EQ(e.failures()[0].firstCell, q.cells.front());
    EXPECT_EQ(e.failures()[0].size, q.cells.size());
    EXPECT_EQ(e.failures()[0].solver, "sparse");
    EXPECT_NE(said.find("failed its checks"), std::string::npos) << said;
    EXPECT_NE(said.find("SOME SOLVES FAILED"), std::string::npos) << said;
}

// Every cell's absorption entries agree to the last bit (NaN times included).
void expectSameEntries(const MarkovAnalysis& a, const MarkovAnalysis& b)
{
    ASSERT_EQ(a.cellCount(), b.cellCount());
    const auto bits = [](double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    };
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        ASSERT_EQ(a.entryCount(c), b.entryCount(c)) << "cell " << c;
        for (std::size_t k = 0; k < a.entryCount(c); ++k) {
            const AbsorptionEntry x = a.entry(c, k), y = b.entry(c, k);
            ASSERT_EQ(x.kind, y.kind) << "cell " << c;
            ASSERT_EQ(x.group, y.group) << "cell " << c;
            ASSERT_EQ(bits(x.probability), bits(y.probability)) << "cell " << c;
            ASSERT_EQ(bits(x.conditionalTime), bits(y.conditionalTime)) << "cell " << c;
        }
        ASSERT_EQ(bits(a.expectedAbsorptionTime(c)), bits(b.expectedAbsorptionTime(c))) << "cell " << c;
        ASSERT_EQ(a.persistentGroupOf(c), b.persistentGroupOf(c)) << "cell " << c;
        ASSERT_EQ(a.quasiPersistentGroupOf(c), b.quasiPersistentGroupOf(c)) << "cell " << c;
    }
}

TEST(Markov, ResultsDoNotDependOnThreadCount)
{
    NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    GCM gcm(&brake, {0.0, 0.0}, {4.0, 4.0}, {40u, 40u}, 3);
    ScopedMessageStream quiet(nullptr);
    gcm.init();
    const TransitionMatrix P = transitionMatrix(gcm.cellStateSpace);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const MarkovAnalysis one = analyzeMarkovChain(P);
    omp_set_num_threads(4);
    const MarkovAnalysis four = analyzeMarkovChain(P);
    omp_set_num_threads(saved);
    EXPECT_EQ(one.persistentGroups(), four.persistentGroups());
    expectSameEntries(one, four);
    ASSERT_EQ(one.quasiPersistentGroups().size(), four.quasiPersistentGroups().size());
    for (std::size_t q = 0; q < one.quasiPersistentGroups().size(); ++q)
        EXPECT_EQ(one.quasiPersistentGroups()[q].escapeRate, four.quasiPersistentGroups()[q].escapeRate);
}

// A ring of L cells 1 -> 2 -> ... -> L -> 1 whose cell 1 leaks eps to the sink,
// fed by cell L + 1 (half to the ring, half to the sink).
TransitionMatrix leakyRing(unsigned long long L, double eps)
{
    std::vector<Row> rows(L + 2);
    rows[0] = {{0, 1.0}};
    rows[1] = {{2, 1.0 - eps}, {0, eps}};
    for (unsigned long long i = 2; i < L; ++i)
        rows[i] = {{i + 1, 1.0}};
    rows[L] = {{1, 1.0}};
    rows[L + 1] = {{1, 0.5}, {0, 0.5}};
    return matrix(rows);
}

void expectQuasiRing(const MarkovAnalysis& a, unsigned long long L, double eps)
{
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a.persistentGroups().size(), 1u);
    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    const QuasiPersistentGroup& q = a.quasiPersistentGroups()[0];
    ASSERT_EQ(q.cells.size(), L);
    EXPECT_EQ(q.cells.front(), 1u);
    EXPECT_EQ(q.period, L);
    // Exact quasi-stationary rate 1 - (1 - eps)^(1/L); the estimate eps / L is
    // right to first order in eps.
    const double exactRate = -std::expm1(std::log1p(-eps) / static_cast<double>(L));
    EXPECT_NEAR(q.escapeRate, exactRate, 1e-6 * exactRate);
    EXPECT_NEAR(q.expectedExitTime, 1.0 / exactRate, 1e-6 / exactRate);
    ASSERT_EQ(q.exitDistribution.size(), 1u);
    EXPECT_EQ(q.exitDistribution[0].kind, TargetKind::Persistent);
    EXPECT_EQ(q.exitDistribution[0].group, 0u);
    EXPECT_DOUBLE_EQ(q.exitDistribution[0].probability, 1.0);
    // The ring's cells are in the quasi-persistent group, not in a persistent one.
    for (unsigned long long c = 1; c <= L; ++c) {
        EXPECT_EQ(a.persistentGroupOf(c), -1);
        EXPECT_EQ(a.quasiPersistentGroupOf(c), 0);
        EXPECT_EQ(a.quasiAbsorptionProbability(c, 0), 1.0);
        EXPECT_EQ(a.expectedAbsorptionTime(c), 0.0);
    }
    // The feeding cell ends half in the sink, half in the quasi-persistent group.
    EXPECT_EQ(a.absorptionProbability(L + 1, 0), 0.5);
    EXPECT_EQ(a.quasiAbsorptionProbability(L + 1, 0), 0.5);
    EXPECT_EQ(a.quasiConditionalAbsorptionTime(L + 1, 0), 1.0);
    EXPECT_EQ(a.domicileCount(L + 1), 2u);
    const std::vector<AbsorptionEntry> entries(a.absorption(L + 1).begin(), a.absorption(L + 1).end());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, TargetKind::Persistent);
    EXPECT_EQ(entries[1].kind, TargetKind::QuasiPersistent);
}

// What a file keeps of an analysis, read through the public interface as the
// HDF5 writer reads it.
StoredMarkovArrays stored(const MarkovAnalysis& a)
{
    StoredMarkovArrays s;
    const std::size_t P = a.persistentGroups().size();
    s.rowStart.push_back(0);
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        for (const AbsorptionEntry& e : a.absorption(c)) {
            s.target.push_back(static_cast<std::uint32_t>(e.kind == TargetKind::Persistent ? e.group : P + e.group));
            s.probability.push_back(e.probability);
            s.conditionalTime.push_back(e.conditionalTime);
        }
        s.rowStart.push_back(s.target.size());
    }
    s.groupStart.push_back(0);
    for (const std::vector<unsigned long long>& g : a.persistentGroups()) {
        s.groupCells.insert(s.groupCells.end(), g.begin(), g.end());
        s.groupStart.push_back(s.groupCells.size());
    }
    s.periods.assign(a.periods().begin(), a.periods().end());
    s.quasiPersistentGroups = a.quasiPersistentGroups().size();
    return s;
}

TEST(Markov, StoredAnalysisAnswersAsTheOriginal)
{
    // Persistent and quasi-persistent groups, boundary cells, a cell of each kind.
    const MarkovAnalysis a = quietAnalysis(leakyRing(12, 1e-9));
    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    const MarkovAnalysis b = MarkovAnalysis::fromStored(stored(a));
    EXPECT_EQ(b.persistentGroups(), a.persistentGroups());
    EXPECT_EQ(b.periods(), a.periods());
    // Quasi-persistent groups by number only.
    ASSERT_EQ(b.quasiPersistentGroups().size(), 1u);
    EXPECT_TRUE(b.quasiPersistentGroups()[0].cells.empty());
    EXPECT_TRUE(std::isnan(b.quasiPersistentGroups()[0].escapeRate));
    EXPECT_TRUE(b.ok());
    ASSERT_EQ(b.cellCount(), a.cellCount());
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        EXPECT_EQ(b.persistentGroupOf(c), a.persistentGroupOf(c)) << c;
        EXPECT_EQ(b.quasiPersistentGroupOf(c), -1) << c;
        EXPECT_EQ(b.mostProbablePersistentGroup(c), a.mostProbablePersistentGroup(c)) << c;
        EXPECT_EQ(b.domicileCount(c), a.domicileCount(c)) << c;
        EXPECT_EQ(b.absorptionProbability(c, 0), a.absorptionProbability(c, 0)) << c;
        EXPECT_EQ(b.quasiAbsorptionProbability(c, 0), a.quasiAbsorptionProbability(c, 0)) << c;
        // The time is stored divided by the probability and multiplied back: an ulp or two.
        EXPECT_NEAR(b.expectedAbsorptionTime(c), a.expectedAbsorptionTime(c), 1e-15 * a.expectedAbsorptionTime(c))
            << c;
    }
    // Empty: no cells; the queries refuse any cell.
    EXPECT_THROW(MarkovAnalysis().persistentGroupOf(0), std::out_of_range);
}

// Each cell's entries come back as given, whichever way the table keeps them:
// one entry of probability 1 beside the cell, anything else listed (one entry
// an ulp below 1 included), groups as their cells.
TEST(Markov, StoredAnalysisKeepsEveryEntryAsGiven)
{
    const double belowOne = std::nextafter(1.0, 0.0);
    struct StoredRow {
        std::vector<std::uint32_t> target;
        std::vector<double> probability, conditionalTime;
    };
    // Cells 0 and 1 are the groups; targets 0, 1 persistent, 2 quasi-persistent (cell 5).
    const std::vector<StoredRow> rows{
        {{0}, {1.0}, {0.0}},
        {{1}, {1.0}, {0.0}},
        {{1}, {1.0}, {7.5}},
        {{0}, {belowOne}, {3.0}},
        {{0, 1, 2}, {0.25, 0.5, 0.125}, {1.0, 2.0, 4.0}},
        {{2}, {1.0}, {0.0}},
        {{}, {}, {}},
    };
    StoredMarkovArrays s;
    s.rowStart = {0};
    for (const StoredRow& r : rows) {
        s.target.insert(s.target.end(), r.target.begin(), r.target.end());
        s.probability.insert(s.probability.end(), r.probability.begin(), r.probability.end());
        s.conditionalTime.insert(s.conditionalTime.end(), r.conditionalTime.begin(), r.conditionalTime.end());
        s.rowStart.push_back(s.target.size());
    }
    s.groupStart = {0, 1, 2};
    s.groupCells = {0, 1};
    s.periods = {1, 1};
    s.quasiPersistentGroups = 1;
    s.quasiStart = {0, 1};
    s.quasiCells = {5};
    s.quasiPeriods = {1};
    s.quasiEscapeRates = {1e-7};
    const MarkovAnalysis a = MarkovAnalysis::fromStored(s);
    ASSERT_EQ(a.cellCount(), rows.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
        SCOPED_TRACE(c);
        const StoredRow& r = rows[c];
        ASSERT_EQ(a.entryCount(c), r.target.size());
        double time = 0.0;
        for (std::size_t k = 0; k < r.target.size(); ++k) {
            const AbsorptionEntry e = a.entry(c, k);
            EXPECT_EQ(e.kind == TargetKind::Persistent ? e.group : 2 + e.group, r.target[k]);
            EXPECT_EQ(e.probability, r.probability[k]);
            EXPECT_DOUBLE_EQ(e.conditionalTime, r.conditionalTime[k]);
            time += r.probability[k] * r.conditionalTime[k];
        }
        EXPECT_DOUBLE_EQ(a.expectedAbsorptionTime(c), time);
    }
    EXPECT_EQ(a.persistentGroupOf(1), 1);
    EXPECT_EQ(a.persistentGroupOf(2), -1);
    EXPECT_EQ(a.quasiPersistentGroupOf(5), 0);
    EXPECT_EQ(a.quasiPersistentGroupOf(4), -1);
    EXPECT_EQ(a.absorptionProbability(3, 0), belowOne);
    EXPECT_EQ(a.mostProbablePersistentGroup(4), 1);
    EXPECT_EQ(a.mostProbablePersistentGroup(6), -1);
    EXPECT_EQ(a.domicileCount(6), 0u);
}

TEST(Markov, StoredAnalysisRefusesArraysThatDoNotFit)
{
    // Cell 0 the sink's group, cell 1 persistent group 1, cell 2 split between
    // them, cell 3 in quasi-persistent group 0.
    StoredMarkovArrays good;
    good.rowStart = {0, 1, 2, 4, 5};
    good.target = {0, 1, 0, 1, 2};
    good.probability = {1.0, 1.0, 0.25, 0.75, 1.0};
    good.conditionalTime = {0.0, 0.0, 1.0, 1.0, 0.0};
    good.groupStart = {0, 1, 2};
    good.groupCells = {0, 1};
    good.periods = {1, 1};
    good.quasiPersistentGroups = 1;
    // Its mass leaves for persistent group 1 after 3 steps.
    good.exitStart = {0, 1};
    good.exitTarget = {1};
    good.exitProbability = {1.0};
    good.exitConditionalTime = {3.0};
    const MarkovAnalysis stored = MarkovAnalysis::fromStored(good);
    EXPECT_EQ(stored.domicileCount(2), 2u);
    ASSERT_EQ(stored.quasiPersistentGroups()[0].exitDistribution.size(), 1u);
    const AbsorptionEntry exit = stored.quasiPersistentGroups()[0].exitDistribution[0];
    EXPECT_EQ(exit.kind, TargetKind::Persistent);
    EXPECT_EQ(exit.group, 1u);
    EXPECT_EQ(exit.probability, 1.0);
    EXPECT_EQ(exit.conditionalTime, 3.0);
    const std::vector<std::pair<std::function<void(StoredMarkovArrays&)>, std::string>> cases{
        {[](StoredMarkovArrays& s) { s.rowStart = {0}; }, "do not fit together"},
        {[](StoredMarkovArrays& s) { s.rowStart.back() = 4; }, "do not fit together"},
        {[](StoredMarkovArrays& s) { s.conditionalTime.pop_back(); }, "do not fit together"},
        {[](StoredMarkovArrays& s) { s.rowStart = {0, 2, 1, 4, 5}; }, "starts decrease"},
        {[](StoredMarkovArrays& s) { s.target[3] = 3; }, "names group 3"},
        {[](StoredMarkovArrays& s) { s.target = {0, 1, 1, 0, 2}; }, "do not increase"},
        {[](StoredMarkovArrays& s) { s.probability[2] = 0.0; }, "not positive"},
        {[](StoredMarkovArrays& s) { s.probability[2] = NAN; }, "not positive"},
        {[](StoredMarkovArrays& s) { s.groupCells[1] = 4; }, "lists cell 4"},
        {[](StoredMarkovArrays& s) { s.groupCells[1] = 0; }, "cell 0 is in two groups"},
        // A group's cell ends in its own group alone.
        {[](StoredMarkovArrays& s) { s.groupCells[1] = 2; }, "cell 2 of group 1 has absorption entries other"},
        {[](StoredMarkovArrays& s) { s.target[1] = 0; }, "cell 1 of group 1 has absorption entries other"},
        {[](StoredMarkovArrays& s) { s.probability[1] = 0.5; }, "cell 1 of group 1 has absorption entries other"},
        {[](StoredMarkovArrays& s) { s.conditionalTime[1] = 2.0; }, "cell 1 of group 1 has absorption entries other"},
        {[](StoredMarkovArrays& s) { s.groupStart = {0, 2, 1}; }, "do not fit their cells"},
        {[](StoredMarkovArrays& s) { s.periods.pop_back(); }, "do not fit their cells"},
        {[](StoredMarkovArrays& s) { s.quasiPersistentGroups = 3; }, "3 quasi-persistent and 2 persistent groups outnumber the 4 cells"},
        {[](StoredMarkovArrays& s) { s.exitStart = {0, 2}; }, "exit distributions do not fit"},
        {[](StoredMarkovArrays& s) { s.exitConditionalTime.clear(); }, "exit distributions do not fit"},
        {[](StoredMarkovArrays& s) { s.exitTarget = {2}; }, "group 0's exit names group 2"},
        {[](StoredMarkovArrays& s) { s.exitTarget = {3}; }, "group 0's exit names group 3"},
        {[](StoredMarkovArrays& s) { s.exitProbability = {0.0}; }, "exit probability outside (0, 1]"},
        {[](StoredMarkovArrays& s) { s.exitProbability = {NAN}; }, "exit probability outside (0, 1]"},
    };
    for (const auto& [spoil, expected] : cases) {
        StoredMarkovArrays s = good;
        spoil(s);
        try {
            MarkovAnalysis::fromStored(s);
            ADD_FAILURE() << "accepted, expected: " << expected;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

// Two leaky cells found in the opposite order of their numbers: the search
// from cell 1 completes cell 3 before cell 2, so the quasi-persistent groups
// are renumbered by smallest cell at the end and cell 1's entries put back in
// their order, which the queries' search relies on.
TEST(Markov, QuasiPersistentGroupsRenumberedKeepEachCellsEntriesInOrder)
{
    const double leak = 1e-9;
    const MarkovAnalysis a = quietAnalysis(matrix({{{0, 1.0}},
                                                   {{3, 0.7}, {2, 0.3}},
                                                   {{2, 1.0 - leak}, {0, leak}},
                                                   {{3, 1.0 - leak}, {0, leak}}}));
    ASSERT_EQ(a.quasiPersistentGroups().size(), 2u);
    EXPECT_EQ(a.quasiPersistentGroups()[0].cells, (std::vector<unsigned long long>{2}));
    EXPECT_EQ(a.quasiPersistentGroups()[1].cells, (std::vector<unsigned long long>{3}));
    EXPECT_EQ(a.quasiPersistentGroupOf(2), 0);
    EXPECT_EQ(a.quasiPersistentGroupOf(3), 1);
    ASSERT_EQ(a.entryCount(1), 2u);
    EXPECT_EQ(a.entry(1, 0).group, 0u);
    EXPECT_EQ(a.entry(1, 1).group, 1u);
    EXPECT_EQ(a.quasiAbsorptionProbability(1, 0), 0.3);
    EXPECT_EQ(a.quasiAbsorptionProbability(1, 1), 0.7);
    EXPECT_EQ(a.quasiConditionalAbsorptionTime(1, 0), 1.0);
    EXPECT_EQ(a.absorptionProbability(1, 0), 0.0);
}

TEST(Markov, QuasiPersistentRingDense)
{
    expectQuasiRing(quietAnalysis(leakyRing(50, 1e-9)), 50, 1e-9);
}

TEST(Markov, QuasiPersistentRingSparse)
{
    expectQuasiRing(quietAnalysis(leakyRing(1000, 1e-12)), 1000, 1e-12);
}

TEST(Markov, QuasiPersistentEscapeFarBelowRounding)
{
    // eps = 1e-30 vanishes in 1 - eps, but the escape is summed, not subtracted.
    const MarkovAnalysis a = quietAnalysis(leakyRing(30, 1e-30));
    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    EXPECT_NEAR(a.quasiPersistentGroups()[0].escapeRate, 1e-30 / 30, 1e-12 * 1e-30 / 30);
}

TEST(Markov, QuasiPersistentSingleCell)
{
    // Cell 1 stays with 1 - 1e-8 and leaks to the absorbing cell 2.
    const MarkovAnalysis a = quietAnalysis(matrix({{{0, 1.0}}, {{1, 1.0 - 1e-8}, {2, 1e-8}}, {{2, 1.0}}}));
    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    EXPECT_EQ(a.quasiPersistentGroups()[0].cells, std::vector<unsigned long long>{1});
    EXPECT_EQ(a.quasiPersistentGroups()[0].period, 1u);
    EXPECT_EQ(a.quasiPersistentGroups()[0].escapeRate, 1e-8);
    EXPECT_EQ(a.quasiPersistentGroups()[0].exitDistribution[0].group, 1u);
    // Exact analysis: no quasi-persistent group, the cell ends in cell 2 after 1e8 steps.
    const MarkovAnalysis e = quietAnalysis(matrix({{{0, 1.0}}, {{1, 1.0 - 1e-8}, {2, 1e-8}}, {{2, 1.0}}}), exact());
    EXPECT_TRUE(e.quasiPersistentGroups().empty());
    EXPECT_EQ(e.absorptionProbability(1, 1), 1.0);
    EXPECT_NEAR(e.expectedAbsorptionTime(1), 1e8, 1e-7);
}

// Two quasi-persistent groups, one leaking into the other: the sink 0 and the
// absorbing cells 1 and 2; Q1 = {3, 4} a leaky 2-cycle whose escape goes to 2,
// to Q2 = {5} directly and through cell 6; Q2 leaks to 1 and the sink. The
// final exit distributions against a dense solve: Q1's quasi-stationary
// distribution (the left eigenvector of its block) carried by the exact chain's
// absorption probabilities of the cells it escapes to.
TEST(Markov, ExitDistributionsFollowedToPersistentGroupsAgainstDenseSolve)
{
    const std::vector<Row> rows{{{0, 1.0}},
                                {{1, 1.0}},
                                {{2, 1.0}},
                                {{3, 0.005}, {4, 0.99}, {5, 0.005}},
                                {{3, 0.98}, {4, 0.01}, {6, 0.006}, {2, 0.004}},
                                {{5, 0.995}, {1, 0.003}, {0, 0.002}},
                                {{1, 0.5}, {2, 0.3}, {5, 0.2}},
                                {{3, 0.5}, {6, 0.25}, {1, 0.25}}};
    const TransitionMatrix P = matrix(rows);
    MarkovOptions options;
    options.quasiPersistentThreshold = 50.0;
    const MarkovAnalysis a = quietAnalysis(P, options);
    ASSERT_EQ(a.persistentGroups().size(), 3u);
    ASSERT_EQ(a.quasiPersistentGroups().size(), 2u);
    EXPECT_EQ(a.quasiPersistentGroups()[0].cells, (std::vector<unsigned long long>{3, 4}));
    EXPECT_EQ(a.quasiPersistentGroups()[1].cells, std::vector<unsigned long long>{5});
    // Q1's own exit distribution names Q2, which the final one follows on.
    const std::vector<AbsorptionEntry>& raw = a.quasiPersistentGroups()[0].exitDistribution;
    EXPECT_TRUE(std::any_of(raw.begin(), raw.end(), [](const AbsorptionEntry& e) {
        return e.kind == TargetKind::QuasiPersistent && e.group == 1;
    }));

    // The exact chain: (I - Q) X = R over the transient cells 3..7.
    const arma::uword T = 5;
    arma::mat Q(T, T, arma::fill::zeros), R(T, 3, arma::fill::zeros);
    for (arma::uword i = 0; i < T; ++i)
        for (const auto& [j, p] : rows[i + 3])
            (j >= 3 ? Q(i, j - 3) : R(i, j)) += p;
    const arma::mat X = arma::solve(arma::eye(T, T) - Q, R);
    // Q1: the left eigenvector of its block for the largest eigenvalue.
    arma::cx_vec values;
    arma::cx_mat vectors;
    arma::eig_gen(values, vectors, Q.submat(0, 0, 1, 1).t());
    const arma::uword top = arma::index_max(arma::real(values));
    arma::vec nu = arma::abs(arma::real(vectors.col(top)));
    nu /= arma::accu(nu);
    EXPECT_NEAR(a.quasiPersistentGroups()[0].escapeRate, 1.0 - values(top).real(), 1e-13);
    arma::rowvec flow(3, arma::fill::zeros);
    for (arma::uword l = 0; l < 2; ++l)
        for (const auto& [j, p] : rows[l + 3]) {
            if (j < 3)
                flow(j) += nu(l) * p;
            else if (j > 4)
                flow += nu(l) * p * X.row(j - 3);
        }
    flow /= arma::accu(flow);

    const std::vector<std::vector<ExitShare>> exits = finalExitDistributions(a);
    ASSERT_EQ(exits.size(), 2u);
    const auto dense = [](const std::vector<ExitShare>& shares) {
        std::vector<double> p(3, 0.0);
        for (const ExitShare& e : shares)
            p.at(e.group) = e.probability;
        return p;
    };
    const std::vector<double> q1 = dense(exits[0]), q2 = dense(exits[1]);
    for (arma::uword g = 0; g < 3; ++g) {
        EXPECT_NEAR(q1[g], flow(g), 1e-13) << g;
        // Q2 is one cell: its exit is its row's escape, which the exact chain gives cell 5 too.
        EXPECT_NEAR(q2[g], X(2, g), 1e-13) << g;
    }
    EXPECT_EQ(exits[1].size(), 2u);  // the sink and cell 1, never cell 2

    // Cell 7 starts there, and more than half of the mass ends in the sink
    // through the two groups only when Q1's exit is followed on through Q2.
    std::vector<Row> leaky = rows;
    leaky[4] = {{3, 0.98}, {4, 0.01}, {5, 0.01}};
    leaky[5] = {{5, 0.995}, {0, 0.005}};
    leaky[7] = {{3, 1.0}};
    AttractorAnalysis none;
    addMarkovWarnings(quietAnalysis(matrix(leaky), options), none);
    ASSERT_EQ(none.warnings.size(), 1u);
    EXPECT_NE(none.warnings[0].find("ends in the sink through quasi-persistent groups"), std::string::npos);

    // Without the exit distributions (a stored analysis of an older file) nothing is claimed.
    StoredMarkovArrays bare;
    bare.rowStart = {0, 1, 2};
    bare.target = {0, 1};
    bare.probability = {1.0, 1.0};
    bare.conditionalTime = {0.0, 0.0};
    bare.groupStart = {0, 1};
    bare.groupCells = {0};
    bare.periods = {1};
    bare.quasiPersistentGroups = 1;
    const std::vector<std::vector<ExitShare>> unknown = finalExitDistributions(MarkovAnalysis::fromStored(bare));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_TRUE(unknown[0].empty());
}

// A walk on an n x n lattice, cell 1 + x + n y, drifting to the corner (0, 0):
// right and up with rho / 4, left and down with 1 / 4, a blocked move stays. The
// far corner leaks eps to the sink. The walk is reversible with stationary
// distribution rho^(x + y) / S^2, S = sum_{k < n} rho^k, so the escape rate is
// eps rho^(2n - 2) / S^2, some 1e-30 for rho = 0.5, far below the bulk's entries.
TransitionMatrix leakyLattice(unsigned long long n, double rho, double eps)
{
    std::vector<Row> rows(n * n + 1);
    rows[0] = {{0, 1.0}};
    for (unsigned long long y = 0; y < n; ++y)
        for (unsigned long long x = 0; x < n; ++x) {
            const unsigned long long c = 1 + x + n * y;
            Row& row = rows[c];
            double stay = 1.0;
            const auto move = [&](bool open, unsigned long long to, double p) {
                if (open) {
                    row.push_back({to, p});
                    stay -= p;
                }
            };
            move(x + 1 < n, c + 1, rho / 4);
            move(y + 1 < n, c + n, rho / 4);
            move(x > 0, c - 1, 0.25);
            move(y > 0, c - n, 0.25);
            if (x + 1 == n && y + 1 == n) {
                row.push_back({0, eps});
                stay -= eps;
            }
            row.push_back({c, stay});
        }
    return matrix(rows);
}

TEST(Markov, QuasiPersistentLatticeEscapeRate)
{
    // Fast and slow mixing (the sweeps for the 1600-cell component take
    // hundreds to a thousand iterations). The closed form is the rate to first
    // order in eps; the quasi-stationary rate 1 - lambda lies below it by a few
    // eps relative (-2.8e-6, -3.8e-6, -4.1e-6 for lattices of 6, 6 and 10 cells
    // a side at rho 0.5, 0.95, 0.8, by a power iteration in 60 digits).
    const unsigned long long n = 40;
    const double eps = 1e-6;
    for (double rho : {0.5, 0.8, 0.95}) {
        const MarkovAnalysis a = quietAnalysis(leakyLattice(n, rho, eps));
        ASSERT_TRUE(a.ok()) << rho;
        ASSERT_EQ(a.quasiPersistentGroups().size(), 1u) << rho;
        ASSERT_EQ(a.quasiPersistentGroups()[0].cells.size(), n * n) << rho;
        const double S = (1.0 - std::pow(rho, n)) / (1.0 - rho);
        const double rate = eps * std::pow(rho, 2.0 * (n - 1)) / (S * S);
        EXPECT_LT(a.quasiPersistentGroups()[0].escapeRate, rate) << rho;
        EXPECT_GT(a.quasiPersistentGroups()[0].escapeRate, rate * (1.0 - 1e-5)) << rho;
    }
}

TEST(Markov, ExactAnalysisOfAModerateLeak)
{
    // Threshold infinity: the leaky ring with eps = 1e-4 is solved exactly.
    const MarkovAnalysis a = quietAnalysis(leakyRing(20, 1e-4), exact());
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a.quasiPersistentGroups().empty());
    for (unsigned long long c = 1; c <= 21; ++c)
        EXPECT_NEAR(a.absorptionProbability(c, 0), 1.0, 1e-12);
    // From cell 1: a geometric number of turns, each of 20 steps but the last of 1.
    EXPECT_NEAR(a.expectedAbsorptionTime(1), 1.0 + 20.0 * (1.0 - 1e-4) / 1e-4, 1e-6);
}

TEST(Markov, SingularSolveIsReportedNotReturned)
{
    // eps = 1e-20 leaves I - P_CC exactly singular in double precision; the exact
    // analysis must say so rather than hand back numbers.
    std::ostringstream messages;
    MarkovAnalysis a;
    {
        ScopedMessageStream capture(&messages);
        a = analyzeMarkovChain(leakyRing(10, 1e-20), exact());
    }
    EXPECT_FALSE(a.ok());
    ASSERT_EQ(a.failures().size(), 1u);
    EXPECT_EQ(a.failures()[0].firstCell, 1u);
    EXPECT_EQ(a.failures()[0].size, 10u);
    EXPECT_EQ(a.failures()[0].solver, "dense");
    EXPECT_NE(messages.str().find("failed its checks"), std::string::npos) << messages.str();
    // With the default threshold the ring is a quasi-persistent group instead.
    const MarkovAnalysis q = quietAnalysis(leakyRing(10, 1e-20));
    EXPECT_TRUE(q.ok());
    EXPECT_EQ(q.quasiPersistentGroups().size(), 1u);
}

TEST(Markov, FailedSparseSolveWithoutEscapeRateIsReported)
{
    // A ring whose leak of 1e-300 vanishes from its diagonal (1 + 1e-300 = 1):
    // I - P_CC is exactly singular and SuperLU finds no solution. With one
    // sweep the escape rate has not converged, so the solve's exit times were
    // to decide; without a solution the component is taken as quasi-persistent
    // at the sweeps' estimate and the failure reported (this once threw an
    // index error out of the analysis).
    MarkovOptions o;
    o.maxSweeps = 1;
    o.denseLimit = 2;
    std::vector<Row> rows{{{0, 1.0}}, {{2, 1.0 - 1e-300}, {0, 1e-300}}};
    for (unsigned long long i = 2; i < 300; ++i)
        rows.push_back({{i + 1, 1.0}});
    rows.push_back({{1, 1.0}});
    MarkovAnalysis a;
    const std::string said = test::messagesOf([&] { a = analyzeMarkovChain(matrix(rows), o); });
    ASSERT_EQ(a.failures().size(), 1u);
    EXPECT_EQ(a.failures()[0].solver, "escape-rate");
    EXPECT_NE(a.failures()[0].reason.find("found no solution"), std::string::npos) << a.failures()[0].reason;
    ASSERT_EQ(a.quasiPersistentGroups().size(), 1u);
    EXPECT_EQ(a.quasiPersistentGroups()[0].cells.size(), 300u);
    EXPECT_NEAR(a.quasiPersistentGroups()[0].escapeRate, 1e-300 / 300, 1e-12 * 1e-300 / 300);
    EXPECT_NE(said.find("SOME SOLVES FAILED"), std::string::npos) << said;
}

TEST(Markov, DeepChainsNeedNoRecursion)
{
    const unsigned long long n = 1000000;
    {
        // A path 1 -> 2 -> ... -> n - 1 -> sink: a million single-cell components.
        TransitionMatrix P;
        P.rowStart.push_back(0);
        for (unsigned long long i = 0; i < n; ++i) {
            P.column.push_back(static_cast<std::uint32_t>(i == 0 || i + 1 == n ? 0 : i + 1));
            P.probability.push_back(1.0);
            P.rowStart.push_back(P.column.size());
        }
        const MarkovAnalysis a = quietAnalysis(P);
        ASSERT_EQ(a.persistentGroups().size(), 1u);
        EXPECT_EQ(a.expectedAbsorptionTime(1), static_cast<double>(n - 1));
        EXPECT_EQ(a.absorptionProbability(1, 0), 1.0);
    }
    {
        // A cycle through a million cells: one persistent group of period n - 1.
        TransitionMatrix P;
        P.rowStart.push_back(0);
        for (unsigned long long i = 0; i < n; ++i) {
            P.column.push_back(static_cast<std::uint32_t>(i == 0 ? 0 : (i + 1 == n ? 1 : i + 1)));
            P.probability.push_back(1.0);
            P.rowStart.push_back(P.column.size());
        }
        const MarkovAnalysis a = quietAnalysis(P);
        ASSERT_EQ(a.persistentGroups().size(), 2u);
        EXPECT_EQ(a.persistentGroups()[1].size(), n - 1);
        EXPECT_EQ(a.periods()[1], n - 1);
    }
}

TEST(Markov, ErrorsNameTheProblem)
{
    const auto message = [](const auto& call) {
        try {
            ScopedMessageStream quiet(nullptr);
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    // An empty grid.
    CellStateSpace empty;
    EXPECT_NE(message([&] { analyzeMarkovChain(empty); }).find("empty"), std::string::npos);
    // A grid that is not initialised, and one initialised for the simple mapping.
    Baker baker;
    CellStateSpace fresh(&baker, {0.5, 0.5}, {1.0, 1.0}, {4u, 4u});
    EXPECT_NE(message([&] { analyzeMarkovChain(fresh); }).find("not GCM-initialised"), std::string::npos);
    CellStateSpace scm(&baker, {0.5, 0.5}, {1.0, 1.0}, {4u, 4u});
    {
        ScopedMessageStream quiet(nullptr);
        ASSERT_TRUE(scm.initializeCells(CellMode::SCM, 1));
    }
    EXPECT_NE(message([&] { analyzeMarkovChain(scm); }).find("not GCM-initialised"), std::string::npos);
    // Bad matrices.
    EXPECT_NE(message([&] { analyzeMarkovChain(TransitionMatrix{}); }).find("empty"), std::string::npos);
    TransitionMatrix bad = matrix({{{0, 1.0}}, {{1, 0.5}, {0, 0.4}}});
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("sums to"), std::string::npos);
    bad = matrix({{{0, 1.0}}, {{5, 1.0}}});
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("out of range"), std::string::npos);
    bad = matrix({{{0, 1.0}}, {{1, NAN}}});
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("not finite"), std::string::npos);
    bad = matrix({{{0, 1.0}}, {{1, 1.5}, {0, -0.5}}});
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("negative"), std::string::npos);
    bad = matrix({{{0, 1.0}}, {{1, 1.0}}});
    bad.rowStart.back() = 7;
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("rowStart"), std::string::npos);
    bad = matrix({{{0, 1.0}}, {}});
    EXPECT_NE(message([&] { analyzeMarkovChain(bad); }).find("sums to 0"), std::string::npos);
    // Queries out of range.
    const MarkovAnalysis a = quietAnalysis(gamblersRuin(4));
    EXPECT_THROW(a.absorptionProbability(5, 0), std::out_of_range);
    EXPECT_THROW(a.absorptionProbability(1, 2), std::out_of_range);
}

// Grids that cannot be analysed give an exception that says why, from the
// transition matrix, from the analysis and from the image writer's side.
TEST(Markov, GridFailuresAreClearErrors)
{
    const auto error = [](const auto& call) {
        try {
            ScopedMessageStream quiet(nullptr);
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("another exception");
        }
        return std::string("no exception");
    };
    NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    const auto says = [](const std::string& text, const char* what) {
        return text.find(what) != std::string::npos ? testing::AssertionSuccess()
                                                    : testing::AssertionFailure() << text;
    };

    // A GCM before its init: its grid has no cells.
    GCM fresh = brakeGcm(brake, 10);
    std::string text = error([&] { analyzeMarkovChain(fresh.cellStateSpace); });
    EXPECT_TRUE(says(text, "the grid is empty"));
    EXPECT_TRUE(says(text, "GCM::init"));
    EXPECT_TRUE(says(error([&] { transitionMatrix(fresh.cellStateSpace); }), "the grid is empty"));
    // A grid with no cells besides the sink, GCM-initialised.
    GCM none(&brake, {0.0, 0.0}, {4.0, 4.0}, {0u, 7u}, 4);
    {
        ScopedMessageStream quiet(nullptr);
        none.init();
    }
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(none.cellStateSpace); }), "no cells besides the sink"));
    // A grid constructed but not initialised, and one initialised for the simple mapping.
    CellStateSpace bare(&brake, {0.0, 0.0}, {4.0, 4.0}, {5u, 5u});
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(bare); }), "not GCM-initialised"));
    SCM scm(&brake, {0.0, 0.0}, {4.0, 4.0}, {5u, 5u});
    {
        ScopedMessageStream quiet(nullptr);
        scm.init();
    }
    text = error([&] { analyzeMarkovChain(scm.cellStateSpace); });
    EXPECT_TRUE(says(text, "not GCM-initialised"));
    EXPECT_TRUE(says(text, "cell 0 has no transition probabilities"));
    // A GCM grid whose records were damaged afterwards.
    GCM gcm = brakeGcm(brake, 5);
    {
        ScopedMessageStream quiet(nullptr);
        gcm.init();
    }
    GCM lost = gcm;
    lost.cellStateSpace.cells.pop_back();
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(lost.cellStateSpace); }), "not GCM-initialised"));
    GCM cleared = gcm;
    cleared.cellStateSpace.cells[7].gcm.imageCells.clear();
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(cleared.cellStateSpace); }), "cell 7 has no transition"));
    GCM uneven = gcm;
    uneven.cellStateSpace.cells[3].gcm.imageProbabilities.push_back(0.0);
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(uneven.cellStateSpace); }), "cell 3 has no transition"));
    GCM outside = gcm;
    outside.cellStateSpace.cells[4].gcm.imageCells[0] = 1000;
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(outside.cellStateSpace); }), "out of range"));
    GCM unnormalised = gcm;
    unnormalised.cellStateSpace.cells[4].gcm.imageProbabilities[0] += 0.25;
    EXPECT_TRUE(says(error([&] { analyzeMarkovChain(unnormalised.cellStateSpace); }), "row 4 sums to"));
    // The intact grid is fine, and an image needs the analysis of that grid.
    MarkovAnalysis a;
    EXPECT_EQ(error([&] { a = analyzeMarkovChain(gcm.cellStateSpace); }), "no exception");
    const test::TemporaryDirectory directory;
    const std::string file = (directory.path() / "markov.jpg").string();
    std::string said = test::messagesOf([&] { EXPECT_FALSE(writeMarkovJpeg(file, fresh.cellStateSpace, a)); });
    EXPECT_TRUE(says(said, "Cannot write the Markov-chain image"));
    said = test::messagesOf([&] { EXPECT_FALSE(writeMarkovJpeg(file, gcm.cellStateSpace, MarkovAnalysis{})); });
    EXPECT_TRUE(says(said, "Cannot write the Markov-chain image"));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Queries on an empty result are range errors, not crashes.
    const MarkovAnalysis empty;
    EXPECT_EQ(empty.cellCount(), 0u);
    EXPECT_THROW(empty.persistentGroupOf(0), std::out_of_range);
    EXPECT_THROW(empty.absorption(0), std::out_of_range);
    EXPECT_TRUE(markovColors(empty).empty());
}

TEST(Markov, ColoursAndImage)
{
    // 0 sink, 1 absorbing, 2 -> 1 only, 3 -> sink 1/3 and cell 1 2/3 (a boundary
    // cell), 4 and 5 a ring that leaks 1e-12 to cell 1, 6 -> the ring only.
    const MarkovAnalysis chain = quietAnalysis(matrix({{{0, 1.0}},
                                                       {{1, 1.0}},
                                                       {{1, 1.0}},
                                                       {{0, 1.0 / 3.0}, {1, 2.0 / 3.0}},
                                                       {{5, 1.0 - 1e-12}, {1, 1e-12}},
                                                       {{4, 1.0}},
                                                       {{4, 1.0}}}));
    ASSERT_EQ(chain.quasiPersistentGroups().size(), 1u);
    const std::vector<Rgb> c = markovColors(chain);
    ASSERT_EQ(c.size(), 7u);
    const auto brightness = [](Rgb rgb) { return rgb.r + rgb.g + rgb.b; };
    // Transient cells of one domicile in their group's colour, the sink's group grey.
    EXPECT_EQ(c[2], markovGroupColor(1));
    EXPECT_EQ(c[6], markovGroupColor(0, true));
    EXPECT_EQ(markovGroupColor(0), (Rgb{150, 150, 150}));
    EXPECT_NE(markovGroupColor(1), markovGroupColor(2));
    EXPECT_NE(markovGroupColor(0, true), markovGroupColor(0));
    // Persistent cells near black, quasi-persistent ones dark.
    EXPECT_LT(brightness(c[0]), 3 * 64);
    EXPECT_LT(brightness(c[1]), 3 * 64);
    EXPECT_LT(brightness(c[4]), brightness(markovGroupColor(0, true)));
    EXPECT_EQ(c[4], c[5]);
    // The boundary cell in a pale tint of its most probable group's colour.
    EXPECT_GT(c[3].r, markovGroupColor(1).r);
    EXPECT_GT(c[3].g, markovGroupColor(1).g);
    EXPECT_GT(c[3].b, markovGroupColor(1).b);
    EXPECT_GT(brightness(c[3]), 3 * 200);

    NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    GCM gcm(&brake, {0.0, 0.0}, {4.0, 4.0}, {40u, 40u}, 3);
    ScopedMessageStream quiet(nullptr);
    gcm.init();
    const MarkovAnalysis a = analyzeMarkovChain(gcm.cellStateSpace);
    const std::vector<Rgb> colors = markovColors(a);
    ASSERT_EQ(colors.size(), a.cellCount());
    for (const auto& g : a.persistentGroups())
        for (unsigned long long cell : g)
            EXPECT_LT(brightness(colors[cell]), 3 * 64);
    const test::TemporaryDirectory directory;
    const std::filesystem::path file = directory.path() / "markov.jpg";
    ASSERT_TRUE(writeMarkovJpeg(file.string(), gcm.cellStateSpace, a));
    EXPECT_TRUE(test::isJpeg(test::readFile(file)));
    EXPECT_FALSE(writeMarkovJpeg((directory.path() / "other.jpg").string(), gcm.cellStateSpace, a, 0, 2));
    EXPECT_FALSE(writeMarkovJpeg((directory.path() / "missing" / "m.jpg").string(), gcm.cellStateSpace, a));
}

}  // namespace
}  // namespace tessara
