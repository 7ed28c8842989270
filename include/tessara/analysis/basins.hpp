/// @file
/// Basins of the identified attractors, with bounds: from the cell map, or refined by true orbits.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

namespace tessara {

/// One basin's share of the grid's cells and two intervals around it.
struct BasinFraction {
    std::uint32_t id = 0;       ///< attractor id, 0 the sink
    std::uint64_t cells = 0;    ///< cells labelled with it
    double fraction = 0.0;      ///< cells / grid cells
    /// @{
    /// The worst case: lower counts its cells that are certain, upper adds every
    /// uncertain cell that may be its own (next to one of its cells, or
    /// undecided). Where the basin boundary is fractal most cells are
    /// uncertain and this interval is wide.
    double lower = 0.0;
    double upper = 0.0;
    /// @}
    /// Orbit method: the half-width of a 95 % interval, fraction +- error95, for
    /// the basin's share of the box's area and for the point-wise fraction at
    /// the cell centres. Each centre's label is one sample of its cell: the
    /// variance is estimated from extra points in a sample of the uncertain
    /// cells, plus the centres whose fate the model's accuracy does not decide
    /// (sensitive), plus every undecided cell in full. NaN for the cell-map method.
    double error95 = std::numeric_limits<double>::quiet_NaN();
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
    /// Orbit method: uncertain cells whose centre and a point displaced from it
    /// by BasinSettings::sensitivityOffset of a cell end on different
    /// attractors: the fate of the centre is not decided at the model's accuracy.
    std::uint64_t sensitiveCells = 0;
    std::vector<std::uint8_t> sensitive;  ///< per cell index: 1 for a sensitive cell (orbit method; else empty)
    std::uint64_t sampledCells = 0;  ///< orbit method: cells whose extra points estimate the variance of error95
    bool accurateOrbits = false;     ///< orbit method: the orbits were followed by the model's System::accurate() copy
};

/// Settings of orbitBasins.
struct BasinSettings {
    unsigned threads = 0;          ///< 0: all cores
    std::uint32_t maxSteps = 1000;  ///< steps an orbit is followed at most
    /// Consecutive steps on an aperiodic attractor's cells that count as arrival.
    std::uint32_t dwellSteps = 4;
    /// The uncertain cells whose extra points estimate the sampling variance
    /// (chosen by a hash of the cell index, the same on every thread count).
    std::uint32_t sampleCells = 2000;
    std::uint32_t samplesPerCell = 4;  ///< extra points per sampled cell, uniform in the cell
    /// Displacement of the twin orbit that tests each uncertain cell's centre,
    /// relative to the cell size in each coordinate (0: no test).
    double sensitivityOffset = 1e-4;
    /// Follow the orbits with the model's accurate copy where it has one
    /// (System::accurate(); Duffing: tolerance 1e-10). Its labels agree more
    /// often with a tight independent integration near a fractal boundary, at
    /// 3.5 to 7 times the cost; off by default, as the fractions move well
    /// within their 95 % interval.
    bool accurateOrbits = false;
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
/// aperiodic attractor's cells. Cells are taken coarse to fine (coordinates
/// all multiples of 8, then 4, 2, 1); after its first step an orbit also ends
/// in a cell deep inside a basin that the coarser cells decided and the cell
/// map agrees on out to twice their stride. An orbit that returns to a state
/// it held ends undecided. The labels do not depend on the thread count.
/// Uncertain as in cellMapBasins, and every undecided cell. The orbits are
/// followed by the model's System::accurate() copy where it has one (past a
/// quarter of maxSteps by the model itself: an orbit that lingers so long is
/// sensitive at any accuracy). Each uncertain cell's centre is tested by a
/// displaced twin orbit (sensitive cells), and extra points in a sample of the
/// uncertain cells give error95. Each thread follows a batch of orbits in
/// lockstep, all its live orbits one step per System::stepMany call, with the
/// results of following each orbit alone.
Basins orbitBasins(const System& system, const Grid& grid, const CellMapSolution& solution,
                   const AttractorAnalysis& attractors, const BasinSettings& settings = {});

/// The trapping radius of a stable periodic orbit: the largest radius (halving
/// from 5 % of the box diagonal) whose sampled sphere around every orbit point
/// the map draws within a tenth of the radius of that point. 0 when the orbit
/// is not stable.
double trappingRadius(const System& system, const PeriodicOrbit& orbit, double boxDiagonal);

}  // namespace tessara
