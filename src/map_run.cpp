// The run path of tessara-map: map, solve and merge, then write the data, figures and table.
#include <tessara/map_run.hpp>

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
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <tessara/continuation.hpp>
#include <tessara/figures.hpp>
#include <tessara/models.hpp>

namespace tessara {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// runInto removes this file before it starts and writes it after the other outputs, so its
// presence means that the run got to its end. runSweepIndex skips a run that has it, and
// buildSweepOutputs refuses one that lacks it.
const char* kCompleteMarker = "complete";
// Kept in the root directory of a sweep. A resumed sweep is compared with it, and
// buildSweepOutputs takes the swept values and the box from it.
const char* kPlanFile = "sweep-plan.json";

// Default stream formatting keeps six significant digits, so 1234567 becomes 1.23457e+06. Use it
// for text people read; the data files print doubles through json, which keeps the digits needed
// to read the same value back.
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

// Goes through the parameters of the model's registry entry, so the text keeps the registry's
// order. The lookup with at throws if the configuration lacks one of them.
std::string parameterText(const RunConfig& config)
{
    const ModelInfo& model = modelInfo(config.model);
    std::string text;
    for (const ModelParameter& p : model.parameters)
        text += (text.empty() ? "" : ", ") + p.name + " = " + formatted(config.parameters.at(p.name));
    return text;
}

// Cells 200 and 100 with simple cell mapping and 3 passes give "200 x 100 cells, simple cell
// mapping, 3 merge passes". The configuration must have at least one dimension, since cells[0] is
// read unconditionally.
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

// A file that cannot be opened raises MapError, which the callers' handlers for json::exception
// let through. They can therefore report an unreadable file and a damaged one differently.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw MapError("Cannot read " + path.string(), exitFailure);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns a false answer from keepGoing into an exception that unwinds the run. Without a hook the
// run simply continues. runInto calls this between its stages, so a request made during merging
// takes effect when the merge returns.
void stop(const RunHooks& hooks)
{
    if (hooks.keepGoing && !hooks.keepGoing())
        throw MapError("Interrupted", exitInterrupted);
}

// summaryFromJson reads the counts, fractions and attractor fields back by these names, so the two
// functions have to change together.
json attractorsJson(const RunConfig& config, const RunSummary& summary)
{
    json list = json::array();
    for (const RunAttractor& a : summary.attractors)
        list.push_back({{"number", a.number},
                        {"periods", a.periods},
                        {"attractor_cells", a.attractorCells},
                        {"basin_cells", a.basinCells},
                        {"basin_fraction", a.basinFraction},
                        {"centroid", a.centroid},
                        {"cells", a.cells}});
    return {{"format", "tessara-map attractors"},
            {"version", 1},
            {"model", config.model},
            {"parameters", config.parameters},
            {"grid_cells", summary.gridCells},
            {"sink_cells", summary.sinkCells},
            {"sink_fraction", summary.sinkFraction},
            {"attractors", list}};
}

// A missing field or a wrong type makes at or get throw a json::exception, which buildSweepOutputs
// reports as a damaged file.
RunSummary summaryFromJson(const json& j)
{
    RunSummary s;
    s.gridCells = j.at("grid_cells").get<std::uint64_t>();
    s.sinkCells = j.at("sink_cells").get<std::uint64_t>();
    s.sinkFraction = j.at("sink_fraction").get<double>();
    for (const json& a : j.at("attractors")) {
        RunAttractor r;
        r.number = a.at("number").get<std::uint32_t>();
        r.periods = a.at("periods").get<std::vector<std::uint32_t>>();
        r.attractorCells = a.at("attractor_cells").get<std::uint64_t>();
        r.basinCells = a.at("basin_cells").get<std::uint64_t>();
        r.basinFraction = a.at("basin_fraction").get<double>();
        r.centroid = a.at("centroid").get<std::vector<double>>();
        r.cells = a.at("cells").get<std::vector<std::uint32_t>>();
        s.attractors.push_back(std::move(r));
    }
    return s;
}

// The figure of a run: one pixel per cell of the first two state variables.
void writeFigures(const RunConfig& config, const Grid& grid, const CellMapSolution& solution,
                  const RunSummary& summary, const fs::path& dir)
{
    const ModelInfo& model = modelInfo(config.model);
    BasinPicture picture;
    picture.cellsX = config.cells[0];
    // A one-dimensional grid becomes a picture one pixel high.
    picture.cellsY = config.cells.size() > 1 ? config.cells[1] : 1;
    const std::size_t n = grid.cellCount();
    picture.basin.resize(n);
    picture.mark.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Entry 0 of the solution is the sink cell, which has no pixel, so pixel k shows cell k +
        // 1.
        picture.basin[k] = solution.group[k + 1];
        // A cell at step 0 lies on a periodic group itself instead of leading to it. Group 0 is
        // the sink's, so its cells get no attractor mark.
        picture.mark[k] = solution.step[k + 1] == 0 && solution.group[k + 1] != 0 ? markAttractor : 0;
    }
    const std::string png = encodePng(basinPixels(picture), picture.cellsX, picture.cellsY);
    writeFileAtomically((dir / "basins.png").string(), png);

