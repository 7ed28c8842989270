// The Markov-chain analysis of a GCM-initialised cell grid, and its picture.
#include <tessara/legacy/markov_cells.hpp>

#include <stdexcept>
#include <vector>

#include <tessara/core/output.hpp>
#include <tessara/render/markov_colors.hpp>

namespace tessara {

using u64 = unsigned long long;

// Defined in image.cpp.
bool writeRgbJpeg(const std::string& fileName, std::vector<unsigned char>& rgb, unsigned int width,
                  unsigned int height);

TransitionMatrix transitionMatrix(const CellStateSpace& space)
{
    if (space.totalCells == 0)
        throw std::invalid_argument(
            "transitionMatrix: the grid is empty (it has no cells): give it cells per dimension and "
            "GCM-initialise it (GCM::init, or initializeCells(CellMode::GCM, n))");
    if (space.totalCells == 1)
        throw std::invalid_argument("transitionMatrix: the grid is empty (it has no cells besides the sink)");
    if (space.cells.size() != space.totalCells)
        throw std::invalid_argument("transitionMatrix: the grid is not GCM-initialised (it has " +
                                    std::to_string(space.cells.size()) + " cell records for " +
                                    std::to_string(space.totalCells) +
                                    " cells; call initializeCells(CellMode::GCM, n))");
    TransitionMatrix P;
    u64 entries = 0;
    for (const Cell& cell : space.cells) {
        if (cell.gcm.imageCells.empty() || cell.gcm.imageCells.size() != cell.gcm.imageProbabilities.size())
            throw std::invalid_argument("transitionMatrix: the grid is not GCM-initialised (cell " +
                                        std::to_string(cell.index) +
                                        " has no transition probabilities; call initializeCells(CellMode::GCM, n))");
        entries += cell.gcm.imageCells.size();
    }
    P.rowStart.reserve(space.cells.size() + 1);
    P.column.reserve(entries);
    P.probability.reserve(entries);
    P.rowStart.push_back(0);
    for (const Cell& cell : space.cells) {
        P.column.insert(P.column.end(), cell.gcm.imageCells.begin(), cell.gcm.imageCells.end());
        P.probability.insert(P.probability.end(), cell.gcm.imageProbabilities.begin(),
                             cell.gcm.imageProbabilities.end());
        P.rowStart.push_back(P.column.size());
    }
    return P;
}

MarkovAnalysis analyzeMarkovChain(const CellStateSpace& space, const MarkovOptions& options)
{
    return analyzeMarkovChain(transitionMatrix(space), options);
}

bool writeMarkovJpeg(const std::string& fileName, const CellStateSpace& space, const MarkovAnalysis& analysis,
                     unsigned long long xDim, unsigned long long yDim)
{
    Message() << "Generating JPG: " << fileName << '\n';
    if (space.dim == 0 || xDim >= space.dim || (space.dim > 1 && yDim >= space.dim) ||
        space.cellsPerDim.n_elem != space.dim || space.strides.n_elem != space.dim ||
        analysis.cellCount() != space.totalCells) {
        Message() << "Cannot write the Markov-chain image " << fileName
                  << ": the grid is not initialised, the dimensions are out of range, or the analysis is of "
                     "another grid\n";
        return false;
    }
    const unsigned int width = space.cellsPerDim(xDim);
    const unsigned int height = space.dim > 1 ? space.cellsPerDim(yDim) : 1u;
    const std::vector<std::array<unsigned char, 3>> colors = markovColors(analysis);
    arma::Col<unsigned int> coord(space.dim);
    for (unsigned long long k = 0; k < space.dim; ++k)
        coord(k) = space.cellsPerDim(k) / 2;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (unsigned int row = 0; row < height; ++row) {
        for (unsigned int x = 0; x < width; ++x) {
            coord(xDim) = x;
            if (space.dim > 1)
                coord(yDim) = height - 1 - row;  // the second coordinate points up
            const std::array<unsigned char, 3>& c = colors[space.indexFromCellCoord(coord)];
            for (int i = 0; i < 3; ++i)
                rgb[(static_cast<std::size_t>(row) * width + x) * 3 + static_cast<std::size_t>(i)] = c[static_cast<std::size_t>(i)];
        }
    }
    return writeRgbJpeg(fileName, rgb, width, height);
}

}  // namespace tessara
