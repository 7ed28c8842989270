"""Python models judged by their true orbits: attractors, orbit basins and GCM groups, and their failures there."""

import numpy as np
import pytest

import tessara
from systems import DOUBLE_WELL_GCM, double_well, henon

BOX = dict(center=(0.0, 0.0), width=(4.0, 4.0))


def test_python_henon_has_the_dynamics_of_the_built_in_henon(tmp_path):
    # The same map evaluated in the same order: every orbit, Newton step and
    # difference quotient agrees bit for bit, so the whole dynamics does.
    cells = (120, 100)
    built_in = tessara.scm(tessara.models.henon(), cells=cells, **BOX)
    python = tessara.scm(tessara.PythonModel(henon, 2, batch=700), cells=cells, **BOX)
    assert python.dynamics == built_in.dynamics
    np.testing.assert_array_equal(python.attractor, built_in.attractor)
    np.testing.assert_array_equal(python.uncertain, built_in.uncertain)
    kinds = [a["kind"] for a in python.dynamics["attractors"]]
    assert kinds == ["aperiodic"]
    # The files hold them as they hold the built-in model's.
    assert python.summary()["dynamics"] == built_in.summary()["dynamics"]
    python.save(tmp_path / "cells.h5")
    loaded = tessara.load(tmp_path / "cells.h5")
    np.testing.assert_array_equal(loaded.attractor, built_in.attractor)
    assert loaded.dynamics["attractors"] == built_in.dynamics["attractors"]


def test_python_henon_gcm_groups_have_the_kinds_of_the_built_in_ones():
    cells, samples = (60, 60), 2
    built_in = tessara.gcm(tessara.models.henon(), cells=cells, samples=samples, **BOX)
    python = tessara.gcm(henon, cells=cells, samples=samples, **BOX)
    assert python.attractors == built_in.attractors
    assert python.dynamics == built_in.dynamics
    assert python.attractors and all(a["kind"] != "persistent" for a in python.attractors)


# Two wells with a curved boundary, known exactly: in u = x - c y^2 the map is
# u -> g(u) = 1.4 u - 0.4 u^3 (fixed points u = +-1, g'(+-1) = 0.2), y -> y / 2.
# On the box g keeps the sign of u, so the basin of (1, 0) is x > c y^2 and that
# of (-1, 0) is x < c y^2; no orbit leaves the box.
C = 0.5
WELLS_BOX = dict(center=(0.15, 0.0), width=(2.7, 2.0))


def wells(states):
    x, y = states[:, 0], states[:, 1]
    u = x - C * y * y
    u1 = 1.4 * u - 0.4 * u * u * u
    y1 = 0.5 * y
    return np.column_stack((u1 + C * y1 * y1, y1))


@pytest.mark.parametrize("cells", [(54, 40), (81, 60)])
def test_two_wells_with_an_analytic_boundary(cells):
    result = tessara.scm(tessara.PythonModel(wells, 2, name="wells"), cells=cells, **WELLS_BOX)
    attractors = result.dynamics["attractors"]
    assert [a["kind"] for a in attractors] == ["fixed point", "fixed point"]
    location = {round(a["orbit"]["points"][0][0]): a for a in attractors}
    assert sorted(location) == [-1, 1]
    for side, a in location.items():
        np.testing.assert_allclose(a["orbit"]["points"][0], [side, 0.0], atol=1e-8)
        # The Jacobian in (u, y) is diag(0.2, 0.5); the change of coordinates keeps its eigenvalues.
        np.testing.assert_allclose(sorted(abs(complex(*m)) for m in a["orbit"]["multipliers"]), [0.2, 0.5], atol=1e-6)

    # Each centre's own orbit decides its label: every cell as the exact boundary says.
    x, y = np.meshgrid(*result.axes)
    right = location[1]["id"]
    left = location[-1]["id"]
    np.testing.assert_array_equal(result.attractor, np.where(x > C * y * y, right, left))

    # Fractions and their intervals against the area of x > c y^2 in the box.
    x1 = 0.15 + 1.35
    exact_right = (2 * x1 - C * 2 / 3) / (2.7 * 2.0)
    fractions = {f["id"]: f for f in attractors}
    assert result.dynamics["sink"]["basin_fraction"] == 0
    for id_, exact in ((right, exact_right), (left, 1 - exact_right)):
        f = fractions[id_]
        assert f["lower"] <= exact <= f["upper"]
        assert abs(f["basin_fraction"] - exact) <= f["error_95"]


