// tessara-map's figures as a reader sees them: rendered by librsvg and poppler, checked from their pixels.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <tessara/render/figures.hpp>

#include "helpers.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be read gives an empty string, so the searches and pixel checks made on the
// content fail instead of an exception being thrown here.
std::string contentOf(const fs::path& path)
{
    return test::readFile(path).value_or("");
}

// Reads a whole dataset into a flat vector in its stored order. HDF5 converts to the memory type
// given by `type`, which must describe exactly T: uint32_t goes with H5T_NATIVE_UINT32, for
// example. A mismatch in size would fill the buffer wrongly.
template <class T>
std::vector<T> dataset(const fs::path& path, const char* name, hid_t type)
{
    std::vector<T> values;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    values.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0) << name;
    H5Sclose(space);
    H5Dclose(set);
    H5Fclose(file);
    return values;
}

// A picture's pixels, rows from the top.
struct Image {
    // Both are set by the decoder, and pixels holds width * height entries.
    std::uint32_t width = 0, height = 0;
    std::vector<Rgb> pixels;
    // Takes a position in pixels and truncates it to the pixel that contains it, so x = 12.7 reads
    // column 12. Positions beyond an edge are clamped to the last pixel: in a picture 100 wide, x
    // = 100.3 reads column 99. The picture must not be empty.
    Rgb at(double x, double y) const
    {
        const auto col = static_cast<std::size_t>(std::clamp(x, 0.0, width - 1.0));
        const auto row = static_cast<std::size_t>(std::clamp(y, 0.0, height - 1.0));
        return pixels[row * width + col];
    }
};

// The decoder returns the pixels and reports the size through its last two arguments.
Image decoded(const fs::path& png)
{
    Image image;
    image.pixels = decodePng(contentOf(png), image.width, image.height);
    return image;
}

// Compares channel by channel. With the default tolerance the values 10 and 13 match and 10 and 14
// do not, which allows for the rounding of a renderer; a tolerance of 0 demands the exact colour.
bool near(Rgb a, Rgb b, int tolerance = 3)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string text(Rgb c)
{
    return hexColour(c);
}

// The first picture in a figure: the panel of cells, in canvas pixels.
struct Box {
    // Also used for the whole canvas and for a plot's frame; x and y are the top left corner.
    double x = 0, y = 0, width = 0, height = 0;
};
// Relies on the attributes standing in the order x, y, width, height. Without a match the box
// stays all zero, and the checks on the panel then fail.
Box panelOf(const std::string& svg)
{
    std::smatch m;
    Box b;
    if (std::regex_search(svg, m, std::regex("<image x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\" height=\"([0-9.]+)\"")))
        b = {std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
    return b;
}
// The pattern [^>]* keeps the match inside the opening svg tag, so the size of a later element is
// not taken by mistake.
Box canvasOf(const std::string& svg)
{
    std::smatch m;
    Box b;
    if (std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9.]+)\" height=\"([0-9.]+)\"")))
        b = {0.0, 0.0, std::stod(m[1]), std::stod(m[2])};
    return b;
}

