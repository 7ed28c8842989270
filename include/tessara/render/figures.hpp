/// @file
/// Figures of results: cell pictures as PNG; the annotated panel and sweep figures as SVG, PNG or PDF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tessara/render/colour.hpp>
#include <tessara/render/palette.hpp>

namespace tessara {

/// What each cell of a 2-D view shows, in image order (the top row first, see
/// viewCells): the 1-based number of its basin in table order (0: the sink's
/// basin, or no group), whether it is an attractor cell, and whether its fate is
/// uncertain (a GCM cell that can end in more than one group).
struct BasinPicture {
    std::uint32_t cellsX = 0;          ///< cells per row
    std::uint32_t cellsY = 0;          ///< rows
    std::vector<std::uint32_t> basin;  ///< per cell: its basin's number, 0 the sink's
    std::vector<std::uint8_t> attractor;  ///< 1 for an attractor cell; may be empty
    std::vector<std::uint8_t> uncertain;  ///< 1 for a cell of uncertain fate; may be empty
};

/// One colour per cell: the attractor colour for an attractor cell,
/// uncertainColour for an uncertain cell, the sink's tone for basin 0, else the basin's.
std::vector<Rgb> basinPixels(const BasinPicture& picture, const Palette& palette = defaultPalette());
/// The colour basinPixels gives one cell of `basin` (0: the sink's), an
/// attractor cell or not, of uncertain fate or not.
Rgb basinCellColour(std::uint32_t basin, bool attractor, bool uncertain, const Palette& palette = defaultPalette());
/// One colour per cell of a continuous quantity on the ramp, lo to hi; NaN
/// (no value, for example the sink's basin) in the sink's tone.
std::vector<Rgb> rampPixels(const std::vector<double>& values, double lo, double hi);

/// The longest side, in pixels, of the cell picture an SVG figure embeds; larger
/// grids are shown downsampled by majority (one pixel per cell stays in the PNG).
constexpr std::uint32_t kSvgPictureMaxSide = 2000;

/// A picture of at most maxSide pixels on its longer side: blocks of f x f
/// pixels (f the smallest factor that fits; blocks at the right and bottom
/// edges may be smaller) become one pixel of the colour most of the block
/// has, a tie going to the colour met first in the block's rows. A picture
/// that fits comes back as a copy. width and height are updated.
std::vector<Rgb> majorityDownsampled(const std::vector<Rgb>& pixels, std::uint32_t& width, std::uint32_t& height,
                                     std::uint32_t maxSide);

/// The longest side, in pixels, of a cell picture written one pixel per cell
/// (basins.png); larger grids are written downsampled by majority.
constexpr std::uint32_t kPngPictureMaxSide = 16384;

/// A picture of at most 256 colours as one palette index per pixel: a basin
/// picture in a third of the memory of its colours.
struct IndexedPicture {
    std::uint32_t width = 0;           ///< pixels per row
    std::uint32_t height = 0;          ///< rows
    std::vector<std::uint8_t> index;   ///< per pixel, image order: its colour in `colours`
    std::vector<Rgb> colours;          ///< at most 256
};

/// The pixels of a picture indexed, its colours in order of first appearance;
/// false (and `picture` incomplete) when it has more than 256 colours.
bool indexedPicture(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height, IndexedPicture& picture);
/// The colour of every pixel.
std::vector<Rgb> pixelsOf(const IndexedPicture& picture);
/// majorityDownsampled of the indexed pixels: the same picture as downsampling
/// its colours when each colour is listed once (as indexedPicture lists them).
IndexedPicture majorityDownsampled(const IndexedPicture& picture, std::uint32_t maxSide);

/// A lossless 8-bit RGB PNG of width x height pixels, rows from the top. Throws
/// std::runtime_error if libpng fails.
std::string encodePng(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height);
/// The same PNG as encodePng of the picture's colours, byte for byte. Throws
/// std::invalid_argument for an index past the colours or a size that does not fit.
std::string encodePng(const IndexedPicture& picture);
/// The pixels of a PNG made by encodePng (or any 8-bit RGB PNG); throws std::runtime_error.
std::vector<Rgb> decodePng(const std::string& png, std::uint32_t& width, std::uint32_t& height);

std::string base64(const std::string& bytes);     ///< the bytes in base64 (RFC 4648), padded
std::string xmlEscaped(const std::string& text);  ///< the text with `&`, `<`, `>` and `"` escaped for XML

/// "Nice" ticks for an axis from lo to hi: multiples of 1, 2 or 5 times a power
/// of ten, about `count` of them, all inside [lo, hi] (Heckbert, Graphics Gems, 1990).
std::vector<double> niceTicks(double lo, double hi, int count = 5);
/// A tick label with as many decimals as the tick spacing needs.
std::string tickLabel(double value, double spacing);

/// A state variable's name as an axis label: a Greek letter's name (phi, omega,
/// Theta, ...), alone or followed by digits, becomes the letter with subscript
/// digits ("theta1" -> "θ₁"); any other name stays as it is.
std::string axisLabel(const std::string& name);
/// The shortest text that reads back as the same double ("1.4", "0.1", "1e-07").
std::string exactNumber(double value);

/// Size, labels and palette of a figure; the same for every kind.
struct FigureStyle {
    double width = 0.0;   ///< canvas in pixels; 0: fitted around a panel of 480 pixels on its longer side
    double height = 0.0;  ///< canvas in pixels; 0: as width
    double dpi = 96.0;    ///< pixels per inch: the page size of a PDF
    double fontSize = 12.0;  ///< in pixels
    /// The panel fills the space left by the labels instead of keeping the box's aspect.
    bool stretch = false;
    std::string title;     ///< replaces the figure's own title when not empty
    /// @{
    std::string xLabel;    ///< replaces the axis labels when not empty
    std::string yLabel;
    /// @}
};

/// One entry of a figure's legend: a colour swatch and its label.
struct LegendEntry {
    std::string label;  ///< "#1  period 2  43.1 %"
    Rgb colour;         ///< of the swatch
    bool marked = false;  ///< draws a small square of markColour inside the swatch
    Rgb markColour;       ///< of that square
};

/// Cells drawn on top of the picture at a visible size (at least 3 pixels, or
/// the cell's size if larger), so that attractors show at any grid size: the
/// column and row (from the bottom) of each cell in the view.
struct CellMarks {
    Rgb colour;                         ///< of the marks
    std::vector<std::uint32_t> column;  ///< per cell, from the left
    std::vector<std::uint32_t> row;     ///< per cell, from the bottom
};

/// A colour bar for a continuous quantity drawn with the ramp.
struct ColourBar {
    bool shown = false;  ///< whether the figure has one
    /// @{
    /// The values at the bottom and top of the ramp.
    double lo = 0.0, hi = 1.0;
    /// @}
    std::string label;   ///< beside the bar
};

/// A figure of one 2-D view: the cell picture embedded losslessly as a PNG over
/// the box, axes in state coordinates, a title that wraps between its parts, and
/// outside the panel the legend and the colour bar.
struct PanelFigure {
    std::vector<Rgb> pixels;  ///< image order, cellsX x cellsY (or pixelsX x pixelsY)
    std::uint32_t cellsX = 0;  ///< cells per row
    std::uint32_t cellsY = 0;  ///< rows
    /// The picture's size when it is not one pixel per cell, for example one
    /// downsampled already (0: cellsX x cellsY).
    std::uint32_t pixelsX = 0;
    std::uint32_t pixelsY = 0;  ///< see pixelsX
    /// @{
    /// The box the picture covers, in state coordinates.
    double xMin = 0.0, xMax = 1.0, yMin = 0.0, yMax = 1.0;
    /// @}
    std::string xName;  ///< the horizontal state variable's name
    std::string yName;  ///< the vertical state variable's name
    /// Parts, joined by ", ", broken between parts (or words) where too long.
    std::vector<std::string> title;
    std::string subtitle;             ///< a line under the title
    std::vector<LegendEntry> legend;  ///< outside the panel
    std::vector<CellMarks> marks;     ///< drawn over the picture
    ColourBar bar;                    ///< for a continuous quantity
};
/// Throws std::invalid_argument for a canvas too small to hold the labels.
std::string panelSvg(const PanelFigure& figure, const FigureStyle& style = {});

/// The sweep's basin fractions: per run (x, the varied parameter's value) the
/// fractions of the continued attractors stacked bottom up in id order, the rest
/// up to 1 being the sink's; where `lower` and `upper` are given (per run), an
/// error bar on the band's top edge.
struct SweepBand {
    std::uint32_t id = 0;          ///< the continued attractor's id
    std::vector<double> fraction;  ///< per run, 0 where the attractor does not exist
    /// @{
    std::vector<double> lower;     ///< optional bounds of the fraction, per run
    std::vector<double> upper;
    /// @}
};
/// The basin fractions over a sweep, one band per continued attractor.
struct SweepFigure {
    std::vector<double> x;           ///< the varied parameter's value per run
    std::string xName;               ///< the varied parameter's name
    std::vector<std::string> title;  ///< parts, as PanelFigure's
    std::vector<SweepBand> bands;    ///< in id order
};
/// The sweep figure as SVG.
std::string sweepSvg(const SweepFigure& figure, const Palette& palette = defaultPalette(), const FigureStyle& style = {});

/// Attractor locations over a sweep: per continued attractor, one point (x, y)
/// per run it exists in, y being a coordinate of its centroid.
struct LocationSeries {
    std::uint32_t id = 0;   ///< the continued attractor's id
    std::vector<double> x;  ///< the varied parameter's value per point
    std::vector<double> y;  ///< the centroid's coordinate per point
};
/// The locations of the continued attractors over a sweep.
struct LocationFigure {
    std::string xName;  ///< the varied parameter's name
    std::string yName;  ///< the coordinate's name
    /// @{
    double yMin = 0.0, yMax = 1.0;  ///< the box along that coordinate
    /// @}
    std::vector<std::string> title;      ///< parts, as PanelFigure's
    std::vector<LocationSeries> series;  ///< one per continued attractor
};
/// The location figure as SVG.
std::string locationSvg(const LocationFigure& figure, const Palette& palette = defaultPalette(),
                        const FigureStyle& style = {});

/// The file formats of a figure.
enum class FigureFormat { svg, png, pdf };
/// The figure in the format: the SVG text itself, or rendered by librsvg through
/// cairo: a PNG of the canvas' pixels, a PDF page of the canvas at the style's
/// DPI with the picture embedded losslessly. Throws std::runtime_error.
std::string renderedFigure(const std::string& svg, FigureFormat format, double dpi = 96.0);

}  // namespace tessara
