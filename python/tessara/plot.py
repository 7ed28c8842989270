"""Figures of tessara results with matplotlib; they read the result arrays and tables, nothing is recomputed.

Each function draws into ``ax`` (a new figure when it is None) and returns
``(figure, axes)``. They work with any backend, Agg included.
"""

import numpy as np

from . import _tessara

__all__ = ["absorption", "basins", "eigenvectors", "fractions", "invariant_measure", "palette"]

_SINK = np.array([0.85, 0.85, 0.85])


def palette(n):
    """n colours (RGB rows in [0, 1]), one per attractor: tessara-map's figures' palette of 20
    colours told apart under colour-vision deficiencies, lighter and darker rounds beyond it."""
    return np.array(_tessara.basin_colours(int(n)), dtype=float).reshape(int(n), 3)


def _axes(ax, result=None):
    import matplotlib.pyplot as plt

    if result is not None and len(result.cells) != 2:
        raise ValueError(f"figures show 2-D grids; this one has {len(result.cells)} dimensions")
    if ax is None:
        fig, ax = plt.subplots(figsize=(6.4, 5.2), constrained_layout=True)
    return ax.figure, ax


def _label_axes(ax, result):
    ax.set_xlabel(result.state_names[0])
    ax.set_ylabel(result.state_names[1])
    parameters = ", ".join(f"{k} = {v:g}" for k, v in result.parameters.items())
    ax.set_title(f"{result.model} ({result.method.upper()})" + (f": {parameters}" if parameters else ""),
                 fontsize="medium")


def _period_text(periods):
    return "/".join(str(int(p)) for p in periods)


def _legend_rows(result):
    """(id, label, fraction) per attractor, and the sink's fraction, from the basin table or, with
    them, from the attractors of the dynamics (kind, true period, fraction and its bounds).

    GCM: the persistent groups, each with its share of the absorption probability
    summed over the grid (its basin fraction as a probability)."""
    table = result.table
    if result.method == "gcm":
        cells = table.grid_cells
        rows = [(g.id, f"period {g.period}, {g.absorption_sum / cells:.1%}") for g in result.basins]
        sink = sum(g.absorption_sum for g in table.persistent_groups if g.sink) / cells
        return rows, sink
    if result.dynamics is not None:
        rows = []
        for a in result.dynamics["attractors"]:
            kind = a["kind"] + (f" {a['period']}" if a["kind"] == "periodic" else "")
            rows.append((a["id"], f"{kind}, {a['basin_fraction']:.1%} [{a['lower']:.1%}, {a['upper']:.1%}]"))
        return rows, result.dynamics["sink"]["basin_fraction"]
    rows = [(a.id, f"period {_period_text(a.periods)}, {a.basin_fraction:.1%}") for a in result.basins]
    return rows, table.sink.basin_fraction


def basins(result, ax=None):
    """The basins of a result in state coordinates, one colour per attractor.

    SCM: each cell in its attractor's colour, the attractor's cells on top in a
    dark shade of it, the sink's basin light grey: the attractors of the
    dynamics (the cells their true orbits visit) where the result has them,
    else the cell map's groups (their periodic cells). GCM: each cell in
    the colour of its most probable persistent group, persistent cells dark,
    cells that may end in more than one group (domicile > 1) hatched.
    The legend gives each attractor's id, kind and true period, and basin
    fraction with its bounds (without the dynamics: the cell cycles' periods;
    GCM: the absorption probability into it, summed over the grid cells, as a
    fraction). Colours come from a 20-colour palette and repeat beyond it; the
    legend's ids tell such basins apart.
    """
    from matplotlib.patches import Patch

    fig, ax = _axes(ax, result)
    rows, sink_fraction = _legend_rows(result)
    colours = palette(len(rows))
    rgb = np.empty(result.shape + (3,))
    rgb[...] = _SINK
    if result.method == "gcm":
        owner = result.most_probable_group
        members = result.persistent_group
    elif result.dynamics is not None:
        owner = result.attractor
        members = np.full(result.grid.cell_count + 1, -1)
        for number, cells in enumerate(result._dynamics.attractor_cells, start=1):
            members[np.asarray(cells, dtype=np.int64)] = number
        members = members[1:].reshape(result.shape)
    else:
        owner = result.group
        members = np.where(result.step == 0, result.group, -1)
    handles = []
    for colour, (number, label) in zip(colours, rows):
        rgb[owner == number] = colour
        rgb[members == number] = 0.35 * colour
        handles.append(Patch(facecolor=colour, edgecolor=0.35 * colour, label=f"{number}: {label}"))
    handles.append(Patch(facecolor=_SINK, edgecolor="0.6", label=f"sink: {sink_fraction:.1%}"))
    ax.imshow(rgb, origin="lower", extent=result.extent, interpolation="nearest", aspect="auto")
    if result.method == "gcm" and (result.domicile > 1).any():
        boundary = np.ma.masked_where(result.domicile <= 1, np.ones(result.shape))
        ax.contourf(result.axes[0], result.axes[1], boundary, levels=[0.5, 1.5], colors="none",
                    hatches=["...."])
        handles.append(Patch(facecolor="white", edgecolor="0.3", hatch="....", label="boundary (domicile > 1)"))
    ax.legend(handles=handles, loc="upper right", fontsize="small", framealpha=0.85)
    _label_axes(ax, result)
    return fig, ax


