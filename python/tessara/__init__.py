"""tessara: global analysis of dynamical systems by cell mapping.

A box of state space is cut into a grid of cells, every cell is mapped forward
by a model, and the cell map is unravelled into attractors at cell resolution
and their basins::

    import tessara
    r = tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(400, 400))
    r.group          # (400, 400) array: r.group[j, i] is column i, row j
    r.basins         # one record per attractor

Models come from :mod:`tessara.models` (built in, run in C++ on all cores) or
are Python callables (:class:`tessara.models.PythonModel`). Figures are in
:mod:`tessara.plot`.

Arrays over the grid are shaped as the grid in C order with dimension 0
varying fastest: ``shape == cells[::-1]``, so a 2-D ``arr[j, i]`` is the cell in
column i (the first state variable) and row j (the second), the layout of the
HDF5 files. Cell indices (``image``, ``periodic_cells``) number the grid cells
from 1 in that order; index 0 is the sink, which stands for every state outside
the box.
"""

import numpy as np

from . import _tessara, models
from ._tessara import Cancelled, Grid
from .models import PythonModel

__version__ = _tessara.__version__
__all__ = ["Cancelled", "CsrMatrix", "GcmResult", "Grid", "PythonModel", "Result", "gcm", "models", "scm"]


def _grid(model, center, width, cells):
    center = [float(c) for c in np.atleast_1d(center)]
    width = [float(w) for w in np.atleast_1d(width)]
    cells = [int(n) for n in np.atleast_1d(cells)]
    if any(n <= 0 or n > 0xFFFFFFFF for n in cells):
        raise ValueError("cells must be positive whole numbers")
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
    if int(threads) <= 0:
        raise ValueError("threads must be a positive number, or None for all cores")
    return int(threads)


def _merge_passes(merge):
    """The engine's pass count: "auto" (0 there) repeats until a pass joins nothing."""
    if merge == "auto":
        return 0
    if merge is None or merge is False:
        return None
    if int(merge) < 0:
        raise ValueError("merge must be 'auto', None or a number of passes >= 0")
    return int(merge) or None


def _map_cells(model, grid, threads, progress):
    if isinstance(model, PythonModel):
        return _tessara.map_cells(model.function, grid, model.batch, model.nonfinite == "sink", threads,
                                  progress)
    return _tessara.map_cells(model, grid, threads, progress)


def _map_transitions(model, grid, samples, threads, progress):
    if isinstance(model, PythonModel):
        return _tessara.map_transitions(model.function, grid, samples, model.batch,
                                        model.nonfinite == "sink", threads, progress)
    return _tessara.map_transitions(model, grid, samples, threads, progress)


class CsrMatrix:
    """A sparse matrix in compressed rows, held as scipy.sparse.csr_matrix holds one.

    Row i's entries are ``data[indptr[i]:indptr[i + 1]]`` in the columns
    ``indices[indptr[i]:indptr[i + 1]]``. ``tocsr()`` gives the SciPy matrix
    (``scipy.sparse.csr_matrix((m.data, m.indices, m.indptr), shape=m.shape)``),
    ``toarray()`` a dense NumPy array.
    """

    def __init__(self, indptr, indices, data, shape):
        self.indptr = indptr
        self.indices = indices
        self.data = data
        self.shape = tuple(int(n) for n in shape)

    @property
    def nnz(self):
        return len(self.data)

    def tocsr(self):
        import scipy.sparse

        return scipy.sparse.csr_matrix((self.data, self.indices, self.indptr), shape=self.shape)

    def toarray(self):
        dense = np.zeros(self.shape, dtype=self.data.dtype)
        rows = np.repeat(np.arange(self.shape[0]), np.diff(self.indptr))
        dense[rows, self.indices] = self.data
        return dense

    def __repr__(self):
        return f"<tessara.CsrMatrix {self.shape[0]}x{self.shape[1]}, {self.nnz} entries>"


