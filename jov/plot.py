"""Pictures of a model: networks, difference networks and the units' points.

Needs matplotlib (pip install 'libjov[plot]'); `import jov` does not load it,
`jov.plot` does. Every function draws onto the Axes `ax` when one is given,
otherwise onto a new Figure of its own, and returns the Figure. A figure
without a layout engine is given matplotlib's constrained layout, so that the
keys below the axes fit into it.

The plane is two of the model's node axes (x and y, default the first two).
Nodes are the codes at their fitted positions. A connection is a line
between its two codes (in an ordered model a curve with an arrowhead at its
middle, from ground to response) whose width and opacity grow with its
weight; a key below the plot gives the weights of three widths. The panels of
one figure share one width scale: every network of line weights the scale of
the largest weight among them, every difference network that of the largest
difference. Points are drawn in the nodes' coordinates, unscaled; when they
would shrink to a dot beside the nodes, an inset shows them enlarged with its
own scale, placed where it covers no node, no mean and no label. Code labels
and the inset are placed when the figure is drawn, once the axes have their
final size (`LabelLayout`).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any
from weakref import WeakKeyDictionary

import numpy as np
import pandas as pd
from matplotlib import rcParams as rc
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.figure import Figure, SubFigure
from matplotlib.font_manager import FontProperties
from matplotlib.layout_engine import ConstrainedLayoutEngine
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch, Patch
from matplotlib.text import Text
from matplotlib.ticker import MaxNLocator
from matplotlib.transforms import Bbox, ScaledTranslation, TransformedBbox

from .compare import group_labels, two_groups
from .errors import JovError, message
from .groups import check_group, group_order

if TYPE_CHECKING:
    from matplotlib.backend_bases import RendererBase

    from jov.model import Model

GROUP_COLOURS = [
    "#d95f02",
    "#1b9e77",
    "#7570b3",
    "#e7298a",
    "#66a61e",
    "#e6ab02",
    "#a6761d",
    "#666666",
]
NETWORK_COLOUR = "#3b6ea5"
NODE_COLOUR = "black"
LABEL_GID = "jov-code-label"
LEADER_GID = "jov-label-leader"
HEAD_GID = "jov-arrowhead"
PICTURE_FORMATS = ("png", "svg", "pdf")
# Points whose spread is below this share of the plotted area get an inset.
INSET_BELOW = 0.25
# The inset's side, as a share of the axes' shorter side: the largest that fits.
INSET_SIDES = (0.36, 0.33, 0.3, 0.27, 0.24)
NODE_SIZE = 40  # scatter size of a node, points squared
BEND = 0.15  # the curvature of a directed connection; A > B and B > A bend apart


# -- the public functions ----------------------------------------------------


def network(
    model: Model,
    unit: Any = None,
    group: Any = None,
    groups: Sequence[Any] | None = None,
    *,
    ax: Axes | None = None,
    x: str | None = None,
    y: str | None = None,
    points: bool = False,
    max_weight: float | None = None,
    title: str | None = None,
    legend: bool = True,
) -> Figure:
    """Draw a network of the model.

    The network of one unit, the mean network of one group, the difference of
    two groups' mean networks, or, without any of these, the mean network of
    all units.

    Parameters
    ----------
    model : Model
        A fitted or loaded model.
    unit : optional
        A unit's label in ``model.units``' index: that unit's network, with
        its point and its centroid.
    group : optional
        A group's name: the mean network of its units.
    groups : pair of group names, optional
        ``(a, b)``: a's mean network minus b's, each line in the colour of
        the group whose mean weight is larger.
    ax : matplotlib Axes, optional
        Draw onto it (its figure gets constrained layout if it has no layout
        engine); by default onto a new Figure.
    x, y : str, optional
        The node axes of the plane (default the first two).
    points : bool, default False
        Add the units' points (of the group, or of both groups) with each
        group's mean and its 95% interval.
    max_weight : float, optional
        The weight drawn at the widest line. By default the panels of one
        figure share one scale: the largest weight (or, for differences, the
        largest difference) shown in any of them.
    title : str, optional
        The panel's title (default: what it shows).
    legend : bool, default True
        Draw the key of widths and marks below the axes.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn onto.

    Raises
    ------
    JovError
        More than one of `unit`, `group` and `groups`; an unknown unit,
        group or axis.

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
    chosen = [
        name for name, v in (("unit", unit), ("group", group), ("groups", groups)) if v is not None
    ]
    if len(chosen) > 1:
        raise JovError(message("one_network", function="network", names=" and ".join(chosen)))
    fig, ax = _canvas(ax)
    xa, ya = _plane(model, x, y, "network")
    nodes = model.nodes[[xa, ya]].to_numpy(dtype=float)
    marks: list[Any] = []
    shown_groups: list[Any] = []
    colour = NETWORK_COLOUR
    key_title = "mean line weight"
    kind = "weight"
    keep_clear: list[np.ndarray] = []
    if groups is not None:
        a, b = two_groups(model, groups, "network")
        weights = model.network_difference(a, b)
        colours = _group_colours(model)
        drawn = _connections(
            ax, model, nodes, weights, lambda w: colours[a] if w > 0 else colours[b]
        )
        marks += [
            Patch(color=colours[a], label=f"stronger in {a}"),
            Patch(color=colours[b], label=f"stronger in {b}"),
        ]
        colour, key_title, kind = "0.35", "difference of mean weights", "difference"
        shown_groups = [a, b]
        heading = f"difference: {a} minus {b}"
    elif group is not None:
        labels = group_labels(model, "network")
        group = check_group(group, group_order(labels), "network")
        weights = model.line_weights[(labels == group).to_numpy()].mean(axis=0)
        colour = _group_colours(model)[group]
        drawn = _connections(ax, model, nodes, weights, lambda w: colour)
        shown_groups = [group]
        heading = f"{group}: mean network"
    elif unit is not None:
        weights = model.line_weights.loc[model.check_unit(unit, "network")]
        drawn = _connections(ax, model, nodes, weights, lambda w: NETWORK_COLOUR)
        key_title = "line weight"
        point = model.points.loc[unit, [xa, ya]].to_numpy(dtype=float)
        centroid = model.centroids.loc[unit, [xa, ya]].to_numpy(dtype=float)
        marks += [
            ax.scatter(
                point[0],
                point[1],
                s=60,
                marker="o",
                color=NETWORK_COLOUR,
                edgecolors="black",
                zorder=4,
                label="the unit's point",
            ),
            ax.scatter(
                centroid[0],
                centroid[1],
                s=60,
                marker="x",
                color="black",
                zorder=4,
                label="its centroid (from the network)",
            ),
        ]
        keep_clear += [point, centroid]
        heading = f"unit {unit}"
    else:
        weights = model.line_weights.mean(axis=0)
        drawn = _connections(ax, model, nodes, weights, lambda w: NETWORK_COLOUR)
        shown_groups = [None]
        heading = "all units: mean network"
    shown = [nodes]
    if points and shown_groups:
        shown.append(_points_extent(model, xa, ya, shown_groups))
    _frame(ax, model, xa, ya, np.vstack(shown))
    inset = None
    if points and shown_groups:
        marks += _draw_points(ax, model, xa, ya, shown_groups)
        keep_clear += _means(model, xa, ya, shown_groups)
        inset = _inset_if_needed(ax, model, xa, ya, shown_groups, nodes)
    _nodes(ax, model, nodes, inset, keep_clear)
    _hold_frame(ax)
    ax.set_title(heading if title is None else title)

    def restyle(top: float) -> None:
        _style_connections(drawn, top)
        if legend:
            _legend(ax, _width_key(top, colour, model.ordered), key_title, marks)

    _share_widths(fig, _Panel(kind, _top(weights, max_weight), max_weight is not None, restyle))
    return fig


