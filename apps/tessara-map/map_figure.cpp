// The figures of tessara-map, drawn from a finished run's or sweep's files only.
#include "map_figure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include <tessara/analysis/invariant_measure.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/pipeline/sweep.hpp>
#include <tessara/render/view.hpp>

#include "map_run.hpp"

namespace tessara {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string>& runFigureKinds()
{
    static const std::vector<std::string> kinds{"basins", "steps", "absorption", "time", "measure"};
    return kinds;
}

const std::vector<std::string>& sweepFigureKinds()
{
    static const std::vector<std::string> kinds{"bands", "locations"};
    return kinds;
}

namespace {

MapError damaged(const fs::path& path)
{
    return MapError(path.string() + " is missing or damaged", exitFailure);
}

MapError usage(const std::string& message)
{
    return MapError(message, exitUsage);
}

json readJson(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()))
        throw MapError("Cannot read " + path.string(), exitFailure);
    try {
        return json::parse(text.str());
    } catch (const json::exception&) {
        throw damaged(path);
    }
}

std::string percent(double fraction)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", 100.0 * fraction);
    return text;
}

std::string extensionOf(FigureFormat format)
{
    return format == FigureFormat::svg ? ".svg" : format == FigureFormat::pdf ? ".pdf" : "-figure.png";
}

// The kinds of `all` that were asked for, or the default.
std::vector<std::string> kindsOf(const FigureOptions& options, const std::vector<std::string>& all,
                                 const std::string& fallback)
{
    std::vector<std::string> kinds;
    for (const std::string& k : options.kinds)
        if (std::find(all.begin(), all.end(), k) != all.end())
            kinds.push_back(k);
    if (kinds.empty())
        kinds.push_back(fallback);
    return kinds;
}

// What every figure of one run needs, read back from its cells.h5.
struct RunData {
    fs::path dir;
    StoredCellMap stored;
    RunData(fs::path d, StoredCellMap s) : dir(std::move(d)), stored(std::move(s)) {}
    SweepRun attractors;
    bool gcm = false;
    std::vector<std::uint32_t> cells;
    std::vector<double> center, width, lower;
    std::vector<std::string> variables;
    std::uint64_t cellCount = 0;
};

StoredCellMap readCells(const fs::path& dir, bool transitions)
{
    try {
        return readHdf5((dir / "cells.h5").string(), {transitions});
    } catch (const ReadError& e) {
        throw MapError(e.what(), exitFailure);
    }
}

RunData readRun(const fs::path& dir, bool transitions)
{
    RunData run(dir, readCells(dir, transitions));
    const CellMapResult& result = run.stored.result;
    run.attractors = sweepRun(result);
    run.gcm = result.markov.has_value();
    run.cells = result.grid.cellsPerDim();
    run.center = result.grid.center();
    run.width = result.grid.width();
    run.variables = result.info.variables;
    run.variables.resize(run.cells.size());
    run.cellCount = result.grid.cellCount();
    for (std::size_t k = 0; k < run.cells.size(); ++k) {
        if (run.variables[k].empty())
            run.variables[k] = "x" + std::to_string(k + 1);
        run.lower.push_back(run.center[k] - run.width[k] / 2);
    }
    return run;
}

// The title's parts: the model with its parameters at full precision, in the
// model's order when it is a built-in one, and the slice of an n-D grid.
std::vector<std::string> titleOf(const RunData& run, const GridView& view)
{
    const RunInfo& info = run.stored.result.info;
    std::vector<std::string> parts;
    for (const auto& [name, value] : info.parameters)
        parts.push_back(axisLabel(name) + " = " + exactNumber(value));
    for (std::size_t k = 0; k < run.cells.size(); ++k)
        if (k != view.xAxis && k != view.yAxis) {
            const double cellSize = run.width[k] / run.cells[k];
            parts.push_back(axisLabel(run.variables[k]) + " = " +
                            exactNumber(run.lower[k] + (view.at[k] + 0.5) * cellSize) + " (slice)");
        }
    if (parts.empty())
        return {info.model};
    parts.front() = info.model + ": " + parts.front();
    return parts;
}

