// The run path of tessara-map: the library's analysis, then the data, figures and table it writes.
#include "map_run.hpp"

#include "map_figure.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <new>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/models/registry.hpp>
#include <tessara/pipeline/sweep.hpp>

namespace tessara {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* kCompleteMarker = "complete";
const char* kPlanFile = "sweep-plan.json";

std::string formatted(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string listText(const std::vector<double>& values)
{
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k)
        text += (k ? ", " : "") + formatted(values[k]);
    return text;
}

std::string parameterText(const RunConfig& config)
{
    const ModelInfo& model = modelInfo(config.model);
    std::string text;
    for (const ModelParameter& p : model.parameters)
        text += (text.empty() ? "" : ", ") + p.name + " = " + formatted(config.parameters.at(p.name));
    return text;
}

std::string methodText(const RunConfig& config)
{
    std::string text = std::to_string(config.cells[0]);
    for (std::size_t d = 1; d < config.cells.size(); ++d)
        text += " x " + std::to_string(config.cells[d]);
    text += " cells, ";
    text += config.method == MapMethod::scm ? "simple cell mapping"
                                           : "generalized cell mapping, " + std::to_string(config.samples) +
                                                 " samples per dimension";
    text += config.mergeUntilDone ? ", merged until no pass joins"
                                  : ", " + std::to_string(config.mergePasses) + " merge passes";
    return text;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw MapError("Cannot read " + path.string(), exitFailure);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The end of a stage: reported, then the run stops if it was asked to.
void stageEnd(const RunHooks& hooks, const char* stage)
{
    if (hooks.stageDone)
        hooks.stageDone(stage);
    if (hooks.keepGoing && !hooks.keepGoing())
        throw MapError("Interrupted", exitInterrupted);
}

// Every period of an attractor, separated by ';' so that the CSV keeps its columns.
std::string csvPeriods(const std::vector<std::uint32_t>& periods)
{
    std::string text;
    for (std::size_t k = 0; k < periods.size(); ++k)
        text += (k ? ";" : "") + std::to_string(periods[k]);
    return text;
}

json planJson(const RunConfig& config)
{
    return {{"format", "tessara-map sweep plan"},
            {"version", 1},
            {"model", config.model},
            {"parameters", config.parameters},
            {"center", config.center},
            {"width", config.width},
            {"cells", config.cells},
            {"method", config.method == MapMethod::scm ? "scm" : "gcm"},
            {"samples", config.samples},
            {"merge", config.mergeUntilDone ? json("auto") : json(config.mergePasses)},
            {"vary", {{"parameter", config.sweep.parameter}, {"values", config.sweep.values}}}};
}

// Whether a run directory's summary.json is of run `index` of the plan: the
// same model, method, grid and parameters, the varied one at its value. A
// directory left by another sweep (written into with --force) is not.
bool summaryFitsPlan(const fs::path& runDir, const json& plan, std::size_t index)
{
    try {
        const StoredSummary summary = readSummaryJson((runDir / "summary.json").string());
        const bool scm = plan.at("method") == "scm";
        if (summary.info.model != plan.at("model") || summary.info.method != (scm ? "SCM" : "GCM") ||
            json(summary.info.samplesPerDim) != (scm ? json(1) : plan.at("samples")) ||
            json(summary.grid.center()) != plan.at("center") || json(summary.grid.width()) != plan.at("width") ||
            json(summary.grid.cellsPerDim()) != plan.at("cells"))
            return false;
        const json& vary = plan.at("vary");
        const json& parameters = plan.at("parameters");
        if (summary.info.parameters.size() != parameters.size())
            return false;
        for (const auto& [name, value] : summary.info.parameters) {
            if (!parameters.contains(name))
                return false;
            const json expected = name == vary.at("parameter") ? vary.at("values").at(index) : parameters.at(name);
            if (json(value) != expected)
                return false;
        }
        return true;
    } catch (const json::exception&) {
        return false;
    } catch (const ReadError&) {
        return false;
    }
}

bool runComplete(const fs::path& runDir, const json& plan, std::size_t index)
{
    std::error_code error;
    return fs::exists(runDir / kCompleteMarker, error) && summaryFitsPlan(runDir, plan, index);
}

RunConfig runConfigOf(const RunConfig& config, std::size_t index)
{
    RunConfig run = config;
    run.parameters[config.sweep.parameter] = config.sweep.values.at(index);
    run.out = (fs::path(config.out) / runDirectoryName(index)).string();
    return run;
}

// The part of a sweep that one array task runs: every task writes the same plan
// into the shared directory, which may already hold the plan and other tasks'
// runs, but no other sweep and (without --force) nothing else.
void prepareSweepPart(const RunConfig& config, const fs::path& plan, const std::string& text)
{
    std::error_code error;
    fs::create_directories(config.out, error);
    if (error)
        throw MapError("Cannot create output directory " + config.out + ": " + error.message(), exitOutput);
    if (fs::exists(plan, error)) {
        json existing;
        try {
            existing = json::parse(readFile(plan));
        } catch (const json::exception&) {
            throw MapError(plan.string() + " is damaged", exitOutput);
        }
        if (existing != planJson(config))
            throw MapError(config.out + " holds a different sweep", exitOutput);
        return;
    }
    // Another task may be writing the plan right now, under its hidden temporary name.
    const std::string planBeingWritten = std::string(".") + kPlanFile;
    if (!config.force)
        for (const fs::directory_entry& entry : fs::directory_iterator(config.out, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kPlanFile, 0) != 0 && name.rfind(planBeingWritten, 0) != 0 && name.rfind("run_", 0) != 0)
                throw MapError("Output directory " + config.out + " holds other files; use --force to write into it",
                               exitOutput);
        }
    writeFileAtomically(plan.string(), text);
}

}  // namespace