def points(
    model: Model,
    *,
    groups: Sequence[Any] | None = None,
    ax: Axes | None = None,
    x: str | None = None,
    y: str | None = None,
    title: str | None = None,
    legend: bool = True,
) -> Figure:
    """Draw the units' points in the plane of the nodes.

    The points are unscaled and coloured by group, with each group's mean
    and its 95% interval on both axes (t quantiles). The nodes are drawn in
    grey for orientation; an inset enlarges the points when they would
    otherwise vanish beside the nodes.

    Parameters
    ----------
    model : Model
        A fitted or loaded model.
    groups : sequence of group names, optional
        The groups shown (default: all).
    ax : matplotlib Axes, optional
        Draw onto it; by default onto a new Figure.
    x, y : str, optional
        The node axes of the plane (default the first two).
    title : str, optional
        The panel's title (default "units' points").
    legend : bool, default True
        Draw the key of the marks below the axes.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn onto.

    Raises
    ------
    JovError
        An unknown group or axis.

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
        present = _group_names(model)
        shown = present if groups is None else [check_group(g, present, "points") for g in groups]
    _frame(ax, model, xa, ya, np.vstack([nodes, _points_extent(model, xa, ya, shown)]))
    handles = _draw_points(ax, model, xa, ya, shown)
    inset = _inset_if_needed(ax, model, xa, ya, shown, nodes)
    _nodes(ax, model, nodes, inset, _means(model, xa, ya, shown), colour="0.55")
    _hold_frame(ax)
    ax.set_title("units' points" if title is None else title)
    if legend:
        _legend(ax, handles, "", [])
    return fig


def overview(
    model: Model, groups: Sequence[Any] | None = None, *, x: str | None = None, y: str | None = None
) -> Figure:
    """Draw the model in one figure.

    With groups: each group's mean network with its units' points, and the
    difference network of one pair of groups with both groups' points (its
    title names the pair). Without groups: the mean network with the points.
    The group panels share one width scale.

    Parameters
    ----------
    model : Model
        A fitted or loaded model.
    groups : pair of group names, optional
        The pair whose difference is shown, and then the only groups shown.
        By default every group is shown, and the difference of the first pair
        of the means rotation (or of the only two groups).
    x, y : str, optional
        The node axes of the plane (default the first two).

    Returns
    -------
    matplotlib.figure.Figure
        A new figure: up to three panels a row.

    Raises
    ------
    JovError
        An unknown group or axis; no pair to show by default.

    Examples
    --------
    >>> import jov
    >>> import jov.plot
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> figure = jov.plot.overview(model)
    >>> [ax.get_title() for ax in figure.axes]
    ['guided: mean network', 'open: mean network', 'difference: guided minus open']
    """
    xa, ya = _plane(model, x, y, "overview")
    if model.group_column is None:
        fig = Figure(figsize=(8.5, 7.5), layout="constrained")
        network(model, ax=fig.add_subplot(), points=True, x=xa, y=ya)
    else:
        a, b = two_groups(model, groups, "overview")
        shown = _group_names(model) if groups is None else [a, b]
        count = len(shown) + 1
        columns = count if count <= 3 else -(-count // 2)
        rows = -(-count // columns)
        fig = Figure(figsize=(6.4 * columns, 8 * rows), layout="constrained")
        panels = list(fig.subplots(rows, columns, squeeze=False).ravel())
        for ax, g in zip(panels, shown):
            network(model, group=g, ax=ax, points=True, x=xa, y=ya)
        network(model, groups=(a, b), ax=panels[len(shown)], points=True, x=xa, y=ya)
        for ax in panels[count:]:
            fig.delaxes(ax)
    engine = fig.get_layout_engine()
    assert isinstance(engine, ConstrainedLayoutEngine)
    engine.set(h_pad=0.1)  # a clear gap between the figure's title and the panels' titles
    window = "the whole conversation" if model.window == "conversation" else f"{model.window} lines"
    fig.suptitle(
        f"{len(model.units)} units, {len(model.codes)} codes, stanza window {window}"
        + (", ordered" if model.ordered else "")
    )
    return fig


def picture(model: Model, path: str | Path, groups: Sequence[Any] | None = None) -> Path:
    """Write the overview to a file.

    Parameters
    ----------
    model : Model
        A fitted or loaded model.
    path : str or Path
        Where to write; its extension (.png, .svg or .pdf) chooses the format.
        Missing folders are made.
    groups : pair of group names, optional
        As in `overview`.

    Returns
    -------
    Path
        The file written.

    Raises
    ------
    JovError
        Another extension.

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
    """The file format that the extension of `path` names.

    Parameters
    ----------
    path : Path
        A file name.

    Returns
    -------
    str
        "png", "svg" or "pdf".

    Raises
    ------
    JovError
        When the extension is not .png, .svg or .pdf (in any case).

    Examples
    --------
    >>> from pathlib import Path
    >>> from jov.plot import picture_format
    >>> picture_format(Path("figure.PDF"))
    'pdf'
    """
    kind = path.suffix.lower().lstrip(".")
    if kind not in PICTURE_FORMATS:
        raise JovError(message("picture_format", function="picture", path=path))
    return kind


