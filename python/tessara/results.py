"""Result objects of the analyses, their basin tables, and files in the HDF5 layout.

The arrays are those of the C++ analysis; the basin table, the HDF5 writer and
reader and the JSON summary are the library's own (bound, not rewritten).
"""

import errno
import functools
import json
import os

import numpy as np

from . import _tessara
from ._tessara import ExportError, ReadError

__all__ = ["CsrMatrix", "ExportError", "GcmResult", "ReadError", "Result", "load"]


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
        """The number of stored entries."""
        return len(self.data)

    def tocsr(self):
        """The matrix as a ``scipy.sparse.csr_matrix`` (needs SciPy)."""
        import scipy.sparse

        return scipy.sparse.csr_matrix((self.data, self.indices, self.indptr), shape=self.shape)

    def toarray(self):
        """The matrix as a dense NumPy array."""
        dense = np.zeros(self.shape, dtype=self.data.dtype)
        rows = np.repeat(np.arange(self.shape[0]), np.diff(self.indptr))
        dense[rows, self.indices] = self.data
        return dense

    def __repr__(self):
        return f"<tessara.CsrMatrix {self.shape[0]}x{self.shape[1]}, {self.nnz} entries>"


def _record(row, fields):
    return {name: getattr(row, name) for name in fields}


_ATTRACTOR_FIELDS = ("id", "periods", "periodic_cells", "basin_cells", "basin_fraction", "lower", "upper",
                     "centroid")
_GROUP_FIELDS = ("id", "size", "period", "sink", "most_probable_cells", "absorption_sum", "boundary_cells")


