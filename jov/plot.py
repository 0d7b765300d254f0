"""Pictures of a model: networks, difference networks and the units' points.

Needs matplotlib (pip install 'libjov[plot]'); `import jov` does not load it,
`jov.plot` does. Every function draws onto the Axes `ax` when one is given,
otherwise onto a new Figure of its own, and returns the Figure.

The plane is two of the model's node axes (x and y, default the first two).
Nodes are the codes at their fitted positions. A connection is a line
between its two codes (an arrow from ground to response in an ordered
model) whose width and opacity grow with its weight; a key below the plot
gives the weights of three widths. Points are drawn in the nodes'
coordinates, unscaled; when they would shrink to a dot beside the nodes,
an inset shows them enlarged with its own scale. Code labels are moved apart
at drawing time by a small repulsion step (below), so that they neither
overlap each other nor leave the axes.
"""
from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch, Patch
from matplotlib.text import Text
from matplotlib.ticker import MaxNLocator
from matplotlib.transforms import Bbox

from .compare import group_labels, two_groups
from .errors import JovError, message, names_list
from .groups import check_group, group_order

if TYPE_CHECKING:
    from matplotlib.backend_bases import RendererBase

    from jov.model import Model

GROUP_COLOURS = ["#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e", "#e6ab02",
                 "#a6761d", "#666666"]
NETWORK_COLOUR = "#3b6ea5"
NODE_COLOUR = "black"
LABEL_GID = "jov-code-label"
PICTURE_FORMATS = ("png", "svg", "pdf")
# Points whose spread is below this share of the plotted area get an inset.
INSET_BELOW = 0.25


# -- the public functions ----------------------------------------------------

