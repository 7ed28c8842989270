// Invariant measures and the transfer spectrum against chains and maps whose answers are known in closed form.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <tessara/analysis/invariant_measure.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/spectrum.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/output.hpp>
#include <tessara/core/system.hpp>
#include <tessara/models/brake.hpp>

using namespace tessara;

namespace {

// A matrix from dense rows over cells 1..n; the sink's row 0 maps to itself.
TransitionMatrix chain(const std::vector<std::vector<double>>& rows)
{
    TransitionMatrix P;
    P.rowStart = {0, 1};
    P.column = {0};
    P.probability = {1.0};
    for (const auto& row : rows) {
        for (std::size_t j = 0; j < row.size(); ++j)
            if (row[j] != 0.0) {
                P.column.push_back(static_cast<std::uint32_t>(j + 1));
                P.probability.push_back(row[j]);
            }
        P.rowStart.push_back(P.column.size());
    }
    return P;
}

// max_j |(pi P)_j - pi_j| over a group, computed from the matrix here.
double invarianceError(const TransitionMatrix& P, const GroupMeasure& g)
{
    std::vector<double> image(g.cells.size(), 0.0);
    for (std::size_t i = 0; i < g.cells.size(); ++i)
        for (auto e = P.rowStart[g.cells[i]]; e < P.rowStart[g.cells[i] + 1]; ++e) {
            const auto it = std::lower_bound(g.cells.begin(), g.cells.end(), P.column[e]);
            image[static_cast<std::size_t>(it - g.cells.begin())] += g.probability[i] * P.probability[e];
        }
    double worst = 0.0;
    for (std::size_t i = 0; i < g.cells.size(); ++i)
        worst = std::max(worst, std::fabs(image[i] - g.probability[i]));
    return worst;
}

class Doubling : public System {
public:
    Doubling() { dim = 1; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const double y = 2.0 * x(0);
        return arma::Col<double>{y - std::floor(y)};
    }
};

class Logistic : public System {
public:
    Logistic() { dim = 1; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        return arma::Col<double>{4.0 * x(0) * (1.0 - x(0))};
    }
};

// Mass of [a, b] under the logistic map's invariant density 1 / (pi sqrt(x (1 - x))).
double arcsineMass(double a, double b)
{
    return 2.0 / M_PI * (std::asin(std::sqrt(b)) - std::asin(std::sqrt(a)));
}

}  // namespace

TEST(InvariantMeasure, DoublingMapIsUniform)
{
    const ScopedMessageStream quiet(nullptr);
    // Every cell's samples land evenly on two cells, so the chain is doubly
    // stochastic and its one persistent group carries the uniform measure.
    const Grid grid({0.5}, {1.0}, {512});
    const TransitionMatrix P = mapTransitions(Doubling(), grid, 8);
    const MarkovAnalysis markov = analyzeMarkovChain(P);
    const std::vector<GroupMeasure> measures = invariantMeasures(P, markov);
    ASSERT_EQ(measures.size(), 2u);  // the sink's and the interval's
    const GroupMeasure& g = measures[1];
    ASSERT_EQ(g.cells.size(), 512u);
    EXPECT_EQ(g.period, 1u);
    EXPECT_TRUE(g.subgroups.empty());
    for (double p : g.probability)
        EXPECT_NEAR(p, 1.0 / 512, 1e-14);
    EXPECT_LE(invarianceError(P, g), 1e-12);
    EXPECT_TRUE(g.accurate());
    EXPECT_EQ(measures[0].probability, std::vector<double>{1.0});
}

