// Bindings of the basin table and of the HDF5 and JSON export.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/io/export.hpp>
#include <tessara/render/palette.hpp>

#include "bindings.hpp"
#include "run.hpp"

namespace tessara::python {

namespace {

// The inverse of infoDict in bind_pipeline.cpp: all six keys are required and a missing one raises
// KeyError. It reads Python objects, so call it with the interpreter lock held, before an engine
// call starts.
RunInfo toRunInfo(const py::dict& info)
{
    RunInfo r;
    r.model = info["model"].cast<std::string>();
    r.parameters = info["parameters"].cast<std::vector<std::pair<std::string, double>>>();
    r.method = info["method"].cast<std::string>();
    r.samplesPerDim = info["samples_per_dim"].cast<unsigned>();
    // The cast refuses negative numbers, so the -1 that analyze accepts for "no merge" cannot be
    // stored here.
    r.mergePasses = info["merge_passes"].cast<unsigned>();
    r.variables = info["variables"].cast<std::vector<std::string>>();
    return r;
}

}  // namespace

void bindResults(py::module_& m)
{
    m.def(
        "basin_colours",
        [](std::size_t n) {
            // Uses the default palette whatever palette a figure has. k is 0-based while
            // attractors count from 1, so entry 0 belongs to attractor 1. Dividing by 255.0 keeps
            // the fraction: a channel of 51 becomes 0.2, where integer division would give 0.
            std::vector<std::vector<double>> colours;
            for (std::size_t k = 0; k < n; ++k) {
                const Rgb c = basinColour(defaultPalette(), k);
                colours.push_back({c.r / 255.0, c.g / 255.0, c.b / 255.0});
            }
            return colours;
        },
        py::arg("n"), "The basin colours of attractors 1..n in the figures' palette, RGB in [0, 1].");
    // The array properties copy their vector first, because toArray takes ownership of what it is
    // given and the Dynamics is const. Each access therefore costs a full copy, but the array
    // stays valid after the Dynamics is gone. Keep the result in a variable rather than reading
    // the property in a loop.
    py::class_<Dynamics>(m, "Dynamics", "The attractors of the dynamics and their basins with bounds.")
        .def_property_readonly("json", [](const Dynamics& d) { return dynamicsJson(d.attractors, d.basins); })
        .def_property_readonly("label", [](const Dynamics& d) { return toArray(std::vector<std::uint32_t>(d.basins.label)); })
        .def_property_readonly("uncertain",
                               [](const Dynamics& d) { return toArray(std::vector<std::uint8_t>(d.basins.uncertain)); })
        .def_property_readonly(
            "sensitive", [](const Dynamics& d) { return toArray(std::vector<std::uint8_t>(d.basins.sensitive)); },
            "Per cell index: 1 where the centre's fate is not decided at the model's accuracy (orbit basins; empty "
            "for cell-map basins).")
        .def_property_readonly("attractor_cells", [](const Dynamics& d) {
            // One list per attractor, in the order of the analysis. neutral below follows the same
            // order, so the two can be matched by position.
            std::vector<std::vector<std::uint32_t>> cells;
            for (const Attractor& a : d.attractors.attractors)
                cells.push_back(a.cells);
            return cells;
        })
        .def_property_readonly(
            "neutral",
            [](const Dynamics& d) {
                // The kind is tested first, so isNeutral is not asked about the orbit of an
                // aperiodic attractor, which always counts as not neutral.
                std::vector<bool> neutral;
                for (const Attractor& a : d.attractors.attractors)
                    neutral.push_back(a.kind != AttractorKind::aperiodic && isNeutral(a.orbit));
                return neutral;
            },
            "Per attractor: multipliers on the unit circle (across a fixed-point set), so that it is not shown to "
            "attract; the figures' legends mark it neutral.");
    m.def(
        "identify_attractors",
        [](const Model& model, const Grid& grid, const CellMapSolution& solution, const std::string& basins,
           unsigned threads, const MarkovAnalysis* markov) {
            // Unlike analyze, this call has no "accurate" choice. The check comes before the Run
            // so that a bad name fails without starting any work.
            if (basins != "orbit" && basins != "cellmap")
                throw py::value_error("basins must be 'orbit' or 'cellmap', got '" + basins + "'");
            Run run(threads);
            // The body works on C++ objects only and leaves the MapOptions unused: the thread
            // count goes to both stages through their own settings. Captures by reference hold
            // because run hands back the finished Dynamics before this function returns.
            return run([&](const MapOptions&) {
                Dynamics d;
                AttractorSettings settings;
                settings.threads = threads;
                // The attractors must be found first, since both ways of computing basins take
                // them as input.
                d.attractors = identifyAttractors(*model.system, grid, solution, settings);
                BasinSettings basinSettings;
                basinSettings.threads = threads;
                // Orbit basins need the model's System and the settings; cell-map basins are
                // derived from the solution alone, so the thread count has no effect on them.
                d.basins = basins == "orbit" ? orbitBasins(*model.system, grid, solution, d.attractors, basinSettings)
                                             : cellMapBasins(grid, solution, d.attractors);
                // Comes last and only with a Markov analysis. d.groups is never set here, so
                // exporting this Dynamics passes no group judgements.
                if (markov != nullptr)
                    addMarkovWarnings(*markov, d.attractors);
                return d;
            });
        },
        py::arg("model"), py::arg("grid"), py::arg("solution"), py::arg("basins") = "orbit", py::arg("threads") = 0,
        py::arg("markov") = nullptr,
        "The cell groups of a solution judged by the built-in model's true orbits: attractors, their kinds, true "
        "periods and basins with bounds.");

    // Derives from OSError, while ReadError derives from ValueError: code that both writes and
    // reads runs has to catch two different bases.
    py::register_exception<ExportError>(m, "ExportError", PyExc_OSError);

    // The vector fields are converted to a new Python list on each access, so changing such a list
    // leaves the row as it was.
    py::class_<AttractorRow>(m, "AttractorRow", "One attractor of the basin table: a group other than the sink's.")
        .def_readonly("id", &AttractorRow::id, "its group number")
        .def_readonly("periods", &AttractorRow::periods, "the periods of the cycles merged into it")
        .def_readonly("periodic_cells", &AttractorRow::periodicCells)
        .def_readonly("basin_cells", &AttractorRow::basinCells, "grid cells of its basin, its own included")
        .def_readonly("basin_fraction", &AttractorRow::basinFraction)
        .def_readonly("lower", &AttractorRow::lower, "lower corner of the box around its periodic cells")
        .def_readonly("upper", &AttractorRow::upper)
        .def_readonly("centroid", &AttractorRow::centroid, "mean of its periodic cells' centres");
    py::class_<SinkRow>(m, "SinkRow", "The sink's basin: the grid cells whose images leave the box.")
        .def_readonly("basin_cells", &SinkRow::basinCells)
        .def_readonly("basin_fraction", &SinkRow::basinFraction);
    py::class_<PersistentGroupRow>(m, "PersistentGroupRow", "One persistent group of a GCM result.")
        .def_readonly("id", &PersistentGroupRow::id, "its index in persistent_groups")
        .def_readonly("size", &PersistentGroupRow::size)
        .def_readonly("period", &PersistentGroupRow::period)
        .def_readonly("most_probable_cells", &PersistentGroupRow::mostProbableCells,
                      "grid cells whose most probable persistent group it is")
        .def_readonly("absorption_sum", &PersistentGroupRow::absorptionSum,
                      "the grid cells' absorption probabilities into it, summed")
        .def_readonly("boundary_cells", &PersistentGroupRow::boundaryCells,
                      "grid cells with domicile > 1 that may end in it")
        .def_readonly("sink", &PersistentGroupRow::sink, "whether it is the sink's group");
    // The row classes above must be registered too: pybind11 raises TypeError when a field such as
    // sink holds a type it does not know.
    py::class_<BasinTable>(m, "BasinTable", "The basin table of a solved cell map.")
        .def_readonly("grid_cells", &BasinTable::gridCells, "cells of the grid (the sink cell 0 not counted)")
        .def_readonly("groups", &BasinTable::groups, "groups of the solution, the sink's included")
        .def_readonly("sink", &BasinTable::sink, "the row of the sink")
        .def_readonly("attractors", &BasinTable::attractors, "one row per attractor")
        .def_readonly("persistent_groups", &BasinTable::persistentGroups, "GCM only")
        .def_readonly("boundary_cells", &BasinTable::boundaryCells, "GCM only: grid cells with domicile > 1")
        .def_readonly("markov", &BasinTable::markov, "whether the GCM rows are present");

    m.def(
        "basin_table",
        [](const Grid& grid, const CellMapSolution& solution, const MarkovAnalysis* markov) {
            // Takes no thread count from the caller and passes 0, the same value the other calls
            // use as their default.
            Run run(0);
            return run([&](const MapOptions&) {
                return markov != nullptr ? basinTable(grid, solution, *markov) : basinTable(grid, solution);
            });
        },
        py::arg("grid"), py::arg("solution"), py::arg("markov") = nullptr);

    m.def(
        "write_hdf5",
        [](const std::string& path, const Grid& grid, const py::dict& info, const Array<std::uint32_t>& image,
           const CellMapSolution& solution, const TransitionMatrix* transitions, const MarkovAnalysis* markov,
           int compression, const Dynamics* dynamics, const std::string& datasets) {
            // The compression level and the dataset list are both checked before the file is
            // opened, so a wrong argument cannot leave a partly written file behind.
            if (compression < 0 || compression > 9) {
                throw py::value_error("compression must be 0 (none) to 9");
            }
            Hdf5Options options;
            try {
                options.datasets = parseHdf5Datasets(datasets);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            // The dict and the NumPy array are turned into plain C++ values here, on the calling
            // thread, so the writing below touches no Python data. toVector copies the image and
            // raises ValueError unless it is 1-D.
            const RunInfo runInfo = toRunInfo(info);
            const std::vector<std::uint32_t> images = toVector(image);
            options.compression = compression;
            Run run(0);
            run([&](const MapOptions&) {
                // Absent parts are passed as null pointers. The groups need two tests, for the
                // Dynamics and for the optional inside it, and &* then gives the address of the
                // vector held there. These pointers stay valid because the call's arguments
                // outlive run.
                writeHdf5(path, grid, runInfo, images, solution, transitions, markov, options,
                          dynamics ? &dynamics->basins : nullptr, dynamics ? &dynamics->attractors : nullptr,
                          dynamics && dynamics->groups ? &*dynamics->groups : nullptr);
                // The callables given to run all return a value; this one has none to report, and
                // the result is dropped.
                return true;
            });
        },
        py::arg("path"), py::arg("grid"), py::arg("info"), py::arg("image"), py::arg("solution"),
        py::arg("transitions") = nullptr, py::arg("markov") = nullptr, py::arg("compression") = 1,
        py::arg("dynamics") = nullptr, py::arg("datasets") = "all");

    // Works without a Run, on the calling thread, which is why toRunInfo can be called in the
    // middle of the argument list.
    m.def(
        "summary_json",
        [](const Grid& grid, const py::dict& info, const BasinTable& table, const Dynamics* dynamics) {
            return summaryJson(grid, toRunInfo(info), table, dynamics ? &dynamics->attractors : nullptr,
                               dynamics ? &dynamics->basins : nullptr,
                               dynamics && dynamics->groups ? &*dynamics->groups : nullptr);
        },
        py::arg("grid"), py::arg("info"), py::arg("table"), py::arg("dynamics") = nullptr);
    m.def(
        "write_json",
        [](const std::string& path, const Grid& grid, const py::dict& info, const BasinTable& table,
           const Dynamics* dynamics) {
            // Converted before run starts, as in write_hdf5, so that the writer does not read the
            // Python dict.
            const RunInfo runInfo = toRunInfo(info);
            Run run(0);
            run([&](const MapOptions&) {
                writeJson(path, grid, runInfo, table, dynamics ? &dynamics->attractors : nullptr,
                          dynamics ? &dynamics->basins : nullptr,
                          dynamics && dynamics->groups ? &*dynamics->groups : nullptr);
                return true;
            });
        },
        py::arg("path"), py::arg("grid"), py::arg("info"), py::arg("table"), py::arg("dynamics") = nullptr);

    // Set once when the module is initialised. Assigning to them in Python does not change the
    // constants the C++ code uses.
    m.attr("export_format_version") = exportFormatVersion;
    m.attr("hdf5_layout_version") = hdf5LayoutVersion;
}

}  // namespace tessara::python
