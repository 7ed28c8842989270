"""Figures with the Agg backend: what they draw and what their legends say."""

import re
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import pytest  # noqa: E402

import tessara  # noqa: E402
import tessara.plot  # noqa: E402
from systems import DOUBLE_WELL_GCM, double_well  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def scm():
    return tessara.scm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(90, 80))


@pytest.fixture(scope="module")
def gcm():
    return tessara.gcm(tessara.PythonModel(double_well, 2, state_names=["x", "v"]), **DOUBLE_WELL_GCM)


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def test_scm_basins_in_state_coordinates_with_a_legend_per_attractor(scm):
    fig, ax = tessara.plot.basins(scm)
    assert isinstance(fig, matplotlib.figure.Figure) and ax in fig.axes
    # The Hénon map's cell groups are one aperiodic attractor of the dynamics, with its 95 % interval
    # and the worst case.
    assert len(scm.basins) >= 2
    (a,) = scm.dynamics["attractors"]
    label, sink, uncertain = legend_texts(ax)
    assert (sink, uncertain) == (f"sink: {scm.dynamics['sink']['basin_fraction']:.1%}", "uncertain")
    # The interval to two significant digits and the fraction to the same place.
    shown = re.fullmatch(r"1: aperiodic, (0\.(\d+)) ± (0\.(\d+)), worst case \[(0\.\d{3}), (0\.\d{3})\]", label)
    assert shown, label
    fraction, error = float(shown[1]), float(shown[3])
    assert len(shown[2]) == len(shown[4])
    assert len(shown[4].lstrip("0")) == 2
    half = 0.5 * 10.0 ** -len(shown[4])
    assert abs(fraction - a["basin_fraction"]) <= half and abs(error - a["error_95"]) <= half
    assert (float(shown[5]), float(shown[6])) == (round(a["lower"], 3), round(a["upper"], 3))
    (image,) = ax.get_images()
    assert tuple(image.get_extent()) == (-2.0, 2.0, -2.0, 2.0)
    rgb = image.get_array()
    assert rgb.shape == (80, 90, 3)
    # The basin's certain cells in the palette's first colour, the attractor's cells in a darker
    # shade of it; cells of uncertain label greyed toward the boundary tone.
    colour = tessara.plot.palette(1)[0]
    basin = np.unique(rgb[(scm.attractor == 1) & (scm.uncertain == 0)], axis=0)
    assert any(np.allclose(c, colour) for c in basin) and any(np.allclose(c, 0.45 * colour, atol=0.01) for c in basin)
    assert len(basin) == 2
    grey = np.array([0x99 / 255] * 3)
    greyed = rgb[(scm.attractor == 1) & (scm.uncertain != 0)]
    assert len(greyed) and np.allclose(greyed[(greyed != 0.45 * colour).any(axis=1)][0], colour + (grey - colour) * 0.6)
    assert ax.get_xlabel() == "x" and ax.get_ylabel() == "y"
    fig.canvas.draw()


@pytest.mark.parametrize("fraction, error, text", [
    # Below 0.05 percentage points, where a percentage to one place showed "± 0.0".
    (0.501096, 0.000520, "0.50110 ± 0.00052"),
    (0.5021, 0.0028, "0.5021 ± 0.0028"),
    (0.567481, 0.000206, "0.56748 ± 0.00021"),
    (0.25, 0.031, "0.250 ± 0.031"),
    (0.0, 0.0, "0.0000 ± 0.0000"),
    (0.3, None, "30.0%"),
])
def test_legend_fractions_show_their_interval_to_two_significant_digits(fraction, error, text):
    f = {"basin_fraction": fraction, "error_95": error, "lower": 0.0981, "upper": 0.8969}
    worst = "[0.098, 0.897]" if error is not None else "[9.8%, 89.7%]"
    assert tessara.plot._fraction_text(f) == f"{text}, worst case {worst}"


def test_the_palette_tells_twenty_attractors_apart():
    colours = tessara.plot.palette(40)
    assert len({tuple(np.round(c, 6)) for c in colours[:20]}) == 20
    # Beyond the palette the colours come round again, changed, never repeated.
    assert len({tuple(np.round(c, 6)) for c in colours}) == 40


