/// @file
/// One grid mapped across MPI ranks: contiguous blocks per rank, gathered whole on rank 0.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

#include <tessara/core/engine.hpp>
#include <tessara/pipeline/pipeline.hpp>

namespace tessara {

/// Cell indices first..last-1 of a distributed mapping.
struct CellBlock {
    std::uint32_t first = 0;  ///< the first index
    std::uint32_t last = 0;   ///< one past the last
};

/// The split of the indices 0..cellCount (the sink and every grid cell) into
/// `ranks` contiguous blocks in rank order; rank 0's starts at the sink. `cost`
/// holds the cost of P evenly spaced probes (probe p stands for the indices
/// p*(cellCount+1)/P up to probe p+1's first), and the blocks cut the summed
/// cost into equal shares. Without a cost, or a cost of nothing, block sizes
/// differ by at most one, the first ranks taking the larger blocks. The only
/// definition of the split: every rank and rank 0's gather use it.
std::vector<CellBlock> splitCells(std::uint32_t cellCount, int ranks, const std::vector<double>& cost = {});

/// Thrown on every rank when a rank failed to map or rank 0 failed to make room
/// for the whole result. what() names the first failing rank and its error, the
/// same text on every rank, so one rank can report it for all. When that rank
/// is rank 0, rank 0 itself throws what it caught (std::bad_alloc, Cancelled,
/// std::invalid_argument, ...), as the single-process functions do.
class DistributedError : public std::runtime_error {
public:
    /// The error `message`; `outOfMemory` when the failing rank ran out of memory.
    DistributedError(const std::string& message, bool outOfMemory)
        : std::runtime_error(message), outOfMemory_(outOfMemory)
    {
    }
    /// The failing rank ran out of memory (std::bad_alloc or OutOfMemory).
    bool outOfMemory() const { return outOfMemory_; }

private:
    bool outOfMemory_;
};

/// Collective over `comm`. The ranks first time one step from the centres of
/// up to 2048 evenly spaced cells (the cost of a cell varies across the state
/// space), then each maps its block of the split by that cost with
/// options.threads threads. Rank 0 returns exactly what mapCells(system, grid,
/// options) returns, whatever the split; the other ranks return an empty
/// vector. A progress callback sees the rank's own block.
std::vector<std::uint32_t> mapCellsDistributed(const System& system, const Grid& grid,
                                               const MapOptions& options, MPI_Comm comm);

/// Collective over `comm`, as mapCellsDistributed for the transition matrix:
/// rank 0 returns exactly what mapTransitions(system, grid, samplesPerDim,
/// options) returns, the other ranks an empty matrix.
TransitionMatrix mapTransitionsDistributed(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                           const MapOptions& options, MPI_Comm comm);

/// The pipeline's mapper over the ranks of `comm` (the two functions above):
/// every rank calls analyze, or this mapper's functions, in the same order
/// with the same grid; rank 0 gets the whole result, the other ranks empty
/// ones, so only rank 0 should go on past the mapping. The model must outlive
/// the mapper.
Mapper distributedMapper(const System& model, MPI_Comm comm);

}  // namespace tessara