def test_double_well_gcm_groups_are_its_two_fixed_points():
    r = tessara.gcm(double_well, **DOUBLE_WELL_GCM)
    persistent = [a for a in r.attractors if a["persistence"] == "persistent"]
    assert [a["kind"] for a in persistent] == ["fixed point", "fixed point"]
    assert sorted(round(a["orbit"]["points"][0][0]) for a in persistent) == [-1, 1]
    # At (+-1, 0): v' = v + 0.4 (-2 x - 0.6 v), x' = x + 0.4 v', so DF = [[1 - 0.32, 0.4 * 0.76], [-0.8, 0.76]].
    jacobian = np.array([[1 - 0.32, 0.4 * 0.76], [-0.8, 0.76]])
    expected = sorted(abs(np.linalg.eigvals(jacobian)))
    for a in persistent:
        np.testing.assert_allclose(sorted(abs(complex(*m)) for m in a["orbit"]["multipliers"]), expected, atol=1e-6)


# A contraction to the origin that fails in the band 0.04 < x < 0.06, which no
# cell centre of the grid below and none of its 3 x 3 samples lie in: the
# mapping passes, and the orbits from the centres x = 0.1, 0.7, 0.9 reach it
# (0.05, 0.04375, 0.05625) while those from every other centre miss it.
BAND = dict(center=(0.0, 0.0), width=(2.0, 2.0), cells=(10, 10))


def in_band(states):
    return (states[:, 0] > 0.04) & (states[:, 0] < 0.06)


class Boom(Exception):
    pass


@pytest.mark.parametrize("method", ["scm", "gcm"])
@pytest.mark.parametrize("threads", [1, 4])
def test_an_exception_in_the_orbit_stage_comes_out_intact(method, threads):
    raised, after = [], []

    def failing(states):
        if raised:
            after.append(len(states))
        if in_band(states).any():
            error = Boom(f"no image of {states[in_band(states)][0].tolist()}")
            raised.append(error)
            raise error
        return 0.5 * states

    run = tessara.gcm if method == "gcm" else tessara.scm
    extra = dict(samples=3) if method == "gcm" else {}
    with pytest.raises(Boom, match=r"no image of \[0\.0(5|4999)") as caught:
        run(tessara.PythonModel(failing, 2), threads=threads, **extra, **BAND)
    assert any(error is caught.value for error in raised)
    # Python may switch threads inside the function: a call that had started
    # before the failure was recorded still runs, but no other after it.
    assert len(after) < threads
    assert tessara.scm(henon, cells=(10, 10), **BOX).attractor.shape == (10, 10)


def nan_in_band(states):
    images = 0.5 * states
    images[in_band(states)] = np.nan
    return images


def test_a_nan_in_the_orbit_stage_raises_naming_the_state():
    with pytest.raises(ValueError, match=r"non-finite image \(nan, nan\) for the state \(0\.0(5|4999)"):
        tessara.scm(tessara.PythonModel(nan_in_band, 2), **BAND)


def test_a_nan_in_the_orbit_stage_goes_to_the_sink_when_asked():
    r = tessara.scm(tessara.PythonModel(nan_in_band, 2, nonfinite="sink"), **BAND)
    # The cell map never sees a NaN: every cell goes to the origin's group.
    assert (r.group == r.group[5, 5]).all() and r.sink.basin_cells == 0
    [origin] = r.dynamics["attractors"]
    np.testing.assert_allclose(origin["orbit"]["points"][0], [0, 0], atol=1e-12)
    x = np.broadcast_to(r.axes[0], r.shape)
    expected = np.where(np.isclose(x, 0.1) | np.isclose(x, 0.7) | np.isclose(x, 0.9), 0, origin["id"])
    np.testing.assert_array_equal(r.attractor, expected)
    assert r.dynamics["sink"]["basin_fraction"] == pytest.approx(0.3)


def test_without_the_attractor_stage_python_models_are_called_for_the_mapping_only():
    calls = []

    def counted(states):
        calls.append(len(states))
        return henon(states)

    r = tessara.scm(tessara.PythonModel(counted, 2, batch=1000), cells=(50, 40), attractors=False, **BOX)
    assert r.dynamics is None and calls == [1000, 1000]


def rotation(states):
    # By 2 pi / 5 about the origin: every point is of period 5, every multiplier on the unit circle.
    c, s = np.cos(0.4 * np.pi), np.sin(0.4 * np.pi)
    x, y = states[:, 0], states[:, 1]
    return np.column_stack((c * x - s * y, s * x + c * y))


def test_multipliers_on_the_unit_circle_are_not_called_stable():
    result = tessara.scm(tessara.PythonModel(rotation, 2, name="rotation"), center=(0.0, 0.0), width=(2.0, 2.0),
                         cells=(20, 20))
    attractors = result.dynamics["attractors"]
    assert attractors and not any(a["stable"] for a in attractors)
    periodic = [a for a in attractors if a["kind"] != "aperiodic"]
    assert periodic
    for a in periodic:
        moduli = [abs(complex(*m)) for m in a["orbit"]["multipliers"]]
        assert all(abs(m - 1.0) < 1e-6 for m in moduli)
    assert any("multipliers on the unit circle" in w and "stability not decided" in w
               for w in result.dynamics["warnings"])
