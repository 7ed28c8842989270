// The figures of tessara-map, drawn from a run's result in memory or from a finished run's or sweep's files.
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
#include <unordered_map>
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

// Both figureCommand, which refuses other names for a run, and kindsOf, which picks out the wanted
// ones, go by this list. The vector is a function-local static, so the returned reference stays
// valid. A name added here also needs a branch in figuresOf, whose last else draws "time".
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

// Returned instead of thrown, so that the call site reads `throw damaged(path)` and the compiler
// sees control leave there.
MapError damaged(const fs::path& path)
{
    return MapError(path.string() + " is missing or damaged", exitFailure);
}

// The counterpart of damaged() for mistakes in the command or its options: it carries exitUsage
// where damaged() carries exitFailure.
MapError usage(const std::string& message)
{
    return MapError(message, exitUsage);
}

// Reads the whole file into a string before parsing, which keeps two failures apart: a file that
// cannot be read gives "Cannot read", and text that is not JSON gives damaged().
json readJson(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer sets the fail bit when no character was copied, so an empty file
    // is reported here as unreadable and does not reach the parser.
    if (!in || !(text << in.rdbuf()))
        throw MapError("Cannot read " + path.string(), exitFailure);
    try {
        return json::parse(text.str());
    } catch (const json::exception&) {
        throw damaged(path);
    }
}

// Takes a fraction of 1, not a percentage: 0.1234 becomes "12.34 %".
std::string percent(double fraction)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", 100.0 * fraction);
    return text;
}

// A PNG figure gets "-figure.png" because figuresOf also adds the plain cell picture as
// "basins.png". With ".png" here, the two would share one name and the later write would replace
// the earlier one.
std::string extensionOf(FigureFormat format)
{
    return format == FigureFormat::svg ? ".svg" : format == FigureFormat::pdf ? ".pdf" : "-figure.png";
}

// The kinds of `all` that were asked for, or the default.
std::vector<std::string> kindsOf(const FigureOptions& options, const std::vector<std::string>& all,
                                 const std::string& fallback)
{
    // The result keeps the order and the repetitions of options.kinds. Names outside `all` are
    // dropped without an error, since figureCommand refuses them beforehand; when nothing remains,
    // the fallback stands alone, so the list is not empty.
    std::vector<std::string> kinds;
    for (const std::string& k : options.kinds)
        if (std::find(all.begin(), all.end(), k) != all.end())
            kinds.push_back(k);
    if (kinds.empty())
        kinds.push_back(fallback);
    return kinds;
}

// What every figure of one run needs: its result, from memory or read back from its cells.h5.
struct RunData {
    fs::path dir;
    // A reference, like storedTime below: whoever builds a RunData must keep both objects alive
    // until the figures are drawn. The directory is held by value.
    const CellMapResult& result;
    // GCM read from a file: the absorption times as stored; empty: the analysis' own.
    const std::vector<double>& storedTime;
    RunData(fs::path d, const CellMapResult& r, const std::vector<double>& t)
        : dir(std::move(d)), result(r), storedTime(t)
    {
    }
    SweepRun attractors;
    bool gcm = false;
    std::vector<std::uint32_t> cells;
    // Extents of the whole grid in state coordinates, one entry per dimension; lower is derived
    // from the other two in runData.
    std::vector<double> center, width, lower;
    std::vector<std::string> variables;
    // Records number the grid cells from 1 to cellCount, and record 0 is no cell of the grid.
    // Vectors indexed by record therefore need cellCount + 1 entries.
    std::uint64_t cellCount = 0;
};

// The transitions are requested separately because the invariant measure alone needs them. A
// ReadError is turned into a MapError here, so callers have one kind of error to handle, with
// exitFailure.
StoredCellMap readCells(const fs::path& dir, bool transitions)
{
    try {
        return readHdf5((dir / "cells.h5").string(), {transitions});
    } catch (const ReadError& e) {
        throw MapError(e.what(), exitFailure);
    }
}

RunData runData(const fs::path& dir, const CellMapResult& result, const std::vector<double>& storedTime)
{
    RunData run(dir, result, storedTime);
    // Supplies the attractors with their numbers, cells and fractions, which basinsFigure uses for
    // the legend and marks whenever dynamicsFigure does not take over.
    run.attractors = sweepRun(result);
    run.gcm = result.markov.has_value();
    run.cells = result.grid.cellsPerDim();
    run.center = result.grid.center();
    run.width = result.grid.width();
    run.variables = result.info.variables;
    // Gives one name per grid dimension, so that later code can index by dimension unchecked:
    // surplus names are cut, and absent ones become empty and are filled in below as x1, x2 and so
    // on.
    run.variables.resize(run.cells.size());
    run.cellCount = result.grid.cellCount();
    for (std::size_t k = 0; k < run.cells.size(); ++k) {
        if (run.variables[k].empty())
            run.variables[k] = "x" + std::to_string(k + 1);
        // The lower edge of the grid: center 1 and width 4 give 1 - 4 / 2 = -1.
        run.lower.push_back(run.center[k] - run.width[k] / 2);
    }
    return run;
}

