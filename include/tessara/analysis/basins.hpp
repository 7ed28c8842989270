/// @file
/// Basins of the identified attractors, with bounds: from the cell map, or refined by true orbits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// One basin's share of the grid's cells and the interval it is known within.
struct BasinFraction {
    std::uint32_t id = 0;       ///< attractor id, 0 the sink
    std::uint64_t cells = 0;    ///< cells labelled with it
    double fraction = 0.0;      ///< cells / grid cells
    /// @{
    /// lower: its cells that are certain; upper: those plus every uncertain cell
    /// that may be its own (next to one of its cells, or undecided).
    double lower = 0.0;
    double upper = 0.0;
    /// @}
};

/// How the basins were found: cellMapBasins or orbitBasins.
enum class BasinMethod { cellMap, orbit };
const char* methodName(BasinMethod method);  ///< "cell map", "orbit"

/// Basins of the identified attractors: a label per cell, which labels may be wrong, and each basin's share.
struct Basins {
    BasinMethod method = BasinMethod::cellMap;  ///< how they were found
    std::vector<std::uint32_t> label;      ///< per cell index, 0 for the sink (and for cell 0)
    std::vector<std::uint8_t> uncertain;   ///< per cell index: 1 for a cell whose label may be wrong
    std::vector<BasinFraction> fractions;  ///< the sink first, then attractors 1, 2, ...
    std::uint64_t uncertainCells = 0;      ///< cells marked uncertain
    /// Orbit method: cells whose orbit reached no known region within maxSteps
    /// (labelled by the cell map, counted as uncertain).
    std::uint64_t undecided = 0;
};

/// Settings of orbitBasins.
struct BasinSettings {
    unsigned threads = 0;          ///< 0: all cores
    std::uint32_t maxSteps = 1000;  ///< steps an orbit is followed at most
    /// Consecutive steps on an aperiodic attractor's cells that count as arrival.
    std::uint32_t dwellSteps = 4;
};

/// The simple mapping's basins, each group's cells given to the attractor its
/// group goes to (AttractorAnalysis::groupAttractor). A cell is uncertain when
/// one of its 3^dim - 1 neighbours carries another label, or when its group is
/// transient (its label then counts towards every basin's upper bound).
Basins cellMapBasins(const Grid& grid, const CellMapSolution& solution, const AttractorAnalysis& attractors);

/// Orbit-refined basins: each cell centre's own orbit is followed until it
/// leaves the box (sink), enters the trapping ball of a stable periodic
/// attractor (a ball around each orbit point whose sampled boundary the map
/// draws in, checked when the balls are built), or stays dwellSteps steps on an
/// aperiodic attractor's cells. Uncertain as in cellMapBasins, and every
/// undecided cell.
Basins orbitBasins(const System& system, const Grid& grid, const CellMapSolution& solution,
                   const AttractorAnalysis& attractors, const BasinSettings& settings = {});

/// The trapping radius of a stable periodic orbit: the largest radius (halving
/// from 5 % of the box diagonal) whose sampled sphere around every orbit point
/// the map draws within a tenth of the radius of that point. 0 when the orbit
/// is not stable.
double trappingRadius(const System& system, const PeriodicOrbit& orbit, double boxDiagonal);

}  // namespace tessara