    BasinFigure figure;
    // The SVG figure gets the same encoded image that was written to basins.png, so the two cannot
    // differ.
    figure.png = png;
    figure.cellsX = picture.cellsX;
    figure.cellsY = picture.cellsY;
    // The box is stored as centre and full width: centre 1 and width 4 run from -1 to 3.
    figure.xMin = config.center[0] - config.width[0] / 2;
    figure.xMax = config.center[0] + config.width[0] / 2;
    figure.xName = model.stateNames[0];
    // With one state variable the y limits and the y name keep the defaults of BasinFigure.
    if (config.center.size() > 1) {
        figure.yMin = config.center[1] - config.width[1] / 2;
        figure.yMax = config.center[1] + config.width[1] / 2;
        figure.yName = model.stateNames[1];
    }
    figure.title = config.model + ": " + parameterText(config);
    figure.subtitle = methodText(config);
    for (const RunAttractor& a : summary.attractors) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%.2f %%", 100.0 * a.basinFraction);
        // Attractor numbers start at 1 because 0 is the sink, while the colour functions count
        // from 0; attractor 1 takes colour 0.
        figure.legend.push_back({"#" + std::to_string(a.number) + "  period " + periodText(a.periods) + "  " +
                                     fraction,
                                 basinColour(a.number - 1), true, attractorColour(a.number - 1)});
    }
    // The sink goes last in the legend and has no attractor colour, hence the false and the empty
    // colour.
    char sink[32];
    std::snprintf(sink, sizeof sink, "%.2f %%", 100.0 * summary.sinkFraction);
    figure.legend.push_back({std::string("sink  ") + sink, sinkColour(), false, {}});
    writeFileAtomically((dir / "basins.svg").string(), basinSvg(figure));
}

// Every period of an attractor, separated by ';' so that the CSV keeps its columns.
std::string csvPeriods(const std::vector<std::uint32_t>& periods)
{
    std::string text;
    // The separator precedes each element but the first: 2 and 3 give "2;3", and an empty list
    // gives an empty field.
    for (std::size_t k = 0; k < periods.size(); ++k)
        text += (k ? ";" : "") + std::to_string(periods[k]);
    return text;
}

// These entries decide what counts as the same sweep, because prepareSweep refuses to resume when
// one of them differs. The output path, thread count and the force and quiet flags are left out,
// so they may change between the first start and a resume.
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

// Copies the sweep's configuration and replaces the swept parameter and the output directory. An
// index past the last value throws from at.
RunConfig runConfigOf(const RunConfig& config, std::size_t index)
{
    RunConfig run = config;
    run.parameters[config.sweep.parameter] = config.sweep.values.at(index);
    run.out = (fs::path(config.out) / runDirectoryName(index)).string();
    return run;
}

}  // namespace

