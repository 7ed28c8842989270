// The palettes, the neutral tones and the ramp of continuous quantities.
#include <tessara/render/palette.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessara {

// Supplies the colours of figures: named palettes, neutral greys and a continuous ramp. The
// palettes sit in one constant table that lives until the program ends, so the references and
// pointers handed out stay valid. Indexed colours build on one another: basinColour picks and
// varies a palette entry, and attractorColour and uncertainColour blend that result further
// through towards. rampColour works apart from the palettes, interpolating between the fixed stops
// of kRamp.
std::string hexColour(Rgb c)
{
    // Room for the hash sign, six hex digits and the terminating zero; a channel of one byte never
    // needs more than two digits.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Blends each channel towards the same level: amount 0 keeps the colour, 1 gives a grey of that
// level. It rounds to nearest: 153 towards 255 by 0.45 is 198.9, stored as 199.
Rgb towards(Rgb c, double level, double amount)
{
    const auto mix = [&](std::uint8_t from) {
        return static_cast<std::uint8_t>(std::lround(from + (level - from) * amount));
    };
    return {mix(c.r), mix(c.g), mix(c.b)};
}

namespace {

const std::vector<Palette>& palettes()
{
    // Built on the first call and never changed afterwards. The order matters, as the front entry
    // is the default palette.
    static const std::vector<Palette> all{
        {"distinct",
         {{0x99, 0x11, 0xcc}, {0x00, 0x55, 0x00}, {0xff, 0x88, 0x00}, {0x77, 0xaa, 0xff}, {0x88, 0x00, 0x55},
          {0x88, 0x77, 0x55}, {0xaa, 0xee, 0x99}, {0x77, 0x88, 0xaa}, {0xbb, 0x99, 0x77}, {0xee, 0xcc, 0xff},
          {0xaa, 0x55, 0x77}, {0x44, 0x77, 0x00}, {0xaa, 0x55, 0xff}, {0xee, 0xdd, 0x44}, {0xaa, 0x00, 0x44},
          {0xee, 0x99, 0xcc}, {0x66, 0x11, 0x99}, {0x00, 0xdd, 0xaa}, {0xee, 0x11, 0x44}, {0x66, 0x55, 0x88}}},
        {"okabe-ito",
         {{0xe6, 0x9f, 0x00}, {0x56, 0xb4, 0xe9}, {0x00, 0x9e, 0x73}, {0xf0, 0xe4, 0x42}, {0x00, 0x72, 0xb2},
          {0xd5, 0x5e, 0x00}, {0xcc, 0x79, 0xa7}}},
        {"tableau",
         {{0x4e, 0x79, 0xa7}, {0xf2, 0x8e, 0x2b}, {0xe1, 0x57, 0x59}, {0x76, 0xb7, 0xb2}, {0x59, 0xa1, 0x4f},
          {0xed, 0xc9, 0x48}, {0xb0, 0x7a, 0xa1}, {0xff, 0x9d, 0xa7}, {0x9c, 0x75, 0x5f}}},
        {"category10",
         {{31, 119, 180}, {255, 127, 14}, {44, 160, 44}, {214, 39, 40}, {148, 103, 189}, {140, 86, 75},
          {227, 119, 194}, {188, 189, 34}, {23, 190, 207}}},
    };
    return all;
}

// viridis at t = 0, 1/16, ..., 1
const Rgb kRamp[] = {{0x44, 0x01, 0x54}, {0x48, 0x18, 0x6a}, {0x47, 0x2d, 0x7b}, {0x42, 0x40, 0x86},
                     {0x3b, 0x52, 0x8b}, {0x33, 0x63, 0x8d}, {0x2c, 0x72, 0x8e}, {0x26, 0x82, 0x8e},
                     {0x21, 0x91, 0x8c}, {0x1f, 0xa0, 0x88}, {0x28, 0xae, 0x80}, {0x3f, 0xbc, 0x73},
                     {0x5e, 0xc9, 0x62}, {0x84, 0xd4, 0x4b}, {0xad, 0xdc, 0x30}, {0xd8, 0xe2, 0x19},
                     {0xfd, 0xe7, 0x25}};

}  // namespace

const Palette& defaultPalette()
{
    return palettes().front();
}

// The match is exact, case included; an unknown name gives null, which the caller has to check.
const Palette* findPalette(const std::string& name)
{
    for (const Palette& p : palettes())
        if (p.name == name)
            return &p;
    return nullptr;
}

std::vector<std::string> paletteNames()
{
    std::vector<std::string> names;
    for (const Palette& p : palettes())
        names.push_back(p.name);
    return names;
}

// k counts from 0 and the palette must not be empty. The first pass uses the plain colours, odd
// passes lighten them and later even ones darken them. With 7 colours, k = 9 is the third colour
// lightened; k = 21 repeats k = 7, so 3n colours are distinct.
Rgb basinColour(const Palette& palette, std::size_t k)
{
    const std::size_t n = palette.colours.size();
    const Rgb base = palette.colours[k % n];
    const std::size_t round = k / n;
    if (round == 0)
        return base;
    return round % 2 == 1 ? towards(base, 255.0, 0.45) : towards(base, 0.0, 0.35);
}

Rgb attractorColour(const Palette& palette, std::size_t k)
{
    return towards(basinColour(palette, k), 0.0, 0.55);
}

Rgb sinkColour()
{
    return {0xdd, 0xdd, 0xdd};
}

Rgb boundaryColour()
{
    return {0x99, 0x99, 0x99};
}

Rgb uncertainColour(const Palette& palette, std::size_t basin)
{
    // Basin 0 has no palette entry and basins from 1 on use entry basin - 1. The red channel can
    // serve as the level because the boundary grey has three equal channels.
    return basin == 0 ? boundaryColour() : towards(basinColour(palette, basin - 1), boundaryColour().r, 0.6);
}

Rgb rampColour(double t)
{
    // Must come before the clamp, which lets NaN through to an undefined conversion to an index.
    if (std::isnan(t))
        return sinkColour();
    constexpr std::size_t last = sizeof kRamp / sizeof kRamp[0] - 1;
    const double x = std::clamp(t, 0.0, 1.0) * static_cast<double>(last);
    // Keeps i + 1 inside the table: t = 1 gives x = 16, i = 15 and f = 1, which is exactly the
    // last stop.
    const std::size_t i = std::min(last - 1, static_cast<std::size_t>(x));
    const double f = x - static_cast<double>(i);
    const auto mix = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
    };
    return {mix(kRamp[i].r, kRamp[i + 1].r), mix(kRamp[i].g, kRamp[i + 1].g), mix(kRamp[i].b, kRamp[i + 1].b)};
}

}  // namespace tessara
