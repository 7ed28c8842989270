// The one definition of the cell grid's arithmetic: index rule, sink test,
// cell centres, the GCM sample positions and the neighbour candidates. Grid and
// CellStateSpace both call these functions, so their results agree bit for bit.
// Internal header: not installed, not part of the public interface.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessara::geometry {

// Views of a grid's arrays, each with `dim` entries. Nothing is checked: the
// callers (Grid validates, CellStateSpace does not) own that decision.
struct Shape {
    std::size_t dim;
    const double* center;
    const double* width;
    const double* cellSize;
    const std::uint32_t* cellsPerDim;
    const std::uint32_t* strides;
};

inline double cellSizeOf(double width, std::uint32_t cells)
{
    return width / static_cast<double>(cells);
}

// strides[0] = 1, strides[k] = cellsPerDim[k-1] * strides[k-1], in 32 bits.
inline void stridesOf(std::size_t dim, const std::uint32_t* cellsPerDim, std::uint32_t* strides)
{
    if (dim > 0)
        strides[0] = 1;
    for (std::size_t k = 1; k < dim; ++k)
        strides[k] = cellsPerDim[k - 1] * strides[k - 1];
}

// The face expressions below decide which states on the upper face fall to the
// sink; keep their exact form.
inline double lowerFace(const Shape& g, std::size_t k)
{
    return g.center[k] - g.width[k] * 0.5;
}
inline double upperFace(const Shape& g, std::size_t k)
{
    return g.width[k] * 0.5 + g.center[k];
}

// 1 + sum coord[k] * strides[k], each product formed in 32 bits; 0 for a
// coordinate outside the grid.
inline std::uint64_t indexFromCoord(const Shape& g, const std::uint32_t* coord)
{
    std::uint64_t index = 1;
    for (std::size_t k = 0; k < g.dim; ++k) {
        if (coord[k] >= g.cellsPerDim[k])
            return 0;
        index += static_cast<std::uint32_t>(coord[k] * g.strides[k]);
    }
    return index;
}

inline void coordFromIndex(const Shape& g, std::uint64_t index, std::uint32_t* coord)
{
    if (g.dim == 0)
        return;
    std::uint64_t r = index - 1;
    for (std::size_t k = g.dim - 1; k >= 1; --k) {
        coord[k] = static_cast<std::uint32_t>(r / g.strides[k]);
        r -= static_cast<std::uint64_t>(coord[k]) * g.strides[k];
    }
    coord[0] = static_cast<std::uint32_t>(r);
}

// 0 (the sink) for a state outside the box, not finite, or with a NaN coordinate.
inline std::uint64_t indexFromState(const Shape& g, const double* state)
{
    for (std::size_t k = 0; k < g.dim; ++k)
        if (state[k] - lowerFace(g, k) < 0.0)
            return 0;
    for (std::size_t k = 0; k < g.dim; ++k)
        if (state[k] - upperFace(g, k) > 0.0)
            return 0;
    std::uint64_t index = 1;
    for (std::size_t k = 0; k < g.dim; ++k) {
        const double q = (state[k] - lowerFace(g, k)) / g.cellSize[k];
        // NaN passes the box test; it and a quotient at or past the upper face
        // have no cell, and must not reach the float-to-integer conversion.
        if (!(q >= 0.0 && q < static_cast<double>(g.cellsPerDim[k])))
            return 0;
        const std::uint32_t coord = static_cast<std::uint32_t>(std::floor(q));
        index += static_cast<std::uint32_t>(coord * g.strides[k]);
    }
    return index;
}

// Coordinate k of the centre of every cell whose coordinate k is c.
inline double centreAlong(const Shape& g, std::size_t k, std::uint32_t c)
{
    const double first = lowerFace(g, k) + g.cellSize[k] * 0.5;
    return first + static_cast<double>(c) * g.cellSize[k];
}

// The centre of cell `index`; the box centre for the sink.
inline void cellCenter(const Shape& g, std::uint64_t index, std::uint32_t* coordBuffer, double* state)
{
    if (index == 0) {
        for (std::size_t k = 0; k < g.dim; ++k)
            state[k] = g.center[k];
        return;
    }
    coordFromIndex(g, index, coordBuffer);
    for (std::size_t k = 0; k < g.dim; ++k)
        state[k] = centreAlong(g, k, coordBuffer[k]);
}

// The number of states cellSamples writes: n^dim, and 1 for n = 0.
inline std::uint64_t sampleCount(std::size_t dim, std::uint64_t n)
{
    if (n == 0)
        return 1;
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < dim; ++k)
        count *= n;
    return count;
}

// The n^dim sample states of the cell whose centre is `centre`, one row of dim
// doubles after another into `out`, in the GCM order: the first sub-cell centre,
// then for each dimension i in turn every state so far shifted by k sub-cell
// widths along i, k = 1 .. n-1. Every coordinate of a shifted state is formed as
// s + delta * k with delta zero off dimension i, as the GCM cell initialisation's vector sum does.
inline void cellSamples(const Shape& g, const double* centre, std::uint64_t n, double* out)
{
    const std::size_t d = g.dim;
    const double share = 1.0 / static_cast<double>(n);
    for (std::size_t j = 0; j < d; ++j) {
        const double sub = g.cellSize[j] * share;
        out[j] = (centre[j] - g.cellSize[j] * 0.5) + sub * 0.5;
    }
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < d; ++i) {
        const double sub = g.cellSize[i] * share;
        const std::uint64_t present = count;
        for (std::uint64_t t = 0; t < present; ++t) {
            for (std::uint64_t k = 1; k < n; ++k) {
                const double* s = out + t * d;
                double* shifted = out + count * d;
                const double kk = static_cast<double>(k);
                for (std::size_t j = 0; j < d; ++j)
                    shifted[j] = s[j] + (j == i ? sub : 0.0) * kk;
                ++count;
            }
        }
    }
}

