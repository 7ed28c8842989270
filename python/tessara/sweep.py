"""Sweeps of one model parameter, with attractors continued from one value to the next.

Each run's attractors are those tessara-map's sweep reports (``sweep_run``: the
attractors of the dynamics, or the cell map's groups with ``attractors=False``; for
GCM the persistent and then the quasi-persistent groups, with mean absorption
probabilities as fractions). Attractors of neighbouring values are matched by
the library's continuation, the one tessara-map's sweeps use (shared cells first, then the
nearest centroid in the box scaled to the unit square), so that an attractor
keeps its id across the sweep.
"""

import numpy as np

from . import _tessara, models

__all__ = ["Sweep", "sweep"]


class Sweep:
    """A parameter sweep of cell mappings.

    Attributes:
        model, parameter: the model's name and the swept parameter; parameters: the fixed ones.
        values: the parameter values, in the order run.
        ids: per run, the continued id of each of its attractors (in the run's basin-table order).
        fractions: continued id -> basin fraction per run (0 where it does not exist).
        periods: continued id -> its periods per run (None where it does not exist).
        kinds: continued id -> its kind per run ("fixed point", "periodic", "aperiodic", ...; None
            where it does not exist).
        centroids: continued id -> its centroid per run in state coordinates (None where it does not exist).
        sink: the sink's basin fraction per run.
        center, width, state_names: the box and its state variables.
        results: the :class:`tessara.Result` of each run (with ``keep_results=True``, else None).
    """

    def __init__(self, model, parameter, parameters, values):
        self.model = model
        self.parameter = parameter
        self.parameters = parameters
        self.values = np.asarray(values, dtype=float)
        self.ids = []
        self.fractions = {}
        self.periods = {}
        self.kinds = {}
        self.centroids = {}
        self.sink = np.zeros(len(values))
        self.center = None
        self.width = None
        self.state_names = None
        self.results = None

    def __repr__(self):
        return (f"<tessara.Sweep {self.model} over {self.parameter}: {len(self.values)} values, "
                f"{len(self.fractions)} continued attractors>")


def _maker(model):
    if isinstance(model, str):
        models.info(model)
        return getattr(models, model.replace("-", "_"))
    if callable(model):
        return model
    raise TypeError("model must be a built-in model's name or a function of the parameters returning a model")


def sweep(model, parameter, values, center, width, cells, parameters=None, merge="auto", threads=None,
          progress=None, max_centroid_distance=0.25, keep_results=False, method="scm", samples=4,
          quasi_threshold=20.0, attractors=True, basins="orbit"):
    """Cell mapping of ``model`` for each value of ``parameter``, attractors continued.

    model: a built-in model's name (``"henon"``), or a function that takes the
    parameters as keywords and returns a model (``tessara.models.henon``, or one
    of your own making a :class:`tessara.PythonModel`). It is called as
    ``model(**parameters, parameter=value)``. The box, ``merge``, ``threads`` and
    ``progress`` are those of :func:`tessara.scm`, as are ``attractors`` and
    ``basins``; ``method="gcm"`` runs :func:`tessara.gcm` with ``samples`` and
    ``quasi_threshold``. Returns a :class:`Sweep`; :func:`tessara.plot.fractions`
    draws it.
    """
    from . import gcm, scm

    if method not in ("scm", "gcm"):
        raise ValueError("method must be 'scm' or 'gcm'")

    make = _maker(model)
    parameters = dict(parameters or {})
    if parameter in parameters:
        raise ValueError(f"'{parameter}' is swept; it cannot also be fixed")
    values = [float(v) for v in values]
    if not values:
        raise ValueError("a sweep needs at least one value")
    out = Sweep(None, parameter, parameters, values)
    out.results = [] if keep_results else None
    runs, periods, kinds, centroids, box = [], [], [], [], None
    for r, value in enumerate(values):
        made = make(**parameters, **{parameter: value})
        if method == "gcm":
            result = gcm(made, center, width, cells, samples, merge=merge, threads=threads, progress=progress,
                         quasi_threshold=quasi_threshold, attractors=attractors, basins=basins)
        else:
            result = scm(made, center, width, cells, merge=merge, threads=threads, progress=progress,
                         attractors=attractors, basins=basins)
        run = _tessara.sweep_run(result.grid, result.table, result._solution, getattr(result, "_markov", None),
                                 result._dynamics)
        runs.append(run)
        periods.append([list(a["periods"]) for a in run.attractors])
        kinds.append([a["kind"] for a in run.attractors])
        box = (list(result.center), list(result.width))
        out.model = result.model
        out.center, out.width, out.state_names = result.center, result.width, result.state_names
        out.sink[r] = run.sink_fraction
        centroids.append([list(a["centroid"]) for a in run.attractors])
        if keep_results:
            out.results.append(result)
    out.ids, out.fractions = _tessara.continue_sweep(runs, *box, float(max_centroid_distance))
    for r, ids in enumerate(out.ids):
        for number, run_periods, kind, centroid in zip(ids, periods[r], kinds[r], centroids[r]):
            out.periods.setdefault(number, [None] * len(values))[r] = run_periods
            out.kinds.setdefault(number, [None] * len(values))[r] = kind
            out.centroids.setdefault(number, [None] * len(values))[r] = centroid
    return out