# -- the plane, its frame and the legend ----------------------------------------


def _canvas(ax: Axes | None) -> tuple[Figure, Axes]:
    if ax is not None:
        root: Any = ax.figure
        while isinstance(root, SubFigure):
            root = root.figure
        assert isinstance(root, Figure)
        if root.get_layout_engine() is None:
            root.set_layout_engine("constrained")  # room for the keys below the axes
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
            raise JovError(
                message("not_node_axis", function=caller, axis=a, axes=", ".join(node_axes))
            )
    if xa == ya:
        raise JovError(message("same_axis", function=caller, axis=xa))
    return xa, ya


def _frame(ax: Axes, model: Model, xa: str, ya: str, shown: np.ndarray) -> None:
    """Limits around everything shown (equal scales come with _hold_frame), thin lines
    through the origin, and the axis labels with their share of variance."""
    low, high = shown.min(axis=0), shown.max(axis=0)
    pad = 0.12 * max(float((high - low).max()), 1e-9)
    ax.set_xlim(low[0] - pad, high[0] + pad)
    ax.set_ylim(low[1] - pad, high[1] + pad)
    ax.axhline(0, color="0.88", lw=0.8, zorder=0)
    ax.axvline(0, color="0.88", lw=0.8, zorder=0)
    for axis, setter in ((xa, ax.set_xlabel), (ya, ax.set_ylabel)):
        share = float(model.variance["share"][axis])
        setter(f"{axis} ({share:.1%} of the variance)")


def _hold_frame(ax: Axes) -> None:
    """Equal scales on both axes by wider limits, not by a smaller box: the
    axes fill the place a layout engine gives them, so that the key below
    them lands where it made room for it. The limits set so far become the
    least that autoscaling shows (matplotlib widens only limits that are not
    fixed)."""
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    ax.set_aspect("equal", adjustable="datalim")
    ax.dataLim.set_points(np.array([[x0, y0], [x1, y1]], dtype=float))
    ax.set_autoscale_on(True)
    ax.margins(0)
    ax.set_axes_locator(_Frame(np.array([[x0, y0], [x1, y1]])))


class _Frame:
    """An axes locator that keeps the axes where the layout put them and, each
    time before matplotlib widens the limits to equal scales, sets them back
    to the frame, so that widening never adds up over a layout's rounds.
    Limits that the user set afterwards are left alone."""

    def __init__(self, frame: np.ndarray):
        self.frame = frame

    def __call__(self, ax: Any, renderer: RendererBase) -> Bbox:
        if ax.get_autoscalex_on() and ax.get_autoscaley_on():
            ax.viewLim.set_points(self.frame.copy())  # a Bbox keeps the array it gets
        return ax.get_position(original=True)


