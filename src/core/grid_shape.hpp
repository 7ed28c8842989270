// The views of a Grid's arrays that the grid arithmetic of geometry.hpp takes,
// for code that applies it in a loop without a Grid call per cell.
// Internal header: not installed, not part of the public interface.
#pragma once

#include <tessara/core/grid.hpp>

#include "core/geometry.hpp"

namespace tessara {

inline geometry::Shape shapeOf(const Grid& g)
{
    return {g.dim(), g.center().data(), g.width().data(), g.cellSize().data(), g.cellsPerDim().data(),
            g.strides().data()};
}

}  // namespace tessara
