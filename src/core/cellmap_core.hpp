// The simple-mapping solve and the merge of adjacent groups over flat 32-bit
// arrays: the one implementation that both the engine (solveCellMap,
// mergeAdjacentGroups) and the CellStateSpace classes (SCM::solve, SCM::mergeAdjacentPGs)
// run. Internal header.
#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry.hpp"

namespace tessara::core {

// Group marks of the solve. A cell whose group is `unvisited` is to be solved;
// any other value is a finished cell's group. During a walk the cells on the
// current trace carry `onTrace` and their position on the trace in step.
constexpr std::uint32_t unvisited = 0xFFFFFFFFu;
constexpr std::uint32_t onTrace = 0xFFFFFFFEu;

// Solves every unvisited cell 0..count-1 in increasing order: follows the
// images until a cell that is finished or on the trace. A cycle closed on the
// trace becomes group firstGroup, firstGroup + 1, ... (appended to periodicity
// and periodicCells, periodic cells listed from the last on the trace back to
// the one the cycle closes on); the trace's other cells get the step count to
// it. A trace that runs into a finished cell joins its group with steps counted
// on from that cell's. No memory besides the new groups' lists.
void solve(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint64_t count,
           std::uint32_t firstGroup, std::vector<std::uint32_t>& periodicity,
           std::vector<std::vector<std::uint32_t>>& periodicCells);

// One pass of the merge: each group j >= 1 in increasing order hands its label
// to every group of larger number that has a periodic cell (step 0) next to
// one of j's periodic cells and a larger label; then the labels are renumbered
// densely in increasing order, the groups' periodic cells concatenated and
// their periods summed, and every cell relabelled. cycleGroup (may be null) is
// relabelled too. Returns false, changing nothing, when no label changed.
// Along the axes with periodic[k] set (null: none) neighbours wrap round.
bool mergePass(const geometry::Shape& topology, std::uint32_t* group, const std::uint32_t* step,
               std::uint64_t count, std::vector<std::uint32_t>& periodicity,
               std::vector<std::vector<std::uint32_t>>& periodicCells, std::vector<std::uint32_t>* cycleGroup,
               const bool* periodic = nullptr);

}  // namespace tessara::core
