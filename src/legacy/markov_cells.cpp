// The Markov-chain analysis of a GCM-initialised cell grid, and its picture.
#include <tessara/legacy/markov_cells.hpp>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tessara/core/output.hpp>
#include <tessara/render/markov_colors.hpp>
#include <tessara/render/view.hpp>

namespace tessara {

using u64 = unsigned long long;

// Defined in image.cpp.
bool writeRgbJpeg(const std::string& fileName, std::vector<unsigned char>& rgb, unsigned int width,
                  unsigned int height);

// Flattens the cell records into compressed rows. The entries of row i sit in column and
// probability from rowStart[i] up to, but not including, rowStart[i + 1]; two cells with 2 and 3
// images give rowStart 0, 2, 5. Rows follow the order of space.cells. Input that breaks a check
// throws std::invalid_argument, so a caller does not receive a partial matrix.
TransitionMatrix transitionMatrix(const CellStateSpace& space)
{
    if (space.totalCells == 0)
        throw std::invalid_argument(
            "transitionMatrix: the grid is empty (it has no cells): give it cells per dimension and "
            "GCM-initialise it (GCM::init, or initializeCells(CellMode::GCM, n))");
    if (space.totalCells == 1)
        throw std::invalid_argument("transitionMatrix: the grid is empty (it has no cells besides the sink)");
    // One row is built per record, so this equality is what gives rowStart its totalCells + 1
    // entries.
    if (space.cells.size() != space.totalCells)
        throw std::invalid_argument("transitionMatrix: the grid is not GCM-initialised (it has " +
                                    std::to_string(space.cells.size()) + " cell records for " +
                                    std::to_string(space.totalCells) +
                                    " cells; call initializeCells(CellMode::GCM, n))");
    // The column entries are 32 bits wide. At the limit of 4294967295 cells the highest index is
    // 4294967294, which still fits.
    if (space.totalCells > 4294967295ull)
        throw std::invalid_argument("transitionMatrix: the grid has " + std::to_string(space.totalCells) +
                                    " cells, more than the 4294967295 that 32-bit cell indices number");
    TransitionMatrix P;
    u64 entries = 0;
    // The first pass checks each record and counts the entries, so the reserves below are exact
    // and the second pass appends without reallocating. The two lists of a cell must have equal
    // length because column and probability share the offsets in rowStart.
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
    // The leading 0 is the start of the first row; the loop then appends the end of each row,
    // which is also the start of the next.
    P.rowStart.push_back(0);
    for (const Cell& cell : space.cells) {
        for (const u64 image : cell.gcm.imageCells) {
            // One that fits 32 bits is checked against the grid by the analysis.
            if (image > 4294967295ull)
                throw std::invalid_argument("transitionMatrix: cell " + std::to_string(cell.index) +
                                            " has the image cell " + std::to_string(image) + ", out of range for " +
                                            std::to_string(space.totalCells) + " cells");
            P.column.push_back(static_cast<std::uint32_t>(image));
        }
        P.probability.insert(P.probability.end(), cell.gcm.imageProbabilities.begin(),
                             cell.gcm.imageProbabilities.end());
        P.rowStart.push_back(P.column.size());
    }
    return P;
}

// An exception from building the matrix passes through to the caller.
MarkovAnalysis analyzeMarkovChain(const CellStateSpace& space, const MarkovOptions& options)
{
    return analyzeMarkovChain(transitionMatrix(space), options);
}

bool writeMarkovJpeg(const std::string& fileName, const CellStateSpace& space, const MarkovAnalysis& analysis,
                     unsigned long long xDim, unsigned long long yDim)
{
    Message() << "Generating JPG: " << fileName << '\n';
    // The tests run left to right, and yDim is looked at only when the space has more than one
    // dimension, so a one-dimensional grid accepts whatever yDim is passed. The cell count must
    // agree because the colours below are looked up by cell index.
    if (space.dim == 0 || xDim >= space.dim || (space.dim > 1 && (yDim >= space.dim || yDim == xDim)) ||
        space.cellsPerDim.n_elem != space.dim || space.strides.n_elem != space.dim ||
        analysis.cellCount() != space.totalCells) {
        Message() << "Cannot write the Markov-chain image " << fileName
                  << ": the grid is not initialised, the dimensions are out of range, or the analysis is of "
                     "another grid\n";
        return false;
    }
    const std::vector<std::uint32_t> cells(space.cellsPerDim.begin(), space.cellsPerDim.end());
    const GridView view = centreView(cells, xDim, yDim);
    const std::vector<Rgb> colors = markovColors(analysis);
    const std::vector<std::uint64_t> shown = viewCells(cells, view);
    std::vector<unsigned char> rgb;
    rgb.reserve(shown.size() * 3);
    // Three bytes per shown cell, in the order that viewCells lists them.
    for (std::uint64_t cell : shown)
        rgb.insert(rgb.end(), {colors[cell].r, colors[cell].g, colors[cell].b});
    const unsigned int width = viewWidth(cells, view);
    const unsigned int height = viewHeight(cells, view);
    return writeRgbJpeg(fileName, rgb, width, height);
}

}  // namespace tessara