// The title's parts: the model with its parameters at full precision, in the
// model's order when it is a built-in one, and the slice of an n-D grid.
std::vector<std::string> titleOf(const RunData& run, const GridView& view)
{
    const RunInfo& info = run.result.info;
    std::vector<std::string> parts;
    for (const auto& [name, value] : info.parameters)
        parts.push_back(axisLabel(name) + " = " + exactNumber(value));
    // Dimensions that are not an axis of the view are held at one cell, and the title states
    // where. In a 1-D grid viewOf sets both axes to 0, so no slice part appears.
    for (std::size_t k = 0; k < run.cells.size(); ++k)
        if (k != view.xAxis && k != view.yAxis) {
            // The 0.5 below gives the middle of the cell, not its edge. With lower -2, width 4 and
            // 100 cells the size is 0.04, so cell index 50 is shown as -2 + 50.5 * 0.04 = 0.02.
            const double cellSize = run.width[k] / run.cells[k];
            parts.push_back(axisLabel(run.variables[k]) + " = " +
                            exactNumber(run.lower[k] + (view.at[k] + 0.5) * cellSize) + " (slice)");
        }
    // Without parameters and without a slice there is no first part to put the model's name in
    // front of, and front() on an empty vector would be undefined.
    if (parts.empty())
        return {info.model};
    // The model's name joins the first part instead of being a part of its own. That is a slice
    // when the model has no parameters.
    parts.front() = info.model + ": " + parts.front();
    return parts;
}

// Builds for example "100 x 50 cells, simple cell mapping, 2 merge passes", then "; " and `what`
// unless that is empty. It reads cells[0] directly, so the grid needs at least one dimension.
std::string subtitleOf(const RunData& run, const std::string& what)
{
    std::string text = std::to_string(run.cells[0]);
    for (std::size_t d = 1; d < run.cells.size(); ++d)
        text += " x " + std::to_string(run.cells[d]);
    text += " cells, ";
    if (run.gcm)
        text += "generalized cell mapping, " + std::to_string(run.result.info.samplesPerDim) +
                " samples per dimension";
    else
        text += "simple cell mapping";
    const unsigned passes = run.result.info.mergePasses;
    text += ", " + std::to_string(passes) + (passes == 1 ? " merge pass" : " merge passes");
    return what.empty() ? text : text + "; " + what;
}

GridView viewOf(const RunData& run, const FigureOptions& options)
{
    // Settles the axes and the slice once for a run. The options are copied because a 1-D grid
    // overrides the axes, and the caller's options are const.
    const std::size_t dim = run.cells.size();
    FigureOptions o = options;
    // A 1-D grid has dimension 0 only, so a y axis of 1 would fail the range check below. Equal
    // axes are what the other functions then see for such a grid.
    if (dim == 1)
        o.xAxis = o.yAxis = 0;
    // Both axes index the per-dimension vectors later on without another check, so they must be
    // refused here.
    if (o.xAxis >= dim || o.yAxis >= dim)
        throw usage("--axes names a state variable beyond the grid's " + std::to_string(dim));
    // The point has one value for each dimension of the grid, the two drawn axes included.
    if (!o.at.empty() && o.at.size() != dim)
        throw usage("--at needs " + std::to_string(dim) + " values for this grid");
    // Without a point the slice comes from centreView. A given point is in state coordinates, so
    // viewThrough also needs the grid's lower edge and width to find its cell.
    return o.at.empty() ? centreView(run.cells, o.xAxis, o.yAxis)
                        : viewThrough(run.cells, run.lower, run.width, o.at, o.xAxis, o.yAxis);
}

// The records of `records` that lie in the view's slice, in their order.
std::vector<std::uint32_t> markedRecords(const RunData& run, const GridView& view,
                                         const std::vector<std::uint32_t>& records)
{
    std::vector<std::uint32_t> kept;
    for (std::uint32_t record : records) {
        // Record 0 must be skipped before the subtraction below, which would wrap around in
        // unsigned arithmetic; records past the grid have no coordinates in it.
        if (record == 0 || record > run.cellCount)
            continue;
        // A zero-based record is a mixed-radix number with dimension 0 running fastest. On a 10 x
        // 20 grid record 47 gives 46, so coordinate 46 % 10 = 6 in the first dimension and 46 / 10
        // = 4 in the second.
        std::uint64_t r = record - 1;
        bool inSlice = true;
        for (std::size_t k = 0; k < run.cells.size(); ++k) {
            // The two drawn axes accept any coordinate; the remaining dimensions must equal the
            // slice's cell. The division below has to run even after a mismatch only to keep the
            // loop simple, as inSlice cannot become true again.
            inSlice = inSlice && (k == view.xAxis || k == view.yAxis || r % run.cells[k] == view.at[k]);
            r /= run.cells[k];
        }
        if (inSlice)
            kept.push_back(record);
    }
    return kept;
}

// Column and row (from the bottom) in the view of each record in `records`
// that lies in the view's slice.
CellMarks marksOf(const RunData& run, const GridView& view, const std::vector<std::uint32_t>& records, Rgb colour)
{
    CellMarks marks{colour, {}, {}};
    // Goes through markedRecords, so entry k of the marks belongs to entry k of that function's
    // result. paintMarks relies on this pairing.
    for (std::uint32_t record : markedRecords(run, view, records)) {
        // The same decomposition as in markedRecords, dimension 0 first; the two must change
        // together if the numbering of records does.
        std::uint64_t r = record - 1;
        std::uint32_t column = 0, row = 0;
        for (std::size_t k = 0; k < run.cells.size(); ++k) {
            const auto coord = static_cast<std::uint32_t>(r % run.cells[k]);
            r /= run.cells[k];
            if (k == view.xAxis)
                column = coord;
            else if (k == view.yAxis)
                row = coord;
        }
        marks.column.push_back(column);
        marks.row.push_back(run.cells.size() == 1 ? 0 : row);
    }
    return marks;
}

// Sets up what the figures of a run share: size in cells, axis ranges, names and title. The
// callers add the pixels, legend, marks and subtitle.
PanelFigure panelOf(const RunData& run, const GridView& view)
{
    PanelFigure figure;
    // Sizes in cells of the view, not in pixels; embedPicture sets the size of the embedded
    // picture separately, as it may be smaller.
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
    // An exit time is added for quasi-persistent attractors alone, and left out when it is
    // infinite or NaN, which would print as a meaningless number.
    if (a.persistence == "quasi-persistent" && std::isfinite(a.expectedExitTime)) {
        char exit[64];
        std::snprintf(exit, sizeof exit, "  exit time %.3g", a.expectedExitTime);
        text += exit;
    }
    return text;
}