// Each test gets a temporary directory, and the program is started in it, so relative names such
// as "--out h" end up there. The render helpers put their pictures in the same directory and
// return them decoded, ready for the pixel checks.
class MapFigures : public test::TempDirectory {
protected:
    test::ProgramResult run(const std::vector<std::string>& arguments) const
    {
        test::ProgramOptions options;
        options.arguments = arguments;
        // Makes the relative paths in the arguments, and those in the program's messages,
        // independent of where the tests were started.
        options.directory = directory;
        return test::runProgram(TESSARA_MAP_BINARY, options);
    }
    // The SVG rendered by librsvg at its own size on white.
    Image renderSvg(const fs::path& svg) const
    {
        // The source's full name is kept, so basins.svg becomes basins.svg.rendered.png and does
        // not overwrite the program's own basins.png.
        const fs::path png = directory / (svg.filename().string() + ".rendered.png");
        const std::string command = "rsvg-convert -b white '" + svg.string() + "' -o '" + png.string() + "'";
        // Needs rsvg-convert on the search path. The single quotes keep a path with spaces in one
        // piece.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return decoded(png);
    }
    // The PDF's page rendered by poppler at `dpi`.
    Image renderPdf(const fs::path& pdf, double dpi) const
    {
        // No extension here, since pdftoppm adds .png itself; with -singlefile it adds no page
        // number either.
        const fs::path stem = directory / (pdf.filename().string() + ".rendered");
        const std::string command = "pdftoppm -singlefile -png -r " + std::to_string(dpi) + " '" + pdf.string() +
                                    "' '" + stem.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return decoded(stem.string() + ".png");
    }
    // Draws the figure with a wide margin around its canvas and no background:
    // every pixel of the margin must stay white, title and legend included.
    void expectNothingOutsideTheCanvas(const fs::path& svgFile) const
    {
        // Edits a copy of the SVG text, so the figure written by the program stays as it is for
        // later comparisons.
        std::string svg = contentOf(svgFile);
        const Box canvas = canvasOf(svg);
        // The margin on each side. A 600 x 600 canvas becomes 1000 x 1000 with a view box starting
        // at -200, -200. Size and view box grow together, so the scale stays 1 and the old canvas
        // covers the pixels from 200 to 799.
        const double m = 200.0;
        // Has to match the header of the figure character by character, which is why the numbers
        // go through num().
        const std::string from = "width=\"" + num(canvas.width) + "\" height=\"" + num(canvas.height) +
                                 "\" viewBox=\"0 0 " + num(canvas.width) + " " + num(canvas.height) + "\"";
        const std::string to = "width=\"" + num(canvas.width + 2 * m) + "\" height=\"" + num(canvas.height + 2 * m) +
                               "\" viewBox=\"" + num(-m) + " " + num(-m) + " " + num(canvas.width + 2 * m) + " " +
                               num(canvas.height + 2 * m) + "\"";
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        const auto at = svg.find(from);
        ASSERT_NE(at, std::string::npos) << svgFile;
        svg.replace(at, from.size(), to);
        const std::string background = "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
        ASSERT_NE(svg.find(background), std::string::npos);
        // A rectangle of 100% takes its size from the view box and would grow with it. The white
        // now comes from the renderer alone.
        svg.erase(svg.find(background), background.size());
        const fs::path wide = directory / ("wide-" + svgFile.filename().string());
        test::writeFile(wide, svg);
        const Image image = renderSvg(wide);
        std::size_t outside = 0;
        for (std::uint32_t row = 0; row < image.height; ++row)
            for (std::uint32_t col = 0; col < image.width; ++col) {
                // Half-open on both axes, so the first row and column beyond the canvas already
                // count as margin.
                const bool inside = col >= m && col < m + canvas.width && row >= m && row < m + canvas.height;
                // Adds 0 or 1 for each pixel. The tolerance is 0, so even the faint edge of a
                // smoothed letter counts.
                outside += !inside && !near(image.pixels[std::size_t{row} * image.width + col], {255, 255, 255}, 0);
            }
        EXPECT_EQ(outside, 0u) << svgFile << ": pixels drawn outside the canvas";
    }
    // Two decimals, as in the header of the figures: 600 gives 600.00 and -200 gives -200.00.
    static std::string num(double v)
    {
        char t[32];
        std::snprintf(t, sizeof t, "%.2f", v);
        return t;
    }
};

