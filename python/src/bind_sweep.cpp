// Binding of the continuation of attractors across a sweep (the explorer's matching rule).
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/continuation.hpp>

#include "bindings.hpp"

namespace tessara::python {

namespace {

// (cells, scaled centroid) pairs; the cells need not be sorted.
std::vector<AttractorFootprint> footprints(const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<double>>>& list)
{
    std::vector<AttractorFootprint> result;
    for (const auto& [cells, centroid] : list) {
        AttractorFootprint f{cells, centroid};
        std::sort(f.cells.begin(), f.cells.end());
        result.push_back(std::move(f));
    }
    return result;
}

}  // namespace

void bindSweep(py::module_& m)
{
    m.def(
        "continue_attractors",
        [](const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<double>>>& previous,
           const std::vector<std::uint32_t>& previousIds,
           const std::vector<std::pair<std::vector<std::uint32_t>, std::vector<double>>>& current,
           std::uint32_t nextId, double maxCentroidDistance) {
            const std::vector<std::uint32_t> ids =
                continueAttractors(footprints(previous), previousIds, footprints(current), nextId, maxCentroidDistance);
            return std::make_pair(ids, nextId);
        },
        py::arg("previous"), py::arg("previous_ids"), py::arg("current"), py::arg("next_id"),
        py::arg("max_centroid_distance"),
        "Ids of the current attractors, matched to the previous run's, and the next unused id. Each attractor is "
        "(its periodic cells, its centroid scaled to the unit box).");
}

}  // namespace tessara::python