TEST(InvariantMeasure, LogisticMapApproachesTheArcsineDensity)
{
    const ScopedMessageStream quiet(nullptr);
    // A large group through the sparse solve: pi P = pi to 1e-12, and the
    // cells' masses near the exact invariant density's.
    const std::uint32_t n = 4000;
    const Grid grid({0.5}, {1.0}, {n});
    const TransitionMatrix P = mapTransitions(Logistic(), grid, 16);
    const MarkovAnalysis markov = analyzeMarkovChain(P);
    const std::vector<GroupMeasure> measures = invariantMeasures(P, markov);
    const auto big = std::max_element(measures.begin(), measures.end(),
                                      [](const auto& a, const auto& b) { return a.cells.size() < b.cells.size(); });
    ASSERT_GT(big->cells.size(), n / 2);
    EXPECT_LE(invarianceError(P, *big), 1e-12);
    EXPECT_LE(big->residual, 1e-12);
    EXPECT_NEAR(std::accumulate(big->probability.begin(), big->probability.end(), 0.0), 1.0, 1e-13);
    double distance = 0.0;  // total variation against the exact cell masses
    std::vector<double> mass(n + 1, 0.0);
    for (std::size_t i = 0; i < big->cells.size(); ++i)
        mass[big->cells[i]] = big->probability[i];
    for (std::uint32_t k = 1; k <= n; ++k)
        distance += std::fabs(mass[k] - arcsineMass((k - 1.0) / n, static_cast<double>(k) / n));
    EXPECT_LT(distance / 2, 0.05);  // Ulam's approximation converges slowly at the density's poles

    // The simple mapping's estimate: a point orbit's visit frequencies.
    const double start = 0.1234567;
    const VisitFrequencies v = visitFrequencies(Logistic(), grid, &start, 1000, 2000000);
    EXPECT_EQ(v.escaped, 0u);
    std::vector<double> visits(n + 1, 0.0);
    for (std::size_t i = 0; i < v.cells.size(); ++i)
        visits[v.cells[i]] = v.frequency[i];
    double orbitDistance = 0.0;
    for (std::uint32_t k = 1; k <= n; ++k)
        orbitDistance += std::fabs(visits[k] - arcsineMass((k - 1.0) / n, static_cast<double>(k) / n));
    EXPECT_LT(orbitDistance / 2, 0.05);
}

TEST(InvariantMeasure, PeriodTwoGroupSplitsIntoItsCyclicSubgroups)
{
    const ScopedMessageStream quiet(nullptr);
    // Cells 1, 2 map into {3, 4} and back: A takes C0 = {1, 2} to C1 = {3, 4}, B back.
    const double A[2][2] = {{0.25, 0.75}, {0.5, 0.5}};
    const double B[2][2] = {{0.6, 0.4}, {0.2, 0.8}};
    const TransitionMatrix P = chain({{0, 0, A[0][0], A[0][1]},
                                      {0, 0, A[1][0], A[1][1]},
                                      {B[0][0], B[0][1], 0, 0},
                                      {B[1][0], B[1][1], 0, 0}});
    const MarkovAnalysis markov = analyzeMarkovChain(P);
    ASSERT_EQ(markov.persistentGroups().size(), 2u);
    const GroupMeasure g = invariantMeasures(P, markov)[1];
    ASSERT_EQ(g.period, 2u);
    ASSERT_EQ(g.subgroups.size(), 2u);
    // P^2 on C0 is the two-state chain AB = [[1 - a, a], [b, 1 - b]] with stationary (b, a) / (a + b).
    const double a = A[0][0] * B[0][1] + A[0][1] * B[1][1];
    const double b = A[1][0] * B[0][0] + A[1][1] * B[1][0];
    const double pi0[2] = {b / (a + b), a / (a + b)};
    const double pi1[2] = {pi0[0] * A[0][0] + pi0[1] * A[1][0], pi0[0] * A[0][1] + pi0[1] * A[1][1]};
    const double expected[2][4] = {{pi0[0], pi0[1], 0, 0}, {0, 0, pi1[0], pi1[1]}};
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(g.subgroups[r][i], expected[r][i], 1e-15);
            EXPECT_NEAR(g.probability[i], (expected[0][i] + expected[1][i]) / 2, 1e-15);
        }
    EXPECT_EQ(g.phase, (std::vector<std::uint32_t>{0, 0, 1, 1}));
    EXPECT_LE(invarianceError(P, g), 1e-12);
}