// Every cell's centre in a rendering carries the colour `expected` gives it.
template <class Expected>
void expectCells(const Image& image, const Box& panel, double scale, std::uint32_t nx, std::uint32_t ny,
                 const Expected& expected, const char* what)
{
    std::size_t wrong = 0;
    for (std::uint32_t j = 0; j < ny; ++j)
        for (std::uint32_t i = 0; i < nx; ++i) {
            // The factor `scale` takes canvas pixels to pixels of the image. For a panel at x = 50
            // that is 350 wide with 35 cells, cell 0 has its centre at 50 + 0.5 * 10 = 55, well
            // away from the smoothed edges between cells.
            const double x = (panel.x + (i + 0.5) * panel.width / nx) * scale;
            // Cells are numbered from the bottom row up while image rows run down from the top,
            // hence the subtraction from the panel's lower edge.
            const double y = (panel.y + panel.height - (j + 0.5) * panel.height / ny) * scale;
            // The first coordinate varies fastest, the same order in which cells.h5 stores its
            // values per cell.
            const Rgb want = expected(std::size_t{j} * nx + i);
            // The counter is raised only for a cell that does not match. The first three are
            // described one by one and the rest only counted, so a shifted panel does not flood
            // the log.
            if (!near(image.at(x, y), want) && wrong++ < 3)
                ADD_FAILURE() << what << ": cell " << i << "," << j << " shows " << text(image.at(x, y)) << ", not "
                              << text(want);
        }
    EXPECT_EQ(wrong, 0u) << what;
}

TEST_F(MapFigures, BasinsShowEachCellInItsBasinsColourAtTheBoxsAspect)
{
    // A 7 x 4 box: the panel is 1.75 times as wide as high, whatever the canvas.
    const std::vector<std::string> sizes{"", "600x600", "5x4in"};
    // The three passes are the default canvas, a size in pixels and a size in inches; 5 x 4 inches
    // at 120 DPI is 600 x 480 pixels.
    for (const std::string& size : sizes) {
        SCOPED_TRACE(size);
        // The passes share the output directory "h", so --force is needed from the second one on.
        // With 35 x 20 cells on a 7 x 4 box, a cell is a square with sides of 0.2.
        std::vector<std::string> args{"run", "--model", "henon", "--width", "7,4", "--cells", "35,20", "--quiet",
                                      "--force", "--out", "h", "--format", "svg,pdf", "--palette", "okabe-ito"};
        if (!size.empty())
            args.insert(args.end(), {"--size", size, "--dpi", "120"});
        ASSERT_EQ(run(args).exitCode(), 0);
        const fs::path dir = directory / "h";
        const std::string svg = contentOf(dir / "basins.svg");
        const Box panel = panelOf(svg);
        EXPECT_NEAR(panel.width / panel.height, 1.75, 0.01);
        if (!size.empty()) {
            // 600 pixels, or 5 inches at 120 DPI
            EXPECT_EQ(canvasOf(svg).width, 600.0);
        }

        // Each cell in its attractor's colour (the stored label of the dynamics),
        // greyed where that label is uncertain, or dark where the attractor's true orbit visits it.
        const auto label = dataset<std::uint32_t>(dir / "cells.h5", "attractor", H5T_NATIVE_UINT32);
        const auto uncertain = dataset<std::uint8_t>(dir / "cells.h5", "uncertain", H5T_NATIVE_UINT8);
        // The name must be the one given to --palette above, or the expected colours belong to
        // another palette.
        const Palette& palette = *findPalette("okabe-ito");
        // This picture has one pixel per cell, rows from the top. Cell 0 is therefore the first
        // pixel of row 19: (19 - 0) * 35 + 0 = 665.
        const std::vector<Rgb> cellPicture = decoded(dir / "basins.png").pixels;
        const auto attractors = static_cast<std::uint32_t>(
            json::parse(contentOf(dir / "summary.json")).at("dynamics").at("attractors").size());
        // Gives the colour a cell must have in the rendered figure. The stored arrays settle the
        // basin's colour, and the cell picture tells which cells are drawn as part of an
        // attractor.
        const auto expected = [&](std::size_t k) {
            const Rgb plain = uncertain[k] != 0 ? uncertainColour(palette, label[k])
                              : label[k] == 0  ? sinkColour()
                                               : basinColour(palette, label[k] - 1);
            // The cell picture decides between the two; it must be one of them.
            const Rgb shownThere = cellPicture[(19 - k / 35) * 35 + k % 35];
            // Attractor labels count from 1 and palette entries from 0. The tolerance of 0
            // matters, as a colour that is merely similar must not pass for an attractor's.
            for (std::uint32_t id = 1; id <= attractors; ++id)
                if (near(shownThere, attractorColour(palette, id - 1), 0))
                    return attractorColour(palette, id - 1);
            // A pixel that shows no attractor has to be exactly the colour of its label, so an
            // error in the cell picture is caught here and does not become the expectation.
            EXPECT_TRUE(near(shownThere, plain, 0)) << k;
            return plain;
        };
        expectCells(renderSvg(dir / "basins.svg"), panel, 1.0, 35, 20, expected, "SVG");
        // The PDF page at the figure's own DPI has the SVG's pixels.
        const double dpi = size.empty() ? 96.0 : 120.0;
        const Image page = renderPdf(dir / "basins.pdf", dpi);
        // The page is measured in points and rendered to whole pixels, so the width may differ by
        // one.
        EXPECT_NEAR(page.width, canvasOf(svg).width, 1.0);
        expectCells(page, panel, 1.0, 35, 20, expected, "PDF");
        expectNothingOutsideTheCanvas(dir / "basins.svg");
    }
}

