"""tessara: global analysis of dynamical systems by cell mapping.

A box of state space is cut into a grid of cells, every cell is mapped forward
by a model, and the cell map is unravelled into attractors at cell resolution
and their basins::

    import tessara
    r = tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(400, 400))
    r.group          # (400, 400) array: r.group[j, i] is column i, row j
    r.basins         # one record per attractor

Models come from :mod:`tessara.models` (built in, run in C++ on all cores) or
are Python callables (:class:`tessara.models.PythonModel`). Results are saved
in tessara's HDF5 layout (:meth:`Result.save`) and read back by the library's
reader (:func:`load`); :func:`sweep` varies one parameter and continues the
attractors across it. Figures are in :mod:`tessara.plot`.

Arrays over the grid are shaped as the grid in C order with dimension 0
varying fastest: ``shape == cells[::-1]``, so a 2-D ``arr[j, i]`` is the cell in
column i (the first state variable) and row j (the second), the layout of the
HDF5 files. Cell indices (``image``, ``periodic_cells``) number the grid cells
from 1 in that order; index 0 is the sink, which stands for every state outside
the box.
"""

import math
import operator
import warnings

import numpy as np

from . import _tessara, metrics, models
from ._tessara import BasinTable, Cancelled, Grid
from .models import PythonModel
from .results import CsrMatrix, ExportError, GcmResult, ReadError, Result, load
from .sweep import Sweep, sweep

__version__ = _tessara.__version__
__all__ = ["BasinTable", "Cancelled", "CsrMatrix", "ExportError", "GcmResult", "Grid", "PythonModel", "ReadError",
           "Result", "Sweep", "gcm", "load", "metrics", "models", "scm", "sweep"]


# The limits of tessara-map's options.
_MAX_CELLS = 4294967294
_MAX_THREADS = 4096
_MAX_MERGE_PASSES = 1000000
_MAX_SAMPLES = 1000


def _whole(value, what):
    """value as an int; ValueError if it is not a whole number."""
    try:
        number = operator.index(value)
    except TypeError:
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            return int(value)
        raise ValueError(f"{what} must be a whole number, got {value!r}") from None
    return int(number)


def _grid(model, center, width, cells):
    center = [float(c) for c in np.atleast_1d(center)]
    width = [float(w) for w in np.atleast_1d(width)]
    cells = [_whole(n, "cells") for n in np.atleast_1d(cells)]
    if any(n <= 0 or n > 0xFFFFFFFF for n in cells):
        raise ValueError("cells must be positive whole numbers")
    if math.prod(cells) > _MAX_CELLS:
        raise ValueError(f"cells {tuple(cells)} give more than {_MAX_CELLS} cells")
    if not len(center) == len(width) == len(cells):
        raise ValueError(f"center, width and cells must have one entry per dimension, "
                         f"got {len(center)}, {len(width)} and {len(cells)}")
    grid = Grid(center, width, cells)
    if model.dim != grid.dim:
        raise ValueError(f"the model has dimension {model.dim}, the box {grid.dim}")
    return grid


def _model(model, center):
    """A built-in model as it is, a Python model, or a bare callable wrapped as one."""
    if isinstance(model, (_tessara.Model, PythonModel)):
        return model
    if callable(model):
        return PythonModel(model, len(np.atleast_1d(center)))
    raise TypeError("model must come from tessara.models, be a PythonModel or a callable")


def _threads(threads):
    if threads is None:
        return 0
    threads = _whole(threads, "threads")
    if threads <= 0:
        raise ValueError("threads must be a positive number, or None for all cores")
    if threads > _MAX_THREADS:
        raise ValueError(f"threads must be at most {_MAX_THREADS}, got {threads}")
    return threads


def _merge_passes(merge):
    """The engine's pass count: "auto" (0 there) repeats until a pass joins nothing."""
    if isinstance(merge, str) and merge == "auto":
        return 0
    if merge is None or merge is False:
        return None
    merge = _whole(merge, "merge")
    if merge < 0:
        raise ValueError("merge must be 'auto', None or a number of passes >= 0")
    if merge > _MAX_MERGE_PASSES:
        raise ValueError(f"merge must be 'auto' or at most {_MAX_MERGE_PASSES} passes, got {merge}")
    return merge or None


def _samples(samples):
    samples = _whole(samples, "samples")
    if samples <= 0:
        raise ValueError("samples must be a positive number of samples per cell and dimension")
    if samples > _MAX_SAMPLES:
        raise ValueError(f"samples must be at most {_MAX_SAMPLES}, got {samples}")
    return samples


def _info(model):
    """What a result records of its model: name, parameters in the model's order, state variables."""
    parameters = model.parameters
    if not isinstance(model, PythonModel):
        parameters = {p["name"]: parameters[p["name"]] for p in models.info(model.name)["parameters"]}
    return {"model": model.name, "parameters": dict(parameters), "state_names": models.state_names(model)}


# The quasi-persistence threshold (steps) of tessara-map's default; the attractor stage checks its groups.
_QUASI_THRESHOLD = 20.0


