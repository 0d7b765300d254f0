"""The model as one interactive HTML page, for exploring it in a browser.

`to_html` writes a single file that opens from disk without any network:
Bokeh's scripts are inlined, and so are the model's numbers and, when the
model has its lines, the coded lines with their words. The page shows the
network of a group, of a unit, or the difference of two groups on a plane of
two node axes; hovering shows a node's code and position or a unit's labels,
metadata, group and point; groups can be hidden; each group's mean has its
95% interval; clicking a connection lists the windows of talk behind it (as
`Model.lines_behind` does), for the unit or the group shown.

Widths, opacities and colours are those of the static pictures (jov.plot's
rules, read from its helpers), and positions are the model's, so that the
picture and the page agree. Bokeh draws; the page's own script (view.js
beside this file) fills Bokeh's data sources for the chosen view and finds
the lines behind a connection, with the same window arithmetic as
jov.talk.

Needs bokeh and matplotlib: pip install 'libjov[view]'.
"""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from .accumulate import window_back
from .compare import group_labels
from .errors import JovError, message
from .model import Model
from .plot import BEND, NETWORK_COLOUR, _alpha, _group_colours, _mean_interval, _top, _width
from .talk import order_values

SCRIPT = Path(__file__).with_name("view.js")
PX_PER_PT = 96 / 72  # matplotlib's widths are points; the browser's are CSS pixels
WIDTH_STEPS = 100  # the width and opacity rules, tabulated for the page
DIFFERENCE_KEY = "#595959"  # the static picture's grey ("0.35") of a difference's width key
UNIT_DIGITS = 6  # significant digits of each unit's line weights in the page
# Bokeh's page with the model's data and the page's script added to its head
TEMPLATE = "{% block postamble %}{{ jov_head }}{% endblock %}"