std::string periodText(const std::vector<std::uint32_t>& periods)
{
    std::string text;
    for (std::size_t k = 0; k < periods.size() && k < 3; ++k)
        text += (k ? "," : "") + std::to_string(periods[k]);
    if (periods.size() > 3)
        text += ",...";
    return text;
}

void checkMemory(const RunConfig& config)
{
    try {
        requireAnalysisMemory(config.cells, config.method == MapMethod::scm ? 0 : config.samples);
    } catch (const OutOfMemory& e) {
        throw MapError(e.what(), exitMemory);
    }
}

void prepareOutputDirectory(const std::string& dir, bool force)
{
    std::error_code error;
    if (fs::exists(dir, error)) {
        if (!fs::is_directory(dir, error))
            throw MapError("Output path " + dir + " exists and is not a directory", exitOutput);
        if (!force && !fs::is_empty(dir, error))
            throw MapError("Output directory " + dir + " is not empty; use --force to write into it", exitOutput);
        if (error)
            throw MapError("Cannot read output directory " + dir + ": " + error.message(), exitOutput);
        return;
    }
    fs::create_directories(dir, error);
    if (error)
        throw MapError("Cannot create output directory " + dir + ": " + error.message(), exitOutput);
}

namespace {

// The files a run writes, the completion marker last.
const char* const kRunFiles[] = {"summary.json", "cells.h5", "basins.png", "basins.svg", kCompleteMarker};

CellMapResult analyseInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    const fs::path out(dir);
    std::error_code ignored;
    fs::remove(out / kCompleteMarker, ignored);

