/// @file
/// Sweeps of one parameter: the attractors of consecutive runs continued, so that each keeps its id.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <tessara/analysis/results.hpp>
#include <tessara/core/grid.hpp>

namespace tessara {

/// One attractor of a run as a sweep reports and continues it: an attractor of
/// the simple cell mapping (number: its group, 1, 2, ...) or a persistent group
/// of the generalized one other than the sink's (number: its index among the
/// persistent groups).
///
/// With the attractors of the dynamics (CellMapResult::attractors), an SCM
/// run's attractors are those: number is the attractor's id, kind and true
/// period are its own, the basin fraction has bounds.
struct SweepAttractor {
    std::uint32_t number = 0;  ///< its group, attractor id or persistent-group index
    /// SCM: of the cycles merged into it; GCM: the group's period; with the
    /// dynamics: the true period (empty for an aperiodic attractor and for a
    /// GCM group that is not attracting without a periodic orbit).
    std::vector<std::uint32_t> periods;
    std::uint64_t attractorCells = 0;    ///< periodic cells, or the persistent group's cells
    /// SCM: its basin; GCM: the mean absorption probability into it over the grid's cells.
    double basinFraction = 0.0;
    std::vector<std::uint32_t> cells;    ///< its periodic (or persistent-group) cells, increasing
    std::vector<double> centroid;        ///< of those cells, in state coordinates
    /// "fixed point", "periodic", "aperiodic" with the dynamics (a GCM group
    /// its orbits leave: "saddle", "repeller" or "artefact"); GCM without
    /// them: "persistent" or "quasi-persistent"; empty for a plain cell-map group.
    std::string kind;
    /// With the dynamics: a periodic kind whose multipliers lie on the unit
    /// circle within the derivative's accuracy (isNeutral), so that its
    /// stability is not decided.
    bool neutral = false;
    /// @{
    /// GCM: "persistent" or "quasi-persistent", and the chain's period of the
    /// group (which may differ from the true one); empty and 0 otherwise.
    std::string persistence;
    std::uint64_t chainPeriod = 0;
    /// @}
    /// @{
    double lower = std::numeric_limits<double>::quiet_NaN();  ///< worst-case bounds of basinFraction, NaN if none
    double upper = std::numeric_limits<double>::quiet_NaN();
    /// @}
    double error95 = std::numeric_limits<double>::quiet_NaN();  ///< half-width of its 95 % interval, NaN if none
    double mostProbableFraction = 0.0;  ///< GCM: the cells whose most probable group it is
    double escapeRate = 0.0;            ///< quasi-persistent groups
    double expectedExitTime = 0.0;      ///< quasi-persistent groups: 1 / escapeRate
};

/// One run of a sweep: its sink and its attractors.
struct SweepRun {
    double sinkFraction = 0.0;  ///< GCM: the mean absorption probability into the sink
    /// @{
    /// Worst-case bounds of sinkFraction, NaN if none.
    double sinkLower = std::numeric_limits<double>::quiet_NaN();
    double sinkUpper = std::numeric_limits<double>::quiet_NaN();
    /// @}
    double sinkError95 = std::numeric_limits<double>::quiet_NaN();  ///< half-width of its 95 % interval, NaN if none
    double sinkMostProbable = 0.0;  ///< GCM: the cells whose most probable group is the sink's
    std::vector<SweepAttractor> attractors;  ///< in table order
};

/// The attractors of an analysis (SCM: the attractors of the dynamics if the
/// analysis has them, else those of its basin table; GCM: the persistent groups
/// of its Markov analysis other than the sink's, then its quasi-persistent ones).
SweepRun sweepRun(const CellMapResult& result);
/// The same from a basin table and the cells of each group: SCM's periodic
/// cells per group, or, for a table with the GCM rows, the persistent groups.
SweepRun sweepRun(const Grid& grid, const BasinTable& table, const std::vector<std::vector<std::uint32_t>>& groupCells);

/// The attractors of consecutive runs continued (the rule of continueAttractors
/// in the box of that centre and those full widths).
struct ContinuedSweep {
    std::vector<std::vector<std::uint32_t>> ids;             ///< per run, the id of each of its attractors
    /// id -> basin fraction per run (0 where absent).
    std::map<std::uint32_t, std::vector<double>> fractions;
};
/// Continues the attractors of the runs, in order.
ContinuedSweep continueSweep(const std::vector<SweepRun>& runs, const std::vector<double>& center,
                             const std::vector<double>& width, double maxCentroidDistance = 0.25);

}  // namespace tessara
