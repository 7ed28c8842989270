// Bindings of the Markov-chain analysis: groups, per-cell results and absorption in compressed rows.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/engine.hpp>
#include <tessara/markov.hpp>

#include "bindings.hpp"
#include "run.hpp"

namespace tessara::python {

namespace {

// The absorption entries of one target kind in compressed rows over the cells:
// indptr, indices (group numbers of that kind), probabilities, conditional times.
py::tuple absorptionRows(const MarkovAnalysis& analysis, TargetKind kind)
{
    const unsigned long long cells = analysis.cellCount();
    std::vector<std::int64_t> indptr(cells + 1, 0);
    std::vector<std::int64_t> indices;
    std::vector<double> probability;
    std::vector<double> time;
    for (unsigned long long c = 0; c < cells; ++c) {
        for (const AbsorptionEntry& e : analysis.absorption(c)) {
            if (e.kind == kind) {
                indices.push_back(static_cast<std::int64_t>(e.group));
                probability.push_back(e.probability);
                time.push_back(e.conditionalTime);
            }
        }
        indptr[c + 1] = static_cast<std::int64_t>(indices.size());
    }
    return py::make_tuple(toArray(std::move(indptr)), toArray(std::move(indices)), toArray(std::move(probability)),
                          toArray(std::move(time)));
}

py::dict absorptionDict(const AbsorptionEntry& e)
{
    return py::dict(py::arg("quasi") = e.kind == TargetKind::QuasiPersistent, py::arg("group") = e.group,
                    py::arg("probability") = e.probability, py::arg("conditional_time") = e.conditionalTime);
}

}  // namespace

void bindMarkov(py::module_& m)
{
    py::class_<MarkovAnalysis>(m, "MarkovAnalysis", "Markov-chain analysis of a transition matrix over cell indices.")
        .def_property_readonly("persistent_groups",
                               [](const MarkovAnalysis& a) {
                                   py::list groups;
                                   for (const auto& g : a.persistentGroups) {
                                       groups.append(toArray(std::vector<unsigned long long>(g)));
                                   }
                                   return groups;
                               })
        .def_property_readonly("periods",
                               [](const MarkovAnalysis& a) { return toArray(std::vector<unsigned long long>(a.periods)); })
        .def_property_readonly("quasi_persistent_groups",
                               [](const MarkovAnalysis& a) {
                                   py::list groups;
                                   for (const QuasiPersistentGroup& q : a.quasiPersistentGroups) {
                                       py::list exits;
                                       for (const AbsorptionEntry& e : q.exitDistribution) {
                                           exits.append(absorptionDict(e));
                                       }
                                       groups.append(py::dict(
                                           py::arg("cells") = toArray(std::vector<unsigned long long>(q.cells)),
                                           py::arg("period") = q.period, py::arg("escape_rate") = q.escapeRate,
                                           py::arg("expected_exit_time") = q.expectedExitTime,
                                           py::arg("exit_distribution") = exits));
                                   }
                                   return groups;
                               })
        .def_property_readonly("failures",
                               [](const MarkovAnalysis& a) {
                                   py::list failures;
                                   for (const SolveFailure& f : a.failures) {
                                       failures.append(py::dict(py::arg("first_cell") = f.firstCell,
                                                                py::arg("size") = f.size,
                                                                py::arg("solver") = f.solver,
                                                                py::arg("residual") = f.residual,
                                                                py::arg("reason") = f.reason));
                                   }
                                   return failures;
                               })
        .def_property_readonly("ok", &MarkovAnalysis::ok)
        .def_readonly("largest_transient_component", &MarkovAnalysis::largestTransientComponent)
        .def_readonly("largest_component_solver", &MarkovAnalysis::largestComponentSolver)
        .def(
            "cell_arrays",
            [](const MarkovAnalysis& a) {
                const unsigned long long cells = a.cellCount();
                std::vector<std::int64_t> persistent(cells);
                std::vector<std::int64_t> quasi(cells);
                std::vector<std::int64_t> mostProbable(cells);
                std::vector<std::uint32_t> domicile(cells);
                std::vector<double> time(cells);
                for (unsigned long long c = 0; c < cells; ++c) {
                    persistent[c] = a.persistentGroupOf(c);
                    quasi[c] = a.quasiPersistentGroupOf(c);
                    mostProbable[c] = a.mostProbablePersistentGroup(c);
                    domicile[c] = static_cast<std::uint32_t>(a.domicileCount(c));
                    time[c] = a.expectedAbsorptionTime(c);
                }
                return py::dict(py::arg("persistent_group") = toArray(std::move(persistent)),
                                py::arg("quasi_persistent_group") = toArray(std::move(quasi)),
                                py::arg("most_probable_group") = toArray(std::move(mostProbable)),
                                py::arg("domicile") = toArray(std::move(domicile)),
                                py::arg("expected_absorption_time") = toArray(std::move(time)));
            },
            "Per cell index: persistent and quasi-persistent group (-1: none), most probable persistent group, "
            "domicile count and expected absorption time.")
        .def(
            "absorption_rows",
            [](const MarkovAnalysis& a, bool quasi) {
                return absorptionRows(a, quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent);
            },
            py::arg("quasi") = false,
            "(indptr, indices, probability, conditional_time) over the cells, for persistent or quasi-persistent "
            "groups.");

    m.def(
        "analyze_markov_chain",
        [](const TransitionMatrix& transitions, double quasiThreshold) {
            MarkovOptions options;
            options.quasiPersistentThreshold = quasiThreshold;
            Run run(0);
            return run([&](const MapOptions&) { return analyzeMarkovChain(transitions, options); });
        },
        py::arg("transitions"), py::arg("quasi_threshold") = MarkovOptions{}.quasiPersistentThreshold);
}

}  // namespace tessara::python
