"""Parameter sweeps: attractors continued across the values, fractions that add up, the stacked figure."""

import json
import os
import subprocess

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import tessara  # noqa: E402
import tessara.plot  # noqa: E402

BOX = dict(center=(0, 0), width=(4, 4), cells=(80, 80))


@pytest.fixture(scope="module")
def henon_sweep():
    return tessara.sweep("henon", "a", [1.0, 1.0, 1.1, 1.2], keep_results=True, **BOX)


def test_each_run_is_the_analysis_at_its_value(henon_sweep):
    s = henon_sweep
    assert s.model == "henon" and s.parameter == "a" and list(s.values) == [1.0, 1.0, 1.1, 1.2]
    for value, result, ids in zip(s.values, s.results, s.ids):
        alone = tessara.scm(tessara.models.henon(a=value), **BOX)
        np.testing.assert_array_equal(result.group, alone.group)
        assert result.dynamics == alone.dynamics
        assert len(ids) == len(alone.dynamics["attractors"]) and len(set(ids)) == len(ids)
    # Every run's fractions and its sink's make up the whole grid.
    total = s.sink + sum(s.fractions.values())
    np.testing.assert_allclose(total, 1.0, rtol=0, atol=1e-12)


def test_an_unchanged_run_keeps_every_id(henon_sweep):
    first, second = henon_sweep.ids[:2]
    assert first == second == list(range(1, len(first) + 1))
    for number, fraction in henon_sweep.fractions.items():
        assert fraction[0] == fraction[1]
        assert henon_sweep.periods[number][0] == henon_sweep.periods[number][1]


def test_ids_follow_shared_cells_whatever_the_order():
    # The second run lists the first run's attractors in the other order, cells unsorted; the unit box.
    a, b = [5, 6, 7], [20, 21]
    ids, next_id = tessara._tessara.continue_attractors([(a, [0.1, 0.1]), (b, [0.9, 0.9])], [1, 2],
                                                        [([21, 20], [0.9, 0.9]), ([7, 5, 6], [0.1, 0.1]),
                                                         ([40], [0.5, 0.5])], 3, 0.25, [0.5, 0.5], [1.0, 1.0])
    assert ids == [2, 1, 3] and next_id == 4


def test_python_models_and_arguments():
    def make(a, b=0.3):
        def step(states):
            x, y = states[:, 0], states[:, 1]
            return np.column_stack(((1.0 - (a * x) * x) + y, b * x))
        return tessara.PythonModel(step, 2, name="python-henon", parameters={"a": a, "b": b})

    # A Python model's sweep follows the attractors of its dynamics as the built-in model's does, and
    # without them the cell map's groups.
    for attractors in (True, False):
        python = tessara.sweep(make, "a", [1.0, 1.1], parameters={"b": 0.3}, attractors=attractors, **BOX)
        built_in = tessara.sweep(tessara.models.henon, "a", [1.0, 1.1], parameters={"b": 0.3},
                                 attractors=attractors, **BOX)
        assert python.model == "python-henon" and python.ids == built_in.ids
        assert python.kinds == built_in.kinds
        for number in built_in.fractions:
            np.testing.assert_array_equal(python.fractions[number], built_in.fractions[number])
    with pytest.raises(ValueError, match="swept"):
        tessara.sweep("henon", "a", [1.0], parameters={"a": 1.0}, **BOX)
    with pytest.raises(ValueError, match="Unknown model"):
        tessara.sweep("lorenz", "a", [1.0], **BOX)
    with pytest.raises(ValueError, match="at least one value"):
        tessara.sweep("henon", "a", [], **BOX)


@pytest.mark.skipif("TESSARA_MAP" not in os.environ, reason="tessara-map is not built")
def test_the_same_continuation_as_tessara_map(tmp_path):
    values = [1.0, 1.1, 1.2, 1.3, 1.4]
    subprocess.run([os.environ["TESSARA_MAP"], "sweep", "--model", "henon", "--vary", "a=1.0,1.1,1.2,1.3,1.4",
                    "--cells", "120,120", "--quiet", "--out", str(tmp_path / "sweep")], check=True)
    runs = json.loads((tmp_path / "sweep" / "sweep.json").read_text())["runs"]
    s = tessara.sweep("henon", "a", values, center=(0, 0), width=(4, 4), cells=(120, 120))
    assert s.ids == [[a["id"] for a in run["attractors"]] for run in runs]
    # The cell groups of these runs end and begin; the attractor of the dynamics goes on.
    assert {i for ids in s.ids for i in ids} == {1}
    for k, run in enumerate(runs):
        assert s.sink[k] == run["sink_fraction"]
        for a in run["attractors"]:
            assert s.fractions[a["id"]][k] == a["basin_fraction"] and s.periods[a["id"]][k] == a["periods"]


@pytest.mark.skipif("TESSARA_MAP" not in os.environ, reason="tessara-map is not built")
def test_a_gcm_sweep_as_tessara_map_reports_it(tmp_path):
    # Hénon at 60 x 60 with 2 x 2 samples: the attractor is a transient component of the chain, shown as
    # quasi-persistent below its exit time; fractions are mean absorption probabilities.
    subprocess.run([os.environ["TESSARA_MAP"], "sweep", "--model", "henon", "--vary", "a=1.3,1.4", "--cells", "60,60",
                    "--method", "gcm", "--samples", "2", "--quasi-threshold", "50", "--quiet", "--out",
                    str(tmp_path / "sweep")], check=True)
    runs = json.loads((tmp_path / "sweep" / "sweep.json").read_text())["runs"]
    s = tessara.sweep("henon", "a", [1.3, 1.4], center=(0, 0), width=(4, 4), cells=(60, 60), method="gcm",
                      samples=2, quasi_threshold=50)
    assert s.ids == [[a["id"] for a in run["attractors"]] for run in runs]
    assert any(run["attractors"] for run in runs)
    for k, run in enumerate(runs):
        assert s.sink[k] == run["sink_fraction"]
        assert s.sink[k] + sum(f[k] for f in s.fractions.values()) == pytest.approx(1.0, abs=1e-12)
        for a in run["attractors"]:
            assert s.fractions[a["id"]][k] == a["basin_fraction"]
            # The groups carry the kinds of their true orbits; the chain's period is a detail.
            assert s.kinds[a["id"]][k] == a["kind"] and s.periods[a["id"]][k] == a["periods"]
            assert a["persistence"] in ("persistent", "quasi-persistent") and a["chain_period"] >= 1
    assert [a["kind"] for a in runs[1]["attractors"]] == ["aperiodic"]


def test_the_fractions_figure_of_a_sweep(henon_sweep):
    fig, ax = tessara.plot.fractions(henon_sweep)
    texts = [t.get_text() for t in ax.get_legend().get_texts()]
    assert texts == [f"attractor {i}" for i in sorted(henon_sweep.fractions)] + ["sink"]
    fig.canvas.draw()
    plt.close(fig)