def network(model: Model, unit: Any = None, group: Any = None,
            groups: Sequence[Any] | None = None, *, ax: Axes | None = None,
            x: str | None = None, y: str | None = None, points: bool = False,
            max_weight: float | None = None, title: str | None = None,
            legend: bool = True) -> Figure:
    """A network: of one unit (`unit`, its label in model.units' index), the
    mean network of one group (`group`), the difference of two groups' mean
    networks (`groups=(a, b)`: a minus b, each line in the colour of the
    group whose mean weight is larger), or without any of these the mean
    network of all units. `points=True` adds the units' points (of the
    group, or of both groups) with their means and 95% intervals; a unit's
    network shows that unit's point and centroid. `max_weight` is the weight
    drawn at the widest line (default: the largest shown), so that several
    pictures can share one scale.

    Parameters
    ----------
    model : Model
        The fitted model.
    unit : optional
        A unit's label (a tuple for several unit columns).
    group : str, optional
        A group of the model's group column.
    groups : (str, str), optional
        Two groups: their difference, a minus b.
    ax : matplotlib.axes.Axes, optional
        Draw onto these axes; by default onto a new Figure.
    x, y : str, optional
        The node axes of the plane; by default the first two.
    points : bool, default False
        Add the units' points with their groups' means and 95% intervals.
    max_weight : float, optional
        The weight drawn as the widest line.
    title : str, optional
        The panel's title; by default one that says what is shown.
    legend : bool, default True
        Draw the key of colours and widths below the panel.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn onto.

    Raises
    ------
    JovError
        When more than one of `unit`, `group` and `groups` is given, or one
        is not in the model.

    Examples
    --------
    >>> import jov
    >>> import jov.plot
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> figure = jov.plot.network(model, groups=("guided", "open"))
    >>> figure = jov.plot.network(model, group="guided", points=True)
    >>> figure.savefig("guided.png")  # doctest: +SKIP
    """
    chosen = [name for name, v in (("unit", unit), ("group", group), ("groups", groups))
              if v is not None]
    if len(chosen) > 1:
        raise JovError(message("one_network", function="network", names=" and ".join(chosen)))
    fig, ax = _canvas(ax)
    xa, ya = _plane(model, x, y, "network")
    nodes = model.nodes[[xa, ya]].to_numpy(dtype=float)
    marks: list[Any] = []
    shown_groups: list[Any] = []
    colour = NETWORK_COLOUR
    key_title = "mean line weight"
    if groups is not None:
        a, b = two_groups(model, groups, "network")
        weights = model.network_difference(a, b)
        colours = _group_colours(model)
        top = _top(weights, max_weight)
        _connections(ax, model, nodes, weights, top,
                     lambda w: colours[a] if w > 0 else colours[b])
        marks += [Patch(color=colours[a], label=f"stronger in {a}"),
                  Patch(color=colours[b], label=f"stronger in {b}")]
        colour, key_title = "0.35", "difference of mean weights"
        shown_groups = [a, b]
        heading = f"difference: {a} minus {b}"
    elif group is not None:
        labels = group_labels(model, "network")
        group = check_group(group, group_order(labels), "network")
        weights = model.line_weights[(labels == group).to_numpy()].mean(axis=0)
        colour = _group_colours(model)[group]
        top = _top(weights, max_weight)
        _connections(ax, model, nodes, weights, top, lambda w: colour)
        shown_groups = [group]
        heading = f"{group}: mean network"
    elif unit is not None:
        weights = model.line_weights.loc[model.check_unit(unit, "network")]
        top = _top(weights, max_weight)
        _connections(ax, model, nodes, weights, top, lambda w: NETWORK_COLOUR)
        key_title = "line weight"
        point = model.points.loc[unit, [xa, ya]].to_numpy(dtype=float)
        centroid = model.centroids.loc[unit, [xa, ya]].to_numpy(dtype=float)
        marks += [ax.scatter(point[0], point[1], s=60, marker="o", color=NETWORK_COLOUR,
                             edgecolors="black", zorder=4, label="the unit's point"),
                  ax.scatter(centroid[0], centroid[1], s=60, marker="x", color="black",
                             zorder=4, label="its centroid (from the network)")]
        heading = f"unit {unit}"
    else:
        weights = model.line_weights.mean(axis=0)
        top = _top(weights, max_weight)
        _connections(ax, model, nodes, weights, top, lambda w: NETWORK_COLOUR)
        shown_groups = [None]
        heading = "all units: mean network"
    shown = [nodes]
    if points and shown_groups:
        shown.append(_points_extent(model, xa, ya, shown_groups))
    _frame(ax, model, xa, ya, np.vstack(shown))
    inset = None
    if points and shown_groups:
        marks += _draw_points(ax, model, xa, ya, shown_groups)
        inset = _inset_if_needed(ax, model, xa, ya, shown_groups, nodes)
    _nodes(ax, model, nodes, inset)
    ax.set_title(heading if title is None else title)
    if legend:
        _legend(ax, _width_key(top, colour, model.ordered), key_title, marks)
    return fig


def points(model: Model, *, groups: Sequence[Any] | None = None, ax: Axes | None = None,
           x: str | None = None, y: str | None = None, title: str | None = None,
           legend: bool = True) -> Figure:
    """The units' points in the plane of the nodes, unscaled, coloured by
    group, with each group's mean and its 95% interval on both axes (t
    quantiles). `groups` picks the groups shown (default: all). The nodes are
    drawn in grey for orientation; an inset enlarges the points when they
    would otherwise vanish beside the nodes.

    Parameters
    ----------
    model : Model
        The fitted model.
    groups : sequence of str, optional
        The groups shown; by default all.
    ax : matplotlib.axes.Axes, optional
        Draw onto these axes; by default onto a new Figure.
    x, y : str, optional
        The node axes of the plane; by default the first two.
    title : str, optional
        The panel's title.
    legend : bool, default True
        Draw the key of the groups below the panel.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn onto.

    Raises
    ------
    JovError
        When a group is not in the model.

    Examples
    --------
    >>> import jov
    >>> import jov.plot
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> figure = jov.plot.points(model)
    """
    fig, ax = _canvas(ax)
    xa, ya = _plane(model, x, y, "points")
    nodes = model.nodes[[xa, ya]].to_numpy(dtype=float)
    if model.group_column is None and groups is None:
        shown: list[Any] = [None]
    else:
        present = group_order(group_labels(model, "points"))
        shown = present if groups is None else [check_group(g, present, "points")
                                                for g in groups]
    _frame(ax, model, xa, ya, np.vstack([nodes, _points_extent(model, xa, ya, shown)]))
    handles = _draw_points(ax, model, xa, ya, shown)
    inset = _inset_if_needed(ax, model, xa, ya, shown, nodes)
    _nodes(ax, model, nodes, inset, colour="0.55")
    ax.set_title("units' points" if title is None else title)
    if legend:
        _legend(ax, handles, "", [])
    return fig


