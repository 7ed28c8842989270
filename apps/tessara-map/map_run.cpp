// The run path of tessara-map: map, solve and merge, then write the data, figures and table.
#include "map_run.hpp"

#include "map_figure.hpp"

#include <hdf5.h>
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

#include <tessara/analysis/continuation.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/models/registry.hpp>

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

RunInfo runInfo(const RunConfig& config, unsigned mergePasses)
{
    const ModelInfo& model = modelInfo(config.model);
    RunInfo info;
    info.model = config.model;
    for (const ModelParameter& p : model.parameters)
        info.parameters.emplace_back(p.name, config.parameters.at(p.name));
    info.method = config.method == MapMethod::scm ? "SCM" : "GCM";
    info.samplesPerDim = config.method == MapMethod::scm ? 1 : config.samples;
    info.mergePasses = mergePasses;
    info.variables = model.stateNames;
    return info;
}

// The cell lists of a compressed-rows pair of datasets in cells.h5 (an offset
// per list and one array of cells), or nothing if the file cannot be read.
bool readCellLists(const std::string& path, const std::string& group, const std::string& startName,
                   const std::string& cellsName, std::vector<std::vector<std::uint32_t>>& lists)
{
    H5E_auto2_t handler = nullptr;
    void* data = nullptr;
    H5Eget_auto2(H5E_DEFAULT, &handler, &data);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // a missing file is our message, not HDF5's report
    const auto read = [](hid_t file, const std::string& name, hid_t type, auto& values) {
        const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
        if (set < 0)
            return false;
        const hid_t space = H5Dget_space(set);
        const hssize_t n = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
        bool ok = n >= 0;
        if (ok) {
            values.resize(static_cast<std::size_t>(n));
            ok = n == 0 || H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
        }
        if (space >= 0)
            H5Sclose(space);
        H5Dclose(set);
        return ok;
    };
    bool ok = false;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file >= 0) {
        std::vector<unsigned long long> start;
        std::vector<std::uint32_t> cells;
        ok = read(file, group + "/" + startName, H5T_NATIVE_ULLONG, start) &&
             read(file, group + "/" + cellsName, H5T_NATIVE_UINT32, cells) && !start.empty() &&
             start.back() == cells.size() && std::is_sorted(start.begin(), start.end());
        if (ok) {
            lists.assign(start.size() - 1, {});
            for (std::size_t g = 0; g + 1 < start.size(); ++g)
                lists[g].assign(cells.begin() + static_cast<std::ptrdiff_t>(start[g]),
                                cells.begin() + static_cast<std::ptrdiff_t>(start[g + 1]));
        }
        H5Fclose(file);
    }
    H5Eset_auto2(H5E_DEFAULT, handler, data);
    return ok;
}

