/// @file
/// The transition matrix of a generalized cell map: sparse rows of image cells and probabilities.
#pragma once

#include <cstdint>
#include <vector>

namespace tessara {

/// A sparse row-stochastic matrix in compressed rows: row i lists cell i's
/// image cells column[k] for k from rowStart[i] up to rowStart[i+1] (excluded)
/// and their probabilities.
/// Row 0 is the sink, which maps to itself. Cell indices are 32-bit, as
/// everywhere in the engine; the entries may be more than 2^32, so rowStart
/// is 64-bit.
struct TransitionMatrix {
    std::vector<unsigned long long> rowStart;  ///< per row, and one past the last: its first entry
    std::vector<std::uint32_t> column;         ///< per entry: the image cell
    std::vector<double> probability;           ///< per entry: the probability of that image
};

}  // namespace tessara