// "50.21 % ± 0.17 [9.8, 89.7]": percent, the 95 % interval (orbit basins) and the worst case.
std::string boundsText(const BasinFraction& f)
{
    char text[128];
    // A NaN error95 means there is no 95 % interval to state. Then the bounds alone follow the
    // fraction, with two decimals instead of one: 0.5, 0.25 and 0.75 give "50.00 % [25.00,
    // 75.00]".
    if (std::isnan(f.error95))
        std::snprintf(text, sizeof text, "%.2f %% [%.2f, %.2f]", 100.0 * f.fraction, 100.0 * f.lower, 100.0 * f.upper);
    else
        std::snprintf(text, sizeof text, "%.2f %% ± %.2f [%.1f, %.1f]", 100.0 * f.fraction, 100.0 * f.error95,
                      100.0 * f.lower, 100.0 * f.upper);
    return text;
}

// The colours of a basin picture, each once, and the index of each kind of
// cell in them: of basin 0 (the sink's) to basins - 1, plain, of uncertain
// fate or an attractor cell, coloured as basinPixels colours them.
class BasinColours {
public:
    // Fills index_ with three entries per basin. Basins whose colours coincide share one palette
    // entry, which keeps the palette small enough for one-byte pixels.
    BasinColours(std::uint32_t basins, const Palette& palette)
    {
        std::unordered_map<std::uint32_t, std::uint8_t> seen;
        for (std::uint32_t b = 0; b < basins; ++b)
            for (int kind = 0; kind < 3; ++kind) {
                // The kinds are 0 plain, 1 uncertain and 2 attractor. of() computes its offset
                // from this same order.
                const Rgb c = basinCellColour(b, kind == 2, kind == 1, palette);
                // Packs the colour into one integer so it can be a hash key: (0x12, 0x34, 0x56)
                // becomes 0x123456, and different colours give different keys.
                const std::uint32_t key =
                    static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
                auto found = seen.find(key);
                if (found == seen.end()) {
                    // A pixel's index is one byte, so 256 entries are the limit. The test must
                    // come before the cast below, which would turn index 256 into 0 and draw the
                    // wrong colour.
                    if (colours.size() == 256)
                        throw MapError("Cannot draw the basins: the palette gives them more than 256 colours",
                                       exitFailure);
                    found = seen.emplace(key, static_cast<std::uint8_t>(colours.size())).first;
                    colours.push_back(c);
                }
                index_.push_back(found->second);
            }
    }
    std::uint8_t of(std::uint32_t basin, bool attractor, bool uncertain) const
    {
        // An attractor cell takes its dark colour even when it is also uncertain. Basin 2,
        // uncertain, reads entry 2 * 3 + 1 = 7. There is no range check: basin must be below the
        // count given to the constructor.
        return index_[std::size_t{basin} * 3 + (attractor ? 2 : uncertain ? 1 : 0)];
    }
    // In order of first appearance, as the values in index_ refer to positions here. basinPicture
    // copies it as the picture's palette, so sorting it would recolour the cells.
    std::vector<Rgb> colours;

private:
    std::vector<std::uint8_t> index_;
};

// The picture of the view, one palette index per cell, from what each cell
// shows (`indexOf(record)`), drawn on all cores.
template <class IndexOf>
IndexedPicture basinPicture(const RunData& run, const GridView& view, const BasinColours& colours,
                            const IndexOf& indexOf)
{
    // Translates a column and row of the view into the record there, so the loop needs no
    // knowledge of the grid's dimensions.
    const ViewIndex cells = viewIndex(run.cells, view);
    IndexedPicture picture{cells.width, cells.height,
                           std::vector<std::uint8_t>(std::size_t{cells.width} * cells.height), colours.colours};
    const std::int64_t rows = cells.height;
#pragma omp parallel for schedule(static)
    // A thread writes just the bytes of its own rows, so no locking is needed. indexOf is called
    // from several threads at once and must not change shared state; the lambdas passed in this
    // file only read.
    for (std::int64_t row = 0; row < rows; ++row) {
        std::uint8_t* out = picture.index.data() + static_cast<std::size_t>(row) * cells.width;
        for (std::uint32_t x = 0; x < cells.width; ++x)
            out[x] = indexOf(cells.cell(x, static_cast<std::uint32_t>(row)));
    }
    return picture;
}

// Sets the picture's pixels of the marked cells to `index(record)`.
template <class IndexOfRecord>
void paintMarks(IndexedPicture& picture, const CellMarks& marks, const std::vector<std::uint32_t>& records,
                const IndexOfRecord& index)
{
    // Marks count rows from the bottom and the picture from the top, hence the flip: in a picture
    // 20 high, row 3 from the bottom is picture row 16. `records` must be the markedRecords list
    // for the same view and cells as `marks`, or the index is looked up for the wrong cell.
    for (std::size_t k = 0; k < marks.column.size(); ++k)
        picture.index[std::size_t{picture.height - 1 - marks.row[k]} * picture.width + marks.column[k]] =
            index(records[k]);
}

// The picture the SVG embeds: at most kSvgPictureMaxSide pixels on its longer side.
void embedPicture(PanelFigure& figure, const IndexedPicture& picture)
{
    // Works on a reduced copy, because the caller still needs the full picture for basins.png. The
    // marks have to be painted before this call to take part in the reduction.
    const IndexedPicture shown = majorityDownsampled(picture, kSvgPictureMaxSide);
    figure.pixels = pixelsOf(shown);
    figure.pixelsX = shown.width;
    figure.pixelsY = shown.height;
}

