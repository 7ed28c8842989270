"""Basin metrics, invariant measures and the transfer spectrum of a result, as NumPy values.

Each function takes a :class:`tessara.Result` (or :class:`tessara.GcmResult`)
and calls the library; the definitions are those of ``docs/basin-metrics.md``.
The basins are the result's groups (SCM) or most probable persistent groups
(GCM; cells that end only in quasi-persistent groups share one extra label).
``model`` (a built-in :mod:`tessara.models` model) lets the functions that
refine map perturbed states where the grid cannot decide.
"""

import numpy as np

from . import _tessara

__all__ = ["basin_entropy", "basin_labels", "box_dimension", "invariant_measure", "spectrum",
           "uncertainty_exponent", "visit_frequencies", "wada"]


def basin_labels(result):
    """The basin of every cell index (sink first) as uint32, the labels the metrics read."""
    if result.method == "gcm":
        labels = np.asarray(result._markov.cell_arrays()["most_probable_group"]).copy()
        labels[labels < 0] = len(result.periods)
        return labels.astype(np.uint32)
    return np.asarray(result._solution.group, dtype=np.uint32)


def basin_entropy(result, epsilon=5):
    """Basin entropy S_b and boundary basin entropy S_bb (natural log) over boxes of epsilon cells.

    Returns a dict: epsilon, basins, boxes, boundary_boxes, entropy, boundary_entropy,
    fractal_boundary (S_bb > ln 2)."""
    return _tessara.basin_entropy(result.grid, basin_labels(result), int(epsilon))


def uncertainty_exponent(result, model=None, samples=200000, seed=1):
    """The uncertainty exponent alpha and the boundary dimension D - alpha.

    Returns a dict: alpha, alpha_error, boundary_dimension, fit, and per scale
    epsilon (cell widths), fraction, pairs and model (decided by the model)."""
    return _tessara.uncertainty_exponent(result.grid, basin_labels(result), model, samples=int(samples),
                                         seed=int(seed))


def box_dimension(result):
    """The box-counting dimension of the boundary cells: dimension, dimension_error, box_sizes, boxes."""
    return _tessara.box_dimension(result.grid, basin_labels(result))


def wada(result, model=None, max_radius=3):
    """The merging-method Wada test: verdict, touching_all_share, covered_share per radius, ..."""
    return _tessara.wada_test(result.grid, basin_labels(result), model, int(max_radius))


def invariant_measure(result):
    """GCM: the stationary distribution of every persistent group.

    Returns ``(measure, groups)``: ``measure`` shaped as the grid (each cell's
    stationary probability within its group, 0 for transient cells), and per
    group a dict with cells, probability, period, phase (cyclic subgroup per
    cell), subgroups (period > 1: each cyclic subgroup's limiting distribution
    over the group's cells) and residual (``max |pi P - pi|``)."""
    if result.method != "gcm":
        raise ValueError("invariant measures of persistent groups come from a GCM result; "
                         "for a simple mapping use visit_frequencies")
    groups = _tessara.invariant_measures(result._transitions, result._markov)
    measure = np.zeros(result.grid.cell_count + 1)
    for g in groups:
        measure[g["cells"]] = g["probability"]
    return measure[1:].reshape(result.shape), groups


def visit_frequencies(result, model, start, transient=1000, steps=1000000):
    """The natural measure of an attractor estimated from a point orbit of the model: visit frequencies, shaped as the grid."""
    v = _tessara.visit_frequencies(model, result.grid, [float(s) for s in start], int(transient), int(steps))
    measure = np.zeros(result.grid.cell_count + 1)
    measure[v["cells"]] = v["frequency"]
    return measure[1:].reshape(result.shape)


def spectrum(result, k=6):
    """GCM: the k leading eigenvalues of the transfer operator and their left eigenvectors.

    Returns a dict: eigenvalues (complex, decreasing magnitude), vectors (complex,
    shape (k,) + grid shape), residual, and sets (almost-invariant sets: cells
    and staying probability)."""
    if result.method != "gcm":
        raise ValueError("the transfer spectrum needs a GCM result's transition matrix")
    s = _tessara.transfer_spectrum(result._transitions, result._markov, int(k))
    s["vectors"] = s["vectors"].reshape((len(s["eigenvalues"]),) + tuple(result.shape))
    return s
