// Shared test fixtures: models whose cell map the test chooses, a nonlinear map, record comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <armadillo>

#include <tessara/core/system.hpp>
#include <tessara/legacy/cell.hpp>
#include <tessara/models/henon.hpp>

namespace tessara::test {

// Maps a state found in `table` (matched exactly, by its two coordinates) to
// the listed target; every other state maps to `fallback`. Built before the
// analysis runs and only read by step, so concurrent calls are safe.
class TableSystem : public System {
public:
    std::map<std::pair<double, double>, arma::Col<double>> table;
    arma::Col<double> fallback{1e300, 1e300};  // outside any test box: the sink

    TableSystem() { dim = 2; }

    void map(const arma::Col<double>& from, const arma::Col<double>& to) { table[{from(0), from(1)}] = to; }

    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const auto it = table.find({x(0), x(1)});
        return it == table.end() ? fallback : it->second;
    }
};

// A chosen cell map on a grid of p x q unit cells over the box [0, p] x [0, q],
// whose cell centres are exact binary fractions. The centre of grid cell k
// (index 1 + i + j p for the cell at column i, row j) goes to the centre of
// cell next[k]; unlisted cells, target 0 and every other state go to the sink.
class CellMapSystem : public System {
public:
    unsigned int p;
    unsigned int q;
    std::map<unsigned long long, unsigned long long> next;

    CellMapSystem(unsigned int columns, unsigned int rows) : p(columns), q(rows) { dim = 2; }

    arma::Col<double> center() const { return {p / 2.0, q / 2.0}; }
    arma::Col<double> width() const { return {static_cast<double>(p), static_cast<double>(q)}; }
    arma::Col<unsigned int> cells() const { return {p, q}; }

    unsigned long long index(unsigned int i, unsigned int j) const
    {
        return 1 + i + static_cast<unsigned long long>(j) * p;
    }
    arma::Col<double> centreOf(unsigned long long k) const
    {
        return {static_cast<double>((k - 1) % p) + 0.5, static_cast<double>((k - 1) / p) + 0.5};
    }

    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        const arma::Col<double> outside{-1.0, -1.0};
        const double i = std::floor(x(0));
        const double j = std::floor(x(1));
        if (!(i >= 0.0 && i < p && j >= 0.0 && j < q) || x(0) != i + 0.5 || x(1) != j + 0.5)
            return outside;
        const auto it = next.find(index(static_cast<unsigned int>(i), static_cast<unsigned int>(j)));
        return it == next.end() || it->second == 0 ? outside : centreOf(it->second);
    }
};

// The Henon map with the classical a = 1.4, b = 0.3: a cheap nonlinear map with
// a strange attractor, cycles at cell resolution and states that leave any box.
using HenonSystem = HenonMap;

// Bitwise equality of two state vectors.
inline bool same(const arma::Col<double>& a, const arma::Col<double>& b)
{
    return a.n_elem == b.n_elem && std::equal(a.begin(), a.end(), b.begin());
}

// Every member of two record lists, doubles compared bit for bit.
inline void expectSameCells(const std::vector<Cell>& a, const std::vector<Cell>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("cell " + std::to_string(k));
        EXPECT_EQ(a[k].index, b[k].index);
        EXPECT_TRUE(same(a[k].center, b[k].center));
        EXPECT_TRUE(same(a[k].width, b[k].width));
        EXPECT_EQ(a[k].image, b[k].image);
        EXPECT_EQ(a[k].group, b[k].group);
        EXPECT_EQ(a[k].stepNumber, b[k].stepNumber);
        EXPECT_EQ(a[k].status, b[k].status);
        EXPECT_EQ(a[k].neighbours, b[k].neighbours);
        EXPECT_EQ(a[k].gcm.imageCells, b[k].gcm.imageCells);
        EXPECT_EQ(a[k].gcm.imageProbabilities, b[k].gcm.imageProbabilities);
        EXPECT_EQ(a[k].gcm.preImageCells, b[k].gcm.preImageCells);
    }
}

}  // namespace tessara::test