    AnalysisOptions options;
    options.method = config.method == MapMethod::gcm ? Method::gcm : Method::scm;
    options.samples = config.samples;
    options.mergeUntilDone = config.mergeUntilDone;
    options.mergePasses = config.mergePasses;
    options.threads = config.threads;
    PipelineHooks stages{hooks.progress, hooks.keepGoing, hooks.stageDone};
    std::function<Mapper(const System&)> mapper;
    if (hooks.mapper)
        mapper = [&](const System& model) { return hooks.mapper(config, model); };
    CellMapResult result{Grid(config.center, config.width, config.cells), {}, {}, {}, {}, {}, {}};
    try {
        result = analyze(config.model, config.parameters, result.grid, options, stages, mapper);
    } catch (const Cancelled&) {
        throw MapError("Interrupted", exitInterrupted);
    }
    const SweepRun attractors = sweepRun(result);
    // The attractors judged by true orbits from the cell groups (of the dominant map for GCM), and their basins.
    const std::unique_ptr<System> model = makeModel(config.model, config.parameters);
    AttractorSettings attractorSettings;
    attractorSettings.threads = config.threads;
    const AttractorAnalysis dynamics = identifyAttractors(*model, result.grid, result.solution, attractorSettings);
    BasinSettings basinSettings;
    basinSettings.threads = config.threads;
    const Basins basins = config.basins == BasinChoice::orbit
                              ? orbitBasins(*model, result.grid, result.solution, dynamics, basinSettings)
                              : cellMapBasins(result.grid, result.solution, dynamics);
    try {
        writeJson((out / "summary.json").string(), result.grid, result.info, result.table, &dynamics, &basins);
        writeHdf5((out / "cells.h5").string(), result.grid, result.info, result.image, result.solution,
                  result.transitions ? &*result.transitions : nullptr, result.markov ? &*result.markov : nullptr, {},
                  &basins);
        stageEnd(hooks, "data written");
        // Drawn from the files just written, as `tessara-map figure` draws them.
        writeFigureFiles(out.string(), runFigures(out.string(), config.figures));
        writeFileAtomically((out / kCompleteMarker).string(), "");
        if (hooks.stageDone)
            hooks.stageDone("figures written");
    } catch (const ExportError& e) {
        throw MapError(e.what(), exitFailure);
    }
    return result;
}

}  // namespace

CellMapResult runInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    try {
        return analyseInto(config, dir, hooks);
    } catch (const std::exception& e) {
        if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr && dynamic_cast<const OutOfMemory*>(&e) == nullptr)
            throw;
    }
    // Out of memory: files of a run that ended half-way must not pass for its results.
    for (const char* name : kRunFiles) {
        std::error_code ignored;
        fs::remove(fs::path(dir) / name, ignored);
    }
    throw MapError("Not enough memory for the grid of " + methodText(config), exitMemory);
}

// The attractors of the dynamics as summary.json in `dir` holds them: kind,
// true period, location, basin fraction and bounds, the groups that are not
// attractors and the warnings.
void printDynamics(std::ostream& out, const std::string& dir)
{
    const json d = json::parse(readFile(fs::path(dir) / "summary.json")).at("dynamics");
    out << "Attractors (true orbits; basins by the " << d.at("basin_method").get<std::string>()
        << " method, with bounds)\n";
    out << "  id  kind         period  location                 basin fraction     bounds\n";
    char line[256];
    const auto locationText = [](const std::vector<double>& x) {
        std::string text;
        for (std::size_t k = 0; k < x.size(); ++k) {
            char v[32];
            std::snprintf(v, sizeof v, "%s%.6g", k ? ", " : "", x[k]);
            text += v;
        }
        return text;
    };
    for (const json& a : d.at("attractors")) {
        const std::string kind = a.at("kind").get<std::string>();
        std::string period = "-";
        std::vector<double> location = a.at("centroid").get<std::vector<double>>();
        char detail[64];
        if (a.contains("orbit")) {
            const json& o = a.at("orbit");
            period = std::to_string(o.at("period").get<std::uint32_t>());
            location = o.at("points").at(0).get<std::vector<double>>();
            double largest = 0.0;
            for (const json& m : o.at("multipliers"))
                largest = std::max(largest, std::hypot(m.at(0).get<double>(), m.at(1).get<double>()));
            std::snprintf(detail, sizeof detail, "largest multiplier modulus %.4f", largest);
        } else if (a.at("lyapunov_exponent").is_null()) {
            std::snprintf(detail, sizeof detail, "no Lyapunov exponent (the map jumps)");
        } else {
            std::snprintf(detail, sizeof detail, "Lyapunov exponent %.3f", a.at("lyapunov_exponent").get<double>());
        }
        std::snprintf(line, sizeof line, "%4u  %-11s  %6s  %-22s  %8.4f  [%.4f, %.4f]  %s\n",
                      a.at("id").get<std::uint32_t>(), kind.c_str(), period.c_str(), locationText(location).c_str(),
                      a.at("basin_fraction").get<double>(), a.at("lower").get<double>(), a.at("upper").get<double>(),
                      detail);
        out << line;
    }
    const json& sink = d.at("sink");
    std::snprintf(line, sizeof line, "sink  %-11s  %6s  %-22s  %8.4f  [%.4f, %.4f]\n", "-", "-", "-",
                  sink.at("basin_fraction").get<double>(), sink.at("lower").get<double>(),
                  sink.at("upper").get<double>());
    out << line;
    for (const json& t : d.at("transient_groups")) {
        out << "  not an attractor: group " << t.at("group").get<std::uint32_t>() << ": "
            << t.at("kind").get<std::string>() << " at " << locationText(t.at("location").get<std::vector<double>>())
            << ", its cells lead to";
        for (const json& l : t.at("leads_to")) {
            const std::uint32_t id = l.at("attractor").get<std::uint32_t>();
            std::snprintf(line, sizeof line, " %.0f %%", 100.0 * l.at("share").get<double>());
            out << (id == 0 ? std::string(" the sink") : " #" + std::to_string(id)) << line;
        }
        out << "\n";
    }
    for (const json& w : d.at("warnings"))
        out << "warning: " << w.get<std::string>() << "\n";
    out << "\nCell groups of the simple mapping (cycle lengths, not periods)\n";
}