def overview(model: Model, groups: Sequence[Any] | None = None, *,
             x: str | None = None, y: str | None = None) -> Figure:
    """The model in one figure: for two groups (default: the first pair of
    the means rotation, or the only two), each group's mean network with its
    points, and their difference network with all points; for a model
    without groups, the mean network with the points. The group panels share
    one width scale.

    Parameters
    ----------
    model : Model
        The fitted model.
    groups : (str, str), optional
        The two groups shown.
    x, y : str, optional
        The node axes of the plane; by default the first two.

    Returns
    -------
    matplotlib.figure.Figure
        A new figure.

    Examples
    --------
    >>> import jov
    >>> import jov.plot
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> figure = jov.plot.overview(model)
    >>> len(figure.subfigs)
    3
    """
    fig = Figure(layout="constrained")
    xa, ya = _plane(model, x, y, "overview")
    if model.group_column is None:
        fig.set_size_inches(8.5, 7.5)
        network(model, ax=fig.add_subplot(), points=True, x=xa, y=ya)
    else:
        a, b = two_groups(model, groups, "overview")
        fig.set_size_inches(19, 8)
        labels = group_labels(model, "overview")
        means = [model.line_weights[(labels == g).to_numpy()].mean(axis=0) for g in (a, b)]
        top = max(float(np.abs(m).max()) for m in means)
        panels = fig.subfigures(1, 3)
        assert isinstance(panels, np.ndarray)
        for panel, g in zip(panels[:2], (a, b)):
            network(model, group=g, ax=panel.add_subplot(), points=True, max_weight=top,
                    x=xa, y=ya)
        network(model, groups=(a, b), ax=panels[2].add_subplot(), points=True, x=xa, y=ya)
    window = ("the whole conversation" if model.window == "conversation"
              else f"{model.window} lines")
    fig.suptitle(f"{len(model.units)} units, {len(model.codes)} codes, stanza window {window}"
                 + (", ordered" if model.ordered else ""))
    return fig


def picture(model: Model, path: str | Path, groups: Sequence[Any] | None = None) -> Path:
    """Write the overview to `path`: PNG, SVG or PDF by its extension.

    Parameters
    ----------
    model : Model
        The fitted model.
    path : str or pathlib.Path
        The file; its folder is made if needed.
    groups : (str, str), optional
        The two groups shown.

    Returns
    -------
    pathlib.Path
        The file written.

    Raises
    ------
    JovError
        When the extension is not .png, .svg or .pdf.

    Examples
    --------
    >>> import tempfile
    >>> import jov
    >>> import jov.plot
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> jov.plot.picture(model, tempfile.mkdtemp() + "/model.svg").suffix
    '.svg'
    """
    path = Path(path)
    kind = picture_format(path)
    fig = overview(model, groups)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, format=kind, dpi=100)
    return path


def picture_format(path: Path) -> str:
    """The file format that the extension of `path` names: png, svg or pdf."""
    kind = path.suffix.lower().lstrip(".")
    if kind not in PICTURE_FORMATS:
        raise JovError(message("picture_format", function="picture", path=path))
    return kind


