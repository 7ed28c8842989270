// Continuation of attractors across a sweep.
#include <tessara/analysis/continuation.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tessara {

// Sorts the cells, an order sharedCells relies on, and turns each centroid coordinate into a
// fraction of the box: with center 1 and width 4 the box starts at -1, so a coordinate of 2
// becomes 0.75. Coordinates past the end of center or width keep their raw value.
AttractorFootprint attractorFootprint(std::vector<std::uint32_t> cells, std::vector<double> centroid,
                                      const std::vector<double>& center, const std::vector<double>& width)
{
    std::sort(cells.begin(), cells.end());
    for (std::size_t d = 0; d < centroid.size() && d < center.size() && d < width.size(); ++d)
        centroid[d] = (centroid[d] - (center[d] - width[d] / 2)) / width[d];
    return {std::move(cells), std::move(centroid)};
}

// A merge walk that needs both lists ascending: {1, 4, 7} and {4, 7, 9} give 2. Unsorted input
// would step past matches.
std::size_t sharedCells(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b)
{
    std::size_t shared = 0;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++shared;
            ++i;
            ++j;
        }
    }
    return shared;
}

std::vector<std::uint32_t> continueAttractors(const std::vector<AttractorFootprint>& previous,
                                              const std::vector<std::uint32_t>& previousIds,
                                              const std::vector<AttractorFootprint>& current,
                                              std::uint32_t& nextId, double maxCentroidDistance)
{
    if (previousIds.size() != previous.size())
        throw std::invalid_argument("continueAttractors: one id per previous attractor needed");
    // Since this value marks an unmatched attractor, it must not occur as a real id.
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> ids(current.size(), none);
    std::vector<bool> taken(previous.size(), false);

    // (key, previous, current): the smallest key is matched first.
    std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
    for (std::size_t p = 0; p < previous.size(); ++p)
        for (std::size_t c = 0; c < current.size(); ++c) {
            const std::size_t shared = sharedCells(previous[p].cells, current[c].cells);
            // The count is negated so that the ascending sort puts the largest overlap first: 5
            // shared cells (-5) come before 2 (-2).
            if (shared > 0)
                pairs.emplace_back(-static_cast<double>(shared), p, c);
        }
    // Greedy one-to-one matching; equal keys go to the lower previous index, then the lower
    // current one. taken and ids persist between the two calls, so the distance pass cannot undo
    // an overlap match.
    const auto match = [&] {
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [key, p, c] : pairs)
            if (!taken[p] && ids[c] == none) {
                taken[p] = true;
                ids[c] = previousIds[p];
            }
    };
    match();

    pairs.clear();
    for (std::size_t p = 0; p < previous.size(); ++p)
        for (std::size_t c = 0; c < current.size(); ++c) {
            if (taken[p] || ids[c] != none || previous[p].centroid.size() != current[c].centroid.size())
                continue;
            double sum = 0.0;
            for (std::size_t d = 0; d < current[c].centroid.size(); ++d) {
                const double diff = previous[p].centroid[d] - current[c].centroid[d];
                sum += diff * diff;
            }
            const double distance = std::sqrt(sum);
            // A NaN distance fails this test, which keeps it out of the sort.
            if (distance <= maxCentroidDistance)
                pairs.emplace_back(distance, p, c);
        }
    match();

    // Whatever is still unmatched counts as new. nextId must start above the ids in use for ids to
    // stay distinct, and it is left advanced for the caller's next call.
    for (std::uint32_t& id : ids)
        if (id == none)
            id = nextId++;
    return ids;
}

}  // namespace tessara
