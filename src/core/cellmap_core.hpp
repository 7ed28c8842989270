// The simple-mapping solve and the merge of adjacent groups over flat 32-bit
// arrays, on all cores: the one implementation that both the engine
// (solveCellMap, mergeAdjacentGroups) and the CellStateSpace classes
// (SCM::solve, SCM::mergeAdjacentPGs) run. Internal header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry.hpp"

namespace tessara::core {

// Group mark of a cell still to be solved; any other value is a finished
// cell's group.
constexpr std::uint32_t unvisited = 0xFFFFFFFFu;

// Solves every unvisited cell of 0..count-1 as the walk in increasing cell
// order does: from each unvisited cell follow the images until a finished
// cell or a cell of the current trace. A cycle closed on the trace becomes a
// new group (appended to periodicity and periodicCells, numbered on from
// firstGroup); the walk's other cells get their distance to it as step. A
// trace that runs into a finished cell joins its group, steps counted on from
// that cell's. finishedOnEntry says whether any cell is finished on entry
// (group other than unvisited); the steps of unvisited cells need not be set.
//
// The walk's result is a function of the map alone, so it is computed in
// parallel and comes out the same on any number of threads: new groups are
// numbered in the order of the smallest cell that reaches them, each cycle's
// cells are listed backwards from its last cell before the one that smallest
// cell enters it by, which is listed last. Memory besides the new groups'
// lists: a few bytes per cycle. threads = 0: all cores. Throws std::bad_alloc
// when memory runs out on any thread; groups and steps are then left
// half-solved, periodicity and periodicCells as they were.
void solve(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint64_t count,
           std::uint32_t firstGroup, std::vector<std::uint32_t>& periodicity,
           std::vector<std::vector<std::uint32_t>>& periodicCells, bool finishedOnEntry, unsigned threads = 0);

// One pass of the merge: each group j >= 1 in increasing order hands its label
// to every group of larger number that has a periodic cell (step 0) next to
// one of j's periodic cells and a larger label; then the labels are renumbered
// densely in increasing order, the groups' periodic cells concatenated and
// their periods summed, and every cell relabelled. cycleGroup (may be null) is
// relabelled too. Returns false, changing nothing, when no label changed. The
// neighbour search and the relabelling run on `threads` threads (0: all
// cores); the result does not depend on their number. Along the axes with
// periodic[k] set (null: none) neighbours wrap round. With checkGroups, a group
// past the last met in the neighbour search, or in any cell once the pass is
// to relabel, throws std::invalid_argument first: a pass that joins nothing
// reads only the periodic cells' neighbours. Throws std::bad_alloc, changing
// nothing, when memory runs out.
bool mergePass(const geometry::Shape& topology, std::uint32_t* group, const std::uint32_t* step,
               std::uint64_t count, std::vector<std::uint32_t>& periodicity,
               std::vector<std::vector<std::uint32_t>>& periodicCells, std::vector<std::uint32_t>* cycleGroup,
               unsigned threads = 0, const bool* periodic = nullptr, bool checkGroups = false);

}  // namespace tessara::core