def absorption(result, group, ax=None):
    """The probability of ending in persistent group ``group`` from each cell of a GCM result.

    The group's own cells are outlined in black; a colour bar gives the probability.
    """
    fig, ax = _axes(ax, result)
    if result.method != "gcm":
        raise ValueError("absorption probabilities come from a GCM result")
    if not 0 <= group < len(result.persistent_groups):
        raise ValueError(f"no persistent group {group}; the result has {len(result.persistent_groups)}")
    probability = result.absorption(group)
    image = ax.imshow(probability, origin="lower", extent=result.extent, interpolation="nearest",
                      aspect="auto", cmap="viridis", vmin=0.0, vmax=1.0)
    fig.colorbar(image, ax=ax, label=f"probability of ending in group {group}")
    own = (result.persistent_group == group).astype(float)
    if own.any():
        ax.contour(result.axes[0], result.axes[1], own, levels=[0.5], colors="black", linewidths=0.8)
    _label_axes(ax, result)
    ax.set_title(ax.get_title() + f"\nabsorption into group {group} "
                 f"(period {int(result.periods[group])})", fontsize="medium")
    return fig, ax


def fractions(sweep, ax=None):
    """Basin fractions against the swept parameter as stacked bands, one colour per continued attractor.

    ``sweep`` is the result of :func:`tessara.sweep`: its ``values`` are the
    parameter values, ``fractions`` maps each continued attractor id to its
    basin fraction per run (0 where it does not exist), and ``sink`` holds the
    sink's fraction per run, drawn last in grey.
    """
    fig, ax = _axes(ax)
    ids = sorted(sweep.fractions)
    colours = palette(len(ids))
    values = np.asarray(sweep.values, dtype=float)
    bands = [np.asarray(sweep.fractions[i], dtype=float) for i in ids]
    labels = [f"attractor {i}" for i in ids]
    band_colours = list(colours)
    if getattr(sweep, "sink", None) is not None:
        bands.append(np.asarray(sweep.sink, dtype=float))
        labels.append("sink")
        band_colours.append(_SINK)
    ax.stackplot(values, *bands, labels=labels, colors=band_colours, step=None)
    if len(values) > 1:
        ax.set_xlim(values.min(), values.max())
    ax.set_ylim(0.0, 1.0)
    ax.set_xlabel(sweep.parameter)
    ax.set_ylabel("basin fraction")
    ax.set_title(f"{sweep.model}: basin fractions over {sweep.parameter}", fontsize="medium")
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")
    return fig, ax


def invariant_measure(result, measure, ax=None):
    """An invariant measure over the grid (from :func:`tessara.metrics.invariant_measure`
    or :func:`tessara.metrics.visit_frequencies`), on a logarithmic colour scale; cells
    without mass are left white."""
    from matplotlib.colors import LogNorm

    fig, ax = _axes(ax, result)
    values = np.ma.masked_less_equal(np.asarray(measure, dtype=float), 0.0)
    if values.count() == 0:
        raise ValueError("the measure has no cell of positive mass")
    image = ax.imshow(values, origin="lower", extent=result.extent, interpolation="nearest", aspect="auto",
                      cmap="magma_r", norm=LogNorm(vmin=values.min(), vmax=values.max()))
    fig.colorbar(image, ax=ax, label="probability per cell")
    _label_axes(ax, result)
    ax.set_title(ax.get_title() + "\ninvariant measure", fontsize="medium")
    return fig, ax


def eigenvectors(result, spectrum, count=None):
    """The real parts of the transfer operator's leading eigenvectors (from
    :func:`tessara.metrics.spectrum`), one panel each with its eigenvalue, on a
    colour scale symmetric about 0 so that their sign structure shows."""
    import matplotlib.pyplot as plt

    if len(result.cells) != 2:
        raise ValueError(f"figures show 2-D grids; this one has {len(result.cells)} dimensions")
    values = spectrum["eigenvalues"]
    count = len(values) if count is None else min(int(count), len(values))
    if count < 1:
        raise ValueError("no eigenvectors to show")
    columns = min(count, 3)
    rows = (count + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.6 * rows), squeeze=False,
                             constrained_layout=True)
    for k, ax in enumerate(axes.flat):
        if k >= count:
            ax.set_visible(False)
            continue
        v = np.real(spectrum["vectors"][k])
        top = np.abs(v).max() or 1.0
        image = ax.imshow(v, origin="lower", extent=result.extent, interpolation="nearest", aspect="auto",
                          cmap="RdBu_r", vmin=-top, vmax=top)
        fig.colorbar(image, ax=ax)
        lam = values[k]
        ax.set_title(f"lambda{k} = {lam.real:.6g}" + (f" {lam.imag:+.3g}i" if abs(lam.imag) > 1e-12 else ""),
                     fontsize="medium")
        ax.set_xlabel(result.state_names[0])
        ax.set_ylabel(result.state_names[1])
    return fig, axes