std::string subtitleOf(const RunData& run, const std::string& what)
{
    std::string text = std::to_string(run.cells[0]);
    for (std::size_t d = 1; d < run.cells.size(); ++d)
        text += " x " + std::to_string(run.cells[d]);
    text += " cells, ";
    if (run.gcm)
        text += "generalized cell mapping, " + std::to_string(run.stored.result.info.samplesPerDim) +
                " samples per dimension";
    else
        text += "simple cell mapping";
    const unsigned passes = run.stored.result.info.mergePasses;
    text += ", " + std::to_string(passes) + (passes == 1 ? " merge pass" : " merge passes");
    return what.empty() ? text : text + "; " + what;
}

GridView viewOf(const RunData& run, const FigureOptions& options)
{
    const std::size_t dim = run.cells.size();
    FigureOptions o = options;
    if (dim == 1)
        o.xAxis = o.yAxis = 0;
    if (o.xAxis >= dim || o.yAxis >= dim)
        throw usage("--axes names a state variable beyond the grid's " + std::to_string(dim));
    if (!o.at.empty() && o.at.size() != dim)
        throw usage("--at needs " + std::to_string(dim) + " values for this grid");
    return o.at.empty() ? centreView(run.cells, o.xAxis, o.yAxis)
                        : viewThrough(run.cells, run.lower, run.width, o.at, o.xAxis, o.yAxis);
}

// Column and row (from the bottom) in the view of each record in `records`
// that lies in the view's slice.
CellMarks marksOf(const RunData& run, const GridView& view, const std::vector<std::uint32_t>& records, Rgb colour)
{
    CellMarks marks{colour, {}, {}};
    std::vector<std::uint32_t> coord(run.cells.size());
    for (std::uint32_t record : records) {
        if (record == 0 || record > run.cellCount)
            continue;
        std::uint64_t r = record - 1;
        for (std::size_t k = 0; k < run.cells.size(); ++k) {
            coord[k] = static_cast<std::uint32_t>(r % run.cells[k]);
            r /= run.cells[k];
        }
        bool inSlice = true;
        for (std::size_t k = 0; k < run.cells.size(); ++k)
            inSlice = inSlice && (k == view.xAxis || k == view.yAxis || coord[k] == view.at[k]);
        if (!inSlice)
            continue;
        marks.column.push_back(coord[view.xAxis]);
        marks.row.push_back(run.cells.size() == 1 ? 0 : coord[view.yAxis]);
    }
    return marks;
}

PanelFigure panelOf(const RunData& run, const GridView& view)
{
    PanelFigure figure;
    figure.cellsX = viewWidth(run.cells, view);
    figure.cellsY = viewHeight(run.cells, view);
    figure.xMin = run.lower[view.xAxis];
    figure.xMax = run.lower[view.xAxis] + run.width[view.xAxis];
    figure.xName = axisLabel(run.variables[view.xAxis]);
    if (run.cells.size() > 1) {
        figure.yMin = run.lower[view.yAxis];
        figure.yMax = run.lower[view.yAxis] + run.width[view.yAxis];
        figure.yName = axisLabel(run.variables[view.yAxis]);
    } else {
        // A 1-D grid: a strip one cell high, as tall as a tenth of its width.
        figure.yMin = 0.0;
        figure.yMax = run.width[0] / 10.0;
    }
    figure.title = titleOf(run, view);
    return figure;
}

std::string legendLabel(const SweepAttractor& a)
{
    std::string text = "#" + std::to_string(a.number) + "  " + kindText(a) + "  " + percent(a.basinFraction);
    if (a.persistence == "quasi-persistent" && std::isfinite(a.expectedExitTime)) {
        char exit[64];
        std::snprintf(exit, sizeof exit, "  exit time %.3g", a.expectedExitTime);
        text += exit;
    }
    return text;
}

std::string boundsText(double fraction, double lower, double upper)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %% [%.2f, %.2f]", 100.0 * fraction, 100.0 * lower, 100.0 * upper);
    return text;
}

