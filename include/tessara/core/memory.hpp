/// @file
/// What memory an analysis of a grid needs, and what this process can still have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessara {

/// The bytes this process can still have, and what sets that figure: the
/// machine's free memory and swap, the address-space limit (RLIMIT_AS) less what
/// is mapped already, or a cgroup's limit (memory.max, or v1's limit) less its
/// use, whichever is least.
struct MemoryLimit {
    double bytes = 0.0;  ///< available bytes
    std::string source;  ///< "the machine's free memory", "the address-space limit (ulimit -v)", ...
};
/// The least of those limits for this process now.
MemoryLimit memoryLimit();

/// Bytes an analysis of a grid with these cells per dimension needs at least:
/// simple cell mapping for samplesPerDim 0, else generalized cell mapping with
/// that many samples per cell and dimension. Measured peaks, with room for the
/// workers' stacks and heaps.
double analysisBytes(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim);

/// Throws OutOfMemory, "Not enough memory: the grid needs about 6.0 GiB, the
/// address-space limit (ulimit -v) allows 1.0 GiB", when analysisBytes exceeds
/// memoryLimit().
void requireAnalysisMemory(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim);

}  // namespace tessara
