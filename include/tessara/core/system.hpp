/// @file
/// The interface every model offers to cell mapping.
#pragma once

#include <cstddef>
#include <memory>

#include <tessara/core/armadillo.hpp>

namespace tessara {

/// A dynamical system as cell mapping sees it: a state dimension and a map that
/// takes a state one step forward.
///
/// An implementer provides:
///  - `dim`, the number of state coordinates, set by the constructor;
///  - `step(x)`, the state one step after `x` (x has `dim` entries). It must be
///    deterministic, leave `x` and the object unchanged, and be safe to call from
///    several threads at once on one object: keep every intermediate value local
///    to the call. States that leave the analysed box, or are not finite, need no
///    special care; the cell grid sends them to the sink.
///    A step that can run long (thousands of sampling periods) calls
///    stepCancelled() now and then and returns at once, with any value, when it
///    is true: the mapping has been stopped and discards the result.
///
/// Everything else (grids, analyses, images) works with any such model. The
/// model must outlive and stay unchanged during every analysis that holds it.
class System {
public:
    unsigned long long dim = 0;  ///< number of state coordinates

    virtual ~System() = default;
    /// The state one step after `x`; see the class for what it must keep.
    virtual arma::Col<double> step(const arma::Col<double>& x) const = 0;
    /// The images of `count` states, each `dim` values, row after row, into
    /// `images` (count × dim values). The default calls step on each; a model
    /// whose calls are costly to start (a vectorised Python function) overrides
    /// it. The same rules as for step apply.
    virtual void stepMany(std::size_t count, const double* states, double* images) const;
    /// A copy whose step follows a single orbit more accurately (a tighter
    /// integration tolerance), for the analyses that follow true orbits rather
    /// than map cells; nullptr (the default) for a model without one, which
    /// those analyses then use itself.
    virtual std::unique_ptr<System> accurate() const { return nullptr; }
};

/// Inside a step run by a mapping of the engine: whether that mapping has been
/// asked to stop (its progress callback, which this may call, said so). Always
/// false elsewhere.
bool stepCancelled();

}  // namespace tessara
