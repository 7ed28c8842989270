// The transition matrix of a generalized cell map: sparse rows of image cells and probabilities.
#pragma once

#include <vector>

namespace tessara {

// A sparse row-stochastic matrix in compressed rows: row i lists cell i's
// image cells column[rowStart[i] .. rowStart[i+1]) and their probabilities.
// Row 0 is the sink, which maps to itself.
struct TransitionMatrix {
    std::vector<unsigned long long> rowStart;
    std::vector<unsigned long long> column;
    std::vector<double> probability;
};

}  // namespace tessara
