"""Models: the built-in C++ models by name and parameters, and models written in Python.

Every model of the library's registry has a function here, named as the model
with ``-`` written ``_`` and taking its parameters as keywords with their
defaults::

    tessara.models.henon(a=1.4, b=0.3)
    tessara.models.microchaos_static(P=3.0, D=2.0)

Each returns a :class:`tessara._tessara.Model` that runs in C++ on all cores.
:func:`info` gives a model's parameters with their meanings, its state
variables and its default box and grid.

Model files (TOML or XPPAUT ``.ode``, see docs/model-files.md) load with
:func:`load`; :func:`ode` and :func:`map` make one from strings. Their
equations are compiled to native code on first use and run, like the built-in
models, in C++ on all cores with the GIL released::

    duffing = tessara.models.load("examples/models/duffing.toml", omega=1.2)
    lorenz = tessara.models.ode({"x": "10*(y - x)", "y": "x*(28 - z) - y", "z": "x*y - 8/3*z"},
                                kind="flow", period=0.5)
"""

import inspect
import json
import math
import os
import tempfile

from . import _tessara

__all__ = ["PythonModel", "info", "load", "map", "names", "ode"]

_registry = {entry["name"]: entry for entry in _tessara.model_registry()}


def names():
    """The names of the built-in models, in the registry's order."""
    return list(_registry)


def info(name):
    """The registry's entry of a built-in model or a loaded model file: a dict with
    its ``description``, ``parameters`` (each a dict of ``name``, ``meaning``,
    ``default`` and ``whole``), ``state_names``, and default ``center``, ``width``
    and ``cells``."""
    if name in _registry:
        return _registry[name]
    try:
        return _tessara.model_info(name)
    except ValueError:
        raise ValueError(f"Unknown model '{name}'; valid models: {', '.join(_registry)}, "
                         "or a model file's path") from None


def load(path, map=None, **parameters):
    """The model of a TOML model file or an XPPAUT ``.ode`` file, with parameters
    set by keyword. ``map`` chooses or overrides its kind of map as tessara-map's
    ``--map`` does: ``"map"``, ``"flow:T"``, ``"stroboscopic:T"``,
    ``"poincare:EXPR"`` (crossings upwards) or ``"poincare:EXPR:-"``. A bad file
    raises ValueError naming its line and column."""
    reference = os.fspath(path)
    if "/" not in reference:
        reference = os.path.join(".", reference)  # a path, never a built-in model's name
    if map:
        reference += "#" + map
    return _tessara.Model(reference, {k: float(v) for k, v in parameters.items()})


def _from_strings(kind, equations, parameters, state, options):
    state = list(state) if state else list(equations)
    document = {"kind": kind, "state": state,
                "equations": {k: str(v) for k, v in equations.items()},
                "parameters": {k: float(v) for k, v in (parameters or {}).items()}}
    for key, value in options.items():
        if value is None:
            continue
        if key == "periodic":
            document["periodic"] = {k: [str(lo), str(hi)] for k, (lo, hi) in value.items()}
        elif key == "integrator":
            document["integrator"] = dict(value)
        else:
            document[key] = str(value) if key in ("period", "section") else value
    # TOML's basic strings and arrays are JSON's; tables are written out one key per line.
    lines = []
    for key, value in document.items():
        if not isinstance(value, dict):
            lines.append(f"{key} = {json.dumps(value)}")
    for key, value in document.items():
        if isinstance(value, dict):
            lines.append(f"[{key}]")
            lines += [f"{json.dumps(k)} = {json.dumps(v)}" for k, v in value.items()]
    directory = tempfile.mkdtemp(prefix="tessara-model-")
    path = os.path.join(directory, "model.toml")
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        # The library reads a file once, so it may go right away.
        return load(path)
    finally:
        os.unlink(path)
        os.rmdir(directory)


