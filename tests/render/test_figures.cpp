// The panel figure: attractor cells visible at any grid size, labels, and the formats rendered from one SVG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <tessara/render/figures.hpp>

#include "helpers.hpp"

namespace tessara {
namespace {

TEST(AxisLabels, GreekNamesBecomeLettersAndNumbersReadBack)
{
    const struct {
        const char* name;
        const char* label;
    } labels[] = {{"phi", "φ"},         {"omega", "ω"},         {"Theta", "Θ"},   {"theta1", "θ₁"},
                  {"beta12", "β₁₂"},   {"x", "x"},             {"phidot", "phidot"}, {"theta_1", "theta_1"},
                  {"alphabet", "alphabet"}, {"", ""},          {"1", "1"},       {"Vbelt", "Vbelt"}};
    for (const auto& c : labels)
        EXPECT_EQ(axisLabel(c.name), c.label) << c.name;
    for (double v : {1.4, 0.1, 1e-7, -2.5e300, 0.30000000000000004, 1.0 / 3.0, 2.0})
        EXPECT_EQ(std::stod(exactNumber(v)), v) << exactNumber(v);
    EXPECT_EQ(exactNumber(1.4), "1.4");
    EXPECT_EQ(exactNumber(2.0), "2");
}

class PanelRendering : public test::TempDirectory {
protected:
    // The pixels of the SVG as librsvg draws it.
    std::vector<Rgb> render(const std::string& svg, std::uint32_t& w, std::uint32_t& h) const
    {
        test::writeFile(directory / "f.svg", svg);
        const std::string command = "rsvg-convert -b white '" + (directory / "f.svg").string() + "' -o '" +
                                    (directory / "f.png").string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return decodePng(test::readFile(directory / "f.png").value_or(""), w, h);
    }
};

TEST_F(PanelRendering, AnAttractorCellShowsAtAnyGridSize)
{
    const Rgb basin{0x77, 0xaa, 0xff}, dark{0x10, 0x20, 0x30};
    for (std::uint32_t n : {8u, 200u, 2000u}) {
        SCOPED_TRACE(n);
        PanelFigure figure;
        figure.cellsX = figure.cellsY = n;
        figure.pixels.assign(std::size_t{n} * n, basin);
        figure.pixels[std::size_t{n / 2} * n + n / 3] = dark;  // image order: row n/2 from the top
        figure.marks.push_back({dark, {n / 3}, {n - 1 - n / 2}});
        figure.title = {"a figure"};
        std::uint32_t w = 0, h = 0;
        const std::vector<Rgb> pixels = render(panelSvg(figure), w, h);
        std::size_t seen = 0;
        for (Rgb p : pixels)
            seen += std::abs(p.r - dark.r) + std::abs(p.g - dark.g) + std::abs(p.b - dark.b) <= 6;
        // At least a 2 x 2 block of the mark's own colour, a 3-pixel mark at any alignment.
        EXPECT_GE(seen, 4u);
        // A cell of 60 pixels is drawn at its own size, not smaller.
        if (n == 8) {
            EXPECT_GE(seen, 55u * 55u);
        }
    }
}

TEST_F(PanelRendering, FormatsComeFromOneSvgAndBadInputIsRefused)
{
    PanelFigure figure;
    figure.cellsX = 4;
    figure.cellsY = 2;
    figure.pixels.assign(8, Rgb{0x99, 0x11, 0xcc});
    figure.xMax = 4.0;
    figure.yMax = 2.0;
    figure.title = {"henon: a = 1.4", "b = 0.3"};
    figure.bar = {true, 0.0, 17.5, "expected steps"};
    const std::string svg = panelSvg(figure);
    EXPECT_EQ(renderedFigure(svg, FigureFormat::svg), svg);
    const std::string png = renderedFigure(svg, FigureFormat::png);
    std::uint32_t w = 0, h = 0;
    decodePng(png, w, h);
    EXPECT_GT(w, 480u);  // the panel, the labels and the colour bar
    const std::string pdf = renderedFigure(svg, FigureFormat::pdf, 300.0);
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(renderedFigure(svg, FigureFormat::pdf, 300.0), pdf);  // no creation time in the bytes
    EXPECT_THROW(renderedFigure("<svg", FigureFormat::png), std::runtime_error);
    EXPECT_THROW(renderedFigure(svg, FigureFormat::pdf, 0.0), std::runtime_error);

    FigureStyle tiny;
    tiny.width = 60.0;
    tiny.height = 40.0;
    EXPECT_THROW(panelSvg(figure, tiny), std::invalid_argument);
    PanelFigure empty;
    EXPECT_THROW(panelSvg(empty), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
