// Bindings of the basin metrics, invariant measures and the transfer spectrum: labels in, NumPy values out.
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <tessara/analysis/basin_metrics.hpp>
#include <tessara/analysis/invariant_measure.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/spectrum.hpp>
#include <tessara/analysis/wada.hpp>
#include <tessara/core/grid.hpp>

#include "bindings.hpp"

namespace tessara::python {

namespace {

// Labels per cell index (the sink's first), as the library reads them.
std::vector<std::uint32_t> labelsOf(const Grid& grid, const Array<std::uint32_t>& labels)
{
    // The count is widened to 64 bits before 1 is added, so 4294967295 cells ask for 4294967296
    // labels and the sum cannot wrap to 0 in 32 bits. A grid of 10 by 10 cells needs 101 labels,
    // with the sink's at index 0.
    if (static_cast<std::uint64_t>(labels.size()) != std::uint64_t{grid.cellCount()} + 1)
        throw py::value_error("labels must hold one entry per cell index, the sink's first: " +
                              std::to_string(grid.cellCount() + 1ULL) + " entries");
    // The copy separates the analysis from the NumPy array, which other Python threads could
    // change while a function below runs without the GIL.
    return std::vector<std::uint32_t>(labels.data(), labels.data() + labels.size());
}

// Lets the model argument be optional: None becomes a null pointer, and an object that is not a
// Model makes the cast throw. The pointer does not own the system, so the Python model must stay
// alive as long as the options that hold it, which the argument ensures for the length of the
// call.
const System* systemOf(const py::object& model)
{
    return model.is_none() ? nullptr : model.cast<const Model&>().system.get();
}

// Shared by uncertainty_exponent and box_dimension, so a fit has the same keys in both results.
py::dict fitDict(const LineFit& f)
{
    return py::dict(py::arg("slope") = f.slope, py::arg("intercept") = f.intercept,
                    py::arg("slope_error") = f.slopeError, py::arg("points") = f.points);
}

}  // namespace

// Arguments are converted and checked while the GIL is held. uncertainty_exponent, wada_test,
// visit_frequencies and transfer_spectrum then release it for the computation alone, and the
// results become Python objects after it is held again. New code has to keep that order, since
// creating or reading Python objects needs the GIL.
void bindMetrics(py::module_& m)
{
    m.def(
        "basin_entropy",
        [](const Grid& grid, const Array<std::uint32_t>& labels, std::uint32_t epsilon) {
            const BasinEntropy e = basinEntropy(grid, labelsOf(grid, labels), epsilon);
            return py::dict(py::arg("epsilon") = e.epsilon, py::arg("basins") = e.basins, py::arg("boxes") = e.boxes,
                            py::arg("boundary_boxes") = e.boundaryBoxes, py::arg("entropy") = e.entropy,
                            py::arg("boundary_entropy") = e.boundaryEntropy,
                            py::arg("fractal_boundary") = e.fractalBoundary);
        },
        py::arg("grid"), py::arg("labels"), py::arg("epsilon") = 5);

    m.def(
        "uncertainty_exponent",
        [](const Grid& grid, const Array<std::uint32_t>& labels, const py::object& model,
           std::vector<double> gridScales, std::vector<double> modelScales, std::uint64_t samples,
           std::uint64_t seed) {
            UncertaintyOptions options;
            options.model = systemOf(model);
            options.gridScales = std::move(gridScales);
            options.modelScales = std::move(modelScales);
            options.samples = samples;
            options.seed = seed;
            // Done before the GIL is released: labelsOf reads a NumPy array and may raise a Python
            // exception.
            const std::vector<std::uint32_t> l = labelsOf(grid, labels);
            // Declared outside the block so that the result outlives it.
            UncertaintyExponent u;
            {
                // The GIL is taken back when the block ends, also when the computation throws, so
                // the exception can be turned into a Python one.
                py::gil_scoped_release released;
                u = uncertaintyExponent(grid, l, options);
            }
            std::vector<double> eps, fraction;
            std::vector<std::uint64_t> pairs;
            std::vector<bool> byModel;
            // Splits the points into columns, so position i of epsilon, fraction, pairs and model
            // describes the same point.
            for (const UncertaintyPoint& p : u.points) {
                eps.push_back(p.epsilon);
                fraction.push_back(p.fraction());
                pairs.push_back(p.pairs);
                // A std::vector<bool> packs its bits and has no plain array behind it, so this
                // column is returned as a Python list while the other three become arrays.
                byModel.push_back(p.model);
            }
            return py::dict(py::arg("alpha") = u.alpha, py::arg("alpha_error") = u.alphaError,
                            py::arg("boundary_dimension") = u.boundaryDimension, py::arg("fit") = fitDict(u.fit),
                            py::arg("epsilon") = toArray(std::move(eps)),
                            py::arg("fraction") = toArray(std::move(fraction)),
                            py::arg("pairs") = toArray(std::move(pairs)), py::arg("model") = byModel);
        },
        py::arg("grid"), py::arg("labels"), py::arg("model") = py::none(), py::arg("grid_scales") = std::vector<double>{},
        py::arg("model_scales") = std::vector<double>{}, py::arg("samples") = 200000, py::arg("seed") = 1);

    m.def(
        "box_dimension",
        [](const Grid& grid, const Array<std::uint32_t>& labels) {
            // Not const, so that the box sizes and counts can be moved into the arrays.
            BoxDimension d = boundaryBoxDimension(grid, labelsOf(grid, labels));
            return py::dict(py::arg("dimension") = d.dimension, py::arg("dimension_error") = d.dimensionError,
                            py::arg("boundary_cells") = d.boundaryCells,
                            py::arg("box_sizes") = toArray(std::move(d.boxSizes)),
                            py::arg("boxes") = toArray(std::move(d.boxes)), py::arg("fit") = fitDict(d.fit));
        },
        py::arg("grid"), py::arg("labels"));

    m.def(
        "wada_test",
        [](const Grid& grid, const Array<std::uint32_t>& labels, const py::object& model, std::uint32_t maxRadius) {
            WadaOptions options;
            options.model = systemOf(model);
            options.maxRadius = maxRadius;
            // A named copy is needed here because the labels must be complete before the GIL is
            // released and must last through the test.
            const std::vector<std::uint32_t> l = labelsOf(grid, labels);
            WadaResult w;
            {
                py::gil_scoped_release released;
                w = wadaTest(grid, l, options);
            }
            // The verdict is passed on as text, so Python needs no binding of the enumeration.
            return py::dict(py::arg("verdict") = wadaVerdictText(w.verdict), py::arg("basins") = w.basins,
                            py::arg("boundary_cells") = w.boundaryCells,
                            py::arg("touching_all_share") = w.touchingAllShare,
                            py::arg("covered_share") = toArray(std::move(w.coveredShare)),
                            py::arg("refined_cells") = w.refinedCells, py::arg("uncovered_share") = w.uncoveredShare);
        },
        py::arg("grid"), py::arg("labels"), py::arg("model") = py::none(), py::arg("max_radius") = 3);

    m.def(
        "invariant_measures",
        [](const TransitionMatrix& transitions, const MarkovAnalysis& markov) {
            py::list groups;
            // The loop takes non-const references so that it can move the vectors out of each
            // group; a group must not be read again after its dictionary is built.
            for (GroupMeasure& g : invariantMeasures(transitions, markov)) {
                py::list subgroups;
                for (std::vector<double>& s : g.subgroups)
                    subgroups.append(toArray(std::move(s)));
                // The cells are converted one by one to std::uint64_t, which fixes the type Python
                // sees whatever integer type the group holds. The other vectors are moved.
                groups.append(py::dict(
                    py::arg("group") = g.group, py::arg("period") = g.period, py::arg("residual") = g.residual,
                    py::arg("cells") = toArray(std::vector<std::uint64_t>(g.cells.begin(), g.cells.end())),
                    py::arg("probability") = toArray(std::move(g.probability)),
                    py::arg("phase") = toArray(std::move(g.phase)), py::arg("subgroups") = subgroups));
            }
            return groups;
        },
        py::arg("transitions"), py::arg("markov"));

    m.def(
        "visit_frequencies",
        [](const Model& model, const Grid& grid, std::vector<double> start, std::uint64_t transient,
           std::uint64_t steps) {
            // visitFrequencies receives only a pointer to the first coordinate and cannot know the
            // length, so a start that is too short would be read past its end.
            if (start.size() != grid.dim())
                throw py::value_error("the start must have one coordinate per dimension of the grid");
            VisitFrequencies v;
            {
                py::gil_scoped_release released;
                v = visitFrequencies(*model.system, grid, start.data(), transient, steps);
            }
            // Python learns only whether escaped is nonzero, as a bool, and not the number itself.
            return py::dict(py::arg("cells") = toArray(std::move(v.cells)),
                            py::arg("frequency") = toArray(std::move(v.frequency)), py::arg("steps") = v.steps,
                            py::arg("escaped") = v.escaped != 0);
        },
        py::arg("model"), py::arg("grid"), py::arg("start"), py::arg("transient") = 1000,
        py::arg("steps") = 1000000);

    m.def(
        "transfer_spectrum",
        [](const TransitionMatrix& transitions, const MarkovAnalysis& markov, unsigned count) {
            SpectrumOptions options;
            options.count = count;
            TransferSpectrum s;
            {
                py::gil_scoped_release released;
                s = transferSpectrum(transitions, markov, options);
            }
            py::list sets;
            // Each set gives up its cells to an array here, so the sets are not usable afterwards.
            for (AlmostInvariantSet& a : s.sets)
                sets.append(py::dict(py::arg("cells") = toArray(std::move(a.cells)), py::arg("staying") = a.staying));
            // Read before the eigenvalues are moved out below. The shape depends on how many came
            // back and not on the count asked for.
            const std::size_t k = s.eigenvalues.size();
            // One row per eigenvalue and one column per cell. NumPy's default layout is row by
            // row, so with k = 2 and 3 cells, elements 0 to 2 of s.vectors fill the first row and
            // 3 to 5 the second. The copy needs s.vectors to hold no more than k times s.cells
            // values.
            py::array_t<std::complex<double>> vectors({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(s.cells)});
            std::copy(s.vectors.begin(), s.vectors.end(), vectors.mutable_data());
            return py::dict(py::arg("eigenvalues") = toArray(std::move(s.eigenvalues)), py::arg("vectors") = vectors,
                            py::arg("residual") = s.residual, py::arg("sets") = sets);
        },
        py::arg("transitions"), py::arg("markov"), py::arg("count") = 6);
}

}  // namespace tessara::python
