"""Generalized cell mapping from Python, checked against SciPy's graph and sparse solvers."""

import warnings

import h5py
import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
import scipy.sparse.linalg

import tessara
from systems import DOUBLE_WELL_GCM, double_well, henon


@pytest.fixture(scope="module")
def result():
    return tessara.gcm(tessara.PythonModel(double_well, 2, batch=1000), quasi_threshold=float("inf"),
                       **DOUBLE_WELL_GCM)


def test_the_transition_matrix_is_row_stochastic_and_scipy_reads_it(result):
    P = scipy.sparse.csr_matrix((result.transition_matrix.data, result.transition_matrix.indices,
                                 result.transition_matrix.indptr), shape=result.transition_matrix.shape)
    assert P.shape == (64 * 48 + 1, 64 * 48 + 1)
    assert (P.data > 0).all()
    np.testing.assert_allclose(np.asarray(P.sum(axis=1)).ravel(), 1.0, rtol=0, atol=1e-12)
    assert P[0, 0] == 1.0  # the sink maps to itself
    assert (result.transition_matrix.tocsr() != P).nnz == 0
    # Cell indices in 32 bits, as cells.h5 keeps them.
    assert result.transition_matrix.indices.dtype == np.uint32


def test_a_transition_matrix_from_arrays_takes_32_bit_cell_indices():
    m = tessara._tessara.transition_matrix([0, 1, 2], [0, 4294967295], [1.0, 1.0])
    assert m.indices.tolist() == [0, 4294967295]
    with pytest.raises(ValueError, match="at most 4294967295"):
        tessara._tessara.transition_matrix([0, 1], [4294967296], [1.0])


def closed_classes(P):
    count, labels = scipy.sparse.csgraph.connected_components(P, directed=True, connection="strong")
    rows = np.repeat(np.arange(P.shape[0]), np.diff(P.indptr))
    leaving = np.unique(labels[rows[labels[rows] != labels[P.indices]]])
    closed = sorted((np.flatnonzero(labels == c) for c in range(count) if c not in leaving), key=lambda g: g[0])
    return closed


def test_scipy_finds_the_same_persistent_groups(result):
    P = result.transition_matrix.tocsr()
    expected = closed_classes(P)
    assert len(result.persistent_groups) == len(expected) >= 3  # the sink and both wells at least
    for group, cells in zip(result.persistent_groups, expected):
        np.testing.assert_array_equal(group, cells)
    assert result.persistent_groups[0].tolist() == [0]
    assert len(result.periods) == len(expected) and result.periods[0] == 1


def test_spsolve_gives_the_same_absorption_probabilities_and_times(result):
    P = result.transition_matrix.tocsr()
    groups = result.persistent_groups
    persistent = np.concatenate(groups)
    transient = np.setdiff1d(np.arange(P.shape[0]), persistent)
    assert len(transient) > 100
    Q = P[transient][:, transient]
    R = np.column_stack([np.asarray(P[transient][:, g].sum(axis=1)).ravel() for g in groups])
    A = (scipy.sparse.identity(len(transient), format="csc") - Q).tocsc()
    expected = scipy.sparse.linalg.spsolve(A, R)
    absorption = result.absorption_probability.toarray()
    assert absorption.shape == (P.shape[0], len(groups))
    np.testing.assert_allclose(absorption[transient], expected, rtol=0, atol=1e-10)
    for g, cells in enumerate(groups):
        np.testing.assert_array_equal(absorption[cells], np.eye(len(groups))[g][np.newaxis, :].repeat(len(cells), 0))
    np.testing.assert_allclose(absorption.sum(axis=1), 1.0, rtol=0, atol=1e-12)

    times = scipy.sparse.linalg.spsolve(A, np.ones(len(transient)))
    per_cell = np.zeros(P.shape[0])
    per_cell[transient] = times
    np.testing.assert_allclose(result.expected_absorption_time, per_cell[1:].reshape(result.shape),
                               rtol=1e-10, atol=1e-10)


def test_grid_shaped_markov_arrays(result):
    absorption = result.absorption_probability.toarray()
    for name in ("persistent_group", "most_probable_group", "domicile", "expected_absorption_time"):
        assert getattr(result, name).shape == (48, 64)
    np.testing.assert_array_equal(result.domicile.ravel(), (absorption[1:] > 0).sum(axis=1))
    np.testing.assert_array_equal(result.most_probable_group.ravel(), absorption[1:].argmax(axis=1))
    for g in range(len(result.persistent_groups)):
        np.testing.assert_array_equal(result.absorption(g).ravel(), absorption[1:, g])
    assert result.quasi_persistent_groups == [] and result.quasi_absorption_probability.nnz == 0
    assert result.markov_failures == []


