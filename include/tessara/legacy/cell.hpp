/// @file
/// The cell grid over a box of state space, its cell records and their mapping.
#pragma once

#include <vector>

#include <tessara/core/armadillo.hpp>

#include <tessara/core/system.hpp>

namespace tessara {

/// How initializeCells maps the cells: one image from the centre (SCM) or a
/// sub-grid of samples with transition probabilities (GCM).
enum class CellMode { SCM = 0, GCM = 1 };

/// Generalized cell mapping data of one cell.
struct GcmProperties {
    std::vector<unsigned long long> imageCells;     ///< distinct image cells, in order of first hit
    std::vector<double> imageProbabilities;         ///< transition probability to each image cell
    /// Grid cells that have this cell as an image, increasing.
    std::vector<unsigned long long> preImageCells;
    bool absorbing = false;           ///< the cell maps to itself only
    unsigned long long pgNumber = 0;  ///< persistent group of an absorbing cell
    std::vector<unsigned long long> absorbingPGs;  ///< persistent groups the cell can end in
    std::vector<double> absorptionProbabilities;   ///< per entry of absorbingPGs
    std::vector<double> absorptionTimes;           ///< per entry of absorbingPGs: steps until absorption
    double expectedAbsorptionTime = 0.0;           ///< expected steps until absorption
};

/// The record of one cell. Cells refer to each other by index only.
/// Index 0 is the sink, which stands for every state outside the box.
/// stepNumber 0 marks the cells of a periodic group itself; status is the
/// analyses' processing mark (0 unvisited, 1 on the current trace, 2 finished,
/// 4 tagged in the domain of an absorbing cell).
struct Cell {
    unsigned long long index;  ///< its own index
    arma::Col<double> center;  ///< centre state; for the sink, the box centre
    arma::Col<double> width;   ///< cell edge lengths; for the sink, the box width
    unsigned long long image = 0;       ///< the cell its centre maps into
    unsigned long long group = 0;       ///< its group
    unsigned long long stepNumber = 0;  ///< steps to its group's periodic cells
    GcmProperties gcm;                  ///< GCM only
    std::vector<unsigned long long> neighbours;  ///< the grid cells around it
    int status = 0;                     ///< the processing mark

    /// The record of cell `index_` with its centre and width.
    Cell(unsigned long long index_, arma::Col<double> center_, arma::Col<double> width_)
        : index(index_), center(std::move(center_)), width(std::move(width_))
    {
    }
};

/// A regular grid over the box center +- width/2, plus the sink cell 0.
/// Grid cell (c0, c1, ...) has index 1 + sum ck * strides[k], dimension 0
/// varying fastest; each product is formed in 32 bits, so a grid holds at most
/// 2^32 - 2 cells. totalCells counts the sink.
class CellStateSpace {
public:
    unsigned long long dim = 0;  ///< dimensions of the state space
    System* system = nullptr;    ///< the mapped system; not owned
    std::vector<Cell> cells;     ///< the records, by index; set by initializeCells
    arma::Col<double> center = arma::Col<double>(1, arma::fill::zeros);  ///< centre of the box
    arma::Col<double> width = arma::Col<double>(1, arma::fill::zeros);   ///< width of the box
    /// Cells per dimension.
    arma::Col<unsigned int> cellsPerDim = arma::Col<unsigned int>(1, arma::fill::zeros);
    unsigned long long totalCells = 0;  ///< grid cells and the sink
    arma::Col<double> cellSize;         ///< width of a cell per dimension
    arma::Col<unsigned int> strides;  ///< set by initializeCells

    /// An empty space: no dimension, no cells.
    CellStateSpace() = default;
    /// The grid of `system` over the box; the records come from initializeCells.
    CellStateSpace(System* system, arma::Col<double> center, arma::Col<double> width,
                   arma::Col<unsigned int> cellsPerDim);

    unsigned long long indexFromCellCoord(arma::Col<unsigned int> coord) const;  ///< index of a grid cell
    /// Coordinates of a grid cell.
    arma::Col<unsigned int> cellCoordFromIndex(unsigned long long index) const;
    /// 0 (the sink) for a state outside the box or with a NaN coordinate.
    unsigned long long indexFromState(arma::Col<double> state) const;
    arma::Col<double> stateFromIndex(unsigned long long index) const;  ///< centre of cell `index`
    /// The sink's record for a coordinate outside the grid or longer than dim.
    const Cell& getCellAt(arma::Col<unsigned int> coord) const;

    /// The n^dim sample states of cell `index`, as GCM maps them.
    std::vector<arma::Col<double>> generateInternalStates(unsigned long long index,
                                                          unsigned long long n) const;
    /// The grid cells around cell `index` (the 3^dim - 1 cells inside the grid).
    std::vector<unsigned long long> generateNeighbours(unsigned long long index) const;
    /// Makes and maps the records (GCM: n samples per dimension); false for a
    /// box of another dimension, more than 2^32 - 2 grid cells, records that are
    /// already there, or GCM with n = 0.
    bool initializeCells(CellMode mode, unsigned long long n);
};

}  // namespace tessara
