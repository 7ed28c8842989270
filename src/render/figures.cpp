// Cell pictures as PNG, and the panel and sweep figures as SVG.
#include <tessara/render/figures.hpp>

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <stdexcept>
#include <unordered_map>

namespace tessara {

namespace {

// Two decimals are enough for canvas coordinates, so 3.14159 becomes "3.14" and the SVG stays
// short. Text over 31 characters is cut by snprintf rather than written past the buffer.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Heckbert's nice number: 1, 2, 5 or 10 times a power of ten near x, rounded or not less than x.
double niceNumber(double x, bool round)
{
    // Needs x > 0, since the logarithm splits x into a power of ten and a fraction from 1 to 10.
    // For x = 23 the exponent is 1 and the fraction 2.3, so rounding gives 20 while the other mode
    // gives 50.
    const double exponent = std::floor(std::log10(x));
    const double fraction = x / std::pow(10.0, exponent);
    double nice;
    if (round)
        nice = fraction < 1.5 ? 1.0 : fraction < 3.0 ? 2.0 : fraction < 7.0 ? 5.0 : 10.0;
    else
        nice = fraction <= 1.0 ? 1.0 : fraction <= 2.0 ? 2.0 : fraction <= 5.0 ? 5.0 : 10.0;
    return nice * std::pow(10.0, exponent);
}

}  // namespace

// Basin ids start at 1 because 0 stands for the sink, while the palette counts from 0, hence the
// basin - 1.
Rgb basinCellColour(std::uint32_t basin, bool attractor, bool uncertain, const Palette& palette)
{
    // The order of the tests sets the priority: an attractor cell keeps its attractor colour even
    // when it is also uncertain, and an attractor flag on basin 0 has no effect.
    if (basin != 0 && attractor)
        return attractorColour(palette, basin - 1);
    // The uncertain colour takes the unshifted id, because a sink cell can be uncertain too and 0
    // - 1 would wrap around.
    if (uncertain)
        return uncertainColour(palette, basin);
    return basin == 0 ? sinkColour() : basinColour(palette, basin - 1);
}

// An empty attractor or uncertain mask means that no cell has that flag. A mask that isn't empty
// is read at each cell, so it must be as long as the basin list.
std::vector<Rgb> basinPixels(const BasinPicture& picture, const Palette& palette)
{
    std::vector<Rgb> colours(picture.basin.size());
    for (std::size_t cell = 0; cell < colours.size(); ++cell)
        colours[cell] = basinCellColour(picture.basin[cell], !picture.attractor.empty() && picture.attractor[cell] != 0,
                                        !picture.uncertain.empty() && picture.uncertain[cell] != 0, palette);
    return colours;
}

std::vector<Rgb> rampPixels(const std::vector<double>& values, double lo, double hi)
{
    std::vector<Rgb> colours(values.size());
    // A range that is empty or reversed gets a span of 1, which keeps the division below away from
    // zero.
    const double span = hi > lo ? hi - lo : 1.0;
    // NaN marks a cell without a value and takes the sink colour instead of a place on the ramp.
    for (std::size_t k = 0; k < values.size(); ++k)
        colours[k] = std::isnan(values[k]) ? sinkColour() : rampColour((values[k] - lo) / span);
    return colours;
}

namespace {

// Blocks of f x f pixels become the pixel most of the block has, a tie going
// to the one met first in the block's rows; Pixel is a colour or a palette index.
template <class Pixel>
std::vector<Pixel> majorityBlocks(const std::vector<Pixel>& pixels, std::uint32_t& width, std::uint32_t& height,
                                  std::uint32_t maxSide)
{
    // Width and height go in as the size of the input and come out as the size of the result. They
    // stay unchanged when the picture already fits or when maxSide is 0, which means no limit.
    const std::uint32_t longer = std::max(width, height);
    if (maxSide == 0 || longer <= maxSide)
        return pixels;
    // The block side is rounded up so that the longer side ends within maxSide. With 2500 pixels
    // and a limit of 1024, f = 3523 / 1024 = 3 and the side shrinks to 2502 / 3 = 834.
    const std::uint32_t f = (longer + maxSide - 1) / maxSide;
    const std::uint32_t w = (width + f - 1) / f;
    const std::uint32_t h = (height + f - 1) / f;
    std::vector<Pixel> out(static_cast<std::size_t>(w) * h);
    const std::int64_t rows = h;
#pragma omp parallel for schedule(dynamic, 8)
    // Each pass writes only its own row of the result and has its own counts, so the threads need
    // no lock and the outcome doesn't depend on how the rows are shared out.
    for (std::int64_t by = 0; by < rows; ++by) {
        std::vector<std::pair<Pixel, std::uint32_t>> counts;  // in order of first appearance
        for (std::uint32_t bx = 0; bx < w; ++bx) {
            counts.clear();
            // Blocks at the bottom and right edges may be cut short. Rounding w and h up still
            // leaves each block at least one pixel, so counts is never empty when the best is
            // picked.
            const std::uint32_t y1 = std::min(height, static_cast<std::uint32_t>(by + 1) * f);
            const std::uint32_t x1 = std::min(width, (bx + 1) * f);
            for (std::uint32_t y = static_cast<std::uint32_t>(by) * f; y < y1; ++y)
                for (std::uint32_t x = bx * f; x < x1; ++x) {
                    const Pixel c = pixels[static_cast<std::size_t>(y) * width + x];
                    // A linear search suits the few different pixels a block usually holds, and it
                    // keeps the order of first appearance that decides ties.
                    auto it = std::find_if(counts.begin(), counts.end(), [c](const auto& e) { return e.first == c; });
                    if (it == counts.end())
                        counts.emplace_back(c, 1);
                    else
                        ++it->second;
                }
            // The strict comparison lets a later pixel win only with a higher count, so a tie
            // stays with the one met first.
            auto best = counts.begin();
            for (auto it = counts.begin(); it != counts.end(); ++it)
                if (it->second > best->second)
                    best = it;
            out[static_cast<std::size_t>(by) * w + bx] = best->first;
        }
    }
    width = w;
    height = h;
    return out;
}

// Packs a colour into the low 24 bits. Different colours get different keys and no key equals
// UINT32_MAX, which indexedPicture uses as its "no colour yet" mark.
std::uint32_t colourKey(Rgb c)
{
    return static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b;
}

// The PNG of a described image. The buffer for libpng's size bound is left
// unzeroed: only the pages it writes, the compressed bytes, become resident.
std::string writePng(png_image& image, const void* pixels, const void* colormap)
{
    image.version = PNG_IMAGE_VERSION;
    image.flags = PNG_IMAGE_FLAG_FAST;
    // The bound is worked out from the image's width, height and format, so the caller must have
    // filled those in before. The flags ask libpng for speed over the smallest output.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    const std::unique_ptr<char[]> buffer(new char[size]);
    // On entry size is the room in the buffer, and on return it is the number of bytes written,
    // which is what the string below copies. The row stride of 0 says that rows follow each other
    // without padding.
    if (!png_image_write_to_memory(&image, buffer.get(), &size, 0, pixels, 0, colormap))
        throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    return std::string(buffer.get(), size);
}

}  // namespace

std::vector<Rgb> majorityDownsampled(const std::vector<Rgb>& pixels, std::uint32_t& width, std::uint32_t& height,
                                     std::uint32_t maxSide)
{
    return majorityBlocks(pixels, width, height, maxSide);
}

// Votes on palette indices, not on colours, so two entries with the same colour are counted apart.
// The palette is carried over whole even if some colours lose all their pixels; encodePng leaves
// unused entries out.
IndexedPicture majorityDownsampled(const IndexedPicture& picture, std::uint32_t maxSide)
{
    IndexedPicture out{picture.width, picture.height, {}, picture.colours};
    out.index = majorityBlocks(picture.index, out.width, out.height, maxSide);
    return out;
}

// Builds the palette in order of first appearance and returns false at the 257th different colour.
// The picture is then only partly filled and must not be used.
bool indexedPicture(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height, IndexedPicture& picture)
{
    picture = IndexedPicture{width, height, std::vector<std::uint8_t>(pixels.size()), {}};
    std::unordered_map<std::uint32_t, std::uint8_t> index;
    // Neighbouring pixels are often equal, so the last key and its index are remembered and a run
    // of one colour costs a single hash lookup.
    std::uint32_t previous = UINT32_MAX;
    std::uint8_t previousIndex = 0;
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        const std::uint32_t key = colourKey(pixels[k]);
        if (key != previous) {
            const auto found = index.find(key);
            if (found != index.end()) {
                previousIndex = found->second;
            } else {
                // Checking before the insert keeps the new index at 255 or below, so the cast to
                // eight bits loses nothing.
                if (picture.colours.size() == 256)
                    return false;
                previousIndex = static_cast<std::uint8_t>(picture.colours.size());
                index.emplace(key, previousIndex);
                picture.colours.push_back(pixels[k]);
            }
            previous = key;
        }
        picture.index[k] = previousIndex;
    }
    return true;
}

