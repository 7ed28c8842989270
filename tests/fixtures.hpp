// Small models for tests: maps whose cell map the test chooses.
#pragma once

#include <map>
#include <utility>

#include <armadillo>

#include "system.hpp"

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

}  // namespace tessara::test