def _legend(ax: Axes, key: list[Any], key_title: str, marks: list[Any]) -> None:
    """Below the axes, in two columns: the width key, and the other marks."""
    left = ([_blank(key_title + ":")] if key_title else []) + key
    rows = max(len(left), len(marks))
    handles = left + [_blank()] * (rows - len(left))
    if marks:
        handles += marks + [_blank()] * (rows - len(marks))
    # a fixed distance below the axes, clear of the tick labels and the axis label, so
    # that a layout engine sees the same key at every size of the axes
    below = (
        rc["xtick.major.size"]
        + rc["xtick.major.pad"]
        + rc["axes.labelpad"]
        + 4
        + 1.25 * (_points(rc["xtick.labelsize"]) + _points(rc["axes.labelsize"]))
    )
    figure = ax.get_figure()
    assert figure is not None
    ax.legend(
        handles=handles,
        loc="upper center",
        bbox_to_anchor=(0.5, 0),
        borderaxespad=0,
        bbox_transform=ax.transAxes + ScaledTranslation(0, -below / 72, figure.dpi_scale_trans),
        ncols=2 if marks else 1,
        fontsize=9,
        frameon=False,
    )


def _points(size: Any) -> float:
    """A font size in points, also when given by name ("medium")."""
    return float(FontProperties(size=size).get_size_in_points())


def _blank(label: str = "") -> Line2D:
    return Line2D([], [], lw=0, label=label)


# -- connections and their shared width scale ------------------------------------------


@dataclass
class _Panel:
    """A drawn network: what its widths mean, the largest weight it shows (or
    the one given), and how to redraw its widths and key at another scale."""

    kind: str  # "weight" or "difference"
    top: float
    fixed: bool
    restyle: Callable[[float], None]


_PANELS: WeakKeyDictionary[Figure, list[_Panel]] = WeakKeyDictionary()


def _share_widths(fig: Figure, panel: _Panel) -> None:
    """Give the panel, and the figure's other panels of its kind without a
    given scale, the largest top among them."""
    panels = _PANELS.setdefault(fig, [])
    panels.append(panel)
    if panel.fixed:
        panel.restyle(panel.top)
        return
    sharing = [p for p in panels if p.kind == panel.kind and not p.fixed]
    top = max(p.top for p in sharing)
    for p in sharing:
        p.restyle(top)


def _top(weights: pd.Series, given: float | None) -> float:
    top = float(np.abs(weights.to_numpy(dtype=float)).max()) if given is None else float(given)
    return top if top > 0 else 1.0


def _width(w: float, top: float) -> float:
    return 0.4 + 7.6 * min(abs(w) / top, 1.0)


def _alpha(w: float, top: float) -> float:
    return 0.15 + 0.7 * min(abs(w) / top, 1.0)


def _head_scale(width: float) -> float:
    """An arrowhead wider than its line and at least 5 points long."""
    return 12.0 + 2.6 * width


def _connections(
    ax: Axes, model: Model, nodes: np.ndarray, weights: pd.Series, colour_of: Callable[[float], str]
) -> list[tuple[Artist, FancyArrowPatch | None, float]]:
    """One line per connection with a nonzero weight, drawn weakest first; in
    an ordered model a curve from ground to response with an arrowhead at its
    middle, where heads neither pile up at busy nodes nor hide behind the
    lines' ends. Connections of a code with itself have no line. Widths come
    later (_style_connections)."""
    index = {code: k for k, code in enumerate(model.codes)}
    ends = model.connections.loc[weights.index, ["from", "to"]]
    values = weights.to_numpy(dtype=float)
    drawn: list[tuple[Artist, FancyArrowPatch | None, float]] = []
    for k in np.argsort(np.abs(values), kind="stable"):
        w = float(values[k])
        a, b = index[ends.iloc[k, 0]], index[ends.iloc[k, 1]]
        if w == 0 or a == b or not np.isfinite(w):
            continue
        if model.ordered:
            line = FancyArrowPatch(
                nodes[a],
                nodes[b],
                arrowstyle="-",
                connectionstyle=f"arc3,rad={BEND}",
                shrinkA=4,
                shrinkB=4,
                color=colour_of(w),
                zorder=1,
                capstyle="round",
            )
            middle, along = _arc_middle(nodes[a], nodes[b])
            head = FancyArrowPatch(
                middle - along,
                middle + along,
                arrowstyle="-|>",
                shrinkA=0,
                shrinkB=0,
                lw=0.7,
                facecolor=colour_of(w),
                edgecolor="white",
                zorder=1.5,
                gid=HEAD_GID,
            )
            ax.add_artist(line)  # not add_patch: its limits are the frame's, set apart
            ax.add_artist(head)
            for part in (line, head):  # inside the axes: nothing for a layout engine to measure
                part.set_in_layout(False)
            drawn.append((line, head, w))
        else:
            (line2d,) = ax.plot(
                nodes[[a, b], 0],
                nodes[[a, b], 1],
                solid_capstyle="round",
                color=colour_of(w),
                zorder=1,
            )
            line2d.set_in_layout(False)
            drawn.append((line2d, None, w))
    return drawn


