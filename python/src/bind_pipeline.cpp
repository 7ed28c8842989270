// Bindings of the library's pipeline, its reader of stored runs, and the sweep's continuation.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <tessara/io/reader.hpp>
#include <tessara/pipeline/pipeline.hpp>
#include <tessara/pipeline/sweep.hpp>

#include "bindings.hpp"
#include "run.hpp"

namespace tessara::python {

namespace {

// method "scm" or "gcm"; passes < 0: no merge, 0: until a pass joins nothing.
AnalysisOptions analysisOptions(const std::string& method, std::uint32_t samples, long long passes,
                                double quasiThreshold, bool attractors, const std::string& basins)
{
    // Both names are checked before an option is set, so the choices below can treat whatever is
    // not "gcm" as scm. The ValueError is raised while analyzeWith's arguments are still being
    // evaluated, before a Run exists.
    if (method != "scm" && method != "gcm") {
        throw py::value_error("method must be 'scm' or 'gcm'");
    }
    if (basins != "orbit" && basins != "accurate" && basins != "cellmap") {
        throw py::value_error("basins must be 'orbit', 'accurate' or 'cellmap', got '" + basins + "'");
    }
    AnalysisOptions options;
    options.method = method == "gcm" ? Method::gcm : Method::scm;
    options.samples = samples;
    // One signed count is split over two fields. passes = 0 gives mergeUntilDone true with
    // mergePasses 0, passes = 3 gives false with 3, and passes = -1 gives false with 0, which
    // means no merge. The cast is applied to positive counts only, so a negative one cannot wrap
    // into a huge unsigned value.
    options.mergeUntilDone = passes == 0;
    options.mergePasses = passes > 0 ? static_cast<unsigned>(passes) : 0;
    options.markov.quasiPersistentThreshold = quasiThreshold;
    options.attractors = attractors;
    // "accurate" is not a BasinMethod of its own: it selects orbit and also sets accurateOrbits.
    // So "orbit" gives orbit and false, "accurate" gives orbit and true, "cellmap" gives cellMap
    // and false.
    options.basins = basins == "cellmap" ? BasinMethod::cellMap : BasinMethod::orbit;
    options.accurateOrbits = basins == "accurate";
    return options;
}

// These six keys are the ones toRunInfo in bind_results.cpp reads back when a result is exported.
// Renaming one here without renaming it there makes the export raise KeyError.
py::dict infoDict(const RunInfo& info)
{
    return py::dict(py::arg("model") = info.model, py::arg("parameters") = info.parameters,
                    py::arg("variables") = info.variables, py::arg("method") = info.method,
                    py::arg("samples_per_dim") = info.samplesPerDim, py::arg("merge_passes") = info.mergePasses);
}

// A result's parts as the package's Result classes take them.
py::dict resultDict(CellMapResult&& r)
{
    // Takes the result apart. Each argument reads or moves a different member of r, so the
    // unspecified order in which arguments are evaluated does no harm. The grid is copied, the
    // larger parts are moved, and toArray hands the image to NumPy without a copy.
    py::dict d(py::arg("info") = infoDict(r.info), py::arg("grid") = py::cast(r.grid),
               py::arg("image") = toArray(std::move(r.image)), py::arg("solution") = py::cast(std::move(r.solution)),
               py::arg("table") = py::cast(std::move(r.table)));
    // Optional parts keep their key and hold None when absent, so Python can index the dict
    // without testing for the key first.
    d["transitions"] = r.transitions ? py::cast(std::move(*r.transitions)) : py::none();
    d["markov"] = r.markov ? py::cast(std::move(*r.markov)) : py::none();
    // The attractors of the dynamics (and, for GCM, its groups judged by them) when the result has them.
    if (r.attractors && r.basins) {
        // Dynamics holds the attractors and basins by value, hence the test for both. The group
        // judgements stay optional inside it and are moved over even when there are none.
        Dynamics dynamics{std::move(*r.attractors), std::move(*r.basins), std::move(r.groupDynamics)};
        d["dynamics"] = py::cast(std::move(dynamics));
    } else {
        d["dynamics"] = py::none();
    }
    return d;
}

// The analysis of one model, run as Run runs engine calls (off the
// interpreter's thread, stopped by Ctrl-C or by the progress callable).
template <class MakeMapper>
py::dict analyzeWith(MakeMapper makeMapper, const Grid& grid, RunInfo info, const AnalysisOptions& analysis,
                     unsigned threads, const py::object& progress)
{
    // The Run comes first because makeMapper may need it: the callable's mapper is built around
    // it. Both locals outlive the engine call, which is what lets the lambda below capture by
    // reference.
    Run run(threads, progress);
    const Mapper mapper = makeMapper(run);
    CellMapResult result = run([&](const MapOptions& mapping) {
        // The caller's options are const, so a copy takes the thread count. That count and the
        // progress hook come from the mapping Run passes in, not from this function's own
        // arguments.
        AnalysisOptions options = analysis;
        options.threads = mapping.threads;
        PipelineHooks hooks;
        hooks.progress = mapping.progress;
        // info is captured by reference and moved from here, so this body may run only once; a
        // second call would find an emptied record.
        return analyze(mapper, grid, options, std::move(info), hooks);
    });
    // The dict is built after the engine call has returned, on the calling thread, because
    // creating Python objects needs the interpreter lock.
    return resultDict(std::move(result));
}

// Needed for built-in models only, whose dimension is fixed by the System. The overload for a
// Python callable takes its dimension from the grid, so there the two cannot differ.
void checkDim(std::size_t dim, const Grid& grid)
{
    if (dim != grid.dim()) {
        throw py::value_error("the model has dimension " + std::to_string(dim) + ", the grid " +
                              std::to_string(grid.dim()));
    }
}

}  // namespace

void bindPipeline(py::module_& m)
{
    py::register_exception<ReadError>(m, "ReadError", PyExc_ValueError);

    // "analyze" has two overloads. pybind11 tries them in the order of registration and takes the
    // first whose arguments convert: a Model lands here, a Python function in the next one. An
    // error raised inside a body is final and does not lead on to the other overload.
    m.def(
        "analyze",
        [](const Model& model, const Grid& grid, const py::dict& info, const std::string& method,
           std::uint32_t samples, long long passes, double quasiThreshold, bool attractors, const std::string& basins,
           unsigned threads, const py::object& progress) {
            checkDim(model.system->dim, grid);
            // Just the model's name, parameters and variables are read from info; the method,
            // samples and passes travel in AnalysisOptions instead. A missing key raises KeyError.
            RunInfo record;
            record.model = info["model"].cast<std::string>();
            record.parameters = info["parameters"].cast<std::vector<std::pair<std::string, double>>>();
            record.variables = info["variables"].cast<std::vector<std::string>>();
            // localMapper is given a plain reference, so this shared_ptr holds the System until
            // analyzeWith has returned.
            const std::shared_ptr<const System> system = model.system;
            return analyzeWith([&](Run&) { return localMapper(*system); }, grid, std::move(record),
                               analysisOptions(method, samples, passes, quasiThreshold, attractors, basins), threads,
                               progress);
        },
        py::arg("model"), py::arg("grid"), py::arg("info"), py::arg("method"), py::arg("samples"),
        py::arg("passes"), py::arg("quasi_threshold"), py::arg("attractors") = true, py::arg("basins") = "orbit",
        py::arg("threads") = 0, py::arg("progress") = py::none());
    m.def(
        "analyze",
        [](const py::function& function, long long batch, bool sinkNonFinite, const Grid& grid, const py::dict& info,
           const std::string& method, std::uint32_t samples, long long passes, double quasiThreshold,
           bool attractors, const std::string& basins, unsigned threads, const py::object& progress) {
            // batch is signed so that 0 or -5 reaches this check and gets a clear message. It must
            // come before the cast to size_t below, which would turn -5 into an enormous batch.
            if (batch <= 0) {
                throw py::value_error("batch must be a positive number of states");
            }
            RunInfo record;
            record.model = info["model"].cast<std::string>();
            record.parameters = info["parameters"].cast<std::vector<std::pair<std::string, double>>>();
            record.variables = info["variables"].cast<std::vector<std::string>>();
            return analyzeWith(
                [&](Run& run) {
                    // The grid is mapped in batches; the attractor stage follows
                    // point orbits through the same callable as a System, which
                    // the mapper keeps alive, on one thread: its calls take turns.
                    const auto size = static_cast<std::size_t>(batch);
                    auto system = std::make_shared<const PythonSystem>(function, grid.dim(), sinkNonFinite, size, run);
                    Mapper mapper = batchMapper(PythonBatchMap(function, grid.dim(), sinkNonFinite, run), size);
                    // The new closure takes over the old cells function and calls it unchanged. It
                    // captures system only to own it: mapper.system is a raw pointer, and the
                    // local shared_ptr ends with this lambda. Without the capture that pointer
                    // would dangle as soon as the mapper is returned.
                    mapper.cells = [cells = std::move(mapper.cells), system](const Grid& g, const MapOptions& o) {
                        return cells(g, o);
                    };
                    mapper.system = system.get();
                    mapper.systemThreads = 1;
                    return mapper;
                },
                grid, std::move(record),
                analysisOptions(method, samples, passes, quasiThreshold, attractors, basins), threads, progress);
        },
        py::arg("function"), py::arg("batch"), py::arg("sink_nonfinite"), py::arg("grid"), py::arg("info"),
        py::arg("method"), py::arg("samples"), py::arg("passes"), py::arg("quasi_threshold"),
        py::arg("attractors") = true, py::arg("basins") = "orbit", py::arg("threads") = 0,
        py::arg("progress") = py::none(),
        "map -> solve -> merge -> Markov analysis -> basin table; passes < 0: no merge, 0: until none joins.");

    m.def(
        "read_hdf5",
        [](const std::string& path) {
            // The lambda limits the unlocked stretch to the file read. The guard takes the
            // interpreter lock again on leaving, also when readHdf5 throws, so the error's
            // translation and the dict below both run with the lock held.
            StoredCellMap stored = [&] {
                py::gil_scoped_release unlocked;
                return readHdf5(path);
            }();
            py::dict d = resultDict(std::move(stored.result));
            d["format_version"] = stored.formatVersion;
            d["tessara_version"] = stored.tessaraVersion;
            // An empty vector means the file gave no such times and becomes None. Both branches
            // are wrapped in py::object because the conditional needs one common type.
            d["expected_absorption_time"] = stored.expectedAbsorptionTime.empty()
                                                ? py::object(py::none())
                                                : py::object(toArray(std::move(stored.expectedAbsorptionTime)));
            return d;
        },
        py::arg("path"), "A run's HDF5 file read by the library's reader (raises ReadError, a ValueError).");

    // No constructor is bound, so Python obtains these objects from sweep_run and passes them on
    // to continue_sweep.
    py::class_<SweepRun>(m, "SweepRun", "The attractors of one run of a sweep, as the continuation sees them.")
        .def_readonly("sink_fraction", &SweepRun::sinkFraction)
        .def_property_readonly("attractors", [](const SweepRun& run) {
            // The list and its dicts are built anew on each access. Editing them does not alter
            // the SweepRun that continue_sweep reads.
            py::list attractors;
            for (const SweepAttractor& a : run.attractors) {
                py::dict d;
                d["number"] = a.number;
                d["kind"] = a.kind;
                d["persistence"] = a.persistence;
                d["chain_period"] = a.chainPeriod;
                d["escape_rate"] = a.escapeRate;
                d["expected_exit_time"] = a.expectedExitTime;
                d["periods"] = a.periods;
                d["attractor_cells"] = a.attractorCells;
                d["basin_fraction"] = a.basinFraction;
                d["lower"] = a.lower;
                d["upper"] = a.upper;
                d["most_probable_fraction"] = a.mostProbableFraction;
                d["centroid"] = a.centroid;
                attractors.append(d);
            }
            return attractors;
        });
    m.def(
        "sweep_run",
        [](const Grid& grid, const BasinTable& table, const CellMapSolution& solution, const MarkovAnalysis* markov,
           const Dynamics* dynamics) {
            // With neither part given, the table and the periodic cells are enough, which spares
            // copying everything into a CellMapResult.
            if (markov == nullptr && dynamics == nullptr) {
                return sweepRun(grid, table, solution.periodicCells);
            }
            // GCM's quasi-persistent groups and the attractors of the dynamics come from the whole result.
            CellMapResult r{grid, {}, {}, solution, {}, {}, table, {}, {}, {}};
            if (markov != nullptr)
                r.markov = *markov;
            if (dynamics != nullptr) {
                // Attractors and basins are set together, the same pairing resultDict asks for.
                // groups may itself be empty and is copied as it is.
                r.attractors = dynamics->attractors;
                r.basins = dynamics->basins;
                r.groupDynamics = dynamics->groups;
            }
            return sweepRun(r);
        },
        py::arg("grid"), py::arg("table"), py::arg("solution"), py::arg("markov") = nullptr,
        py::arg("dynamics") = nullptr,
        "The attractors of one run as tessara-map's sweep reports and continues them: the attractors of the "
        "dynamics when given, else the basin table's; for GCM the persistent groups and then the quasi-persistent "
        "ones, with mean absorption probabilities as fractions.");
    m.def(
        "continue_sweep",
        [](const std::vector<SweepRun>& runs, const std::vector<double>& center, const std::vector<double>& width,
           double maxCentroidDistance) {
            ContinuedSweep sweep = continueSweep(runs, center, width, maxCentroidDistance);
            py::dict fractions;
            // The binding is a non-const reference so that each fraction vector can be moved into
            // its array; sweep.ids is left intact for the tuple.
            for (auto& [id, f] : sweep.fractions) {
                fractions[py::int_(id)] = toArray(std::move(f));
            }
            return py::make_tuple(sweep.ids, fractions);
        },
        py::arg("runs"), py::arg("center"), py::arg("width"), py::arg("max_centroid_distance") = 0.25,
        "Per run the continued id of each attractor, and id -> basin fraction per run (0 where absent).");
}

}  // namespace tessara::python