def test_python_and_built_in_models_give_the_same_transitions():
    box = dict(center=(0, 0), width=(4, 4), cells=(30, 20), samples=2)
    built_in = tessara.gcm(tessara.models.henon(), **box)
    python = tessara.gcm(henon, **box)
    for part in ("indptr", "indices", "data"):
        np.testing.assert_array_equal(getattr(python.transition_matrix, part),
                                      getattr(built_in.transition_matrix, part))
    np.testing.assert_array_equal(python.group, built_in.group)
    np.testing.assert_array_equal(python.most_probable_group, built_in.most_probable_group)


def slow_leak(states):
    """A walk on 30 cells of [0, 30] drawn to the middle: a tenth of each cell's samples step
    outward, the rest inward, so the box is left only after 15 outward steps in a row."""
    x = states[:, 0]
    cell = np.floor(x)
    upper = cell >= 15
    outward = np.where(upper, cell + 1.5, cell - 0.5)
    inward = np.where(upper, cell - 0.5, cell + 1.5)
    return np.where(x - cell > 0.9, outward, np.where(cell == 15, cell + 0.5, inward))[:, np.newaxis]


def test_failed_solves_warn_and_quasi_persistent_groups_do_not():
    box = dict(center=(15,), width=(30,), cells=(30,), samples=10)
    with pytest.warns(RuntimeWarning, match="failed their checks") as caught:
        exact = tessara.gcm(slow_leak, quasi_threshold=float("inf"), **box)
    assert exact.markov_failures and f"{len(exact.markov_failures)} solve(s)" in str(caught[0].message)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quasi = tessara.gcm(slow_leak, **box)
    assert quasi.markov_failures == [] and len(quasi.quasi_persistent_groups) >= 1


def test_the_henon_attractor_leaking_through_the_grid_is_a_quasi_persistent_aperiodic_group(tmp_path):
    # Hénon at 200 x 200 cells, 3 x 3 samples: the exact analysis sends everything to the sink; by default the
    # attractor's component is quasi-persistent, judged aperiodic by its true orbits. Checked against a dense
    # eigenvalue solve of its block and against the cell centres' own orbits.
    r = tessara.gcm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(200, 200), samples=3,
                    basins="cellmap")
    [attractor] = r.attractors
    assert attractor["persistence"] == "quasi-persistent" and attractor["attracting"]
    assert attractor["kind"] == "aperiodic" and attractor["period"] is None and attractor["chain_period"] == 1
    assert attractor["lyapunov_exponent"] == pytest.approx(0.419, abs=0.03)
    [group] = r.quasi_persistent_groups
    cells = np.asarray(group["cells"])
    block = r.transition_matrix.tocsr()[cells][:, cells].toarray()
    largest = max(abs(np.linalg.eigvals(block)))
    assert group["escape_rate"] == pytest.approx(1.0 - largest, rel=1e-6)
    assert attractor["expected_exit_time"] == pytest.approx(1.0 / (1.0 - largest), rel=1e-6)

    x, y = (a.ravel() for a in np.meshgrid(*r.axes, indexing="xy"))
    inside = np.ones(x.shape, dtype=bool)
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(1000):
            x, y = 1.0 - 1.4 * x * x + y, 0.3 * x
            inside &= (np.abs(x) < 2.0) & (np.abs(y) < 2.0)
    assert attractor["basin_fraction"] == pytest.approx(inside.mean(), abs=0.005)
    assert r.summary()["sink"]["basin_fraction"] == pytest.approx(1.0 - attractor["basin_fraction"], abs=1e-12)

    # The file keeps the groups, their kinds and the dynamics; the loaded result carries them.
    r.save(tmp_path / "henon.h5")
    loaded = tessara.load(tmp_path / "henon.h5")
    assert loaded.attractors == r.attractors
    assert loaded.dynamics == r.dynamics
    assert [g["cells"].tolist() for g in loaded.quasi_persistent_groups] == [cells.tolist()]

    exact = tessara.gcm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(200, 200), samples=3,
                        basins="cellmap", quasi_threshold=float("inf"))
    assert exact.attractors == []
    assert any("has no persistent or quasi-persistent group" in w for w in exact.dynamics["warnings"])