def test_gcm_basins_and_absorption(gcm):
    fig, ax = tessara.plot.basins(gcm)
    cells = gcm.table.grid_cells
    texts = legend_texts(ax)
    assert texts[:2] == [f"{g.id}: period {g.period}, {g.absorption_sum / cells:.1%}" for g in gcm.basins]
    assert texts[2].startswith("sink: ") and texts[3] == "boundary (domicile > 1)"

    fig, ax = tessara.plot.absorption(gcm, 2)
    (image,) = ax.get_images()
    np.testing.assert_array_equal(image.get_array(), gcm.absorption(2))
    assert image.get_clim() == (0.0, 1.0)
    assert len(fig.axes) == 2  # the plot and its colour bar
    assert "absorption into group 2" in ax.get_title()
    fig.canvas.draw()


def test_a_result_without_attractors_has_only_the_sink():
    gone = tessara.scm(lambda s: s + 10.0, center=(0, 0), width=(1, 1), cells=(6, 5))
    fig, ax = tessara.plot.basins(gone)
    assert gone.basins == [] and legend_texts(ax) == ["sink: 100.0%"]


def test_figures_draw_into_given_axes(scm):
    fig, axes = plt.subplots(1, 2)
    assert tessara.plot.basins(scm, ax=axes[1]) == (fig, axes[1])
    assert axes[1].get_legend() is not None and axes[0].get_legend() is None


def test_fractions_stack_the_continued_attractors():
    sweep = types.SimpleNamespace(model="henon", parameter="a", values=[1.0, 1.1, 1.2],
                                  fractions={1: [0.5, 0.4, 0.0], 3: [0.0, 0.3, 0.6]}, sink=[0.5, 0.3, 0.4])
    fig, ax = tessara.plot.fractions(sweep)
    assert legend_texts(ax) == ["attractor 1", "attractor 3", "sink"]
    bands = ax.collections
    assert len(bands) == 3
    top = bands[-1].get_paths()[0].vertices[:, 1].max()
    assert top == pytest.approx(1.0)
    assert ax.get_xlabel() == "a" and ax.get_ylabel() == "basin fraction"


def test_figures_refuse_what_they_cannot_show(scm, gcm):
    with pytest.raises(ValueError, match="GCM"):
        tessara.plot.absorption(scm, 1)
    with pytest.raises(ValueError, match="no persistent group 3"):
        tessara.plot.absorption(gcm, 3)
    cube = tessara.scm(lambda s: s.copy(), center=(0, 0, 0), width=(1, 1, 1), cells=(2, 2, 2))
    with pytest.raises(ValueError, match="two different axes"):
        tessara.plot.basins(cube, axes=(1, 1))
    with pytest.raises(ValueError):
        tessara.plot.basins(cube, axes=(0, 3))


def test_a_three_dimensional_grid_is_shown_through_a_slice():
    # Every cell of a 4 x 3 x 5 grid is a fixed point of its own, so its group names its cell.
    cube = tessara.scm(lambda s: s.copy(), center=(0, 0, 0), width=(4, 3, 5), cells=(4, 3, 5), merge=0,
                        attractors=False)
    fig, ax = tessara.plot.steps(cube, axes=(0, 2))
    assert ax.get_images()[0].get_array().shape == (5, 4)
    fig, ax = tessara.plot.basins(cube, axes=(2, 1), at=(-1.5, 0.0, 0.0))  # x at its first cell
    rgb = ax.get_images()[0].get_array()
    assert rgb.shape == (3, 5, 3)
    assert tuple(ax.get_images()[0].get_extent()) == (-2.5, 2.5, -1.5, 1.5)
    assert f"{cube.state_names[0]} = -1.5 (slice)" in ax.get_title()
    assert ax.get_xlabel() == cube.state_names[2]
    # Column i, row j of the picture is cell (x 0, y j, z i): its group's colour.
    for j in range(3):
        for i in range(5):
            group = cube.group[i, j, 0]
            np.testing.assert_allclose(rgb[j, i], tessara.plot.palette(group)[group - 1] * 0.45, atol=0.01)