// Writes a neighbouring .partial file and renames it over the target. Both names lie in the same
// directory, so on POSIX the rename replaces the target in one step, and a reader finds either the
// old content or the complete new one. On failure it throws MapError and tries to remove the
// partial file.
void writeFileAtomically(const std::string& path, const std::string& content)
{
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out)
            throw MapError("Cannot write " + path, exitFailure);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Closing flushes the buffer, so a write error such as a full disk shows in the stream
        // state tested next. Left to the destructor, it would go unnoticed and a truncated file
        // would be renamed into place.
        out.close();
        if (!out) {
            // The overload with an error code does not throw, so a failed cleanup cannot replace
            // the MapError below.
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw MapError("Cannot write " + path, exitFailure);
        }
    }
    std::error_code error;
    fs::rename(partial, path, error);
    if (error) {
        fs::remove(partial, error);
        throw MapError("Cannot write " + path, exitFailure);
    }
}

// Shows at most three periods: 1, 2, 3 and 4 give "1,2,3,...", while exactly three are printed
// without the dots.
std::string periodText(const std::vector<std::uint32_t>& periods)
{
    std::string text;
    for (std::size_t k = 0; k < periods.size() && k < 3; ++k)
        text += (k ? "," : "") + std::to_string(periods[k]);
    if (periods.size() > 3)
        text += ",...";
    return text;
}

// Group 0 is the sink and each later group becomes an attractor whose number is its group index.
// The solution must belong to this grid, and its group entries must be valid indices into
// periodicity.
RunSummary summarise(const Grid& grid, const CellMapSolution& solution)
{
    const std::size_t groups = solution.periodicity.size();
    const std::size_t dim = grid.dim();
    RunSummary summary;
    summary.gridCells = grid.cellCount();
    std::vector<std::uint64_t> basin(groups, 0);
    // Starts at 1 to leave out the sink cell itself, so the counts cover grid cells only. With 100
    // grid cells, 25 of them in group 0, the sink fraction is 0.25.
    for (std::size_t k = 1; k < solution.group.size(); ++k)
        ++basin[solution.group[k]];
    // A solution without groups has no entry 0 to read.
    summary.sinkCells = groups > 0 ? basin[0] : 0;
    summary.sinkFraction = static_cast<double>(summary.sinkCells) / static_cast<double>(summary.gridCells);
    std::vector<double> state(dim);
    for (std::size_t g = 1; g < groups; ++g) {
        RunAttractor a;
        a.number = static_cast<std::uint32_t>(g);
        a.cells = solution.periodicCells[g];
        // Sorts the summary's own copy, so the cells are listed in ascending order and the
        // solution stays as it was.
        std::sort(a.cells.begin(), a.cells.end());
        a.attractorCells = a.cells.size();
        std::set<std::uint32_t> periods;
        a.centroid.assign(dim, 0.0);
        for (std::uint32_t c : a.cells) {
            grid.cellCenter(c, state.data());
            for (std::size_t d = 0; d < dim; ++d)
                a.centroid[d] += state[d];
        }
        // The sum becomes the mean of the cell centres. The lower bound of 1 avoids a division by
        // zero for a group without cells, whose centroid then stays at the origin.
        for (double& c : a.centroid)
            c /= static_cast<double>(std::max<std::size_t>(1, a.cells.size()));
        periods.insert(solution.periodicity[g]);
        a.periods.assign(periods.begin(), periods.end());
        // The basin counts every grid cell of the group, so the attractor's own cells are part of
        // it.
        a.basinCells = basin[g];
        a.basinFraction = static_cast<double>(basin[g]) / static_cast<double>(summary.gridCells);
        summary.attractors.push_back(std::move(a));
    }
    return summary;
}

// Compares the estimate with the installed physical memory, not with what is free at the moment.
// It turns down hopeless grids early; an allocation can still fail later, which runCommand
// handles. If the system does not report its memory, the check is skipped.
void checkMemory(const RunConfig& config)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return;
    // Both factors are converted first, so the product cannot overflow a long.
    const double available = static_cast<double>(pages) * static_cast<double>(pageSize);
    const double needed = estimatedBytes(config);
    if (needed > available) {
        char text[160];
        // 1073741824 is 2 to the power 30, the bytes in one GiB, so 8589934592 bytes print as 8.0
        // GiB.
        std::snprintf(text, sizeof text, "Not enough memory: the grid needs about %.1f GiB, the machine has %.1f GiB",
                      needed / 1073741824.0, available / 1073741824.0);
        throw MapError(text, exitMemory);
    }
}

