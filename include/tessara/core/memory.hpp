/// @file
/// What memory an analysis of a grid needs, and what this process can still have.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessara {

/// The bytes this process can still have, and what sets that figure: the
/// machine's free memory and swap, the address-space limit (RLIMIT_AS) less what
/// is mapped already and what the worker threads will map for their stacks and
/// heaps, or a cgroup's limit (memory.max, or v1's limit) less its use,
/// whichever is least.
struct MemoryLimit {
    double bytes = 0.0;  ///< available bytes
    std::string source;  ///< "the machine's free memory", "the address-space limit (ulimit -v)", ...
};
/// The least of those limits for this process now.
MemoryLimit memoryLimit();

/// The largest resident memory of this process so far, in bytes: its
/// high-water mark (VmHWM of /proc/self/status, which writing "5" to
/// /proc/self/clear_refs resets to the present resident size), or the
/// kernel's resource count (getrusage) where that file is missing.
double peakResidentBytes();

/// Bytes an analysis of a grid with these cells per dimension needs at its
/// largest stage (mapping, solve, merge, attractors, analysis, writing,
/// figures): simple cell mapping for samplesPerDim 0, else generalized cell
/// mapping with that many samples per cell and dimension, whose matrix holds
/// `transitionsPerCell` entries per row (0: one per sample, the most it can;
/// sampledTransitionsPerRow estimates it). `keepImage`: the images are kept
/// to the end, to be saved. `keepTransitions` false: the GCM transitions are
/// let go after the Markov analysis (AnalysisOptions::keepTransitions).
/// Measured peaks, with room for the workers' stacks and heaps.
double analysisBytes(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim,
                     double transitionsPerCell = 0.0, bool keepImage = false, bool keepTransitions = true);

/// Throws OutOfMemory, "Not enough memory: the grid needs about 6.0 GiB, the
/// address-space limit (ulimit -v) allows 1.0 GiB" (for GCM with the
/// transitions' share: "about 6.0 GiB (its transitions 4.1 GiB, about 2.5 per
/// cell), ..."), when analysisBytes exceeds memoryLimit().
void requireAnalysisMemory(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim,
                           double transitionsPerCell = 0.0, bool keepImage = false, bool keepTransitions = true);

}  // namespace tessara