// The basins of the attractors of the dynamics (true orbits) the run keeps:
// each attractor's kind, its basin fraction with bounds, the cells its true
// orbits visit dark, the cells of uncertain label greyed, the warnings under the title.
PanelFigure dynamicsFigure(const RunData& run, const GridView& view, const Palette& palette,
                           const std::vector<std::uint64_t>& shown, BasinPicture& picture, std::vector<Rgb>& cellPicture)
{
    const CellMapResult& result = run.stored.result;
    const AttractorAnalysis& dynamics = *result.attractors;
    const Basins& basins = *result.basins;
    PanelFigure figure = panelOf(run, view);
    std::vector<std::uint32_t> on(run.cellCount + 1, 0);  // the attractor whose true orbit visits the cell
    const auto fractionOf = [&](std::uint32_t id) {
        for (const BasinFraction& f : basins.fractions)
            if (f.id == id)
                return f;
        return BasinFraction{};
    };
    for (const Attractor& a : dynamics.attractors) {
        for (std::uint32_t c : a.cells)
            if (c <= run.cellCount)
                on[c] = a.id;
        const std::string kind = kindName(a.kind);
        const std::string what = a.kind == AttractorKind::periodic ? "period " + std::to_string(a.orbit.period) : kind;
        const BasinFraction f = fractionOf(a.id);
        figure.legend.push_back({"#" + std::to_string(a.id) + "  " + what + "  " + boundsText(f.fraction, f.lower, f.upper),
                                 basinColour(palette, a.id - 1), true, attractorColour(palette, a.id - 1)});
        figure.marks.push_back(marksOf(run, view, a.cells, attractorColour(palette, a.id - 1)));
    }
    const BasinFraction sink = fractionOf(0);
    figure.legend.push_back({"sink  " + boundsText(sink.fraction, sink.lower, sink.upper), sinkColour(), false, {}});
    if (basins.uncertainCells > 0)
        figure.legend.push_back(
            {"uncertain  " + percent(static_cast<double>(basins.uncertainCells) / static_cast<double>(run.cellCount)),
             boundaryColour(), false, {}});
    std::string what = std::string("basins by the ") + methodName(basins.method) + " method";
    for (const std::string& w : dynamics.warnings)
        what += "; warning: " + w;
    figure.subtitle = subtitleOf(run, what);
    picture.uncertain.resize(shown.size());
    for (std::size_t p = 0; p < shown.size(); ++p) {
        // A cell an attractor's true orbit visits is that attractor's, whatever its label.
        const std::uint32_t label = basins.label[shown[p]];
        picture.basin[p] = on[shown[p]] != 0 ? on[shown[p]] : label;
        picture.attractor[p] = on[shown[p]] != 0;
        picture.uncertain[p] = basins.uncertain[shown[p]];
    }
    cellPicture = basinPixels(picture, palette);
    figure.pixels = cellPicture;
    return figure;
}

