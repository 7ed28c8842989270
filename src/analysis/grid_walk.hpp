// Small helpers the basin metrics share: neighbours of a cell, counter-based random numbers, label counts.
// Internal header: not installed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tessara/core/grid.hpp>

namespace tessara::walk {

// SplitMix64's finaliser (Steele, Lea & Flood, 2014): a well-mixed 64-bit
// value per counter, so every sample draws its own numbers whatever thread runs it.
inline std::uint64_t splitmix(std::uint64_t z)
{
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline std::uint64_t mix(std::uint64_t seed, std::uint64_t counter)
{
    return splitmix(splitmix(seed) ^ counter) << 8;  // room for 256 draws per counter
}

// Uniform in [0, 1) with 53 random bits.
inline double uniform(std::uint64_t key)
{
    return static_cast<double>(splitmix(key) >> 11) * 0x1.0p-53;
}

inline std::uint64_t power(std::uint64_t base, std::size_t exponent)
{
    std::uint64_t p = 1;
    for (std::size_t k = 0; k < exponent; ++k)
        p *= base;
    return p;
}

// The 3^dim - 1 cells around a cell that lie inside the grid.
class Neighbourhood {
public:
    explicit Neighbourhood(const Grid& grid) : grid_(grid)
    {
        const std::size_t dim = grid.dim();
        std::vector<int> delta(dim, -1);
        for (std::uint64_t m = 0; m < power(3, dim); ++m) {
            bool centre = std::all_of(delta.begin(), delta.end(), [](int d) { return d == 0; });
            if (!centre)
                offsets_.insert(offsets_.end(), delta.begin(), delta.end());
            for (std::size_t k = 0; k < dim; ++k) {
                if (++delta[k] <= 1)
                    break;
                delta[k] = -1;
            }
        }
    }

    // f(j) for every neighbour j of cell k, whose coordinates are coord.
    template <class F>
    void forEach(std::uint64_t k, const std::uint32_t* coord, F&& f) const
    {
        const std::size_t dim = grid_.dim();
        const auto& n = grid_.cellsPerDim();
        const auto& stride = grid_.strides();
        for (std::size_t o = 0; o < offsets_.size(); o += dim) {
            std::int64_t j = static_cast<std::int64_t>(k);
            bool inside = true;
            for (std::size_t d = 0; d < dim; ++d) {
                const int delta = offsets_[o + d];
                if ((delta < 0 && coord[d] == 0) || (delta > 0 && coord[d] + 1 >= n[d])) {
                    inside = false;
                    break;
                }
                j += delta * static_cast<std::int64_t>(stride[d]);
            }
            if (inside)
                f(static_cast<std::uint64_t>(j));
        }
    }

private:
    const Grid& grid_;
    std::vector<int> offsets_;  // dim entries per neighbour
};

// Distinct values among labels[1 .. cellCount]: a flag per value up to the
// largest (labels are group numbers, so that is small), else a sorted copy.
inline std::uint32_t distinctLabels(const std::vector<std::uint32_t>& labels)
{
    if (labels.size() < 2)
        return 0;
    const auto n = static_cast<std::int64_t>(labels.size());
    std::uint32_t largest = 0;
#pragma omp parallel for schedule(static) reduction(max : largest)
    for (std::int64_t k = 1; k < n; ++k)
        largest = std::max(largest, labels[static_cast<std::size_t>(k)]);
    if (largest < (1u << 24)) {
        std::vector<std::uint8_t> seen(std::size_t{largest} + 1, 0);
#pragma omp parallel
        {
            std::vector<std::uint8_t> mine(seen.size(), 0);
#pragma omp for schedule(static) nowait
            for (std::int64_t k = 1; k < n; ++k)
                mine[labels[static_cast<std::size_t>(k)]] = 1;
#pragma omp critical
            for (std::size_t l = 0; l < seen.size(); ++l)
                seen[l] |= mine[l];
        }
        std::uint32_t count = 0;
        for (std::uint8_t f : seen)
            count += f;
        return count;
    }
    std::vector<std::uint32_t> copy(labels.begin() + 1, labels.end());
    std::sort(copy.begin(), copy.end());
    return static_cast<std::uint32_t>(std::unique(copy.begin(), copy.end()) - copy.begin());
}

}  // namespace tessara::walk