// A single GCM run draws five figures. For each one the test works out the colours again from the
// numbers in cells.h5 and compares them with the rendering.
TEST_F(MapFigures, GcmFiguresShowTheirQuantityOnTheRamp)
{
    ASSERT_EQ(run({"run", "--model", "duffing", "--method", "gcm", "--samples", "2", "--cells", "24,24", "--quiet",
                   "--out", "g", "--figure", "basins,steps,absorption,time,measure", "--format", "svg,pdf"})
                  .exitCode(),
              0);
    const fs::path dir = directory / "g";
    const fs::path h5 = dir / "cells.h5";
    const auto time = dataset<double>(h5, "expected_absorption_time", H5T_NATIVE_DOUBLE);
    // The ramp covers 0 to 1, so times are divided by the longest one and the slowest cell gets
    // the end of the ramp.
    const double longest = *std::max_element(time.begin(), time.end());
    const auto timeColour = [&](std::size_t k) { return rampColour(time[k] / longest); };
    const std::string timeSvg = contentOf(dir / "time.svg");
    expectCells(renderSvg(dir / "time.svg"), panelOf(timeSvg), 1.0, 24, 24, timeColour, "time");
    expectCells(renderPdf(dir / "time.pdf", 96.0), panelOf(timeSvg), 1.0, 24, 24, timeColour, "time, PDF");

    const auto group = dataset<std::uint32_t>(h5, "group", H5T_NATIVE_UINT32);
    const auto step = dataset<std::uint32_t>(h5, "step", H5T_NATIVE_UINT32);
    std::uint32_t most = 0;
    // Cells in group 0 are drawn in the sink's colour, so their steps must not stretch the scale.
    for (std::size_t k = 0; k < step.size(); ++k)
        if (group[k] != 0)
            most = std::max(most, step[k]);
    const auto stepColour = [&](std::size_t k) {
        // The cast avoids an integer division, which would give 0 for every step below the
        // largest. Step 3 of at most 12 is drawn at 0.25.
        return group[k] == 0 ? sinkColour() : rampColour(static_cast<double>(step[k]) / most);
    };
    expectCells(renderSvg(dir / "steps.svg"), panelOf(contentOf(dir / "steps.svg")), 1.0, 24, 24, stepColour,
                "steps");

    // Absorption into group 1: its own cells black on top; the probability from
    // the stored absorption table of every other cell.
    const auto start = dataset<unsigned long long>(h5, "absorption/row_start", H5T_NATIVE_ULLONG);
    const auto target = dataset<std::uint32_t>(h5, "absorption/group", H5T_NATIVE_UINT32);
    const auto probability = dataset<double>(h5, "absorption/probability", H5T_NATIVE_DOUBLE);
    // Offsets into the list of members: those of group g stand from cell_start[g] up to but not
    // including cell_start[g + 1]. Group 1 therefore lies between entries 1 and 2.
    const auto cellStart = dataset<unsigned long long>(h5, "persistent_groups/cell_start", H5T_NATIVE_ULLONG);
    const auto members = dataset<std::uint32_t>(h5, "persistent_groups/cells", H5T_NATIVE_UINT32);
    // There are 24 * 24 = 576 grid cells, plus entry 0, which is not on the grid. Grid cell k is
    // therefore entry k + 1 here and in the tables of absorption and transitions, while time,
    // group and step are indexed by k itself.
    std::vector<bool> own(577, false);
    for (unsigned long long e = cellStart[1]; e < cellStart[2]; ++e)
        own[members[e]] = true;
    const auto absorptionColour = [&](std::size_t k) {
        // Tested first, because a cell of the group is drawn black whatever the table says about
        // it.
        if (own[k + 1])
            return Rgb{0, 0, 0};
        // The table lists only some groups for a cell. When group 1 is not among them the loop
        // finds nothing and the probability stays 0.
        double p = 0.0;
        for (unsigned long long e = start[k + 1]; e < start[k + 2]; ++e)
            if (target[e] == 1)
                p = probability[e];
        return rampColour(p);
    };
    expectCells(renderSvg(dir / "absorption.svg"), panelOf(contentOf(dir / "absorption.svg")), 1.0, 24, 24,
                absorptionColour, "absorption");

    // The invariant measure of group 1 against a Cesaro average of the chain's
    // own steps from the uniform distribution on the group (any period).
    const auto rowStart = dataset<unsigned long long>(h5, "transitions/row_start", H5T_NATIVE_ULLONG);
    const auto column = dataset<std::uint32_t>(h5, "transitions/column", H5T_NATIVE_UINT32);
    const auto chance = dataset<double>(h5, "transitions/probability", H5T_NATIVE_DOUBLE);
    // `p` is the distribution after the current step, and `mean` collects the average over the
    // steps.
    std::vector<double> p(577, 0.0), mean(577, 0.0);
    // The uniform start gives each member the same share: 0.25 for a group of four cells.
    const double size = static_cast<double>(cellStart[2] - cellStart[1]);
    for (unsigned long long e = cellStart[1]; e < cellStart[2]; ++e)
        p[members[e]] = 1.0 / size;
    // In a periodic group the distribution itself never settles, but its average over the steps
    // does, with an error that shrinks about as 1 / steps. This many steps bring it within the
    // tolerance of the colour comparison.
    const int steps = 4000;
    for (int n = 0; n < steps; ++n) {
        std::vector<double> next(577, 0.0);
        // The loop's condition also tests p[c], so the rows of cells that carry no mass are
        // skipped at once.
        for (std::size_t c = 0; c < 577; ++c)
            for (unsigned long long e = rowStart[c]; e < rowStart[c + 1] && p[c] != 0.0; ++e)
                next[column[e]] += p[c] * chance[e];
        p.swap(next);
        // Added after the swap, so the average covers steps 1 to 4000 and leaves out the uniform
        // start.
        for (std::size_t c = 0; c < 577; ++c)
            mean[c] += p[c] / steps;
    }
    // As with the times, the largest value sets the end of the ramp.
    const double peak = *std::max_element(mean.begin(), mean.end());
    // Cells outside the group carry no measure of it and are drawn in the sink's colour, not at
    // the low end of the ramp.
    const auto measureColour = [&](std::size_t k) { return own[k + 1] ? rampColour(mean[k + 1] / peak) : sinkColour(); };
    expectCells(renderSvg(dir / "measure.svg"), panelOf(contentOf(dir / "measure.svg")), 1.0, 24, 24, measureColour,
                "measure");
    for (const char* kind : {"basins", "steps", "absorption", "time", "measure"})
        expectNothingOutsideTheCanvas(dir / (std::string(kind) + ".svg"));
}