// The basins: each basin in its attractor's colour, attractor cells dark on
// top at a visible size, the sink's basin and uncertain cells in neutral tones.
PanelFigure basinsFigure(const RunData& run, const GridView& view, const Palette& palette,
                         std::vector<Rgb>& cellPicture)
{
    const CellMapResult& result = run.stored.result;
    const std::vector<std::uint64_t> shown = viewCells(run.cells, view);
    BasinPicture picture;
    picture.cellsX = viewWidth(run.cells, view);
    picture.cellsY = viewHeight(run.cells, view);
    picture.basin.resize(shown.size());
    picture.attractor.resize(shown.size());
    if (run.gcm) {
        const MarkovAnalysis& markov = *result.markov;
        std::vector<std::uint8_t> member(run.cellCount + 1, 0);
        for (const SweepAttractor& a : run.attractors.attractors)
            for (std::uint32_t c : a.cells)
                if (c <= run.cellCount)
                    member[c] = 1;
        picture.uncertain.resize(shown.size());
        // Each cell in the colour of the group it most probably ends in,
        // persistent or quasi-persistent (numbered as the attractors are).
        const std::size_t P = markov.persistentGroups().size();
        for (std::size_t p = 0; p < shown.size(); ++p) {
            std::size_t best = 0;
            double most = -1.0;
            for (const AbsorptionEntry& e : markov.absorption(shown[p]))
                if (e.probability > most) {
                    most = e.probability;
                    best = e.kind == TargetKind::Persistent ? e.group : P + e.group;
                }
            picture.basin[p] = static_cast<std::uint32_t>(best);
            picture.attractor[p] = member[shown[p]];
            picture.uncertain[p] = !member[shown[p]] && markov.domicileCount(shown[p]) > 1;
        }
    } else if (result.attractors && result.basins) {
        return dynamicsFigure(run, view, palette, shown, picture, cellPicture);
    } else {
        for (std::size_t p = 0; p < shown.size(); ++p) {
            const std::uint32_t group = result.solution.group[shown[p]];
            picture.basin[p] = group;
            picture.attractor[p] = result.solution.step[shown[p]] == 0 && group != 0;
        }
    }
    cellPicture = basinPixels(picture, palette);
    PanelFigure figure = panelOf(run, view);
    figure.pixels = cellPicture;
    for (const SweepAttractor& a : run.attractors.attractors) {
        figure.legend.push_back({legendLabel(a), basinColour(palette, a.number - 1), true,
                                 attractorColour(palette, a.number - 1)});
        figure.marks.push_back(marksOf(run, view, a.cells, attractorColour(palette, a.number - 1)));
    }
    figure.legend.push_back({"sink  " + percent(run.attractors.sinkFraction), sinkColour(), false, {}});
    const std::uint64_t uncertain = result.table.boundaryCells;
    if (run.gcm && uncertain > 0)
        figure.legend.push_back(
            {"uncertain  " + percent(static_cast<double>(uncertain) / static_cast<double>(run.cellCount)),
             boundaryColour(), false, {}});
    std::string what;
    if (run.gcm && result.attractors)
        for (const std::string& w : result.attractors->warnings)
            what += (what.empty() ? "warning: " : "; warning: ") + w;
    figure.subtitle = subtitleOf(run, what);
    return figure;
}

// A continuous quantity per cell on the ramp from 0 to its largest value in the view.
PanelFigure rampFigure(const RunData& run, const GridView& view, const std::vector<double>& perCell,
                       const std::string& label, const std::string& what, double hi)
{
    const std::vector<std::uint64_t> shown = viewCells(run.cells, view);
    std::vector<double> values(shown.size());
    double largest = 0.0;
    bool gap = false;
    for (std::size_t p = 0; p < shown.size(); ++p) {
        values[p] = perCell[static_cast<std::size_t>(shown[p])];
        if (std::isnan(values[p]))
            gap = true;
        else
            largest = std::max(largest, values[p]);
    }
    if (!(hi > 0.0))
        hi = largest > 0.0 ? largest : 1.0;
    PanelFigure figure = panelOf(run, view);
    figure.pixels = rampPixels(values, 0.0, hi);
    figure.bar = {true, 0.0, hi, label};
    if (gap)
        figure.legend.push_back({"no value (sink's basin)", sinkColour(), false, {}});
    figure.subtitle = subtitleOf(run, what);
    return figure;
}

PanelFigure stepsFigure(const RunData& run, const GridView& view)
{
    const CellMapSolution& solution = run.stored.result.solution;
    std::vector<double> values(solution.step.size());
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = solution.group[k] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                           : static_cast<double>(solution.step[k]);
    return rampFigure(run, view, values, "steps to the attractor's cycle", run.gcm ? "the dominant map's steps" : "",
                      0.0);
}

