// The compiled part of the Python package: grid, models, mapping and solve, arrays at the boundary.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tessara/engine.hpp>
#include <tessara/grid.hpp>
#include <tessara/markov.hpp>
#include <tessara/models.hpp>

#include "run.hpp"

namespace py = pybind11;
using namespace tessara;
using tessara::python::PythonBatchMap;
using tessara::python::Run;

namespace {

// A built-in model made by the registry, with the parameters it was made with.
struct Model {
    std::string name;
    ModelParameters parameters;
    std::shared_ptr<const System> system;
};

// A vector handed to NumPy without a copy: the array owns it.
template <class T>
py::array_t<T> toArray(std::vector<T>&& values)
{
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// A read-only NumPy view of a vector held by the Python object base.
template <class T>
py::array view(const std::vector<T>& values, py::handle base, py::dtype dtype = py::dtype::of<T>())
{
    py::array a(dtype, {static_cast<py::ssize_t>(values.size())}, {static_cast<py::ssize_t>(sizeof(T))},
                values.data(), base);
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

std::vector<std::uint32_t> toImage(const py::array_t<std::uint32_t, py::array::c_style>& image)
{
    if (image.ndim() != 1) {
        throw py::value_error("images must be a 1-D array over the cell indices, the sink at 0");
    }
    return std::vector<std::uint32_t>(image.data(), image.data() + image.size());
}

void checkDim(std::size_t dim, const Grid& grid)
{
    if (dim != grid.dim()) {
        throw py::value_error("the model has dimension " + std::to_string(dim) + ", the grid " +
                              std::to_string(grid.dim()));
    }
}

std::size_t checkBatch(long long batch)
{
    if (batch <= 0) {
        throw py::value_error("batch must be a positive number of states");
    }
    return static_cast<std::size_t>(batch);
}

py::dict infoDict(const ModelInfo& info)
{
    py::list parameters;
    for (const ModelParameter& p : info.parameters) {
        parameters.append(py::dict(py::arg("name") = p.name, py::arg("meaning") = p.meaning,
                                   py::arg("default") = p.defaultValue, py::arg("whole") = p.whole));
    }
    return py::dict(py::arg("name") = info.name, py::arg("class_name") = info.className,
                    py::arg("description") = info.description, py::arg("parameters") = parameters,
                    py::arg("state_names") = info.stateNames, py::arg("center") = info.center,
                    py::arg("width") = info.width, py::arg("cells") = info.cells);
}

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

PYBIND11_MODULE(_tessara, m)
{
    m.doc() = "Bindings of the tessara cell-mapping library; use the package tessara instead.";
    m.attr("__version__") = TESSARA_VERSION;

    py::register_exception<Cancelled>(m, "Cancelled", PyExc_RuntimeError);
    py::register_exception<OutOfMemory>(m, "OutOfMemory", PyExc_MemoryError);

    py::class_<Grid>(m, "Grid", "A regular grid over the box center +- width/2; cell index 0 is the sink.")
        .def(py::init<std::vector<double>, std::vector<double>, std::vector<std::uint32_t>>(), py::arg("center"),
             py::arg("width"), py::arg("cells"))
        .def_property_readonly("dim", &Grid::dim)
        .def_property_readonly("cell_count", &Grid::cellCount)
        .def_property_readonly("center", &Grid::center)
        .def_property_readonly("width", &Grid::width)
        .def_property_readonly("cell_size", &Grid::cellSize)
        .def_property_readonly("cells", &Grid::cellsPerDim)
        .def("axis_centers", [](const Grid& g, std::size_t d) {
            if (d >= g.dim()) {
                throw py::index_error("no axis " + std::to_string(d));
            }
            return toArray(g.axisCenters(d));
        });

    m.def("model_registry", [] {
        py::list infos;
        for (const ModelInfo& info : modelRegistry()) {
            infos.append(infoDict(info));
        }
        return infos;
    });

    py::class_<Model>(m, "Model", "A built-in model with its parameters.")
        .def(py::init([](const std::string& name, const ModelParameters& parameters) {
                 Model model{name, resolveParameters(modelInfo(name), parameters), nullptr};
                 model.system = makeModel(name, parameters);
                 return model;
             }),
             py::arg("name"), py::arg("parameters") = ModelParameters{})
        .def_readonly("name", &Model::name)
        .def_readonly("parameters", &Model::parameters)
        .def_property_readonly("dim", [](const Model& model) { return model.system->dim; })
        .def(
            "step",
            [](const Model& model, std::vector<double> x) {
                if (x.size() != model.system->dim) {
                    throw py::value_error("the state must have " + std::to_string(model.system->dim) +
                                          " coordinates");
                }
                const arma::Col<double> image = model.system->step(arma::Col<double>(x));
                return std::vector<double>(image.begin(), image.end());
            },
            py::arg("x"), "The state one step after x.");

    m.def(
        "map_cells",
        [](const Model& model, const Grid& grid, unsigned threads, const py::object& progress) {
            checkDim(model.system->dim, grid);
            Run run(threads, progress);
            return toArray(run([&](const MapOptions& options) { return mapCells(*model.system, grid, options); }));
        },
        py::arg("model"), py::arg("grid"), py::arg("threads") = 0, py::arg("progress") = py::none());
    m.def(
        "map_cells",
        [](const py::function& function, const Grid& grid, long long batch, bool sinkNonFinite, unsigned threads,
           const py::object& progress) {
            const std::size_t size = checkBatch(batch);
            Run run(threads, progress);
            const BatchMap map = PythonBatchMap(function, grid.dim(), sinkNonFinite, run);
            return toArray(run([&](const MapOptions& options) { return mapCells(map, grid, size, options); }));
        },
        py::arg("function"), py::arg("grid"), py::arg("batch"), py::arg("sink_nonfinite"), py::arg("threads") = 0,
        py::arg("progress") = py::none());

    py::class_<TransitionMatrix>(m, "TransitionMatrix",
                                 "Row-stochastic transitions between cell indices, in compressed rows.")
        .def_property_readonly("indptr",
                               [](py::object self) {
                                   return view(self.cast<const TransitionMatrix&>().rowStart, self,
                                               py::dtype::of<std::int64_t>());
                               })
        .def_property_readonly("indices",
                               [](py::object self) {
                                   return view(self.cast<const TransitionMatrix&>().column, self,
                                               py::dtype::of<std::int64_t>());
                               })
        .def_property_readonly(
            "data", [](py::object self) { return view(self.cast<const TransitionMatrix&>().probability, self); });

    m.def(
        "map_transitions",
        [](const Model& model, const Grid& grid, std::uint32_t samples, unsigned threads,
           const py::object& progress) {
            checkDim(model.system->dim, grid);
            Run run(threads, progress);
            return run([&](const MapOptions& options) {
                return mapTransitions(*model.system, grid, samples, options);
            });
        },
        py::arg("model"), py::arg("grid"), py::arg("samples"), py::arg("threads") = 0,
        py::arg("progress") = py::none());
    m.def(
        "map_transitions",
        [](const py::function& function, const Grid& grid, std::uint32_t samples, long long batch,
           bool sinkNonFinite, unsigned threads, const py::object& progress) {
            const std::size_t size = checkBatch(batch);
            Run run(threads, progress);
            const BatchMap map = PythonBatchMap(function, grid.dim(), sinkNonFinite, run);
            return run([&](const MapOptions& options) { return mapTransitions(map, grid, samples, size, options); });
        },
        py::arg("function"), py::arg("grid"), py::arg("samples"), py::arg("batch"), py::arg("sink_nonfinite"),
        py::arg("threads") = 0, py::arg("progress") = py::none());

    py::class_<CellMapSolution>(m, "CellMapSolution", "Groups and step numbers of a simple cell map.")
        .def_property_readonly(
            "group", [](py::object self) { return view(self.cast<const CellMapSolution&>().group, self); })
        .def_property_readonly(
            "step", [](py::object self) { return view(self.cast<const CellMapSolution&>().step, self); })
        .def_property_readonly(
            "periodicity",
            [](py::object self) { return view(self.cast<const CellMapSolution&>().periodicity, self); })
        .def_property_readonly("periodic_cells", [](py::object self) {
            py::list cells;
            for (const auto& c : self.cast<const CellMapSolution&>().periodicCells) {
                cells.append(view(c, self));
            }
            return cells;
        });

    m.def(
        "solve_cell_map",
        [](const py::array_t<std::uint32_t, py::array::c_style>& image) {
            std::vector<std::uint32_t> cells = toImage(image);
            Run run(0);
            return run([&](const MapOptions&) { return solveCellMap(cells); });
        },
        py::arg("image"));
    m.def(
        "merge_adjacent_groups",
        [](const Grid& grid, CellMapSolution& solution, unsigned passes) {
            Run run(0);
            return run([&](const MapOptions&) { return mergeAdjacentGroups(grid, solution, passes); });
        },
        py::arg("grid"), py::arg("solution"), py::arg("passes"));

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
    m.def(
        "dominant_images",
        [](const TransitionMatrix& transitions) {
            Run run(0);
            return toArray(run([&](const MapOptions&) { return dominantImages(transitions); }));
        },
        py::arg("transitions"));
    m.def(
        "transition_matrix",
        [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& indptr,
           const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& indices,
           const py::array_t<double, py::array::c_style | py::array::forcecast>& data) {
            for (const auto* a : {&indptr, &indices}) {
                const std::int64_t* v = a->data();
                if (std::any_of(v, v + a->size(), [](std::int64_t x) { return x < 0; })) {
                    throw py::value_error("indptr and indices must not be negative");
                }
            }
            TransitionMatrix t;
            t.rowStart.assign(indptr.data(), indptr.data() + indptr.size());
            t.column.assign(indices.data(), indices.data() + indices.size());
            t.probability.assign(data.data(), data.data() + data.size());
            return t;
        },
        py::arg("indptr"), py::arg("indices"), py::arg("data"),
        "A TransitionMatrix from CSR arrays (as scipy.sparse.csr_matrix holds them).");
}
