// Bindings of the grid, the registry's models, the mapping and the simple-mapping solve.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/models/registry.hpp>

#include "bindings.hpp"
#include "run.hpp"

namespace tessara::python {

namespace {

// Converts an image that solve_cell_map cannot use in place. The array type asks for c_style, so
// the elements lie next to each other in index order and one pointer range covers them. It leaves
// out forcecast, so NumPy refuses casts that could lose values, such as int64 or float to uint32,
// instead of truncating them. An empty array gives an empty vector.
std::vector<std::uint32_t> toImage(const py::array_t<std::uint32_t, py::array::c_style>& image)
{
    // The range below is size() elements long whatever the shape, so without this test a 2-D image
    // would be read row by row as if it were a list over cell indices.
    if (image.ndim() != 1) {
        throw py::value_error("images must be a 1-D array over the cell indices, the sink at 0");
    }
    return std::vector<std::uint32_t>(image.data(), image.data() + image.size());
}

// Raises ValueError when model and grid disagree, before any state is built from the grid. A model
// with dim 2 on a 3-D grid gives "the model has dimension 2, the grid 3".
void checkDim(std::size_t dim, const Grid& grid)
{
    if (dim != grid.dim()) {
        throw py::value_error("the model has dimension " + std::to_string(dim) + ", the grid " +
                              std::to_string(grid.dim()));
    }
}

// Takes a signed number so that a negative batch from Python gets as far as this message; 0 and -5
// both raise, and 1 is the smallest batch accepted.
std::size_t checkBatch(long long batch)
{
    // The test has to come before the cast: as a std::size_t, -1 would be the largest possible
    // batch.
    if (batch <= 0) {
        throw py::value_error("batch must be a positive number of states");
    }
    return static_cast<std::size_t>(batch);
}

// Shared by model_registry and model_info, so both give entries of the same shape. The key strings
// are what Python code reads, so renaming one changes the Python interface.
py::dict infoDict(const ModelInfo& info)
{
    py::list parameters;
    // Parameters are appended in the registry's order, which is therefore the order Python sees.
    for (const ModelParameter& p : info.parameters) {
        parameters.append(py::dict(py::arg("name") = p.name, py::arg("meaning") = p.meaning,
                                   py::arg("default") = p.defaultValue, py::arg("whole") = p.whole));
    }
    return py::dict(py::arg("name") = info.name, py::arg("class_name") = info.className,
                    py::arg("description") = info.description, py::arg("parameters") = parameters,
                    py::arg("state_names") = info.stateNames, py::arg("center") = info.center,
                    py::arg("width") = info.width, py::arg("cells") = info.cells);
}

}  // namespace

// Each class is registered ahead of the functions that take or return it, because pybind11 writes
// the signature text at registration and can name only the Python types it already knows. Keep
// that order when adding functions.
void bindEngine(py::module_& m)
{
    py::class_<Grid>(m, "Grid", "A regular grid over the box center +- width/2; cell index 0 is the sink.")
        .def(py::init<std::vector<double>, std::vector<double>, std::vector<std::uint32_t>>(), py::arg("center"),
             py::arg("width"), py::arg("cells"))
        .def_property_readonly("dim", &Grid::dim, "number of state dimensions")
        .def_property_readonly("cell_count", &Grid::cellCount, "cells of the grid, indices 1..cell_count (0 is the sink)")
        .def_property_readonly("center", &Grid::center, "centre of the box")
        .def_property_readonly("width", &Grid::width, "width of the box per dimension")
        .def_property_readonly("cell_size", &Grid::cellSize, "width of one cell per dimension")
        .def_property_readonly("cells", &Grid::cellsPerDim, "cells per dimension")
        .def("axis_centers", [](const Grid& g, std::size_t d) {
            // The index is unsigned, so one comparison covers the whole range: a 2-D grid accepts
            // 0 and 1, and 2 raises IndexError.
            if (d >= g.dim()) {
                throw py::index_error("no axis " + std::to_string(d));
            }
            return toArray(g.axisCenters(d));
        });

    // Builds a fresh list on each call, so a caller may change the result without touching the
    // registry.
    m.def("model_registry", [] {
        py::list infos;
        for (const ModelInfo& info : modelRegistry()) {
            infos.append(infoDict(info));
        }
        return infos;
    });

    m.def(
        "model_info", [](const std::string& name) { return infoDict(modelInfo(name)); }, py::arg("name"),
        "The registry's entry of a built-in model or a model file reference (PATH or PATH#KIND[:ARG]).");

    // Couples the name and the resolved parameters, both readable from Python, with the system
    // that does the stepping. The accessors and mapping functions dereference system without a
    // test, so a Model must have it set before Python gets the object.
    py::class_<Model>(m, "Model", "A built-in model or a model file, with its parameters.")
        .def(py::init([](const std::string& name, const ModelParameters& parameters) {
                 // The system starts as null and is filled by the next line. If the lookup, the
                 // resolving or makeModel throws, the constructor ends there and Python gets no
                 // half-built Model. The resolved parameters are stored for reading, while
                 // makeModel is given the caller's own.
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
                // System::step relies on x having dim entries, so the length is checked here,
                // where it comes from the caller.
                if (x.size() != model.system->dim) {
                    throw py::value_error("the state must have " + std::to_string(model.system->dim) +
                                          " coordinates");
                }
                // The vector is copied into an Armadillo column and the result copied back, which
                // pybind11 returns as a list. No grid takes part, so a non-finite state or one far
                // outside any box comes back as it is and not as the sink.
                const arma::Col<double> image = model.system->step(arma::Col<double>(x));
                return std::vector<double>(image.begin(), image.end());
            },
            py::arg("x"), "The state one step after x.");

    // Two overloads share this name. pybind11 tries them in the order of registration, and the
    // first argument decides: a Model matches here, while a Python callable falls through to the
    // next one, which also requires batch and sink_nonfinite.
    m.def(
        "map_cells",
        [](const Model& model, const Grid& grid, unsigned threads, const py::object& progress) {
            // Checked before the Run is made, so a mismatch raises without starting any work.
            checkDim(model.system->dim, grid);
            Run run(threads, progress);
            return toArray(run([&](const MapOptions& options) { return mapCells(*model.system, grid, options); }));
        },
        py::arg("model"), py::arg("grid"), py::arg("threads") = 0, py::arg("progress") = py::none());
    // The overload for a Python callable. A callable has no dimension to compare with the grid, so
    // grid.dim() is passed to the batch map instead of calling checkDim.
    m.def(
        "map_cells",
        [](const py::function& function, const Grid& grid, long long batch, bool sinkNonFinite, unsigned threads,
           const py::object& progress) {
            const std::size_t size = checkBatch(batch);
            // The Run must exist before the batch map, which is built with it. Locals are
            // destroyed in reverse order, so the map is also gone before the Run is.
            Run run(threads, progress);
            const BatchMap map = PythonBatchMap(function, grid.dim(), sinkNonFinite, run);
            return toArray(run([&](const MapOptions& options) { return mapCells(map, grid, size, options); }));
        },
        py::arg("function"), py::arg("grid"), py::arg("batch"), py::arg("sink_nonfinite"), py::arg("threads") = 0,
        py::arg("progress") = py::none());

    // Row i holds the entries from indptr[i] up to, but not including, indptr[i + 1]. With indptr
    // [0, 1, 3], indices [0, 0, 1] and data [1, 0.25, 0.75], row 0 stays at 0, and row 1 goes to 0
    // with probability 0.25 and stays at 1 with 0.75. The getters take self as a Python object
    // because view needs the owner along with the vector.
    py::class_<TransitionMatrix>(m, "TransitionMatrix",
                                 "Row-stochastic transitions between cell indices, in compressed rows.")
        .def_property_readonly("indptr",
                               [](py::object self) {
                                   // The row starts are the one array here with an explicit dtype:
                                   // Python sees them as int64, the type transition_matrix takes
                                   // back.
                                   return view(self.cast<const TransitionMatrix&>().rowStart, self,
                                               py::dtype::of<std::int64_t>());
                               })
        .def_property_readonly(
            "indices", [](py::object self) { return view(self.cast<const TransitionMatrix&>().column, self); })
        .def_property_readonly(
            "data", [](py::object self) { return view(self.cast<const TransitionMatrix&>().probability, self); });

    // Overloaded in the same way as map_cells. The matrix is returned by value, so pybind11 moves
    // it into a new Python object that owns it.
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
            // c has to stay a reference: it is the vector inside the solution that self owns,
            // whereas a copy would end with each pass of the loop.
            for (const auto& c : self.cast<const CellMapSolution&>().periodicCells) {
                cells.append(view(c, self));
            }
            return cells;
        });

