/// @file
/// The 2-D view of an n-D grid: the cells along two axes, every other coordinate held at one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessara {

/// Which cells a picture shows: the cell coordinates along `xAxis` and `yAxis`
/// vary, every other coordinate k stays at `at[k]` (the entries of the two axes
/// are ignored). A 1-D grid is a picture one cell high.
struct GridView {
    std::size_t xAxis = 0;          ///< the horizontal axis
    std::size_t yAxis = 1;          ///< the vertical axis
    std::vector<std::uint32_t> at;  ///< per axis: the fixed cell coordinate
};

/// The slice through the box centre: every other coordinate at its middle cell (cells / 2).
GridView centreView(const std::vector<std::uint32_t>& cells, std::size_t xAxis = 0, std::size_t yAxis = 1);
/// The slice through a chosen state: every other coordinate at the cell holding
/// state[k] (clamped into the box). `lower` and `width` describe the box.
GridView viewThrough(const std::vector<std::uint32_t>& cells, const std::vector<double>& lower,
                     const std::vector<double>& width, const std::vector<double>& state, std::size_t xAxis = 0,
                     std::size_t yAxis = 1);

/// @{
/// Width and height of the picture in cells.
std::uint32_t viewWidth(const std::vector<std::uint32_t>& cells, const GridView& view);
std::uint32_t viewHeight(const std::vector<std::uint32_t>& cells, const GridView& view);
/// @}

/// The record index (1 + sum coord[k] * stride[k], stride[0] = 1; the sink is
/// record 0) of every cell of the picture, in image order: the top row first,
/// which holds the highest cells of yAxis (the state axis points up), or the
/// lowest with `yDown` (the GIF pictures' layout). Throws std::invalid_argument
/// for axes out of range or equal in a grid of more than one dimension, or a
/// fixed coordinate outside the grid.
std::vector<std::uint64_t> viewCells(const std::vector<std::uint32_t>& cells, const GridView& view,
                                     bool yDown = false);

/// Where the cells of a picture lie among the records, without a list of them:
/// the cell at `column` and `row` of viewCells' order.
struct ViewIndex {
    std::uint64_t base = 1;     ///< record of the picture's first column and lowest cell of yAxis
    std::uint64_t xStride = 1;  ///< records from one column to the next
    std::uint64_t yStride = 0;  ///< records from one cell of yAxis to the next (0 for a 1-D grid)
    std::uint32_t width = 0;    ///< columns
    std::uint32_t height = 0;   ///< rows
    bool yDown = false;         ///< the top row holds the lowest cells of yAxis
    /// The record of the cell at `column` and `row`, rows counted from the top.
    std::uint64_t cell(std::uint32_t column, std::uint32_t row) const
    {
        const std::uint64_t y = yDown ? row : height - 1u - row;
        return base + y * yStride + column * xStride;
    }
};
/// The same checks as viewCells.
ViewIndex viewIndex(const std::vector<std::uint32_t>& cells, const GridView& view, bool yDown = false);

}  // namespace tessara
