// Cell colours, and the JPEG and GIF writers checked by decoding what they wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>

#include "fixtures.hpp"
#include <tessara/legacy/scm.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;

// Expected components from 0 to 255, unsigned like the entries of the vector that createRgbColor
// returns, so the comparisons need no cast.
struct Rgb {
    unsigned int r, g, b;
};

TEST(Coloring, TableOfColours)
{
    // The value 7 is none of the three methods named here. The table expects black for it even at
    // group 1, step 2, where Grayscale with the same number of groups gives 159.
    const ColoringMethod byGroup = ColoringMethod::ByGroup, byStep = ColoringMethod::ByStep,
                         gray = ColoringMethod::Grayscale, unknown = static_cast<ColoringMethod>(7);
    // ByStep walks the hue circle over 1000 steps: steps 0 and 1000 both give (204, 40, 40), step
    // 500 the opposite (40, 204, 204), while group 0 stays (204, 204, 204) at the steps tried.
    // ByGroup darkens with the step: green falls 255, 153, 89 at steps 0, 100, 200 and stays at 89
    // for 201 and 1000. Grayscale is black at step 0 and otherwise 255 * (group * 0.5 / (groups +
    // 1) + 0.5), truncated: group 1 of 3 gives 159.375, so 159.
    const struct {
        ColoringMethod method;
        unsigned long long pgs, group, step;
        Rgb expected;
    } cases[] = {
        {byStep, 2, 0, 0, {204, 204, 204}},   {byStep, 2, 0, 7, {204, 204, 204}},
        {byStep, 2, 0, 250, {204, 204, 204}}, {byStep, 2, 1, 0, {204, 40, 40}},
        {byStep, 2, 1, 125, {204, 163, 40}},  {byStep, 2, 1, 250, {122, 204, 40}},
        {byStep, 2, 1, 375, {40, 204, 81}},   {byStep, 2, 1, 500, {40, 204, 204}},
        {byStep, 2, 1, 750, {122, 40, 204}},  {byStep, 2, 1, 1000, {204, 40, 40}},
        {byStep, 2, 1, 1500, {204, 40, 204}}, {byGroup, 4, 0, 0, {255, 50, 50}},
        {byGroup, 4, 1, 0, {214, 255, 50}},   {byGroup, 4, 1, 100, {128, 153, 30}},
        {byGroup, 4, 1, 200, {74, 89, 17}},   {byGroup, 4, 1, 201, {74, 89, 17}},
        {byGroup, 4, 1, 1000, {74, 89, 17}},  {gray, 3, 1, 0, {0, 0, 0}},
        {gray, 3, 0, 0, {0, 0, 0}},           {gray, 3, 1, 2, {159, 159, 159}},
        {gray, 3, 0, 5, {127, 127, 127}},     {unknown, 3, 1, 2, {0, 0, 0}},
    };
    test::TableSystem model;
    SCM scm(&model, {0.0, 0.0}, {1.0, 1.0}, {1u, 1u});
    for (const auto& c : cases) {
        // The group count is set by hand, without init or solve, because the grey levels are
        // scaled by it; a value left from the previous row would shift them.
        scm.numberOfPGs = c.pgs;
        const arma::Col<unsigned int> rgb = scm.createRgbColor(c.group, c.step, c.method);
        ASSERT_EQ(rgb.n_elem, 3u);
        EXPECT_EQ(rgb(0), c.expected.r) << static_cast<int>(c.method) << " g" << c.group << " s" << c.step;
        EXPECT_EQ(rgb(1), c.expected.g) << static_cast<int>(c.method) << " g" << c.group << " s" << c.step;
        EXPECT_EQ(rgb(2), c.expected.b) << static_cast<int>(c.method) << " g" << c.group << " s" << c.step;
    }

    // Greys come back exactly; the last case shows the single-precision bracket
    // (6 * 0.1 rounded to float gives 0.6000000238..., not 0.6000000000000001).
    const struct {
        double h, s, v, r, g, b;
    } hsv[] = {
        {0.0, 0.0, 0.5, 0.5, 0.5, 0.5},
        {0.7, 0.0, 0.3, 0.3, 0.3, 0.3},
        {1.0, 0.0, 0.8, 0.8, 0.8, 0.8},
        {0.1, 1.0, 1.0, 1.0, 0.60000002384185791015625, 0.0},
    };
    // EXPECT_EQ compares the doubles exactly, with no tolerance. In the rows with zero saturation
    // the three components must equal the value, whatever the hue is.
    for (const auto& c : hsv) {
        const arma::Col<double> rgb = hsv2rgb({c.h, c.s, c.v});
        EXPECT_EQ(rgb(0), c.r) << c.h << " " << c.s << " " << c.v;
        EXPECT_EQ(rgb(1), c.g) << c.h << " " << c.s << " " << c.v;
        EXPECT_EQ(rgb(2), c.b) << c.h << " " << c.s << " " << c.v;
    }
}

