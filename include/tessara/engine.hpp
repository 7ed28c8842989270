// Compact cell-map engine: flat 32-bit arrays over a Grid, mapping on all cores,
// the simple-mapping solve and the merge of adjacent groups.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <tessara/grid.hpp>
#include <tessara/markov.hpp>
#include <tessara/system.hpp>

namespace tessara {

// Thrown when a progress callback asks the mapping to stop.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Mapping cancelled") {}
};

struct MapOptions {
    unsigned threads = 0;  // 0: all cores
    // Called now and then from one thread at a time with the cells done so far;
    // returning false stops the mapping, which then throws Cancelled.
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
};

// A vectorised model: images of `count` states, each `dim` doubles, row after row.
// Called from one thread at a time.
using BatchMap = std::function<void(std::size_t count, const double* states, double* images)>;

// image[i] for every cell index 0..cellCount (image[0] = 0, the sink maps to itself).
std::vector<std::uint32_t> mapCells(const System& system, const Grid& grid, const MapOptions& options = {});
std::vector<std::uint32_t> mapCells(const BatchMap& map, const Grid& grid, std::size_t batchSize,
                                    const MapOptions& options = {});
// Images of the cells first..last-1 only (a block of a distributed run).
std::vector<std::uint32_t> mapCellRange(const System& system, const Grid& grid, std::uint32_t first,
                                        std::uint32_t last, const MapOptions& options = {});

// Transition probabilities from samplesPerDim^dim samples per cell, placed,
// weighted and summed as the GCM cell initialisation does. Row 0 is the sink.
TransitionMatrix mapTransitions(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                const MapOptions& options = {});
TransitionMatrix mapTransitions(const BatchMap& map, const Grid& grid, std::uint32_t samplesPerDim,
                                std::size_t batchSize, const MapOptions& options = {});
// Rows first..last-1 only; rowStart starts at 0.
TransitionMatrix mapTransitionRange(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                    std::uint32_t first, std::uint32_t last, const MapOptions& options = {});

// Result of the simple-mapping solve. Group 0 is the sink's; groups are
// numbered in the order they are found by increasing cell index. step 0 marks
// a periodic cell.
struct CellMapSolution {
    std::vector<std::uint32_t> group;                    // per cell index, sink included
    std::vector<std::uint32_t> step;                     // per cell index
    std::vector<std::uint32_t> periodicity;              // per group
    std::vector<std::vector<std::uint32_t>> periodicCells;  // per group
};

CellMapSolution solveCellMap(const std::vector<std::uint32_t>& image);

// Joins groups whose periodic cells are neighbours on the grid; passes = 0
// repeats until a pass joins nothing. Returns the number of passes that joined.
unsigned mergeAdjacentGroups(const Grid& grid, CellMapSolution& solution, unsigned passes);

}  // namespace tessara
