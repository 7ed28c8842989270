// Result images: the colour of a cell, and the JPEG and GIF writers.
#include <tessara/legacy/scm.hpp>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>

#include <tessara/core/output.hpp>
#include <tessara/render/view.hpp>

namespace tessara {

arma::Col<double> hsv2rgb(const arma::Col<double>& hsv)
{
    const double h = 6.0 * hsv(0);
    const double c = hsv(1) * hsv(2);
    // The bracket is formed in single precision; its rounding shows in the
    // truncated 8-bit components.
    const float hf = static_cast<float>(h);
    const float bracket = 1.0f - std::fabs(std::fmod(hf, 2.0f) - 1.0f);
    const double x = c * static_cast<double>(bracket);

    arma::Col<double> rgb;
    if (h < 1.0)
        rgb = {c, x, 0.0};
    else if (h < 2.0)
        rgb = {x, c, 0.0};
    else if (h < 3.0)
        rgb = {0.0, c, x};
    else if (h < 4.0)
        rgb = {0.0, x, c};
    else if (h < 5.0)
        rgb = {x, 0.0, c};
    else
        rgb = {c, 0.0, x};
    return rgb + (hsv(2) - c);
}

arma::Col<unsigned int> SCM::createRgbColor(unsigned long long group, unsigned long long step,
                                            ColoringMethod method) const
{
    const double groups = static_cast<double>(numberOfPGs + 1);
    double h = 0.0, s = 0.0, v = 0.0;
    switch (method) {
        case ColoringMethod::ByGroup: {
            h = static_cast<double>(group) / groups;
            s = 0.8;
            const double t = static_cast<double>(static_cast<float>(step)) / 200 * 0.5;
            v = step == 0 ? 1.0 : (t > 0.5 ? 0.35 : 0.85 - t);
            break;
        }
        case ColoringMethod::ByStep:
            h = static_cast<double>(step) / 1000.0;
            s = group == 0 ? 0.0 : 0.8;
            v = 0.8;
            break;
        case ColoringMethod::Grayscale:
            v = step == 0 ? 0.0 : static_cast<double>(group) * 0.5 / groups + 0.5;
            break;
    }
    const arma::Col<double> rgb = hsv2rgb({h, s, v});
    arma::Col<unsigned int> color(3);
    for (arma::uword i = 0; i < 3; ++i)
        color(i) = static_cast<unsigned int>(rgb(i) * 255.0);
    return color;
}

namespace {

// The records shown, in image order: dimension xDim across, yDim up (or down
// with yDown), every other coordinate 0. Empty, after saying why, for a pair of
// dimensions that is no view.
std::vector<std::uint64_t> shownCells(const CellStateSpace& space, unsigned long long xDim, unsigned long long yDim,
                                      bool yDown, const std::string& fileName)
{
    const std::vector<std::uint32_t> cells(space.cellsPerDim.begin(), space.cellsPerDim.end());
    GridView view{xDim, yDim, std::vector<std::uint32_t>(cells.size(), 0)};
    try {
        return viewCells(cells, view, yDown);
    } catch (const std::invalid_argument&) {
        Message() << "Cannot write an image of dimensions " << xDim << " and " << yDim << ": " << fileName << '\n';
        return {};
    }
}

// libjpeg's error exit jumps back here instead of ending the process.
struct JpegCompressor {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    std::jmp_buf failed;
};

void jumpToFailure(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegCompressor*>(info->client_data)->failed, 1);
}

// libjpeg's own texts would go to the error stream; the caller reports instead.
void discardMessage(j_common_ptr) {}

// Writes rows of RGB bytes, top row first. The compressor lives in the caller's
// frame and nothing here has a destructor, so the jump skips nothing.
bool compressRgb(JpegCompressor& jpeg, FILE* file, JSAMPLE* pixels, JDIMENSION width, JDIMENSION height)
{
    jpeg.info.err = jpeg_std_error(&jpeg.errors);
    jpeg.errors.error_exit = jumpToFailure;
    jpeg.errors.output_message = discardMessage;
    jpeg.info.client_data = &jpeg;
    if (setjmp(jpeg.failed)) {
        jpeg_destroy_compress(&jpeg.info);
        return false;
    }
    jpeg_CreateCompress(&jpeg.info, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    jpeg_stdio_dest(&jpeg.info, file);
    jpeg.info.image_width = width;
    jpeg.info.image_height = height;
    jpeg.info.input_components = 3;
    jpeg.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpeg.info);
    jpeg_set_quality(&jpeg.info, 80, TRUE);
    jpeg_start_compress(&jpeg.info, TRUE);
    while (jpeg.info.next_scanline < jpeg.info.image_height) {
        JSAMPROW row = pixels + static_cast<size_t>(jpeg.info.next_scanline) * width * 3;
        jpeg_write_scanlines(&jpeg.info, &row, 1);
    }
    jpeg_finish_compress(&jpeg.info);
    jpeg_destroy_compress(&jpeg.info);
    return true;
}

// Closes a written image; a failed image, also one whose error shows only when
// the stream's buffer is flushed, is reported and removed.
bool closeOutput(FILE* file, const std::string& fileName, bool written)
{
    written = !std::ferror(file) && written;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        std::remove(fileName.c_str());
        Message() << "Failed to write output file: " << fileName << '\n';
    }
    return written;
}

int writeToFile(GifFileType* gif, const GifByteType* data, int length)
{
    return static_cast<int>(
        std::fwrite(data, 1, static_cast<size_t>(length), static_cast<FILE*>(gif->UserData)));
}

}  // namespace

