"""Figures of tessara results with matplotlib; they read the result arrays and tables, nothing is recomputed.

The colours are the C++ figures' own (``tessara-map``'s SVG, PNG and PDF): the
same palettes, read from the library, the same neutral tones for the sink's
basin and for cells of uncertain fate, and the same ramp for continuous
quantities. Each function draws into ``ax`` (a new figure when it is None) and
returns ``(figure, axes)``; the panel keeps the box's aspect unless
``stretch=True``, and the legend sits outside it. They work with any backend,
Agg included.
"""

import math

import numpy as np

from . import _tessara

__all__ = ["absorption", "basins", "eigenvectors", "fractions", "invariant_measure", "locations", "palette",
           "palette_names", "ramp", "steps", "time"]


def palette_names():
    """The palettes' names, the default (``"distinct"``: 20 colours told apart also under the common
    colour-vision deficiencies) first."""
    return list(_tessara.palette_names())


def _rgb(c):
    return np.array(c, dtype=float) / 255.0


def palette(n, name="distinct"):
    """The colours of attractors 1 to n (RGB rows in [0, 1]); beyond the palette's own colours they
    repeat lighter, then darker, in turn."""
    return np.array([_rgb(_tessara.basin_colour(name, k)) for k in range(n)], dtype=float).reshape(n, 3)


def _attractor(name, number):
    return _rgb(_tessara.attractor_colour(name, number - 1))


def _basin(name, number):
    return _rgb(_tessara.basin_colour(name, number - 1))


def ramp():
    """The colour map of continuous quantities (viridis, sampled as the C++ figures sample it)."""
    from matplotlib.colors import ListedColormap

    return ListedColormap([_rgb(_tessara.ramp_colour(k / 255.0)) for k in range(256)], name="tessara")


def _number(value):
    """The shortest text that reads back as the same value, as the C++ titles write it."""
    value = float(value)
    return str(int(value)) if value.is_integer() and abs(value) < 1e16 else repr(value)


def _axes(ax):
    import matplotlib.pyplot as plt

    if ax is None:
        fig, ax = plt.subplots(figsize=(7.0, 5.0), layout="constrained")
    return ax.figure, ax


class _View:
    """The 2-D view of a result's grid by the C++ figures' rule: state variables ``axes`` across and
    up, every other coordinate at the slice through the state ``at`` (default: the box centre)."""

    def __init__(self, result, axes=(0, 1), at=None):
        dim = len(result.cells)
        x, y = (axes[0], axes[0]) if dim == 1 else axes
        lower = [c - w / 2 for c, w in zip(result.center, result.width)]
        records, held, w, h = _tessara.view_cells(list(result.cells), x, y, lower, list(result.width),
                                                  [] if at is None else [float(v) for v in at])
        self.index = (np.asarray(records) - 1).reshape(h, w)[::-1]  # row 0 at the bottom
        self.x, self.y, self.dim = x, y, dim
        self.extent = (lower[x], lower[x] + result.width[x], lower[y], lower[y] + result.width[y])
        if dim == 1:
            self.extent = self.extent[:2] + (0.0, result.width[0] / 10.0)
        self.xs = result.axes[x]
        self.ys = result.axes[y] if dim > 1 else np.array([self.extent[3] / 2])
        size = [w_ / n for w_, n in zip(result.width, result.cells)]
        self.slice = [f"{_tessara.axis_label(result.state_names[k])} = {_number(lower[k] + (held[k] + 0.5) * size[k])}"
                      " (slice)" for k in range(dim) if k not in (x, y)]

    def __call__(self, values):
        """A grid-shaped array (trailing dimensions kept, as an image's colours) seen through the view."""
        a = np.asarray(values)
        return a.reshape((-1,) + a.shape[self.dim:])[self.index]


