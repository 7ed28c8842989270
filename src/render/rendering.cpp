// SVG figures rendered to PNG and PDF by librsvg through cairo.
#include <tessara/render/figures.hpp>

#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace tessara {

namespace {

// Turns SVG text into PNG or PDF bytes, or hands the SVG back as it is. librsvg parses the text
// and draws it through a cairo context onto an image or a PDF stream surface, and append collects
// the encoded bytes of both in the string that closure points to. The library objects are owned by
// unique_ptrs, so a throw at any step releases them.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

struct HandleDeleter {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Takes over the error: its message is copied before it is freed, so the caller must not use it
// again. A null error leaves just the given text.
std::string failure(GError* error, const char* what)
{
    std::string text = std::string("cannot render the figure: ") + what;
    if (error != nullptr) {
        text += std::string(": ") + error->message;
        g_error_free(error);
    }
    return text;
}

}  // namespace

std::string renderedFigure(const std::string& svg, FigureFormat format, double dpi)
{
    // Returned before the DPI check, so the DPI has no effect on SVG output.
    if (format == FigureFormat::svg)
        return svg;
    // The negated comparison also catches NaN, which a plain dpi <= 0.0 would let through.
    if (!(dpi > 0.0) || !std::isfinite(dpi))
        throw std::runtime_error("cannot render the figure: the DPI must be positive");
    GError* error = nullptr;
    const std::unique_ptr<RsvgHandle, HandleDeleter> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle)
        throw std::runtime_error(failure(error, "the SVG does not parse"));
    // Set before the size is asked for, because lengths in physical units become pixels through
    // the DPI.
    rsvg_handle_set_dpi(handle.get(), dpi);
    double width = 0.0, height = 0.0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height) || width <= 0.0 || height <= 0.0)
        throw std::runtime_error(failure(nullptr, "the SVG has no size"));

    // Declared before the surface so that it outlives it: destroying an unfinished PDF surface, as
    // when a throw unwinds, can still write through append.
    std::string bytes;
    // Rounded up so that a fractional edge is not cut off: a width of 100.2 needs 101 pixels.
    const int pixelsWide = static_cast<int>(std::ceil(width)), pixelsHigh = static_cast<int>(std::ceil(height));
    // A PDF page in points: the canvas' pixels at the DPI.
    const double scale = format == FigureFormat::pdf ? 72.0 / dpi : 1.0;
    // The PDF page keeps its fractional size: 800 pixels at 96 DPI make 800 * 72 / 96 = 600
    // points.
    const std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        format == FigureFormat::pdf
            ? cairo_pdf_surface_create_for_stream(append, &bytes, width * scale, height * scale)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, pixelsWide, pixelsHigh));
    // cairo reports a failed creation through the status of the surface it returns, not through a
    // null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(failure(nullptr, cairo_status_to_string(cairo_surface_status(surface.get()))));
    if (format == FigureFormat::pdf) {
        // No creation time: the same figure gives the same bytes.
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "tessara");
    }
    {
        // The inner block ends the context, and its hold on the surface, before the surface is
        // finished or encoded.
        const std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
        const RsvgRectangle viewport{0.0, 0.0, width * scale, height * scale};
        if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
            throw std::runtime_error(failure(error, "librsvg failed"));
    }
    if (format == FigureFormat::pdf) {
        // Finishing writes the rest of the document through append; until then the bytes are not a
        // complete PDF. It returns nothing, so its errors show up only in the status check below.
        cairo_surface_finish(surface.get());
    } else if (cairo_surface_write_to_png_stream(surface.get(), append, &bytes) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(failure(nullptr, "the PNG could not be encoded"));
    }
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(failure(nullptr, cairo_status_to_string(cairo_surface_status(surface.get()))));
    return bytes;
}

}  // namespace tessara