// The rows of a run from its summary (summary.json's content) and the cells of
// each group: SCM's periodic cells per group, or GCM's persistent groups.
RunSummary runSummary(const json& j, const std::vector<std::vector<std::uint32_t>>& groupCells)
{
    const json& g = j.at("grid");
    const Grid grid(g.at("center").get<std::vector<double>>(), g.at("width").get<std::vector<double>>(),
                    g.at("cells_per_dim").get<std::vector<std::uint32_t>>());
    RunSummary s;
    s.gridCells = grid.cellCount();
    const double cells = static_cast<double>(s.gridCells);
    const auto row = [&](std::uint32_t id) {
        if (id >= groupCells.size())
            throw MapError("cells.h5 lists no cells for group " + std::to_string(id), exitFailure);
        RunAttractor a;
        a.number = id;
        a.cells = groupCells[id];
        std::sort(a.cells.begin(), a.cells.end());
        a.centroid = cellCentroid(grid, a.cells);
        return a;
    };
    if (j.at("method") == "GCM") {
        for (const json& p : j.at("persistent_groups")) {
            const std::uint64_t mostProbable = p.at("most_probable_cells").get<std::uint64_t>();
            if (p.at("sink").get<bool>()) {
                s.sinkCells = mostProbable;
                continue;
            }
            RunAttractor a = row(p.at("id").get<std::uint32_t>());
            a.periods = {p.at("period").get<std::uint32_t>()};
            a.attractorCells = p.at("size").get<std::uint64_t>();
            a.basinCells = mostProbable;
            a.basinFraction = static_cast<double>(mostProbable) / cells;
            s.attractors.push_back(std::move(a));
        }
        s.sinkFraction = static_cast<double>(s.sinkCells) / cells;
        s.boundaryCells = j.at("boundary_cells").get<std::uint64_t>();
        return s;
    }
    s.sinkCells = j.at("sink").at("basin_cells").get<std::uint64_t>();
    s.sinkFraction = j.at("sink").at("basin_fraction").get<double>();
    for (const json& r : j.at("attractors")) {
        RunAttractor a = row(r.at("id").get<std::uint32_t>());
        a.periods = r.at("periods").get<std::vector<std::uint32_t>>();
        a.attractorCells = r.at("periodic_cells").get<std::uint64_t>();
        a.basinCells = r.at("basin_cells").get<std::uint64_t>();
        a.basinFraction = r.at("basin_fraction").get<double>();
        s.attractors.push_back(std::move(a));
    }
    return s;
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
        const json summary = json::parse(readFile(runDir / "summary.json"));
        const bool scm = plan.at("method") == "scm";
        const json& grid = summary.at("grid");
        if (summary.at("model") != plan.at("model") || summary.at("method") != (scm ? "SCM" : "GCM") ||
            summary.at("samples_per_dim") != (scm ? json(1) : plan.at("samples")) ||
            grid.at("center") != plan.at("center") || grid.at("width") != plan.at("width") ||
            grid.at("cells_per_dim") != plan.at("cells"))
            return false;
        const json& vary = plan.at("vary");
        for (const auto& [name, value] : plan.at("parameters").items()) {
            const json expected = name == vary.at("parameter") ? vary.at("values").at(index) : value;
            if (summary.at("parameters").at(name) != expected)
                return false;
        }
        return true;
    } catch (const json::exception&) {
        return false;
    } catch (const MapError&) {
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

RunSummary readRunSummary(const std::string& dir)
{
    const fs::path root(dir);
    json summary;
    try {
        summary = json::parse(readFile(root / "summary.json"));
        const bool gcm = summary.at("method") == "GCM";
        std::vector<std::vector<std::uint32_t>> cells;
        if (!readCellLists((root / "cells.h5").string(), gcm ? "persistent_groups" : "groups",
                           gcm ? "cell_start" : "periodic_cell_start", gcm ? "cells" : "periodic_cells", cells))
            throw MapError("Cannot read " + (root / "cells.h5").string(), exitFailure);
        return runSummary(summary, cells);
    } catch (const json::exception&) {
        throw MapError((root / "summary.json").string() + " is damaged", exitFailure);
    } catch (const std::invalid_argument&) {
        throw MapError((root / "summary.json").string() + " is damaged", exitFailure);
    }
}

void checkMemory(const RunConfig& config)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return;
    const double available = static_cast<double>(pages) * static_cast<double>(pageSize);
    const double needed = estimatedBytes(config);
    if (needed > available) {
        char text[160];
        std::snprintf(text, sizeof text, "Not enough memory: the grid needs about %.1f GiB, the machine has %.1f GiB",
                      needed / 1073741824.0, available / 1073741824.0);
        throw MapError(text, exitMemory);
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

RunSummary runInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    const fs::path out(dir);
    std::error_code ignored;
    fs::remove(out / kCompleteMarker, ignored);

    const Grid grid(config.center, config.width, config.cells);
    const std::unique_ptr<System> model = makeModel(config.model, config.parameters);
    MapOptions options;
    options.threads = config.threads;
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (hooks.keepGoing && !hooks.keepGoing())
            return false;
        return !hooks.progress || hooks.progress(done, total);
    };
    // GCM: the transitions, their Markov analysis, and the dominant map that the
    // simple-mapping solve and merge unravel as for SCM.
    TransitionMatrix transitions;
    std::vector<std::uint32_t> image;
    try {
        if (config.method == MapMethod::gcm) {
            transitions = hooks.mapTransitions ? hooks.mapTransitions(config, *model, grid, options)
                                               : mapTransitions(*model, grid, config.samples, options);
            image = dominantImages(transitions);
        } else {
            image = hooks.mapCells ? hooks.mapCells(config, *model, grid, options) : mapCells(*model, grid, options);
        }
    } catch (const Cancelled&) {
        throw MapError("Interrupted", exitInterrupted);
    }
    stageEnd(hooks, "mapped");
    CellMapSolution solution = solveCellMap(image);
    stageEnd(hooks, "solved");
    const unsigned passes = config.mergeUntilDone ? mergeAdjacentGroups(grid, solution, 0)
                            : config.mergePasses > 0 ? mergeAdjacentGroups(grid, solution, config.mergePasses)
                                                     : 0;
    stageEnd(hooks, "merged");
    const RunInfo info = runInfo(config, passes);
    MarkovAnalysis markov;
    BasinTable table;
    std::vector<std::vector<std::uint32_t>> groupCells;
    if (config.method == MapMethod::gcm) {
        markov = analyzeMarkovChain(transitions);
        table = basinTable(grid, solution, markov);
        for (const std::vector<unsigned long long>& g : markov.persistentGroups)
            groupCells.emplace_back(g.begin(), g.end());
    } else {
        table = basinTable(grid, solution);
        groupCells = solution.periodicCells;
    }
    const RunSummary summary = runSummary(json::parse(summaryJson(grid, info, table)), groupCells);
    stageEnd(hooks, "analysed");

    try {
        writeJson((out / "summary.json").string(), grid, info, table);
        writeHdf5((out / "cells.h5").string(), grid, info, image, solution,
                  config.method == MapMethod::gcm ? &transitions : nullptr,
                  config.method == MapMethod::gcm ? &markov : nullptr);
        stageEnd(hooks, "data written");
        // Drawn from the files just written, as `tessara-map figure` draws them.
        writeFigureFiles(out.string(), runFigures(out.string(), config.figures));
        writeFileAtomically((out / kCompleteMarker).string(), "");
        if (hooks.stageDone)
            hooks.stageDone("figures written");
    } catch (const ExportError& e) {
        throw MapError(e.what(), exitFailure);
    }
    return summary;
}

