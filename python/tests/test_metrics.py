"""Basin metrics, invariant measures and the transfer spectrum from Python, checked against NumPy and SciPy."""

import numpy as np
import pytest
import scipy.sparse.linalg

import tessara
import tessara.plot


@pytest.fixture(scope="module")
def henon():
    return tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(300, 300))


@pytest.fixture(scope="module")
def brake():
    return tessara.gcm(tessara.models.brake(), center=(0, 0), width=(4, 4), cells=(80, 80), samples=3)


def entropy_by_numpy(labels, eps):
    """S_b and S_bb over whole eps x eps boxes, written out with NumPy."""
    rows, cols = (n // eps for n in labels.shape)
    boxes = labels[:rows * eps, :cols * eps].reshape(rows, eps, cols, eps).swapaxes(1, 2).reshape(rows, cols, -1)
    entropies = []
    for box in boxes.reshape(-1, eps * eps):
        _, counts = np.unique(box, return_counts=True)
        p = counts / counts.sum()
        entropies.append(-(p * np.log(p)).sum())
    entropies = np.array(entropies)
    boundary = entropies[entropies > 0]
    return entropies.mean(), boundary.mean() if len(boundary) else 0.0, len(entropies), len(boundary)


@pytest.mark.parametrize("eps", [3, 5, 7])
def test_basin_entropy_agrees_with_numpy(henon, eps):
    e = tessara.metrics.basin_entropy(henon, eps)
    sb, sbb, boxes, boundary = entropy_by_numpy(henon.group, eps)
    assert e["boxes"] == boxes and e["boundary_boxes"] == boundary
    assert e["entropy"] == pytest.approx(sb, rel=1e-12)
    assert e["boundary_entropy"] == pytest.approx(sbb, rel=1e-12)
    assert e["fractal_boundary"] == (sbb > np.log(2))


def test_boundary_measures_and_errors(henon):
    u = tessara.metrics.uncertainty_exponent(henon)
    assert len(u["epsilon"]) >= 5 and u["fit"]["points"] >= 3
    assert u["boundary_dimension"] == pytest.approx(2 - u["alpha"])
    # The fit by NumPy over the scales with uncertain pairs.
    used = u["fraction"] > 0
    slope = np.polyfit(np.log(u["epsilon"][used]), np.log(u["fraction"][used]), 1)[0]
    assert u["alpha"] == pytest.approx(slope, rel=1e-10)
    d = tessara.metrics.box_dimension(henon)
    assert 0.9 < d["dimension"] < 2.0
    with pytest.raises(ValueError, match="do not fit"):
        tessara.metrics.basin_entropy(henon, 400)
    with pytest.raises(ValueError, match="GCM"):
        tessara.metrics.spectrum(henon)


def test_invariant_measures_are_stationary(brake):
    measure, groups = tessara.metrics.invariant_measure(brake)
    P = brake.transition_matrix.tocsr()
    assert measure.shape == brake.shape
    for g in groups:
        pi = np.zeros(P.shape[0])
        pi[g["cells"]] = g["probability"]
        assert pi.sum() == pytest.approx(1.0, abs=1e-13)
        assert np.abs(P.T @ pi - pi).max() <= 1e-12
        assert g["residual"] <= 1e-12


def test_spectrum_agrees_with_scipy(brake):
    s = tessara.metrics.spectrum(brake, k=4)
    Q = brake.transition_matrix.tocsr()[1:, 1:]
    reference = scipy.sparse.linalg.eigs(Q.T.tocsc(), k=4, which="LM", return_eigenvectors=False)
    np.testing.assert_allclose(np.sort(np.abs(s["eigenvalues"])), np.sort(np.abs(reference)), atol=1e-9)
    assert s["vectors"].shape == (4,) + brake.shape
    for lam, v in zip(s["eigenvalues"], s["vectors"]):
        v = v.ravel()
        assert np.abs(Q.T @ v - lam * v).max() <= 1e-9
        assert np.abs(v).sum() == pytest.approx(1.0)


def test_visit_frequencies_of_a_point_orbit(henon):
    measure = tessara.metrics.visit_frequencies(henon, tessara.models.henon(), (0.1, 0.1), steps=20000)
    assert measure.sum() == pytest.approx(1.0)
    assert (measure > 0).sum() > 100  # the strange attractor spreads over many cells


def test_figures_of_the_measure_and_the_eigenvectors(brake):
    measure, _ = tessara.metrics.invariant_measure(brake)
    fig, ax = tessara.plot.invariant_measure(brake, measure)
    assert ax.images
    fig, axes = tessara.plot.eigenvectors(brake, tessara.metrics.spectrum(brake, k=4))
    assert sum(a.get_visible() for a in axes.flat) == 4
    with pytest.raises(ValueError, match="positive mass"):
        tessara.plot.invariant_measure(brake, np.zeros(brake.shape))
