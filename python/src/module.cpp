// The compiled part of the Python package, _tessara: thin bindings, arrays at the boundary.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/version.hpp>

#include "bindings.hpp"
#include "run.hpp"

PYBIND11_MODULE(_tessara, m)
{
    m.doc() = "Bindings of the tessara cell-mapping library; use the package tessara instead.";
    m.attr("__version__") = tessara::version;

    pybind11::register_exception<tessara::Cancelled>(m, "Cancelled", PyExc_RuntimeError);
    pybind11::register_exception<tessara::OutOfMemory>(m, "OutOfMemory", PyExc_MemoryError);
    // A refused value's message quotes what the caller gave: control characters escaped.
    pybind11::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, tessara::printable(e.what()).c_str());
        }
    });

    tessara::python::collectMessages();
    tessara::python::bindEngine(m);
    tessara::python::bindMarkov(m);
    tessara::python::bindResults(m);
    tessara::python::bindMetrics(m);
    tessara::python::bindSweep(m);
    tessara::python::bindPipeline(m);
    tessara::python::bindRender(m);
}