void printTable(std::ostream& out, const RunConfig& config, const RunSummary& summary)
{
    out << config.model << ": " << parameterText(config) << "\n" << methodText(config) << "\n\n";
    out << "  id  period        cells  basin fraction\n";
    char line[128];
    for (const RunAttractor& a : summary.attractors) {
        std::snprintf(line, sizeof line, "%4u  %-8s %11llu  %14.6f\n", a.number, periodText(a.periods).c_str(),
                      static_cast<unsigned long long>(a.attractorCells), a.basinFraction);
        out << line;
    }
    std::snprintf(line, sizeof line, "sink  %-8s %11s  %14.6f\n", "-", "-", summary.sinkFraction);
    out << line;
}

void printModels(std::ostream& out)
{
    for (const ModelInfo& m : modelRegistry()) {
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
                << formatted(p.defaultValue) << "  " << p.meaning << (p.whole ? " (whole number)" : "") << "\n";
        }
        out << "\n";
    }
}

int runCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    checkMemory(config);
    prepareOutputDirectory(config.out, config.force);
    RunSummary summary;
    try {
        summary = runInto(config, config.out, hooks);
    } catch (const std::bad_alloc&) {
        throw MapError("Not enough memory for the grid of " + methodText(config), exitMemory);
    }
    if (!config.quiet) {
        printTable(out, config, summary);
        out << "\nWritten to " << config.out << "\n";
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

    std::vector<AttractorFootprint> previous;
    std::vector<std::uint32_t> previousIds;
    std::uint32_t nextId = 1;
    std::map<std::uint32_t, std::vector<double>> fractions;  // continued id -> per run
    json runs = json::array();
    std::ostringstream csv;
    csv << "run," << parameter << ",id,run_attractor,period,cells,basin_fraction\n";
    for (std::size_t r = 0; r < values.size(); ++r) {
        const fs::path runDir = root / runDirectoryName(r);
        if (!runComplete(runDir, plan, r))
            throw MapError("Run " + runDir.string() + " is not complete", exitFailure);
        const RunSummary summary = readRunSummary(runDir.string());
        std::vector<AttractorFootprint> current;
        for (const RunAttractor& a : summary.attractors)
            current.push_back(attractorFootprint(a.cells, a.centroid, center, width));
        const std::vector<std::uint32_t> ids = continueAttractors(previous, previousIds, current, nextId);
        json attractors = json::array();
        for (std::size_t k = 0; k < summary.attractors.size(); ++k) {
            const RunAttractor& a = summary.attractors[k];
            std::vector<double>& f = fractions[ids[k]];
            f.resize(values.size(), 0.0);
            f[r] += a.basinFraction;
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
        previous = std::move(current);
        previousIds = ids;
    }
    for (auto& [id, f] : fractions)
        f.resize(values.size(), 0.0);

    json continued = json::array();
    for (const auto& [id, f] : fractions) {
        std::size_t first = values.size(), last = 0;
        for (std::size_t r = 0; r < f.size(); ++r)
            for (const json& a : runs[r].at("attractors"))
                if (a.at("id").get<std::uint32_t>() == id) {
                    first = std::min(first, r);
                    last = std::max(last, r);
                }
        continued.push_back({{"id", id}, {"first_run", first}, {"last_run", last}});
    }
    const json sweep = {{"format", "tessara-map sweep"},
                        {"version", 1},
                        {"model", plan.at("model")},
                        {"parameter", parameter},
                        {"continuation", "attractor-cell overlap, then nearest centroid within a quarter of the box"},
                        {"runs", runs},
                        {"attractors", continued}};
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
        out << "Written to " << dir << "\n";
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
            out << "\nWritten to " << config.out << "; `tessara-map merge " << config.out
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
        out << "\nWritten to " << config.out << "\n";
    return exitOk;
}

}  // namespace tessara
