// The 2-D view of an n-D grid against a plain walk over the cell coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tessara/render/view.hpp>

namespace tessara {
namespace {

// The record index of a coordinate, written out: 1 + i0 + n0 i1 + n0 n1 i2 + ...
std::uint64_t recordOf(const std::vector<std::uint32_t>& cells, const std::vector<std::uint32_t>& coord)
{
    std::uint64_t index = 1, stride = 1;
    for (std::size_t k = 0; k < cells.size(); ++k) {
        index += coord[k] * stride;
        stride *= cells[k];
    }
    return index;
}

TEST(GridView, EveryPixelShowsTheCellOfItsColumnAndRow)
{
    struct Case {
        std::vector<std::uint32_t> cells;
        std::size_t x, y;
        std::vector<std::uint32_t> at;
        bool yDown;
    };
    const Case cases[] = {
        {{4, 3}, 0, 1, {0, 0}, false},          // the plain picture, y up
        {{4, 3}, 0, 1, {0, 0}, true},           // the GIF layout
        {{4, 3}, 1, 0, {0, 0}, false},          // axes swapped
        {{3, 4, 5}, 0, 2, {0, 3, 0}, false},    // a slice of a 3-D grid
        {{2, 3, 4, 5}, 3, 1, {1, 0, 2, 0}, false},
    };
    for (const Case& c : cases) {
        const GridView view{c.x, c.y, c.at};
        const std::vector<std::uint64_t> shown = viewCells(c.cells, view, c.yDown);
        const std::uint32_t w = c.cells[c.x], h = c.cells[c.y];
        ASSERT_EQ(viewWidth(c.cells, view), w);
        ASSERT_EQ(viewHeight(c.cells, view), h);
        ASSERT_EQ(shown.size(), std::size_t{w} * h);
        for (std::uint32_t row = 0; row < h; ++row)
            for (std::uint32_t col = 0; col < w; ++col) {
                std::vector<std::uint32_t> coord = c.at;
                coord[c.x] = col;
                coord[c.y] = c.yDown ? row : h - 1 - row;
                EXPECT_EQ(shown[std::size_t{row} * w + col], recordOf(c.cells, coord))
                    << "grid of " << c.cells.size() << " dimensions, pixel " << col << "," << row;
                // The same cell without the list.
                EXPECT_EQ(viewIndex(c.cells, view, c.yDown).cell(col, row), recordOf(c.cells, coord));
            }
    }
}

TEST(GridView, CentreAndChosenSlices)
{
    const std::vector<std::uint32_t> cells{4, 5, 6};
    EXPECT_EQ(centreView(cells, 0, 1).at, (std::vector<std::uint32_t>{2, 2, 3}));
    // Box [-1, 1] x [0, 5] x [10, 16]: state 0.3 lies in cell 2 of 4, 5.0 (the
    // upper face) clamps to the last cell, 9 (below the box) to the first.
    const GridView through = viewThrough(cells, {-1.0, 0.0, 10.0}, {2.0, 5.0, 6.0}, {0.3, 5.0, 9.0}, 1, 2);
    EXPECT_EQ(through.at, (std::vector<std::uint32_t>{2, 4, 0}));
    EXPECT_THROW(viewThrough(cells, {0, 0, 0}, {1, 1, 1}, {0.0, std::nan(""), 0.0}), std::invalid_argument);

    // A 1-D grid is one row.
    const std::vector<std::uint32_t> line{5};
    const GridView flat = centreView(line);
    EXPECT_EQ(viewHeight(line, flat), 1u);
    EXPECT_EQ(viewCells(line, flat), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(GridView, ViewsThatAreNoneAreRefused)
{
    const std::vector<std::uint32_t> cells{4, 5, 6};
    EXPECT_THROW(viewCells(cells, {0, 0, {0, 0, 0}}), std::invalid_argument);  // one axis twice
    EXPECT_THROW(viewCells(cells, {0, 3, {0, 0, 0}}), std::invalid_argument);  // no such axis
    EXPECT_THROW(viewCells(cells, {0, 1, {0, 0, 6}}), std::invalid_argument);  // slice outside the grid
    EXPECT_THROW(viewCells(cells, {0, 1, {0, 0}}), std::invalid_argument);     // too few coordinates
    EXPECT_THROW(viewCells({}, {0, 1, {}}), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