def test_colours_are_the_libraries_palette_and_the_legend_sits_outside(scm):
    fig, ax = tessara.plot.basins(scm, palette="okabe-ito")
    rgb = ax.get_images()[0].get_array()
    colours = tessara.plot.palette(len(scm.basins), "okabe-ito")
    cells = rgb[(scm.attractor == 1) & (scm.uncertain == 0)]
    assert any(np.allclose(c, colours[0]) for c in cells)
    # Okabe and Ito's orange, as the C++ figures draw attractor 1 with this palette.
    np.testing.assert_allclose(colours[0], np.array([0xe6, 0x9f, 0x00]) / 255)
    np.testing.assert_allclose(rgb[(scm.attractor == 0) & (scm.uncertain == 0)][0], [0xdd / 255] * 3)
    assert ax.get_aspect() == 1.0
    assert ax.get_legend().get_bbox_to_anchor().x0 > ax.get_window_extent().x1 - 1
    assert tessara.plot.palette_names()[0] == "distinct"
    # 20 different colours before the palette repeats, then a lighter round.
    many = tessara.plot.palette(40)
    assert len({tuple(c) for c in many[:20]}) == 20
    assert (many[20:] >= many[:20]).all() and (many[20:] != many[:20]).any()
    with pytest.raises(ValueError, match="unknown palette 'no-such'"):
        tessara.plot.basins(scm, palette="no-such")


def test_steps_time_and_locations(scm, gcm):
    fig, ax = tessara.plot.steps(scm)
    (image,) = ax.get_images()
    assert np.ma.getmaskarray(image.get_array())[scm.group == 0].all()  # left blank
    assert image.get_clim() == (0.0, float(scm.step[scm.group > 0].max()))
    assert len(fig.axes) == 2
    fig, ax = tessara.plot.time(gcm)
    np.testing.assert_array_equal(ax.get_images()[0].get_array(), gcm.expected_absorption_time)
    with pytest.raises(ValueError, match="GCM"):
        tessara.plot.time(scm)
    # The ramp is the C++ one: dark violet to yellow.
    np.testing.assert_allclose(tessara.plot.ramp()(0.0)[:3], np.array([0x44, 0x01, 0x54]) / 255)
    np.testing.assert_allclose(tessara.plot.ramp()(1.0)[:3], np.array([0xfd, 0xe7, 0x25]) / 255)

    sweep = tessara.sweep("henon", "a", [1.0, 1.2, 1.4], center=(0, 0), width=(4, 4), cells=(40, 40))
    fig, ax = tessara.plot.locations(sweep, coordinate=0)
    points = sum(len(c.get_offsets()) for c in ax.collections)
    assert points == sum(len(ids) for ids in sweep.ids)
    assert ax.get_ylim() == (-2.0, 2.0) and ax.get_ylabel() == "centroid x"
    fig.canvas.draw()


def test_legend_names_a_fixed_point_set_and_marks_neutral_attractors():
    # The pendulum's points of rest, -0.3 < x < 0.3 at v = 0: one stable fixed-point set.
    rest = tessara.scm(tessara.models.pendulum(), center=(0, 0), width=(2, 4), cells=(60, 60))
    (a,) = rest.dynamics["attractors"]
    assert a["kind"] == "fixed-point set" and a["stable"]
    ends = a["fixed_point_set"]["ends"]
    assert abs(ends[0][0] + 0.3) < 1e-8 and abs(ends[1][0] - 0.3) < 1e-8
    assert rest._dynamics.neutral == [False]
    label = legend_texts(tessara.plot.basins(rest)[1])[0]
    assert label.startswith("1: fixed-point set, 0."), label
    # A chain's persistent groups each hold a piece of it: attracting, of the same kind and extent.
    chain = tessara.gcm(tessara.models.pendulum(), center=(0, 0), width=(2, 4), cells=(40, 40), samples=2)
    assert chain.attractors and all(g["kind"] == "fixed-point set" and g["attracting"] for g in chain.attractors)
    assert all(g["fixed_point_set"]["ends"] == chain.attractors[0]["fixed_point_set"]["ends"] for g in chain.attractors)
    # The identity: every point a fixed point with both multipliers 1, each marked neutral.
    identity = tessara.scm(tessara.PythonModel(lambda states: states, 2), center=(0, 0), width=(2, 2), cells=(6, 6))
    count = len(identity.dynamics["attractors"])
    assert count > 0 and identity._dynamics.neutral == [True] * count
    rows = legend_texts(tessara.plot.basins(identity)[1])[:count]
    assert all(re.match(r"\d+: fixed point, neutral, ", r) for r in rows), rows
