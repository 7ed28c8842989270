// Figures of results: basin pictures as PNG, the annotated SVG figure, and the sweep's band plot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tessara/render/colour.hpp>
#include <tessara/render/palette.hpp>

namespace tessara {

// What each cell of a two-dimensional grid shows: the 1-based number of its
// basin in table order (0: the sink's basin, or no group), and whether it is an
// attractor cell. Cells in index order, cell (i, j) at i + j * cellsX, the sink
// record not included.
struct BasinPicture {
    std::uint32_t cellsX = 0;
    std::uint32_t cellsY = 0;
    std::vector<std::uint32_t> basin;
    std::vector<std::uint8_t> attractor;  // 1 for an attractor cell
};

// RGB pixels, one per cell, row 0 at the top: the state axis y points upward.
std::vector<Rgb> basinPixels(const BasinPicture& picture, const Palette& palette = defaultPalette());
// The same layout for colours given per cell (cell (i, j) at i + j * cellsX).
std::vector<Rgb> cellPixels(const std::vector<Rgb>& cellColours, std::uint32_t cellsX, std::uint32_t cellsY);

// A lossless 8-bit RGB PNG of width x height pixels, rows from the top. Throws
// std::runtime_error if libpng fails.
std::string encodePng(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height);
// The pixels of a PNG made by encodePng (or any 8-bit RGB PNG); throws std::runtime_error.
std::vector<Rgb> decodePng(const std::string& png, std::uint32_t& width, std::uint32_t& height);

std::string base64(const std::string& bytes);

// "Nice" ticks for an axis from lo to hi: multiples of 1, 2 or 5 times a power
// of ten, about `count` of them, all inside [lo, hi] (Heckbert, Graphics Gems, 1990).
std::vector<double> niceTicks(double lo, double hi, int count = 5);
// A tick label with as many decimals as the tick spacing needs.
std::string tickLabel(double value, double spacing);

struct LegendEntry {
    std::string label;  // "#1  period 2  43.1 %"
    Rgb colour;
    bool marked = false;  // draws a small square of markColour inside the swatch
    Rgb markColour;
};

// The figure of one run: the PNG embedded as a data URI over the box, axes in
// state coordinates with ticks and the state variables' names, the legend and a title.
struct BasinFigure {
    std::string png;  // encoded
    std::uint32_t cellsX = 0;
    std::uint32_t cellsY = 0;
    double xMin = 0.0, xMax = 1.0, yMin = 0.0, yMax = 1.0;
    std::string xName;
    std::string yName;
    std::string title;
    std::string subtitle;
    std::vector<LegendEntry> legend;
};
std::string basinSvg(const BasinFigure& figure);

// The sweep's plot: per run (x, the varied parameter's value) the basin
// fractions of the continued attractors stacked bottom up in id order, the rest
// up to 1 being the sink's.
struct SweepBand {
    std::uint32_t id = 0;
    std::vector<double> fraction;  // per run, 0 where the attractor does not exist
};
struct SweepFigure {
    std::vector<double> x;
    std::string xName;
    std::string title;
    std::vector<SweepBand> bands;
};
std::string sweepSvg(const SweepFigure& figure);

std::string xmlEscaped(const std::string& text);

}  // namespace tessara
