"""Orbit basins of the forced Duffing oscillator against SciPy: cell-centre labels and the 95 % interval."""

import numpy as np
import pytest

import tessara

integrate = pytest.importorskip("scipy.integrate")

WELLS = np.array([[-0.7790555, 0.0274172], [1.2100908, 0.0552952]])


def rhs(t, y):
    x, v = y[0::2], y[1::2]
    out = np.empty_like(y)
    out[0::2] = v
    out[1::2] = 0.2 * np.cos(t) - 0.15 * v + x - x ** 3
    return out


def scipy_labels(points, rtol=1e-10):
    """1: the left well, 2: the right one, 0: neither within 200 periods. One system for all
    points; the tolerance divided by the square root of its size keeps each point's error below rtol."""
    y = points.copy()
    label = np.zeros(len(y), dtype=int)
    active = np.ones(len(y), dtype=bool)
    for _ in range(200):
        a = np.flatnonzero(active)
        if len(a) == 0:
            break
        tol = rtol / np.sqrt(2.0 * len(a))
        z = integrate.solve_ivp(rhs, (0.0, 2.0 * np.pi), y[a].ravel(), method="DOP853", rtol=tol,
                                atol=tol).y[:, -1].reshape(-1, 2)
        y[a] = z
        for w in range(2):
            hit = np.hypot(*(z - WELLS[w]).T) < 1e-2
            label[a[hit]] = w + 1
            active[a[hit]] = False
    return label


N = 40


@pytest.fixture(scope="module")
def truth():
    """SciPy's labels of the centres of the N x N grid over the box (0, 0) +- 2.2."""
    axis = -2.2 + 4.4 * (np.arange(N) + 0.5) / N
    points = np.array([(x, v) for v in axis for x in axis])
    return scipy_labels(points).reshape(N, N)


# At the model's own tolerance (1e-6), not SciPy's 1e-12, the integration's accuracy decides many
# fates near the fractal boundary (84 % agree here), the sensitive cells' most often; the accurate
# copy (1e-10) agrees more often.
@pytest.mark.parametrize("basins, agree, agree_steady", [("orbit", 0.8, 0.88), ("accurate", 0.9, 0.95)])
def test_duffing_centres_agree_with_scipy_within_the_interval(truth, basins, agree, agree_steady):
    result = tessara.scm(tessara.models.duffing(), center=(0, 0), width=(4.4, 4.4), cells=(N, N), basins=basins)
    d = result.dynamics
    assert d["accurate_orbits"] == (basins == "accurate") and len(d["attractors"]) == 2
    np.testing.assert_allclose(result.axes[0], -2.2 + 4.4 * (np.arange(N) + 0.5) / N)
    left = next(a for a in d["attractors"] if a["orbit"]["points"][0][0] < 0)
    mine = np.where(result.attractor == left["id"], 1, 2)
    assert (mine == truth).mean() >= agree
    steady = result.sensitive == 0
    assert (mine == truth)[steady].mean() >= agree_steady
    share = (truth == 1).mean()
    assert abs(left["basin_fraction"] - share) <= left["error_95"]
    assert left["lower"] <= share <= left["upper"]
    assert 0 < left["error_95"] < (left["upper"] - left["lower"]) / 4
