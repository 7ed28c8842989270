// Binding of the continuation of attractors across a sweep (the explorer's matching rule).
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/analysis/continuation.hpp>
#include <tessara/pipeline/sweep.hpp>

#include "bindings.hpp"

namespace tessara::python {

namespace {

using Attractors = std::vector<std::pair<std::vector<std::uint32_t>, std::vector<double>>>;

// (cells in any order, centroid in state coordinates) pairs, in the box of that centre and widths.
std::vector<AttractorFootprint> footprints(const Attractors& list, const std::vector<double>& center,
                                           const std::vector<double>& width)
{
    std::vector<AttractorFootprint> result;
    for (const auto& [cells, centroid] : list)
        result.push_back(attractorFootprint(cells, centroid, center, width));
    return result;
}

}  // namespace

void bindSweep(py::module_& m)
{
    m.def(
        "sweep_run",
        [](const Grid& grid, const CellMapSolution& solution, const BasinTable& table, const MarkovAnalysis* markov,
           const Dynamics* dynamics) {
            CellMapResult r{grid, {}, {}, solution, {}, {}, table, {}, {}};
            if (markov != nullptr)
                r.markov = *markov;
            if (dynamics != nullptr) {
                r.attractors = dynamics->attractors;
                r.basins = dynamics->basins;
            }
            const SweepRun run = sweepRun(r);
            py::list attractors;
            for (const SweepAttractor& a : run.attractors) {
                py::dict d;
                d["number"] = a.number;
                d["kind"] = a.kind;
                d["periods"] = a.periods;
                d["attractor_cells"] = a.attractorCells;
                d["basin_fraction"] = a.basinFraction;
                d["lower"] = a.lower;
                d["upper"] = a.upper;
                d["most_probable_fraction"] = a.mostProbableFraction;
                d["cells"] = a.cells;
                d["centroid"] = a.centroid;
                attractors.append(d);
            }
            py::dict out;
            out["sink_fraction"] = run.sinkFraction;
            out["attractors"] = attractors;
            return out;
        },
        py::arg("grid"), py::arg("solution"), py::arg("table"), py::arg("markov") = nullptr,
        py::arg("dynamics") = nullptr,
        "The attractors of one run as a sweep reports and continues them (tessara-map's rule): the attractors of "
        "the dynamics when given, else the basin table's; for GCM the persistent groups and then the "
        "quasi-persistent ones, with mean absorption probabilities as fractions.");

    m.def(
        "continue_attractors",
        [](const Attractors& previous, const std::vector<std::uint32_t>& previousIds, const Attractors& current,
           std::uint32_t nextId, double maxCentroidDistance, const std::vector<double>& center,
           const std::vector<double>& width) {
            const std::vector<std::uint32_t> ids =
                continueAttractors(footprints(previous, center, width), previousIds,
                                   footprints(current, center, width), nextId, maxCentroidDistance);
            return std::make_pair(ids, nextId);
        },
        py::arg("previous"), py::arg("previous_ids"), py::arg("current"), py::arg("next_id"),
        py::arg("max_centroid_distance"), py::arg("center"), py::arg("width"),
        "Ids of the current attractors, matched to the previous run's, and the next unused id. Each attractor is "
        "(its periodic cells, its centroid in state coordinates) in the box of that centre and full widths.");
}

}  // namespace tessara::python