// The index offsets of the 3^dim block around a cell, itself included, for the
// index step `places[j]` along each axis j: the k-th offset holds the step -1,
// 0 or 1 along axis j in digit j of k in base 3.
inline std::vector<std::int64_t> blockOffsets(const std::vector<std::int64_t>& places)
{
    std::vector<std::int64_t> offsets{0};
    for (std::int64_t place : places) {
        std::vector<std::int64_t> wider;
        wider.reserve(3 * offsets.size());
        for (std::int64_t step : {-1, 0, 1})
            for (std::int64_t o : offsets)
                wider.push_back(o + step * place);
        offsets.swap(wider);
    }
    return offsets;
}

// The offsets of the 3^dim - 1 neighbour candidates, dim entries in {-1, 0, 1}
// each, in the order SCM::mergeAdjacentPGs takes them: for each dimension i, +e_i and -e_i, and
// each of the candidates so far of this i shifted by +e_j and -e_j for j > i.
inline std::vector<int> neighbourOffsets(std::size_t dim)
{
    std::vector<int> offsets;
    std::vector<std::vector<int>> shifted;
    for (std::size_t i = 0; i < dim; ++i) {
        shifted.clear();
        std::vector<int> e(dim, 0);
        e[i] = 1;
        shifted.push_back(e);
        e[i] = -1;
        shifted.push_back(e);
        for (std::size_t j = i + 1; j < dim; ++j) {
            const std::size_t present = shifted.size();
            for (std::size_t t = 0; t < present; ++t) {
                std::vector<int> up = shifted[t];
                up[j] += 1;
                std::vector<int> down = shifted[t];
                down[j] -= 1;
                shifted.push_back(std::move(up));
                shifted.push_back(std::move(down));
            }
        }
        for (const std::vector<int>& s : shifted)
            offsets.insert(offsets.end(), s.begin(), s.end());
    }
    return offsets;
}

// Calls f(index) for every neighbour candidate of the cell at `coord` that lies
// in the grid, in candidate order. Coordinates are shifted in unsigned 32-bit
// arithmetic: 0 - 1 wraps to 4294967295, which lies outside every grid. Along
// an axis with periodic[k] set (periodic may be null: none), the first and the
// last cell are neighbours.
template <class F>
void forEachNeighbour(const Shape& g, const std::uint32_t* coord, const std::vector<int>& offsets,
                      std::uint32_t* candidate, F&& f, const bool* periodic = nullptr)
{
    const std::size_t d = g.dim;
    if (d == 0)
        return;
    for (std::size_t o = 0; o < offsets.size(); o += d) {
        for (std::size_t k = 0; k < d; ++k) {
            candidate[k] = coord[k] + static_cast<std::uint32_t>(offsets[o + k]);
            if (periodic != nullptr && periodic[k]) {
                if (candidate[k] == g.cellsPerDim[k])
                    candidate[k] = 0;
                else if (candidate[k] == 0xFFFFFFFFu)
                    candidate[k] = g.cellsPerDim[k] - 1;
            }
        }
        const std::uint64_t index = indexFromCoord(g, candidate);
        if (index != 0)
            f(index);
    }
}

// The images of one cell's samples in order of first hit and the transition
// probability of each: `weight` (1 / n^dim) is added once per sample in sample
// order. mapSample(state) returns the cell index of a sample's image.
// Returns the position of the first of the most probable images.
template <class MapSample, class Index>
std::size_t sampleImages(const Shape& g, const double* centre, std::uint64_t n, double weight,
                         std::vector<double>& sampleBuffer, const MapSample& mapSample, std::vector<Index>& images,
                         std::vector<double>& probabilities)
{
    const std::uint64_t count = sampleCount(g.dim, n);
    sampleBuffer.resize(count * g.dim);
    cellSamples(g, centre, n, sampleBuffer.data());
    images.clear();
    probabilities.clear();
    for (std::uint64_t t = 0; t < count; ++t) {
        const Index o = static_cast<Index>(mapSample(sampleBuffer.data() + t * g.dim));
        std::size_t p = 0;
        while (p < images.size() && images[p] != o)
            ++p;
        if (p < images.size()) {
            probabilities[p] += weight;
        } else {
            images.push_back(o);
            probabilities.push_back(weight);
        }
    }
    std::size_t dominant = 0;
    double largest = 0.0;
    for (std::size_t p = 0; p < images.size(); ++p) {
        if (p == 0 || probabilities[p] > largest) {
            dominant = p;
            largest = probabilities[p];
        }
    }
    return dominant;
}

inline double sampleWeight(std::size_t dim, std::uint64_t n)
{
    return 1.0 / std::pow(static_cast<double>(n), static_cast<double>(dim));
}

}  // namespace tessara::geometry