// The inverse of indexedPicture. The checked access throws std::out_of_range when an index points
// past the palette.
std::vector<Rgb> pixelsOf(const IndexedPicture& picture)
{
    std::vector<Rgb> pixels(picture.index.size());
    for (std::size_t k = 0; k < pixels.size(); ++k)
        pixels[k] = picture.colours.at(picture.index[k]);
    return pixels;
}

std::string encodePng(const std::vector<Rgb>& pixels, std::uint32_t width, std::uint32_t height)
{
    // A picture of at most 256 colours, as basin pictures are, is stored as
    // palette indices: a third of the bytes to compress.
    IndexedPicture picture;
    if (indexedPicture(pixels, width, height, picture))
        return encodePng(picture);
    // More than 256 colours: the pixels go to libpng as they lie in memory, which relies on Rgb
    // being exactly three bytes in the order r, g, b.
    png_image image{};
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    return writePng(image, pixels.data(), nullptr);
}

std::string encodePng(const IndexedPicture& picture)
{
    // The product is taken in size_t, so large sides can't wrap around in 32 bits and pass the
    // check by accident.
    if (picture.index.size() != std::size_t{picture.width} * picture.height || picture.colours.size() > 256)
        throw std::invalid_argument("an indexed picture needs one index per pixel and at most 256 colours");
    // The palette in order of first appearance, each colour once: the PNG of
    // the same pixels comes out the same however the picture was indexed.
    std::vector<int> order(picture.colours.size(), -1);
    std::vector<std::uint8_t> colormap;
    std::unordered_map<std::uint32_t, std::uint8_t> seen;
    bool identity = true;
    // An int, because -1 can't equal any eight-bit index and so the first pixel is always looked
    // at.
    int previous = -1;
    for (const std::uint8_t i : picture.index) {
        if (i == previous)
            continue;
        previous = i;
        // This check has to come before order[i] is read. Together with the size check above it
        // means that each index stored in the PNG has a colour.
        if (i >= picture.colours.size())
            throw std::invalid_argument("an indexed picture's pixel names colour " + std::to_string(i) + " of " +
                                        std::to_string(picture.colours.size()));
        if (order[i] >= 0)
            continue;
        const Rgb c = picture.colours[i];
        // A colour already in the new palette under another old index is reused, which merges
        // duplicate entries.
        const auto found = seen.find(colourKey(c));
        if (found != seen.end()) {
            order[i] = found->second;
        } else {
            order[i] = static_cast<int>(seen.size());
            seen.emplace(colourKey(c), static_cast<std::uint8_t>(order[i]));
            colormap.insert(colormap.end(), {c.r, c.g, c.b});
        }
        // Stays true only while each index in use keeps its number. In that case the caller's
        // index buffer is written directly and no remapped copy is made.
        identity = identity && order[i] == i;
    }
    std::vector<std::uint8_t> remapped;
    if (!identity) {
        remapped.resize(picture.index.size());
        for (std::size_t k = 0; k < remapped.size(); ++k)
            remapped[k] = static_cast<std::uint8_t>(order[picture.index[k]]);
    }
    png_image image{};
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    // The colormap holds three bytes per entry, and entries that no pixel uses were never added to
    // it.
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
    return writePng(image, identity ? picture.index.data() : remapped.data(), colormap.data());
}