def test_an_oversized_quasi_persistent_group_says_where_its_mass_ends(tmp_path):
    # Duffing at f 0.25 on 80 x 80 cells, 3 x 3 samples: the attractor's quasi-persistent group takes almost
    # all the mass and leaks it to the wells. Its exit distribution against SciPy: the quasi-stationary
    # distribution (a dense eigenvector of its block) carried by the exact chain's absorption probabilities
    # of the cells it escapes to (a sparse solve).
    r = tessara.gcm(tessara.models.duffing(f=0.25), center=(0, 0), width=(4.4, 4.4), cells=(80, 80), samples=3,
                    basins="cellmap")
    [group] = r.quasi_persistent_groups
    [attractor] = [a for a in r.attractors if a["persistence"] == "quasi-persistent"]
    P = r.transition_matrix.tocsr()
    cells = np.asarray(group["cells"])
    values, vectors = np.linalg.eig(P[cells][:, cells].toarray().T)
    nu = np.abs(vectors[:, np.argmax(values.real)].real)
    nu /= nu.sum()
    absorbing = np.concatenate(r.persistent_groups).astype(np.int64)
    transient = np.setdiff1d(np.arange(P.shape[0]), np.concatenate([absorbing, cells]))
    target = np.full(P.shape[0], -1)
    for g, members in enumerate(r.persistent_groups):
        target[members] = g
    R = np.zeros((len(transient), len(r.persistent_groups)))
    rows = P[transient].tocoo()
    hit = target[rows.col] >= 0
    np.add.at(R, (rows.row[hit], target[rows.col[hit]]), rows.data[hit])
    # Leaving its own cells out changes only the cells upstream of it, which its escaping mass never reaches.
    Q = P[transient][:, transient]
    X = np.zeros((P.shape[0], len(r.persistent_groups)))
    X[transient] = scipy.sparse.linalg.spsolve((scipy.sparse.identity(len(transient)) - Q).tocsc(), R)
    X[absorbing, target[absorbing]] = 1.0
    out = P[cells].tocoo()
    leaving = ~np.isin(out.col, cells)
    flow = (nu[out.row[leaving]] * out.data[leaving])[:, None] * X[out.col[leaving]]
    expected = flow.sum(0) / flow.sum()
    final = np.zeros(len(r.persistent_groups))
    for e in group["final_exit_distribution"]:
        final[e["group"]] = e["probability"]
    np.testing.assert_allclose(final, expected, atol=1e-9)
    assert sum(expected > 0.3) == 2  # both wells
    # The attractor entry says the same, and the share of the grid that ends there through it.
    assert [(e["id"], e["probability"]) for e in attractor["exit_distribution"]] == \
        [(e["group"], e["probability"]) for e in group["final_exit_distribution"]]
    for e in attractor["exit_distribution"]:
        assert e["fraction"] == pytest.approx(attractor["basin_fraction"] * e["probability"], rel=1e-14)
    assert any("may overstate the attractor's basin" in w and "that mass ends in" in w
               for w in r.dynamics["warnings"])

    # cells.h5 keeps the exit distributions and the cell groups that are no attractors; h5py and the
    # library's reader read them back.
    r.save(tmp_path / "duffing.h5")
    with h5py.File(tmp_path / "duffing.h5", "r") as f:
        q = f["quasi_persistent_groups"]
        start = q["exit_start"][...]
        assert start.tolist() == [0, len(group["exit_distribution"])]
        P_count = len(r.persistent_groups)
        stored = [(int(t) >= P_count, int(t) - P_count * (int(t) >= P_count), p)
                  for t, p in zip(q["exit_group"][...], q["exit_probability"][...])]
        assert stored == [(e["quasi"], e["group"], e["probability"]) for e in group["exit_distribution"]]
        t = f["dynamics/transient_groups"]
        assert t["group"][...].tolist() == [g["group"] for g in r.dynamics["transient_groups"]]
        np.testing.assert_array_equal(t["location"][...].reshape(-1, 2),
                                      [g["location"] for g in r.dynamics["transient_groups"]])
    loaded = tessara.load(tmp_path / "duffing.h5")
    assert loaded.quasi_persistent_groups[0]["final_exit_distribution"] == group["final_exit_distribution"]
    assert loaded.attractors == r.attractors
    assert loaded.dynamics == r.dynamics


def saddle_between_wells(states):
    # Fixed points at x = +-1 (stable), a saddle at the origin.
    x, y = states[:, 0], states[:, 1]
    return np.column_stack((x + 0.3 * (x - x ** 3), 0.5 * y + 0.1 * x))


def test_groups_that_are_not_attractors_lead_to_entries_of_the_same_list(tmp_path):
    # One sample per cell: the chain keeps cell cycles around the saddle as persistent groups.
    result = tessara.gcm(tessara.PythonModel(saddle_between_wells, 2, name="wells"), center=(0.1, 0.0),
                         width=(2.4, 2.0), cells=(120, 50), samples=1)
    by_id = {a["id"]: a for a in result.attractors}
    leaving = [a for a in result.attractors if not a["attracting"]]
    assert leaving
    for a in leaving:
        assert a["kind"] == "saddle"
        assert a["leads_to"] and abs(sum(l["share"] for l in a["leads_to"]) - 1.0) < 1e-12
        for l in a["leads_to"]:
            target = by_id[l["id"]]
            assert not l["sink"] and target["attracting"] and target["kind"] == "fixed point"
            assert abs(abs(target["orbit"]["points"][0][0]) - 1.0) < 1e-8
    assert all("leads_to" not in a for a in result.attractors if a["attracting"])
    result.save(tmp_path / "cells.h5")
    assert tessara.load(tmp_path / "cells.h5").attractors == result.attractors
