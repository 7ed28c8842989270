// One grid mapped across MPI ranks: contiguous blocks per rank, gathered whole on rank 0.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

#include <tessara/engine.hpp>

namespace tessara {

// Cell indices first..last-1 of a distributed mapping.
struct CellBlock {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// The block of `rank` when the indices 0..cellCount (the sink and every grid
// cell) are split into `ranks` contiguous blocks in rank order. Sizes differ by
// at most one, the first ranks taking the larger blocks; rank 0 starts at the
// sink. The only definition of the split: every rank and rank 0's gather use it.
CellBlock cellBlock(std::uint32_t cellCount, int ranks, int rank);

// Thrown on every rank when a rank failed to map or rank 0 failed to make room
// for the whole result. what() names the first failing rank and its error, the
// same text on every rank, so one rank can report it for all.
class DistributedError : public std::runtime_error {
public:
    explicit DistributedError(const std::string& message) : std::runtime_error(message) {}
};

// Collective over `comm`: every rank maps its cellBlock with options.threads
// threads, and rank 0 returns exactly what mapCells(system, grid, options)
// returns; the other ranks return an empty vector. A progress callback sees
// the rank's own block.
std::vector<std::uint32_t> mapCellsDistributed(const System& system, const Grid& grid,
                                               const MapOptions& options, MPI_Comm comm);

// Collective over `comm`, as mapCellsDistributed for the transition matrix:
// rank 0 returns exactly what mapTransitions(system, grid, samplesPerDim,
// options) returns, the other ranks an empty matrix.
TransitionMatrix mapTransitionsDistributed(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                           const MapOptions& options, MPI_Comm comm);

}  // namespace tessara