class Result:
    """The result of a simple cell mapping.

    Attributes:
        method: ``"scm"`` or ``"gcm"``; samples: samples per cell and dimension (GCM).
        model, parameters, state_names: the model's name, parameter values and state variables.
        merge_passes: the merge passes that joined groups; that many give this result (0: none).
        grid: the :class:`Grid`; center, width, cells: its box and cells per dimension.
        axes: the cell centres along each dimension (``axes[0]`` the columns of a 2-D grid).
        shape: the grid's array shape, ``cells[::-1]``.
        image: each cell's image cell index (0: the sink); None when loaded from a file without it.
        group: each cell's group after merging (0: the sink's group).
        step: each cell's number of steps into its group's periodic cells (0: a periodic cell).
        periodicity: the period of each group; periodic_cells: each group's periodic cell indices.
        table: the basin table (:class:`tessara.BasinTable`).
        basins: one record per attractor (``table.attractors``: id, periods, periodic_cells,
            basin_cells, basin_fraction, lower, upper, centroid).
        sink: the sink's record (basin_cells, basin_fraction).
        dynamics: the attractors judged by the model's true orbits, as summary.json's
            ``dynamics`` holds them (``attractors`` with kind, period, orbit or Lyapunov
            exponent, basin_fraction, ``error_95`` (the half-width of its 95 % interval;
            None for cell-map basins), ``lower`` and ``upper`` (the worst case; docs/attractors.md
            says what the intervals mean); ``transient_groups``; ``warnings``); as stored for a loaded result; None for ``attractors=False``
            or a file saved without them.
        attractors: GCM only (None for SCM): the persistent groups but the sink's and the
            quasi-persistent ones, as summary.json's ``attractors`` lists them: ``persistence``,
            ``group``, ``kind`` and true ``period`` (from the dynamics when known, else the
            persistence and the chain's period), ``chain_period``, ``cells``, ``centroid``,
            ``basin_fraction`` (the mean absorption probability), ``most_probable_fraction`` or
            ``escape_rate``, ``expected_exit_time`` and ``exit_distribution`` (where its mass
            finally ends once it leaves: ``id`` of the persistent group, ``sink``,
            ``probability``, and ``fraction``, the share of the grid that ends there through it);
            a group that is not ``attracting`` has ``leads_to``: where the true orbits from its
            cells end (``id`` of an entry of this list or of the sink's group, None for an
            attractor no group holds; ``sink``; ``share``).
        attractor, uncertain: each grid cell's attractor of the dynamics (0: the sink)
            and whether its label may be wrong; None without ``dynamics``.
        sensitive: each grid cell whose centre's fate the model's accuracy does not
            decide (orbit basins); None without ``dynamics`` or for cell-map basins.
    """

    def __init__(self, method, info, grid, image, solution, merge_passes, samples=None, table=None, dynamics=None):
        self.method = method
        self.samples = samples
        self.model = info["model"]
        self.parameters = dict(info["parameters"])
        self.state_names = list(info["state_names"])
        self.merge_passes = int(merge_passes)
        self.grid = grid
        self.center = tuple(grid.center)
        self.width = tuple(grid.width)
        self.cells = tuple(grid.cells)
        self.shape = self.cells[::-1]
        self.axes = tuple(grid.axis_centers(d) for d in range(grid.dim))
        self._image = image
        self._solution = solution
        self.image = self._shaped(image) if len(image) else None
        self.group = self._shaped(solution.group)
        self.step = self._shaped(solution.step)
        self.periodicity = solution.periodicity
        self.periodic_cells = solution.periodic_cells
        self.table = self._table() if table is None else table
        self._dynamics = dynamics
        self.dynamics = json.loads(dynamics.json) if dynamics is not None else None
        # GCM: the persistent and quasi-persistent groups as attractors, as summary.json lists them.
        self.attractors = self.summary()["attractors"] if method == "gcm" else None
        self.attractor = self._shaped(dynamics.label) if dynamics is not None else None
        self.uncertain = self._shaped(dynamics.uncertain) if dynamics is not None else None
        self.sensitive = (self._shaped(dynamics.sensitive)
                          if dynamics is not None and len(dynamics.sensitive) else None)
        for per_cell in (self.attractor, self.uncertain, self.sensitive):
            if per_cell is not None:
                per_cell.flags.writeable = False

    def _table(self):
        return _tessara.basin_table(self.grid, self._solution)

    def _shaped(self, per_cell):
        """A per-cell-index array (sink at 0) as a grid-shaped view without the sink."""
        return per_cell[1:].reshape(self.shape)

    @property
    def basins(self):
        """The basin table's rows of the attractors, the sink apart."""
        return self.table.attractors

    @property
    def sink(self):
        """The basin table's row of the sink."""
        return self.table.sink

    def basin_records(self):
        """The basin table as plain dicts: one per attractor (``"attractors"``), the sink, and
        for GCM one per persistent group (``"persistent_groups"``); ``pandas.DataFrame`` takes
        each list as it is."""
        records = {"attractors": [_record(a, _ATTRACTOR_FIELDS) for a in self.table.attractors],
                   "sink": _record(self.table.sink, ("basin_cells", "basin_fraction"))}
        if self.table.markov:
            records["persistent_groups"] = [_record(g, _GROUP_FIELDS) for g in self.table.persistent_groups]
            records["boundary_cells"] = self.table.boundary_cells
        return records

    @property
    def extent(self):
        """(left, right, bottom, top) of a 2-D box, as matplotlib's imshow takes it."""
        c, w = self.center, self.width
        return (c[0] - w[0] / 2, c[0] + w[0] / 2, c[1] - w[1] / 2, c[1] + w[1] / 2)

    def cell_centers(self):
        """The centre of every grid cell: an array of shape ``shape + (dim,)``."""
        mesh = np.meshgrid(*self.axes, indexing="ij")
        return np.stack([m.T for m in mesh], axis=-1)

    def _run_info(self):
        return {"model": self.model, "parameters": list(self.parameters.items()), "method": self.method.upper(),
                "samples_per_dim": self.samples or 1, "merge_passes": self.merge_passes,
                "variables": self.state_names}

    def _markov_parts(self):
        return None, None

    def save(self, path, compression=1, datasets="default"):
        """Writes the result to an HDF5 file in tessara's layout (the library's writer: a
        temporary file renamed when complete). compression: 0 for contiguous datasets,
        1..9 for chunks shuffled and deflated at that level. datasets: what the file holds
        besides its metadata and the groups' periodic cells, names out of "group", "step",
        "image", "transitions", "markov", "basins" (a list or a comma-separated string), or "all";
        "default" is what re-analysis needs, everything but the images. Raises
        :class:`ExportError` (an OSError) when it cannot be written."""
        if not isinstance(datasets, str):
            datasets = ",".join(datasets)
        transitions, markov = self._markov_parts()
        _tessara.write_hdf5(os.fspath(path), self.grid, self._run_info(), self._image, self._solution,
                            transitions, markov, int(compression), self._dynamics, datasets)

    def summary(self):
        """The JSON summary (metadata and basin table) as a dict."""
        return json.loads(_tessara.summary_json(self.grid, self._run_info(), self.table, self._dynamics))

    def save_json(self, path):
        """Writes the JSON summary of the result (metadata and basin table)."""
        _tessara.write_json(os.fspath(path), self.grid, self._run_info(), self.table, self._dynamics)

    def __repr__(self):
        return (f"<tessara.Result {self.method} {self.model} cells={self.cells} "
                f"groups={len(self.periodicity)}>")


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
            dicts with ``cells``, ``period``, ``escape_rate``, ``expected_exit_time``,
            ``exit_distribution`` (the groups, persistent or quasi-persistent, its mass
            enters on leaving: dicts of ``quasi``, ``group``, ``probability`` and
            ``conditional_time``) and ``final_exit_distribution`` (the persistent groups,
            the sink's included, that mass finally ends in: dicts of ``group`` and
            ``probability``). Numbered apart from the persistent groups. (A result loaded
            from a file of layout 4 or older has no exit distributions; one of layout 3 or
            older knows the groups by number only.)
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
        The per-cell arrays and the absorption matrices are converted from the analysis when
        first used.
        basins: one record per persistent group other than the sink's (``table.persistent_groups``:
            id, size, period, sink, most_probable_cells, absorption_sum, boundary_cells);
            ``absorption_sum / table.grid_cells`` is its basin fraction.
    """

    def __init__(self, info, grid, samples, transitions, image, solution, markov, merge_passes, table=None,
                 dynamics=None):
        self._transitions = transitions
        self._markov = markov
        super().__init__("gcm", info, grid, image, solution, merge_passes, samples=samples, table=table,
                         dynamics=dynamics)
        count = grid.cell_count + 1
        self.transition_matrix = CsrMatrix(transitions.indptr, transitions.indices, transitions.data,
                                           (count, count))
        self.persistent_groups = markov.persistent_groups
        self.periods = markov.periods
        self.quasi_persistent_groups = markov.quasi_persistent_groups
        self.markov_failures = markov.failures

    # The per-cell arrays are made from the analysis when first asked for.
    @functools.cached_property
    def _cell_arrays(self):
        arrays = self._markov.cell_arrays()
        for per_cell in arrays.values():
            per_cell.flags.writeable = False
        return {name: self._shaped(per_cell) for name, per_cell in arrays.items()}

    @functools.cached_property
    def _absorption(self):
        count = self.grid.cell_count + 1
        shapes = ((count, len(self.periods)), (count, len(self.quasi_persistent_groups)))
        return [(CsrMatrix(indptr, indices, probability, shape), CsrMatrix(indptr, indices, time, shape))
                for (indptr, indices, probability, time), shape in zip(self._markov.absorption_rows(), shapes)]

    @property
    def absorption_probability(self):
        """Per cell index (row 0 the sink cell), the probability of ending in each persistent group (a ``CsrMatrix``)."""
        return self._absorption[0][0]

    @property
    def conditional_absorption_time(self):
        """Per cell index, the expected steps to each persistent group, given that the cell ends there."""
        return self._absorption[0][1]

    @property
    def quasi_absorption_probability(self):
        """Per cell index, the probability of reaching each quasi-persistent group (a ``CsrMatrix``)."""
        return self._absorption[1][0]

    @property
    def quasi_conditional_absorption_time(self):
        """Per cell index, the expected steps to each quasi-persistent group, given that the cell reaches it."""
        return self._absorption[1][1]

    @property
    def persistent_group(self):
        """Per cell index, the persistent group the cell belongs to, -1 for none."""
        return self._cell_arrays["persistent_group"]

    @property
    def quasi_persistent_group(self):
        """Per cell index, the quasi-persistent group the cell belongs to, -1 for none."""
        return self._cell_arrays["quasi_persistent_group"]

    @property
    def most_probable_group(self):
        """Per cell index, the persistent group the cell most probably ends in."""
        return self._cell_arrays["most_probable_group"]

    @property
    def domicile(self):
        """Per cell index, how many persistent groups the cell can end in (more than one: a boundary cell)."""
        return self._cell_arrays["domicile"]

    @functools.cached_property  # settable: a loaded result takes the stored array
    def expected_absorption_time(self):
        return self._cell_arrays["expected_absorption_time"]

    def _table(self):
        return _tessara.basin_table(self.grid, self._solution, self._markov)

    def _markov_parts(self):
        return self._transitions, self._markov

    @property
    def basins(self):
        """The basin table's rows of the persistent groups, the sink apart."""
        return [g for g in self.table.persistent_groups if not g.sink]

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


