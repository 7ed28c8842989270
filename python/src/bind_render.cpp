// The palettes and axis labels of the C++ figures, so that Python's figures use the same colours.
#include <pybind11/stl.h>

#include <tessara/render/figures.hpp>
#include <tessara/render/palette.hpp>
#include <tessara/render/view.hpp>

#include "bindings.hpp"

namespace tessara::python {

namespace {

// Channels pass through unscaled, in 0..255. basin_colours in bind_results.cpp differs: it divides
// by 255.
py::tuple rgb(Rgb c)
{
    return py::make_tuple(c.r, c.g, c.b);
}

// Returns a reference to the palette findPalette points to, not a copy. An unknown name never
// yields a fallback palette: it raises ValueError.
const Palette& paletteNamed(const std::string& name)
{
    const Palette* p = findPalette(name);
    if (p == nullptr) {
        // The list of names is built only on failure. The separator goes before every name but the
        // first, so names a and b read "a, b".
        std::string names;
        for (const std::string& n : paletteNames())
            names += (names.empty() ? "" : ", ") + n;
        throw py::value_error("unknown palette '" + name + "'; valid palettes: " + names);
    }
    return *p;
}

}  // namespace

void bindRender(py::module_& m)
{
    m.def("palette_names", &paletteNames, "The palettes' names, the default first.");
    m.def(
        "palette_colours",
        [](const std::string& name) {
            // As many entries as the palette itself has. For a basin index past its end use
            // basin_colour, which applies the rule for going on.
            py::list colours;
            for (Rgb c : paletteNamed(name).colours)
                colours.append(rgb(c));
            return colours;
        },
        py::arg("name"), "The palette's own colours as (r, g, b) in 0..255.");
    // k is unsigned, so pybind11 refuses a negative index with TypeError before the lambda runs.
    m.def(
        "basin_colour", [](const std::string& name, std::size_t k) { return rgb(basinColour(paletteNamed(name), k)); },
        py::arg("name"), py::arg("k"), "Colour of basin k (0-based), the rule beyond the palette included.");
    m.def(
        "attractor_colour",
        [](const std::string& name, std::size_t k) { return rgb(attractorColour(paletteNamed(name), k)); },
        py::arg("name"), py::arg("k"), "Colour of attractor k's cells.");
    m.def("sink_colour", [] { return rgb(sinkColour()); }, "The sink's basin, a light grey.");
    m.def("boundary_colour", [] { return rgb(boundaryColour()); }, "Cells of uncertain fate, a mid grey.");
    m.def(
        "ramp_colour", [](double t) { return rgb(rampColour(t)); }, py::arg("t"),
        "The ramp of continuous quantities at t in [0, 1].");
    // An empty "at" asks for the view through the centre, and lower and width are then not read.
    // Otherwise they are passed along with the point to find the slice. The cell indices come back
    // as a flat 1-D array, so the caller needs the returned width and height to shape it.
    m.def(
        "view_cells",
        [](const std::vector<std::uint32_t>& cells, std::size_t xAxis, std::size_t yAxis,
           const std::vector<double>& lower, const std::vector<double>& width, const std::vector<double>& at) {
            // std::invalid_argument (no such axis, a slice outside the grid) arrives as ValueError.
            const GridView view = at.empty() ? centreView(cells, xAxis, yAxis)
                                             : viewThrough(cells, lower, width, at, xAxis, yAxis);
            return py::make_tuple(toArray(viewCells(cells, view)), view.at, viewWidth(cells, view),
                                  viewHeight(cells, view));
        },
        py::arg("cells"), py::arg("x_axis"), py::arg("y_axis"), py::arg("lower"), py::arg("width"), py::arg("at"),
        "The 2-D view of a grid as the C++ figures draw it: the record index of each cell (top row first), the "
        "cell coordinate the view holds on each axis, its width and height.");
    m.def("axis_label", &axisLabel, py::arg("name"), "A state variable's name as an axis label (Greek names as letters).");
}

}  // namespace tessara::python
