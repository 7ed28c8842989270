// The 2-D view of an n-D grid.
#include <tessara/render/view.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessara {

namespace {

// Translates a flat picture of an n-D grid into cell indices: two axes vary and the others are
// held at fixed cell coordinates. The builders centreView and viewThrough do not check the axes;
// viewIndex does so through requireView, then reduces the view to a base and two strides, from
// which viewCells lists the cells. The vector cells holds the number of cells per dimension, and a
// grid with a single dimension is drawn as one row whose y axis is ignored.
bool flat(const std::vector<std::uint32_t>& cells)
{
    return cells.size() == 1;
}

void requireView(const std::vector<std::uint32_t>& cells, const GridView& view)
{
    const std::size_t dim = cells.size();
    if (dim == 0 || view.xAxis >= dim || (!flat(cells) && (view.yAxis >= dim || view.yAxis == view.xAxis)))
        throw std::invalid_argument("a 2-D view needs two different axes of the grid's " + std::to_string(dim) +
                                    "; got " + std::to_string(view.xAxis) + " and " + std::to_string(view.yAxis));
    if (view.at.size() != dim)
        throw std::invalid_argument("a 2-D view of a " + std::to_string(dim) + "-D grid needs " +
                                    std::to_string(dim) + " fixed coordinates, got " + std::to_string(view.at.size()));
    // The entries of the two shown axes are not checked, since viewIndex never reads them.
    for (std::size_t k = 0; k < dim; ++k)
        if (k != view.xAxis && k != view.yAxis && view.at[k] >= cells[k])
            throw std::invalid_argument("a 2-D view holds coordinate " + std::to_string(k) + " at cell " +
                                        std::to_string(view.at[k]) + ", outside its " + std::to_string(cells[k]) +
                                        " cells");
}

}  // namespace

GridView centreView(const std::vector<std::uint32_t>& cells, std::size_t xAxis, std::size_t yAxis)
{
    GridView view{xAxis, yAxis, {}};
    // Every axis gets an entry, the shown ones too, as the length must equal the dimension. Of 5
    // cells this picks cell 2, the middle one; of 4 it picks cell 2, the upper of the middle pair.
    for (std::uint32_t n : cells)
        view.at.push_back(n / 2);
    return view;
}

GridView viewThrough(const std::vector<std::uint32_t>& cells, const std::vector<double>& lower,
                     const std::vector<double>& width, const std::vector<double>& state, std::size_t xAxis,
                     std::size_t yAxis)
{
    if (lower.size() != cells.size() || width.size() != cells.size() || state.size() != cells.size())
        throw std::invalid_argument("a view through a state needs one lower face, width and value per dimension");
    GridView view{xAxis, yAxis, std::vector<std::uint32_t>(cells.size(), 0)};
    for (std::size_t k = 0; k < cells.size(); ++k) {
        // NaN would pass through the clamp into an undefined cast, and an infinity would silently
        // become a border cell.
        if (!std::isfinite(state[k]))
            throw std::invalid_argument("a view through a state needs finite values; coordinate " +
                                        std::to_string(k) + " is not");
        // width is the extent of the whole dimension, not of one cell: with lower -2, width 4 and
        // 100 cells, 0.5 falls at 62.5, so in cell 62.
        const double at = std::floor((state[k] - lower[k]) / width[k] * cells[k]);
        // States outside the box go to the nearest border cell, and one on the upper face to the
        // last cell. The count must be at least 1, as the unsigned subtraction would wrap at 0.
        view.at[k] = static_cast<std::uint32_t>(std::clamp(at, 0.0, static_cast<double>(cells[k] - 1)));
    }
    return view;
}

std::uint32_t viewWidth(const std::vector<std::uint32_t>& cells, const GridView& view)
{
    // An axis out of range gives 0 here instead of an exception.
    return view.xAxis < cells.size() ? cells[view.xAxis] : 0;
}

std::uint32_t viewHeight(const std::vector<std::uint32_t>& cells, const GridView& view)
{
    if (flat(cells))
        return 1;
    return view.yAxis < cells.size() ? cells[view.yAxis] : 0;
}

ViewIndex viewIndex(const std::vector<std::uint32_t>& cells, const GridView& view, bool yDown)
{
    requireView(cells, view);
    std::vector<std::uint64_t> stride(cells.size(), 1);
    // The first dimension runs fastest: counts 10, 20, 5 give strides 1, 10, 200, so holding the
    // third axis at 3 adds 600 to the base.
    for (std::size_t k = 1; k < cells.size(); ++k)
        stride[k] = stride[k - 1] * cells[k - 1];
    ViewIndex index;
    for (std::size_t k = 0; k < cells.size(); ++k)
        if (k != view.xAxis && k != view.yAxis)
            index.base += view.at[k] * stride[k];
    index.xStride = stride[view.xAxis];
    // The y axis of a flat grid may be out of range, so it must not be used as an index here.
    index.yStride = flat(cells) ? 0 : stride[view.yAxis];
    index.width = viewWidth(cells, view);
    index.height = viewHeight(cells, view);
    index.yDown = yDown;
    return index;
}

std::vector<std::uint64_t> viewCells(const std::vector<std::uint32_t>& cells, const GridView& view, bool yDown)
{
    const ViewIndex index = viewIndex(cells, view, yDown);
    // Widened before multiplying, because the product of two 32-bit sizes can overflow: 70000 by
    // 70000 exceeds 32 bits. The list is filled row by row.
    std::vector<std::uint64_t> out(std::uint64_t{index.width} * index.height);
    for (std::uint32_t row = 0; row < index.height; ++row)
        for (std::uint32_t x = 0; x < index.width; ++x)
            out[std::uint64_t{row} * index.width + x] = index.cell(x, row);
    return out;
}

}  // namespace tessara