void printTable(std::ostream& out, const RunConfig& config, const SweepRun& summary)
{
    out << config.model << ": " << parameterText(config) << "\n" << methodText(config) << "\n\n";
    if (!config.out.empty() && fs::exists(fs::path(config.out) / "summary.json"))
        printDynamics(out, config.out);
    out << "  id  period        cells  basin fraction\n";
    char line[128];
    for (const SweepAttractor& a : summary.attractors) {
        std::snprintf(line, sizeof line, "%4u  %-8s %11llu  %14.6f\n", a.number, periodText(a.periods).c_str(),
                      static_cast<unsigned long long>(a.attractorCells), a.basinFraction);
        out << line;
    }
    std::snprintf(line, sizeof line, "sink  %-8s %11s  %14.6f\n", "-", "-", summary.sinkFraction);
    out << line;
}

void printModels(std::ostream& out, const std::string& path)
{
    const std::vector<ModelInfo> models = path.empty() ? modelRegistry() : std::vector<ModelInfo>{modelInfo(path)};
    for (const ModelInfo& m : models) {
        out << m.name << " (" << m.className << "): " << m.description << "\n";
        out << "  state: ";
        for (std::size_t d = 0; d < m.stateNames.size(); ++d)
            out << (d ? ", " : "") << m.stateNames[d];
        out << "\n  box: center " << listText(m.center) << ", width " << listText(m.width) << ", cells ";
        for (std::size_t d = 0; d < m.cells.size(); ++d)
            out << (d ? "," : "") << m.cells[d];
        out << "\n  parameters:\n";
        for (const ModelParameter& p : m.parameters) {
            out << "    " << std::left << std::setw(15) << p.name << std::right << std::setw(8)
                << formatted(p.defaultValue) << "  " << p.meaning;
            if (p.whole)
                out << (std::isfinite(p.maximum) ? " (whole number, 0 to " + formatted(p.maximum) + ")"
                                                 : std::string(" (whole number)"));
            out << "\n";
        }
        for (const std::string& note : m.notes)
            out << "  note: " << note << "\n";
        out << "\n";
    }
}

int runCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    checkMemory(config);
    prepareOutputDirectory(config.out, config.force);
    const CellMapResult result = runInto(config, config.out, hooks);
    if (!config.quiet) {
        printTable(out, config, sweepRun(result));
        out << "\nWritten to " << printable(config.out) << "\n";
    }
    return exitOk;
}