// The basins of the attractors of the dynamics (true orbits) the run keeps:
// each attractor's kind, its basin fraction with bounds, the cells its true
// orbits visit dark, the cells of uncertain label greyed, the warnings under the title.
PanelFigure dynamicsFigure(const RunData& run, const GridView& view, const Palette& palette, IndexedPicture& picture)
{
    const CellMapResult& result = run.result;
    // Both optionals are dereferenced without a check; basinsFigure calls this function once it
    // has found both filled.
    const AttractorAnalysis& dynamics = *result.attractors;
    const Basins& basins = *result.basins;
    PanelFigure figure = panelOf(run, view);
    // Looks a fraction up by id, since the position in the list need not match the id. An id that
    // is not listed gives a default BasinFraction.
    const auto fractionOf = [&](std::uint32_t id) {
        for (const BasinFraction& f : basins.fractions)
            if (f.id == id)
                return f;
        return BasinFraction{};
    };
    // The colour table must cover each basin number that of() will be given, which can come from
    // an attractor's id or from a cell's label. If the largest is 3, basins 0 to 3 are needed,
    // hence largest + 1.
    std::uint32_t largest = 0;
    for (const Attractor& a : dynamics.attractors)
        largest = std::max(largest, a.id);
    for (const std::uint32_t label : basins.label)
        largest = std::max(largest, label);
    const BasinColours colours(largest + 1, palette);
    // Draws the cells by label first, with attractor set to false; the loop below then overwrites
    // the attractors' own cells. The reverse order would lose them.
    picture = basinPicture(run, view, colours, [&](std::uint64_t c) {
        return colours.of(basins.label[c], false, basins.uncertain[c] != 0);
    });
    for (const Attractor& a : dynamics.attractors) {
        const std::string kind = kindName(a.kind);
        // A periodic attractor is named by its period instead of its kind. Neutrality is asked for
        // only when the attractor is not aperiodic.
        const std::string what = (a.kind == AttractorKind::periodic ? "period " + std::to_string(a.orbit.period) : kind) +
                                 (a.kind != AttractorKind::aperiodic && isNeutral(a.orbit) ? ", neutral" : "");
        const BasinFraction f = fractionOf(a.id);
        // Attractor ids start at 1 and palette entries at 0, as id 0 is the sink's and has a
        // colour of its own; hence the id - 1 here and below.
        figure.legend.push_back({"#" + std::to_string(a.id) + "  " + what + "  " + boundsText(f),
                                 basinColour(palette, a.id - 1), true, attractorColour(palette, a.id - 1)});
        // Has to precede the painting, which takes its columns and rows from figure.marks.back().
        figure.marks.push_back(marksOf(run, view, a.cells, attractorColour(palette, a.id - 1)));
        // A cell an attractor's true orbit visits is that attractor's, whatever its label.
        paintMarks(picture, figure.marks.back(), markedRecords(run, view, a.cells),
                   [&](std::uint32_t) { return colours.of(a.id, true, false); });
    }
    // Id 0 stands for the sink among the fractions, just as label 0 does in the picture.
    const BasinFraction sink = fractionOf(0);
    figure.legend.push_back({"sink  " + boundsText(sink), sinkColour(), false, {}});
    if (basins.uncertainCells > 0)
        figure.legend.push_back(
            {"uncertain  " + percent(static_cast<double>(basins.uncertainCells) / static_cast<double>(run.cellCount)),
             boundaryColour(), false, {}});
    std::string what = std::string("basins by the ") + methodName(basins.method) + " method" +
                       (basins.method == BasinMethod::orbit ? ", fraction ± 95 % [worst case]" : ", fraction [worst case]");
    for (const std::string& w : dynamics.warnings)
        what += "; warning: " + w;
    figure.subtitle = subtitleOf(run, what);
    embedPicture(figure, picture);
    return figure;
}