// A decoded picture: rows from the top, `channels` bytes per pixel.
struct Picture {
    // The zeros remain when nothing could be decoded, so a caller has to assert the dimensions
    // before it reads a pixel.
    unsigned int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;

    // The index is not checked, so x, r and channel must lie inside the picture. With width 4 and
    // 3 channels, at(1, 2) reads byte (2 * 4 + 1) * 3 = 27. The cast makes the product a size_t
    // before it can overflow an unsigned int.
    unsigned int at(unsigned int x, unsigned int r, unsigned int channel = 0) const
    {
        return pixels[(static_cast<size_t>(r) * width + x) * channels + channel];
    }
};

// Decodes the whole file with libjpeg into one block of bytes without padding between rows. A file
// that cannot be opened yields an empty Picture, which the callers notice through their assertions
// on the width.
Picture readJpeg(const std::string& name)
{
    Picture picture;
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        return picture;
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_decompress, which already reports
    // its own problems through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output dimensions and the component count are settled by jpeg_start_decompress, so the
    // buffer can be sized only after that call.
    picture.width = info.output_width;
    picture.height = info.output_height;
    picture.channels = static_cast<unsigned int>(info.output_components);
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height * picture.channels);
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and moves the
    // row pointer. All rows must be read before jpeg_finish_decompress.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture.pixels.data() +
                       static_cast<size_t>(info.output_scanline) * picture.width * picture.channels;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // libjpeg does not close a stdio source, so the stream is closed here, once the decompressor
    // no longer uses it.
    std::fclose(file);
    return picture;
}

// The GIF's first image and its global colour table.
struct GifPicture {
    Picture picture;
    // The tests expect 0 for background and aspect, so these start at -1: a file that was never
    // read cannot pass by its defaults.
    int colorCount = 0, colorResolution = 0, background = -1, aspect = -1;
    std::vector<GifColorType> colors;
};

// Reads the file with giflib and copies out what the tests look at. If opening or decoding fails,
// or there is no image, the result keeps its defaults, with a width of 0.
GifPicture readGif(const std::string& name)
{
    GifPicture gif;
    int error = 0;
    GifFileType* file = DGifOpenFileName(name.c_str(), &error);
    if (file == nullptr)
        return gif;
    if (DGifSlurp(file) == GIF_OK && file->ImageCount >= 1) {
        const SavedImage& image = file->SavedImages[0];
        gif.picture.width = static_cast<unsigned int>(image.ImageDesc.Width);
        gif.picture.height = static_cast<unsigned int>(image.ImageDesc.Height);
        gif.picture.channels = 1;
        // The raster belongs to the GifFileType and goes away with DGifCloseFile, so it is copied,
        // one byte per pixel, as are the colours below.
        gif.picture.pixels.assign(
            image.RasterBits, image.RasterBits + static_cast<size_t>(gif.picture.width) * gif.picture.height);
        gif.colorResolution = file->SColorResolution;
        gif.background = file->SBackGroundColor;
        gif.aspect = file->AspectByte;
        // A GIF may lack a global colour table; the pointer is then null and colorCount stays 0.
        if (file->SColorMap != nullptr) {
            gif.colorCount = file->SColorMap->ColorCount;
            gif.colors.assign(file->SColorMap->Colors, file->SColorMap->Colors + gif.colorCount);
        }
    }
    DGifCloseFile(file, &error);
    return gif;
}

