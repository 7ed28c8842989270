// The figures of tessara-map, drawn from a finished run's or sweep's files only.
#include "map_figure.hpp"

#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <tessara/io/export.hpp>
#include <tessara/render/view.hpp>

#include "map_run.hpp"

namespace tessara {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string>& runFigureKinds()
{
    static const std::vector<std::string> kinds{"basins", "steps", "absorption", "time"};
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

// Datasets of one cells.h5, read whole; HDF5's own error report stays off.
class CellsFile {
public:
    explicit CellsFile(const fs::path& path) : path_(path)
    {
        H5Eget_auto2(H5E_DEFAULT, &handler_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file_ = H5Fopen(path.string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (file_ < 0) {
            H5Eset_auto2(H5E_DEFAULT, handler_, data_);
            throw damaged(path);
        }
    }
    ~CellsFile()
    {
        H5Fclose(file_);
        H5Eset_auto2(H5E_DEFAULT, handler_, data_);
    }
    CellsFile(const CellsFile&) = delete;
    CellsFile& operator=(const CellsFile&) = delete;

    template <class T>
    std::vector<T> read(const std::string& name, hid_t type, std::size_t expected = 0) const
    {
        std::vector<T> values;
        const hid_t set = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
        bool ok = set >= 0;
        if (ok) {
            const hid_t space = H5Dget_space(set);
            const hssize_t n = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
            ok = n >= 0 && (expected == 0 || static_cast<std::size_t>(n) == expected);
            if (ok) {
                values.resize(static_cast<std::size_t>(n));
                ok = n == 0 || H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
            }
            if (space >= 0)
                H5Sclose(space);
            H5Dclose(set);
        }
        if (!ok)
            throw MapError(path_.string() + " has no readable dataset " + name, exitFailure);
        return values;
    }

private:
    fs::path path_;
    hid_t file_ = -1;
    H5E_auto2_t handler_ = nullptr;
    void* data_ = nullptr;
};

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

// What every figure of one run needs from its files.
struct RunData {
    fs::path dir;
    json summary;
    RunSummary table;
    bool gcm = false;
    std::vector<std::uint32_t> cells;
    std::vector<double> center, width, lower;
    std::vector<std::string> variables;
    std::uint64_t cellCount = 0;
};

RunData readRun(const fs::path& dir)
{
    RunData run;
    run.dir = dir;
    run.summary = readJson(dir / "summary.json");
    run.table = readRunSummary(dir.string());
    try {
        const json& grid = run.summary.at("grid");
        run.gcm = run.summary.at("method") == "GCM";
        run.cells = grid.at("cells_per_dim").get<std::vector<std::uint32_t>>();
        run.center = grid.at("center").get<std::vector<double>>();
        run.width = grid.at("width").get<std::vector<double>>();
        run.variables = run.summary.value("variables", std::vector<std::string>{});
    } catch (const json::exception&) {
        throw damaged(dir / "summary.json");
    }
    if (run.cells.empty() || run.center.size() != run.cells.size() || run.width.size() != run.cells.size())
        throw damaged(dir / "summary.json");
    run.variables.resize(run.cells.size());
    run.cellCount = 1;
    for (std::size_t k = 0; k < run.cells.size(); ++k) {
        if (run.variables[k].empty())
            run.variables[k] = "x" + std::to_string(k + 1);
        run.lower.push_back(run.center[k] - run.width[k] / 2);
        run.cellCount *= run.cells[k];
    }
    return run;
}

// The title's parts: the model with its parameters at full precision, in the
// model's order when it is a built-in one, and the slice of an n-D grid.
std::vector<std::string> titleOf(const RunData& run, const GridView& view)
{
    const std::string model = run.summary.value("model", std::string("model"));
    std::vector<std::string> order;
    for (const ModelInfo& m : modelRegistry())
        if (m.name == model)
            for (const ModelParameter& p : m.parameters)
                order.push_back(p.name);
    const json parameters = run.summary.value("parameters", json::object());
    for (const auto& item : parameters.items())
        if (std::find(order.begin(), order.end(), item.key()) == order.end())
            order.push_back(item.key());
    std::vector<std::string> parts;
    for (const std::string& name : order)
        if (parameters.contains(name) && parameters.at(name).is_number())
            parts.push_back(axisLabel(name) + " = " + exactNumber(parameters.at(name).get<double>()));
    for (std::size_t k = 0; k < run.cells.size(); ++k)
        if (k != view.xAxis && k != view.yAxis) {
            const double cellSize = run.width[k] / run.cells[k];
            parts.push_back(axisLabel(run.variables[k]) + " = " +
                            exactNumber(run.lower[k] + (view.at[k] + 0.5) * cellSize) + " (slice)");
        }
    if (parts.empty())
        return {model};
    parts.front() = model + ": " + parts.front();
    return parts;
}

std::string subtitleOf(const RunData& run, const std::string& what)
{
    std::string text = std::to_string(run.cells[0]);
    for (std::size_t d = 1; d < run.cells.size(); ++d)
        text += " x " + std::to_string(run.cells[d]);
    text += " cells, ";
    if (run.gcm)
        text += "generalized cell mapping, " + std::to_string(run.summary.value("samples_per_dim", 0u)) +
                " samples per dimension";
    else
        text += "simple cell mapping";
    const unsigned passes = run.summary.value("merge_passes", 0u);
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

std::string legendLabel(const RunAttractor& a)
{
    return "#" + std::to_string(a.number) + "  period " + periodText(a.periods) + "  " + percent(a.basinFraction);
}

// The basins: each basin in its attractor's colour, attractor cells dark on
// top at a visible size, the sink's basin and uncertain cells in neutral tones.
PanelFigure basinsFigure(const RunData& run, const GridView& view, const Palette& palette,
                         std::vector<Rgb>& cellPicture)
{
    const CellsFile file(run.dir / "cells.h5");
    const std::vector<std::uint64_t> shown = viewCells(run.cells, view);
    BasinPicture picture;
    picture.cellsX = viewWidth(run.cells, view);
    picture.cellsY = viewHeight(run.cells, view);
    picture.basin.resize(shown.size());
    picture.attractor.resize(shown.size());
    PanelFigure figure = panelOf(run, view);
    if (run.gcm) {
        const auto best = file.read<std::int32_t>("most_probable_group", H5T_NATIVE_INT32, run.cellCount);
        const auto domicile = file.read<std::uint32_t>("domicile", H5T_NATIVE_UINT32, run.cellCount);
        std::vector<std::uint8_t> member(run.cellCount + 1, 0);
        for (const RunAttractor& a : run.table.attractors)
            for (std::uint32_t c : a.cells)
                if (c <= run.cellCount)
                    member[c] = 1;
        picture.uncertain.resize(shown.size());
        for (std::size_t p = 0; p < shown.size(); ++p) {
            const std::size_t k = static_cast<std::size_t>(shown[p] - 1);
            picture.basin[p] = best[k] < 0 ? 0u : static_cast<std::uint32_t>(best[k]);
            picture.attractor[p] = member[shown[p]];
            picture.uncertain[p] = !member[shown[p]] && domicile[k] > 1;
        }
    } else {
        const auto group = file.read<std::uint32_t>("group", H5T_NATIVE_UINT32, run.cellCount);
        const auto step = file.read<std::uint32_t>("step", H5T_NATIVE_UINT32, run.cellCount);
        for (std::size_t p = 0; p < shown.size(); ++p) {
            const std::size_t k = static_cast<std::size_t>(shown[p] - 1);
            picture.basin[p] = group[k];
            picture.attractor[p] = step[k] == 0 && group[k] != 0;
        }
    }
    cellPicture = basinPixels(picture, palette);
    figure.pixels = cellPicture;
    for (const RunAttractor& a : run.table.attractors) {
        figure.legend.push_back({legendLabel(a), basinColour(palette, a.number - 1), true,
                                 attractorColour(palette, a.number - 1)});
        figure.marks.push_back(marksOf(run, view, a.cells, attractorColour(palette, a.number - 1)));
    }
    figure.legend.push_back({"sink  " + percent(run.table.sinkFraction), sinkColour(), false, {}});
    if (run.gcm && run.table.boundaryCells > 0)
        figure.legend.push_back(
            {"uncertain  " + percent(static_cast<double>(run.table.boundaryCells) / static_cast<double>(run.cellCount)),
             boundaryColour(), false, {}});
    figure.subtitle = subtitleOf(run, "");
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
        values[p] = perCell[static_cast<std::size_t>(shown[p] - 1)];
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
    const CellsFile file(run.dir / "cells.h5");
    const auto group = file.read<std::uint32_t>("group", H5T_NATIVE_UINT32, run.cellCount);
    const auto step = file.read<std::uint32_t>("step", H5T_NATIVE_UINT32, run.cellCount);
    std::vector<double> values(step.size());
    for (std::size_t k = 0; k < step.size(); ++k)
        values[k] = group[k] == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(step[k]);
    return rampFigure(run, view, values, "steps to the attractor's cycle", run.gcm ? "the dominant map's steps" : "",
                      0.0);
}

PanelFigure absorptionFigure(const RunData& run, const GridView& view, long long asked)
{
    const CellsFile file(run.dir / "cells.h5");
    const auto start = file.read<unsigned long long>("absorption/row_start", H5T_NATIVE_ULLONG, run.cellCount + 2);
    const auto target = file.read<std::uint32_t>("absorption/group", H5T_NATIVE_UINT32);
    const auto probability = file.read<double>("absorption/probability", H5T_NATIVE_DOUBLE, target.size());
    const auto periods = file.read<unsigned long long>("persistent_groups/period", H5T_NATIVE_ULLONG);
    const std::size_t groups = periods.size();
    const long long group = asked >= 0 ? asked : 1;
    if (group < 0 || static_cast<std::size_t>(group) >= groups || (asked < 0 && groups < 2))
        throw usage("The run has persistent groups 0 to " + std::to_string(groups - 1) + " (0 is the sink's); --group " +
                    std::to_string(group) + " is none of them");
    if (!std::is_sorted(start.begin(), start.end()) || start.back() != target.size())
        throw damaged(run.dir / "cells.h5");
    std::vector<double> values(run.cellCount, 0.0);
    for (std::uint64_t c = 1; c <= run.cellCount; ++c)
        for (unsigned long long e = start[c]; e < start[c + 1]; ++e)
            if (target[e] == static_cast<std::uint32_t>(group))
                values[c - 1] = probability[e];
    PanelFigure figure = rampFigure(run, view, values, "probability of ending in group " + std::to_string(group),
                                    "absorption into group " + std::to_string(group), 1.0);
    const auto cellStart = file.read<unsigned long long>("persistent_groups/cell_start", H5T_NATIVE_ULLONG, groups + 1);
    const auto members = file.read<std::uint32_t>("persistent_groups/cells", H5T_NATIVE_UINT32);
    const auto g = static_cast<std::size_t>(group);
    if (cellStart[g + 1] > members.size() || cellStart[g] > cellStart[g + 1])
        throw damaged(run.dir / "cells.h5");
    const std::vector<std::uint32_t> own(members.begin() + static_cast<std::ptrdiff_t>(cellStart[g]),
                                         members.begin() + static_cast<std::ptrdiff_t>(cellStart[g + 1]));
    figure.marks.push_back(marksOf(run, view, own, {0x00, 0x00, 0x00}));
    figure.legend.push_back({"group " + std::to_string(group) + "'s cells", {0x00, 0x00, 0x00}, false, {}});
    return figure;
}

PanelFigure timeFigure(const RunData& run, const GridView& view)
{
    const CellsFile file(run.dir / "cells.h5");
    const auto time = file.read<double>("expected_absorption_time", H5T_NATIVE_DOUBLE, run.cellCount);
    return rampFigure(run, view, time, "expected steps to absorption", "expected absorption time", 0.0);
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
    const RunData run = readRun(dir);
    const Palette& palette = *findPalette(options.palette);
    const GridView view = viewOf(run, options);
    std::vector<FigureFile> files;
    for (const std::string& kind : kindsOf(options, runFigureKinds(), "basins")) {
        if ((kind == "absorption" || kind == "time") && !run.gcm)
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
