/// @file
/// Results as data: the basin table of a solved cell map, and a whole analysis with what it was run on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/analysis/markov.hpp>

namespace tessara {

/// One attractor: a periodic group of the (merged) solution other than the sink's.
struct AttractorRow {
    std::uint32_t id = 0;                ///< its group number in the solution
    std::vector<std::uint32_t> periods;  ///< periods of the cycles merged into it, in solver order
    std::uint64_t periodicCells = 0;     ///< cells of its cycles (step 0)
    std::uint64_t basinCells = 0;        ///< grid cells of its group, the periodic ones included
    double basinFraction = 0.0;          ///< basinCells / grid cells (the sink record not counted)
    /// @{
    /// Bounding box of its periodic cells (their outer faces) and the mean of
    /// their centres, in state coordinates; dim entries each.
    std::vector<double> lower;
    std::vector<double> upper;
    std::vector<double> centroid;
    /// @}
};

/// The sink's basin: every grid cell whose images leave the box.
struct SinkRow {
    std::uint64_t basinCells = 0;  ///< grid cells that end in the sink
    double basinFraction = 0.0;    ///< basinCells / grid cells
};

/// GCM: one persistent group of the Markov analysis.
struct PersistentGroupRow {
    std::uint32_t id = 0;              ///< its index in MarkovAnalysis::persistentGroups
    std::uint64_t size = 0;            ///< cells of the group
    std::uint64_t period = 0;          ///< of the group
    std::uint64_t mostProbableCells = 0;  ///< grid cells whose most probable persistent group it is
    double absorptionSum = 0.0;        ///< sum over the grid cells of their absorption probability into it
    std::uint64_t boundaryCells = 0;   ///< grid cells with domicile > 1 that can end in it
    bool sink = false;                 ///< the group of cell 0
    std::vector<double> centroid;      ///< mean of its grid cells' centres (zeros for the sink's alone)
};

/// GCM: one quasi-persistent group of the Markov analysis.
struct QuasiGroupRow {
    std::uint32_t id = 0;          ///< its index in MarkovAnalysis::quasiPersistentGroups
    std::uint64_t size = 0;        ///< cells of the group
    std::uint64_t period = 0;      ///< the chain's period
    double absorptionSum = 0.0;    ///< sum over the grid cells of their probability of reaching it
    double escapeRate = 0.0;       ///< per step (NaN where the stored analysis does not know it)
    double expectedExitTime = 0.0; ///< 1 / escapeRate
    std::vector<double> centroid;  ///< mean of its cells' centres
    /// Where its mass finally ends once it leaves: the persistent groups (the
    /// sink's included) and their shares (finalExitDistributions); empty where
    /// not known. absorptionSum times a share is the mass that ends there through it.
    std::vector<ExitShare> exitDistribution;
};

/// The basin table of a solved cell map: the sink, the attractors and, with GCM, the persistent groups.
struct BasinTable {
    std::uint64_t gridCells = 0;  ///< cells of the grid, the sink not counted
    std::uint32_t groups = 0;  ///< groups of the solution, the sink's included
    SinkRow sink;  ///< the sink's basin
    std::vector<AttractorRow> attractors;  ///< groups 1, 2, ... in the solver's numbering
    /// @{
    /// GCM only (empty without a Markov analysis): persistent groups in the
    /// analysis' order, and the grid cells with domicile > 1.
    std::vector<PersistentGroupRow> persistentGroups;
    std::vector<QuasiGroupRow> quasiPersistentGroups;
    std::uint64_t boundaryCells = 0;
    /// @}
    bool markov = false;  ///< made with a Markov analysis
};

/// The mean of the cells' centres in state coordinates (cells are grid cell
/// indices, 1-based as the solver numbers them); zeros for no cells.
std::vector<double> cellCentroid(const Grid& grid, const std::vector<std::uint32_t>& cells);

/// Throws std::invalid_argument when the solution does not belong to the grid.
BasinTable basinTable(const Grid& grid, const CellMapSolution& solution);
/// With the GCM rows: the analysis must have a row per cell index (cellCount() = grid cells + 1).
BasinTable basinTable(const Grid& grid, const CellMapSolution& solution, const MarkovAnalysis& markov);

/// What was run, as the files record it.
struct RunInfo {
    std::string model;                                        ///< e.g. "henon"
    std::vector<std::pair<std::string, double>> parameters;   ///< in the model's order
    std::string method;                                       ///< e.g. "SCM" or "GCM"
    unsigned samplesPerDim = 1;                               ///< 1 for the simple mapping
    unsigned mergePasses = 0;                                 ///< passes that joined groups (that many reproduce the result)
    std::vector<std::string> variables;                       ///< names of the state coordinates (optional)
};

/// A cell-map analysis and what it was run on, as the pipeline returns it and
/// the files hold it. GCM runs carry their transitions and Markov analysis;
/// solution and image are then those of the dominant map.
struct CellMapResult {
    Grid grid;                                    ///< the grid analysed
    RunInfo info;                                 ///< what was run
    std::vector<std::uint32_t> image;  ///< per cell index; may be empty (not kept)
    CellMapSolution solution;                     ///< groups and steps of every cell
    std::optional<TransitionMatrix> transitions;  ///< GCM only
    std::optional<MarkovAnalysis> markov;         ///< GCM only
    BasinTable table;                             ///< the basin table
    /// @{
    /// The attractors judged by the true dynamics and their basins with bounds
    /// (see attractors.hpp, basins.hpp), when the analysis was asked for them.
    std::optional<AttractorAnalysis> attractors;
    std::optional<Basins> basins;
    /// GCM with the attractor stage: the persistent groups but the sink's, then
    /// the quasi-persistent ones, judged by the true dynamics (identifyMarkovGroups).
    std::optional<std::vector<GroupDynamics>> groupDynamics;
    /// @}
};

}  // namespace tessara