// The basins: each basin in its attractor's colour, attractor cells dark on
// top at a visible size, the sink's basin and uncertain cells in neutral
// tones. `picture` gets the cell picture, one pixel per cell of the view.
PanelFigure basinsFigure(const RunData& run, const GridView& view, const Palette& palette, IndexedPicture& picture)
{
    const CellMapResult& result = run.result;
    // For a simple cell mapping that holds both attractors and basins, the picture follows their
    // labels. Otherwise it follows the cell groups below. releaseUndrawn repeats this condition to
    // decide what may be freed.
    if (!run.gcm && result.attractors && result.basins)
        return dynamicsFigure(run, view, palette, picture);
    PanelFigure figure = panelOf(run, view);
    for (const SweepAttractor& a : run.attractors.attractors) {
        figure.legend.push_back({legendLabel(a), basinColour(palette, a.number - 1), true,
                                 attractorColour(palette, a.number - 1)});
        // Pushed in the order of run.attractors.attractors, so that marks[k] belongs to attractor
        // k when the cells are painted further down.
        figure.marks.push_back(marksOf(run, view, a.cells, attractorColour(palette, a.number - 1)));
    }
    if (run.gcm) {
        const MarkovAnalysis& markov = *result.markov;
        // Each cell in the colour of the group it most probably ends in,
        // persistent or quasi-persistent (numbered as the attractors are).
        const std::size_t persistent = markov.persistentGroups().size();
        // Quasi-persistent groups are numbered after the persistent ones. With 3 persistent and 2
        // quasi-persistent groups, quasi-persistent group 1 becomes 3 + 1 = 4, and the table is
        // made for 3 + 2 + 1 = 6 basins.
        const BasinColours colours(
            static_cast<std::uint32_t>(persistent + markov.quasiPersistentGroups().size()) + 1, palette);
        // Returns the group with the highest absorption probability. The comparison is strict, so
        // on a tie the first entry wins; a cell without entries keeps group 0, the sink's.
        const auto best = [&](std::uint64_t c) {
            std::size_t group = 0;
            double most = -1.0;
            for (const AbsorptionEntry& e : markov.absorption(c))
                if (e.probability > most) {
                    most = e.probability;
                    group = e.kind == TargetKind::Persistent ? e.group : persistent + e.group;
                }
            return static_cast<std::uint32_t>(group);
        };
        picture = basinPicture(run, view, colours, [&](std::uint64_t c) {
            // A cell with more than one domicile is drawn as uncertain, but still in the tone
            // belonging to its most probable group.
            return colours.of(best(c), false, markov.domicileCount(c) > 1);
        });
        // The groups' cells, never of uncertain fate.
        for (std::size_t k = 0; k < run.attractors.attractors.size(); ++k)
            paintMarks(picture, figure.marks[k], markedRecords(run, view, run.attractors.attractors[k].cells),
                       [&](std::uint32_t c) { return colours.of(best(c), true, false); });
    } else {
        // Group numbers start at 0, so the table size is the largest number plus one: groups 0, 1
        // and 4 need 5 basins, even if 2 and 3 do not occur.
        std::uint32_t groups = 0;
        for (const std::uint32_t g : result.solution.group)
            groups = std::max(groups, g + 1);
        const BasinColours colours(groups, palette);
        picture = basinPicture(run, view, colours, [&](std::uint64_t c) {
            const std::uint32_t group = result.solution.group[c];
            // Step 0 marks a cell on its group's cycle. Group 0 is excluded because it is the
            // sink's, which is not drawn as an attractor.
            return colours.of(group, result.solution.step[c] == 0 && group != 0, false);
        });
    }
    // Placed after both branches, so the marked cells are already in the picture that gets
    // reduced.
    embedPicture(figure, picture);
    figure.legend.push_back({"sink  " + percent(run.attractors.sinkFraction), sinkColour(), false, {}});
    const std::uint64_t uncertain = result.table.boundaryCells;
    if (run.gcm && uncertain > 0)
        figure.legend.push_back(
            {"uncertain  " + percent(static_cast<double>(uncertain) / static_cast<double>(run.cellCount)),
             boundaryColour(), false, {}});
    std::string what;
    // Joins the warnings so that the first starts with "warning: " and later ones with "; warning:
    // "; subtitleOf puts its own separator in front.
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
    // perCell is indexed by record and must reach the largest record of the view. NaN in it means
    // a cell without a value. A positive hi fixes the top of the ramp, while 0 asks for the
    // largest value found in the view.
    const ViewIndex shown = viewIndex(run.cells, view);
    std::vector<double> values(std::size_t{shown.width} * shown.height);
    double largest = 0.0;
    bool gap = false;
    for (std::size_t p = 0; p < values.size(); ++p) {
        // Turns the pixel number into column and row: at a width of 100, pixel 250 is column 50 of
        // row 2.
        values[p] = perCell[static_cast<std::size_t>(
            shown.cell(static_cast<std::uint32_t>(p % shown.width), static_cast<std::uint32_t>(p / shown.width)))];
        if (std::isnan(values[p]))
            gap = true;
        else
            largest = std::max(largest, values[p]);
    }
    // Written as a negation so that NaN counts as not given too. The final 1.0 keeps the ramp from
    // having zero length when the view holds no positive value.
    if (!(hi > 0.0))
        hi = largest > 0.0 ? largest : 1.0;
    PanelFigure figure = panelOf(run, view);
    figure.pixels = rampPixels(values, 0.0, hi);
    // Keeps the hi that was actually used; measureFigure reads it back to colour its marks on the
    // same scale.
    figure.bar = {true, 0.0, hi, label};
    if (gap)
        figure.legend.push_back({"no value (sink's basin)", sinkColour(), false, {}});
    figure.subtitle = subtitleOf(run, what);
    return figure;
}

PanelFigure stepsFigure(const RunData& run, const GridView& view)
{
    const CellMapSolution& solution = run.result.solution;
    std::vector<double> values(solution.step.size());
    // Cells of group 0, the sink's, become NaN, so rampFigure leaves them out of the scale and
    // draws them as having no value. Cells on an attractor keep a true 0.
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = solution.group[k] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                           : static_cast<double>(solution.step[k]);
    return rampFigure(run, view, values, "steps to the attractor's cycle", run.gcm ? "the dominant map's steps" : "",
                      0.0);
}

PanelFigure absorptionFigure(const RunData& run, const GridView& view, long long asked)
{
    // Set for a GCM run, which figuresOf has checked before calling; the same holds for timeFigure
    // and measureFigure.
    const MarkovAnalysis& markov = *run.result.markov;
    const std::size_t groups = markov.persistentGroups().size();
    // A negative number means that no group was asked for. The default is 1, the first group after
    // the sink's.
    const long long group = asked >= 0 ? asked : 1;
    // With 3 persistent groups, 0 to 2 are accepted. A run that has just the sink's group is
    // refused here even without --group, since the default 1 is already out of range.
    if (static_cast<std::size_t>(group) >= groups)
        throw usage("The run has persistent groups 0 to " + std::to_string(groups - 1) +
                    " (0 is the sink's); --group " + std::to_string(group) + " is none of them");
    const auto g = static_cast<unsigned long long>(group);
    // Entry 0 is no grid cell and stays 0; the loop starts at 1 to match.
    std::vector<double> values(run.cellCount + 1, 0.0);
    for (std::uint64_t c = 1; c <= run.cellCount; ++c)
        values[c] = markov.absorptionProbability(c, g);
    // The top is fixed at 1, not taken from the view, so that figures of different groups or
    // slices can be compared by colour.
    PanelFigure figure = rampFigure(run, view, values, "probability of ending in group " + std::to_string(group),
                                    "absorption into group " + std::to_string(group), 1.0);
    // Copied into a vector of 32-bit records, the type marksOf takes. The group's cells are marked
    // in black above the ramp.
    const std::vector<std::uint32_t> own(markov.persistentGroups()[g].begin(), markov.persistentGroups()[g].end());
    figure.marks.push_back(marksOf(run, view, own, {0x00, 0x00, 0x00}));
    figure.legend.push_back({"group " + std::to_string(group) + "'s cells", {0x00, 0x00, 0x00}, false, {}});
    return figure;
}