# -- the plane, its frame and the legend ----------------------------------------

def _canvas(ax: Axes | None) -> tuple[Figure, Axes]:
    if ax is not None:
        root = ax.get_figure(root=True)
        assert isinstance(root, Figure)
        return root, ax
    fig = Figure(figsize=(8.5, 6.5), layout="constrained")
    return fig, fig.add_subplot()


def _plane(model: Model, x: str | None, y: str | None, caller: str) -> tuple[str, str]:
    node_axes = list(model.nodes.columns)
    if len(node_axes) < 2:
        raise JovError(message("few_node_axes", function=caller, count=len(node_axes)))
    xa = node_axes[0] if x is None else x
    ya = node_axes[1] if y is None else y
    for a in (xa, ya):
        if a not in node_axes:
            raise JovError(message("not_node_axis", function=caller, axis=a,
                                   axes=", ".join(node_axes)))
    if xa == ya:
        raise JovError(message("same_axis", function=caller, axis=xa))
    return xa, ya


def _frame(ax: Axes, model: Model, xa: str, ya: str, shown: np.ndarray) -> None:
    """Equal scales on both axes, limits around everything shown, thin lines
    through the origin, and the axis labels with their share of variance."""
    low, high = shown.min(axis=0), shown.max(axis=0)
    pad = 0.12 * max(float((high - low).max()), 1e-9)
    ax.set_xlim(low[0] - pad, high[0] + pad)
    ax.set_ylim(low[1] - pad, high[1] + pad)
    ax.set_aspect("equal", adjustable="box")
    ax.axhline(0, color="0.88", lw=0.8, zorder=0)
    ax.axvline(0, color="0.88", lw=0.8, zorder=0)
    for axis, setter in ((xa, ax.set_xlabel), (ya, ax.set_ylabel)):
        share = float(model.variance["share"][axis])
        setter(f"{axis} ({share:.1%} of the variance)")


def _legend(ax: Axes, key: list[Any], key_title: str, marks: list[Any]) -> None:
    """Below the axes, in two columns: the width key, and the other marks."""
    left = ([_blank(key_title + ":")] if key_title else []) + key
    rows = max(len(left), len(marks))
    handles = left + [_blank()] * (rows - len(left))
    if marks:
        handles += marks + [_blank()] * (rows - len(marks))
    ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.1),
              ncols=2 if marks else 1, fontsize=9, frameon=False)


def _blank(label: str = "") -> Line2D:
    return Line2D([], [], lw=0, label=label)


# -- connections ------------------------------------------------------------------

def _top(weights: pd.Series, given: float | None) -> float:
    top = float(np.abs(weights.to_numpy(dtype=float)).max()) if given is None else float(given)
    return top if top > 0 else 1.0


def _width(w: float, top: float) -> float:
    return 0.4 + 7.6 * min(abs(w) / top, 1.0)


def _alpha(w: float, top: float) -> float:
    return 0.15 + 0.7 * min(abs(w) / top, 1.0)


def _connections(ax: Axes, model: Model, nodes: np.ndarray, weights: pd.Series, top: float,
                 colour_of: Any) -> None:
    """One line per connection with a nonzero weight (an arrow from ground to
    response when the model is ordered), drawn weakest first. Connections of
    a code with itself have no line."""
    index = {code: k for k, code in enumerate(model.codes)}
    ends = model.connections.loc[weights.index, ["from", "to"]]
    values = weights.to_numpy(dtype=float)
    for k in np.argsort(np.abs(values), kind="stable"):
        w = values[k]
        a, b = index[ends.iloc[k, 0]], index[ends.iloc[k, 1]]
        if w == 0 or a == b or not np.isfinite(w):
            continue
        style = dict(color=colour_of(w), alpha=_alpha(w, top), zorder=1)
        if model.ordered:
            ax.add_patch(FancyArrowPatch(
                nodes[a], nodes[b], arrowstyle="-|>", connectionstyle="arc3,rad=0.12",
                mutation_scale=6 + 1.2 * _width(w, top), lw=_width(w, top), shrinkA=6,
                shrinkB=7, **style))
        else:
            ax.plot(nodes[[a, b], 0], nodes[[a, b], 1], lw=_width(w, top),
                    solid_capstyle="round", **style)


