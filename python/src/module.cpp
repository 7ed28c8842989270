// The compiled part of the Python package, _tessara: thin bindings, arrays at the boundary.
#include <pybind11/pybind11.h>

#include <tessara/core/engine.hpp>
#include <tessara/version.hpp>

#include "bindings.hpp"
#include "run.hpp"

PYBIND11_MODULE(_tessara, m)
{
    m.doc() = "Bindings of the tessara cell-mapping library; use the package tessara instead.";
    m.attr("__version__") = tessara::version;

    pybind11::register_exception<tessara::Cancelled>(m, "Cancelled", PyExc_RuntimeError);
    pybind11::register_exception<tessara::OutOfMemory>(m, "OutOfMemory", PyExc_MemoryError);

    tessara::python::collectMessages();
    tessara::python::bindEngine(m);
    tessara::python::bindMarkov(m);
    tessara::python::bindResults(m);
    tessara::python::bindSweep(m);
    tessara::python::bindRender(m);
}
