// Basin entropy, uncertainty exponent, boundary dimension and the Wada test on grids whose answer is known.
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <tessara/analysis/basin_metrics.hpp>
#include <tessara/analysis/wada.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>

using namespace tessara;

namespace {

// Labels from a rule over the cell centres; the sink's label is `sink`.
template <class Rule>
std::vector<std::uint32_t> labelCells(const Grid& grid, Rule rule, std::uint32_t sink = 9)
{
    std::vector<std::uint32_t> labels(std::size_t{grid.cellCount()} + 1, sink);
    std::vector<double> x(grid.dim());
    for (std::uint32_t k = 1; k <= grid.cellCount(); ++k) {
        grid.cellCenter(k, x.data());
        labels[k] = rule(x.data());
    }
    return labels;
}

double binaryEntropy(double p)
{
    return -p * std::log(p) - (1 - p) * std::log(1 - p);
}

// The boundary of x' = 3x mod 1, y' = 1.5y + cos(2 pi x) between the orbits
// that go up and those that go down: the graph of
// y = -sum_n 1.5^-(n+1) cos(2 pi 3^n x), of box dimension 2 - ln 1.5 / ln 3
// (McDonald, Grebogi, Ott & Yorke, 1985).
constexpr double lambdaX = 3.0, lambdaY = 1.5;
const double weierstrassDimension = 2.0 - std::log(lambdaY) / std::log(lambdaX);

double weierstrass(double x)
{
    double y = 0.0, a = 1.0 / lambdaY, t = x;
    for (int n = 0; n < 30; ++n) {
        y -= a * std::cos(6.283185307179586 * t);
        a /= lambdaY;
        t = t * lambdaX - std::floor(t * lambdaX);
    }
    return y;
}

class GmoyMap : public System {
public:
    GmoyMap() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& s) const override
    {
        const double x = lambdaX * s(0);
        return arma::Col<double>{x - std::floor(x), lambdaY * s(1) + std::cos(6.283185307179586 * s(0))};
    }
};

// Newton's method for z^3 = 1: three basins with the Wada property (every
// boundary point is on the Julia set, the boundary of all three).
class Newton3 : public System {
public:
    Newton3() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& s) const override
    {
        const std::complex<double> z(s(0), s(1));
        const std::complex<double> w = z - (z * z * z - 1.0) / (3.0 * z * z);
        return arma::Col<double>{w.real(), w.imag()};
    }
};

std::uint32_t newtonRoot(const double* x)
{
    std::complex<double> z(x[0], x[1]);
    for (int i = 0; i < 200 && std::abs(z) > 1e-12; ++i)
        z = z - (z * z * z - 1.0) / (3.0 * z * z);
    const double angle = std::arg(z);
    return angle > 1.0 ? 1u : (angle < -1.0 ? 2u : 0u);
}

}  // namespace

TEST(BasinEntropy, StraightBoundaryGivesTheEntropyOfItsSplit)
{
    // Boundary between cell columns 101 and 102: boxes of 5 in the boxes' column 20 hold 2 + 3 cells per row.
    const Grid grid({0.5, 0.5}, {1.0, 1.0}, {200, 200});
    const auto labels = labelCells(grid, [](const double* x) { return x[0] > 102.0 / 200 ? 1u : 0u; });
    const BasinEntropy e = basinEntropy(grid, labels, 5);
    EXPECT_EQ(e.boxes, 1600u);
    EXPECT_EQ(e.boundaryBoxes, 40u);
    EXPECT_EQ(e.basins, 2u);
    EXPECT_NEAR(e.boundaryEntropy, binaryEntropy(0.4), 1e-14);
    EXPECT_NEAR(e.entropy, binaryEntropy(0.4) / 40.0, 1e-15);
    EXPECT_LT(e.boundaryEntropy, std::log(2.0));
    EXPECT_FALSE(e.fractalBoundary);
}

TEST(BasinEntropy, PartialBoxesAreLeftOutAndThreeBasinsCount)
{
    // 23 x 12 unit cells, boxes of 5: 4 x 2 whole boxes. Rows 0-1 basin 0,
    // rows 2-5 basin 1, rows 6-11 basin 2: box row 0 splits 2:3, box row 1 1:4.
    const Grid grid({0, 0}, {23, 12}, {23, 12});
    const auto labels = labelCells(grid, [](const double* x) { return x[1] < -4 ? 0u : (x[1] < 0 ? 1u : 2u); });
    const BasinEntropy e = basinEntropy(grid, labels, 5);
    EXPECT_EQ(e.boxes, 8u);
    EXPECT_EQ(e.basins, 3u);
    EXPECT_EQ(e.boundaryBoxes, 8u);
    EXPECT_NEAR(e.boundaryEntropy, (binaryEntropy(0.4) + binaryEntropy(0.2)) / 2, 1e-14);
    EXPECT_NEAR(e.entropy, e.boundaryEntropy, 1e-15);
}