std::string runDirectoryName(std::size_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "run_%04zu", index);
    return name;
}

void prepareSweep(const RunConfig& config)
{
    const fs::path plan = fs::path(config.out) / kPlanFile;
    const std::string text = planJson(config).dump(2) + "\n";
    std::error_code error;
    if (config.resume) {
        if (!fs::exists(plan, error))
            throw MapError("Cannot resume: " + config.out + " holds no sweep (" + kPlanFile + " is missing)",
                           exitOutput);
        json existing;
        try {
            existing = json::parse(readFile(plan));
        } catch (const json::exception&) {
            throw MapError("Cannot resume: " + plan.string() + " is damaged", exitOutput);
        }
        if (existing != planJson(config))
            throw MapError("Cannot resume: " + config.out + " holds a different sweep", exitOutput);
        return;
    }
    if (config.someRuns) {
        prepareSweepPart(config, plan, text);
        return;
    }
    prepareOutputDirectory(config.out, config.force);
    writeFileAtomically(plan.string(), text);
}

bool runSweepIndex(const RunConfig& config, std::size_t index, const RunHooks& hooks)
{
    const RunConfig run = runConfigOf(config, index);
    std::error_code error;
    // Only a resumed sweep trusts what is there: a run given again is run again.
    if (config.resume && runComplete(run.out, planJson(config), index))
        return false;
    fs::create_directories(run.out, error);
    if (error)
        throw MapError("Cannot create output directory " + run.out + ": " + error.message(), exitOutput);
    runInto(run, run.out, hooks);
    return true;
}

void buildSweepOutputs(const std::string& dir, const FigureOptions& figures)
{
    const fs::path root(dir);
    json plan;
    std::string parameter;
    std::vector<double> values, center, width;
    try {
        plan = json::parse(readFile(root / kPlanFile));
        parameter = plan.at("vary").at("parameter").get<std::string>();
        values = plan.at("vary").at("values").get<std::vector<double>>();
        center = plan.at("center").get<std::vector<double>>();
        width = plan.at("width").get<std::vector<double>>();
    } catch (const json::exception&) {
        throw MapError((root / kPlanFile).string() + " is damaged", exitFailure);
    }

    std::vector<SweepRun> summaries;
    for (std::size_t r = 0; r < values.size(); ++r) {
        const fs::path runDir = root / runDirectoryName(r);
        if (!runComplete(runDir, plan, r))
            throw MapError("Run " + runDir.string() + " is not complete", exitFailure);
        try {
            summaries.push_back(sweepRun(readHdf5((runDir / "cells.h5").string(), {false}).result));
        } catch (const ReadError& e) {
            throw MapError(e.what(), exitFailure);
        }
    }
    const ContinuedSweep continued = continueSweep(summaries, center, width);
    json runs = json::array();
    std::ostringstream csv;
    csv << "run," << parameter << ",id,run_attractor,period,cells,basin_fraction\n";
    for (std::size_t r = 0; r < values.size(); ++r) {
        const SweepRun& summary = summaries[r];
        const std::vector<std::uint32_t>& ids = continued.ids[r];
        json attractors = json::array();
        for (std::size_t k = 0; k < summary.attractors.size(); ++k) {
            const SweepAttractor& a = summary.attractors[k];
            attractors.push_back({{"id", ids[k]},
                                  {"run_attractor", a.number},
                                  {"periods", a.periods},
                                  {"attractor_cells", a.attractorCells},
                                  {"basin_fraction", a.basinFraction},
                                  {"centroid", a.centroid}});
            csv << r << "," << json(values[r]).dump() << "," << ids[k] << "," << a.number << "," << csvPeriods(a.periods) << ","
                << a.attractorCells << "," << json(a.basinFraction).dump() << "\n";
        }
        runs.push_back({{"index", r},
                        {"directory", runDirectoryName(r)},
                        {"value", values[r]},
                        {"sink_fraction", summary.sinkFraction},
                        {"attractors", attractors}});
    }

    json tracks = json::array();
    for (const auto& [id, f] : continued.fractions) {
        std::size_t first = values.size(), last = 0;
        for (std::size_t r = 0; r < f.size(); ++r)
            for (const json& a : runs[r].at("attractors"))
                if (a.at("id").get<std::uint32_t>() == id) {
                    first = std::min(first, r);
                    last = std::max(last, r);
                }
        tracks.push_back({{"id", id}, {"first_run", first}, {"last_run", last}});
    }
    const json sweep = {{"format", "tessara-map sweep"},
                        {"version", 1},
                        {"model", plan.at("model")},
                        {"parameter", parameter},
                        {"continuation", "attractor-cell overlap, then nearest centroid within a quarter of the box"},
                        {"runs", runs},
                        {"attractors", tracks}};
    writeFileAtomically((root / "sweep.csv").string(), csv.str());
    writeFileAtomically((root / "sweep.json").string(), sweep.dump(2) + "\n");
    writeFigureFiles(root.string(), sweepFigures(root.string(), figures));
}