def _analyze(model, grid, method, samples, merge, threads, progress, quasi_threshold=_QUASI_THRESHOLD,
             attractors=True, basins="orbit"):
    """The library's pipeline over the grid: the parts of a result, as a dict.

    The merge records the passes that joined groups; that many passes give the
    same result, and tessara-map records the same number in its files. The
    run includes the attractor stage (``attractors``, by the ``basins`` method)
    for built-in and Python models alike."""
    if basins not in ("orbit", "accurate", "cellmap"):
        raise ValueError("basins must be 'orbit', 'accurate' or 'cellmap'")
    info = _info(model)
    record = {"model": info["model"], "parameters": list(info["parameters"].items()),
              "variables": info["state_names"]}
    passes = _merge_passes(merge)
    passes = -1 if passes is None else passes
    common = (grid, record, method, samples, passes, float(quasi_threshold))
    if isinstance(model, PythonModel):
        parts = _tessara.analyze(model.function, model.batch, model.nonfinite == "sink", *common, bool(attractors),
                                 basins, threads, progress)
    else:
        parts = _tessara.analyze(model, *common, bool(attractors), basins, threads, progress)
    parts["image"].flags.writeable = False
    parts["merge_passes"] = parts["info"]["merge_passes"]
    parts["info"] = info
    return parts


def scm(model, center, width, cells, merge="auto", threads=None, progress=None, attractors=True, basins="orbit"):
    """Simple cell mapping of model over the box center +- width/2.

    model: from :mod:`tessara.models`, a :class:`PythonModel`, or a callable
    taking and returning (N, dim) float64 arrays. merge: ``"auto"`` joins groups
    whose periodic cells touch until a pass joins nothing; a number gives the
    passes; ``None`` or 0 does not merge. threads: ``None`` for all cores.
    progress: called as ``progress(done, total)`` now and then during the
    mapping (from another thread, the GIL held); returning False stops it with
    :class:`Cancelled`. Ctrl-C stops the mapping with KeyboardInterrupt.
    attractors: judge the cell groups by the model's true orbits (a Python
    model is then called with single states and small batches as well, see
    :class:`PythonModel`): the result's ``dynamics`` then holds the attractors with
    kind, true period and basin fraction with bounds, by the ``basins``
    method (``"orbit"``: each cell centre's orbit; ``"accurate"``: the same
    orbits followed by the model's accurate copy where it has one, slower; a
    Python model has none and follows them by itself;
    ``"cellmap"``: the cell map's basins). Returns a :class:`Result`.
    """
    model = _model(model, center)
    grid = _grid(model, center, width, cells)
    threads = _threads(threads)
    _merge_passes(merge)
    _tessara.require_analysis_memory(grid.cells, 0)
    r = _analyze(model, grid, "scm", 1, merge, threads, progress, attractors=attractors, basins=basins)
    return Result("scm", r["info"], grid, r["image"], r["solution"], r["merge_passes"], table=r["table"],
                  dynamics=r["dynamics"])


def gcm(model, center, width, cells, samples, merge="auto", threads=None, progress=None,
        quasi_threshold=_QUASI_THRESHOLD, attractors=True, basins="orbit"):
    """Generalized cell mapping of model over the box center +- width/2.

    Each cell is sampled by ``samples`` states per dimension, spread over it; the
    fractions of samples that land in each cell are the transition probabilities.
    The Markov analysis of that chain gives the persistent groups, absorption
    probabilities and times; ``quasi_threshold`` (steps) sets when a transient
    component counts as quasi-persistent (``float("inf")`` for the exact
    analysis only). With ``attractors``, the persistent and
    quasi-persistent groups are judged by true orbits from their cells (kind,
    true period, ``result.attractors``), and a quasi-persistent group those
    orbits leave is solved as an ordinary transient component. The other
    arguments are those of :func:`scm`, whose analysis (and the attractors of
    the dynamics) runs on the dominant simple map. Returns a :class:`GcmResult`.
    """
    model = _model(model, center)
    grid = _grid(model, center, width, cells)
    threads = _threads(threads)
    _merge_passes(merge)
    samples = _samples(samples)
    _tessara.require_analysis_memory(grid.cells, samples)
    r = _analyze(model, grid, "gcm", samples, merge, threads, progress, quasi_threshold, attractors, basins)
    markov = r["markov"]
    if markov.failures:
        first = markov.failures[0]
        warnings.warn(f"{len(markov.failures)} solve(s) of the Markov analysis failed their checks, the first "
                      f"the {first['solver']} solve of {first['size']} cells from cell {first['first_cell']} "
                      f"(relative residual {first['residual']:.3g}): {first['reason']}; the absorption results of "
                      f"those cells are not to be trusted (see markov_failures)", RuntimeWarning, stacklevel=2)
    return GcmResult(r["info"], grid, samples, r["transitions"], r["image"], r["solution"], markov,
                     r["merge_passes"], table=r["table"], dynamics=r["dynamics"])
