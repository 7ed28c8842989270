"""Model files from Python: load(), ode() and map() against the built-in models and an independent integration."""

import math
import os
import pathlib

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import tessara

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "models"


@pytest.fixture(autouse=True)
def private_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))


def test_loaded_files_equal_the_built_in_models_cell_for_cell():
    box = dict(center=(0.0, 0.0), width=(4.0, 4.0), cells=(60, 60))
    for name, built_in in [("henon", tessara.models.henon()), ("duffing", tessara.models.duffing())]:
        from_file = tessara.scm(tessara.models.load(EXAMPLES / f"{name}.toml"), **box)
        reference = tessara.scm(built_in, **box)
        assert np.array_equal(from_file.image, reference.image), name
        assert np.array_equal(from_file.group, reference.group), name
    from_strings = tessara.models.map({"x": "1 - a*x*x + y", "y": "b*x"}, parameters={"a": 1.4, "b": 0.3})
    assert np.array_equal(tessara.scm(from_strings, **box).image, tessara.scm(tessara.models.henon(), **box).image)


def test_parameters_map_option_and_errors():
    duffing = tessara.models.load(EXAMPLES / "duffing.ode", map="stroboscopic:T", omega=1.2)
    assert duffing.parameters["omega"] == 1.2
    assert duffing.step([0.5, 0.0]) == tessara.models.duffing(omega=1.2).step([0.5, 0.0])
    with pytest.raises(ValueError, match="does not say which kind"):
        tessara.models.load(EXAMPLES / "duffing.ode")
    with pytest.raises(ValueError, match="Unknown parameter 'omegaa'"):
        tessara.models.load(EXAMPLES / "duffing.toml", omegaa=1.0)
    with pytest.raises(ValueError, match=r":\d+:\d+: unknown name 'q'"):
        tessara.models.map({"x": "q"})
    info = tessara.models.info(tessara.models.load(EXAMPLES / "lorenz.toml").name)
    assert info["state_names"] == ["x", "y", "z"]


def test_poincare_map_from_strings_against_scipy():
    lorenz = {"x": "10*(y - x)", "y": "x*(28 - z) - y", "z": "x*y - 8/3*z"}
    model = tessara.models.ode(lorenz, kind="poincare", section="z - 27", max_time=20,
                               integrator={"rtol": 1e-12, "atol": 1e-13})
    assert model.dim == 2

    def rhs(t, s):
        return [10 * (s[1] - s[0]), s[0] * (28 - s[2]) - s[1], s[0] * s[1] - 8 / 3 * s[2]]

    def crossing(t, s):
        return s[2] - 27
    crossing.direction = 1
    crossing.terminal = True
    for x, y in [(1.0, 2.0), (-5.0, -3.0), (8.0, 12.0)]:
        start = solve_ivp(rhs, [0, 1e-6], [x, y, 27.0], method="DOP853", rtol=1e-12, atol=1e-12).y[:, -1]
        r = solve_ivp(rhs, [1e-6, 20], start, events=crossing, method="DOP853", rtol=1e-12, atol=1e-12)
        expected = r.y_events[0][0][:2]
        assert np.allclose(model.step([x, y]), expected, rtol=1e-8, atol=1e-8)


def test_periodic_angle_of_a_rotating_pendulum_stays_in_its_range():
    model = tessara.models.ode({"theta": "omega", "omega": "1.2 - 0.5*omega - sin(theta)"}, kind="flow", period=2,
                               periodic={"theta": ("-pi", "pi")})
    for theta in np.linspace(-3, 3, 7):
        image = model.step([theta, 1.0])
        assert -math.pi <= image[0] < math.pi