def _arc_middle(start: np.ndarray, end: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The middle of the curve that arc3 draws from start to end (a quadratic
    curve whose control point lies BEND times the distance off the chord's
    middle; equal axis scales keep its shape in data coordinates), and a
    short step along the curve there."""
    chord = end - start
    middle = (start + end) / 2 + 0.5 * BEND * np.array([chord[1], -chord[0]])
    return middle, 1e-3 * chord


def _style_connections(
    drawn: list[tuple[Artist, FancyArrowPatch | None, float]], top: float
) -> None:
    for line, head, w in drawn:
        width, alpha = _width(w, top), _alpha(w, top)
        line.set_alpha(alpha)
        line.set_linewidth(width)  # type: ignore[attr-defined]
        if head is not None:  # heads stay readable on faint lines
            head.set_mutation_scale(_head_scale(width))
            head.set_alpha(max(alpha, 0.7))


def _width_key(top: float, colour: str, ordered: bool) -> list[Any]:
    """Legend entries for three line widths: the widest line's weight, a half
    and a quarter of it."""
    handles: list[Any] = [
        Line2D(
            [],
            [],
            color=colour,
            lw=_width(s, top),
            alpha=_alpha(s, top),
            solid_capstyle="round",
            label=f"{s:.2g}",
        )
        for s in (top, top / 2, top / 4)
    ]
    if ordered:
        handles.append(
            Line2D(
                [],
                [],
                color=colour,
                marker=">",
                markersize=7,
                lw=1.5,
                label="arrow: ground to response",
            )
        )
    return handles


# -- points -------------------------------------------------------------------------


def _group_names(model: Model) -> list[str]:
    """The model's groups, in the order of their colours and panels."""
    return group_order(group_labels(model, "plot"))


def _group_colours(model: Model) -> dict[Any, str]:
    if model.group_column is None:
        return {None: NETWORK_COLOUR}
    return {g: GROUP_COLOURS[k % len(GROUP_COLOURS)] for k, g in enumerate(_group_names(model))}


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


def _group_points(model: Model, xa: str, ya: str, group: Any) -> np.ndarray:
    return model.points[[xa, ya]].to_numpy(dtype=float)[_members(model, group)]


def _points_extent(model: Model, xa: str, ya: str, groups: list[Any]) -> np.ndarray:
    return np.vstack([_group_points(model, xa, ya, g) for g in groups])


def _means(model: Model, xa: str, ya: str, groups: list[Any]) -> list[np.ndarray]:
    return [_mean_interval(_group_points(model, xa, ya, g))[0] for g in groups]


def _draw_points(
    ax: Axes, model: Model, xa: str, ya: str, groups: list[Any], small: bool = False
) -> list[Any]:
    """Each group's points, and its mean with the 95% interval on both axes."""
    colours = _group_colours(model)
    handles = []
    for g in groups:
        mine = _group_points(model, xa, ya, g)
        name = "units" if g is None else f"{g} units"
        colour = colours[g]
        dots = ax.scatter(
            mine[:, 0],
            mine[:, 1],
            s=10 if small else 24,
            color=colour,
            edgecolors="black",
            linewidths=0.4,
            zorder=3,
            label=name,
        )
        mean, half = _mean_interval(mine)
        bars = ax.errorbar(
            mean[0],
            mean[1],
            xerr=half[0],
            yerr=half[1],
            fmt="s",
            ms=6 if small else 9,
            color=colour,
            mec="black",
            mew=1.0,
            capsize=3,
            zorder=4,
            label=f"{'mean' if g is None else g + ' mean'} (95% interval)",
        )
        handles += [dots, bars]
    return handles


# -- the inset ----------------------------------------------------------------------


class _InsetPlace:
    """An inset's axes locator: its bounds in the parent's axes coordinates,
    which LabelLayout sets at drawing time."""

    def __init__(self, parent: Axes, bounds: tuple[float, float, float, float]):
        self.parent = parent
        self.bounds = bounds

    def __call__(self, ax: Any, renderer: RendererBase) -> Bbox:
        place = TransformedBbox(
            Bbox.from_bounds(*self.bounds),
            self.parent.transAxes - self.parent.figure.transSubfigure,
        )
        return Bbox(place.get_points())


def _inset_if_needed(
    ax: Axes, model: Model, xa: str, ya: str, groups: list[Any], nodes: np.ndarray
) -> Axes | None:
    """An inset with the points enlarged, when the points' spread is small
    against the plotted area. Where it goes is decided at drawing time; here
    the frame grows by a free band when no empty square for it is likely to
    be left among the nodes."""
    xy = _points_extent(model, xa, ya, groups)
    spans = [_mean_interval(_group_points(model, xa, ya, g)) for g in groups]
    low = np.min([xy.min(axis=0)] + [m - h for m, h in spans], axis=0)
    high = np.max([xy.max(axis=0)] + [m + h for m, h in spans], axis=0)
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    if float((high - low).max()) >= INSET_BELOW * max(x1 - x0, y1 - y0):
        return None
    middle, reach = (low + high) / 2, 0.6 * max(float((high - low).max()), 1e-12)
    zoomed = (middle[0] - reach, middle[1] - reach, middle[0] + reach, middle[1] + reach)
    short = min(x1 - x0, y1 - y0)
    # a rough inset with its tick labels (left and below), in data units
    width, height = (INSET_SIDES[2] + 0.1) * short, (INSET_SIDES[2] + 0.06) * short
    hard = np.vstack([np.hstack([nodes - 0.03 * short, nodes + 0.03 * short]), [zoomed]])
    if free_spot((x0, y0, x1, y1), width, height, hard, np.empty((0, 4))) is None:
        band = 0.7 * short
        if x1 - x0 >= y1 - y0:
            ax.set_ylim(y0 - band, y1)
        else:
            ax.set_xlim(x0, x1 + band)
    inset = ax.inset_axes((0.6, 0.6, INSET_SIDES[0], INSET_SIDES[0]))
    inset.set_axes_locator(_InsetPlace(ax, (0.6, 0.6, INSET_SIDES[0], INSET_SIDES[0])))
    inset.set_in_layout(False)
    _draw_points(inset, model, xa, ya, groups, small=True)
    inset.set_xlim(zoomed[0], zoomed[2])
    inset.set_ylim(zoomed[1], zoomed[3])
    inset.set_aspect("equal", adjustable="box")
    inset.tick_params(labelsize=7)
    inset.xaxis.set_major_locator(MaxNLocator(4))
    inset.yaxis.set_major_locator(MaxNLocator(4))
    inset.axhline(0, color="0.88", lw=0.8, zorder=0)
    inset.axvline(0, color="0.88", lw=0.8, zorder=0)
    inset.text(0.03, 0.97, "enlarged", transform=inset.transAxes, fontsize=7, va="top", color="0.3")
    zoom = ax.indicate_inset_zoom(inset, edgecolor="0.45", alpha=0.8)
    # its lines end at the inset, which is placed only at drawing time
    for part in (zoom[0], *zoom[1]) if isinstance(zoom, tuple) else (zoom,):
        part.set_in_layout(False)
    return inset


def free_spot(
    area: tuple[float, float, float, float],
    width: float,
    height: float,
    hard: np.ndarray,
    soft: np.ndarray,
    steps: int = 24,
) -> tuple[float, float] | None:
    """The lower left corner of a free place for a box.

    Parameters
    ----------
    area : tuple of four floats
        x0, y0, x1, y1 of the space the box must lie in.
    width, height : float
        The box's size, in the units of `area`.
    hard : array of shape (n, 4)
        Boxes (rows x0, y0, x1, y1) the box must not overlap.
    soft : array of shape (m, 4)
        Boxes it should overlap as little as possible.
    steps : int, default 24
        Candidate places per axis, evenly spread over the area.

    Returns
    -------
    tuple of two floats or None
        Among the places that overlap no hard box, the one that overlaps
        the soft boxes least, the nearest to a corner of the area among
        equals; None when every place overlaps a hard box.

    Examples
    --------
    >>> import numpy as np
    >>> from jov.plot import free_spot
    >>> free_spot((0, 0, 10, 10), 4, 4, np.array([[0, 0, 6, 10]]), np.empty((0, 4)))
    (6.0, 0.0)
    """
    x0, y0, x1, y1 = area
    if width > x1 - x0 or height > y1 - y0:
        return None
    xs, ys = np.meshgrid(np.linspace(x0, x1 - width, steps), np.linspace(y0, y1 - height, steps))
    boxes = np.column_stack([xs.ravel(), ys.ravel(), xs.ravel() + width, ys.ravel() + height])

    def overlap(others: np.ndarray) -> np.ndarray:
        others = others.reshape(-1, 4)
        w = np.minimum(boxes[:, None, 2], others[None, :, 2]) - np.maximum(
            boxes[:, None, 0], others[None, :, 0]
        )
        h = np.minimum(boxes[:, None, 3], others[None, :, 3]) - np.maximum(
            boxes[:, None, 1], others[None, :, 1]
        )
        return np.clip(w, 0, None) * np.clip(h, 0, None) * ((w > 0) & (h > 0))

    free = ~(overlap(hard) > 0).any(axis=1)
    if not free.any():
        return None
    corners = np.array([[x0, y0], [x1 - width, y0], [x0, y1 - height], [x1 - width, y1 - height]])
    to_corner = np.linalg.norm(boxes[:, None, :2] - corners[None], axis=2).min(axis=1)
    cost = overlap(soft).sum(axis=1) + to_corner / max(x1 - x0, y1 - y0)
    best = int(np.argmin(np.where(free, cost, np.inf)))
    return float(boxes[best, 0]), float(boxes[best, 1])


# -- nodes and their labels ---------------------------------------------------------


def _nodes(
    ax: Axes,
    model: Model,
    nodes: np.ndarray,
    inset: Axes | None,
    keep_clear: list[np.ndarray],
    colour: str = NODE_COLOUR,
) -> None:
    ax.scatter(nodes[:, 0], nodes[:, 1], s=NODE_SIZE, color=colour, zorder=5)
    texts = [
        ax.text(
            x,
            y,
            code,
            fontsize=9,
            ha="center",
            va="center",
            zorder=6,
            gid=LABEL_GID,
            bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.75),
        )
        for (x, y), code in zip(nodes, model.codes)
    ]
    for t in texts:
        t.set_in_layout(False)
    clear = np.array(keep_clear, dtype=float).reshape(-1, 2)
    ax.add_artist(LabelLayout(ax, texts, nodes, inset, clear))


