// Basin pictures as PNG, the annotated SVG figure of a run, and the sweep's band plot.
#include <tessara/render/figures.hpp>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace tessara {

namespace {

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Heckbert's nice number: 1, 2, 5 or 10 times a power of ten near x, rounded or not less than x.
double niceNumber(double x, bool round)
{
    const double exponent = std::floor(std::log10(x));
    const double fraction = x / std::pow(10.0, exponent);
    double nice;
    if (round)
        nice = fraction < 1.5 ? 1.0 : fraction < 3.0 ? 2.0 : fraction < 7.0 ? 5.0 : 10.0;
    else
        nice = fraction <= 1.0 ? 1.0 : fraction <= 2.0 ? 2.0 : fraction <= 5.0 ? 5.0 : 10.0;
    return nice * std::pow(10.0, exponent);
}

const char* kFont = "font-family=\"DejaVu Sans, Arial, sans-serif\"";

}  // namespace

std::vector<Rgb> cellPixels(const std::vector<Rgb>& cellColours, std::uint32_t cellsX, std::uint32_t cellsY)
{
    const std::size_t nx = cellsX;
    const std::size_t ny = cellsY;
    std::vector<Rgb> pixels(nx * ny);
    for (std::size_t j = 0; j < ny; ++j)
        std::copy_n(cellColours.begin() + static_cast<std::ptrdiff_t>(j * nx), nx,
                    pixels.begin() + static_cast<std::ptrdiff_t>((ny - 1 - j) * nx));
    return pixels;
}

std::vector<Rgb> basinPixels(const BasinPicture& picture, const Palette& palette)
{
    std::vector<Rgb> colours(picture.basin.size());
    for (std::size_t cell = 0; cell < colours.size(); ++cell) {
        const std::uint32_t basin = picture.basin[cell];
        if (basin == 0)
            colours[cell] = sinkColour();
        else if (!picture.attractor.empty() && picture.attractor[cell] != 0)
            colours[cell] = attractorColour(palette, basin - 1);
        else
            colours[cell] = basinColour(palette, basin - 1);
    }
    return cellPixels(colours, picture.cellsX, picture.cellsY);
}

std::string encodePng(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height)
{
    // A picture of at most 256 colours, as basin pictures are, is stored as
    // palette indices: a third of the bytes to compress.
    std::vector<std::uint8_t> colormap;
    std::vector<std::uint8_t> indices(pixels.size());
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    std::uint32_t previous = UINT32_MAX;
    std::uint8_t previousIndex = 0;
    for (std::size_t k = 0; k < pixels.size() && colormap.size() <= 3 * 256; ++k) {
        const Rgb c = pixels[k];
        const std::uint32_t key = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
        if (key != previous) {
            const auto found = index.find(key);
            if (found != index.end()) {
                previousIndex = found->second;
            } else {
                previousIndex = static_cast<std::uint8_t>(colormap.size() / 3);
                index.emplace(key, previousIndex);
                colormap.insert(colormap.end(), {c.r, c.g, c.b});
            }
            previous = key;
        }
        indices[k] = previousIndex;
    }
    const bool paletted = colormap.size() <= 3 * 256;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.flags = PNG_IMAGE_FLAG_FAST;
    image.format = paletted ? PNG_FORMAT_RGB_COLORMAP : PNG_FORMAT_RGB;
    image.colormap_entries = paletted ? static_cast<png_uint_32>(colormap.size() / 3) : 0;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::string png(size, '\0');
    const bool written = paletted ? png_image_write_to_memory(&image, png.data(), &size, 0, indices.data(), 0,
                                                              colormap.data())
                                  : png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0,
                                                              nullptr);
    if (!written)
        throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    png.resize(size);
    return png;
}

