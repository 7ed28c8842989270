// Colours of a Markov-chain analysis.
#include <tessara/render/markov_colors.hpp>

namespace tessara {

namespace {

// Truncating, as the pictures always have.
Rgb lighten(Rgb c, double f)
{
    // The arithmetic runs in double and the cast drops the fraction: 150 with f = 0.75 becomes 150
    // + 78.75 = 228.75, stored as 228. Keep f within 0 to 1, since the cast is undefined once the
    // result leaves 0 to 255.
    const auto up = [f](std::uint8_t v) { return static_cast<std::uint8_t>(v + (255 - v) * f); };
    return {up(c.r), up(c.g), up(c.b)};
}
// Here f is the share of the colour that is kept, not the share removed, so 0.25 comes out darker
// than 0.5.
Rgb darken(Rgb c, double f)
{
    const auto down = [f](std::uint8_t v) { return static_cast<std::uint8_t>(v * f); };
    return {down(c.r), down(c.g), down(c.b)};
}

// The dereference relies on the palette table holding an entry with exactly this name; renaming or
// removing it there would leave a null pointer here.
const Palette& picturePalette()
{
    return *findPalette("category10");
}

}  // namespace

Rgb markovGroupColor(const Palette& palette, unsigned long long group, bool quasi)
{
    const std::vector<Rgb>& colours = palette.colours;
    // Tested before the grey case, so quasi group 0 still gets a palette colour. The shift by 4
    // gives it the hue of persistent group 5, told apart only by the lightening.
    if (quasi)
        return lighten(colours[(group + 4) % colours.size()], 0.45);
    if (group == 0)
        return {150, 150, 150};
    // Group 1 takes the first colour; with the nine of category10, group 10 shares it again.
    return colours[(group - 1) % colours.size()];
}

Rgb markovGroupColor(unsigned long long group, bool quasi)
{
    return markovGroupColor(picturePalette(), group, quasi);
}

std::vector<Rgb> markovColors(const MarkovAnalysis& a, const Palette& palette)
{
    const unsigned long long n = a.cellCount();
    std::vector<Rgb> colors(n);
    for (unsigned long long c = 0; c < n; ++c) {
        // The most probable group over both kinds (persistent first on a tie).
        bool quasi = false;
        unsigned long long best = 0;
        // Below any probability, so the first entry is taken even at 0. A cell without entries
        // keeps persistent group 0 and comes out grey.
        double largest = -1.0;
        for (const AbsorptionEntry& e : a.absorption(c)) {
            if (e.probability > largest) {
                largest = e.probability;
                best = e.group;
                quasi = e.kind == TargetKind::QuasiPersistent;
            }
        }
        Rgb color = markovGroupColor(palette, best, quasi);
        if (a.persistentGroupOf(c) >= 0)
            color = darken(color, 0.25);
        else if (a.quasiPersistentGroupOf(c) >= 0)
            color = darken(color, 0.5);
        else if (a.domicileCount(c) > 1)
            color = lighten(color, 0.75);
        colors[c] = color;
    }
    return colors;
}

std::vector<Rgb> markovColors(const MarkovAnalysis& a)
{
    return markovColors(a, picturePalette());
}

}  // namespace tessara