class LabelLayout(Artist):
    """Places the inset and the code labels when the axes are drawn.

    It runs once the axes have their final size, before the inset and the
    labels are drawn (its own zorder is below theirs). The inset goes to the
    largest empty square that covers no node, no mean and not the enlarged
    area, preferring one that leaves the labels' places free. Each label
    starts beside its node, away from the nodes' centre, and overlapping
    boxes are pushed apart (and out of the nodes, the means and the inset
    with its tick labels) until none overlap; the axes' edges hold them in.
    A label gets a thin leader line to its node when it moved far from it or
    when another node lies about as near to it as its own.

    Parameters
    ----------
    ax : matplotlib Axes
        The axes of the labels.
    texts : list of matplotlib Text
        The labels, one per anchor.
    anchors : array of shape (n, 2)
        The nodes' positions, in data coordinates.
    inset : matplotlib Axes, optional
        An inset of `ax` to place.
    keep_clear : array of shape (m, 2), optional
        Marks (means) in data coordinates that neither labels nor the inset
        may cover.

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

    def __init__(
        self,
        ax: Axes,
        texts: list[Text],
        anchors: np.ndarray,
        inset: Axes | None = None,
        keep_clear: np.ndarray | None = None,
    ):
        super().__init__()
        self.axes = ax
        self.texts = texts
        self.anchors = anchors
        self.inset = inset
        self.keep_clear = np.empty((0, 2)) if keep_clear is None else keep_clear
        self.leaders = [
            ax.add_line(Line2D([], [], lw=0.8, color="0.2", zorder=5.5, gid=LEADER_GID))
            for _ in texts
        ]
        self.fontsizes = [float(t.get_fontsize()) for t in texts]
        self.set_zorder(4.9)  # before the inset (5) and the labels (6)
        self.converged = True

    def draw(self, renderer: RendererBase) -> None:
        ax = self.axes
        assert ax is not None
        to_pixels = ax.transData
        anchors = to_pixels.transform(self.anchors)
        scale = float(np.asarray(renderer.points_to_pixels(1.0)))
        area = ax.bbox
        obstacles = [_box_around(p, 4.5 * scale) for p in anchors]
        obstacles += [_box_around(p, 6.0 * scale) for p in to_pixels.transform(self.keep_clear)]
        for t, size in zip(self.texts, self.fontsizes):
            t.set_fontsize(size)
        if self.inset is not None:
            bb = self._place_inset(renderer, anchors, np.array(obstacles), scale)
            obstacles.append((bb.x0, bb.y0, bb.x1, bb.y1))
        gap = 3.0 * scale
        # Too many labels for the space: smaller type, a few times at most.
        for _ in range(5):
            sizes = self._sizes(renderer)
            centres, self.converged = place_labels(
                anchors,
                sizes + gap,
                (area.x0, area.y0, area.x1, area.y1),
                np.array(obstacles),
                offset=6.0 * scale,
            )
            if self.converged:
                break
            for t in self.texts:
                t.set_fontsize(float(t.get_fontsize()) * 0.85)
        inverse = to_pixels.inverted()
        for k, (t, c, a, line, size) in enumerate(
            zip(self.texts, centres, anchors, self.leaders, sizes)
        ):
            x, y = inverse.transform(c)
            t.set_position((float(x), float(y)))
            if self._needs_leader(k, centres, sizes, anchors, scale):
                edge = np.clip(a, c - size / 2, c + size / 2)  # the box's point nearest the node
                line.set_data(*inverse.transform(np.array([a, edge])).T)
            else:
                line.set_data([], [])

    def _sizes(self, renderer: RendererBase) -> np.ndarray:
        return np.array(
            [
                [t.get_window_extent(renderer).width, t.get_window_extent(renderer).height]
                for t in self.texts
            ]
        )

    def _needs_leader(
        self, k: int, centres: np.ndarray, sizes: np.ndarray, anchors: np.ndarray, scale: float
    ) -> bool:
        near = np.abs(anchors - centres[k]) - sizes[k] / 2
        reach = np.hypot(*np.clip(near, 0, None).T)  # from the label's box to every node
        others = np.hypot(*(anchors - anchors[k]).T) > 1.0  # nodes on the same spot are one
        others[k] = False
        return bool(
            reach[k] > 10 * scale or (others.any() and reach[others].min() < reach[k] + 4 * scale)
        )

    def _place_inset(
        self, renderer: RendererBase, anchors: np.ndarray, hard: np.ndarray, scale: float
    ) -> Bbox:
        """Move the inset to the largest free square; returns its box with its
        tick labels, in pixels."""
        ax, inset = self.axes, self.inset
        assert ax is not None and inset is not None
        place = inset.get_axes_locator()
        assert isinstance(place, _InsetPlace)
        area = ax.bbox
        place.bounds = (0.0, 0.0, INSET_SIDES[0], INSET_SIDES[0])
        tight = inset.get_tightbbox(renderer)  # places the inset at the bounds above
        box = inset.get_window_extent(renderer)
        assert tight is not None
        left, bottom = max(box.x0 - tight.x0, 0), max(box.y0 - tight.y0, 0)
        right, top = max(tight.x1 - box.x1, 0), max(tight.y1 - box.y1, 0)
        zoom = inset.viewLim.transformed(ax.transData)
        hard = np.vstack([hard.reshape(-1, 4), [[zoom.x0, zoom.y0, zoom.x1, zoom.y1]]])
        sizes = self._sizes(renderer)
        away = anchors - anchors.mean(axis=0)
        norm = np.maximum(np.linalg.norm(away, axis=1, keepdims=True), 1e-9)
        homes = anchors + away / norm * (sizes / 2 + 6 * scale)
        soft = np.hstack([homes - sizes / 2, homes + sizes / 2])
        pad = 4 * scale
        inner = (area.x0 + pad, area.y0 + pad, area.x1 - pad, area.y1 - pad)
        short = min(area.width, area.height)
        side = INSET_SIDES[-1] * short
        spot = None
        for share in INSET_SIDES:
            side = share * short
            spot = free_spot(inner, side + left + right, side + bottom + top, hard, soft)
            if spot is not None:
                break
        if spot is None:  # nowhere free: the least crowded corner at the smallest size
            spot = (inner[2] - side - left - right, inner[1])
        x, y = spot[0] + left, spot[1] + bottom
        place.bounds = (
            (x - area.x0) / area.width,
            (y - area.y0) / area.height,
            side / area.width,
            side / area.height,
        )
        inset.apply_aspect(place(inset, renderer))  # there before the zoom's lines are drawn
        final = inset.get_tightbbox(renderer)
        assert final is not None
        return final


def _box_around(p: np.ndarray, r: float) -> tuple[float, float, float, float]:
    return (p[0] - r, p[1] - r, p[0] + r, p[1] + r)


def place_labels(
    anchors: np.ndarray,
    sizes: np.ndarray,
    area: tuple[float, float, float, float],
    obstacles: np.ndarray,
    offset: float = 6.0,
    rounds: int = 600,
) -> tuple[np.ndarray, bool]:
    """Centres for labels' boxes near their anchors, apart from each other.

    Each round moves every overlapping pair apart by half their overlap each
    along the axis where the overlap is smaller, moves a box out of an
    obstacle in full, and clamps all boxes into the area.

    Parameters
    ----------
    anchors : array of shape (n, 2)
        The points the boxes belong to, in one coordinate system (pixels).
    sizes : array of shape (n, 2)
        Each box's width and height.
    area : tuple of four floats
        x0, y0, x1, y1 of the space the boxes must lie in.
    obstacles : array of shape (m, 4)
        Boxes (rows x0, y0, x1, y1) the boxes must not overlap.
    offset : float, default 6.0
        How far beside its anchor, away from the anchors' centre, each box
        starts.
    rounds : int, default 600
        The most rounds of pushing.

    Returns
    -------
    centres : array of shape (n, 2)
        The boxes' centres.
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
    shake = np.random.default_rng(0)  # a small jolt each round breaks cycles of pushes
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
            sign[ties] = np.broadcast_to(
                np.where(order[:, None] < order[None, :], 1.0, -1.0)[..., None], sign.shape
            )[ties]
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
        if not moved:
            return np.clip(centres, low, high), True
        centres = np.clip(centres + shake.normal(0, 0.5, centres.shape), low, high)
    if not _any_overlap(centres, half, obstacles):
        return centres, True
    return _place_one_by_one(anchors, half, (low, high), obstacles, away, offset)