// Width and height are set only on success; a failure throws and leaves the caller's values alone.
std::vector<Rgb> decodePng(const std::string& png, std::uint32_t& width, std::uint32_t& height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        throw std::runtime_error(std::string("PNG decoding failed: ") + image.message);
    // Set after the header has been read, because the read fills in the file's own format. Asking
    // for RGB makes libpng convert palette or grey pictures, so the buffer below always has three
    // bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<Rgb> pixels(static_cast<std::size_t>(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        // Releases what libpng holds for the unfinished read. The message is an array inside the
        // image struct itself, so it can still be used afterwards.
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
    // Four characters for each group of three bytes, a partial group counting as a whole one: 4
    // bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise become a huge value and spoil the shifts.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    std::size_t k = 0;
    // Written as k + 2 < size rather than k < size - 2, which would wrap around for inputs shorter
    // than two bytes.
    for (; k + 2 < bytes.size(); k += 3) {
        const unsigned v = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
        text += digits[v >> 18];
        text += digits[(v >> 12) & 63];
        text += digits[(v >> 6) & 63];
        text += digits[v & 63];
    }
    // One or two bytes are left over. Missing bits count as zero and '=' fills the group to four
    // characters, so "M" becomes "TQ==" and "Ma" becomes "TWE=".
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

// The count is a target, not a promise. For 0 to 1 with count 5 the raw step 0.25 is rounded to
// 0.2, which gives six ticks from 0 to 1.
std::vector<double> niceTicks(double lo, double hi, int count)
{
    // Written as !(hi > lo) so that NaN limits end here too. An empty or infinite range gets its
    // lower end as the only tick.
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
        return {lo};
    const double range = niceNumber(hi - lo, false);
    const double spacing = niceNumber(range / std::max(1, count - 1), true);
    // The small tolerance keeps a tick at an end of the range when the division lands a hair to
    // the wrong side of a whole number.
    const double first = std::ceil(lo / spacing - 1e-9);
    const double last = std::floor(hi / spacing + 1e-9);
    std::vector<double> ticks;
    // Each tick is a whole multiple of the spacing, not the last tick plus a step, so rounding
    // errors don't add up along the axis.
    for (double k = first; k <= last; k += 1.0) {
        const double t = k * spacing;
        // Rounding a small negative number up gives -0.0: a range from -0.05 with spacing 0.2
        // starts at ceil(-0.25). This turns it into a plain zero.
        ticks.push_back(std::abs(t) < 1e-12 * spacing ? 0.0 : t);
    }
    return ticks;
}

std::string tickLabel(double value, double spacing)
{
    // Decimals follow from the spacing's power of ten: 0.2 needs one, 0.05 two and 20 none. The
    // tolerance covers a spacing taken as the difference of two ticks, which may come out just
    // below 0.1 and would otherwise get an extra digit.
    const int decimals = spacing > 0.0 ? std::max(0, static_cast<int>(-std::floor(std::log10(spacing) + 1e-9))) : 0;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string label = text;
    // A label made only of minus, zeros and point is a zero, perhaps a tiny negative value rounded
    // away, so "-0.00" is shown as "0.00".
    if (label.find_first_not_of("-0.") == std::string::npos)
        label = label.substr(label[0] == '-' ? 1 : 0);
    return label;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again. It must be
// applied exactly once, at the point where text enters the SVG.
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

// Turns a spelled-out Greek letter with optional trailing digits into symbols: "alpha" gives "α"
// and "Beta2" gives "Β₂". Other names, such as "x1", come back unchanged.
std::string axisLabel(const std::string& name)
{
    // This table and the two below run in parallel, so an entry added or moved in one has to be
    // matched in the others.
    static const char* const names[] = {"alpha", "beta",    "gamma", "delta", "epsilon", "zeta",    "eta", "theta",
                                        "iota",  "kappa",   "lambda", "mu",   "nu",      "xi",      "omicron", "pi",
                                        "rho",   "sigma",   "tau",   "upsilon", "phi",   "chi",     "psi", "omega"};
    static const char* const lower[] = {"α", "β", "γ", "δ", "ε", "ζ", "η", "θ", "ι", "κ", "λ", "μ",
                                        "ν", "ξ", "ο", "π", "ρ", "σ", "τ", "υ", "φ", "χ", "ψ", "ω"};
    static const char* const upper[] = {"Α", "Β", "Γ", "Δ", "Ε", "Ζ", "Η", "Θ", "Ι", "Κ", "Λ", "Μ",
                                        "Ν", "Ξ", "Ο", "Π", "Ρ", "Σ", "Τ", "Υ", "Φ", "Χ", "Ψ", "Ω"};
    static const char* const subscript[] = {"₀", "₁", "₂", "₃", "₄", "₅", "₆", "₇", "₈", "₉"};
    const std::size_t digits = name.find_first_of("0123456789");
    const std::string word = name.substr(0, digits);
    // Digits may stand only at the end. A name like "alpha1b" is returned as it is instead of
    // losing its last letter.
    if (digits != std::string::npos && name.find_first_not_of("0123456789", digits) != std::string::npos)
        return name;
    for (std::size_t k = 0; k < sizeof names / sizeof names[0]; ++k) {
        std::string capital = names[k];
        // Only the first letter is raised, so "Alpha" matches and "ALPHA" doesn't. The arithmetic
        // relies on the table's names starting with a plain lower-case letter.
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        if (word != names[k] && word != capital)
            continue;
        std::string label = word == names[k] ? lower[k] : upper[k];
        for (std::size_t d = word.size(); d < name.size(); ++d)
            label += subscript[name[d] - '0'];
        return label;
    }
    return name;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 stays "0.1". That form fits easily into 64 characters, which is why the error code isn't
// looked at.
std::string exactNumber(double value)
{
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

namespace {

const char* kFont = "font-family=\"DejaVu Sans, Arial, sans-serif\"";

// Code points of UTF-8 text: the width estimate counts characters, not bytes.
std::size_t characters(const std::string& text)
{
    // Continuation bytes in UTF-8 have the top bits 10 and are skipped: "α₁" is five bytes long
    // but counts as 2.
    std::size_t n = 0;
    for (char c : text)
        n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

// A width that DejaVu Sans stays within at this font size (its widest common
// glyphs are about 0.62 em; digits and lower case less).
double textWidth(const std::string& text, double fontSize)
{
    // Proportional to the font size, so a size of 1 gives the width per unit of size, which
    // panelSvg uses to shrink the bar's label. Ten characters at size 12 count as 74.4 pixels.
    return 0.62 * fontSize * static_cast<double>(characters(text));
}

// The parts joined by ", " into lines no wider than `width`; a single part wider than that gets a line of its own.
std::vector<std::string> wrapped(const std::vector<std::string>& parts, double width, double fontSize)
{
    // At font size 10 and width 100, "a = 1", "b = 2" and "c = 3" give the lines "a = 1, b = 2,"
    // (80.6 wide) and "c = 3", because a joined line of 19 characters would need 117.8.
    std::vector<std::string> lines;
    const auto add = [&](const std::string& piece, bool joinable) {
        if (joinable && !lines.empty() && textWidth(lines.back() + " " + piece, fontSize) <= width)
            lines.back() += " " + piece;
        else
            lines.push_back(piece);
    };
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The comma belongs to the piece before the break, so it counts towards the width and a
        // wrapped line ends with it.
        const std::string piece = parts[k] + (k + 1 < parts.size() ? "," : "");
        if (textWidth(piece, fontSize) <= width) {
            add(piece, true);
            continue;
        }
        // A part too wide for a line of its own is broken between its words.
        std::size_t from = 0;
        // The first word of a broken part starts a new line and the later ones join while they
        // fit. One word wider than the limit still gets a line to itself, so callers can't rely on
        // the width as a hard bound.
        bool first = true;
        while (from < piece.size()) {
            const std::size_t space = piece.find(' ', from);
            const std::string word = piece.substr(from, space == std::string::npos ? std::string::npos : space - from);
            add(word, !first);
            first = false;
            from = space == std::string::npos ? piece.size() : space + 1;
        }
    }
    return lines;
}

// A data range with its tick positions; labels[k] is the text for ticks[k], so both lists have the
// same length.
struct Axis {
    double lo, hi;
    std::vector<double> ticks;
    std::vector<std::string> labels;
};

Axis axisOf(double lo, double hi)
{
    Axis a{lo, hi, niceTicks(lo, hi), {}};
    // The spacing is read back from the ticks because niceTicks doesn't return it. With fewer than
    // two ticks it falls back to 1, which gives labels without decimals.
    const double spacing = a.ticks.size() > 1 ? a.ticks[1] - a.ticks[0] : 1.0;
    for (double t : a.ticks)
        a.labels.push_back(tickLabel(t, spacing));
    return a;
}

double widest(const std::vector<std::string>& texts, double fontSize)
{
    double w = 0.0;
    for (const std::string& t : texts)
        w = std::max(w, textWidth(t, fontSize));
    return w;
}

// Where everything goes on the canvas.
struct Layout {
    double width = 0.0, height = 0.0;  // canvas
    double x0 = 0.0, y0 = 0.0, pw = 0.0, ph = 0.0;  // panel
    std::vector<std::string> title;
    std::vector<std::string> subtitle;
    double titleSize = 0.0;
    double rightX = 0.0;  // where the colour bar and the legend start
    std::size_t legendRows = 0;
};

// The right-hand block: a colour bar, and the legend in as many columns as the panel's height needs.
struct SideBlock {
    double barWidth = 0.0;  // 0 without a bar
    double legendColumn = 0.0;
    std::size_t entries = 0;
};

double sideWidth(const SideBlock& side, double ph, double fs, std::size_t& rows)
{
    const double rowHeight = 1.8 * fs;
    // At least one row, because drawLegend divides by this number. With a font size of 12 a row is
    // 21.6 high, so a panel of 300 holds 13 rows and 30 entries need 42 / 13 = 3 columns.
    rows = std::max<std::size_t>(1, static_cast<std::size_t>(ph / rowHeight));
    const std::size_t columns = side.entries == 0 ? 0 : (side.entries + rows - 1) / rows;
    return side.barWidth + static_cast<double>(columns) * side.legendColumn;
}

// Fits the panel: the box's aspect (cellsX : cellsY in data units w : h) unless
// stretched, the labels around it, the title over the whole canvas.
Layout layoutOf(const FigureStyle& style, double aspect, const Axis& y, bool xLabel, bool yLabel,
                const std::vector<std::string>& titleParts, const std::string& subtitle, const SideBlock& side)
{
    const double fs = style.fontSize;
    Layout l;
    l.titleSize = 1.25 * fs;
    const double pad = fs;
    // These allowances mirror the offsets in drawAxes, such as the 8 between tick labels and panel
    // and the 5 for a tick's length. A change there has to be repeated here or text runs off the
    // canvas.
    const double left = pad + (yLabel ? 1.6 * fs : 0.0) + widest(y.labels, fs) + 8.0;
    const double bottom = 5.0 + 1.6 * fs + (xLabel ? 1.7 * fs : 0.0) + pad;
    const double gap = 1.5 * fs;  // panel to the right-hand block

    double pw = 0.0, ph = 0.0;
    // Without a given width the panel's size comes first and the canvas grows around it. The
    // longer side is 480 and the other follows the aspect, so 2 gives 480 x 240, but never less
    // than 24.
    if (style.width <= 0.0) {
        const double longer = 480.0;
        pw = aspect >= 1.0 ? longer : std::max(24.0, std::round(longer * aspect));
        ph = aspect >= 1.0 ? std::max(24.0, std::round(longer / aspect)) : longer;
    }
    std::vector<std::string> subtitleParts;
    // Cuts the subtitle at each ", " so that it can be wrapped between its parts; the separators
    // are put back by wrapped.
    for (std::size_t from = 0; from < subtitle.size();) {
        const std::size_t comma = subtitle.find(", ", from);
        subtitleParts.push_back(subtitle.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        from = comma == std::string::npos ? subtitle.size() : comma + 2;
    }
    // Stores the wrapped lines in the layout and returns the height they take with their padding,
    // which becomes the panel's top edge.
    const auto wrapHeadings = [&](double width) {
        l.title = wrapped(titleParts, width, l.titleSize);
        l.subtitle = wrapped(subtitleParts, width, fs);
        return 2.0 * pad + 1.35 * l.titleSize * static_cast<double>(l.title.size()) +
               1.45 * fs * static_cast<double>(l.subtitle.size());
    };
    std::size_t rows = 0;
    double right = 0.0;
    double top = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        // The right-hand block depends on the panel's height, the panel on the room left: settle in a few passes.
        if (style.width > 0.0) {
            const double w = style.width;
            // A width without a height asks for a square canvas.
            const double h = style.height > 0.0 ? style.height : style.width;
            top = wrapHeadings(w - 2.0 * pad);
            // The first pass has no panel height yet and uses all the height left on the canvas.
            // Later passes use the fitted height, which may be smaller and so need more legend
            // columns.
            right = sideWidth(side, ph > 0.0 ? ph : h - top - bottom, fs, rows);
            const double roomW = w - left - (right > 0.0 ? gap + right : pad);
            const double roomH = h - top - bottom;
            // Tested in each pass, before the sizes are used, since a wider legend can take the
            // room away in a later one.
            if (roomW < 24.0 || roomH < 24.0)
                throw std::invalid_argument("a canvas of " + number(w) + " x " + number(h) +
                                            " pixels is too small for the figure's labels");
            pw = roomW;
            ph = roomH;
            // The largest box of the wanted aspect that fits the room: for 600 x 300 and an aspect
            // of 1 the height limits it, and the panel becomes 300 x 300.
            if (!style.stretch) {
                if (roomW / roomH > aspect)
                    pw = roomH * aspect;
                else
                    ph = roomW / aspect;
            }
            l.width = w;
            l.height = h;
        } else {
            // Here the panel's size is fixed, so the block's width doesn't change between passes.
            // Headings get at least a 360 wide canvas to wrap in, even beside a narrow panel.
            right = sideWidth(side, ph, fs, rows);
            const double w = left + pw + (right > 0.0 ? gap + right : pad);
            top = wrapHeadings(std::max(w, 360.0) - 2.0 * pad);
            // A single part wider than that widens the canvas.
            const double headings = std::max(widest(l.title, l.titleSize), widest(l.subtitle, fs));
            l.width = std::ceil(std::max(w, headings + 2.0 * pad));
            l.height = std::ceil(top + ph + bottom);
        }
    }
    l.x0 = left;
    l.y0 = top;
    l.pw = pw;
    l.ph = ph;
    // Measured from the fitted panel, not from the canvas edge, so the legend stays next to a
    // panel that is narrower than its room.
    l.rightX = left + pw + gap;
    l.legendRows = rows;
    return l;
}

void drawTitle(std::ostringstream& svg, const Layout& l, double fs)
{
    // SVG places text by its baseline, so the first line sits one title size below the top
    // padding. The line steps of 1.35 and 1.45 are the ones layoutOf used to reserve the height.
    double y = fs + l.titleSize;
    for (const std::string& line : l.title) {
        svg << "<text x=\"" << number(fs) << "\" y=\"" << number(y) << "\" " << kFont << " font-size=\""
            << number(l.titleSize) << "\" font-weight=\"bold\">" << xmlEscaped(line) << "</text>\n";
        y += 1.35 * l.titleSize;
    }
    // The first subtitle line below the last title line's descenders.
    y += 0.3 * l.titleSize + 1.2 * fs - 1.35 * l.titleSize;
    for (const std::string& line : l.subtitle) {
        svg << "<text x=\"" << number(fs) << "\" y=\"" << number(y) << "\" " << kFont << " font-size=\""
            << number(fs) << "\">" << xmlEscaped(line) << "</text>\n";
        y += 1.45 * fs;
    }
}

// Frame, ticks, tick labels and the axis names of the panel.
void drawAxes(std::ostringstream& svg, const Layout& l, const Axis& x, const Axis& y, const std::string& xName,
              const std::string& yName, double fs)
{
    svg << "<rect x=\"" << number(l.x0) << "\" y=\"" << number(l.y0) << "\" width=\"" << number(l.pw)
        << "\" height=\"" << number(l.ph) << "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
    for (std::size_t k = 0; k < x.ticks.size(); ++k) {
        const double px = l.x0 + (x.ticks[k] - x.lo) / (x.hi - x.lo) * l.pw;
        svg << "<line x1=\"" << number(px) << "\" y1=\"" << number(l.y0 + l.ph) << "\" x2=\"" << number(px)
            << "\" y2=\"" << number(l.y0 + l.ph + 5) << "\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << number(px) << "\" y=\"" << number(l.y0 + l.ph + 5 + 1.2 * fs) << "\" " << kFont
            << " font-size=\"" << number(fs) << "\" text-anchor=\"middle\">" << x.labels[k] << "</text>\n";
    }
    for (std::size_t k = 0; k < y.ticks.size(); ++k) {
        // SVG's y grows downwards, so the value is measured up from the panel's bottom edge: y.lo
        // lands on y0 + ph and y.hi on y0.
        const double py = l.y0 + l.ph - (y.ticks[k] - y.lo) / (y.hi - y.lo) * l.ph;
        svg << "<line x1=\"" << number(l.x0 - 5) << "\" y1=\"" << number(py) << "\" x2=\"" << number(l.x0)
            << "\" y2=\"" << number(py) << "\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << number(l.x0 - 8) << "\" y=\"" << number(py + 0.35 * fs) << "\" " << kFont
            << " font-size=\"" << number(fs) << "\" text-anchor=\"end\">" << y.labels[k] << "</text>\n";
    }
    if (!xName.empty())
        svg << "<text x=\"" << number(l.x0 + l.pw / 2) << "\" y=\"" << number(l.y0 + l.ph + 5 + 1.6 * fs + 1.3 * fs)
            << "\" " << kFont << " font-size=\"" << number(1.15 * fs) << "\" font-style=\"italic\" text-anchor=\"middle\">"
            << xmlEscaped(xName) << "</text>\n";
    if (!yName.empty()) {
        // The name has to clear the widest tick label, whose width layoutOf included in the left
        // margin together with 1.6 font sizes for the name.
        double labels = 0.0;
        for (const std::string& t : y.labels)
            labels = std::max(labels, textWidth(t, fs));
        svg << "<text transform=\"translate(" << number(l.x0 - 8 - labels - 0.6 * fs) << " "
            << number(l.y0 + l.ph / 2) << ") rotate(-90)\" " << kFont << " font-size=\"" << number(1.15 * fs)
            << "\" font-style=\"italic\" text-anchor=\"middle\">" << xmlEscaped(yName) << "</text>\n";
    }
}

// The legend from (x, top) down in columns of `rows` entries.
void drawLegend(std::ostringstream& svg, double x, double top, const std::vector<LegendEntry>& entries,
                std::size_t rows, double column, double fs)
{
    const double rowHeight = 1.8 * fs;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Entries fill one column before the next starts: with 13 rows, entry 15 goes to column 1,
        // row 2. Rows must not be zero, which sideWidth sees to.
        const double cx = x + static_cast<double>(k / rows) * column;
        const double cy = top + rowHeight * static_cast<double>(k % rows);
        svg << "<rect x=\"" << number(cx) << "\" y=\"" << number(cy) << "\" width=\"" << number(1.4 * fs)
            << "\" height=\"" << number(1.2 * fs) << "\" fill=\"" << hexColour(entries[k].colour)
            << "\" stroke=\"#555555\" stroke-width=\"0.5\"/>\n";
        // The mark is centred in the swatch: 0.45 + 0.25 is half of the width 1.4, and 0.35 + 0.25
        // half of the height 1.2.
        if (entries[k].marked)
            svg << "<rect x=\"" << number(cx + 0.45 * fs) << "\" y=\"" << number(cy + 0.35 * fs) << "\" width=\""
                << number(0.5 * fs) << "\" height=\"" << number(0.5 * fs) << "\" fill=\""
                << hexColour(entries[k].markColour) << "\"/>\n";
        svg << "<text x=\"" << number(cx + 2.0 * fs) << "\" y=\"" << number(cy + fs) << "\" " << kFont
            << " font-size=\"" << number(fs) << "\" xml:space=\"preserve\">" << xmlEscaped(entries[k].label)
            << "</text>\n";
    }
}

// Swatch and gap take 2 font sizes, matching the label offset in drawLegend, and 1.5 more separate
// the columns. An empty legend takes no width at all.
double legendColumnWidth(const std::vector<LegendEntry>& entries, double fs)
{
    double w = 0.0;
    for (const LegendEntry& e : entries)
        w = std::max(w, textWidth(e.label, fs));
    return entries.empty() ? 0.0 : 2.0 * fs + w + 1.5 * fs;
}

// Opens the svg element, which the caller has to close. The white background is written first
// because SVG paints in document order and later shapes must lie on top.
std::string svgHeader(const Layout& l)
{
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\""
        << number(l.width) << "\" height=\"" << number(l.height) << "\" viewBox=\"0 0 " << number(l.width) << " "
        << number(l.height) << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    return svg.str();
}

// The picture is stretched to exactly the given box, whatever its pixel counts, and the rendering
// hints ask for hard pixel edges. Embedding the bytes as base64 makes the SVG independent of other
// files.
std::string pngImage(const std::string& png, double x, double y, double w, double h)
{
    return "<image x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
           number(h) + "\" preserveAspectRatio=\"none\" image-rendering=\"optimizeSpeed\"" +
           " style=\"image-rendering:pixelated\" xlink:href=\"data:image/png;base64," + base64(png) + "\"/>\n";
}

// A title in the style replaces all of the figure's own parts. It is passed on as one part, so it
// is broken between words only if it is too wide.
std::vector<std::string> titleOf(const FigureStyle& style, const std::vector<std::string>& own)
{
    return style.title.empty() ? own : std::vector<std::string>{style.title};
}

// A sweep panel (bands or locations against the swept value): 800 x 440
// unless the style sets a size, the legend beside the plot.
struct SweepPanel {
    Layout layout;
    double legendColumn = 0.0;
};

SweepPanel sweepPanel(const FigureStyle& style, const Axis& y, const std::vector<std::string>& title,
                      const std::vector<LegendEntry>& legend)
{
    SideBlock side;
    side.legendColumn = legendColumnWidth(legend, style.fontSize);
    side.entries = legend.size();
    FigureStyle wide = style;
    // Without a width the default size replaces the style's height and stretch as well. With one,
    // the style decides on stretching, and an unstretched panel gets the aspect 1.75.
    if (wide.width <= 0.0)
        wide.width = 800.0, wide.height = 440.0, wide.stretch = true;
    return {layoutOf(wide, 1.75, y, true, true, title, "", side), side.legendColumn};
}

// A swept value's range widened around a single value, so the axis has a span.
void widenEmptyRange(double& lo, double& hi)
{
    if (hi > lo)
        return;
    const double pad = std::max(0.5, std::abs(lo) * 0.1);
    lo -= pad;
    hi += pad;
}

}  // namespace

std::string panelSvg(const PanelFigure& figure, const FigureStyle& style)
{
    // Zero means one pixel per cell. The picture may have another resolution than the grid, while
    // marks are still placed by cell.
    const std::uint32_t pixelsX = figure.pixelsX != 0 ? figure.pixelsX : figure.cellsX;
    const std::uint32_t pixelsY = figure.pixelsY != 0 ? figure.pixelsY : figure.cellsY;
    if (figure.cellsX == 0 || figure.cellsY == 0 || figure.pixels.size() != std::size_t{pixelsX} * pixelsY)
        throw std::invalid_argument("a figure needs one pixel per cell of its view, or pixelsX x pixelsY");
    const double fs = style.fontSize;
    const Axis x = axisOf(figure.xMin, figure.xMax);
    const Axis y = axisOf(figure.yMin, figure.yMax);
    const std::string xName = style.xLabel.empty() ? figure.xName : style.xLabel;
    const std::string yName = style.yLabel.empty() ? figure.yName : style.yLabel;
    SideBlock side;
    Axis bar{};
    if (figure.bar.shown) {
        bar = axisOf(figure.bar.lo, figure.bar.hi);
        // The parts are the bar, a gap of 6, the widest tick label, another gap, the turned label
        // and a margin. The drawing code below uses the same offsets, so the two must change
        // together.
        side.barWidth = 1.2 * fs + 6.0 + widest(bar.labels, fs) + 0.8 * fs + 1.4 * fs + fs;
    }
    side.legendColumn = legendColumnWidth(figure.legend, fs);
    side.entries = figure.legend.size();
    // A range of zero height or width gives an aspect that is infinite, NaN or zero; the layout
    // then falls back to a square.
    const double aspect = (figure.xMax - figure.xMin) / (figure.yMax - figure.yMin);
    const Layout l = layoutOf(style, std::isfinite(aspect) && aspect > 0.0 ? aspect : 1.0, y, !xName.empty(),
                              !yName.empty(), titleOf(style, figure.title), figure.subtitle, side);

    std::ostringstream svg;
    svg << svgHeader(l);
    drawTitle(svg, l, fs);
    // A grid larger than the embedded picture may be is shown downsampled by majority.
    std::uint32_t shownX = pixelsX, shownY = pixelsY;
    const std::vector<Rgb> shown = majorityDownsampled(figure.pixels, shownX, shownY, kSvgPictureMaxSide);
    // Each cell an f x f block, so that renderers which smooth images (librsvg,
    // PDF viewers) blur only the blocks' edges: still lossless, and cheap to compress.
    const std::uint32_t longest = std::max(shownX, shownY);
    // Rounded up to bring the longer side to 1024 or more where the limit of 64 allows it. A side
    // of 200 gets f = 1223 / 200 = 6 and 1200 pixels, a side of 10 stops at 640, and from 1024 up
    // f is 1.
    const std::uint32_t f = std::clamp<std::uint32_t>((1024 + longest - 1) / longest, 1, 64);
    std::vector<Rgb> blocks(std::size_t{shownX} * f * shownY * f);
    for (std::size_t row = 0; row < std::size_t{shownY} * f; ++row)
        for (std::size_t col = 0; col < std::size_t{shownX} * f; ++col)
            blocks[row * shownX * f + col] = shown[(row / f) * shownX + col / f];
    svg << pngImage(encodePng(blocks, shownX * f, shownY * f), l.x0, l.y0, l.pw, l.ph);
    const double cw = l.pw / figure.cellsX, ch = l.ph / figure.cellsY;
    // Marks are at least 3 units wide and high, so they stay visible on fine grids where a cell is
    // smaller than that. They are centred on the cell either way.
    const double mw = std::max(cw, 3.0), mh = std::max(ch, 3.0);
    for (const CellMarks& m : figure.marks) {
        if (m.column.empty())
            continue;
        // All marks of one group share a single path with one closed rectangle per cell, which
        // keeps the SVG much smaller than separate elements would.
        svg << "<path fill=\"" << hexColour(m.colour) << "\" d=\"";
        for (std::size_t k = 0; k < m.column.size(); ++k) {
            const double cx = l.x0 + (m.column[k] + 0.5) * cw - mw / 2;
            // Mark rows count from the bottom of the panel, as the y axis does. With 4 rows in a
            // height of 400, row 0 is centred 350 below the panel's top.
            const double cy = l.y0 + l.ph - (m.row[k] + 0.5) * ch - mh / 2;
            svg << "M" << number(cx) << " " << number(cy) << "h" << number(mw) << "v" << number(mh) << "h"
                << number(-mw) << "z";
        }
        svg << "\"/>\n";
    }
    // Drawn after the picture and the marks so that the frame isn't covered by them.
    drawAxes(svg, l, x, y, xName, yName, fs);
    double legendX = l.rightX;
    if (figure.bar.shown) {
        // A picture one pixel wide and 256 high. Row 0 is the top, so the ramp runs from 1 down to
        // 0 and the high end matches the uppermost tick.
        std::vector<Rgb> ramp(256);
        for (std::size_t k = 0; k < ramp.size(); ++k)
            ramp[k] = rampColour(1.0 - static_cast<double>(k) / 255.0);
        const double bw = 1.2 * fs;
        svg << pngImage(encodePng(ramp, 1, 256), l.rightX, l.y0, bw, l.ph);
        svg << "<rect x=\"" << number(l.rightX) << "\" y=\"" << number(l.y0) << "\" width=\"" << number(bw)
            << "\" height=\"" << number(l.ph) << "\" fill=\"none\" stroke=\"#333333\" stroke-width=\"0.5\"/>\n";
        // Unlike the panel's axes, the bar may have an empty range, for instance when all values
        // are equal. Its one tick then sits at the bottom instead of dividing by zero.
        const double span = bar.hi > bar.lo ? bar.hi - bar.lo : 1.0;
        for (std::size_t k = 0; k < bar.ticks.size(); ++k) {
            const double py = l.y0 + l.ph - (bar.ticks[k] - bar.lo) / span * l.ph;
            svg << "<line x1=\"" << number(l.rightX + bw) << "\" y1=\"" << number(py) << "\" x2=\""
                << number(l.rightX + bw + 4) << "\" y2=\"" << number(py) << "\" stroke=\"#333333\"/>\n"
                << "<text x=\"" << number(l.rightX + bw + 6) << "\" y=\"" << number(py + 0.35 * fs) << "\" " << kFont
                << " font-size=\"" << number(fs) << "\">" << bar.labels[k] << "</text>\n";
        }
        const double labelX = l.rightX + bw + 6.0 + widest(bar.labels, fs) + 0.8 * fs + 0.5 * fs;
        // A label longer than the bar is set smaller to stay beside it.
        const double labelSize = std::min(fs, l.ph / std::max(1.0, textWidth(figure.bar.label, 1.0)));
        svg << "<text transform=\"translate(" << number(labelX) << " " << number(l.y0 + l.ph / 2)
            << ") rotate(90)\" " << kFont << " font-size=\"" << number(labelSize) << "\" text-anchor=\"middle\">"
            << xmlEscaped(figure.bar.label) << "</text>\n";
        legendX += side.barWidth;
    }
    drawLegend(svg, legendX, l.y0, figure.legend, l.legendRows, side.legendColumn, fs);
    svg << "</svg>\n";
    return svg.str();
}

std::string sweepSvg(const SweepFigure& figure, const Palette& palette, const FigureStyle& style)
{
    const double fs = style.fontSize;
    const std::size_t runs = figure.x.size();
    // Without runs the x axis shows 0 to 1. A single run, or runs at one value, would leave an
    // empty range, which is widened before anything divides by it.
    double xMin = runs ? *std::min_element(figure.x.begin(), figure.x.end()) : 0.0;
    double xMax = runs ? *std::max_element(figure.x.begin(), figure.x.end()) : 1.0;
    widenEmptyRange(xMin, xMax);
    // Band ids start at 1, like basin ids, so the legend takes the same palette entries as the
    // cell pictures.
    std::vector<LegendEntry> legend;
    for (const SweepBand& band : figure.bands)
        legend.push_back({"#" + std::to_string(band.id), basinColour(palette, band.id - 1), false, {}});
    legend.push_back({"sink", sinkColour(), false, {}});
    const Axis x = axisOf(xMin, xMax);
    const Axis y = axisOf(0.0, 1.0);
    const std::string xName = style.xLabel.empty() ? axisLabel(figure.xName) : style.xLabel;
    const std::string yName = style.yLabel.empty() ? "basin fraction" : style.yLabel;
    const SweepPanel panel = sweepPanel(style, y, titleOf(style, figure.title), legend);
    const Layout& l = panel.layout;

    std::ostringstream svg;
    svg << svgHeader(l);
    drawTitle(svg, l, fs);
    const auto px = [&](double v) { return l.x0 + (v - xMin) / (xMax - xMin) * l.pw; };
    const auto py = [&](double f) { return l.y0 + l.ph - f * l.ph; };
    // The top of the stack so far, per run. Each call of band draws on it and raises it, so the
    // calls must be made in stacking order from the bottom up.
    std::vector<double> below(runs, 0.0);
    // Error bars are collected here and written after all the polygons, since a band drawn later
    // would otherwise paint over them.
    std::ostringstream bars;
    const auto band = [&](const std::vector<double>& fraction, Rgb colour, const SweepBand* bounds) {
        std::vector<double> above(runs);
        // The limit of 1 keeps rounding in the summed fractions from pushing a band out of the
        // panel. Each band needs one fraction per run.
        for (std::size_t r = 0; r < runs; ++r)
            above[r] = std::min(1.0, below[r] + fraction[r]);
        svg << "<polygon fill=\"" << hexColour(colour) << "\" stroke=\"" << hexColour(colour)
            << "\" stroke-width=\"0.5\" points=\"";
        // One run is a single point, which encloses no area, so the band is drawn as a rectangle
        // over the whole widened range.
        if (runs == 1) {
            svg << number(px(xMin)) << "," << number(py(above[0])) << " " << number(px(xMax)) << ","
                << number(py(above[0])) << " " << number(px(xMax)) << "," << number(py(below[0])) << " "
                << number(px(xMin)) << "," << number(py(below[0]));
        } else {
            // The outline goes along the upper edge in run order and back along the lower edge,
            // which closes the polygon without crossing itself when the runs are sorted by x.
            for (std::size_t r = 0; r < runs; ++r)
                svg << number(px(figure.x[r])) << "," << number(py(above[r])) << " ";
            for (std::size_t r = runs; r-- > 0;)
                svg << number(px(figure.x[r])) << "," << number(py(below[r])) << (r ? " " : "");
        }
        svg << "\"/>\n";
        // Error bars need a lower and an upper bound for each run; if either list has another
        // length, the band is drawn without them.
        if (bounds != nullptr && bounds->lower.size() == runs && bounds->upper.size() == runs)
            for (std::size_t r = 0; r < runs; ++r) {
                const double at = runs == 1 ? (xMin + xMax) / 2 : figure.x[r];
                // The bounds belong to the band's own fraction, so they are shifted by the stack
                // beneath: with 0.3 below, bounds of 0.2 and 0.4 draw a bar from 0.5 to 0.7.
                const double lo = std::clamp(below[r] + bounds->lower[r], 0.0, 1.0);
                const double hi = std::clamp(below[r] + bounds->upper[r], 0.0, 1.0);
                bars << "<path d=\"M" << number(px(at) - 3) << " " << number(py(lo)) << "h6M" << number(px(at))
                     << " " << number(py(lo)) << "V" << number(py(hi)) << "M" << number(px(at) - 3) << " "
                     << number(py(hi)) << "h6\" stroke=\"#222222\" stroke-width=\"1\" fill=\"none\"/>\n";
            }
        // Has to come last, because both the lower edge and the error bars still need the old
        // stack height.
        below = above;
    };
    for (const SweepBand& b : figure.bands)
        band(b.fraction, basinColour(palette, b.id - 1), &b);
    // What the bands leave of 1 goes to the sink, and a sum slightly above 1 counts as nothing
    // left. This must follow all the bands, as it reads the final stack.
    std::vector<double> rest(runs);
    for (std::size_t r = 0; r < runs; ++r)
        rest[r] = std::max(0.0, 1.0 - below[r]);
    band(rest, sinkColour(), nullptr);
    svg << bars.str();
    drawAxes(svg, l, x, y, xName, yName, fs);
    drawLegend(svg, l.rightX, l.y0, legend, l.legendRows, panel.legendColumn, fs);
    svg << "</svg>\n";
    return svg.str();
}

std::string locationSvg(const LocationFigure& figure, const Palette& palette, const FigureStyle& style)
{
    const double fs = style.fontSize;
    double xMin = 0.0, xMax = 0.0;
    // Tells whether a value has been seen, so that the first one sets both ends and the initial
    // zeros don't stretch the range. With no points at all, 0 to 0 is widened to -0.5 to 0.5.
    bool any = false;
    for (const LocationSeries& s : figure.series)
        for (double v : s.x) {
            xMin = any ? std::min(xMin, v) : v;
            xMax = any ? std::max(xMax, v) : v;
            any = true;
        }
    widenEmptyRange(xMin, xMax);
    std::vector<LegendEntry> legend;
    for (const LocationSeries& s : figure.series)
        legend.push_back({"#" + std::to_string(s.id), basinColour(palette, s.id - 1), false, {}});
    const Axis x = axisOf(xMin, xMax);
    const Axis y = axisOf(figure.yMin, figure.yMax);
    const std::string xName = style.xLabel.empty() ? axisLabel(figure.xName) : style.xLabel;
    const std::string yName = style.yLabel.empty() ? figure.yName : style.yLabel;
    const SweepPanel panel = sweepPanel(style, y, titleOf(style, figure.title), legend);
    const Layout& l = panel.layout;

    std::ostringstream svg;
    svg << svgHeader(l);
    drawTitle(svg, l, fs);
    // Grows with the font so that points match the lettering on larger figures, but stays visible
    // at small sizes.
    const double radius = std::max(2.0, 0.25 * fs);
    for (const LocationSeries& s : figure.series) {
        svg << "<g fill=\"" << hexColour(basinColour(palette, s.id - 1)) << "\" stroke=\"#222222\" stroke-width=\"0.5\">\n";
        // Stops at the shorter of the two lists, so an x without its y is not drawn.
        for (std::size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
            const double cx = l.x0 + (s.x[k] - xMin) / (xMax - xMin) * l.pw;
            // A value outside the y range is moved to the nearer edge of the panel, so the point
            // still shows there instead of landing on the labels or title.
            const double cy = l.y0 + l.ph - (std::clamp(s.y[k], figure.yMin, figure.yMax) - figure.yMin) /
                                                (figure.yMax - figure.yMin) * l.ph;
            svg << "<circle cx=\"" << number(cx) << "\" cy=\"" << number(cy) << "\" r=\"" << number(radius) << "\"/>\n";
        }
        svg << "</g>\n";
    }
    drawAxes(svg, l, x, y, xName, yName, fs);
    drawLegend(svg, l.rightX, l.y0, legend, l.legendRows, panel.legendColumn, fs);
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace tessara