TEST_F(MapFigures, SweepBandsAndLocationsStayOnTheirCanvas)
{
    // The long title is the hard case here: it has to be broken into lines for the margin check
    // below to pass.
    ASSERT_EQ(run({"sweep", "--model", "henon", "--vary", "a=1.0:1.4:0.2", "--cells", "30,30", "--quiet", "--out", "s",
                   "--figure", "bands,locations", "--format", "svg,pdf", "--title",
                   "A title long enough to need more than one line on a canvas this narrow, or it would run off"})
                  .exitCode(),
              0);
    const fs::path dir = directory / "s";
    // The figure "bands" is stored under the name sweep, and "locations" under its own name.
    for (const char* file : {"sweep.svg", "locations.svg", "sweep.pdf", "locations.pdf"})
        EXPECT_TRUE(fs::exists(dir / file)) << file;
    expectNothingOutsideTheCanvas(dir / "sweep.svg");
    expectNothingOutsideTheCanvas(dir / "locations.svg");
    // Redrawn from the sweep's files: the same bytes.
    const std::string title = "A title long enough to need more than one line on a canvas this narrow, or it would run off";
    // The path after -o is relative to the working directory, so b.svg lands beside "s" and not in
    // it. The title has to be given again for the bytes to agree.
    ASSERT_EQ(run({"figure", "s", "--figure", "bands", "--title", title, "-o", "b.svg"}).exitCode(), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole figures.
    EXPECT_TRUE(contentOf(dir / "sweep.svg") == contentOf(directory / "b.svg"));
    // The lowest band at the first run is the first continued attractor's colour.
    const json sweep = json::parse(contentOf(dir / "sweep.json"));
    const json& first = sweep.at("runs").at(0).at("attractors");
    // Guards the at(0) calls below, which would throw on an empty list.
    ASSERT_FALSE(first.empty());
    const std::string svg = contentOf(dir / "sweep.svg");
    std::smatch m;
    // The plot's frame is recognised by its style, an unfilled rectangle with this stroke; the
    // coloured bands are filled.
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("<rect x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\" "
                                                     "height=\"([0-9.]+)\" fill=\"none\" stroke=\"#333333\"")));
    const Box plot{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
    const std::uint32_t id = first.at(0).at("id").get<std::uint32_t>();
    const double fraction = first.at(0).at("basin_fraction").get<double>();
    // A thinner band would leave too little room around the sampled point.
    ASSERT_GT(fraction, 0.05);
    const Image image = renderSvg(dir / "sweep.svg");
    // Samples the middle of the lowest band, 2 pixels inside the left edge to stay clear of the
    // frame. For a fraction of 0.4 and a plot 300 high, the band is 120 high and the point lies
    // 300 * 0.8 = 240 below the top.
    const Rgb seen = image.at(plot.x + 2, plot.y + plot.height * (1.0 - fraction / 2));
    // Identifiers start at 1 and palette entries at 0.
    EXPECT_TRUE(near(seen, basinColour(defaultPalette(), id - 1))) << text(seen);
}

