/// @file
/// Compact cell-map engine: flat 32-bit arrays over a Grid, mapping on all cores,
/// the simple-mapping solve and the merge of adjacent groups.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>
#include <tessara/core/transitions.hpp>

namespace tessara {

/// Thrown when a progress callback asks the mapping to stop.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Mapping cancelled") {}
};

/// Thrown when the arrays of a grid cannot be allocated: names the cells and bytes.
class OutOfMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// How a mapping runs.
struct MapOptions {
    unsigned threads = 0;  ///< 0: all cores
    /// Called now and then from one thread at a time with the cells done so far;
    /// returning false stops the mapping, which then throws Cancelled.
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
};

/// A vectorised model: images of `count` states, each `dim` doubles, row after row.
/// Called from one thread at a time.
using BatchMap = std::function<void(std::size_t count, const double* states, double* images)>;

/// image[i] for every cell index 0..cellCount (image[0] = 0, the sink maps to itself).
std::vector<std::uint32_t> mapCells(const System& system, const Grid& grid, const MapOptions& options = {});
/// The same with a vectorised model, `batchSize` states per call.
std::vector<std::uint32_t> mapCells(const BatchMap& map, const Grid& grid, std::size_t batchSize,
                                    const MapOptions& options = {});
/// Images of the cells first..last-1 only (a block of a distributed run).
std::vector<std::uint32_t> mapCellRange(const System& system, const Grid& grid, std::uint32_t first,
                                        std::uint32_t last, const MapOptions& options = {});

/// Transition probabilities from samplesPerDim^dim samples per cell, placed,
/// weighted and summed as the GCM cell initialisation does. Row 0 is the sink.
TransitionMatrix mapTransitions(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                const MapOptions& options = {});
/// The same with a vectorised model, `batchSize` states per call.
TransitionMatrix mapTransitions(const BatchMap& map, const Grid& grid, std::uint32_t samplesPerDim,
                                std::size_t batchSize, const MapOptions& options = {});
/// Rows first..last-1 only; rowStart starts at 0.
TransitionMatrix mapTransitionRange(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                    std::uint32_t first, std::uint32_t last, const MapOptions& options = {});

/// The mean number of image cells of one cell's samples (the entries of its
/// row of mapTransitions) over up to `cells` cells spread evenly over the
/// grid, mapped on the calling thread: the matrix's size estimated before it
/// is mapped.
double sampledTransitionsPerRow(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                std::uint32_t cells = 1024);

/// The dominant image of every row: the first of its most probable columns, as
/// the GCM cell initialisation chooses a cell's image.
std::vector<std::uint32_t> dominantImages(const TransitionMatrix& transitions);
/// The same of a matrix that is let go, in no more memory than the matrix's:
/// the images are made in place of its columns, and the matrix is lost.
std::vector<std::uint32_t> dominantImages(TransitionMatrix&& transitions);

/// Result of the simple-mapping solve. Group 0 is the sink's; groups are
/// numbered in the order they are found by increasing cell index. step 0 marks
/// a periodic cell. Cell for cell, group for group the same as SCM::solve and
/// SCM::mergeAdjacentPGs, which run this solver over their records.
struct CellMapSolution {
    std::vector<std::uint32_t> group;                    ///< per cell index, sink included
    std::vector<std::uint32_t> step;                     ///< per cell index
    std::vector<std::uint32_t> periodicity;              ///< per group (after merging: sum of the periods joined)
    std::vector<std::vector<std::uint32_t>> periodicCells;  ///< per group
    /// The cycles the solve found, one per group before merging, in solver
    /// order: each one's period and the group it belongs to now.
    std::vector<std::uint32_t> cyclePeriod;
    std::vector<std::uint32_t> cycleGroup;  ///< per cycle: the group it belongs to now

    /// Number of groups, the sink's included.
    std::uint32_t groupCount() const { return static_cast<std::uint32_t>(periodicity.size()); }
};

/// image[i] < image.size() for every i, image[0] = 0 (throws std::invalid_argument
/// otherwise). Takes 8 bytes per cell besides the image; no other per-cell array.
/// Runs on `threads` threads (0: all cores); the result does not depend on their number.
/// Throws OutOfMemory when the arrays or the periodic groups' lists cannot be allocated.
CellMapSolution solveCellMap(const std::vector<std::uint32_t>& image, unsigned threads = 0);

/// Joins groups whose periodic cells are neighbours on the grid (the 3^dim - 1
/// cells around, computed from coordinates); passes = 0 repeats until a pass
/// joins nothing. A pass that joins nothing changes nothing, so the result of
/// n passes is the same as SCM::mergeAdjacentPGs' n passes. Group 0, the sink's, is never
/// joined; groups are renumbered densely in the order of their smallest label.
/// Returns the number of passes that joined. Runs on `threads` threads (0: all
/// cores); the result does not depend on their number. Along the axes with
/// periodic[k] set (periodic empty or all false: none), the first and last
/// cells are neighbours: a grid that spans a periodic coordinate's whole range.
/// Throws std::invalid_argument, changing nothing, for arrays of the wrong size,
/// a periodic cell past the last or a group past the last that the first pass
/// reads (every cell's when it joins; one that joins nothing reads only the
/// periodic cells' neighbours), and OutOfMemory when its lists cannot be allocated.
unsigned mergeAdjacentGroups(const Grid& grid, CellMapSolution& solution, unsigned passes, unsigned threads = 0,
                             const std::vector<bool>& periodic = {});

}  // namespace tessara
