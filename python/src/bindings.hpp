// Shared pieces of the bindings: arrays at the boundary, the model handle, and the binding units.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <typeinfo>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/core/system.hpp>
#include <tessara/models/registry.hpp>

namespace tessara::python {

namespace py = pybind11;

// The attractors of the dynamics and their basins, as the pipeline's attractor stage finds them.
struct Dynamics {
    AttractorAnalysis attractors;
    Basins basins;
    // GCM: the persistent and quasi-persistent groups judged by the dynamics.
    std::optional<std::vector<GroupDynamics>> groups;
};

// A built-in model made by the registry, with the parameters it was made with.
struct Model {
    std::string name;
    ModelParameters parameters;
    std::shared_ptr<const System> system;
};

// A NumPy argument converted to a C-ordered array of T (a copy only where needed).
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// A copy of a one-dimensional array (ValueError for any other).
template <class T>
std::vector<T> toVector(const Array<T>& a)
{
    if (a.ndim() != 1) {
        throw py::value_error("expected a 1-D array");
    }
    return std::vector<T>(a.data(), a.data() + a.size());
}

// A vector handed to NumPy without a copy: the array owns it, through a
// capsule named after the vector's type.
template <class T>
py::array_t<T> toArray(std::vector<T>&& values)
{
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    owner.set_name(typeid(std::vector<T>).name());
    return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// The vector behind an array that toArray made (and that still shows all of
// it), so that it can go back to the library without a copy; null otherwise.
template <class T>
const std::vector<T>* ownedVector(const py::array& a)
{
    const py::handle base = a.base();
    if (!base || !py::isinstance<py::capsule>(base)) {
        return nullptr;
    }
    const auto capsule = py::reinterpret_borrow<py::capsule>(base);
    if (capsule.name() == nullptr || std::strcmp(capsule.name(), typeid(std::vector<T>).name()) != 0) {
        return nullptr;
    }
    const auto* values = capsule.get_pointer<std::vector<T>>();
    const bool whole = a.ndim() == 1 && a.dtype().is(py::dtype::of<T>()) && a.data() == values->data() &&
                       static_cast<std::size_t>(a.size()) == values->size() && a.strides(0) == sizeof(T);
    return whole ? values : nullptr;
}

// A read-only NumPy view of a vector held by the Python object base.
template <class T>
py::array view(const std::vector<T>& values, py::handle base, py::dtype dtype = py::dtype::of<T>())
{
    py::array a(dtype, {static_cast<py::ssize_t>(values.size())}, {static_cast<py::ssize_t>(sizeof(T))},
                values.data(), base);
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

void bindEngine(py::module_& m);   // grid, models, mapping, solve and merge
void bindMarkov(py::module_& m);   // the Markov analysis of transition matrices
void bindResults(py::module_& m);  // the basin table, HDF5 and JSON export
void bindMetrics(py::module_& m);  // basin metrics, invariant measures, the transfer spectrum
void bindSweep(py::module_& m);    // continuation of attractors across a sweep
void bindPipeline(py::module_& m); // the pipeline, the reader of stored runs, the sweep's continuation
void bindRender(py::module_& m);   // the figures' palettes and axis labels

}  // namespace tessara::python
