// The simple-mapping solve and the merge of adjacent groups over flat arrays.
#include "core/cellmap_core.hpp"

#include <cstddef>

namespace tessara::core {

void solve(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint64_t count,
           std::uint32_t firstGroup, std::vector<std::uint32_t>& periodicity,
           std::vector<std::vector<std::uint32_t>>& periodicCells)
{
    std::uint32_t nextGroup = firstGroup;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (group[i] != unvisited)
            continue;
        // Walk: the trace is i, image[i], ... and needs no list of its own,
        // since walking from i again retraces it; a cell's position is its step.
        std::uint64_t length = 0;
        std::uint32_t c = static_cast<std::uint32_t>(i);
        while (group[c] == unvisited) {
            group[c] = onTrace;
            step[c] = static_cast<std::uint32_t>(length++);
            c = image[c];
        }

        std::uint32_t x = static_cast<std::uint32_t>(i);
        if (group[c] == onTrace) {
            // A new cycle closes at c; its period is c's distance from the end of the trace.
            const std::uint64_t start = step[c];
            const std::uint32_t g = nextGroup++;
            periodicity.push_back(static_cast<std::uint32_t>(length - start));
            std::vector<std::uint32_t>& members = periodicCells.emplace_back(length - start);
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
}

bool mergePass(const geometry::Shape& topology, std::uint32_t* group, const std::uint32_t* step,
               std::uint64_t count, std::vector<std::uint32_t>& periodicity,
               std::vector<std::vector<std::uint32_t>>& periodicCells, std::vector<std::uint32_t>* cycleGroup,
               const bool* periodic)
{
    const std::size_t K = periodicity.size();
    std::vector<std::uint32_t> label(K);
    for (std::size_t j = 0; j < K; ++j)
        label[j] = static_cast<std::uint32_t>(j);

    // Labels only decrease and groups are visited in increasing order, so a
    // chain of groups touching in increasing order joins in one pass. The
    // sink's group 0 is never joined.
    const std::vector<int> offsets = geometry::neighbourOffsets(topology.dim);
    std::vector<std::uint32_t> coord(topology.dim);
    std::vector<std::uint32_t> candidate(topology.dim);
    bool changed = false;
    for (std::size_t j = 1; j < K; ++j) {
        const std::uint32_t own = label[j];
        for (std::uint32_t member : periodicCells[j]) {
            if (member == 0)
                continue;  // the sink has no neighbours
            geometry::coordFromIndex(topology, member, coord.data());
            geometry::forEachNeighbour(topology, coord.data(), offsets, candidate.data(), [&](std::uint64_t n) {
                const std::uint32_t other = group[n];
                if (step[n] == 0 && other > j && own < label[other]) {
                    label[other] = own;
                    changed = true;
                }
            }, periodic);
        }
    }
    if (!changed)
        return false;

    // Dense renumbering in increasing order of the labels, so group 0 stays 0.
    std::vector<char> used(K, 0);
    for (std::size_t j = 0; j < K; ++j)
        used[label[j]] = 1;
    std::vector<std::uint32_t> renumbered(K);
    std::uint32_t groups = 0;
    for (std::size_t v = 0; v < K; ++v)
        if (used[v])
            renumbered[v] = groups++;
    for (std::size_t j = 0; j < K; ++j)
        label[j] = renumbered[label[j]];

    std::vector<std::vector<std::uint32_t>> cells(groups);
    std::vector<std::uint32_t> periods(groups, 0);
    for (std::size_t j = 0; j < K; ++j) {
        cells[label[j]].insert(cells[label[j]].end(), periodicCells[j].begin(), periodicCells[j].end());
        periods[label[j]] += periodicity[j];
    }

    // Relabelling is one pass over memory: below some 16 million cells, waking
    // the threads costs more than it saves.
    const std::int64_t n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(static) if (n > (std::int64_t{1} << 24))
    for (std::int64_t i = 0; i < n; ++i)
        group[i] = label[group[i]];
    if (cycleGroup != nullptr)
        for (std::uint32_t& g : *cycleGroup)
            g = label[g];

    periodicCells = std::move(cells);
    periodicity = std::move(periods);
    return true;
}

}  // namespace tessara::core