TEST_F(MapFigures, TheFigureCommandRedrawsTheRunsOwnFiguresByteForByte)
{
    // Kept in one list because the run and the redrawing must get the same options; a single
    // difference would change the bytes.
    const std::vector<std::string> style{"--palette", "tableau", "--size", "18x10cm", "--dpi", "150", "--title",
                                         "Basins", "--xlabel", "position", "--font-size", "14"};
    std::vector<std::string> args{"run", "--model", "duffing", "--method", "gcm", "--samples", "2", "--cells",
                                  "20,20", "--quiet", "--out", "d", "--figure", "basins,time", "--format",
                                  "svg,png,pdf"};
    args.insert(args.end(), style.begin(), style.end());
    ASSERT_EQ(run(args).exitCode(), 0);
    const fs::path dir = directory / "d";
    // One figure to redraw: its name for --figure, the file the run wrote, and the file to write
    // now.
    struct Case {
        const char* kind;
        const char* file;
        const char* output;
    };
    // The PNG of the basins figure is called basins-figure.png, because basins.png is the picture
    // with one pixel per cell.
    for (const Case& c : {Case{"basins", "basins.svg", "b.svg"}, Case{"basins", "basins.pdf", "b.pdf"},
                          Case{"basins", "basins-figure.png", "b.png"}, Case{"time", "time.svg", "t.svg"}}) {
        // No format is given, so the extension of the -o name has to select it.
        std::vector<std::string> redraw{"figure", "d", "--figure", c.kind, "-o", c.output};
        redraw.insert(redraw.end(), style.begin(), style.end());
        const test::ProgramResult r = run(redraw);
        ASSERT_EQ(r.exitCode(), 0) << r.errors;
        EXPECT_TRUE(contentOf(dir / c.file) == contentOf(directory / c.output)) << c.file;
    }
    // Into the directory: the same files again; without options, the default figure.
    const std::string picture = contentOf(dir / "basins.png");
    const std::string figure = contentOf(dir / "basins.svg");
    // Without --figure and -o the command writes the default figure into the run's own directory,
    // over the files read just before. The old contents must therefore be taken first.
    std::vector<std::string> again{"figure", "d"};
    again.insert(again.end(), style.begin(), style.end());
    ASSERT_EQ(run(again).exitCode(), 0);
    EXPECT_TRUE(contentOf(dir / "basins.png") == picture);
    EXPECT_TRUE(contentOf(dir / "basins.svg") == figure);
    // None of the earlier style options are remembered: the title goes back to the default one
    // with the model's name and parameters.
    ASSERT_EQ(run({"figure", "d"}).exitCode(), 0);
    EXPECT_NE(contentOf(dir / "basins.svg").find("duffing: ω = "), std::string::npos);
    EXPECT_FALSE(contentOf(dir / "basins.png") == picture);  // the default palette
}