// Accepts a missing directory, which is created with its parents, or an empty one; force also
// admits a directory with content. Nothing is deleted here, so existing files stay until a run
// replaces them.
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

// Performs one run from the map to the marker. The directory must already exist. Interruption and
// write errors leave as MapError, and the directory is then without its marker.
RunSummary runInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    const fs::path out(dir);
    std::error_code ignored;
    // The old marker has to go before anything else: otherwise a repeated run that is interrupted
    // would still look complete. A marker that does not exist is no error.
    fs::remove(out / kCompleteMarker, ignored);
    if (config.method == MapMethod::gcm)
        throw MapError("--method gcm needs the Markov-chain analysis, which this build does not have", exitFailure);

    const Grid grid(config.center, config.width, config.cells);
    const std::unique_ptr<System> model = makeModel(config.model, config.parameters);
    MapOptions options;
    options.threads = config.threads;
    // Returning false asks for the mapping to stop. keepGoing is asked before the progress hook,
    // and a hook that is not set counts as consent.
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
        if (hooks.keepGoing && !hooks.keepGoing())
            return false;
        return !hooks.progress || hooks.progress(done, total);
    };
    CellMapSolution solution;
    try {
        // The image vector lives only inside this block, so its memory is released before merging
        // and drawing.
        const std::vector<std::uint32_t> image = mapCells(*model, grid, options);
        stop(hooks);
        solution = solveCellMap(image);
    } catch (const Cancelled&) {
        // The same error that stop throws, so callers see a single kind of interruption.
        throw MapError("Interrupted", exitInterrupted);
    }
    stop(hooks);
    // A limit of 0 is what the call gets for merging without a pass limit. A configured count of 0
    // means no merging, so it must not reach the call.
    if (config.mergeUntilDone)
        mergeAdjacentGroups(grid, solution, 0);
    else if (config.mergePasses > 0)
        mergeAdjacentGroups(grid, solution, config.mergePasses);
    stop(hooks);

    const RunSummary summary = summarise(grid, solution);
    writeFileAtomically((out / "attractors.json").string(), attractorsJson(config, summary).dump() + "\n");
    writeFigures(config, grid, solution, summary, out);
    // Has to stay the last write. An exception in any step above then leaves the directory without
    // a marker, and a resumed sweep does the run again.
    writeFileAtomically((out / kCompleteMarker).string(), "");
    return summary;
}

void printTable(std::ostream& out, const RunConfig& config, const RunSummary& summary)
{
    out << config.model << ": " << parameterText(config) << "\n" << methodText(config) << "\n\n";
    out << "  id  period        cells  basin fraction\n";
    char line[128];
    for (const RunAttractor& a : summary.attractors) {
        // The cells column holds the attractor's own cells, while the fraction refers to its whole
        // basin.
        std::snprintf(line, sizeof line, "%4u  %-8s %11llu  %14.6f\n", a.number, periodText(a.periods).c_str(),
                      static_cast<unsigned long long>(a.attractorCells), a.basinFraction);
        out << line;
    }
    // Uses the column widths of the attractor rows, with the word sink filling the four places of
    // the id.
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
            // Left alignment persists on a stream while setw holds for one item only, so the
            // alignment is switched back before the number is printed.
            out << "    " << std::left << std::setw(15) << p.name << std::right << std::setw(8)
                << formatted(p.defaultValue) << "  " << p.meaning << (p.whole ? " (whole number)" : "") << "\n";
        }
        out << "\n";
    }
}

// Checks memory before touching the directory, so a grid that is too large leaves no trace on
// disk. Success returns exitOk; failures leave as MapError for the caller to turn into an exit
// code.
int runCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    checkMemory(config);
    prepareOutputDirectory(config.out, config.force);
    RunSummary summary;
    try {
        summary = runInto(config, config.out, hooks);
    } catch (const std::bad_alloc&) {
        // An allocation can fail even after the estimate passed; it ends with the same exit code
        // as the early check.
        throw MapError("Not enough memory for the grid of " + methodText(config), exitMemory);
    }
    if (!config.quiet) {
        printTable(out, config, summary);
        out << "\nWritten to " << config.out << "\n";
    }
    return exitOk;
}

