// The palettes: attractor colours told apart by normal and colour-deficient vision, the rule beyond, the ramp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <tessara/render/palette.hpp>

namespace tessara {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;
constexpr double kPi = 3.14159265358979323846;

double toLinear(double c)
{
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// CIELAB (D65) of a linear-light sRGB colour, components clamped to [0, 1].
Vec3 labOfLinear(Vec3 rgb)
{
    // The simulation matrices can push a colour out of the displayable range. Pure green under
    // kProtanopia gets a red of 1.052583, which becomes 1 here, and a blue of -0.048116, which
    // becomes 0.
    for (double& c : rgb)
        c = std::clamp(c, 0.0, 1.0);
    const Mat3 toXyz{{{0.4124564, 0.3575761, 0.1804375}, {0.2126729, 0.7151522, 0.0721750},
                      {0.0193339, 0.1191920, 0.9503041}}};
    // These are the row sums of toXyz, so rgb (1, 1, 1) gives t = 1 in each row and comes out as L
    // = 100 with a and b practically zero.
    const Vec3 white{0.95047, 1.0, 1.08883};
    Vec3 f{};
    for (std::size_t i = 0; i < 3; ++i) {
        const double t = (toXyz[i][0] * rgb[0] + toXyz[i][1] * rgb[1] + toXyz[i][2] * rgb[2]) / white[i];
        // The cube root is infinitely steep at zero, so a straight line replaces it below
        // (6/29)^3, about 0.00886. Both pieces give 6/29 there, and t = 0 gives 16/116, which
        // makes the lightness of black exactly 0.
        f[i] = t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    }
    return {116.0 * f[1] - 16.0, 500.0 * (f[0] - f[1]), 200.0 * (f[1] - f[2])};
}

// CIEDE2000 colour difference, after Sharma, Wu and Dalal (2005).
double ciede2000(const Vec3& p, const Vec3& q)
{
    const auto deg = [](double r) { return r * 180.0 / kPi; };
    const auto rad = [](double d) { return d * kPi / 180.0; };
    const double c1 = std::hypot(p[1], p[2]), c2 = std::hypot(q[1], q[2]);
    const double cm7 = std::pow((c1 + c2) / 2.0, 7.0);
    // Stretches the a axis for weakly coloured pairs: g is near 0.5 for greys and falls towards 0
    // as the mean chroma grows past 25. Two exact greys give 0 / 25^7, so nothing is divided by
    // zero.
    const double g = 0.5 * (1.0 - std::sqrt(cm7 / (cm7 + std::pow(25.0, 7.0))));
    const double a1 = (1.0 + g) * p[1], a2 = (1.0 + g) * q[1];
    const double c1p = std::hypot(a1, p[2]), c2p = std::hypot(a2, q[2]);
    const auto hue = [&](double b, double a) {
        const double h = deg(std::atan2(b, a));
        // atan2 returns -180 to 180 degrees, while the mean hue below and its constants count from
        // 0 to 360.
        return h < 0.0 ? h + 360.0 : h;
    };
    const double h1 = (a1 == 0.0 && p[2] == 0.0) ? 0.0 : hue(p[2], a1);
    const double h2 = (a2 == 0.0 && q[2] == 0.0) ? 0.0 : hue(q[2], a2);
    double dh = 0.0;
    // Takes the short way round the hue circle: hues 350 and 10 differ by -340, which becomes 20.
    // If either colour is grey its hue means nothing and the difference stays 0.
    if (c1p * c2p != 0.0) {
        dh = h2 - h1;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    const double dL = q[0] - p[0], dC = c2p - c1p;
    // Turns the hue angle into a chord length, in the same units as the chroma difference, so that
    // the two can be summed below.
    const double dH = 2.0 * std::sqrt(c1p * c2p) * std::sin(rad(dh / 2.0));
    const double lm = (p[0] + q[0]) / 2.0, cmp = (c1p + c2p) / 2.0;
    // With a grey in the pair the sum stays undivided: the grey's hue is 0, so the sum is the
    // other colour's hue. Otherwise the mean must lie on the shorter arc: 350 and 10 are 340 apart
    // and sum to 360, which gives 0 and not 180.
    double hm = h1 + h2;
    if (c1p * c2p != 0.0) {
        if (std::abs(h1 - h2) <= 180.0)
            hm /= 2.0;
        else
            hm = hm < 360.0 ? (hm + 360.0) / 2.0 : (hm - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos(rad(hm - 30.0)) + 0.24 * std::cos(rad(2.0 * hm)) +
                     0.32 * std::cos(rad(3.0 * hm + 6.0)) - 0.20 * std::cos(rad(4.0 * hm - 63.0));
    // A bell curve around hue 275. Through rt it lets chroma and hue differences interact for
    // blues and fades out elsewhere.
    const double dTheta = 30.0 * std::exp(-std::pow((hm - 275.0) / 25.0, 2.0));
    const double cmp7 = std::pow(cmp, 7.0);
    const double rc = 2.0 * std::sqrt(cmp7 / (cmp7 + std::pow(25.0, 7.0)));
    const double sl = 1.0 + 0.015 * (lm - 50.0) * (lm - 50.0) / std::sqrt(20.0 + (lm - 50.0) * (lm - 50.0));
    const double sc = 1.0 + 0.045 * cmp, sh = 1.0 + 0.015 * cmp * t;
    const double rt = -std::sin(rad(2.0 * dTheta)) * rc;
    return std::sqrt((dL / sl) * (dL / sl) + (dC / sc) * (dC / sc) + (dH / sh) * (dH / sh) +
                     rt * (dC / sc) * (dH / sh));
}

// The tolerance is half a unit in the table's fourth decimal. The second pair contains a pure grey
// and so takes the zero-chroma branches. The third has hues of about 359.985 and 179.983, just
// over 180 apart, so both wrap-arounds are needed.
TEST(ColourDifference, AgreesWithThePublishedTestData)
{
    // Pairs 1, 7, 13, 17, 25 and 34 of Sharma, Wu and Dalal's table.
    struct Pair {
        Vec3 p, q;
        double expected;
    };
    const Pair pairs[] = {
        {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
        {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
        {{50.0, 2.49, -0.001}, {50.0, -2.49, 0.0011}, 7.2195},
        {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    for (const Pair& pair : pairs)
        EXPECT_NEAR(ciede2000(pair.p, pair.q), pair.expected, 5e-5);
}

// Full-severity simulations of Machado, Oliveira and Fernandes (2009), on linear RGB.
const Mat3 kProtanopia{{{0.152286, 1.052583, -0.204868}, {0.114503, 0.786281, 0.099216},
                        {-0.003882, -0.048116, 1.051998}}};
const Mat3 kDeuteranopia{{{0.367322, 0.860646, -0.227968}, {0.280085, 0.672501, 0.047413},
                          {-0.011820, 0.042940, 0.968881}}};
const Mat3 kTritanopia{{{1.255528, -0.076749, -0.178779}, {-0.078411, 0.930809, 0.147602},
                        {0.004733, 0.691367, 0.303900}}};
// The identity lets normal vision pass through the same code as the simulations.
const Mat3 kNormal{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// The matrix has to act on linear light, so the bytes are decoded first and the product goes
// straight to labOfLinear without being encoded again.
Vec3 seenAs(Rgb c, const Mat3& m)
{
    const Vec3 lin{toLinear(c.r / 255.0), toLinear(c.g / 255.0), toLinear(c.b / 255.0)};
    Vec3 out{};
    for (std::size_t i = 0; i < 3; ++i)
        out[i] = m[i][0] * lin[0] + m[i][1] * lin[1] + m[i][2] * lin[2];
    return labOfLinear(out);
}

// Each vision compares 190 attractor pairs and 60 attractor-neutral pairs, and the closest one
// decides. White counts as a neutral tone too. A new palette entry among the first twenty must
// clear 9.5 in all four visions.
TEST(Palette, TwentyAttractorsStayDistinctUnderColourVisionDeficiencies)
{
    const Palette& palette = defaultPalette();
    ASSERT_GE(palette.colours.size(), 20u);
    std::vector<Rgb> colours;
    for (std::size_t k = 0; k < 20; ++k)
        colours.push_back(basinColour(palette, k));
    // The neutral tones must not be mistaken for an attractor either.
    const std::vector<Rgb> neutral{sinkColour(), boundaryColour(), {255, 255, 255}};
    struct Vision {
        const char* name;
        const Mat3* matrix;
    };
    for (const Vision& v : {Vision{"normal", &kNormal}, Vision{"protanopia", &kProtanopia},
                            Vision{"deuteranopia", &kDeuteranopia}, Vision{"tritanopia", &kTritanopia}}) {
        double smallest = 1e9;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            for (std::size_t j = i + 1; j < colours.size(); ++j)
                smallest = std::min(smallest, ciede2000(seenAs(colours[i], *v.matrix), seenAs(colours[j], *v.matrix)));
            for (Rgb n : neutral)
                smallest = std::min(smallest, ciede2000(seenAs(colours[i], *v.matrix), seenAs(n, *v.matrix)));
        }
        EXPECT_GT(smallest, 9.5) << v.name;
    }
}

TEST(Palette, NamesTheRuleBeyondAndTheNeutralTones)
{
    for (const std::string& name : paletteNames()) {
        const Palette* p = findPalette(name);
        ASSERT_NE(p, nullptr) << name;
        const std::size_t n = p->colours.size();
        std::set<std::string> seen;
        // The set drops repeated colours, so its size reaches 3n just when no two of the 3n
        // indices share a colour.
        for (std::size_t k = 0; k < 3 * n; ++k)
            seen.insert(hexColour(basinColour(*p, k)));
        // Three rounds: the colours themselves, lighter, darker, all different.
        EXPECT_EQ(seen.size(), 3 * n) << name;
        // The fourth round repeats the second, not the first, so the palette's own colours do not
        // come back there.
        EXPECT_EQ(basinColour(*p, 3 * n + 1), basinColour(*p, n + 1)) << name;
        EXPECT_EQ(basinColour(*p, 0), p->colours[0]);
        EXPECT_NE(attractorColour(*p, 0), basinColour(*p, 0));
    }
    EXPECT_EQ(findPalette("no such palette"), nullptr);
    // Compares addresses: the default is the very object found by name, not an equal copy.
    EXPECT_EQ(&defaultPalette(), findPalette("distinct"));
    // Neutral: equal components.
    for (Rgb c : {sinkColour(), boundaryColour()})
        EXPECT_TRUE(c.r == c.g && c.g == c.b);
}

// Values outside [0, 1] take the colour of the nearer end, while NaN gets the sink colour and so
// stays off the ramp.
TEST(Palette, TheRampRunsDarkToLightAndTreatsNanAsNoValue)
{
    EXPECT_EQ(rampColour(0.0), (Rgb{0x44, 0x01, 0x54}));
    EXPECT_EQ(rampColour(1.0), (Rgb{0xfd, 0xe7, 0x25}));
    EXPECT_EQ(rampColour(-3.0), rampColour(0.0));
    EXPECT_EQ(rampColour(7.0), rampColour(1.0));
    EXPECT_EQ(rampColour(std::nan("")), sinkColour());
    // Lightness rises monotonically (viridis is built so).
    double last = -1.0;
    // Takes 65 samples, both ends included. Since last starts at -1, even a lightness of 0 would
    // pass the first comparison, and equal neighbours fail.
    for (int k = 0; k <= 64; ++k) {
        const Rgb c = rampColour(k / 64.0);
        const double l = seenAs(c, kNormal)[0];
        EXPECT_GT(l, last) << k;
        last = l;
    }
}

}  // namespace
}  // namespace tessara