TEST(BasinEntropy, SingleBasinHasNoEntropyAndNoBoundary)
{
    const Grid grid({0, 0}, {1, 1}, {20, 20});
    const std::vector<std::uint32_t> labels(401, 3);
    const BasinEntropy e = basinEntropy(grid, labels);
    EXPECT_EQ(e.basins, 1u);
    EXPECT_EQ(e.entropy, 0.0);
    EXPECT_EQ(e.boundaryBoxes, 0u);
    EXPECT_THROW(boundaryBoxDimension(grid, labels), std::runtime_error);
    EXPECT_THROW(wadaTest(grid, labels), std::invalid_argument);
}

TEST(BasinEntropy, RefusesBoxesThatDoNotFitAndLabelsOfTheWrongSize)
{
    const Grid grid({0, 0}, {1, 1}, {20, 8});
    const std::vector<std::uint32_t> labels(161, 0);
    EXPECT_THROW(basinEntropy(grid, labels, 9), std::invalid_argument);
    EXPECT_THROW(basinEntropy(grid, labels, 0), std::invalid_argument);
    EXPECT_NO_THROW(basinEntropy(grid, labels, 8));
    EXPECT_THROW(basinEntropy(grid, std::vector<std::uint32_t>(160, 0), 5), std::invalid_argument);
}

TEST(BasinEntropy, WadaBasinsPassTheLogTwoTest)
{
    // Two basins never exceed ln 2; the three intertwined Newton basins do.
    const Grid grid({0, 0}, {4, 4}, {300, 300});
    const BasinEntropy newton = basinEntropy(grid, labelCells(grid, newtonRoot), 5);
    EXPECT_GT(newton.boundaryEntropy, std::log(2.0));
    EXPECT_TRUE(newton.fractalBoundary);
    const BasinEntropy two = basinEntropy(
        grid, labelCells(grid, [](const double* x) { return newtonRoot(x) == 0 ? 0u : 1u; }), 5);
    EXPECT_LE(two.boundaryEntropy, std::log(2.0) + 1e-12);
}

TEST(LineFit, SlopeAndStandardErrorMatchTheClosedForm)
{
    // Points off a line by +-0.1: slope and error against the normal equations.
    const std::vector<double> x{0, 1, 2, 3}, y{2.1, 4.9, 7.9, 11.1};
    const LineFit f = fitLine(x, y);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        sxx += (x[i] - 1.5) * (x[i] - 1.5);
        sxy += (x[i] - 1.5) * (y[i] - 6.5);
    }
    EXPECT_NEAR(f.slope, sxy / sxx, 1e-14);
    double ss = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const double r = y[i] - (6.5 - f.slope * 1.5) - f.slope * x[i];
        ss += r * r;
    }
    EXPECT_NEAR(f.slopeError, std::sqrt(ss / 2 / sxx), 1e-14);
    EXPECT_EQ(f.points, 4u);
    EXPECT_THROW(fitLine({1, 1}, {0, 2}), std::invalid_argument);
    EXPECT_THROW(fitLine({1}, {0}), std::invalid_argument);
}

TEST(UncertaintyExponent, SmoothBoundariesHaveExponentOne)
{
    struct Case {
        const char* name;
        bool (*above)(const double*);
    };
    const Case cases[] = {
        {"vertical", [](const double* x) { return x[0] > 0.3131; }},
        {"slanted", [](const double* x) { return x[1] > 0.37 * x[0] + 0.1; }},
        {"circle", [](const double* x) { return (x[0] - 0.5) * (x[0] - 0.5) + (x[1] - 0.5) * (x[1] - 0.5) < 0.1; }},
    };
    const Grid grid({0.5, 0.5}, {1.0, 1.0}, {256, 256});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto labels = labelCells(grid, [&](const double* x) { return c.above(x) ? 1u : 0u; });
        const UncertaintyExponent u = uncertaintyExponent(grid, labels);
        EXPECT_GE(u.fit.points, 5u);
        EXPECT_NEAR(u.alpha, 1.0, std::max(3 * u.alphaError, 0.05));
        EXPECT_NEAR(u.boundaryDimension, 1.0, std::max(3 * u.alphaError, 0.05));
        const BoxDimension b = boundaryBoxDimension(grid, labels);
        EXPECT_NEAR(b.dimension, 1.0, 0.08);  // the circle's largest boxes saturate
    }
}