std::vector<Rgb> decodePng(const std::string& png, std::uint32_t& width, std::uint32_t& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        throw std::runtime_error(std::string("PNG decoding failed: ") + image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<Rgb> pixels(static_cast<std::size_t>(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error(std::string("PNG decoding failed: ") + image.message);
    }
    width = image.width;
    height = image.height;
    return pixels;
}

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    std::size_t k = 0;
    for (; k + 2 < bytes.size(); k += 3) {
        const unsigned v = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
        text += digits[v >> 18];
        text += digits[(v >> 12) & 63];
        text += digits[(v >> 6) & 63];
        text += digits[v & 63];
    }
    if (k < bytes.size()) {
        const bool two = k + 1 < bytes.size();
        const unsigned v = byte(k) << 16 | (two ? byte(k + 1) << 8 : 0u);
        text += digits[v >> 18];
        text += digits[(v >> 12) & 63];
        text += two ? digits[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::vector<double> niceTicks(double lo, double hi, int count)
{
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return {lo};
    const double range = niceNumber(hi - lo, false);
    const double spacing = niceNumber(range / std::max(1, count - 1), true);
    const double first = std::ceil(lo / spacing - 1e-9);
    const double last = std::floor(hi / spacing + 1e-9);
    std::vector<double> ticks;
    for (double k = first; k <= last; k += 1.0) {
        const double t = k * spacing;
        ticks.push_back(std::abs(t) < 1e-12 * spacing ? 0.0 : t);
    }
    return ticks;
}

std::string tickLabel(double value, double spacing)
{
    const int decimals = spacing > 0.0 ? std::max(0, static_cast<int>(-std::floor(std::log10(spacing) + 1e-9))) : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string label = text;
    if (label.find_first_not_of("-0.") == std::string::npos)
        label = label.substr(label[0] == '-' ? 1 : 0);
    return label;
}

std::string xmlEscaped(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

namespace {

// Ticks, labels and names of a plot area's two axes.
void drawAxes(std::ostringstream& svg, double x0, double y0, double pw, double ph, double xMin, double xMax,
              double yMin, double yMax, const std::string& xName, const std::string& yName)
{
    svg << "<rect x=\"" << number(x0) << "\" y=\"" << number(y0) << "\" width=\"" << number(pw)
        << "\" height=\"" << number(ph) << "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
    const std::vector<double> xs = niceTicks(xMin, xMax);
    const double xSpacing = xs.size() > 1 ? xs[1] - xs[0] : 1.0;
    for (double t : xs) {
        const double px = x0 + (t - xMin) / (xMax - xMin) * pw;
        svg << "<line x1=\"" << number(px) << "\" y1=\"" << number(y0 + ph) << "\" x2=\"" << number(px)
            << "\" y2=\"" << number(y0 + ph + 5) << "\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << number(px) << "\" y=\"" << number(y0 + ph + 19) << "\" " << kFont
            << " font-size=\"12\" text-anchor=\"middle\">" << tickLabel(t, xSpacing) << "</text>\n";
    }
    const std::vector<double> ys = niceTicks(yMin, yMax);
    const double ySpacing = ys.size() > 1 ? ys[1] - ys[0] : 1.0;
    for (double t : ys) {
        const double py = y0 + ph - (t - yMin) / (yMax - yMin) * ph;
        svg << "<line x1=\"" << number(x0 - 5) << "\" y1=\"" << number(py) << "\" x2=\"" << number(x0)
            << "\" y2=\"" << number(py) << "\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << number(x0 - 8) << "\" y=\"" << number(py + 4) << "\" " << kFont
            << " font-size=\"12\" text-anchor=\"end\">" << tickLabel(t, ySpacing) << "</text>\n";
    }
    svg << "<text x=\"" << number(x0 + pw / 2) << "\" y=\"" << number(y0 + ph + 40) << "\" " << kFont
        << " font-size=\"14\" font-style=\"italic\" text-anchor=\"middle\">" << xmlEscaped(xName) << "</text>\n";
    svg << "<text transform=\"translate(" << number(x0 - 52) << " " << number(y0 + ph / 2) << ") rotate(-90)\" "
        << kFont << " font-size=\"14\" font-style=\"italic\" text-anchor=\"middle\">" << xmlEscaped(yName)
        << "</text>\n";
}

// The first `shown` entries; a last line points to the file that lists the others.
void drawLegend(std::ostringstream& svg, double x, double y, const std::vector<LegendEntry>& entries,
                std::size_t shown, const char* allListedIn)
{
    for (std::size_t k = 0; k < shown && k < entries.size(); ++k) {
        const double row = y + 22.0 * static_cast<double>(k);
        svg << "<rect x=\"" << number(x) << "\" y=\"" << number(row - 11) << "\" width=\"16\" height=\"14\" fill=\""
            << hexColour(entries[k].colour) << "\" stroke=\"#555555\" stroke-width=\"0.5\"/>\n";
        if (entries[k].marked)
            svg << "<rect x=\"" << number(x + 5) << "\" y=\"" << number(row - 7) << "\" width=\"6\" height=\"6\" fill=\""
                << hexColour(entries[k].markColour) << "\"/>\n";
        svg << "<text x=\"" << number(x + 24) << "\" y=\"" << number(row + 1) << "\" " << kFont
            << " font-size=\"12\" xml:space=\"preserve\">" << xmlEscaped(entries[k].label) << "</text>\n";
    }
    if (entries.size() > shown)
        svg << "<text x=\"" << number(x) << "\" y=\"" << number(y + 22.0 * static_cast<double>(shown) + 1) << "\" "
            << kFont << " font-size=\"12\">and " << entries.size() - shown << " more (" << allListedIn << ")</text>\n";
}

}  // namespace

std::string basinSvg(const BasinFigure& figure)
{
    const double side = 480.0;
    const double longest = std::max(figure.cellsX, figure.cellsY);
    const double pw = std::max(60.0, std::round(side * figure.cellsX / longest));
    const double ph = std::max(60.0, std::round(side * figure.cellsY / longest));
    const double x0 = 80.0, y0 = 64.0;
    const std::size_t maxLegend = 20;
    const std::size_t shown = std::min(figure.legend.size(), maxLegend);
    const double legendRows = static_cast<double>(shown + (figure.legend.size() > shown ? 1 : 0));
    const double width = x0 + pw + 30.0 + 250.0;
    const double height = std::max(y0 + ph + 56.0, y0 + 22.0 * legendRows + 20.0);

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\""
        << width << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << number(x0) << "\" y=\"24\" " << kFont << " font-size=\"16\" font-weight=\"bold\">"
        << xmlEscaped(figure.title) << "</text>\n"
        << "<text x=\"" << number(x0) << "\" y=\"44\" " << kFont << " font-size=\"12\">"
        << xmlEscaped(figure.subtitle) << "</text>\n"
        << "<image x=\"" << number(x0) << "\" y=\"" << number(y0) << "\" width=\"" << number(pw) << "\" height=\""
        << number(ph) << "\" preserveAspectRatio=\"none\" image-rendering=\"optimizeSpeed\""
        << " style=\"image-rendering:pixelated\" xlink:href=\"data:image/png;base64," << base64(figure.png)
        << "\"/>\n";
    drawAxes(svg, x0, y0, pw, ph, figure.xMin, figure.xMax, figure.yMin, figure.yMax, figure.xName, figure.yName);
    drawLegend(svg, x0 + pw + 30.0, y0 + 11.0, figure.legend, shown, "summary.json");
    svg << "</svg>\n";
    return svg.str();
}

std::string sweepSvg(const SweepFigure& figure)
{
    const double pw = 560.0, ph = 320.0, x0 = 80.0, y0 = 50.0;
    const std::size_t runs = figure.x.size();
    double xMin = runs ? *std::min_element(figure.x.begin(), figure.x.end()) : 0.0;
    double xMax = runs ? *std::max_element(figure.x.begin(), figure.x.end()) : 1.0;
    if (!(xMax > xMin)) {
        const double pad = std::max(0.5, std::abs(xMin) * 0.1);
        xMin -= pad;
        xMax += pad;
    }
    std::vector<LegendEntry> legend;
    for (const SweepBand& band : figure.bands)
        legend.push_back({"#" + std::to_string(band.id), basinColour(defaultPalette(), band.id - 1), false, {}});
    legend.push_back({"sink", sinkColour(), false, {}});
    const std::size_t shown = std::min<std::size_t>(legend.size(), 14);
    const double width = x0 + pw + 30.0 + 160.0;
    const double height = std::max(y0 + ph + 56.0, y0 + 22.0 * static_cast<double>(shown + 1) + 20.0);

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << number(x0) << "\" y=\"28\" " << kFont << " font-size=\"16\" font-weight=\"bold\">"
        << xmlEscaped(figure.title) << "</text>\n";
    const auto px = [&](double x) { return x0 + (x - xMin) / (xMax - xMin) * pw; };
    const auto py = [&](double f) { return y0 + ph - f * ph; };
    std::vector<double> below(runs, 0.0);
    const auto band = [&](const std::vector<double>& fraction, Rgb colour) {
        std::vector<double> above(runs);
        for (std::size_t r = 0; r < runs; ++r)
            above[r] = std::min(1.0, below[r] + fraction[r]);
        svg << "<polygon fill=\"" << hexColour(colour) << "\" stroke=\"" << hexColour(colour)
            << "\" stroke-width=\"0.5\" points=\"";
        if (runs == 1) {
            svg << number(px(xMin)) << "," << number(py(above[0])) << " " << number(px(xMax)) << ","
                << number(py(above[0])) << " " << number(px(xMax)) << "," << number(py(below[0])) << " "
                << number(px(xMin)) << "," << number(py(below[0]));
        } else {
            for (std::size_t r = 0; r < runs; ++r)
                svg << number(px(figure.x[r])) << "," << number(py(above[r])) << " ";
            for (std::size_t r = runs; r-- > 0;)
                svg << number(px(figure.x[r])) << "," << number(py(below[r])) << (r ? " " : "");
        }
        svg << "\"/>\n";
        below = above;
    };
    for (const SweepBand& b : figure.bands)
        band(b.fraction, basinColour(defaultPalette(), b.id - 1));
    std::vector<double> rest(runs);
    for (std::size_t r = 0; r < runs; ++r)
        rest[r] = std::max(0.0, 1.0 - below[r]);
    band(rest, sinkColour());
    drawAxes(svg, x0, y0, pw, ph, xMin, xMax, 0.0, 1.0, figure.xName, "basin fraction");
    drawLegend(svg, x0 + pw + 30.0, y0 + 11.0, legend, shown, "sweep.json");
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace tessara