def _width_key(top: float, colour: str, ordered: bool) -> list[Any]:
    """Legend entries for three line widths: the widest line's weight, a half
    and a quarter of it."""
    handles: list[Any] = [Line2D([], [], color=colour, lw=_width(s, top), alpha=_alpha(s, top),
                                 solid_capstyle="round", label=f"{s:.2g}")
                          for s in (top, top / 2, top / 4)]
    if ordered:
        handles.append(Line2D([], [], color=colour, marker=">", lw=1.5,
                              label="arrow: ground to response"))
    return handles


# -- points -------------------------------------------------------------------------

def _group_colours(model: Model) -> dict[Any, str]:
    if model.group_column is None:
        return {None: NETWORK_COLOUR}
    names = group_order(group_labels(model, "plot"))
    return {g: GROUP_COLOURS[k % len(GROUP_COLOURS)] for k, g in enumerate(names)}


def _members(model: Model, group: Any) -> np.ndarray:
    if group is None:
        return np.ones(len(model.units), dtype=bool)
    return (group_labels(model, "plot") == group).to_numpy()


def _mean_interval(xy: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Mean and half-width of its 95% t interval, per column (no interval for one unit)."""
    from scipy import stats  # type: ignore[import-untyped]

    mean = xy.mean(axis=0)
    if len(xy) < 2:
        return mean, np.zeros_like(mean)
    half = stats.t.ppf(0.975, len(xy) - 1) * xy.std(axis=0, ddof=1) / np.sqrt(len(xy))
    return mean, half


def _points_extent(model: Model, xa: str, ya: str, groups: list[Any]) -> np.ndarray:
    xy = model.points[[xa, ya]].to_numpy(dtype=float)
    rows = np.zeros(len(xy), dtype=bool)
    for g in groups:
        rows |= _members(model, g)
    return xy[rows]


def _draw_points(ax: Axes, model: Model, xa: str, ya: str, groups: list[Any],
                 small: bool = False) -> list[Any]:
    """Each group's points, and its mean with the 95% interval on both axes."""
    colours = _group_colours(model)
    xy = model.points[[xa, ya]].to_numpy(dtype=float)
    handles = []
    for g in groups:
        mine = xy[_members(model, g)]
        name = "units" if g is None else f"{g} units"
        colour = colours[g]
        dots = ax.scatter(mine[:, 0], mine[:, 1], s=10 if small else 24, color=colour,
                          edgecolors="black", linewidths=0.4, zorder=3, label=name)
        mean, half = _mean_interval(mine)
        bars = ax.errorbar(mean[0], mean[1], xerr=half[0], yerr=half[1], fmt="s",
                           ms=6 if small else 9, color=colour, mec="black", mew=1.0,
                           capsize=3, zorder=4, label=f"{'mean' if g is None else g + ' mean'}"
                           " (95% interval)")
        handles += [dots, bars]
    return handles


def _inset_if_needed(ax: Axes, model: Model, xa: str, ya: str, groups: list[Any],
                     nodes: np.ndarray) -> tuple[float, float, float, float] | None:
    """An inset with the points enlarged, in the corner with the fewest
    nodes, when the points' spread is small against the plotted area."""
    xy = _points_extent(model, xa, ya, groups)
    means = [_mean_interval(xy_g) for xy_g in
             (model.points[[xa, ya]].to_numpy(dtype=float)[_members(model, g)] for g in groups)]
    low = np.min([xy.min(axis=0)] + [m - h for m, h in means], axis=0)
    high = np.max([xy.max(axis=0)] + [m + h for m, h in means], axis=0)
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    area = max(x1 - x0, y1 - y0)
    if float((high - low).max()) >= INSET_BELOW * area:
        return None
    size = 0.36
    # clear of the axes' edges by the inset's tick labels (left and below)
    left, right, bottom, top = 0.1, 1 - size - 0.02, 0.08, 1 - size - 0.02
    corners = [(left, bottom), (right, bottom), (left, top), (right, top)]
    def crowding(corner: tuple[float, float]) -> int:
        """Nodes near the corner, and points in it, which must stay in view."""
        def near(xy: np.ndarray, margin: float) -> int:
            spot = (xy - [x0, y0]) / [x1 - x0, y1 - y0]
            cx, cy = corner
            inside = ((spot[:, 0] > cx - margin) & (spot[:, 0] < cx + size + margin)
                      & (spot[:, 1] > cy - margin) & (spot[:, 1] < cy + size + margin))
            return int(inside.sum())

        return near(nodes, 0.08) + 1000 * near(xy, 0.02)

    corner = min(corners, key=crowding)
    bounds = (corner[0], corner[1], size, size)
    inset = ax.inset_axes(bounds)
    _draw_points(inset, model, xa, ya, groups, small=True)
    middle, reach = (low + high) / 2, 0.6 * max(float((high - low).max()), 1e-12)
    inset.set_xlim(middle[0] - reach, middle[0] + reach)
    inset.set_ylim(middle[1] - reach, middle[1] + reach)
    inset.set_aspect("equal", adjustable="box")
    inset.tick_params(labelsize=7)
    inset.xaxis.set_major_locator(MaxNLocator(4))
    inset.yaxis.set_major_locator(MaxNLocator(4))
    inset.axhline(0, color="0.88", lw=0.8, zorder=0)
    inset.axvline(0, color="0.88", lw=0.8, zorder=0)
    inset.text(0.03, 0.97, "enlarged", transform=inset.transAxes, fontsize=7, va="top",
               color="0.3")
    ax.indicate_inset_zoom(inset, edgecolor="0.45", alpha=0.8)
    return bounds


# -- nodes and their labels ---------------------------------------------------------

def _nodes(ax: Axes, model: Model, nodes: np.ndarray,
           inset: tuple[float, float, float, float] | None,
           colour: str = NODE_COLOUR) -> None:
    ax.scatter(nodes[:, 0], nodes[:, 1], s=40, color=colour, zorder=5)
    texts = [ax.text(x, y, code, fontsize=9, ha="center", va="center", zorder=6, gid=LABEL_GID,
                     bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.75))
             for (x, y), code in zip(nodes, model.codes)]
    for t in texts:
        t.set_in_layout(False)
    ax.add_artist(LabelLayout(ax, texts, nodes, inset))