class Result:
    """The result of a cell-mapping analysis.

    Attributes:
        method: ``"scm"`` or ``"gcm"``; samples: samples per cell and dimension (GCM).
        model, parameters, state_names: the model's name, parameter values and state variables.
        grid: the :class:`Grid`; center, width, cells: its box and cells per dimension.
        axes: the cell centres along each dimension (``axes[0]`` the columns of a 2-D grid).
        shape: the grid's array shape, ``cells[::-1]``.
        image: each cell's image cell index (0: the sink).
        group: each cell's group after merging (0: the sink's group).
        step: each cell's number of steps into its group's periodic cells (0: a periodic cell).
        periodicity: the period of each group; periodic_cells: each group's periodic cell indices.
    """

    def __init__(self, method, model, grid, image, solution, samples=None):
        self.method = method
        self.samples = samples
        self.model = model.name
        self.parameters = dict(model.parameters)
        self.state_names = models.state_names(model)
        self.grid = grid
        self.center = tuple(grid.center)
        self.width = tuple(grid.width)
        self.cells = tuple(grid.cells)
        self.shape = self.cells[::-1]
        self.axes = tuple(grid.axis_centers(d) for d in range(grid.dim))
        self._solution = solution
        self.image = self._shaped(image)
        self.group = self._shaped(solution.group)
        self.step = self._shaped(solution.step)
        self.periodicity = solution.periodicity
        self.periodic_cells = solution.periodic_cells

    def _shaped(self, per_cell):
        """A per-cell-index array (sink at 0) as a grid-shaped view without the sink."""
        return per_cell[1:].reshape(self.shape)

    @property
    def extent(self):
        """(left, right, bottom, top) of a 2-D box, as matplotlib's imshow takes it."""
        c, w = self.center, self.width
        return (c[0] - w[0] / 2, c[0] + w[0] / 2, c[1] - w[1] / 2, c[1] + w[1] / 2)

    def __repr__(self):
        return (f"<tessara.Result {self.method} {self.model} cells={self.cells} "
                f"groups={len(self.periodicity)}>")


def scm(model, center, width, cells, merge="auto", threads=None, progress=None):
    """Simple cell mapping of model over the box center +- width/2.

    model: from :mod:`tessara.models`, a :class:`PythonModel`, or a callable
    taking and returning (N, dim) float64 arrays. merge: ``"auto"`` joins groups
    whose periodic cells touch until a pass joins nothing; a number gives the
    passes; ``None`` or 0 does not merge. threads: ``None`` for all cores.
    progress: called as ``progress(done, total)`` now and then during the
    mapping (from another thread, the GIL held); returning False stops it with
    :class:`Cancelled`. Ctrl-C stops the mapping with KeyboardInterrupt.
    Returns a :class:`Result`.
    """
    model = _model(model, center)
    grid = _grid(model, center, width, cells)
    threads = _threads(threads)
    passes = _merge_passes(merge)
    image = _map_cells(model, grid, threads, progress)
    image.flags.writeable = False
    solution = _tessara.solve_cell_map(image)
    if passes is not None:
        _tessara.merge_adjacent_groups(grid, solution, passes)
    return Result("scm", model, grid, image, solution)