def to_html(model: Model, path: str | Path, title: str | None = None) -> Path:
    """Write `model` as one self-contained interactive HTML page.

    The page needs no network: every script and every number is inside the
    file. With the model's lines (a fitted model, or one loaded from a
    folder saved with ``lines=True``), clicking a connection lists the
    windows of talk behind it; without them, the page says so there.

    Parameters
    ----------
    model : jov.Model
        The model; it needs at least two node dimensions.
    path : str or pathlib.Path
        The HTML file to write (its folder is made if needed).
    title : str, optional
        The page's title; by default a line on the model.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    JovError
        For a model with fewer than two node dimensions.

    Examples
    --------
    >>> import tempfile
    >>> import jov, jov.view
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line", text="utterance")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> page = jov.view.to_html(model, tempfile.mkdtemp() + "/model.html")
    >>> page.suffix, page.stat().st_size > 1_000_000  # Bokeh's scripts are inside
    ('.html', True)
    """
    from bokeh.document import Document
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    node_axes = list(model.nodes.columns)
    if len(node_axes) < 2:
        raise JovError(message("few_node_axes", function="to_html", count=len(node_axes)))
    path = Path(path)
    data = _page_data(model)
    heading = title if title is not None else _heading(model)
    doc = Document()
    doc.add_root(_layout(model, data, doc))
    doc.title = heading
    payload = json.dumps(data, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
    head = (
        f'<script type="application/json" id="jov-data">{payload}</script>\n'
        f"<script>\n{SCRIPT.read_text()}\n</script>"
    )
    html = file_html(
        doc,
        resources=INLINE,
        title=heading,
        template=TEMPLATE,
        template_variables={"jov_head": head},
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(html, encoding="utf-8")
    return path


def _heading(model: Model) -> str:
    window = "the whole conversation" if model.window == "conversation" else f"{model.window} lines"
    return (
        f"jov model: {len(model.units)} units, {len(model.codes)} codes, "
        f"stanza window {window}" + (", ordered" if model.ordered else "")
    )


def _unit_text(label: Any) -> str:
    return " / ".join(map(str, label)) if isinstance(label, tuple) else str(label)


def _numbers(values: Any) -> list[float | None]:
    return [float(v) if math.isfinite(v) else None for v in np.asarray(values, dtype=float)]


def _page_data(model: Model) -> dict[str, Any]:
    """Everything the page's script needs, as JSON-ready lists."""
    node_axes = list(model.nodes.columns)
    codes = model.codes
    index = {c: k for k, c in enumerate(codes)}
    units = model.units
    weights = model.line_weights.to_numpy(dtype=float)
    groups: list[str] = []
    member = np.full(len(units), -1)
    if model.group_column is not None:
        labels = group_labels(model, "to_html")
        groups = sorted(set(labels))
        member = np.array([groups.index(g) for g in labels])
    colours = _group_colours(model)
    ratios = np.linspace(0.0, 1.0, WIDTH_STEPS + 1)
    points = units[node_axes].to_numpy(dtype=float)
    views: list[dict[str, Any]] = []

    def network(label: str, kind: str, values: pd.Series, **more: Any) -> None:
        views.append(
            {
                "label": label,
                "kind": kind,
                "weights": _numbers(values),
                "top": _top(values, None),
                **more,
            }
        )

    # the networks as jov.plot computes them, so that the page draws the same
    for g, name in enumerate(groups):
        network(f"{name}: mean network", "group", model.line_weights[member == g].mean(axis=0), a=g)
    pairs = [(a, b) for k, a in enumerate(groups) for b in groups[k + 1 :]]
    pairs = list(
        dict.fromkeys([p for p in model.group_pairs if p[0] in groups and p[1] in groups] + pairs)
    )
    for a, b in pairs:
        network(
            f"difference: {a} minus {b}",
            "difference",
            model.network_difference(a, b),
            a=groups.index(a),
            b=groups.index(b),
        )
    network("all units: mean network", "all", model.line_weights.mean(axis=0))
    views.append({"label": "one unit (choose it below)", "kind": "unit"})
    intervals = []
    for g in range(len(groups)):
        mean, half = _mean_interval(points[member == g])
        intervals.append({"mean": _numbers(mean), "half": _numbers(half)})
    metadata = [c for c in model.metadata if c != model.group_column]
    return {
        "codes": codes,
        "ordered": model.ordered,
        "binary": model.binary,
        "forward": int(model.forward),
        "back": window_back(model.window_value()),
        "axes": node_axes,
        "shares": [float(model.variance["share"][a]) for a in node_axes],
        "connections": [
            {"name": str(name), "from": index[str(f)], "to": index[str(t)]}
            for name, f, t in model.connections[["from", "to"]].itertuples()
        ],
        "nodes": [_numbers(model.nodes[a]) for a in node_axes],
        "groups": groups,
        "group_column": model.group_column,
        "colours": [colours[g] for g in groups] if groups else [],
        "network_colour": NETWORK_COLOUR,
        "difference_key": DIFFERENCE_KEY,
        "arc": BEND,
        "intervals": intervals,
        "views": views,
        "style": {
            "width": [_width(r, 1.0) * PX_PER_PT for r in ratios],
            "alpha": [_alpha(r, 1.0) for r in ratios],
        },
        "units": {
            "labels": [_unit_text(u) for u in units.index],
            "group": member.tolist(),
            "metadata": metadata,
            "values": [[str(v) for v in units[c]] for c in metadata],
            "points": [_numbers(units[a]) for a in node_axes],
            "centroids": [_numbers(units[f"{a} centroid"]) for a in node_axes],
            "weights": [[float(f"{w:.{UNIT_DIGITS}g}") for w in row] for row in weights],
            "top": [_top(pd.Series(row), None) for row in weights],
        },
        "lines": None if model.lines is None else _lines_data(model),
    }


def _lines_data(model: Model) -> dict[str, Any]:
    """The coded lines, compactly: per code, the gaps between the lines that
    carry it (and the values where they are not all 1)."""
    lines = model.lines
    assert lines is not None
    starts = lines.conversation_starts
    order = order_values(lines)
    default = (np.arange(lines.n_lines) - np.repeat(starts[:-1], np.diff(starts)) + 1).tolist()
    codes = []
    for k in lines.code_positions(model.codes):
        column = lines.code_values[:, k]
        at = np.flatnonzero(column)
        values = column[at]
        codes.append(
            {
                "gaps": np.diff(np.r_[-1, at]).tolist(),
                "values": None if (values == 1).all() else values.tolist(),
            }
        )
    return {
        "starts": starts.tolist(),
        "conversations": list(lines.conversation_labels),
        "unit": lines.unit_index.tolist(),
        "order": None if order == default else order,
        "text": None if lines.text is None else [str(t) for t in lines.text],
        "codes": codes,
    }


def _layout(model: Model, data: dict[str, Any], doc: Any) -> Any:
    """Bokeh's figures and widgets, with empty data sources that the page's
    script fills; its start function gets every model it works on."""
    from bokeh.events import DocumentReady
    from bokeh.layouts import column, row
    from bokeh.models import ColumnDataSource, CustomJS, DataRange1d, HoverTool, TapTool
    from bokeh.models.annotations import LabelSet
    from bokeh.models.widgets import CheckboxGroup, Div, Select
    from bokeh.plotting import figure

    def source(*names: str, first: tuple[list[Any], list[Any]] | None = None) -> Any:
        """A data source for the script to fill; `first` gives x and y on the
        first plane (the other columns blank), for Bokeh's first layout."""
        if first is None:
            return ColumnDataSource({n: [] for n in names})
        blank = [""] * len(first[0])
        return ColumnDataSource(
            {n: list(first[k]) if k < 2 else blank for k, n in enumerate(names)}
        )

    # the plane takes the width the controls leave, keeping its shape
    plane = figure(
        width=680,
        height=620,
        match_aspect=True,
        sizing_mode="scale_width",
        x_range=DataRange1d(range_padding=0.16),  # room for the labels
        y_range=DataRange1d(range_padding=0.16),
        tools="pan,wheel_zoom,box_zoom,reset,save",
        name="plane",
        toolbar_location="above",
        min_width=420,
        max_width=720,
    )
    enlarged = figure(
        width=380,
        height=340,
        match_aspect=True,
        tools="pan,wheel_zoom,reset",
        name="enlarged",
        title="the units' points, enlarged",
        toolbar_location="above",
    )
    for fig in (plane, enlarged):
        fig.grid.grid_line_color = "#f0f0f0"
        fig.xaxis.axis_label = fig.yaxis.axis_label = ""
    edges = source(
        "xs", "ys", "x0", "y0", "x1", "y1", "width", "alpha", "colour", "name", "weight", "k"
    )
    heads = source("xs", "ys", "width", "alpha", "colour")
    nodes = source(
        "x",
        "y",
        "code",
        "xname",
        "yname",
        "align",
        "offset",
        first=(data["nodes"][0], data["nodes"][1]),
    )
    edge_glyphs = plane.multi_line(
        "xs",
        "ys",
        source=edges,
        line_width="width",
        line_alpha="alpha",
        line_color="colour",
        line_cap="round",
        hover_line_alpha=1.0,
        name="edges",
    )
    edge_glyphs.nonselection_glyph = None  # a click keeps every line as it was
    edge_glyphs.selection_glyph = None
    plane.multi_line(
        "xs",
        "ys",
        source=heads,
        line_width="width",
        line_alpha="alpha",
        line_color="colour",
        line_join="round",
        name="heads",
    )
    node_glyphs = plane.scatter("x", "y", source=nodes, size=9, color="black", name="nodes")
    plane.add_layout(
        LabelSet(
            x="x",
            y="y",
            text="code",
            source=nodes,
            x_offset="offset",
            y_offset=4,
            text_align="align",
            text_font_size="12px",
            background_fill_color="white",
            background_fill_alpha=0.75,
        )
    )
    plane.add_tools(
        HoverTool(
            renderers=[node_glyphs],
            tooltips=[("code", "@code"), ("position", "@xname @x{0.000}, @yname @y{0.000}")],
        )
    )
    plane.add_tools(
        HoverTool(
            renderers=[edge_glyphs],
            tooltips=[("connection", "@name"), ("weight", "@weight")],
            line_policy="interp",
        )
    )
    plane.add_tools(TapTool(renderers=[edge_glyphs]))
    unit_tips = [
        ("unit", "@label"),
        ("group", "@group"),
        ("metadata", "@meta"),
        ("point", "(@x{0.000}, @y{0.000})"),
        ("centroid", "(@cx{0.000}, @cy{0.000})"),
        ("point to centroid", "@dist{0.000}"),
    ]
    group_names = data["groups"] or ["units"]
    renderers: list[list[Any]] = []
    point_sources, mean_sources, bar_sources = [], [], []
    for g, name in enumerate(group_names):
        colour = data["colours"][g] if data["groups"] else data["network_colour"]
        mine_units = [u for u, k in enumerate(data["units"]["group"]) if k == g or k < 0]
        pts = source(
            "x",
            "y",
            "label",
            "group",
            "meta",
            "cx",
            "cy",
            "dist",
            first=(
                [data["units"]["points"][0][u] for u in mine_units],
                [data["units"]["points"][1][u] for u in mine_units],
            ),
        )
        mean = source("x", "y", "label")
        bars = source("x0", "y0", "x1", "y1")
        mine = []
        for fig, size in ((plane, 6), (enlarged, 7)):
            dots = fig.scatter(
                "x",
                "y",
                source=pts,
                size=size,
                color=colour,
                line_color="black",
                line_width=0.4,
                name=f"points {name}",
            )
            fig.add_tools(HoverTool(renderers=[dots], tooltips=unit_tips))
            whisk = fig.segment(
                "x0",
                "y0",
                "x1",
                "y1",
                source=bars,
                color=colour,
                line_width=1.5,
                name=f"interval {name}",
            )
            square = fig.scatter(
                "x",
                "y",
                source=mean,
                marker="square",
                size=size + 5,
                color=colour,
                line_color="black",
                line_width=1,
                name=f"mean {name}",
            )
            fig.add_tools(
                HoverTool(
                    renderers=[square],
                    tooltips=[("mean of", "@label"), ("position", "(@x{0.000}, @y{0.000})")],
                )
            )
            mine += [dots, whisk, square]
        renderers.append(mine)
        point_sources.append(pts)
        mean_sources.append(mean)
        bar_sources.append(bars)
    focus = source("x", "y", "marker")  # a unit's point and centroid in its view
    plane.scatter(
        "x",
        "y",
        source=focus,
        marker="marker",
        size=13,
        color=NETWORK_COLOUR,
        line_color="black",
        line_width=1.5,
        name="focus",
    )

    def choices(labels: list[str]) -> list[str | tuple[Any, str]]:
        return [(str(k), str(label)) for k, label in enumerate(labels)]

    views = Select(
        title="Network",
        value="0",
        width=300,
        name="view",
        options=choices([v["label"] for v in data["views"]]),
    )
    unit = Select(
        title="Unit", value="0", options=choices(data["units"]["labels"]), width=300, name="unit"
    )
    axes = choices(data["axes"])
    x_axis = Select(title="x axis", value="0", options=axes, width=145, name="x axis")
    y_axis = Select(title="y axis", value="1", options=axes, width=145, name="y axis")
    shown = CheckboxGroup(
        labels=[f"{g}" for g in group_names], active=list(range(len(group_names))), name="groups"
    )
    heading = Div(text="", sizing_mode="stretch_width", name="heading")
    key = Div(text="", width=300, name="key")
    talk = Div(text="", sizing_mode="stretch_width", name="talk")
    for widget, what in ((views, "view"), (unit, "unit"), (x_axis, "x"), (y_axis, "y")):
        widget.js_on_change("value", CustomJS(code=f"jovView.set('{what}', +cb_obj.value)"))
    shown.js_on_change("active", CustomJS(code="jovView.showGroups(cb_obj.active)"))
    edges.selected.js_on_change("indices", CustomJS(code="jovView.tapped(cb_obj.indices)"))
    args = dict(
        plane=plane,
        enlarged=enlarged,
        edges=edges,
        heads=heads,
        nodes=nodes,
        focus=focus,
        points=point_sources,
        means=mean_sources,
        bars=bar_sources,
        renderers=renderers,
        views=views,
        unit=unit,
        x_axis=x_axis,
        y_axis=y_axis,
        heading=heading,
        key=key,
        talk=talk,
    )
    doc.js_on_event(
        DocumentReady,
        CustomJS(
            args=args,
            code="jovView.start(this_args)".replace("this_args", "{" + ", ".join(args) + "}"),
        ),
    )
    groups_box = Div(text="<b>Groups shown</b>", width=300)
    controls = column(views, unit, row(x_axis, y_axis), groups_box, shown, key, enlarged, width=390)
    return column(
        heading,
        row(plane, controls, sizing_mode="stretch_width"),
        talk,
        sizing_mode="stretch_width",
    )