PanelFigure absorptionFigure(const RunData& run, const GridView& view, long long asked)
{
    const MarkovAnalysis& markov = *run.stored.result.markov;
    const std::size_t groups = markov.persistentGroups().size();
    const long long group = asked >= 0 ? asked : 1;
    if (static_cast<std::size_t>(group) >= groups)
        throw usage("The run has persistent groups 0 to " + std::to_string(groups - 1) +
                    " (0 is the sink's); --group " + std::to_string(group) + " is none of them");
    const auto g = static_cast<unsigned long long>(group);
    std::vector<double> values(run.cellCount + 1, 0.0);
    for (std::uint64_t c = 1; c <= run.cellCount; ++c)
        values[c] = markov.absorptionProbability(c, g);
    PanelFigure figure = rampFigure(run, view, values, "probability of ending in group " + std::to_string(group),
                                    "absorption into group " + std::to_string(group), 1.0);
    const std::vector<std::uint32_t> own(markov.persistentGroups()[g].begin(), markov.persistentGroups()[g].end());
    figure.marks.push_back(marksOf(run, view, own, {0x00, 0x00, 0x00}));
    figure.legend.push_back({"group " + std::to_string(group) + "'s cells", {0x00, 0x00, 0x00}, false, {}});
    return figure;
}

PanelFigure timeFigure(const RunData& run, const GridView& view)
{
    return rampFigure(run, view, run.stored.expectedAbsorptionTime, "expected steps to absorption",
                      "expected absorption time", 0.0);
}

// The invariant measure of persistent group G: its stationary distribution on
// its cells, computed from the stored transitions (the files keep no measure).
PanelFigure measureFigure(const RunData& run, const GridView& view, long long asked)
{
    const CellMapResult& result = run.stored.result;
    const MarkovAnalysis& markov = *result.markov;
    const std::size_t groups = markov.persistentGroups().size();
    const long long group = asked >= 0 ? asked : 1;
    if (static_cast<std::size_t>(group) >= groups)
        throw usage("The run has persistent groups 0 to " + std::to_string(groups - 1) +
                    " (0 is the sink's); --group " + std::to_string(group) + " is none of them");
    if (!result.transitions)
        throw MapError((run.dir / "cells.h5").string() + " holds no transitions for the invariant measure",
                       exitFailure);
    const auto g = static_cast<std::size_t>(group);
    GroupMeasure measure;
    try {
        measure = stationaryDistribution(*result.transitions, markov.persistentGroups()[g], markov.periods()[g]);
    } catch (const std::invalid_argument& e) {
        throw MapError(std::string("Cannot draw the invariant measure: ") + e.what(), exitFailure);
    }
    std::vector<double> values(run.cellCount + 1, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < measure.cells.size(); ++k)
        values[measure.cells[k]] = measure.probability[k];
    std::string what = "invariant measure of group " + std::to_string(group);
    if (!measure.accurate())
        what += " (residual " + exactNumber(measure.residual) + ", above 1e-12: not accurate)";
    PanelFigure figure = rampFigure(run, view, values, "invariant measure of group " + std::to_string(group), what, 0.0);
    // The group's cells at a visible size, one set of marks per colour they take.
    std::map<std::string, std::pair<Rgb, std::vector<std::uint32_t>>> byColour;
    for (std::size_t k = 0; k < measure.cells.size(); ++k) {
        const Rgb colour = rampColour(measure.probability[k] / figure.bar.hi);
        auto& entry = byColour[hexColour(colour)];
        entry.first = colour;
        entry.second.push_back(static_cast<std::uint32_t>(measure.cells[k]));
    }
    for (const auto& [hex, entry] : byColour)
        figure.marks.push_back(marksOf(run, view, entry.second, entry.first));
    figure.legend.clear();
    figure.legend.push_back({"outside the group", sinkColour(), false, {}});
    return figure;
}

void addRendered(std::vector<FigureFile>& files, const std::string& kind, const std::string& svg,
                 const FigureOptions& options)
{
    for (FigureFormat format : options.formats) {
        try {
            files.emplace_back(kind + extensionOf(format), renderedFigure(svg, format, options.style.dpi));
        } catch (const std::runtime_error& e) {
            throw MapError(std::string("Cannot draw the figure ") + kind + ": " + e.what(), exitFailure);
        }
    }
}

}  // namespace