std::vector<std::size_t> incompleteRuns(const std::string& dir)
{
    const fs::path root(dir);
    std::error_code error;
    if (!fs::exists(root / kPlanFile, error))
        throw MapError(dir + " holds no sweep (" + kPlanFile + " is missing)", exitFailure);
    json plan;
    std::size_t runs = 0;
    try {
        plan = json::parse(readFile(root / kPlanFile));
        runs = plan.at("vary").at("values").get<std::vector<double>>().size();
    } catch (const json::exception&) {
        throw MapError((root / kPlanFile).string() + " is damaged", exitFailure);
    }
    std::vector<std::size_t> missing;
    for (std::size_t r = 0; r < runs; ++r)
        if (!runComplete(root / runDirectoryName(r), plan, r))
            missing.push_back(r);
    return missing;
}

int mergeCommand(const std::string& dir, bool quiet, std::ostream& out)
{
    const std::vector<std::size_t> missing = incompleteRuns(dir);
    if (!missing.empty()) {
        std::string names;
        std::string indices;
        for (const std::size_t r : missing) {
            names += (names.empty() ? "" : ", ") + runDirectoryName(r);
            indices += (indices.empty() ? "" : ",") + std::to_string(r);
        }
        throw MapError(std::to_string(missing.size()) + (missing.size() == 1 ? " run is" : " runs are") +
                           " not complete in " + dir + ": " + names + "; run them again (indices " + indices +
                           ") and merge again",
                       exitFailure);
    }
    buildSweepOutputs(dir, FigureOptions{});
    if (!quiet)
        out << "Written to " << printable(dir) << "\n";
    return exitOk;
}

int sweepCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    checkMemory(config);
    prepareSweep(config);
    if (config.someRuns) {
        for (std::size_t r = config.firstRun; r <= config.lastRun; ++r) {
            const bool ran = runSweepIndex(config, r, hooks);
            if (!config.quiet)
                out << runDirectoryName(r) << "  " << config.sweep.parameter << " = "
                    << formatted(config.sweep.values[r]) << (ran ? "" : "  (complete, skipped)") << "\n";
        }
        if (!config.quiet)
            out << "\nWritten to " << printable(config.out) << "; `tessara-map merge " << printable(config.out)
                << "` builds the sweep's files once every run is complete\n";
        return exitOk;
    }
    for (std::size_t r = 0; r < config.sweep.values.size(); ++r) {
        const bool ran = runSweepIndex(config, r, hooks);
        if (!config.quiet)
            out << runDirectoryName(r) << "  " << config.sweep.parameter << " = " << formatted(config.sweep.values[r])
                << (ran ? "" : "  (complete, skipped)") << "\n";
    }
    buildSweepOutputs(config.out, config.figures);
    if (!config.quiet)
        out << "\nWritten to " << printable(config.out) << "\n";
    return exitOk;
}

}  // namespace tessara