class GcmResult(Result):
    """The result of a generalized cell mapping: a :class:`Result` for the dominant
    simple map (each cell to its most probable image), plus the Markov analysis of
    the transition probabilities.

    Matrices are indexed by cell index (row 0 the sink, as in ``image``); arrays
    over the grid are shaped as the grid like those of :class:`Result`.

    Attributes:
        transition_matrix: the row-stochastic transitions between cells (:class:`CsrMatrix`).
        persistent_groups: the closed communicating classes, each an array of its cell
            indices in increasing order; group 0 is the sink's. periods: their periods.
        quasi_persistent_groups: transient components left so rarely (expected exit
            time above ``quasi_threshold``) that they are treated as absorbing; a list of
            dicts with ``cells``, ``period``, ``escape_rate``, ``expected_exit_time`` and
            ``exit_distribution``. Numbered apart from the persistent groups.
        absorption_probability: cells x persistent groups, the probability of ending in
            each group (:class:`CsrMatrix`); conditional_absorption_time: the expected
            steps until then, given that group, in the same entries.
        quasi_absorption_probability, quasi_conditional_absorption_time: the same over
            the quasi-persistent groups. A cell's probabilities over both sum to 1.
        persistent_group: each grid cell's persistent group, -1 for a transient cell.
        most_probable_group: each grid cell's persistent group of highest absorption
            probability (-1 if it ends in quasi-persistent groups only).
        domicile: the number of groups each grid cell may end in (above 1: a boundary cell).
        expected_absorption_time: the expected steps from each grid cell into any group.
        markov_failures: the component solves that failed their checks (empty when all passed).
    """

    def __init__(self, model, grid, samples, transitions, image, solution, markov):
        super().__init__("gcm", model, grid, image, solution, samples=samples)
        count = grid.cell_count + 1
        self._transitions = transitions
        self._markov = markov
        self.transition_matrix = CsrMatrix(transitions.indptr, transitions.indices, transitions.data,
                                           (count, count))
        self.persistent_groups = markov.persistent_groups
        self.periods = markov.periods
        self.quasi_persistent_groups = markov.quasi_persistent_groups
        self.markov_failures = markov.failures
        indptr, indices, probability, time = markov.absorption_rows(quasi=False)
        self.absorption_probability = CsrMatrix(indptr, indices, probability, (count, len(self.periods)))
        self.conditional_absorption_time = CsrMatrix(indptr, indices, time, (count, len(self.periods)))
        indptr, indices, probability, time = markov.absorption_rows(quasi=True)
        quasi = len(self.quasi_persistent_groups)
        self.quasi_absorption_probability = CsrMatrix(indptr, indices, probability, (count, quasi))
        self.quasi_conditional_absorption_time = CsrMatrix(indptr, indices, time, (count, quasi))
        for name, per_cell in markov.cell_arrays().items():
            per_cell.flags.writeable = False
            setattr(self, name, self._shaped(per_cell))

    def absorption(self, group, quasi=False):
        """The probability of ending in one persistent (or quasi-persistent) group, shaped as the grid."""
        matrix = self.quasi_absorption_probability if quasi else self.absorption_probability
        if not 0 <= group < matrix.shape[1]:
            raise IndexError(f"no {'quasi-' if quasi else ''}persistent group {group}")
        per_cell = np.zeros(matrix.shape[0])
        rows = np.repeat(np.arange(matrix.shape[0]), np.diff(matrix.indptr))
        chosen = matrix.indices == group
        per_cell[rows[chosen]] = matrix.data[chosen]
        return self._shaped(per_cell)


def gcm(model, center, width, cells, samples, merge="auto", threads=None, progress=None,
        quasi_threshold=1e6):
    """Generalized cell mapping of model over the box center +- width/2.

    Each cell is sampled by ``samples`` states per dimension, spread over it; the
    fractions of samples that land in each cell are the transition probabilities.
    The Markov analysis of that chain gives the persistent groups, absorption
    probabilities and times; ``quasi_threshold`` (steps) sets when a transient
    component counts as quasi-persistent (``float("inf")`` for the exact
    analysis only). The other arguments are those of :func:`scm`, whose
    analysis runs on the dominant simple map. Returns a :class:`GcmResult`.
    """
    model = _model(model, center)
    grid = _grid(model, center, width, cells)
    threads = _threads(threads)
    passes = _merge_passes(merge)
    if int(samples) <= 0:
        raise ValueError("samples must be a positive number of samples per cell and dimension")
    transitions = _map_transitions(model, grid, int(samples), threads, progress)
    image = _tessara.dominant_images(transitions)
    image.flags.writeable = False
    solution = _tessara.solve_cell_map(image)
    if passes is not None:
        _tessara.merge_adjacent_groups(grid, solution, passes)
    markov = _tessara.analyze_markov_chain(transitions, float(quasi_threshold))
    return GcmResult(model, grid, int(samples), transitions, image, solution, markov)
