"""The pictures' layout on many generated models: nothing drawn covers a node,
a label, a mean, the inset, a key or a title, and nothing leaves the figure."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import jov
import jov.plot
from test_plot import CODES20 as NAMES

SLACK = 0.5  # pixels of touching that do not count as overlap


def generated(codes, groups, ordered, seed):
    """Three speakers a conversation, two conversations a group, each group with
    its own code rates."""
    rng = np.random.default_rng(seed)
    names = NAMES[:codes]
    rows = []
    for conversation in range(2 * groups):
        group = f"Room {conversation % groups + 1}"
        rates = rng.uniform(0.08, 0.4, codes)
        for line in range(36):
            speaker = f"{group}/{conversation}/{line % 3}"
            rows.append(
                [speaker, group, f"C{conversation}", line, *(rng.random(codes) < rates).astype(int)]
            )
    frame = pd.DataFrame(rows, columns=["speaker", "group", "talk", "line", *names])
    lines = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="talk", order="line", metadata=["group"]
    )
    return jov.fit(lines, jov.MeansRotation("group"), window=3, ordered=ordered)


CASES = [
    (3, 2, False, 0),
    (5, 3, True, 1),
    (7, 2, True, 2),
    (9, 3, False, 3),
    (12, 4, True, 4),
    (15, 2, True, 5),
    (20, 3, False, 6),
    (20, 4, False, 7),
]


@pytest.fixture(
    scope="module",
    params=CASES,
    ids=lambda c: f"{c[0]}codes-{c[1]}groups" + ("-ordered" if c[2] else ""),
)
def model(request):
    return generated(*request.param)


def overlap(a, b):
    return min(a.x1, b.x1) - max(a.x0, b.x0) > SLACK and min(a.y1, b.y1) - max(a.y0, b.y0) > SLACK


def inside(inner, outer):
    return (
        inner.x0 >= outer.x0 - SLACK
        and inner.x1 <= outer.x1 + SLACK
        and inner.y0 >= outer.y0 - SLACK
        and inner.y1 <= outer.y1 + SLACK
    )


def square(centre, r):
    from matplotlib.transforms import Bbox

    return Bbox.from_extents(centre[0] - r, centre[1] - r, centre[0] + r, centre[1] + r)


def check(fig):
    """Draw the figure and check every rule on every panel; returns the panels."""
    canvas = FigureCanvasAgg(fig)
    fig.draw_without_rendering()  # lays everything out as a drawing does, without pixels
    renderer = canvas.get_renderer()
    points = fig.dpi / 72
    page = fig.bbox
    panels = [ax for ax in fig.axes if any(isinstance(a, jov.plot.LabelLayout) for a in ax.artists)]
    assert panels
    keys, titles = [], []
    for ax in panels:
        layout = next(a for a in ax.artists if isinstance(a, jov.plot.LabelLayout))
        frame = ax.bbox
        anchors = ax.transData.transform(layout.anchors)
        nodes = [square(p, np.sqrt(jov.plot.NODE_SIZE) / 2 * points) for p in anchors]
        means = [square(p, 4.5 * points) for p in ax.transData.transform(layout.keep_clear)]
        labels = [t.get_window_extent(renderer) for t in layout.texts]
        names = [t.get_text() for t in layout.texts]
        inset = [child.get_tightbbox(renderer) for child in ax.child_axes]
        if ax.child_axes:
            zoom = ax.child_axes[0].viewLim.transformed(ax.transData)
            inset_rules = (
                [("node", b) for b in nodes]
                + [("mean", b) for b in means]
                + [("label", b) for b in labels]
                + [("enlarged area", zoom)]
            )
            assert inside(inset[0], frame), "inset outside its axes"
            for what, box in inset_rules:
                assert not overlap(inset[0], box), f"the inset covers a {what}"
        for k, box in enumerate(labels):
            assert inside(box, frame), f"label {names[k]} leaves its axes"
            for what, other in (
                [("label " + n, b) for n, b in zip(names[k + 1 :], labels[k + 1 :])]
                + [("node", b) for b in nodes]
                + [("mean", b) for b in means]
                + [("inset", b) for b in inset]
            ):
                assert not overlap(box, other), f"label {names[k]} overlaps a {what}"
            check_distinguishable(k, box, anchors, layout.leaders[k], ax, names[k])
        for head in [p for p in ax.patches if p.get_gid() == jov.plot.HEAD_GID]:
            extent = head.get_window_extent(renderer)
            assert max(extent.width, extent.height) >= 4 * points, "a head too small to read"
            for p, box in zip(anchors, nodes):
                far = np.hypot(*(anchors - p).T)
                if np.sort(far)[1] > 80 * points:  # heads of short arcs may touch
                    assert not overlap(extent, box), "an arrowhead covers a node"
        legend = ax.get_legend()
        if legend is not None:
            key = legend.get_window_extent(renderer)
            assert inside(key, page), "a key leaves the figure"
            assert not overlap(key, ax.xaxis.label.get_window_extent(renderer))
            keys.append((ax, key))
        titles.append(ax.title.get_window_extent(renderer))
        assert inside(titles[-1], page)
    extents = [ax.get_tightbbox(renderer) for ax in panels]
    for ax, key in keys:
        for other, extent in zip(panels, extents):
            if other is not ax:
                assert not overlap(key, extent), "a key overlaps another panel"
    if fig._suptitle is not None:
        top = fig._suptitle.get_window_extent(renderer)
        assert inside(top, page)
        for box in titles + [ax.bbox for ax in panels]:
            assert not overlap(top, box), "the figure title covers a panel"
    return panels


def check_distinguishable(k, box, anchors, leader, ax, name):
    """A label belongs visibly to its node: a leader line ends at it, or no
    other node (on another spot) lies as near to the label."""
    ends = leader.get_xydata()
    if len(ends):
        assert np.allclose(ax.transData.transform(ends[:1]), anchors[k], atol=1), name
        return
    near = np.clip(
        np.abs(anchors - [box.x0 / 2 + box.x1 / 2, box.y0 / 2 + box.y1 / 2])
        - [box.width / 2, box.height / 2],
        0,
        None,
    )
    reach = np.hypot(*near.T)
    elsewhere = np.hypot(*(anchors - anchors[k]).T) > 1
    assert not (reach[elsewhere] <= reach[k]).any(), f"label {name} is nearer another node"


def test_overview(model):
    fig = jov.plot.overview(model)
    panels = check(fig)
    groups = sorted(set(model.units["group"].astype(str)))
    titles = [ax.get_title() for ax in panels]
    # every group has its panel; the difference names its pair
    assert titles[:-1] == [f"{g}: mean network" for g in groups]
    a, b = model.group_pairs[0]
    assert titles[-1] == f"difference: {a} minus {b}"
    # one width scale for the group panels
    tops = {ax.get_legend().get_texts()[1].get_text() for ax in panels[:-1]}
    assert len(tops) == 1
    for dpi in (50, 300):  # laid out again at every drawing
        fig.set_dpi(dpi)
        check(fig)


def test_the_users_own_grid_of_subplots(model):
    fig = Figure(figsize=(12, 11))  # no layout engine of its own
    axes = fig.subplots(2, 2).ravel()
    a, b = model.group_pairs[0]
    jov.plot.network(model, group=a, ax=axes[0], points=True)
    jov.plot.network(model, group=b, ax=axes[1])
    jov.plot.network(model, groups=(a, b), ax=axes[2], points=True)
    jov.plot.points(model, ax=axes[3])
    check(fig)
    # the two group panels share one scale: the larger of their own widest weights
    labels = model.units["group"].astype(str)
    own = [float(model.line_weights[(labels == g).to_numpy()].mean().abs().max()) for g in (a, b)]
    for ax in axes[:2]:
        assert ax.get_legend().get_texts()[1].get_text() == f"{max(own):.2g}"


class Moved:
    """A model whose nodes are moved: each name in `onto` to the node of its value,
    plus `by`."""

    def __init__(self, model, onto, by):
        self.model = model
        self.nodes = model.nodes.copy()
        for code, target in onto.items():
            self.nodes.loc[code] = self.nodes.loc[target].to_numpy() + by

    def __getattr__(self, name):
        return getattr(self.model, name)


@pytest.mark.parametrize("by", [0.0, 0.01, 0.05], ids=["same spot", "a hair apart", "close"])
def test_nodes_that_nearly_coincide_keep_labels_apart_and_their_own(by):
    model = generated(8, 2, False, 8)
    moved = Moved(model, {NAMES[1]: NAMES[0], NAMES[3]: NAMES[2]}, by)
    for fig in (jov.plot.network(moved, group="Room 1", points=True), jov.plot.overview(moved)):
        check(fig)


def test_a_given_max_weight_is_kept():
    two = generated(6, 2, False, 9)
    fig = Figure(figsize=(12, 6))
    left, right = fig.subplots(1, 2)
    jov.plot.network(two, group="Room 1", ax=left, max_weight=2.0)
    jov.plot.network(two, group="Room 2", ax=right)
    assert left.get_legend().get_texts()[1].get_text() == "2"
    assert right.get_legend().get_texts()[1].get_text() != "2"
