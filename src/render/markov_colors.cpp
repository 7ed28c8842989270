// Colours of a Markov-chain analysis.
#include <tessara/render/markov_colors.hpp>

namespace tessara {

namespace {

// A qualitative palette (Tableau 10 without its grey); group 0, the sink, is grey.
constexpr std::array<std::array<unsigned char, 3>, 9> palette{{{31, 119, 180},
                                                               {255, 127, 14},
                                                               {44, 160, 44},
                                                               {214, 39, 40},
                                                               {148, 103, 189},
                                                               {140, 86, 75},
                                                               {227, 119, 194},
                                                               {188, 189, 34},
                                                               {23, 190, 207}}};
// Quasi-persistent groups: the same hues, lighter.
std::array<unsigned char, 3> lighten(std::array<unsigned char, 3> c, double f)
{
    for (unsigned char& v : c)
        v = static_cast<unsigned char>(v + (255 - v) * f);
    return c;
}
std::array<unsigned char, 3> darken(std::array<unsigned char, 3> c, double f)
{
    for (unsigned char& v : c)
        v = static_cast<unsigned char>(v * f);
    return c;
}

}  // namespace

std::array<unsigned char, 3> markovGroupColor(unsigned long long group, bool quasi)
{
    if (quasi)
        return lighten(palette[(group + 4) % palette.size()], 0.45);
    if (group == 0)
        return {150, 150, 150};
    return palette[(group - 1) % palette.size()];
}

std::vector<std::array<unsigned char, 3>> markovColors(const MarkovAnalysis& a)
{
    const unsigned long long n = a.cellCount();
    std::vector<std::array<unsigned char, 3>> colors(n);
    for (unsigned long long c = 0; c < n; ++c) {
        // The most probable group over both kinds (persistent first on a tie).
        bool quasi = false;
        unsigned long long best = 0;
        double largest = -1.0;
        for (const AbsorptionEntry& e : a.absorption(c)) {
            if (e.probability > largest) {
                largest = e.probability;
                best = e.group;
                quasi = e.kind == TargetKind::QuasiPersistent;
            }
        }
        std::array<unsigned char, 3> color = markovGroupColor(best, quasi);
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

}  // namespace tessara