TEST(UncertaintyExponent, CantorStripesHaveTheKnownDimension)
{
    // Column i of 3^7 is basin (position of the first ternary digit 1 of i) mod 2:
    // the boundary is a middle-thirds Cantor set times a line, of dimension 1 + ln 2 / ln 3.
    const unsigned digits = 7;
    const std::uint32_t n = 2187;
    const Grid grid({0.5, 0.5}, {1.0, 1.0}, {n, n});
    std::vector<std::uint32_t> labels(std::size_t{grid.cellCount()} + 1, 0);
    std::uint32_t coord[2];
    for (std::uint32_t k = 1; k <= grid.cellCount(); ++k) {
        grid.cellCoord(k, coord);
        unsigned first = digits;
        for (unsigned d = 0, i = coord[0]; d < digits; ++d, i /= 3)
            if (i % 3 == 1)
                first = digits - 1 - d;
        labels[k] = first % 2;
    }
    const double expected = 1.0 + std::log(2.0) / std::log(3.0);
    const UncertaintyExponent u = uncertaintyExponent(grid, labels);
    EXPECT_NEAR(u.boundaryDimension, expected, 0.05);
    const BoxDimension b = boundaryBoxDimension(grid, labels);
    EXPECT_NEAR(b.dimension, expected, 0.1);
    EXPECT_GT(basinEntropy(grid, labels).boundaryEntropy, 0.0);
}

TEST(UncertaintyExponent, ModelRefinesBelowOneCell)
{
    // The boundary of the McDonald-Grebogi-Ott-Yorke map is known; its
    // estimates converge slowly (a few terms of the series per decade of
    // scale), so the bound is loose, but far from a smooth boundary's 1.
    // The box holds every orbit that starts near the boundary (|y| <= 2 maps
    // into |y| <= 4).
    const Grid grid({0.5, 0.0}, {1.0, 12.0}, {512, 128});
    const auto labels = labelCells(grid, [](const double* x) { return x[1] > weierstrass(x[0]) ? 1u : 0u; });
    const GmoyMap model;
    UncertaintyOptions options;
    options.model = &model;
    options.gridScales = {1, 2, 4};
    options.samples = 400000;
    const UncertaintyExponent u = uncertaintyExponent(grid, labels, options);
    ASSERT_EQ(u.points.size(), 8u);
    EXPECT_TRUE(u.points.back().model);
    for (const UncertaintyPoint& p : u.points)
        EXPECT_EQ(p.undecided, 0u);
    EXPECT_NEAR(u.boundaryDimension, weierstrassDimension, 0.15);
}

TEST(UncertaintyExponent, RefusesTooFewScalesAndBadScales)
{
    const Grid grid({0.5, 0.5}, {1.0, 1.0}, {40, 40});  // scales 1, 2, 4, 8 only
    const auto labels = labelCells(grid, [](const double* x) { return x[0] > 0.5 ? 1u : 0u; });
    EXPECT_THROW(uncertaintyExponent(grid, labels), std::invalid_argument);
    UncertaintyOptions bad;
    bad.gridScales = {0.5, 1, 2, 4, 8};
    EXPECT_THROW(uncertaintyExponent(grid, labels, bad), std::invalid_argument);
    UncertaintyOptions fine;
    fine.gridScales = {1, 2, 3, 4, 5};
    EXPECT_NO_THROW(uncertaintyExponent(grid, labels, fine));
}

TEST(Wada, NewtonBasinsAreWadaAndSectorsAreNot)
{
    const Grid grid({0, 0}, {4, 4}, {240, 240});
    const Newton3 newton;
    const auto newtonLabels = labelCells(grid, newtonRoot);
    WadaOptions refined;
    refined.model = &newton;
    const WadaResult w = wadaTest(grid, newtonLabels, refined);
    EXPECT_EQ(w.basins, 3u);
    EXPECT_EQ(w.verdict, WadaVerdict::Wada) << w.uncovered << " of " << w.boundaryCells << " uncovered";
    EXPECT_GT(w.touchingAllShare, 0.5);

    // Three wedges of 120 degrees meet at one point only.
    const auto wedges = labelCells(grid, [](const double* x) {
        const double a = std::atan2(x[1] - 0.013, x[0] - 0.021);
        return a > 1.0 ? 1u : (a < -1.0 ? 2u : 0u);
    });
    const WadaResult s = wadaTest(grid, wedges);
    EXPECT_EQ(s.verdict, WadaVerdict::NotWada);
    EXPECT_LT(s.touchingAllShare, 0.05);
    EXPECT_GT(s.uncoveredShare, 0.5);
    WadaOptions sectorsRefined;
    sectorsRefined.model = &newton;  // any model: the wedges' labels decide
    EXPECT_EQ(wadaTest(grid, wedges, sectorsRefined).verdict, WadaVerdict::NotWada);
    EXPECT_STREQ(wadaVerdictText(WadaVerdict::Undetermined), "undetermined at this resolution");
}

TEST(Wada, CoveredShareGrowsWithTheRadius)
{
    const Grid grid({0, 0}, {4, 4}, {120, 120});
    const auto labels = labelCells(grid, newtonRoot);
    const WadaResult w = wadaTest(grid, labels);
    ASSERT_EQ(w.coveredShare.size(), 4u);
    EXPECT_DOUBLE_EQ(w.coveredShare[0], w.touchingAllShare);
    for (std::size_t r = 1; r < w.coveredShare.size(); ++r)
        EXPECT_GE(w.coveredShare[r], w.coveredShare[r - 1]);
}