class LabelLayout(Artist):
    """Places the code labels just before they are drawn, once the axes have
    their final size: each label starts beside its node, away from the
    nodes' centre, and overlapping boxes are pushed apart (and out of the
    nodes and the inset) until none overlap; the axes' edges hold them in.
    Labels that moved far from their node get a thin leader line.

    `network` and `points` add one to their axes; it is public for drawing
    code labels onto axes of one's own.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
        The axes of the labels.
    texts : list of matplotlib.text.Text
        The labels, each drawn at its node.
    anchors : numpy.ndarray
        The nodes' positions (one row each) in data coordinates.
    inset : (float, float, float, float), optional
        An area (x0, y0, x1, y1, in data coordinates) the labels keep out of.

    Examples
    --------
    >>> import numpy as np
    >>> from matplotlib.figure import Figure
    >>> from jov.plot import LabelLayout
    >>> ax = Figure().add_subplot()
    >>> nodes = np.array([[0.0, 0.0], [0.01, 0.0]])
    >>> texts = [ax.text(x, y, name) for (x, y), name in zip(nodes, ["Claim", "Evidence"])]
    >>> layout = ax.add_artist(LabelLayout(ax, texts, nodes))
    """

    def __init__(self, ax: Axes, texts: list[Text], anchors: np.ndarray,
                 inset: tuple[float, float, float, float] | None = None):
        super().__init__()
        self.axes = ax
        self.texts = texts
        self.anchors = anchors
        self.inset = inset
        self.leaders = [Line2D([], [], lw=0.8, color="0.2", zorder=5.5) for _ in texts]
        figure = ax.get_figure(root=False)
        assert figure is not None
        for line in self.leaders:
            line.axes = ax
            line.set_figure(figure)
            line.set_transform(ax.transData)
        self.fontsizes = [float(t.get_fontsize()) for t in texts]
        self.set_zorder(5.9)  # before the labels (6)
        self.converged = True

    def draw(self, renderer: RendererBase) -> None:
        ax = self.axes
        assert ax is not None
        to_pixels = ax.transData
        anchors = to_pixels.transform(self.anchors)
        scale = float(np.asarray(renderer.points_to_pixels(1.0)))
        area = ax.bbox
        obstacles = [_box_around(p, 4.5 * scale) for p in anchors]
        if self.inset is not None:
            bb = Bbox.from_bounds(*self.inset).transformed(ax.transAxes)
            obstacles.append((bb.x0, bb.y0, bb.x1, bb.y1))
        gap = 3.0 * scale
        # Too many labels for the space: smaller type, a few times at most.
        for t, size in zip(self.texts, self.fontsizes):
            t.set_fontsize(size)
        for attempt in range(5):
            sizes = np.array([[t.get_window_extent(renderer).width,
                               t.get_window_extent(renderer).height] for t in self.texts])
            centres, self.converged = place_labels(
                anchors, sizes + gap, (area.x0, area.y0, area.x1, area.y1),
                np.array(obstacles), offset=6.0 * scale)
            if self.converged:
                break
            for t in self.texts:
                t.set_fontsize(float(t.get_fontsize()) * 0.85)
        inverse = to_pixels.inverted()
        for t, c, a, line, size in zip(self.texts, centres, anchors, self.leaders, sizes):
            x, y = inverse.transform(c)
            t.set_position((float(x), float(y)))
            edge = np.clip(a, c - size / 2, c + size / 2)  # the box's point nearest the node
            if np.hypot(*(edge - a)) > 10 * scale:
                line.set_data(*inverse.transform(np.array([a, edge])).T)
                line.draw(renderer)
            else:
                line.set_data([], [])