std::vector<FigureFile> runFigures(const std::string& dir, const FigureOptions& options)
{
    const std::vector<std::string> kinds = kindsOf(options, runFigureKinds(), "basins");
    const RunData run = readRun(dir, std::find(kinds.begin(), kinds.end(), "measure") != kinds.end());
    const Palette& palette = *findPalette(options.palette);
    const GridView view = viewOf(run, options);
    std::vector<FigureFile> files;
    for (const std::string& kind : kinds) {
        if ((kind == "absorption" || kind == "time" || kind == "measure") && !run.gcm)
            throw usage("The figure '" + kind + "' needs a GCM run; " + dir + " is an SCM run");
        PanelFigure figure;
        if (kind == "basins") {
            std::vector<Rgb> cells;
            figure = basinsFigure(run, view, palette, cells);
            files.emplace_back("basins.png", encodePng(cells, figure.cellsX, figure.cellsY));
        } else if (kind == "steps") {
            figure = stepsFigure(run, view);
        } else if (kind == "absorption") {
            figure = absorptionFigure(run, view, options.group);
        } else if (kind == "measure") {
            figure = measureFigure(run, view, options.group);
        } else {
            figure = timeFigure(run, view);
        }
        std::string svg;
        try {
            svg = panelSvg(figure, options.style);
        } catch (const std::invalid_argument& e) {
            throw usage(std::string("Cannot draw the figure ") + kind + ": " + e.what());
        }
        addRendered(files, kind, svg, options);
    }
    return files;
}

std::vector<FigureFile> sweepFigures(const std::string& dir, const FigureOptions& options)
{
    const fs::path root(dir);
    const json sweep = readJson(root / "sweep.json");
    const json plan = readJson(root / "sweep-plan.json");
    const Palette& palette = *findPalette(options.palette);
    std::vector<FigureFile> files;
    try {
        const std::string model = sweep.at("model").get<std::string>();
        const std::string parameter = sweep.at("parameter").get<std::string>();
        const json& runs = sweep.at("runs");
        std::vector<double> x;
        std::map<std::uint32_t, std::size_t> index;  // continued id -> band
        SweepFigure bands;
        LocationFigure locations;
        const std::vector<double> center = plan.at("center").get<std::vector<double>>();
        const std::vector<double> width = plan.at("width").get<std::vector<double>>();
        const std::size_t c = options.coordinate - 1;
        if (c >= center.size())
            throw usage("--coordinate names a state variable beyond the grid's " + std::to_string(center.size()));
        for (const json& a : sweep.at("attractors")) {
            const std::uint32_t id = a.at("id").get<std::uint32_t>();
            index[id] = bands.bands.size();
            bands.bands.push_back({id, std::vector<double>(runs.size(), 0.0), {}, {}});
            locations.series.push_back({id, {}, {}});
        }
        bool bounded = false;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            x.push_back(runs[r].at("value").get<double>());
            for (const json& a : runs[r].at("attractors")) {
                const auto found = index.find(a.at("id").get<std::uint32_t>());
                if (found == index.end())
                    throw damaged(root / "sweep.json");
                SweepBand& band = bands.bands[found->second];
                band.fraction[r] += a.at("basin_fraction").get<double>();
                if (a.contains("basin_fraction_bounds")) {
                    band.lower.resize(runs.size(), 0.0);
                    band.upper.resize(runs.size(), 0.0);
                    band.lower[r] = a.at("basin_fraction_bounds").at(0).get<double>();
                    band.upper[r] = a.at("basin_fraction_bounds").at(1).get<double>();
                    bounded = true;
                }
                const std::vector<double> centroid = a.at("centroid").get<std::vector<double>>();
                if (c < centroid.size()) {
                    locations.series[found->second].x.push_back(x.back());
                    locations.series[found->second].y.push_back(centroid[c]);
                }
            }
        }
        std::string variable = "x" + std::to_string(c + 1);
        const fs::path firstRun = root / runDirectoryName(0) / "summary.json";
        std::error_code error;
        if (fs::exists(firstRun, error)) {
            const std::vector<std::string> names = readJson(firstRun).value("variables", std::vector<std::string>{});
            if (c < names.size())
                variable = names[c];
        }
        for (const std::string& kind : kindsOf(options, sweepFigureKinds(), "bands")) {
            std::string svg;
            try {
                if (kind == "bands") {
                    bands.x = x;
                    bands.xName = parameter;
                    bands.title = {model + ": basin fractions over " + axisLabel(parameter)};
                    if (bounded)
                        bands.title.push_back("bars: bounds of the fractions");
                    svg = sweepSvg(bands, palette, options.style);
                } else {
                    locations.xName = parameter;
                    locations.yName = "centroid " + axisLabel(variable);
                    locations.yMin = center[c] - width[c] / 2;
                    locations.yMax = center[c] + width[c] / 2;
                    locations.title = {model + ": attractor locations over " + axisLabel(parameter)};
                    svg = locationSvg(locations, palette, options.style);
                }
            } catch (const std::invalid_argument& e) {
                throw usage(std::string("Cannot draw the figure ") + kind + ": " + e.what());
            }
            addRendered(files, kind == "bands" ? "sweep" : "locations", svg, options);
        }
    } catch (const json::exception&) {
        throw damaged(root / "sweep.json");
    }
    return files;
}