def ode(equations, *, kind="flow", period=None, section=None, direction=None, max_time=None, t0=None,
        parameters=None, state=None, periodic=None, integrator=None):
    """A model from the right-hand sides of an ODE, as strings by state variable
    (in the state's order unless ``state`` says otherwise): ``kind`` is
    ``"flow"`` (the time-``period`` map of an autonomous ODE),
    ``"stroboscopic"`` (from ``t0`` over ``period``) or ``"poincare"`` (the next
    crossing of ``section`` = 0, ``direction`` ``"up"`` or ``"down"``, within
    ``max_time``). ``periodic`` maps a variable to its range, ``integrator`` holds
    ``rtol``, ``atol``, ``first_step``, ``max_step``, ``max_steps``."""
    if kind not in ("flow", "stroboscopic", "poincare"):
        raise ValueError("kind must be 'flow', 'stroboscopic' or 'poincare'")
    return _from_strings(kind, equations, parameters, state,
                         {"period": period, "section": section, "direction": direction, "max_time": max_time,
                          "t0": t0, "periodic": periodic, "integrator": integrator})


def map(equations, *, parameters=None, state=None, periodic=None):
    """A discrete map x -> F(x) from its components as strings by state variable."""
    return _from_strings("map", equations, parameters, state, {"periodic": periodic})


class PythonModel:
    """A model written in Python, as a vectorised callable.

    ``function(states)`` receives an (N, dim) float64 array of states and must
    return an (N, dim) float64 array of their images, one row per state. It is
    called in batches of at most ``batch`` states, one call at a time. The
    attractor stage (``attractors=True`` of :func:`tessara.scm` and
    :func:`tessara.gcm`) calls it for the states of the orbits it follows, with
    one state where it follows a single orbit: a few calls per grid cell.

    A call that raises stops the analysis in any stage, and the exception comes out of it; so
    does a result that is not an ndarray of float64 (TypeError) or not of shape
    (N, dim) (ValueError). Non-finite images (NaN, +-inf) are treated according
    to ``nonfinite``: ``"raise"`` (the default) stops with a ValueError naming
    the state, so that a bug does not silently empty a basin; ``"sink"`` sends
    those states to the sink, as the built-in models' non-finite states are.
    """

    def __init__(self, function, dim, *, name="python", parameters=None, state_names=None,
                 nonfinite="raise", batch=65536):
        if not callable(function):
            raise TypeError("function must be callable")
        if nonfinite not in ("raise", "sink"):
            raise ValueError("nonfinite must be 'raise' or 'sink'")
        if int(batch) <= 0:
            raise ValueError("batch must be a positive number of states")
        self.function = function
        self.dim = int(dim)
        self.name = name
        self.parameters = dict(parameters or {})
        self.state_names = list(state_names) if state_names else [f"x{k}" for k in range(self.dim)]
        self.nonfinite = nonfinite
        self.batch = int(batch)

    def __call__(self, states):
        return self.function(states)

    def __repr__(self):
        return f"PythonModel({self.name!r}, dim={self.dim})"


def state_names(model):
    """The state-variable names of a built-in or Python model."""
    if isinstance(model, PythonModel):
        return model.state_names
    return list(info(model.name)["state_names"])


def _maker(entry):
    parameters = entry["parameters"]

    def make(**values):
        return _tessara.Model(entry["name"], {k: float(v) for k, v in values.items()})

    make.__name__ = entry["name"].replace("-", "_")
    make.__qualname__ = make.__name__
    make.__signature__ = inspect.Signature([
        inspect.Parameter(p["name"], inspect.Parameter.KEYWORD_ONLY,
                          default=int(p["default"]) if p["whole"] and math.isfinite(p["default"])
                          else p["default"])
        for p in parameters])
    lines = [entry["description"][:1].upper() + entry["description"][1:] + ".", "",
             f"State variables: {', '.join(entry['state_names'])}. Parameters:"]
    lines += [f"    {p['name']} = {p['default']:g}: {p['meaning']}" for p in parameters]
    make.__doc__ = "\n".join(lines)
    return make


for _entry in _registry.values():
    _function = _maker(_entry)
    globals()[_function.__name__] = _function
    __all__.append(_function.__name__)
del _entry, _function