def _box_around(p: np.ndarray, r: float) -> tuple[float, float, float, float]:
    return (p[0] - r, p[1] - r, p[0] + r, p[1] + r)


def place_labels(anchors: np.ndarray, sizes: np.ndarray,
                 area: tuple[float, float, float, float], obstacles: np.ndarray,
                 offset: float = 6.0, rounds: int = 600) -> tuple[np.ndarray, bool]:
    """Centres for boxes of `sizes` (width, height) near `anchors`, in one
    coordinate system (pixels): inside `area` (x0, y0, x1, y1), not
    overlapping each other nor the `obstacles` (rows x0, y0, x1, y1).

    Each round moves every overlapping pair apart by half their overlap each
    along the axis where the overlap is smaller, moves a box out of an
    obstacle in full, and clamps all boxes into the area. Returns the centres
    and whether no overlap was left.

    Parameters
    ----------
    anchors : numpy.ndarray
        n x 2: the point each box belongs to.
    sizes : numpy.ndarray
        n x 2: each box's width and height.
    area : (float, float, float, float)
        The area (x0, y0, x1, y1) the boxes must stay in.
    obstacles : numpy.ndarray
        m x 4: boxes (x0, y0, x1, y1) that the boxes keep out of.
    offset : float, default 6.0
        The gap between an anchor and its box at the start.
    rounds : int, default 600
        The most rounds of pushing apart.

    Returns
    -------
    centres : numpy.ndarray
        n x 2: the boxes' centres.
    converged : bool
        Whether no overlap was left.

    Examples
    --------
    >>> import numpy as np
    >>> from jov.plot import place_labels
    >>> centres, converged = place_labels(
    ...     np.array([[50.0, 50.0], [52.0, 50.0]]), np.array([[30.0, 10.0], [30.0, 10.0]]),
    ...     (0.0, 0.0, 200.0, 100.0), np.zeros((0, 4)))
    >>> converged
    True
    """
    n = len(anchors)
    half = sizes / 2
    x0, y0, x1, y1 = area
    low = np.array([x0, y0]) + half
    high = np.maximum(np.array([x1, y1]) - half, low)
    away = anchors - anchors.mean(axis=0)
    norm = np.linalg.norm(away, axis=1, keepdims=True)
    away = np.where(norm > 1e-9, away / np.maximum(norm, 1e-9), [0.0, 1.0])
    centres = np.clip(anchors + away * (half + offset), low, high)
    order = np.arange(n)
    obstacles = obstacles.reshape(-1, 4)
    for _ in range(rounds):
        moved = False
        # pairs
        delta = centres[:, None, :] - centres[None, :, :]
        overlap = half[:, None, :] + half[None, :, :] - np.abs(delta)
        hit = (overlap[..., 0] > 0) & (overlap[..., 1] > 0) & (order[:, None] != order[None, :])
        if hit.any():
            moved = True
            along_x = overlap[..., 0] < overlap[..., 1]
            sign = np.sign(delta)
            ties = sign == 0
            sign[ties] = np.broadcast_to(np.where(order[:, None] < order[None, :], 1.0, -1.0)
                                         [..., None], sign.shape)[ties]
            push = np.zeros_like(delta)
            push[..., 0] = np.where(hit & along_x, sign[..., 0] * overlap[..., 0] / 2, 0)
            push[..., 1] = np.where(hit & ~along_x, sign[..., 1] * overlap[..., 1] / 2, 0)
            centres = centres + push.sum(axis=1)
        # obstacles
        if len(obstacles):
            omid = (obstacles[:, :2] + obstacles[:, 2:]) / 2
            ohalf = (obstacles[:, 2:] - obstacles[:, :2]) / 2
            delta = centres[:, None, :] - omid[None, :, :]
            overlap = half[:, None, :] + ohalf[None, :, :] - np.abs(delta)
            hit = (overlap[..., 0] > 0) & (overlap[..., 1] > 0)
            if hit.any():
                moved = True
                along_x = overlap[..., 0] < overlap[..., 1]
                sign = np.where(delta >= 0, 1.0, -1.0)
                push = np.zeros_like(delta)
                push[..., 0] = np.where(hit & along_x, sign[..., 0] * (overlap[..., 0] + 0.5), 0)
                push[..., 1] = np.where(hit & ~along_x, sign[..., 1] * (overlap[..., 1] + 0.5), 0)
                # the largest push per box and axis, so that two obstacles do not add up
                pick = np.abs(push).argmax(axis=1)
                centres = centres + np.take_along_axis(push, pick[:, None, :], axis=1)[:, 0, :]
        centres = np.clip(centres, low, high)
        if not moved:
            return centres, True
    return centres, not _any_overlap(centres, half, obstacles)


def _any_overlap(centres: np.ndarray, half: np.ndarray, obstacles: np.ndarray) -> bool:
    delta = np.abs(centres[:, None, :] - centres[None, :, :])
    overlap = half[:, None, :] + half[None, :, :] - delta
    hit = (overlap[..., 0] > 0) & (overlap[..., 1] > 0)
    np.fill_diagonal(hit, False)
    return bool(hit.any())


__all__ = ["network", "points", "overview", "picture", "place_labels", "LabelLayout"]
