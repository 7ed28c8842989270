/// @file
/// The Markov-chain analysis of a GCM-initialised cell grid, and its picture.
#pragma once

#include <string>

#include <tessara/analysis/markov.hpp>
#include <tessara/legacy/cell.hpp>

namespace tessara {

/// The transition matrix of a GCM-initialised grid, read from its cells'
/// imageCells and imageProbabilities (row 0 is the sink, mapping to itself).
/// Throws std::invalid_argument, saying which, for an empty grid (no cells, as
/// a GCM's grid is before init, or none besides the sink) or one that is not
/// GCM-initialised (no records, or a record without images).
TransitionMatrix transitionMatrix(const CellStateSpace& space);

/// The same for a GCM-initialised grid (see transitionMatrix).
MarkovAnalysis analyzeMarkovChain(const CellStateSpace& space, const MarkovOptions& options = {});

/// One pixel per cell of a 2-D slice (dimensions xDim across, yDim upwards,
/// other coordinates at the grid's middle cell), written as a JPEG. Returns
/// false and says why on the message stream when the file cannot be written.
bool writeMarkovJpeg(const std::string& fileName, const CellStateSpace& space, const MarkovAnalysis& analysis,
                     unsigned long long xDim = 0, unsigned long long yDim = 1);

}  // namespace tessara