// Writes rows of RGB bytes (top row first) as a JPEG of quality 80; reports a
// failure on the message stream. Shared with the Markov-chain image writer.
bool writeRgbJpeg(const std::string& fileName, std::vector<unsigned char>& rgb, unsigned int width,
                  unsigned int height)
{
    if (width == 0 || height == 0 || rgb.size() != static_cast<size_t>(width) * height * 3) {
        Message() << "Cannot write an image with no pixels: " << fileName << '\n';
        return false;
    }
    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (file == nullptr) {
        Message() << "Failed to open output file: " << fileName << '\n';
        return false;
    }
    JpegCompressor jpeg{};
    return closeOutput(file, fileName, compressRgb(jpeg, file, rgb.data(), width, height));
}

bool SCM::generateJpeg(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                       ColoringMethod method, double, double) const
{
    Message() << "Generating JPG: " << fileName << '\n';
    const unsigned int columns = cellStateSpace.cellsPerDim(xDim);
    const unsigned int rows = cellStateSpace.cellsPerDim(yDim);
    if (columns == 0 || rows == 0) {
        Message() << "Cannot write an image with no pixels: " << fileName << '\n';
        return false;
    }

    // Dimension yDim points up: the top row shows the highest cells. Every pixel
    // is coloured on its own, so the rows are shared among the threads.
    const std::vector<std::uint64_t> shown = shownCells(cellStateSpace, xDim, yDim, false, fileName);
    if (shown.empty())
        return false;
    std::vector<JSAMPLE> pixels(shown.size() * 3);
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(shown.size());
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t p = 0; p < count; ++p) {
        const Cell& cell = cellStateSpace.cells[shown[static_cast<std::size_t>(p)]];
        const arma::Col<unsigned int> color = createRgbColor(cell.group, cell.stepNumber, method);
        for (arma::uword i = 0; i < 3; ++i)
            pixels[static_cast<std::size_t>(p) * 3 + i] = static_cast<JSAMPLE>(color(i));
    }

    FILE* file = std::fopen(fileName.c_str(), "wb");
    if (file == nullptr) {
        Message() << "Failed to open output file: " << fileName << '\n';
        return false;
    }
    JpegCompressor jpeg{};
    return closeOutput(file, fileName, compressRgb(jpeg, file, pixels.data(), columns, rows));
}

bool SCM::generateGif(std::string fileName, unsigned long long xDim, unsigned long long yDim,
                      ColoringMethod method, double, double) const
{
    const unsigned int columns = cellStateSpace.cellsPerDim(xDim);
    const unsigned int rows = cellStateSpace.cellsPerDim(yDim);
    if (columns == 0 || rows == 0) {
        Message() << "Cannot write an image with no pixels: " << fileName << '\n';
        return false;
    }
    // The file stores both sizes in 16 bits; a larger one would come out corrupt.
    if (columns > 65535 || rows > 65535) {
        Message() << "Cannot write a GIF wider or taller than 65535 pixels: " << fileName << '\n';
        return false;
    }

    // Cell row 0 of dimension yDim at the top; each pixel is the red component, a palette index.
    const std::vector<std::uint64_t> shown = shownCells(cellStateSpace, xDim, yDim, true, fileName);
    if (shown.empty())
        return false;
    std::vector<GifByteType> raster(shown.size());
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(shown.size());
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t p = 0; p < count; ++p) {
        const Cell& cell = cellStateSpace.cells[shown[static_cast<std::size_t>(p)]];
        raster[static_cast<std::size_t>(p)] =
            static_cast<GifByteType>(createRgbColor(cell.group, cell.stepNumber, method)(0));
    }

    // giflib writes through our handle, so the file is ours to close whatever
    // EGifSpew returns: with a file of its own it closes it on success and after
    // a failed flush, but not after a failed write.
    FILE* file = std::fopen(fileName.c_str(), "wb");
    GifFileType* gif = file == nullptr ? nullptr : EGifOpen(file, writeToFile, nullptr);
    if (gif == nullptr) {
        if (file != nullptr) {
            std::fclose(file);
            std::remove(fileName.c_str());
        }
        Message() << "Failed to open output file: " << fileName << '\n';
        return false;
    }

    GifColorType ramp[256];
    for (int i = 0; i < 256; ++i)
        ramp[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
    ColorMapObject* colorMap = GifMakeMapObject(256, ramp);
    gif->SWidth = static_cast<GifWord>(columns);
    gif->SHeight = static_cast<GifWord>(rows);
    gif->SColorResolution = 256;
    gif->SColorMap = colorMap;

    SavedImage image{};
    image.ImageDesc.Left = 0;
    image.ImageDesc.Top = 0;
    image.ImageDesc.Width = static_cast<GifWord>(columns);
    image.ImageDesc.Height = static_cast<GifWord>(rows);
    image.ImageDesc.Interlace = false;
    image.ImageDesc.ColorMap = nullptr;
    image.RasterBits = raster.data();
    gif->SavedImages = &image;
    gif->ImageCount = 1;

    // Writing the screen descriptor replaces SColorMap by a copy, which
    // EGifCloseFile frees; our map and the saved image stay ours.
    bool written = EGifSpew(gif) == GIF_OK;
    if (!written) {
        if (gif->SColorMap == colorMap)
            gif->SColorMap = nullptr;
        gif->SavedImages = nullptr;
        gif->ImageCount = 0;
        EGifCloseFile(gif, nullptr);
    }
    GifFreeMapObject(colorMap);
    return closeOutput(file, fileName, written);
}

}  // namespace tessara
