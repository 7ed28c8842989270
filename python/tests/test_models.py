"""Models from Python: the registry's models, Python callables, their checks, and the grid layout of results."""

import inspect

import numpy as np
import pytest

import tessara
from systems import henon


BOX = dict(center=(0.0, 0.0), width=(4.0, 4.0))


def test_every_registry_model_has_a_function_with_its_parameters():
    for name in tessara.models.names():
        entry = tessara.models.info(name)
        make = getattr(tessara.models, name.replace("-", "_"))
        signature = inspect.signature(make)
        assert [p.name for p in signature.parameters.values()] == [p["name"] for p in entry["parameters"]]
        assert [p.default for p in signature.parameters.values()] == [p["default"] for p in entry["parameters"]]
        model = make()
        assert model.name == name
        assert model.dim == len(entry["state_names"])
        assert model.parameters == {p["name"]: p["default"] for p in entry["parameters"]}


def test_parameters_by_name_and_their_errors():
    model = tessara.models.henon(a=1.2)
    assert model.parameters == {"a": 1.2, "b": 0.3}
    assert model.step([0.5, 0.25]) == [1.0 - 1.2 * 0.5 * 0.5 + 0.25, 0.3 * 0.5]
    with pytest.raises(ValueError, match="Unknown parameter 'c' for model 'henon'; valid parameters: a, b"):
        tessara.models.henon(c=1.0)
    with pytest.raises(ValueError, match="must be finite"):
        tessara.models.henon(a=float("nan"))
    with pytest.raises(ValueError, match="Unknown model 'lorenz'"):
        tessara.models.info("lorenz")


def test_python_henon_equals_the_built_in_henon_cell_for_cell():
    cells = (180, 150)
    built_in = tessara.scm(tessara.models.henon(), cells=cells, **BOX)
    python = tessara.scm(tessara.PythonModel(henon, 2, batch=5000), cells=cells, **BOX)
    assert built_in.group.shape == python.group.shape == (150, 180)
    np.testing.assert_array_equal(python.image, built_in.image)
    np.testing.assert_array_equal(python.group, built_in.group)
    np.testing.assert_array_equal(python.step, built_in.step)
    np.testing.assert_array_equal(python.periodicity, built_in.periodicity)
    assert (built_in.group > 0).any() and (built_in.group == 0).any()


def test_arrays_are_shaped_as_the_grid_with_dimension_0_fastest():
    # The identity maps every cell to itself: image holds each cell's own index.
    cells = (5, 4, 3)
    result = tessara.scm(lambda states: states.copy(), center=(0, 1, 2), width=(5, 4, 3), cells=cells,
                         merge=None)
    assert result.image.shape == (3, 4, 5)
    k, j, i = np.indices(result.shape)
    np.testing.assert_array_equal(result.image, 1 + i + 5 * j + 20 * k)
    np.testing.assert_allclose(result.axes[0], [-2, -1, 0, 1, 2])
    np.testing.assert_allclose(result.axes[1], [-0.5, 0.5, 1.5, 2.5])
    np.testing.assert_allclose(result.axes[2], [1, 2, 3])
    assert (result.step == 0).all()


def test_non_finite_images_go_to_the_sink_when_asked():
    def half_nan(states):
        images = states.copy()
        images[states[:, 0] < 0] = np.nan
        images[states[:, 1] < 0, 1] = np.inf
        return images

    result = tessara.scm(tessara.PythonModel(half_nan, 2, nonfinite="sink"), cells=(8, 6), **BOX)
    x = result.axes[0][np.newaxis, :]
    y = result.axes[1][:, np.newaxis]
    expected_sink = (x < 0) | (y < 0)
    np.testing.assert_array_equal(result.image == 0, np.broadcast_to(expected_sink, result.shape))


class Boom(Exception):
    pass


def raises(states):
    raise Boom("no image for you")


BAD_MODELS = [
    (raises, Boom, "no image for you"),
    (lambda s: s[:-1], ValueError, r"shape \(47, 2\) for 48 states of dimension 2; expected \(48, 2\)"),
    (lambda s: s[:, :1], ValueError, r"shape \(48, 1\)"),
    (lambda s: s.ravel(), ValueError, r"shape \(96,\)"),
    (lambda s: s.astype(np.float32), TypeError, "float64 images, it returned dtype float32"),
    (lambda s: s.astype(np.int64), TypeError, "dtype int64"),
    (lambda s: s.tolist(), TypeError, "numpy.ndarray of float64, it returned list"),
    (lambda s: None, TypeError, "it returned NoneType"),
    (lambda s: np.where(s > 1.5, np.nan, s), ValueError,
     r"non-finite image \(nan, -1\.[89]\d*\) for the state \(1\.58\d*, -1\.[89]\d*\)"),
    (lambda s: np.full_like(s, -np.inf), ValueError, r"non-finite image \(-inf, -inf\)"),
]


@pytest.mark.parametrize("function, error, message", BAD_MODELS)
def test_a_bad_model_raises_and_stops_the_mapping(function, error, message):
    calls = []

    def counted(states):
        calls.append(len(states))
        return function(states)

    with pytest.raises(error, match=message):
        tessara.scm(tessara.PythonModel(counted, 2, batch=48), cells=(24, 20), **BOX)
    assert len(calls) == 1  # nothing after the failing batch reaches Python
    # The interpreter and the package go on working.
    assert tessara.scm(henon, cells=(10, 10), **BOX).image.shape == (10, 10)


def test_bad_arguments():
    with pytest.raises(ValueError, match="dimension"):
        tessara.scm(tessara.models.henon(), center=(0, 0, 0), width=(1, 1, 1), cells=(2, 2, 2))
    with pytest.raises(ValueError, match="one entry per dimension"):
        tessara.scm(henon, center=(0, 0), width=(1, 1), cells=(2,))
    with pytest.raises(ValueError):
        tessara.scm(henon, center=(0, 0), width=(0, 1), cells=(2, 2))
    with pytest.raises(ValueError, match="nonfinite"):
        tessara.PythonModel(henon, 2, nonfinite="ignore")
    with pytest.raises(TypeError):
        tessara.scm(42, cells=(2, 2), **BOX)