PanelFigure timeFigure(const RunData& run, const GridView& view)
{
    std::vector<double> computed;
    // The times stored with a finished run are preferred. For a result in memory storedTime is
    // empty, and they are taken from the analysis for each record, including 0.
    if (run.storedTime.empty()) {
        const MarkovAnalysis& markov = *run.result.markov;
        computed.resize(run.cellCount + 1);
        for (std::uint64_t c = 0; c <= run.cellCount; ++c)
            computed[c] = markov.expectedAbsorptionTime(c);
    }
    return rampFigure(run, view, run.storedTime.empty() ? computed : run.storedTime, "expected steps to absorption",
                      "expected absorption time", 0.0);
}

// The invariant measure of persistent group G: its stationary distribution on
// its cells, computed from the stored transitions (the files keep no measure).
PanelFigure measureFigure(const RunData& run, const GridView& view, long long asked)
{
    const CellMapResult& result = run.result;
    const MarkovAnalysis& markov = *result.markov;
    const std::size_t groups = markov.persistentGroups().size();
    const long long group = asked >= 0 ? asked : 1;
    if (static_cast<std::size_t>(group) >= groups)
        throw usage("The run has persistent groups 0 to " + std::to_string(groups - 1) +
                    " (0 is the sink's); --group " + std::to_string(group) + " is none of them");
    // Transitions are present only if they were read or kept for this figure: runFigures requests
    // them when "measure" is among the kinds, and releaseUndrawn then leaves them alone.
    if (!result.transitions)
        throw MapError((run.dir / "cells.h5").string() + " holds no transitions for the invariant measure",
                       exitFailure);
    const auto g = static_cast<std::size_t>(group);
    GroupMeasure measure;
    try {
        // Needs the group's cells together with the period at the same index. An invalid_argument
        // from the computation is reported as a failure of the run, not as a mistake in the
        // options.
        measure = stationaryDistribution(*result.transitions, markov.persistentGroups()[g], markov.periods()[g]);
    } catch (const std::invalid_argument& e) {
        throw MapError(std::string("Cannot draw the invariant measure: ") + e.what(), exitFailure);
    }
    // Starts as NaN everywhere so that cells outside the group show as having no value, distinct
    // from group cells with a very small probability.
    std::vector<double> values(run.cellCount + 1, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < measure.cells.size(); ++k)
        values[measure.cells[k]] = measure.probability[k];
    std::string what = "invariant measure of group " + std::to_string(group);
    // An inaccurate measure is still drawn, but the subtitle states its residual so the reader can
    // judge it.
    if (!measure.accurate())
        what += " (residual " + exactNumber(measure.residual) + ", above 1e-12: not accurate)";
    PanelFigure figure = rampFigure(run, view, values, "invariant measure of group " + std::to_string(group), what, 0.0);
    // The group's cells at a visible size, one set of marks per colour they take.
    std::map<std::string, std::pair<Rgb, std::vector<std::uint32_t>>> byColour;
    for (std::size_t k = 0; k < measure.cells.size(); ++k) {
        // Divides by the top of the bar, so a mark has the same colour as its cell; this is why
        // the figure must exist first. A cell outside the slice may give a ratio above 1, but
        // marksOf drops it.
        const Rgb colour = rampColour(measure.probability[k] / figure.bar.hi);
        // A CellMarks holds one colour for its cells, so cells are collected by colour. The
        // ordered map also makes the order of the marks independent of the order of the cells.
        auto& entry = byColour[hexColour(colour)];
        entry.first = colour;
        entry.second.push_back(static_cast<std::uint32_t>(measure.cells[k]));
    }
    for (const auto& [hex, entry] : byColour)
        figure.marks.push_back(marksOf(run, view, entry.second, entry.first));
    // Replaces the entry from rampFigure, which explains missing values as the sink's basin; here
    // they are the cells that do not belong to the group.
    figure.legend.clear();
    figure.legend.push_back({"outside the group", sinkColour(), false, {}});
    return figure;
}

// Adds one file per format, rendered from the same SVG, in the order of options.formats. Runtime
// errors of the rendering become a MapError that names the figure.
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