TEST(InvariantMeasure, RefusesAnOpenSetAWrongPeriodAndAGroupOutOfRange)
{
    const TransitionMatrix P = chain({{0.5, 0.5, 0}, {0.5, 0.25, 0.25}, {0, 0, 1}});
    EXPECT_THROW(stationaryDistribution(P, {1, 2}), std::invalid_argument);      // cell 2 leaks into 3
    EXPECT_THROW(stationaryDistribution(P, {1, 2, 3}), std::invalid_argument);   // closed, but 3 never returns
    const TransitionMatrix cycle = chain({{0, 1}, {1, 0}});
    EXPECT_THROW(stationaryDistribution(cycle, {1, 2}, 3), std::invalid_argument);
    EXPECT_NO_THROW(stationaryDistribution(cycle, {1, 2}, 2));
    EXPECT_THROW(stationaryDistribution(cycle, {2, 1}), std::invalid_argument);
    CellMapSolution s = solveCellMap({0, 2, 1});
    EXPECT_THROW(cycleFrequencies(s, {0, 2, 1}, 0), std::invalid_argument);
    const VisitFrequencies v = cycleFrequencies(s, {0, 2, 1}, 1);
    EXPECT_EQ(v.cells, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(v.frequency, (std::vector<double>{0.5, 0.5}));
}

TEST(TransferSpectrum, TwoStateChainHasEigenvaluesOneAndOneMinusAMinusB)
{
    const ScopedMessageStream quiet(nullptr);
    const double a = 0.1, b = 0.3;
    const TransitionMatrix P = chain({{1 - a, a}, {b, 1 - b}});
    SpectrumOptions options;
    options.count = 2;
    const TransferSpectrum s = transferSpectrum(P, analyzeMarkovChain(P), options);
    ASSERT_EQ(s.eigenvalues.size(), 2u);
    EXPECT_NEAR(s.eigenvalues[0].real(), 1.0, 1e-14);
    EXPECT_NEAR(s.eigenvalues[1].real(), 1 - a - b, 1e-14);
    EXPECT_NEAR(s.eigenvalues[1].imag(), 0.0, 1e-14);
    // Left eigenvectors: (b, a) / (a + b) and (1, -1) / 2.
    EXPECT_NEAR(s.vectors[0].real(), b / (a + b), 1e-14);
    EXPECT_NEAR(s.vectors[1].real(), a / (a + b), 1e-14);
    EXPECT_NEAR(std::fabs(s.vectors[2].real()), 0.5, 1e-14);
    EXPECT_NEAR(s.vectors[2].real() + s.vectors[3].real(), 0.0, 1e-14);
    EXPECT_LE(s.residual, 1e-14);
    ASSERT_EQ(s.setVector, 1);
    ASSERT_EQ(s.sets.size(), 2u);
    std::vector<double> staying{s.sets[0].staying, s.sets[1].staying};
    std::sort(staying.begin(), staying.end());
    EXPECT_NEAR(staying[0], 1 - b, 1e-15);
    EXPECT_NEAR(staying[1], 1 - a, 1e-15);
}

TEST(TransferSpectrum, ArnoldiFindsTheKnownEigenvaluesOfARingWalk)
{
    const ScopedMessageStream quiet(nullptr);
    // Jumps by j cells around a ring of n with probability c_j: a circulant
    // with eigenvalues sum_j c_j w^(jk), w = exp(2 pi i / n), left
    // eigenvectors the Fourier modes (the uniform one for k = 0).
    const std::uint32_t n = 1200;
    const std::vector<std::pair<int, double>> jumps{{0, 0.4}, {1, 0.2}, {-1, 0.1}, {37, 0.2}, {-113, 0.1}};
    TransitionMatrix P;
    P.rowStart = {0, 1};
    P.column = {0};
    P.probability = {1.0};
    for (std::uint32_t i = 0; i < n; ++i) {
        for (const auto& [j, c] : jumps) {
            P.column.push_back(static_cast<std::uint32_t>((static_cast<int>(i) + j + 10 * static_cast<int>(n)) %
                                                          static_cast<int>(n)) + 1);
            P.probability.push_back(c);
        }
        P.rowStart.push_back(P.column.size());
    }
    std::vector<double> exact;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::complex<double> lambda = 0.0;
        for (const auto& [j, c] : jumps)
            lambda += c * std::polar(1.0, 2 * M_PI * j * static_cast<double>(k) / n);
        exact.push_back(std::abs(lambda));
    }
    std::sort(exact.rbegin(), exact.rend());
    const TransferSpectrum s = transferSpectrum(P, analyzeMarkovChain(P));
    ASSERT_EQ(s.eigenvalues.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(std::abs(s.eigenvalues[k]), exact[k], 1e-10) << k;
    EXPECT_NEAR(s.eigenvalues[0].real(), 1.0, 1e-12);
    for (std::uint32_t i = 0; i < n; ++i)
        EXPECT_NEAR(s.vectors[i].real(), 1.0 / n, 1e-12);
    EXPECT_LE(s.residual, 1e-10);
}

TEST(TransferSpectrum, TwoTrapsGiveTwoUnitEigenvaluesAndTheirSets)
{
    const ScopedMessageStream quiet(nullptr);
    // Cells 1-3 and 4-6 are closed; the repeated eigenvalue 1 still splits them.
    const TransitionMatrix P = chain({{0.5, 0.5, 0, 0, 0, 0},
                                      {0.2, 0.3, 0.5, 0, 0, 0},
                                      {0, 0.5, 0.5, 0, 0, 0},
                                      {0, 0, 0, 0.5, 0.5, 0},
                                      {0, 0, 0, 0.1, 0.4, 0.5},
                                      {0, 0, 0, 0, 0.6, 0.4}});
    SpectrumOptions options;
    options.count = 3;
    const TransferSpectrum s = transferSpectrum(P, analyzeMarkovChain(P), options);
    EXPECT_NEAR(s.eigenvalues[0].real(), 1.0, 1e-13);
    EXPECT_NEAR(s.eigenvalues[1].real(), 1.0, 1e-13);
    ASSERT_EQ(s.sets.size(), 2u);
    std::vector<std::vector<std::uint32_t>> cells{s.sets[0].cells, s.sets[1].cells};
    std::sort(cells.begin(), cells.end());
    EXPECT_EQ(cells[0], (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(cells[1], (std::vector<std::uint32_t>{4, 5, 6}));
    EXPECT_DOUBLE_EQ(s.sets[0].staying, 1.0);
    EXPECT_THROW(transferSpectrum(P, analyzeMarkovChain(P), SpectrumOptions{7, 400, 0.0}), std::invalid_argument);
}

TEST(TransferSpectrum, TransientEigenvectorsContinueIntoTheGroupsTheyFeed)
{
    // Cell 1 keeps 0.9 and sends 0.1 to the trap 2: eigenvalues 1 and 0.9, the
    // latter's left eigenvector (1, -1) / 2 (v_2 (0.9 - 1) = 0.1 v_1).
    const ScopedMessageStream quiet(nullptr);
    const TransitionMatrix P = chain({{0.9, 0.1}, {0, 1}});
    SpectrumOptions options;
    options.count = 2;
    const TransferSpectrum s = transferSpectrum(P, analyzeMarkovChain(P), options);
    EXPECT_NEAR(s.eigenvalues[0].real(), 1.0, 1e-15);
    EXPECT_NEAR(s.eigenvalues[1].real(), 0.9, 1e-15);
    EXPECT_NEAR(std::fabs(s.vectors[2].real()), 0.5, 1e-15);
    EXPECT_NEAR(s.vectors[2].real() + s.vectors[3].real(), 0.0, 1e-15);
    EXPECT_LE(s.residual, 1e-15);
}

TEST(TransferSpectrum, EveryAttractorKeepsItsUnitEigenvalueAgainstTheDenseSpectrum)
{
    // The brake's cell map has several attractors: the unit eigenvalue
    // repeats, which Arnoldi over the whole matrix misses. Blocks above 100
    // cells go to ARPACK here; the reference is LAPACK on the whole matrix.
    const ScopedMessageStream quiet(nullptr);
    const NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {40, 40});
    const TransitionMatrix P = mapTransitions(brake, grid, 4);
    const MarkovAnalysis markov = analyzeMarkovChain(P);
    SpectrumOptions options;
    options.denseLimit = 100;
    const TransferSpectrum s = transferSpectrum(P, markov, options);
    arma::mat dense(grid.cellCount(), grid.cellCount(), arma::fill::zeros);
    for (std::uint32_t r = 1; r <= grid.cellCount(); ++r)
        for (auto e = P.rowStart[r]; e < P.rowStart[r + 1]; ++e)
            if (P.column[e] != 0)
                dense(r - 1, P.column[e] - 1) += P.probability[e];
    const arma::cx_vec all = arma::eig_gen(dense);
    std::vector<double> magnitude(all.n_elem);
    for (arma::uword i = 0; i < all.n_elem; ++i)
        magnitude[i] = std::abs(all(i));
    std::sort(magnitude.rbegin(), magnitude.rend());
    ASSERT_EQ(s.eigenvalues.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(std::abs(s.eigenvalues[k]), magnitude[k], 1e-9) << k;
    std::size_t attractors = 0;
    for (const auto& group : markov.persistentGroups())
        if (group.front() != 0)
            ++attractors;
    ASSERT_GE(attractors, 2u);
    for (std::size_t k = 0; k < std::min<std::size_t>(attractors, 6); ++k)
        EXPECT_NEAR(s.eigenvalues[k].real(), 1.0, 1e-12) << k;
    EXPECT_LE(s.residual, 1e-9);
}
