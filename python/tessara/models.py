"""Models: the built-in C++ models by name and parameters, and models written in Python.

Every model of the library's registry has a function here, named as the model
with ``-`` written ``_`` and taking its parameters as keywords with their
defaults::

    tessara.models.henon(a=1.4, b=0.3)
    tessara.models.microchaos_static(P=3.0, D=2.0)

Each returns a :class:`tessara._tessara.Model` that runs in C++ on all cores.
:func:`info` gives a model's parameters with their meanings, its state
variables and its default box and grid.
"""

import inspect
import math

from . import _tessara

__all__ = ["PythonModel", "info", "names"]

_registry = {entry["name"]: entry for entry in _tessara.model_registry()}


def names():
    """The names of the built-in models, in the registry's order."""
    return list(_registry)


def info(name):
    """The registry's entry of a built-in model: a dict with its ``description``,
    ``parameters`` (each a dict of ``name``, ``meaning``, ``default`` and ``whole``),
    ``state_names``, and default ``center``, ``width`` and ``cells``."""
    if name not in _registry:
        raise ValueError(f"Unknown model '{name}'; valid models: {', '.join(_registry)}")
    return _registry[name]


class PythonModel:
    """A model written in Python, as a vectorised callable.

    ``function(states)`` receives an (N, dim) float64 array of states and must
    return an (N, dim) float64 array of their images, one row per state. It is
    called in batches of at most ``batch`` states, one call at a time.

    A call that raises stops the analysis, and the exception comes out of it; so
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