def _label_axes(ax, result, view, stretch):
    ax.set_xlabel(_tessara.axis_label(result.state_names[view.x]), fontstyle="italic")
    if view.dim > 1:
        ax.set_ylabel(_tessara.axis_label(result.state_names[view.y]), fontstyle="italic")
    parts = [f"{_tessara.axis_label(k)} = {_number(v)}" for k, v in result.parameters.items()] + view.slice
    ax.set_title(f"{result.model} ({result.method.upper()})" + (f": {', '.join(parts)}" if parts else ""),
                 fontsize="medium", wrap=True)
    ax.set_aspect("auto" if stretch else "equal")


def _legend_outside(ax, handles):
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0,
              fontsize="small", frameon=False)


def _period_text(periods):
    return "/".join(str(int(p)) for p in periods)


def _fraction_text(f):
    """A basin fraction and its bounds: '0.5021 ± 0.0028, worst case [0.098, 0.897]' with a 95 %
    interval (orbit basins; the half-width to two significant digits, the fraction to the same
    place), '50.2%, worst case [9.8%, 89.7%]' without one."""
    error = f.get("error_95")
    if error is None:
        return f"{f['basin_fraction']:.1%}, worst case [{f['lower']:.1%}, {f['upper']:.1%}]"
    places = 4 if error <= 0 else min(10, max(1, 1 - math.floor(math.log10(error))))
    return (f"{f['basin_fraction']:.{places}f} ± {error:.{places}f}, "
            f"worst case [{f['lower']:.3f}, {f['upper']:.3f}]")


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
        for a, neutral in zip(result.dynamics["attractors"], result._dynamics.neutral):
            kind = a["kind"] + (f" {a['period']}" if a["kind"] == "periodic" else "")
            # Multipliers on the unit circle: not shown to attract, as the C++ legend marks it.
            kind += ", neutral" if neutral else ""
            rows.append((a["id"], f"{kind}, {_fraction_text(a)}"))
        return rows, result.dynamics["sink"]["basin_fraction"]
    rows = [(a.id, f"period {_period_text(a.periods)}, {a.basin_fraction:.1%}") for a in result.basins]
    return rows, table.sink.basin_fraction


def basins(result, ax=None, palette="distinct", stretch=False, axes=(0, 1), at=None):
    """The basins of a result in state coordinates, one colour per attractor.

    SCM: each cell in its attractor's colour, the attractor's cells on top in a
    dark shade of it, the sink's basin light grey: the attractors of the
    dynamics (the cells their true orbits visit) where the result has them,
    else the cell map's groups (their periodic cells). GCM: each cell in
    the colour of its most probable persistent group, persistent cells dark,
    cells that may end in more than one group (domicile > 1) greyed toward the
    boundary's mid grey, hatched; with the dynamics, cells whose label may be
    wrong greyed the same way. The legend gives each attractor's id, kind and
    true period, and basin fraction with its bounds (without the dynamics: the
    cell cycles' periods; GCM: the absorption probability into it, summed over
    the grid cells, as a fraction). A grid of more than two dimensions is shown
    through the state variables ``axes`` (0-based) at the slice through ``at``
    (a state; default: the box centre), as the C++ figures show it.
    """
    from matplotlib.patches import Patch

    fig, ax = _axes(ax)
    view = _View(result, axes, at)
    rows, sink_fraction = _legend_rows(result)
    sink = _rgb(_tessara.sink_colour())
    if result.method == "gcm":
        owner, members = view(result.most_probable_group), view(result.persistent_group)
        uncertain = view(result.domicile > 1)
    elif result.dynamics is not None:
        on = np.full(result.grid.cell_count + 1, -1)
        for number, cells in enumerate(result._dynamics.attractor_cells, start=1):
            on[np.asarray(cells, dtype=np.int64)] = number
        owner, members = view(result.attractor), view(on[1:].reshape(result.shape))
        uncertain = view(result.uncertain != 0)
    else:
        owner, members = view(result.group), view(np.where(result.step == 0, result.group, -1))
        uncertain = None
    rgb = np.empty(owner.shape + (3,))
    rgb[...] = sink
    handles = []
    for number, label in rows:
        colour, dark = _basin(palette, number), _attractor(palette, number)
        rgb[owner == number] = colour
        handles.append(Patch(facecolor=colour, edgecolor=dark, label=f"{number}: {label}"))
    boundary = uncertain is not None and uncertain.any()
    if boundary:
        # Greyed toward the boundary tone, as the C++ figures draw cells of uncertain fate.
        grey = _rgb(_tessara.boundary_colour())
        greyed = uncertain & (members < 0)
        rgb[greyed] = np.where(owner[greyed, None] > 0, rgb[greyed] + (grey - rgb[greyed]) * 0.6, grey)
    for number, _ in rows:
        rgb[members == number] = _attractor(palette, number)
    handles.append(Patch(facecolor=sink, edgecolor="0.6", label=f"sink: {sink_fraction:.1%}"))
    ax.imshow(rgb, origin="lower", extent=view.extent, interpolation="nearest")
    if boundary:
        if view.dim > 1:
            mask = np.ma.masked_where(~uncertain, np.ones(uncertain.shape))
            ax.contourf(view.xs, view.ys, mask, levels=[0.5, 1.5], colors="none", hatches=["...."])
        label = "boundary (domicile > 1)" if result.method == "gcm" else "uncertain"
        handles.append(Patch(facecolor=_rgb(_tessara.boundary_colour()), edgecolor="0.3", hatch="....", label=label))
    _legend_outside(ax, handles)
    _label_axes(ax, result, view, stretch)
    return fig, ax