// Index 7 gives run_0007. The padding makes names sort in run order up to index 9999; larger
// indices just get longer. Resuming and building the outputs compute the names afresh, so another
// format would no longer find existing runs.
std::string runDirectoryName(std::size_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "run_%04zu", index);
    return name;
}

// A new sweep stores its plan before the first run, so an interrupted one can be resumed from the
// start. A resumed sweep skips the test for an empty directory, since its earlier runs are
// expected there, and leaves the plan file untouched.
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
        // Compares parsed values, not text, so layout does not matter. Doubles survive the round
        // trip through the file, so unchanged settings compare equal.
        if (existing != planJson(config))
            throw MapError("Cannot resume: " + config.out + " holds a different sweep", exitOutput);
        return;
    }
    prepareOutputDirectory(config.out, config.force);
    writeFileAtomically(plan.string(), text);
}

// Returns true if the run was carried out and false if its marker was already there.
bool runSweepIndex(const RunConfig& config, std::size_t index, const RunHooks& hooks)
{
    const RunConfig run = runConfigOf(config, index);
    std::error_code error;
    if (fs::exists(fs::path(run.out) / kCompleteMarker, error))
        return false;
    // The directory may be left from an interrupted run, which is no error here.
    // prepareOutputDirectory is not used because it would refuse the leftover files without force.
    fs::create_directories(run.out, error);
    if (error)
        throw MapError("Cannot create output directory " + run.out + ": " + error.message(), exitOutput);
    runInto(run, run.out, hooks);
    return true;
}