namespace {

std::vector<FigureFile> figuresOf(const RunData& run, const std::vector<std::string>& kinds,
                                  const FigureOptions& options)
{
    // Dereferenced without a check, so the palette's name must have been validated before the
    // options arrive here.
    const Palette& palette = *findPalette(options.palette);
    // One view serves all kinds, so the figures of a run show the same slice, and wrong axes are
    // refused before anything is drawn.
    const GridView view = viewOf(run, options);
    std::vector<FigureFile> files;
    for (const std::string& kind : kinds) {
        // These three kinds dereference the Markov analysis, so the check has to come before their
        // functions are called. Throwing in mid-loop leaves no partial output, because the files
        // exist only in memory.
        if ((kind == "absorption" || kind == "time" || kind == "measure") && !run.gcm)
            throw usage("The figure '" + kind + "' needs a GCM run; " + run.dir.string() + " is an SCM run");
        PanelFigure figure;
        if (kind == "basins") {
            // Filled by basinsFigure through its reference parameter, beside the figure it
            // returns.
            IndexedPicture cells;
            figure = basinsFigure(run, view, palette, cells);
            // One pixel per cell up to kPngPictureMaxSide on the longer side.
            if (std::max(cells.width, cells.height) > kPngPictureMaxSide)
                cells = majorityDownsampled(cells, kPngPictureMaxSide);
            // Added whatever the formats are, and ahead of the figure itself, so the first file in
            // the list may be this picture; figureCommand skips it by name when a single output is
            // wanted.
            files.emplace_back("basins.png", encodePng(cells));
        } else if (kind == "steps") {
            figure = stepsFigure(run, view);
        } else if (kind == "absorption") {
            figure = absorptionFigure(run, view, options.group);
        } else if (kind == "measure") {
            figure = measureFigure(run, view, options.group);
        } else {
            // Only "time" is left for this branch, because kindsOf has dropped names that are not
            // in runFigureKinds().
            figure = timeFigure(run, view);
        }
        std::string svg;
        try {
            // What panelSvg rejects with invalid_argument is reported as a usage error, unlike a
            // failed rendering in addRendered.
            svg = panelSvg(figure, options.style);
        } catch (const std::invalid_argument& e) {
            throw usage(std::string("Cannot draw the figure ") + kind + ": " + e.what());
        }
        addRendered(files, kind, svg, options);
    }
    return files;
}

}  // namespace

std::vector<FigureFile> runFigures(const std::string& dir, const FigureOptions& options)
{
    const std::vector<std::string> kinds = kindsOf(options, runFigureKinds(), "basins");
    // Transitions are loaded only if the measure is to be drawn.
    StoredCellMap stored = readCells(dir, std::find(kinds.begin(), kinds.end(), "measure") != kinds.end());
    // cells.h5 keeps no warnings of the attractors; summary.json does.
    const fs::path summary = fs::path(dir) / "summary.json";
    std::error_code error;
    // The error_code overload reports trouble through `error` instead of throwing, so a run
    // without summary.json is drawn without warnings.
    if (stored.result.attractors && fs::exists(summary, error)) {
        const json dynamics = readJson(summary).value("dynamics", json::object());
        if (dynamics.is_object() && dynamics.contains("warnings")) {
            try {
                // Stored into the result so that the figure functions find the warnings in the
                // same place as for a run still in memory.
                stored.result.attractors->warnings = dynamics.at("warnings").get<std::vector<std::string>>();
            } catch (const json::exception&) {
                throw damaged(summary);
            }
        }
    }
    // Passes references into `stored`, a local that outlives this call, as RunData requires.
    return figuresOf(runData(dir, stored.result, stored.expectedAbsorptionTime), kinds, options);
}

// Makes the same decision as runFigures does when reading, default kind included, so a caller can
// tell beforehand whether the transitions will be needed.
bool figuresReadTransitions(const FigureOptions& options)
{
    const std::vector<std::string> kinds = kindsOf(options, runFigureKinds(), "basins");
    return std::find(kinds.begin(), kinds.end(), "measure") != kinds.end();
}

// Frees the parts of a result that the chosen figures do not need. It must be given the same
// options as the later runFigures call, or data wanted there is already gone.
void releaseUndrawn(CellMapResult& result, const FigureOptions& options)
{
    const std::vector<std::string> kinds = kindsOf(options, runFigureKinds(), "basins");
    const auto asked = [&](const char* kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<std::uint32_t>().swap(result.image);
    if (!figuresReadTransitions(options))
        result.transitions.reset();
    // True when basinsFigure will colour by solution.group and solution.step. It mirrors the
    // branches there: no Markov analysis, and not both attractors and basins. A change to one
    // needs the same change to the other.
    const bool groupBasins = !result.markov && !(result.attractors && result.basins);
    // The steps figure reads both vectors for either kind of mapping, so they go only when neither
    // use remains.
    if (!asked("steps") && !(asked("basins") && groupBasins)) {
        std::vector<std::uint32_t>().swap(result.solution.group);
        std::vector<std::uint32_t>().swap(result.solution.step);
    }
}

std::vector<FigureFile> runFigures(const CellMapResult& result, const std::string& dir, const FigureOptions& options)
{
    // An empty vector tells timeFigure to compute the times. It is a named local because RunData
    // keeps a reference to it.
    const std::vector<double> none;
    return figuresOf(runData(dir, result, none), kindsOf(options, runFigureKinds(), "basins"), options);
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
        // The option counts state variables from 1. A 0 wraps around to a huge index and is
        // refused by the same test as one that is too large.
        const std::size_t c = options.coordinate - 1;
        if (c >= center.size())
            throw usage("--coordinate names a state variable beyond the grid's " + std::to_string(center.size()));
        for (const json& a : sweep.at("attractors")) {
            const std::uint32_t id = a.at("id").get<std::uint32_t>();
            // Bands and location series are appended together, so the one index recorded here
            // serves for both.
            index[id] = bands.bands.size();
            // The fractions start at 0 for each run, so an attractor that a run does not list has
            // a band of zero width there.
            bands.bands.push_back({id, std::vector<double>(runs.size(), 0.0), {}, {}});
            locations.series.push_back({id, {}, {}});
        }
        bool bounded = false;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            x.push_back(runs[r].at("value").get<double>());
            for (const json& a : runs[r].at("attractors")) {
                // An id that the sweep's own attractor list does not contain means the file
                // contradicts itself; there would be no band to add it to.
                const auto found = index.find(a.at("id").get<std::uint32_t>());
                if (found == index.end())
                    throw damaged(root / "sweep.json");
                SweepBand& band = bands.bands[found->second];
                // Added, not assigned: if a run lists the same continued id twice, with 0.2 and
                // 0.1, the band shows 0.3.
                band.fraction[r] += a.at("basin_fraction").get<double>();
                if (a.contains("basin_fraction_bounds")) {
                    // The first bounds seen create entries for the whole sweep, zero where a run
                    // gives none; later calls change nothing. A band without bounds keeps both
                    // vectors empty.
                    band.lower.resize(runs.size(), 0.0);
                    band.upper.resize(runs.size(), 0.0);
                    band.lower[r] = a.at("basin_fraction_bounds").at(0).get<double>();
                    band.upper[r] = a.at("basin_fraction_bounds").at(1).get<double>();
                    bounded = true;
                }
                const std::vector<double> centroid = a.at("centroid").get<std::vector<double>>();
                // A point is added only where the attractor occurs and its centroid has this
                // coordinate, so series may be shorter than x and carry their own x values.
                if (c < centroid.size()) {
                    locations.series[found->second].x.push_back(x.back());
                    locations.series[found->second].y.push_back(centroid[c]);
                }
            }
        }
        std::string variable = "x" + std::to_string(c + 1);
        // The variable's name is taken from the first run's summary if that file exists and lists
        // enough names; otherwise the label stays x1, x2 and so on.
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
                    // The axis spans the whole grid in this variable, not just the points found:
                    // center 0 and width 4 give -2 to 2.
                    locations.yMin = center[c] - width[c] / 2;
                    locations.yMax = center[c] + width[c] / 2;
                    locations.title = {model + ": attractor locations over " + axisLabel(parameter)};
                    svg = locationSvg(locations, palette, options.style);
                }
            } catch (const std::invalid_argument& e) {
                throw usage(std::string("Cannot draw the figure ") + kind + ": " + e.what());
            }
            // The kind "bands" is written under the name "sweep", for example sweep.svg, while
            // "locations" keeps its own.
            addRendered(files, kind == "bands" ? "sweep" : "locations", svg, options);
        }
    } catch (const json::exception&) {
        throw damaged(root / "sweep.json");
    }
    return files;
}