def _continuous(result, values, label, ax, stretch, axes, at, vmax=None):
    fig, ax = _axes(ax)
    view = _View(result, axes, at)
    shown = view(values)
    vmax = float(np.nanmax(shown)) if vmax is None else vmax
    image = ax.imshow(shown, origin="lower", extent=view.extent, interpolation="nearest", cmap=ramp(),
                      vmin=0.0, vmax=vmax if vmax > 0 else 1.0)
    fig.colorbar(image, ax=ax, label=label)
    _label_axes(ax, result, view, stretch)
    return fig, ax, view


def steps(result, ax=None, stretch=False, axes=(0, 1), at=None):
    """The steps each cell takes to its attractor's cycle (GCM: of the dominant map), on the ramp;
    the sink's basin is left blank."""
    values = np.where(result.group == 0, np.nan, result.step.astype(float))
    fig, ax, _ = _continuous(result, values, "steps to the attractor's cycle", ax, stretch, axes, at)
    return fig, ax


def time(result, ax=None, stretch=False, axes=(0, 1), at=None):
    """The expected number of steps until absorption from each cell of a GCM result, on the ramp."""
    if result.method != "gcm":
        raise ValueError("expected absorption times come from a GCM result")
    fig, ax, _ = _continuous(result, np.asarray(result.expected_absorption_time, dtype=float),
                             "expected steps to absorption", ax, stretch, axes, at)
    return fig, ax


def absorption(result, group, ax=None, stretch=False, axes=(0, 1), at=None):
    """The probability of ending in persistent group ``group`` from each cell of a GCM result.

    The group's own cells are outlined in black; a colour bar gives the probability.
    """
    if result.method != "gcm":
        raise ValueError("absorption probabilities come from a GCM result")
    if not 0 <= group < len(result.persistent_groups):
        raise ValueError(f"no persistent group {group}; the result has {len(result.persistent_groups)}")
    fig, ax, view = _continuous(result, result.absorption(group), f"probability of ending in group {group}", ax,
                                stretch, axes, at, vmax=1.0)
    own = view((result.persistent_group == group).astype(float))
    if own.any() and view.dim > 1:
        ax.contour(view.xs, view.ys, own, levels=[0.5], colors="black", linewidths=0.8)
    ax.set_title(ax.get_title() + f"\nabsorption into group {group} "
                 f"(period {int(result.periods[group])})", fontsize="medium")
    return fig, ax


