// Stationary distributions of sets of cells: against a dense solve, an analytic
// birth-death chain with entries far below the rounding unit, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <armadillo>

#include <tessara/analysis/stationary.hpp>
#include "analysis/chains.hpp"

namespace tessara {
namespace {

using test::matrix;
using test::Row;

// Cell 0 absorbing, cells 1..m a random strongly connected set (a ring with
// random chords) whose every cell also leaks to cell 0 with probability leak.
TransitionMatrix leakySet(unsigned seed, unsigned m, double leak)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.05, 1.0);
    std::vector<Row> rows(m + 1);
    rows[0] = {{0, 1.0}};
    for (unsigned l = 1; l <= m; ++l) {
        Row row{{l % m + 1, uniform(random)}};
        for (int chord = 0; chord < 2; ++chord)
            row.emplace_back(1 + random() % m, uniform(random));
        double sum = 0.0;
        for (const auto& entry : row)
            sum += entry.second;
        for (auto& entry : row)
            entry.second *= (1.0 - leak) / sum;
        if (leak > 0.0)
            row.emplace_back(0, leak);
        rows[l] = row;
    }
    return matrix(rows);
}

// pi of the set 1..m closed up, from the dense null space of (Q - I)^T, with Q
// the set's own rows, the leaving mass kept on the diagonal.
arma::vec denseStationary(const TransitionMatrix& P, unsigned m)
{
    arma::mat Q(m, m, arma::fill::zeros);
    for (unsigned l = 0; l < m; ++l)
        for (unsigned long long k = P.rowStart[l + 1]; k < P.rowStart[l + 2]; ++k) {
            const unsigned long long j = P.column[k];
            if (j >= 1)
                Q(l, j - 1) += P.probability[k];
            else
                Q(l, l) += P.probability[k];
        }
    arma::mat A = (Q - arma::eye(m, m)).t();
    A.row(m - 1).ones();  // replace one equation by the normalisation
    arma::vec b(m, arma::fill::zeros);
    b(m - 1) = 1.0;
    return arma::solve(A, b);
}

TEST(Stationary, RandomSetsAgainstDenseSolve)
{
    // Both methods: GTH (the default limit) and the sweeps (limit 1).
    for (const unsigned long long limit : {256ull, 1ull}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            for (const double leak : {0.0, 0.1}) {
                SCOPED_TRACE("limit " + std::to_string(limit) + " seed " + std::to_string(seed));
                const unsigned m = 40 + 10 * seed;
                const TransitionMatrix P = leakySet(seed, m, leak);
                std::vector<unsigned long long> cells(m);
                for (unsigned l = 0; l < m; ++l)
                    cells[l] = l + 1;
                StationaryOptions options;
                options.denseLimit = limit;
                const StationaryDistribution s = closedUpStationaryDistribution(P, cells, options);
                ASSERT_TRUE(s.converged);
                EXPECT_EQ(s.sweeps > 0, limit == 1);
                const arma::vec reference = denseStationary(P, m);
                ASSERT_EQ(s.probability.size(), m);
                double sum = 0.0;
                for (unsigned l = 0; l < m; ++l) {
                    EXPECT_NEAR(s.probability[l], reference(l), 1e-9 * reference(l)) << l;
                    sum += s.probability[l];
                }
                EXPECT_NEAR(sum, 1.0, 1e-12);
            }
        }
    }
}

TEST(Stationary, BirthDeathChainKeepsTinyEntries)
{
    // Up with 1/4 rho, down with 1/4, the rest stays: pi_k proportional to
    // rho^k, down to 1e-118 at the top for rho = 0.01 and 60 cells, far below
    // what a solve with subtractions resolves. GTH keeps every entry's relative
    // accuracy; the sweeps stop on the 1-norm of their change, so they are
    // held to that.
    const unsigned m = 60;
    const double rho = 0.01;
    std::vector<Row> rows(m);
    for (unsigned k = 0; k < m; ++k) {
        Row row;
        double stay = 1.0;
        if (k + 1 < m) {
            row.emplace_back(k + 1, rho / 4);
            stay -= rho / 4;
        }
        if (k > 0) {
            row.emplace_back(k - 1, 0.25);
            stay -= 0.25;
        }
        row.emplace_back(k, stay);
        rows[k] = row;
    }
    const TransitionMatrix P = matrix(rows);
    std::vector<unsigned long long> cells(m);
    for (unsigned k = 0; k < m; ++k)
        cells[k] = k;
    const double total = (1.0 - std::pow(rho, m)) / (1.0 - rho);
    for (const unsigned long long limit : {256ull, 1ull}) {
        StationaryOptions options;
        options.denseLimit = limit;
        const StationaryDistribution s = closedUpStationaryDistribution(P, cells, options);
        ASSERT_TRUE(s.converged) << limit;
        double error = 0.0;
        for (unsigned k = 0; k < m; ++k) {
            const double exact = std::pow(rho, k) / total;
            if (limit > 1) {
                EXPECT_NEAR(s.probability[k], exact, 1e-12 * exact) << "cell " << k;
            }
            error += std::fabs(s.probability[k] - exact);
        }
        EXPECT_LT(error, 1e-8) << limit;
    }
}

TEST(Stationary, SingleCellAndErrors)
{
    const TransitionMatrix P = matrix({{{0, 1.0}}, {{1, 0.5}, {0, 0.5}}, {{1, 1.0}}});
    EXPECT_EQ(closedUpStationaryDistribution(P, {1}).probability, std::vector<double>{1.0});
    const auto message = [&](const std::vector<unsigned long long>& cells) {
        try {
            closedUpStationaryDistribution(P, cells);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_NE(message({}).find("empty"), std::string::npos);
    EXPECT_NE(message({1, 3}).find("cell 3 is out of range for 3 rows"), std::string::npos);
    EXPECT_NE(message({2, 1}).find("do not increase at cell 1"), std::string::npos);
    EXPECT_NE(message({1, 1}).find("do not increase"), std::string::npos);
}

}  // namespace
}  // namespace tessara