def _place_one_by_one(
    anchors: np.ndarray,
    half: np.ndarray,
    bounds: tuple[np.ndarray, np.ndarray],
    obstacles: np.ndarray,
    away: np.ndarray,
    offset: float,
) -> tuple[np.ndarray, bool]:
    """Where pushing apart goes round in circles: each label in turn, the most
    crowded first, takes the nearest free place on rings around its node,
    starting on the side away from the nodes' centre."""
    low, high = bounds
    spacing = np.hypot(*(anchors[:, None, :] - anchors[None, :, :]).T)
    crowded = np.argsort((spacing < 4 * half.max()).sum(axis=0), kind="stable")[::-1]
    turns = np.linspace(0, 2 * np.pi, 16, endpoint=False)
    taken = [row for row in obstacles.reshape(-1, 4)]
    centres = anchors.copy()
    done = True
    for k in crowded:
        start = np.arctan2(away[k, 1], away[k, 0])
        ring = np.arange(14)[:, None]
        angle = start + turns[None, :]
        reach = offset + ring * 0.8 * half[k, 1]
        places = np.stack(
            [
                anchors[k, 0] + np.cos(angle) * (half[k, 0] + reach),
                anchors[k, 1] + np.sin(angle) * (half[k, 1] + reach),
            ],
            axis=-1,
        ).reshape(-1, 2)
        fits = ((places >= low[k] - 1e-9) & (places <= high[k] + 1e-9)).all(axis=1)
        boxes = np.array(taken).reshape(-1, 4)
        free = fits & ~(
            (
                np.abs(places[:, None, 0] - (boxes[None, :, 0] + boxes[None, :, 2]) / 2)
                < half[k, 0] + (boxes[None, :, 2] - boxes[None, :, 0]) / 2
            )
            & (
                np.abs(places[:, None, 1] - (boxes[None, :, 1] + boxes[None, :, 3]) / 2)
                < half[k, 1] + (boxes[None, :, 3] - boxes[None, :, 1]) / 2
            )
        ).any(axis=1)
        if free.any():
            centres[k] = places[int(np.argmax(free))]
        else:
            centres[k] = np.clip(anchors[k], low[k], high[k])
            done = False
        taken.append(np.concatenate([centres[k] - half[k], centres[k] + half[k]]))
    return centres, done


def _any_overlap(centres: np.ndarray, half: np.ndarray, obstacles: np.ndarray) -> bool:
    """Whether two boxes overlap, or a box an obstacle."""
    delta = np.abs(centres[:, None, :] - centres[None, :, :])
    overlap = half[:, None, :] + half[None, :, :] - delta
    hit = (overlap[..., 0] > 0) & (overlap[..., 1] > 0)
    np.fill_diagonal(hit, False)
    middle = (obstacles[:, :2] + obstacles[:, 2:]) / 2
    reach = half[:, None, :] + (obstacles[None, :, 2:] - obstacles[None, :, :2]) / 2
    covered = (np.abs(centres[:, None, :] - middle[None]) < reach).all(axis=2)
    return bool(hit.any() or covered.any())


__all__ = [
    "LabelLayout",
    "free_spot",
    "network",
    "overview",
    "picture",
    "picture_format",
    "place_labels",
    "points",
]