// Works from the stored plan and the attractors.json of each run, not from results in memory, so
// runs finished in an earlier session count like new ones. Runs are taken in index order because
// each one gets its attractor ids by comparison with the one before.
void buildSweepOutputs(const std::string& dir)
{
    const fs::path root(dir);
    json plan;
    try {
        plan = json::parse(readFile(root / kPlanFile));
    } catch (const json::exception&) {
        throw MapError((root / kPlanFile).string() + " is damaged", exitFailure);
    }
    const std::string parameter = plan.at("vary").at("parameter").get<std::string>();
    const std::vector<double> values = plan.at("vary").at("values").get<std::vector<double>>();
    const std::vector<double> center = plan.at("center").get<std::vector<double>>();
    const std::vector<double> width = plan.at("width").get<std::vector<double>>();

    std::vector<AttractorFootprint> previous;
    std::vector<std::uint32_t> previousIds;
    std::uint32_t nextId = 1;
    std::map<std::uint32_t, std::vector<double>> fractions;  // continued id -> per run
    json runs = json::array();
    std::ostringstream csv;
    csv << "run," << parameter << ",id,run_attractor,period,cells,basin_fraction\n";
    for (std::size_t r = 0; r < values.size(); ++r) {
        const fs::path runDir = root / runDirectoryName(r);
        // One unfinished run stops the whole build, and the sweep files are not touched by then.
        if (!fs::exists(runDir / kCompleteMarker))
            throw MapError("Run " + runDir.string() + " is not complete", exitFailure);
        RunSummary summary;
        try {
            summary = summaryFromJson(json::parse(readFile(runDir / "attractors.json")));
        } catch (const json::exception&) {
            throw MapError((runDir / "attractors.json").string() + " is damaged", exitFailure);
        }
        std::vector<AttractorFootprint> current;
        for (const RunAttractor& a : summary.attractors) {
            AttractorFootprint f{a.cells, a.centroid};
            // Rescales the centroid to the box, 0 at the lower edge and 1 at the upper, so that
            // dimensions with different units weigh alike. With centre 1 and width 4, a coordinate
            // of 2 becomes (2 - (-1)) / 4 = 0.75. The summary's centroid keeps its units for
            // sweep.json.
            for (std::size_t d = 0; d < f.centroid.size() && d < center.size(); ++d)
                f.centroid[d] = (f.centroid[d] - (center[d] - width[d] / 2)) / width[d];
            current.push_back(std::move(f));
        }
        // The footprints were added in the order of summary.attractors, so ids[k] belongs to
        // attractor k of this run.
        const std::vector<std::uint32_t> ids = continueAttractors(previous, previousIds, current, nextId);
        json attractors = json::array();
        for (std::size_t k = 0; k < summary.attractors.size(); ++k) {
            const RunAttractor& a = summary.attractors[k];
            std::vector<double>& f = fractions[ids[k]];
            // Fills with zeros when an id first appears, so runs in which it does not occur keep
            // the fraction 0.
            f.resize(values.size(), 0.0);
            // Adds instead of assigning, so attractors of one run that share an id would have
            // their basins summed.
            f[r] += a.basinFraction;
            attractors.push_back({{"id", ids[k]},
                                  {"run_attractor", a.number},
                                  {"periods", a.periods},
                                  {"attractor_cells", a.attractorCells},
                                  {"basin_fraction", a.basinFraction},
                                  {"centroid", a.centroid}});
            // dump prints enough digits to read the same double back, which formatted would not.
            csv << r << "," << json(values[r]).dump() << "," << ids[k] << "," << a.number << "," << csvPeriods(a.periods) << ","
                << a.attractorCells << "," << json(a.basinFraction).dump() << "\n";
        }
        runs.push_back({{"index", r},
                        {"directory", runDirectoryName(r)},
                        {"value", values[r]},
                        {"sink_fraction", summary.sinkFraction},
                        {"attractors", attractors}});
        // The next run is compared with this one only, so the footprints can be moved, but not
        // before the last use of current.
        previous = std::move(current);
        previousIds = ids;
    }
    for (auto& [id, f] : fractions)
        f.resize(values.size(), 0.0);

    json continued = json::array();
    SweepFigure figure;
    figure.x = values;
    figure.xName = parameter;
    figure.title = plan.at("model").get<std::string>() + ": basin fractions over " + parameter;
    for (const auto& [id, f] : fractions) {
        // Starts with an empty range that each occurrence widens: an id found in runs 2 and 4 gets
        // first 2 and last 4, even if run 3 lacks it. Ids enter fractions only through a run, so
        // at least one occurrence exists.
        std::size_t first = values.size(), last = 0;
        for (std::size_t r = 0; r < f.size(); ++r)
            for (const json& a : runs[r].at("attractors"))
                if (a.at("id").get<std::uint32_t>() == id) {
                    first = std::min(first, r);
                    last = std::max(last, r);
                }
        continued.push_back({{"id", id}, {"first_run", first}, {"last_run", last}});
        figure.bands.push_back({id, f});
    }
    const json sweep = {{"format", "tessara-map sweep"},
                        {"version", 1},
                        {"model", plan.at("model")},
                        {"parameter", parameter},
                        {"continuation", "attractor-cell overlap, then nearest centroid within a quarter of the box"},
                        {"runs", runs},
                        {"attractors", continued}};
    // Written only after all runs have been read, so a damaged run leaves earlier sweep files as
    // they were.
    writeFileAtomically((root / "sweep.csv").string(), csv.str());
    writeFileAtomically((root / "sweep.json").string(), sweep.dump(2) + "\n");
    writeFileAtomically((root / "sweep.svg").string(), sweepSvg(figure));
}

// One memory check is enough, as the runs share the grid and go one after another. An exception
// from a run ends the sweep, but finished runs keep their markers and a resume goes on from there.
int sweepCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    checkMemory(config);
    prepareSweep(config);
    for (std::size_t r = 0; r < config.sweep.values.size(); ++r) {
        const bool ran = runSweepIndex(config, r, hooks);
        if (!config.quiet)
            out << runDirectoryName(r) << "  " << config.sweep.parameter << " = " << formatted(config.sweep.values[r])
                << (ran ? "" : "  (complete, skipped)") << "\n";
    }
    // Runs even when every run was skipped, so resuming a finished sweep rebuilds its table and
    // figure.
    buildSweepOutputs(config.out);
    if (!config.quiet)
        out << "\nWritten to " << config.out << "\n";
    return exitOk;
}

}  // namespace tessara