void writeFigureFiles(const std::string& dir, const std::vector<FigureFile>& files)
{
    for (const FigureFile& f : files)
        writeFileAtomically((fs::path(dir) / f.first).string(), f.second);
}

int figureCommand(const std::string& dir, const FigureOptions& options, std::ostream& out)
{
    std::error_code error;
    if (!fs::is_directory(dir, error))
        throw usage("No run or sweep in " + dir + ": it is not a directory");
    const bool sweep = fs::exists(fs::path(dir) / "sweep.json", error);
    if (!sweep && !fs::exists(fs::path(dir) / "summary.json", error))
        throw usage("No run or sweep in " + dir + ": it holds neither summary.json nor sweep.json");
    const std::vector<std::string>& own = sweep ? sweepFigureKinds() : runFigureKinds();
    for (const std::string& k : options.kinds)
        if (std::find(own.begin(), own.end(), k) == own.end())
            throw usage("The figure '" + k + "' is not one of a " + (sweep ? "sweep" : "run") + "; " + dir +
                        " gives " + [&] {
                            std::string list;
                            for (const std::string& o : own)
                                list += (list.empty() ? "" : ", ") + o;
                            return list;
                        }());
    FigureOptions o = options;
    fs::path target;
    if (!o.output.empty()) {
        target = o.output;
        // Without --format, the output's extension chooses it.
        const std::string ext = target.extension().string();
        if (o.formats.size() == 1 && o.formats[0] == FigureFormat::svg && ext != ".svg")
            o.formats = {ext == ".pdf" ? FigureFormat::pdf : ext == ".png" ? FigureFormat::png : FigureFormat::svg};
        if (target.filename().empty() || fs::is_directory(target, error))
            throw usage("--output must name a file, got '" + o.output + "'");
        const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        if (!fs::is_directory(parent, error))
            throw usage("Cannot write " + o.output + ": " + parent.string() + " is not a directory");
    }
    std::vector<FigureFile> files = sweep ? sweepFigures(dir, o) : runFigures(dir, o);
    if (!o.output.empty()) {
        // The figure asked for, not the cell picture that comes with basins.
        const auto figure = std::find_if(files.begin(), files.end(),
                                         [](const FigureFile& f) { return f.first != "basins.png"; });
        files = {{target.string(), figure->second}};
    } else {
        for (FigureFile& f : files)
            f.first = (fs::path(dir) / f.first).string();
    }
    try {
        for (const FigureFile& f : files)
            writeFileAtomically(f.first, f.second);
    } catch (const ExportError& e) {
        throw usage(e.what());
    }
    for (const FigureFile& f : files)
        out << "Written " << f.first << "\n";
    return exitOk;
}

}  // namespace tessara
