/// @file
/// The Wada test of three or more basins by the merging method.
#pragma once

#include <cstdint>
#include <vector>

#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// The verdict of the Wada test.
///
/// Labels as in basin_metrics.hpp: one per cell index, the sink's first.
///
/// The merging method (Daza, Wagemakers, Sanjuán & Yorke, 2015): for each basin
/// j, merge all the others into one and take the boundary of that two-basin
/// picture, B_j (the cells whose block of 3^dim cells holds j and another
/// basin). The full boundary B is the union of all B_j. The basins are Wada
/// when the B_j coincide: every cell of B then lies within a few cells (the
/// radius r) of every B_j. A cell of B that stays farther than maxRadius from
/// some B_j is either a boundary point that is not shared by all basins or one
/// the grid cannot resolve; with a model, the block of 3^dim cells around it is
/// sampled finer (refineSamples^dim states per cell, each decided by a
/// BasinOracle) and the cell counts as covered when every basin shows up there.
enum class WadaVerdict { Wada, NotWada, Undetermined };

/// "Wada", "not Wada", "undetermined at this resolution".
const char* wadaVerdictText(WadaVerdict verdict);

/// Settings of wadaTest.
struct WadaOptions {
    std::uint32_t maxRadius = 3;      ///< cells
    const System* model = nullptr;    ///< for the refinement; none: the grid alone decides
    std::uint32_t refineSamples = 4;  ///< states per cell along each axis in a refinement
    unsigned maxSteps = 1000;         ///< of the oracle
    std::uint64_t maxRefinedCells = 20000;  ///< beyond: the rest stays unresolved
    /// Share of B still uncovered at maxRadius (after refinement) from which the
    /// verdict is "not Wada"; below it, and above 0, "undetermined".
    double notWadaShare = 0.01;
};

/// What wadaTest finds.
struct WadaResult {
    WadaVerdict verdict = WadaVerdict::Undetermined;  ///< the verdict
    std::uint32_t basins = 0;                         ///< basins among the grid cells
    std::uint64_t boundaryCells = 0;  ///< |B|
    /// Share of B whose block touches every basin (r = 0).
    double touchingAllShare = 0.0;
    /// coveredShare[r]: share of B within r cells of every B_j, r = 0 .. maxRadius, by the grid alone.
    std::vector<double> coveredShare;
    /// Smallest r at which all of B is covered by the grid; maxRadius + 1 if none.
    std::uint32_t radius = 0;
    std::uint64_t refinedCells = 0;    ///< cells sampled with the model
    std::uint64_t refinedCovered = 0;  ///< of them, found to touch every basin
    std::uint64_t uncovered = 0;       ///< cells of B left uncovered in the end
    double uncoveredShare = 0.0;       ///< uncovered / |B|
};

/// Throws std::invalid_argument for labels of the wrong size, fewer than three
/// basins among the grid cells, a model of another dimension or refineSamples 0.
WadaResult wadaTest(const Grid& grid, const std::vector<std::uint32_t>& labels, const WadaOptions& options = {});

}  // namespace tessara
