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


def test_duffing_centres_agree_with_scipy_within_the_interval():
    n = 40
    result = tessara.scm(tessara.models.duffing(), center=(0, 0), width=(4.4, 4.4), cells=(n, n))
    d = result.dynamics
    assert not d["accurate_orbits"] and len(d["attractors"]) == 2
    left = next(a for a in d["attractors"] if a["orbit"]["points"][0][0] < 0)
    xs = result.axes[0]
    points = np.array([(x, v) for v in result.axes[1] for x in xs])
    truth = scipy_labels(points).reshape(n, n)
    mine = np.where(result.attractor == left["id"], 1, 2)
    # The orbits follow the model's own tolerance (1e-6), not SciPy's 1e-12: near the fractal boundary
    # the integration's accuracy decides many fates (84 % agree here), the sensitive cells most often.
    assert (mine == truth).mean() >= 0.8
    steady = result.sensitive == 0
    assert (mine == truth)[steady].mean() >= 0.88
    share = (truth == 1).mean()
    assert abs(left["basin_fraction"] - share) <= left["error_95"]
    assert left["lower"] <= share <= left["upper"]
    assert 0 < left["error_95"] < (left["upper"] - left["lower"]) / 4