std::string contents(const std::string& name)
{
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so two missing files would compare equal; the tests therefore assert that writing
    // succeeded before they compare.
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh directory and a grid of width x height cells whose
// records it fills by hand through `label(x, y, cell)`.
class ImageTest : public testing::Test {
protected:
    std::string dir;
    // Each grid is given the address of this model, so it lives in the fixture and outlasts the
    // SCM objects in a test body.
    test::TableSystem model;

    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string of its
        // own; the finished name is then read back from it.
        std::string pattern = (fs::temp_directory_path() / "tessara-image-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    SCM grid(unsigned int width, unsigned int height, unsigned long long pgs,
             const std::function<void(unsigned int x, unsigned int y, Cell& cell)>& label)
    {
        const arma::Col<double> center{0.0, 0.0};
        // The extra 1 keeps both sides of the box positive when a side has no cells: a 0 x 3 grid
        // gets a box of 1 by 4.
        const arma::Col<double> box{static_cast<double>(width) + 1.0, static_cast<double>(height) + 1.0};
        const arma::Col<unsigned int> cells{width, height};
        SCM scm(&model, center, box, cells);
        scm.cellStateSpace = CellStateSpace(&model, center, box, cells);
        CellStateSpace& space = scm.cellStateSpace;
        // With strides 1 and width, the cell at (x, y) has index 1 + x + width * y, as 0 is the
        // sink. In a grid 4 wide, (0, 2) is cell 9.
        space.strides = {1u, width};
        // The sink record goes in first and is not passed to label. The loop then appends in index
        // order, so that cells[k] is the record of cell k.
        space.cells.emplace_back(0, center, box);
        for (unsigned long long k = 1; k < space.totalCells; ++k) {
            space.cells.emplace_back(k, space.stateFromIndex(k), space.cellSize);
            const arma::Col<unsigned int> coord = space.cellCoordFromIndex(k);
            label(coord(0), coord(1), space.cells.back());
        }
        // The SCM keeps its own cell count and group count beside the state space. As init and
        // solve are not run here, both have to be filled in by hand.
        scm.totalCells = space.totalCells;
        scm.numberOfPGs = pgs;
        return scm;
    }

    // A noisy colour grid: big enough that its file outgrows any stdio buffer.
    SCM noisyGrid()
    {
        return grid(256, 256, 2, [](unsigned int x, unsigned int y, Cell& cell) {
            // The group must not be 0: under ByStep the sink group is one flat grey at any step,
            // and the picture would lose its noise.
            cell.group = 1;
            // The largest sum, near 31 million, fits an unsigned int. Cell (1, 1) gets 7919 +
            // 104729 + 31 = 112679, so step 679.
            cell.stepNumber = (x * 7919u + y * 104729u + x * y * 31u) % 1000u;
        });
    }
};

// Greys far apart, so they survive JPEG loss: (0, 2) black, (0, 0) light, the rest mid grey.
void cornerGreys(unsigned int x, unsigned int y, Cell& cell)
{
    // Step 0 draws black under Grayscale whatever the group is, so the other cells need a step
    // above 0 to show the grey of their group.
    cell.stepNumber = x == 0 && y == 2 ? 0 : 1;
    cell.group = x == 0 && y == 0 ? 11 : 0;
}

TEST_F(ImageTest, JpegOfA4By3GridHasItsAxisPointingUp)
{
    const SCM scm = grid(4, 3, 11, cornerGreys);
    const std::string name = path("grid.jpg");
    const test::CapturedMessages messages;
    const bool ok = scm.generateJpeg(name, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0);
    EXPECT_EQ(messages.text(), "Generating JPG: " + name + "\n");
    ASSERT_TRUE(ok);

    const Picture picture = readJpeg(name);
    ASSERT_EQ(picture.width, 4u);
    ASSERT_EQ(picture.height, 3u);
    ASSERT_EQ(picture.channels, 3u);
    for (unsigned int r = 0; r < 3; ++r) {
        for (unsigned int x = 0; x < 4; ++x) {
            // Row 0 is the top of the picture and shows y = 2, hence black there and the light
            // cell in row 2. With 11 groups, group 11 gives 255 * (11 * 0.5 / 12 + 0.5) = 244.375,
            // so 244, and group 0 gives 127. The tolerance of 30 is less than half of the smallest
            // gap, 117, so no grey can pass for another.
            const int expected = x == 0 && r == 0 ? 0 : (x == 0 && r == 2 ? 244 : 127);
            for (unsigned int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(static_cast<int>(picture.at(x, r, channel)), expected, 30)
                    << "column " << x << " row " << r;
        }
    }
}

TEST_F(ImageTest, JpegShowsTheSinkGroupAsNeutralGrey)
{
    // The label leaves the group at its default, and the expected 204 is the ByStep colour of
    // group 0. A picture of one flat colour loses almost nothing in JPEG, which allows a tolerance
    // of 1 below.
    const SCM scm = grid(16, 16, 1, [](unsigned int, unsigned int, Cell& cell) { cell.stepNumber = 1; });
    const std::string name = path("sink.jpg");
    const ScopedMessageStream quiet(nullptr);
    ASSERT_TRUE(scm.generateJpeg(name, 0, 1, ColoringMethod::ByStep, 1.0, 1.0));

    const Picture picture = readJpeg(name);
    ASSERT_EQ(picture.width, 16u);
    ASSERT_EQ(picture.height, 16u);
    for (unsigned int r = 0; r < 16; ++r)
        for (unsigned int x = 0; x < 16; ++x)
            for (unsigned int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(static_cast<int>(picture.at(x, r, channel)), 204, 1);
}

TEST_F(ImageTest, GifOfA4By3GridHasItsAxisPointingDownAndRedAsIndex)
{
    // Every cell its own grey: group = 1 + x + 4 y of 12 groups.
    const SCM scm = grid(4, 3, 12, [](unsigned int x, unsigned int y, Cell& cell) {
        // The groups run from 1 to 12 and neighbouring numbers lie about 9.8 grey levels apart, so
        // no two cells share a pixel value and a misplaced cell shows up.
        cell.group = 1 + x + 4 * y;
        cell.stepNumber = 1;
    });
    const std::string name = path("grid.gif");
    const test::CapturedMessages messages;
    const bool ok = scm.generateGif(name, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0);
    EXPECT_EQ(messages.text(), "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(contents(name).substr(0, 6), "GIF87a");

    const GifPicture gif = readGif(name);
    ASSERT_EQ(gif.picture.width, 4u);
    ASSERT_EQ(gif.picture.height, 3u);
    // Here row r shows y = r, the reverse of the JPEG. GIF pixels are stored without loss, so they
    // must equal the computed grey exactly.
    for (unsigned int r = 0; r < 3; ++r)
        for (unsigned int x = 0; x < 4; ++x)
            EXPECT_EQ(gif.picture.at(x, r),
                      scm.createRgbColor(1 + x + 4 * r, 1, ColoringMethod::Grayscale)(0))
                << "column " << x << " row " << r;
    EXPECT_EQ(gif.picture.at(0, 0), 137u);  // 255 * (1 * 0.5 / 13 + 0.5), truncated

    ASSERT_EQ(gif.colorCount, 256);
    EXPECT_EQ(gif.colorResolution, 8);
    EXPECT_EQ(gif.background, 0);
    EXPECT_EQ(gif.aspect, 0);
    // The colour table is a plain ramp where entry i is the grey (i, i, i), so the index stored
    // for a pixel is also the grey level shown.
    for (std::size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(gif.colors[i].Red, i);
        EXPECT_EQ(gif.colors[i].Green, i);
        EXPECT_EQ(gif.colors[i].Blue, i);
    }
}

TEST_F(ImageTest, GifPixelIsTheRedComponentOfAColour)
{
    // (204, 40, 40) and (122, 204, 40) by step; the sink grey (204, 204, 204).
    const SCM scm = grid(3, 1, 2, [](unsigned int x, unsigned int, Cell& cell) {
        // Columns 0 and 2 differ in colour but both have red 204, so they get the same index;
        // column 1, at step 250, gets 122.
        cell.group = x == 2 ? 0 : 1;
        cell.stepNumber = x == 1 ? 250 : 0;
    });
    const std::string name = path("red.gif");
    ASSERT_TRUE(scm.generateGif(name, 0, 1, ColoringMethod::ByStep, 1.0, 1.0));
    const GifPicture gif = readGif(name);
    ASSERT_EQ(gif.picture.pixels.size(), 3u);
    EXPECT_EQ(gif.picture.at(0, 0), 204u);
    EXPECT_EQ(gif.picture.at(1, 0), 122u);
    EXPECT_EQ(gif.picture.at(2, 0), 204u);
}

// A 5 x 3 grid whose cells all have their own grey, drawn with the axes either
// way round: pixel column c, row r shows the cell with c in entry xDim and r in
// entry yDim. Lossless GIF pixels are checked exactly.
TEST_F(ImageTest, BothAxisOrdersDrawTheirCellsOnANonSquareGrid)
{
    const auto group = [](unsigned int x, unsigned int y) { return 1 + x + 5 * y; };
    const SCM scm = grid(5, 3, 16, [&](unsigned int x, unsigned int y, Cell& cell) {
        cell.group = group(x, y);
        cell.stepNumber = 1;
    });
    const auto grey = [&](unsigned int x, unsigned int y) {
        return scm.createRgbColor(group(x, y), 1, ColoringMethod::Grayscale)(0);
    };
    // The first axis has 5 cells and the second 3, so swapping the axes also swaps the size of the
    // picture. With xDim 1, column 2 of row 4 shows cell (4, 2), which is in group 15.
    const struct {
        unsigned long long xDim, yDim;
        unsigned int columns, rows;
    } orders[] = {{0, 1, 5, 3}, {1, 0, 3, 5}};
    for (const auto& o : orders) {
        SCOPED_TRACE("axes " + std::to_string(o.xDim) + ", " + std::to_string(o.yDim));
        const std::string name = path("axes" + std::to_string(o.xDim) + ".gif");
        ASSERT_TRUE(scm.generateGif(name, o.xDim, o.yDim, ColoringMethod::Grayscale, 1.0, 1.0));
        const GifPicture gif = readGif(name);
        ASSERT_EQ(gif.picture.width, o.columns);
        ASSERT_EQ(gif.picture.height, o.rows);
        for (unsigned int r = 0; r < o.rows; ++r)
            for (unsigned int c = 0; c < o.columns; ++c)
                EXPECT_EQ(gif.picture.at(c, r), o.xDim == 0 ? grey(c, r) : grey(r, c))
                    << "column " << c << " row " << r;
    }
}

// The two writers behind one signature, for the cases they share.
struct Writer {
    const char* name;
    // Both writers are const members with the same parameters, so one pointer type can hold either
    // and a test can loop over the formats.
    bool (SCM::*write)(std::string, unsigned long long, unsigned long long, ColoringMethod, double,
                       double) const;
    const char* extension;
    // The JPEG writer announces the file before it does anything that can fail, so its line
    // precedes an error message as well. The GIF writer announces nothing.
    std::string banner(const std::string& file) const
    {
        return write == &SCM::generateJpeg ? "Generating JPG: " + file + "\n" : "";
    }
};

const Writer writers[] = {{"jpeg", &SCM::generateJpeg, ".jpg"}, {"gif", &SCM::generateGif, ".gif"}};

// The transposed grid drawn with the axes swapped is the same picture, byte for
// byte, in both formats.
TEST_F(ImageTest, SwappedAxesOfTheTransposedGridGiveTheSameFile)
{
    const auto label = [](unsigned int x, unsigned int y, Cell& cell) {
        cell.group = 1 + (x * 7 + y * 3) % 11;
        cell.stepNumber = (x + 2 * y) % 3;
    };
    const SCM wide = grid(7, 4, 12, label);
    // The label is called with its coordinates exchanged: cell (3, 6) of the tall grid gets what
    // cell (6, 3) of the wide one has, group 1 + 51 % 11 = 8 and step 12 % 3 = 0.
    const SCM tall = grid(4, 7, 12, [&](unsigned int x, unsigned int y, Cell& cell) { label(y, x, cell); });
    const ScopedMessageStream quiet(nullptr);
    for (const Writer& w : writers) {
        for (ColoringMethod method : {ColoringMethod::ByGroup, ColoringMethod::Grayscale}) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(static_cast<int>(method)));
            const std::string drawn = path(std::string("wide") + w.extension);
            const std::string swapped = path(std::string("tall") + w.extension);
            ASSERT_TRUE((wide.*w.write)(drawn, 0, 1, method, 1.0, 1.0));
            ASSERT_TRUE((tall.*w.write)(swapped, 1, 0, method, 1.0, 1.0));
            EXPECT_EQ(contents(swapped), contents(drawn));
        }
    }
}

TEST_F(ImageTest, WritingAgainOverwritesTheFile)
{
    const SCM large = noisyGrid();
    const SCM small = grid(4, 3, 11, cornerGreys);
    for (const Writer& w : writers) {
        const std::string name = path(std::string("again") + w.extension);
        const std::string fresh = path(std::string("fresh") + w.extension);
        const ScopedMessageStream quiet(nullptr);
        // The large picture goes first, so that bytes of it left behind the small one would make
        // the file differ from the fresh copy.
        ASSERT_TRUE((large.*w.write)(name, 0, 1, ColoringMethod::ByStep, 1.0, 1.0)) << w.name;
        ASSERT_TRUE((small.*w.write)(name, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0)) << w.name;
        ASSERT_TRUE((small.*w.write)(fresh, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0)) << w.name;
        EXPECT_EQ(contents(name), contents(fresh)) << w.name;
    }
}

TEST_F(ImageTest, FailuresReturnFalseAndLeaveNoFile)
{
    const SCM small = grid(4, 3, 11, cornerGreys);
    const SCM large = noisyGrid();
    // A grid with no columns has no records beyond the sink and gives the writers zero pixels.
    const SCM empty = grid(0, 3, 1, [](unsigned int, unsigned int, Cell&) {});
    fs::create_directory(path("taken"));

    const struct {
        const char* what;
        const SCM& scm;
        std::string file;
        const char* message;
    } cases[] = {
        {"missing directory", small, path("missing/out"), "Failed to open output file: "},
        {"path is a directory", small, path("taken"), "Failed to open output file: "},
        {"full device, failing at the flush", small, path("full"), "Failed to write output file: "},
        {"full device, failing midway", large, path("full"), "Failed to write output file: "},
        {"no pixels", empty, path("empty"), "Cannot write an image with no pixels: "},
    };
    for (const Writer& w : writers) {
        for (const auto& c : cases) {
            // Opening /dev/full succeeds but writing to it fails for lack of space. The link is
            // made anew for each case, and symlink fails if the name exists, so this also requires
            // that the previous run removed it.
            if (c.file == path("full")) {
                ASSERT_EQ(symlink("/dev/full", c.file.c_str()), 0);
            }
            const test::CapturedMessages messages;
            const bool ok = (c.scm.*w.write)(c.file, 0, 1, ColoringMethod::ByStep, 1.0, 1.0);
            EXPECT_EQ(messages.text(), w.banner(c.file) + c.message + c.file + "\n")
                << w.name << ": " << c.what;
            EXPECT_FALSE(ok) << w.name << ": " << c.what;
            // A directory that was already there must survive the failed write; in the other cases
            // nothing may remain under the name.
            if (c.file == path("taken")) {
                EXPECT_TRUE(fs::is_directory(c.file)) << w.name;
            } else {
                // symlink_status looks at the link itself. A plain exists would follow it to
                // /dev/full and so test the device instead of the name.
                EXPECT_FALSE(fs::exists(fs::symlink_status(c.file))) << w.name << ": " << c.what;
            }
        }
    }
    EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(ImageTest, PicturesBeyondTheFormatsSizeAreRefused)
{
    // The width 65536 is one more than the 16-bit size fields of both formats can hold.
    const SCM wide = grid(65536, 1, 1, [](unsigned int, unsigned int, Cell&) {});
    const std::string jpeg = path("wide.jpg");
    const std::string gif = path("wide.gif");
    const test::CapturedMessages messages;
    EXPECT_FALSE(wide.generateJpeg(jpeg, 0, 1, ColoringMethod::ByStep, 1.0, 1.0));
    EXPECT_FALSE(wide.generateGif(gif, 0, 1, ColoringMethod::ByStep, 1.0, 1.0));
    // The JPEG refusal arrives as an ordinary write failure after the banner, while the GIF writer
    // has a message of its own for the size.
    EXPECT_EQ(messages.text(),
              "Generating JPG: " + jpeg + "\nFailed to write output file: " + jpeg +
                  "\nCannot write a GIF wider or taller than 65535 pixels: " + gif + "\n");
    EXPECT_FALSE(fs::exists(jpeg));
    EXPECT_FALSE(fs::exists(gif));
}

}  // namespace
}  // namespace tessara
