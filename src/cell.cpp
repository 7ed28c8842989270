// Cell grid geometry, and the creation and mapping of all cells.
#include "cell.hpp"

#include <cmath>
#include <iostream>

namespace tessara {

CellStateSpace::CellStateSpace(System* system, arma::Col<double> center, arma::Col<double> width,
                               arma::Col<unsigned int> cellsPerDim)
    : dim(system->dim), system(system), center(std::move(center)), width(std::move(width)),
      cellsPerDim(std::move(cellsPerDim))
{
    unsigned int product = 1;  // 32-bit on purpose: the numbering is 32-bit
    for (unsigned int count : this->cellsPerDim)
        product *= count;
    totalCells = static_cast<unsigned int>(product + 1u);
    cellSize = this->width / arma::conv_to<arma::Col<double>>::from(this->cellsPerDim);
}

unsigned long long CellStateSpace::indexFromCellCoord(arma::Col<unsigned int> coord) const
{
    unsigned long long index = 1;
    for (unsigned long long k = 0; k < dim; ++k) {
        if (coord(k) >= cellsPerDim(k))
            return 0;
        index += static_cast<unsigned int>(coord(k) * strides(k));
    }
    return index;
}

arma::Col<unsigned int> CellStateSpace::cellCoordFromIndex(unsigned long long index) const
{
    arma::Col<unsigned int> coord(dim);
    if (dim == 0)
        return coord;
    unsigned long long r = index - 1;
    for (unsigned long long k = dim - 1; k >= 1; --k) {
        coord(k) = static_cast<unsigned int>(r / strides(k));
        r -= static_cast<unsigned long long>(coord(k)) * strides(k);
    }
    coord(0) = static_cast<unsigned int>(r);
    return coord;
}

unsigned long long CellStateSpace::indexFromState(arma::Col<double> state) const
{
    // The face expressions below decide which states on the upper face fall to
    // the sink; keep their exact form.
    const arma::Col<double> lower = center - width * 0.5;
    const arma::Col<double> upper = width * 0.5 + center;
    const arma::Col<double> below = state - lower;
    const arma::Col<double> above = state - upper;
    if (below.min() < 0.0 || above.max() > 0.0)
        return 0;

    arma::Col<unsigned int> coord(dim);
    for (unsigned long long i = 0; i < dim; ++i) {
        const double q = (state(i) - lower(i)) / cellSize(i);
        // NaN passes the box test; it and a quotient at or past the upper face
        // have no cell, and must not reach the float-to-integer conversion.
        if (!(q >= 0.0 && q < static_cast<double>(cellsPerDim(i))))
            return 0;
        coord(i) = static_cast<unsigned int>(std::floor(q));
    }
    return indexFromCellCoord(coord);
}

arma::Col<double> CellStateSpace::stateFromIndex(unsigned long long index) const
{
    if (index == 0)
        return center;
    const arma::Col<unsigned int> coord = cellCoordFromIndex(index);
    arma::Col<double> s = ((center - width * 0.5) + cellSize * 0.5);
    for (unsigned long long i = 0; i < dim; ++i)
        s(i) = s(i) + static_cast<double>(coord(i)) * cellSize(i);
    return s;
}

const Cell& CellStateSpace::getCellAt(arma::Col<unsigned int> coord) const
{
    if (coord.n_elem != dim)
        return cells[0];
    for (unsigned long long k = 0; k < dim; ++k)
        if (coord(k) >= cellsPerDim(k))
            return cells[0];
    return cells[indexFromCellCoord(coord)];
}

std::vector<arma::Col<double>> CellStateSpace::generateInternalStates(unsigned long long index,
                                                                       unsigned long long n) const
{
    // TODO(cells): sample sub-grid.
    (void)n;
    return {cells[index].center};
}

std::vector<unsigned long long> CellStateSpace::generateNeighbours(unsigned long long index) const
{
    // TODO(cells): neighbour candidates.
    (void)index;
    return {};
}

bool CellStateSpace::initializeCells(CellMode mode, unsigned long long n)
{
    // TODO(cells): create and map all cells.
    (void)mode;
    (void)n;
    return false;
}

}  // namespace tessara