def fractions(sweep, ax=None, palette="distinct", bounds=None):
    """Basin fractions against the swept parameter as stacked bands, one colour per continued attractor.

    ``sweep`` is the result of :func:`tessara.sweep`: its ``values`` are the
    parameter values, ``fractions`` maps each continued attractor id to its
    basin fraction per run (0 where it does not exist), and ``sink`` holds the
    sink's fraction per run, drawn last in grey. ``bounds``, if given, maps an
    id to (lower, upper) arrays of its fraction's bounds per run, drawn as error
    bars on the band's top edge.
    """
    fig, ax = _axes(ax)
    ids = sorted(sweep.fractions)
    values = np.asarray(sweep.values, dtype=float)
    bands = [np.asarray(sweep.fractions[i], dtype=float) for i in ids]
    labels = [f"attractor {i}" for i in ids]
    band_colours = [_basin(palette, i) for i in ids]
    if getattr(sweep, "sink", None) is not None:
        bands.append(np.asarray(sweep.sink, dtype=float))
        labels.append("sink")
        band_colours.append(_rgb(_tessara.sink_colour()))
    ax.stackplot(values, *bands, labels=labels, colors=band_colours)
    below = np.zeros(len(values))
    for i, band in zip(ids, bands):
        if bounds and i in bounds:
            lower, upper = (np.asarray(b, dtype=float) for b in bounds[i])
            ax.errorbar(values, below + band, yerr=[band - lower, upper - band], fmt="none", ecolor="0.13",
                        capsize=3, linewidth=1)
        below = below + band
    if len(values) > 1:
        ax.set_xlim(values.min(), values.max())
    ax.set_ylim(0.0, 1.0)
    ax.set_xlabel(_tessara.axis_label(sweep.parameter), fontstyle="italic")
    ax.set_ylabel("basin fraction")
    ax.set_title(f"{sweep.model}: basin fractions over {_tessara.axis_label(sweep.parameter)}", fontsize="medium")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize="small", frameon=False)
    return fig, ax


def locations(sweep, coordinate=0, ax=None, palette="distinct"):
    """Where the continued attractors lie over a sweep: coordinate ``coordinate`` (0-based) of each
    one's centroid against the swept parameter, one colour per attractor."""
    fig, ax = _axes(ax)
    for i in sorted(sweep.centroids):
        points = [(v, c[coordinate]) for v, c in zip(sweep.values, sweep.centroids[i]) if c is not None]
        if points:
            x, y = zip(*points)
            ax.scatter(x, y, color=_basin(palette, i), edgecolors="0.13", linewidths=0.5, label=f"attractor {i}",
                       zorder=3)
    if getattr(sweep, "center", None) is not None:
        c, w = sweep.center[coordinate], sweep.width[coordinate]
        ax.set_ylim(c - w / 2, c + w / 2)
    names = getattr(sweep, "state_names", None)
    name = names[coordinate] if names else f"x{coordinate + 1}"
    ax.set_xlabel(_tessara.axis_label(sweep.parameter), fontstyle="italic")
    ax.set_ylabel(f"centroid {_tessara.axis_label(name)}")
    ax.set_title(f"{sweep.model}: attractor locations over {_tessara.axis_label(sweep.parameter)}",
                 fontsize="medium")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0, fontsize="small", frameon=False)
    return fig, ax


def invariant_measure(result, measure, ax=None):
    """An invariant measure over the grid (from :func:`tessara.metrics.invariant_measure`
    or :func:`tessara.metrics.visit_frequencies`), on a logarithmic colour scale; cells
    without mass are left white."""
    from matplotlib.colors import LogNorm

    fig, ax = _axes(ax)
    view = _View(result)
    values = np.ma.masked_less_equal(view(np.asarray(measure, dtype=float)), 0.0)
    if values.count() == 0:
        raise ValueError("the measure has no cell of positive mass")
    image = ax.imshow(values, origin="lower", extent=view.extent, interpolation="nearest", cmap=ramp(),
                      norm=LogNorm(vmin=values.min(), vmax=values.max()))
    fig.colorbar(image, ax=ax, label="probability per cell")
    _label_axes(ax, result, view, stretch=False)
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