def load(path):
    """Reads a result written by :meth:`Result.save` (or by any tessara program in the same
    HDF5 layout) with the library's reader. Returns a :class:`Result` or :class:`GcmResult`
    whose arrays and basin table are those stored. Raises FileNotFoundError for a missing
    file and :class:`ReadError` (a ValueError) naming the dataset at fault for a file that
    is not a tessara result, of a newer layout, or damaged.

    The attractors of the dynamics (kinds, periods, basins with bounds, and from layout 5
    the cell groups that are not attractors) and a GCM result's groups judged by them come
    back as stored. A loaded GCM result from a file of layout 4 or older has no exit
    distributions, one of layout 3 or older knows its quasi-persistent groups by number only, and when saved again its expected absorption times are summed anew from the stored probabilities and
    conditional times, which may change their last bits."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    parts = _tessara.read_hdf5(path)
    stored = parts["info"]
    grid = parts["grid"]
    info = {"model": stored["model"], "parameters": dict(stored["parameters"]),
            "state_names": list(stored["variables"]) or [f"x{k}" for k in range(grid.dim)]}
    image = parts["image"]
    image.flags.writeable = False
    passes = stored["merge_passes"]
    method = stored["method"].lower()
    if method != "gcm":
        return Result(method, info, grid, image, parts["solution"], passes, table=parts["table"],
                      dynamics=parts["dynamics"])
    if parts["transitions"] is None or parts["markov"] is None:
        raise ReadError(f"{path}: a GCM result without its transitions and Markov analysis")
    result = GcmResult(info, grid, stored["samples_per_dim"], parts["transitions"], image, parts["solution"],
                       parts["markov"], passes, table=parts["table"], dynamics=parts["dynamics"])
    # As stored, to the last bit (the analysis rebuilt from the rows recomputes it).
    stored_time = parts["expected_absorption_time"]
    stored_time.flags.writeable = False
    result.expected_absorption_time = result._shaped(stored_time)
    return result
