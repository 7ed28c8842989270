// Binding of the continuation of attractors across a sweep (the explorer's matching rule).
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/analysis/continuation.hpp>

#include "bindings.hpp"

namespace tessara::python {

namespace {

using Attractors = std::vector<std::pair<std::vector<std::uint32_t>, std::vector<double>>>;

// (cells in any order, centroid in state coordinates) pairs, in the box of that centre and widths.
std::vector<AttractorFootprint> footprints(const Attractors& list, const std::vector<double>& center,
                                           const std::vector<double>& width)
{
    // Keeps the order of the list: footprint i belongs to attractor i. The ids depend on this,
    // since they are matched to attractors by position. An empty list gives an empty result.
    std::vector<AttractorFootprint> result;
    for (const auto& [cells, centroid] : list)
        result.push_back(attractorFootprint(cells, centroid, center, width));
    return result;
}

}  // namespace

void bindSweep(py::module_& m)
{
    // Both runs are measured in the same box, so one centre and one set of widths serve for the
    // two lists. previous_ids holds one id per previous attractor, in the same order.
    m.def(
        "continue_attractors",
        [](const Attractors& previous, const std::vector<std::uint32_t>& previousIds, const Attractors& current,
           std::uint32_t nextId, double maxCentroidDistance, const std::vector<double>& center,
           const std::vector<double>& width) {
            const std::vector<std::uint32_t> ids =
                continueAttractors(footprints(previous, center, width), previousIds,
                                   footprints(current, center, width), nextId, maxCentroidDistance);
            // nextId is the lambda's own copy, and a Python int cannot be updated in place. The
            // caller has to take the returned value and pass it as next_id for the following run,
            // or ids would be given out twice.
            return std::make_pair(ids, nextId);
        },
        py::arg("previous"), py::arg("previous_ids"), py::arg("current"), py::arg("next_id"),
        py::arg("max_centroid_distance"), py::arg("center"), py::arg("width"),
        "Ids of the current attractors, matched to the previous run's, and the next unused id. Each attractor is "
        "(its periodic cells, its centroid in state coordinates) in the box of that centre and full widths.");
}

}  // namespace tessara::python
