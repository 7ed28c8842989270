// Cell grid geometry: numbering, conversions and the box faces.
#include <gtest/gtest.h>

#include "cell.hpp"
#include "fixtures.hpp"

namespace tessara {
namespace {

// A space whose strides are set as initializeCells sets them, without cells.
CellStateSpace geometry(System* system, arma::Col<double> center, arma::Col<double> width,
                        arma::Col<unsigned int> cells)
{
    CellStateSpace space(system, center, width, cells);
    space.strides = arma::Col<unsigned int>(space.dim);
    space.strides(0) = 1;
    // Each stride is the number of cells spanned by the lower dimensions: a 3 by 2 grid gets
    // strides 1 and 3, so coordinate (2, 1) has index 1 + 2 + 3 = 6.
    for (unsigned long long k = 1; k < space.dim; ++k)
        space.strides(k) = space.cellsPerDim(k - 1) * space.strides(k - 1);
    return space;
}

TEST(CellGeometry, NumbersA3By2Grid)
{
    test::TableSystem model;
    const CellStateSpace space = geometry(&model, {0.0, 0.0}, {3.0, 2.0}, {3u, 2u});
    // Six grid cells plus index 0, which stands for everything outside the grid.
    EXPECT_EQ(space.totalCells, 7u);
    const struct {
        unsigned int c0, c1;
        unsigned long long index;
    } cases[] = {{0, 0, 1}, {2, 0, 3}, {0, 1, 4}, {2, 1, 6}, {3, 0, 0}, {0, 2, 0}, {4294967295u, 0, 0}};
    // The coordinate 4294967295 is what -1 becomes as a 32-bit unsigned number. It must map to 0
    // and not wrap back into the grid.
    for (const auto& c : cases)
        EXPECT_EQ(space.indexFromCellCoord({c.c0, c.c1}), c.index) << c.c0 << "," << c.c1;
    // Starts at 1 because index 0 has no coordinate to return to.
    for (unsigned long long k = 1; k < space.totalCells; ++k) {
        EXPECT_EQ(space.indexFromCellCoord(space.cellCoordFromIndex(k)), k);
        EXPECT_EQ(space.indexFromState(space.stateFromIndex(k)), k);
    }
}

// The lower faces belong to the box and the upper ones do not: (-1, -1) lies in cell 1, but x = 1
// is already outside. NaN and infinities count as outside. The centres are compared with zero
// tolerance, since -0.5 is exact in binary.
TEST(CellGeometry, FacesOfA2By2Box)
{
    test::TableSystem model;
    const CellStateSpace space = geometry(&model, {0.0, 0.0}, {2.0, 2.0}, {2u, 2u});
    const struct {
        double x, y;
        unsigned long long index;
    } cases[] = {{-1.0, -1.0, 1}, {1.0, 0.0, 0}, {1.0000001, 0.0, 0}, {0.5, 0.5, 4},
                 {NAN, 0.0, 0},   {0.0, NAN, 0}, {INFINITY, 0.0, 0},  {0.0, -INFINITY, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(space.indexFromState({c.x, c.y}), c.index) << c.x << "," << c.y;
    EXPECT_TRUE(arma::approx_equal(space.stateFromIndex(0), arma::Col<double>{0.0, 0.0}, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(space.stateFromIndex(1), arma::Col<double>{-0.5, -0.5}, "absdiff", 0.0));
}

}  // namespace
}  // namespace tessara