TEST_F(MapFigures, FilesOfTheFirstFormatAreDrawnByTheirCellGroups)
{
    // Written before runs kept the attractors of the dynamics: each basin is its group's.
    for (const char* method : {"scm", "gcm"}) {
        SCOPED_TRACE(method);
        const fs::path dir = directory / method;
        fs::create_directories(dir);
        const fs::path fixtures = fs::path(TESSARA_SOURCE_DIR) / "tests" / "io" / "fixtures";
        // The fixtures are copied under the names the command looks for in a run's directory,
        // which also keeps the originals untouched.
        fs::copy_file(fixtures / (std::string(method) + "-v1.h5"), dir / "cells.h5");
        fs::copy_file(fixtures / (std::string(method) + "-v1.json"), dir / "summary.json");
        const test::ProgramResult r = run({"figure", method, "--figure", "basins,steps"});
        ASSERT_EQ(r.exitCode(), 0) << r.errors;
        EXPECT_TRUE(fs::exists(dir / "steps.svg"));
        std::uint32_t w = 0, h = 0;
        const std::vector<Rgb> pixels = decodePng(contentOf(dir / "basins.png"), w, h);
        // For the GCM files it is enough that both figures are drawn and the picture decodes. The
        // comparison cell by cell below is made for the simple-mapping files alone.
        if (std::string(method) == "gcm")
            continue;
        const auto group = dataset<std::uint32_t>(dir / "cells.h5", "group", H5T_NATIVE_UINT32);
        const auto step = dataset<std::uint32_t>(dir / "cells.h5", "step", H5T_NATIVE_UINT32);
        // One pixel per cell; an ASSERT, as the loop below indexes the pixels by cell number.
        ASSERT_EQ(pixels.size(), group.size());
        for (std::size_t k = 0; k < group.size(); ++k) {
            // Group 0 is the sink. In the other groups, step 0 marks the cells of the attractor
            // itself, and a higher step a cell of its basin.
            const Rgb want = group[k] == 0  ? sinkColour()
                             : step[k] == 0 ? attractorColour(defaultPalette(), group[k] - 1)
                                            : basinColour(defaultPalette(), group[k] - 1);
            // Turns a cell number, counted from the bottom row, into a pixel index counted from
            // the top. In a picture 4 wide and 3 high, cell 0 is pixel (3 - 1 - 0) * 4 + 0 = 8.
            EXPECT_TRUE(near(pixels[(h - 1 - k / w) * w + k % w], want, 0)) << k;
        }
    }
}