// Expects names relative to `dir`, as runFigures and sweepFigures return them. An ExportError is
// left to the caller, unlike in figureCommand.
void writeFigureFiles(const std::string& dir, const std::vector<FigureFile>& files)
{
    for (const FigureFile& f : files)
        writeFileAtomically((fs::path(dir) / f.first).string(), f.second);
}

int figureCommand(const std::string& dir, const FigureOptions& options, std::ostream& out)
{
    // With an error_code the filesystem queries return false on failure instead of throwing, so a
    // path that cannot be examined is treated like a missing one.
    std::error_code error;
    if (!fs::is_directory(dir, error))
        throw usage("No run or sweep in " + dir + ": it is not a directory");
    // A directory that holds both files is treated as a sweep.
    const bool sweep = fs::exists(fs::path(dir) / "sweep.json", error);
    if (!sweep && !fs::exists(fs::path(dir) / "summary.json", error))
        throw usage("No run or sweep in " + dir + ": it holds neither summary.json nor sweep.json");
    const std::vector<std::string>& own = sweep ? sweepFigureKinds() : runFigureKinds();
    // Unknown kinds have to be refused here, since kindsOf would drop them silently and might draw
    // the default figure instead.
    for (const std::string& k : options.kinds)
        if (std::find(own.begin(), own.end(), k) == own.end())
            throw usage("The figure '" + k + "' is not one of a " + (sweep ? "sweep" : "run") + "; " + dir +
                        " gives " + [&] {
                            std::string list;
                            for (const std::string& o : own)
                                list += (list.empty() ? "" : ", ") + o;
                            return list;
                        }());
    // Copied because the output's extension may change the format.
    FigureOptions o = options;
    fs::path target;
    if (!o.output.empty()) {
        target = o.output;
        // Without --format, the output's extension chooses it.
        const std::string ext = target.extension().string();
        // A single svg format is taken as no choice made: "a.png" then gives a PNG and "a.pdf" a
        // PDF, while another extension leaves it at SVG. Other format settings stand whatever the
        // extension says.
        if (o.formats.size() == 1 && o.formats[0] == FigureFormat::svg && ext != ".svg")
            o.formats = {ext == ".pdf" ? FigureFormat::pdf : ext == ".png" ? FigureFormat::png : FigureFormat::svg};
        // The filename is empty for a path ending in a separator, such as "out/".
        if (target.filename().empty() || fs::is_directory(target, error))
            throw usage("--output must name a file, got '" + o.output + "'");
        // A bare name like "fig.svg" has an empty parent, which is_directory would not accept; "."
        // stands for the current directory. Checking now spares the drawing when the file could
        // not be written.
        const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        if (!fs::is_directory(parent, error))
            throw usage("Cannot write " + o.output + ": " + parent.string() + " is not a directory");
    }
    std::vector<FigureFile> files = sweep ? sweepFigures(dir, o) : runFigures(dir, o);
    if (!o.output.empty()) {
        // The figure asked for, not the cell picture that comes with basins.
        const auto figure = std::find_if(files.begin(), files.end(),
                                         [](const FigureFile& f) { return f.first != "basins.png"; });
        // A single file is kept under the name given, the first one that is not the cell picture.
        // The braces copy its data before the old vector is replaced, so reading through the
        // iterator is still valid.
        files = {{target.string(), figure->second}};
    } else {
        for (FigureFile& f : files)
            f.first = (fs::path(dir) / f.first).string();
    }
    // Files are replaced one at a time, so if a later one fails, those already written stay. The
    // failure is reported with the usage exit code.
    try {
        for (const FigureFile& f : files)
            writeFileAtomically(f.first, f.second);
    } catch (const ExportError& e) {
        throw usage(e.what());
    }
    // Runs after the last write has succeeded, so nothing is announced when one of them fails.
    for (const FigureFile& f : files)
        out << "Written " << f.first << "\n";
    return exitOk;
}

}  // namespace tessara
