// Transition matrices written row by row, for the tests of the Markov-chain analyses.
#pragma once

#include <utility>
#include <vector>

#include <tessara/core/transitions.hpp>

namespace tessara::test {

// One row: (column, probability) pairs.
using Row = std::vector<std::pair<std::uint32_t, double>>;

inline TransitionMatrix matrix(const std::vector<Row>& rows)
{
    TransitionMatrix P;
    P.rowStart.push_back(0);
    for (const Row& row : rows) {
        for (const auto& [c, p] : row) {
            P.column.push_back(c);
            P.probability.push_back(p);
        }
        P.rowStart.push_back(P.column.size());
    }
    return P;
}

}  // namespace tessara::test
