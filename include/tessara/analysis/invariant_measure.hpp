/// @file
/// Invariant measures: the stationary distribution of each persistent group, and visit frequencies of an orbit.
#pragma once

#include <cstdint>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// The limiting distribution of a persistent group (a closed communicating
/// class) of a transition matrix: pi P = pi on its cells, sum pi = 1, found by
/// a sparse LU solve (SuperLU) with one step of iterative refinement. A group of
/// period d > 1 splits into d cyclic subgroups C_0 .. C_{d-1} (P takes C_r into
/// C_{r+1 mod d}, C_0 holding the group's smallest cell); the limiting
/// distribution of P^d started in C_r is d pi restricted to C_r, and pi is the
/// average of the d of them.
struct GroupMeasure {
    std::uint64_t group = 0;                 ///< index in MarkovAnalysis::persistentGroups
    std::uint64_t period = 1;                ///< d
    std::vector<unsigned long long> cells;   ///< increasing
    std::vector<double> probability;         ///< pi per cell of `cells`, sums to 1
    std::vector<std::uint32_t> phase;        ///< per cell: its cyclic subgroup
    /// subgroups[r][i]: the limiting distribution of cyclic subgroup r at cells[i]
    /// (0 outside C_r); each sums to 1. Empty for period 1.
    std::vector<std::vector<double>> subgroups;
    /// max over the group's cells of |(pi P)_j - pi_j|; the check asks 1e-12.
    double residual = 0.0;
    bool accurate() const { return residual <= 1e-12; }  ///< whether the residual passes the check
};

/// Throws std::invalid_argument when the cells are not a closed set of the
/// matrix (a row with mass outside, beyond rowSumTolerance), are empty or not
/// increasing, or the period does not fit the cells' cycles.
GroupMeasure stationaryDistribution(const TransitionMatrix& P, const std::vector<unsigned long long>& cells,
                                    std::uint64_t period = 1, double rowSumTolerance = 1e-9);

/// One per persistent group of the analysis, in its order (the sink's group 0 included).
std::vector<GroupMeasure> invariantMeasures(const TransitionMatrix& P, const MarkovAnalysis& markov);

/// The natural measure of an attractor of the simple mapping, estimated from
/// visit frequencies: the cells an orbit visits and the share of steps in each.
struct VisitFrequencies {
    std::vector<std::uint32_t> cells;  ///< increasing
    std::vector<double> frequency;     ///< per cell of `cells`, sums to 1
    std::uint64_t steps = 0;           ///< steps counted (cycles: one turn of each)
    std::uint64_t escaped = 0;         ///< 1 if the orbit left the box before the end, else 0
    bool fromModel = false;            ///< a point orbit of the model, else the cell map's cycles
};

/// A point orbit of the model from `start` (dim entries): `transient` steps
/// left out, then `steps` steps counted cell by cell. An orbit that leaves the
/// box stops there (escaped = 1, the steps so far counted).
VisitFrequencies visitFrequencies(const System& model, const Grid& grid, const double* start,
                                  std::uint64_t transient, std::uint64_t steps);

/// Without the model: the cell map's own orbit on the group's periodic cells.
/// Every cycle merged into the group counts alike, each of its cells 1/period of
/// it (an orbit on a cycle visits its cells in turn). Throws
/// std::invalid_argument for a group number out of range or the sink's group 0.
VisitFrequencies cycleFrequencies(const CellMapSolution& solution, const std::vector<std::uint32_t>& image,
                                  std::uint32_t group);

}  // namespace tessara