    m.def(
        "solve_cell_map",
        [](const py::array& image) {
            // The images of map_cells go back as they are; any other array is copied.
            const std::vector<std::uint32_t>* owned = ownedVector<std::uint32_t>(image);
            // Declared outside the branch because cells may refer to it until the solve has
            // finished; it stays empty when the image's own vector is used.
            std::vector<std::uint32_t> copy;
            if (owned == nullptr) {
                copy = toImage(image.cast<py::array_t<std::uint32_t, py::array::c_style>>());
            }
            // Both arms are lvalues, so the reference binds to one of the two vectors and nothing
            // is copied on this line.
            const std::vector<std::uint32_t>& cells = owned != nullptr ? *owned : copy;
            Run run(0);
            return run([&](const MapOptions&) { return solveCellMap(cells); });
        },
        py::arg("image"));
    // The solution is taken by non-const reference, so the merge works on the caller's own Python
    // object and not on a copy.
    m.def(
        "merge_adjacent_groups",
        [](const Grid& grid, CellMapSolution& solution, unsigned passes) {
            Run run(0);
            return run([&](const MapOptions&) { return mergeAdjacentGroups(grid, solution, passes); });
        },
        py::arg("grid"), py::arg("solution"), py::arg("passes"));

    // Takes plain numbers instead of a Grid or a Model, so a script can ask before it builds
    // either.
    m.def(
        "require_analysis_memory",
        [](const std::vector<std::uint32_t>& cells, std::uint32_t samples) { requireAnalysisMemory(cells, samples); },
        py::arg("cells"), py::arg("samples"),
          "Raises OutOfMemory when an analysis of the grid (samples 0: simple cell mapping) cannot fit in the "
          "memory this process can have.");

    m.def(
        "dominant_images",
        [](const TransitionMatrix& transitions) {
            Run run(0);
            return toArray(run([&](const MapOptions&) { return dominantImages(transitions); }));
        },
        py::arg("transitions"));
    // With forcecast, arrays of other types are converted first, such as the int32 index arrays
    // SciPy often uses. The indices arrive as signed 64-bit numbers so that negative and oversized
    // values are still visible to the tests below. The result holds copies and does not depend on
    // the NumPy arrays.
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
            const std::int64_t* column = indices.data();
            // The limit is 2^32 - 1, the largest std::uint32_t. Narrowed to 32 bits, 4294967296
            // would become 0, which is the sink's index.
            if (std::any_of(column, column + indices.size(), [](std::int64_t x) { return x > 4294967295LL; })) {
                throw py::value_error("indices must be cell indices, at most 4294967295");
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

}  // namespace tessara::python