TEST_F(MapFigures, BadFigureRequestsExitTwoAndWriteNothing)
{
    ASSERT_EQ(run({"run", "--model", "henon", "--cells", "20,20", "--quiet", "--out", "h"}).exitCode(), 0);
    // A plain file where the case with "blocker/x.svg" needs a directory, so the output path
    // cannot be created.
    test::writeFile(directory / "blocker", "a file\n");
    // Taken once before the loop; the cases share this run, and each must leave the listing as it
    // was.
    const std::vector<std::string> before = test::listing(directory / "h");
    // The arguments to try and the full text of the complaint, without the program's name in front
    // and the line break at the end.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"figure", "h", "--figure", "pie"},
         "Unknown figure 'pie'; valid figures: basins, steps, absorption, time, measure, bands, locations"},
        {{"figure", "h", "--palette", "rainbow"},
         "Unknown palette 'rainbow'; valid palettes: distinct, okabe-ito, tableau, category10"},
        {{"figure", "h", "--size", "0x300"}, "--size must give from 1 to 100000 pixels each way, got '0x300'"},
        {{"figure", "h", "--format", "gif"}, "Unknown figure format 'gif'; valid formats: svg, png, pdf"},
        {{"figure", "h", "--figure", "absorption"}, "The figure 'absorption' needs a GCM run; h is an SCM run"},
        {{"figure", "h", "--figure", "bands"}, "The figure 'bands' is not one of a run; h gives basins, steps, absorption, time, measure"},
        {{"figure", "h", "--axes", "1,3"}, "--axes names a state variable beyond the grid's 2"},
        {{"figure", "h", "--size", "40x40"}, "Cannot draw the figure basins: a canvas of 40.00 x 40.00 pixels is too small for the figure's labels"},
        {{"figure", "h", "-o", "blocker/x.svg"}, "Cannot write blocker/x.svg: blocker is not a directory"},
        {{"figure", "h", "--figure", "basins,steps", "-o", "x.svg"},
         "--output writes one figure: give at most one --figure and one --format"},
        {{"figure", "nowhere"}, "No run or sweep in nowhere: it is not a directory"},
        {{"run", "--model", "henon", "--figure", "time"}, "The figure 'time' needs --method gcm"},
    };
    for (const auto& c : cases) {
        const test::ProgramResult r = run(c.args);
        EXPECT_EQ(r.exitCode(), 2) << c.args[1];
        // The whole error output is compared, so a second line or a changed list of valid names
        // fails too.
        EXPECT_EQ(r.errors, "tessara-map: " + c.message + "\n");
        EXPECT_EQ(test::listing(directory / "h"), before);
        // Two of the cases name an x.svg as output; this covers the one that would land directly
        // in the working directory.
        EXPECT_FALSE(fs::exists(directory / "x.svg"));
    }
}

}  // namespace
}  // namespace tessara
