// The simple-mapping solve as first written, one walk after another on one thread: the baseline the solve is
// timed against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessara::bench {

struct SerialSolution {
    std::vector<std::uint32_t> group;
    std::vector<std::uint32_t> step;
    std::vector<std::uint32_t> periodicity;
    std::vector<std::vector<std::uint32_t>> periodicCells;
};

// Cells in increasing order; each unvisited cell's trace is followed, its
// cells marked with their position, until a finished cell or a cell of the
// trace, then retraced with the group and the steps. The images are checked
// and the arrays made as the engine did then; null when an image is past the
// last cell.
inline std::optional<SerialSolution> serialSolve(const std::vector<std::uint32_t>& image)
{
    constexpr std::uint32_t unvisited = 0xFFFFFFFFu;
    constexpr std::uint32_t onTrace = 0xFFFFFFFEu;
    const std::uint64_t count = image.size();
    for (std::uint64_t k = 0; k < count; ++k)
        if (image[k] >= count)
            return std::nullopt;
    SerialSolution r{std::vector<std::uint32_t>(count), std::vector<std::uint32_t>(count), {}, {}};
    std::fill(r.group.begin(), r.group.end(), unvisited);
    std::uint32_t* group = r.group.data();
    std::uint32_t* step = r.step.data();
    std::uint32_t nextGroup = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (group[i] != unvisited)
            continue;
        std::uint64_t length = 0;
        std::uint32_t c = static_cast<std::uint32_t>(i);
        while (group[c] == unvisited) {
            group[c] = onTrace;
            step[c] = static_cast<std::uint32_t>(length++);
            c = image[c];
        }
        std::uint32_t x = static_cast<std::uint32_t>(i);
        if (group[c] == onTrace) {
            const std::uint64_t start = step[c];
            const std::uint32_t g = nextGroup++;
            r.periodicity.push_back(static_cast<std::uint32_t>(length - start));
            std::vector<std::uint32_t>& members = r.periodicCells.emplace_back(length - start);
            for (std::uint64_t t = 0; t < length; ++t) {
                const std::uint32_t following = image[x];
                group[x] = g;
                if (t < start) {
                    step[x] = static_cast<std::uint32_t>(start - t);
                } else {
                    step[x] = 0;
                    members[length - 1 - t] = x;
                }
                x = following;
            }
        } else {
            const std::uint32_t g = group[c];
            const std::uint64_t s = step[c];
            for (std::uint64_t t = 0; t < length; ++t) {
                const std::uint32_t following = image[x];
                group[x] = g;
                step[x] = static_cast<std::uint32_t>(s + (length - t));
                x = following;
            }
        }
    }
    return r;
}

}  // namespace tessara::bench
