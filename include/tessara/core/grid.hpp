/// @file
/// Geometry of a regular cell grid: index rule, sink, cell centres. One definition for every analysis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessara {

/// A regular grid over the box center +- width/2, plus the sink cell 0 that
/// stands for every state outside the box. Grid cell (c0, c1, ...) has index
/// 1 + sum ck * strides[k], dimension 0 varying fastest, so a grid holds at
/// most 2^32 - 2 cells.
class Grid {
public:
    /// Throws std::invalid_argument naming the problem: no dimension, a centre
    /// or width that is not finite, a width <= 0, zero cells in a dimension,
    /// or more than 4294967294 cells.
    Grid(std::vector<double> center, std::vector<double> width, std::vector<std::uint32_t> cellsPerDim);

    std::size_t dim() const;  ///< number of dimensions
    std::uint32_t cellCount() const;  ///< grid cells: indices 1..cellCount
    const std::vector<double>& center() const;              ///< centre of the box
    const std::vector<double>& width() const;               ///< width of the box per dimension
    const std::vector<double>& cellSize() const;            ///< width of a cell per dimension
    const std::vector<std::uint32_t>& cellsPerDim() const;  ///< cells per dimension
    const std::vector<std::uint32_t>& strides() const;      ///< index step per dimension

    std::uint32_t indexFromState(const double* state) const;  ///< 0 outside the box or NaN
    void cellCenter(std::uint32_t index, double* state) const;  ///< centre of grid cell `index` into `state`
    void cellCoord(std::uint32_t index, std::uint32_t* coord) const;  ///< coordinates of grid cell `index`
    std::uint32_t indexFromCoord(const std::uint32_t* coord) const;  ///< 0 outside the grid
    std::vector<double> axisCenters(std::size_t d) const;  ///< cell centres along axis d

    /// The lower face of the box along axis d, as the sink test forms it.
    double lowerFace(std::size_t d) const;
    /// The upper face of the box along axis d, as the sink test forms it.
    double upperFace(std::size_t d) const;

private:
    std::vector<double> center_;
    std::vector<double> width_;
    std::vector<double> cellSize_;
    std::vector<std::uint32_t> cellsPerDim_;
    std::vector<std::uint32_t> strides_;
    std::uint32_t cellCount_ = 0;
};

}  // namespace tessara
