// The grid geometry: validation, and the index rule, sink and centres of geometry.hpp.
#include <tessara/core/grid.hpp>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/geometry.hpp"
#include "core/grid_shape.hpp"

namespace tessara {

namespace {

// Each check of the constructor reports through here, so the messages share one prefix and one
// exception type.
[[noreturn]] void invalid(const std::string& text)
{
    throw std::invalid_argument("Invalid grid: " + text);
}

// Cells are numbered from 1 to cellCount() and 0 is the sink, which passes only where the caller
// allows it. On a grid of 12 cells, 12 passes and 13 throws, while 0 passes for cellCenter and
// throws for cellCoord.
void checkIndex(const Grid& g, std::uint32_t index, bool sinkAllowed, const char* what)
{
    if ((index == 0 && !sinkAllowed) || index > g.cellCount())
        throw std::out_of_range(std::string("Grid::") + what + ": cell index " + std::to_string(index) +
                                (index == 0 ? " is the sink, which has no coordinates"
                                            : " is past the last cell " + std::to_string(g.cellCount())));
}

}  // namespace

// The parameters are moved from at once, so the checks below read the members. The order matters:
// the product divides by the cell counts and the cell sizes use the widths, so both have to be
// validated first.
Grid::Grid(std::vector<double> center, std::vector<double> width, std::vector<std::uint32_t> cellsPerDim)
    : center_(std::move(center)), width_(std::move(width)), cellsPerDim_(std::move(cellsPerDim))
{
    const std::size_t d = cellsPerDim_.size();
    if (d == 0)
        invalid("no dimension (cells per dimension is empty)");
    if (center_.size() != d || width_.size() != d) {
        std::ostringstream text;
        text << "the centre has " << center_.size() << " entries and the width " << width_.size() << ", but "
             << d << " dimensions have a cell count";
        invalid(text.str());
    }
    // The conditions are chained, so a dimension gives one reason, and the first bad dimension
    // ends the construction.
    for (std::size_t k = 0; k < d; ++k) {
        std::ostringstream text;
        if (!std::isfinite(center_[k]))
            text << "the centre of dimension " << k << " is not finite (" << center_[k] << ")";
        else if (!std::isfinite(width_[k]))
            text << "the width of dimension " << k << " is not finite (" << width_[k] << ")";
        else if (!(width_[k] > 0.0))
            text << "the width of dimension " << k << " is " << width_[k] << "; it must be positive";
        else if (cellsPerDim_[k] == 0)
            text << "dimension " << k << " has zero cells";
        if (!text.str().empty())
            invalid(text.str());
    }
    // The product saturates instead of overflowing: the division tells beforehand whether the next
    // factor fits. For 65536 x 65536, 4294967294 / 65536 is 65535, less than the product so far,
    // so it becomes 4294967295 and stays there for any further count. The zero check above keeps
    // the divisor valid.
    unsigned long long product = 1;
    for (std::uint32_t count : cellsPerDim_) {
        product = product > 4294967294ull / count ? 4294967295ull : product * count;
    }
    if (product > 4294967294ull) {
        std::ostringstream text;
        text << "the cells per dimension (";
        for (std::size_t k = 0; k < d; ++k)
            text << (k ? " x " : "") << cellsPerDim_[k];
        text << ") give more than 4294967294 cells, the most a 32-bit cell index numbers besides the sink";
        invalid(text.str());
    }
    // The limit just checked makes this cast lossless, and leaves cellCount() + 1, the cells with
    // the sink, within 32 bits as well.
    cellCount_ = static_cast<std::uint32_t>(product);
    cellSize_.resize(d);
    // The size of dimension k is stored before its faces are tested, because lowerFace and
    // upperFace see cellSize_ through shapeOf.
    for (std::size_t k = 0; k < d; ++k) {
        cellSize_[k] = geometry::cellSizeOf(width_[k], cellsPerDim_[k]);
        // A finite width over finitely many cells gives a positive size unless it underflows.
        if (!(cellSize_[k] > 0.0) || !std::isfinite(lowerFace(k)) || !std::isfinite(upperFace(k))) {
            std::ostringstream text;
            text << "dimension " << k << " (centre " << center_[k] << ", width " << width_[k] << ", "
                 << cellsPerDim_[k] << " cells) has no representable cell size or faces";
            invalid(text.str());
        }
    }
    // Sized first, since stridesOf receives only a pointer to write through.
    strides_.resize(d);
    geometry::stridesOf(d, cellsPerDim_.data(), strides_.data());
}

std::size_t Grid::dim() const
{
    return cellsPerDim_.size();
}
std::uint32_t Grid::cellCount() const
{
    return cellCount_;
}
const std::vector<double>& Grid::center() const
{
    return center_;
}
const std::vector<double>& Grid::width() const
{
    return width_;
}
const std::vector<double>& Grid::cellSize() const
{
    return cellSize_;
}
const std::vector<std::uint32_t>& Grid::cellsPerDim() const
{
    return cellsPerDim_;
}
const std::vector<std::uint32_t>& Grid::strides() const
{
    return strides_;
}

// The axis is checked here because the shape carries bare pointers. The constructor calls this
// too, once cellsPerDim_ is set.
double Grid::lowerFace(std::size_t d) const
{
    if (d >= dim())
        throw std::out_of_range("Grid::lowerFace: axis " + std::to_string(d));
    return geometry::lowerFace(shapeOf(*this), d);
}

double Grid::upperFace(std::size_t d) const
{
    if (d >= dim())
        throw std::out_of_range("Grid::upperFace: axis " + std::to_string(d));
    return geometry::upperFace(shapeOf(*this), d);
}

// Only a pointer is passed, so state has to hold dim() values.
std::uint32_t Grid::indexFromState(const double* state) const
{
    return static_cast<std::uint32_t>(geometry::indexFromState(shapeOf(*this), state));
}

// Accepts the sink, unlike cellCoord. The scratch coordinates are allocated on every call, which a
// loop over many cells avoids by using shapeOf with its own buffer.
void Grid::cellCenter(std::uint32_t index, double* state) const
{
    checkIndex(*this, index, true, "cellCenter");
    std::vector<std::uint32_t> coord(dim());
    geometry::cellCenter(shapeOf(*this), index, coord.data(), state);
}

// The caller provides room for dim() coordinates; nothing is written when the index is refused.
void Grid::cellCoord(std::uint32_t index, std::uint32_t* coord) const
{
    checkIndex(*this, index, false, "cellCoord");
    geometry::coordFromIndex(shapeOf(*this), index, coord);
}

// The coordinates are passed on as given, with no check against cellsPerDim_ here.
std::uint32_t Grid::indexFromCoord(const std::uint32_t* coord) const
{
    return static_cast<std::uint32_t>(geometry::indexFromCoord(shapeOf(*this), coord));
}

// Coordinates along an axis count from 0, so 4 cells give the centres of c = 0, 1, 2 and 3.
std::vector<double> Grid::axisCenters(std::size_t d) const
{
    if (d >= dim())
        throw std::out_of_range("Grid::axisCenters: axis " + std::to_string(d) + " of a grid with " +
                                std::to_string(dim()) + " dimensions");
    const geometry::Shape shape = shapeOf(*this);
    std::vector<double> centres(cellsPerDim_[d]);
    for (std::uint32_t c = 0; c < cellsPerDim_[d]; ++c)
        centres[c] = geometry::centreAlong(shape, d, c);
    return centres;
}

}  // namespace tessara
