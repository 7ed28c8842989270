// Bindings of the Markov-chain analysis: groups, per-cell results and absorption in compressed rows.
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/analysis/markov.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/core/engine.hpp>

#include "bindings.hpp"
#include "run.hpp"

namespace tessara::python {

namespace {

// The absorption entries of one target kind in compressed rows over the cells:
// indptr, indices (group numbers of that kind), probabilities, conditional times.
struct AbsorptionRows {
    // The leading 0 is the start of the first row; each finished cell then appends its end. Cells
    // with 2, 0 and 1 entries give 0, 2, 2, 3, so row c runs from indptr[c] to indptr[c + 1], and
    // equal neighbours mark an empty row.
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int64_t> indices;
    std::vector<double> probability;
    std::vector<double> time;

    // Appends to the three entry vectors together, which keeps them the same length and lets one
    // position describe one entry. It leaves indptr alone: the caller closes the row once all
    // entries of a cell are in.
    void add(const AbsorptionEntry& e)
    {
        indices.push_back(static_cast<std::int64_t>(e.group));
        probability.push_back(e.probability);
        time.push_back(e.conditionalTime);
    }
};

// The rows of the persistent and of the quasi-persistent groups, in one pass.
std::pair<AbsorptionRows, AbsorptionRows> absorptionRows(const MarkovAnalysis& analysis)
{
    const unsigned long long cells = analysis.cellCount();
    std::pair<AbsorptionRows, AbsorptionRows> rows;
    for (AbsorptionRows* r : {&rows.first, &rows.second}) {
        // One place for the leading 0 and one for each cell, so indptr does not reallocate during
        // the loop.
        r->indptr.reserve(cells + 1);
    }
    for (unsigned long long c = 0; c < cells; ++c) {
        // Each entry goes to one side only, chosen by its kind, and keeps the order in which the
        // analysis lists it.
        for (const AbsorptionEntry& e : analysis.absorption(c)) {
            (e.kind == TargetKind::Persistent ? rows.first : rows.second).add(e);
        }
        // Both sides are closed for every cell, even when one or both received nothing. Skipping
        // an empty row would shift all later rows to the wrong cell.
        for (AbsorptionRows* r : {&rows.first, &rows.second}) {
            r->indptr.push_back(static_cast<std::int64_t>(r->indices.size()));
        }
    }
    return rows;
}

// Per cell index: persistent and quasi-persistent group (-1: none), most
// probable persistent group, domicile count and expected absorption time.
struct CellArrays {
    std::vector<std::int64_t> persistent;
    std::vector<std::int64_t> quasi;
    std::vector<std::int64_t> mostProbable;
    std::vector<std::uint32_t> domicile;
    std::vector<double> time;
};

// Reads the per-cell results through the accessors of the analysis into plain columns. It touches
// no Python objects; cell_arrays turns the columns into arrays afterwards.
CellArrays cellArrays(const MarkovAnalysis& a)
{
    const auto cells = static_cast<std::size_t>(a.cellCount());
    // The initialisers follow the order of the members, and the first three have the same type, so
    // swapping members would go unnoticed by the compiler. All columns get their full length here
    // because the loop writes by index.
    CellArrays r{std::vector<std::int64_t>(cells), std::vector<std::int64_t>(cells), std::vector<std::int64_t>(cells),
                 std::vector<std::uint32_t>(cells), std::vector<double>(cells)};
    for (std::size_t c = 0; c < cells; ++c) {
        r.persistent[c] = a.persistentGroupOf(c);
        r.quasi[c] = a.quasiPersistentGroupOf(c);
        r.mostProbable[c] = a.mostProbablePersistentGroup(c);
        r.domicile[c] = static_cast<std::uint32_t>(a.domicileCount(c));
        r.time[c] = a.expectedAbsorptionTime(c);
    }
    return r;
}

// Used for the exit distributions of quasi-persistent groups. The group number has meaning only
// together with the quasi flag, since each kind has its own numbering: group 0 with quasi true is
// not group 0 with quasi false.
py::dict absorptionDict(const AbsorptionEntry& e)
{
    return py::dict(py::arg("quasi") = e.kind == TargetKind::QuasiPersistent, py::arg("group") = e.group,
                    py::arg("probability") = e.probability, py::arg("conditional_time") = e.conditionalTime);
}

}  // namespace

// The list properties below build new Python objects on every access, so a script that reads one
// in a loop should keep the result in a variable.
void bindMarkov(py::module_& m)
{
    py::class_<MarkovAnalysis>(m, "MarkovAnalysis", "Markov-chain analysis of a transition matrix over cell indices.")
        .def_property_readonly("persistent_groups",
                               [](const MarkovAnalysis& a) {
                                   py::list groups;
                                   for (const auto& g : a.persistentGroups()) {
                                       // The explicit copy leaves the const analysis as it is, and
                                       // the array does not depend on it afterwards.
                                       groups.append(toArray(std::vector<unsigned long long>(g)));
                                   }
                                   return groups;
                               })
        .def_property_readonly("periods",
                               [](const MarkovAnalysis& a) { return toArray(std::vector<unsigned long long>(a.periods())); })
        .def_property_readonly("quasi_persistent_groups",
                               [](const MarkovAnalysis& a) {
                                   py::list groups;
                                   // Computed once for all groups, ahead of the loop; final[k]
                                   // belongs to quasiPersistentGroups()[k], which is why the loop
                                   // runs over an index.
                                   const std::vector<std::vector<ExitShare>> final = finalExitDistributions(a);
                                   for (std::size_t k = 0; k < a.quasiPersistentGroups().size(); ++k) {
                                       const QuasiPersistentGroup& q = a.quasiPersistentGroups()[k];
                                       py::list exits, finalExits;
                                       for (const AbsorptionEntry& e : q.exitDistribution) {
                                           exits.append(absorptionDict(e));
                                       }
                                       // These shares carry a group number and a probability but
                                       // no quasi flag, unlike the entries of exit_distribution,
                                       // so the two lists have different keys.
                                       for (const ExitShare& e : final[k]) {
                                           finalExits.append(py::dict(py::arg("group") = e.group,
                                                                      py::arg("probability") = e.probability));
                                       }
                                       groups.append(py::dict(
                                           py::arg("cells") = toArray(std::vector<unsigned long long>(q.cells)),
                                           py::arg("period") = q.period, py::arg("escape_rate") = q.escapeRate,
                                           py::arg("expected_exit_time") = q.expectedExitTime,
                                           py::arg("exit_distribution") = exits,
                                           py::arg("final_exit_distribution") = finalExits));
                                   }
                                   return groups;
                               })
        .def_property_readonly("failures",
                               [](const MarkovAnalysis& a) {
                                   py::list failures;
                                   // Solver failures reach Python as data: reading this property
                                   // does not raise for them, and the list is empty when there are
                                   // none.
                                   for (const SolveFailure& f : a.failures()) {
                                       failures.append(py::dict(py::arg("first_cell") = f.firstCell,
                                                                py::arg("size") = f.size,
                                                                py::arg("solver") = f.solver,
                                                                py::arg("residual") = f.residual,
                                                                py::arg("reason") = f.reason));
                                   }
                                   return failures;
                               })
        .def_property_readonly("ok", &MarkovAnalysis::ok)
        .def_property_readonly("largest_transient_component", &MarkovAnalysis::largestTransientComponent)
        .def_property_readonly("largest_component_solver", &MarkovAnalysis::largestComponentSolver)
        .def(
            "cell_arrays",
            [](const MarkovAnalysis& a) {
                Run run(0);
                // Only the C++ columns are filled inside the run; the dictionary and its arrays
                // are made after it has returned.
                CellArrays r = run([&](const MapOptions&) { return cellArrays(a); });
                // r is a local that nothing reads again, so each column is handed over as an
                // rvalue and not copied at the call.
                return py::dict(py::arg("persistent_group") = toArray(std::move(r.persistent)),
                                py::arg("quasi_persistent_group") = toArray(std::move(r.quasi)),
                                py::arg("most_probable_group") = toArray(std::move(r.mostProbable)),
                                py::arg("domicile") = toArray(std::move(r.domicile)),
                                py::arg("expected_absorption_time") = toArray(std::move(r.time)));
            },
            "Per cell index: persistent and quasi-persistent group (-1: none), most probable persistent group, "
            "domicile count and expected absorption time.")
        .def(
            "absorption_rows",
            [](const MarkovAnalysis& a) {
                Run run(0);
                // Not const, because the vectors are moved out of it below.
                auto rows = run([&](const MapOptions&) { return absorptionRows(a); });
                py::list result;
                // The order is part of the interface: the persistent rows are element 0 of the
                // list and the quasi-persistent rows element 1.
                for (AbsorptionRows* r : {&rows.first, &rows.second}) {
                    // Probability and time share one indptr and one indices array. SciPy's
                    // csr_matrix expects (data, indices, indptr), so a caller has to reorder the
                    // tuple, with either the probabilities or the times as data.
                    result.append(py::make_tuple(toArray(std::move(r->indptr)), toArray(std::move(r->indices)),
                                                 toArray(std::move(r->probability)), toArray(std::move(r->time))));
                }
                return result;
            },
            "[(indptr, indices, probability, conditional_time)] over the cells for the persistent groups, then for "
            "the quasi-persistent ones.");

    // The default threshold is read from a default-constructed MarkovOptions when the module is
    // loaded, so the Python default follows the C++ one without repeating its value here.
    m.def(
        "analyze_markov_chain",
        [](const TransitionMatrix& transitions, double quasiThreshold) {
            // Options other than the threshold keep their C++ defaults, as Python has no argument
            // for them.
            MarkovOptions options;
            options.quasiPersistentThreshold = quasiThreshold;
            Run run(0);
            return run([&](const MapOptions&) { return analyzeMarkovChain(transitions, options); });
        },
        py::arg("transitions"), py::arg("quasi_threshold") = MarkovOptions{}.quasiPersistentThreshold);
}

}  // namespace tessara::python
