"""Pictures of a model: every function renders, labels stay apart and inside."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import jov
import jov.plot

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "examples" / "data" / "discourse.csv"
MAGIC = {"png": b"\x89PNG\r\n\x1a\n", "svg": b"<?xml", "pdf": b"%PDF"}


def sample_model(ordered=False):
    lines = jov.read_csv(
        DATA, units="speaker", conversation="conversation", order="line", metadata=["group"]
    )
    return jov.fit(lines, jov.MeansRotation("group"), window=3, ordered=ordered)


@pytest.fixture(scope="module")
def model():
    return sample_model()


def labels_of(ax):
    return [t for t in ax.texts if t.get_gid() == jov.plot.LABEL_GID]


def check_labels(fig):
    """Every axes' code labels: no two boxes overlap, none leaves its axes."""
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    checked = 0
    for ax in fig.get_axes():
        texts = labels_of(ax)
        boxes = [t.get_window_extent(renderer) for t in texts]
        frame = ax.get_window_extent(renderer)
        for k, box in enumerate(boxes):
            assert frame.x0 <= box.x0 and box.x1 <= frame.x1, texts[k].get_text()
            assert frame.y0 <= box.y0 and box.y1 <= frame.y1, texts[k].get_text()
            for other in boxes[k + 1 :]:
                assert not box.overlaps(other), (texts[k].get_text(), boxes, other)
        checked += len(texts)
    return checked


def test_import_jov_does_not_load_matplotlib_until_jov_plot_is_used():
    code = (
        "import sys, jov; jov.fit; jov.compare_groups; jov.permutation_test; "
        "assert 'matplotlib' not in sys.modules, 'loaded'; "
        "jov.plot.network; assert 'matplotlib' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "draw",
    [
        lambda m: jov.plot.network(m),
        lambda m: jov.plot.network(m, unit="S01"),
        lambda m: jov.plot.network(m, group="guided", points=True),
        lambda m: jov.plot.network(m, groups=("guided", "open"), points=True),
        lambda m: jov.plot.points(m),
        lambda m: jov.plot.overview(m),
    ],
    ids=["all", "unit", "group", "difference", "points", "overview"],
)
def test_every_picture_renders(model, tmp_path, draw):
    from matplotlib.image import imread

    fig = draw(model)
    assert isinstance(fig, Figure)
    path = tmp_path / "picture.png"
    fig.savefig(path)
    assert path.read_bytes().startswith(MAGIC["png"])
    image = imread(path)
    assert image.shape[0] > 300 and image.shape[1] > 300
    assert image[..., :3].std() > 0.05  # not blank
    assert check_labels(fig) >= len(model.codes)


@pytest.mark.parametrize("kind", ["png", "svg", "pdf", "PDF"])
def test_picture_writes_the_format_of_its_extension(model, tmp_path, kind):
    path = jov.plot.picture(model, tmp_path / "out" / f"model.{kind}")
    assert path.read_bytes().startswith(MAGIC[kind.lower()])


def test_drawing_onto_a_given_axes(model):
    fig = Figure(layout="constrained")
    left, right = fig.subplots(1, 2)
    assert jov.plot.network(model, groups=("open", "guided"), ax=right) is fig
    assert jov.plot.points(model, ax=left, groups=["open"]) is fig
    assert not left.get_title() == "" and right.get_title() == "difference: open minus guided"
    assert check_labels(fig) == 2 * len(model.codes)


def test_marks_follow_the_model(model):
    fig = jov.plot.network(model, groups=("guided", "open"), points=True)
    ax = fig.axes[0]
    difference = model.network_difference("guided", "open")
    shown = difference[(difference != 0)]
    lines = [
        ln
        for ln in ax.lines
        if ln.get_linewidth() > 0
        and len(ln.get_xdata()) == 2
        and ln.get_gid() is None
        and ln.get_color() != "0.88"
    ]
    assert len(lines) == len(shown)
    # the widest line is the largest difference, in the colour of the group it favours
    widest = max(lines, key=lambda ln: ln.get_linewidth())
    a, b = model.connections.loc[shown.abs().idxmax(), ["from", "to"]]
    ends = {tuple(np.round(p, 9)) for p in model.nodes.loc[[a, b]].to_numpy()}
    assert {tuple(np.round(p, 9)) for p in widest.get_xydata()} == ends
    colour = jov.plot.GROUP_COLOURS[0 if shown[shown.abs().idxmax()] > 0 else 1]
    assert widest.get_color() == colour
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "stronger in guided" in legend and "stronger in open" in legend
    assert "guided mean (95% interval)" in legend
    # axis labels carry the variance shares; points are unscaled, enlarged in an inset
    share = model.variance.loc["MR1", "share"]
    assert ax.get_xlabel() == f"MR1 ({share:.1%} of the variance)"
    from matplotlib.collections import PathCollection

    offsets = np.vstack([c.get_offsets() for c in ax.collections if isinstance(c, PathCollection)])
    assert np.isin(model.points["MR1"].to_numpy(), offsets[:, 0]).all()
    assert len(ax.child_axes) == 1


def test_no_inset_when_the_points_are_spread_like_the_nodes(model):
    from types import SimpleNamespace

    wide = SimpleNamespace(
        **{
            name: getattr(model, name)
            for name in ("codes", "axes", "dims", "nodes", "variance", "group_column")
        }
    )
    wide.units = model.units.copy()
    wide.units[model.axes] *= 8  # points that reach the nodes
    wide.points = wide.units[model.axes]
    assert jov.plot.points(wide).axes[0].child_axes == []
    assert len(jov.plot.points(model).axes[0].child_axes) == 1


def test_ordered_models_draw_arrows():
    from matplotlib.patches import FancyArrowPatch

    ordered = sample_model(ordered=True)
    fig = jov.plot.network(ordered, group="open")
    ax = fig.axes[0]
    arrows = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    heads = [p for p in arrows if p.get_gid() == jov.plot.HEAD_GID]
    weights = ordered.mean_networks.loc["open"]
    ends = ordered.connections.loc[weights.index]
    shown = int(((weights != 0) & (ends["from"] != ends["to"])).sum())
    assert len(arrows) - len(heads) == len(heads) == shown  # a curve and its head each
    assert "arrow: ground to response" in [t.get_text() for t in ax.get_legend().get_texts()]
    check_labels(fig)


CODES20 = [
    "Question",
    "Idea",
    "Claim",
    "Evidence",
    "Plan",
    "Check",
    "Agree",
    "Disagree",
    "Counterexample",
    "Summary",
    "Joke",
    "Repair",
    "Clarification",
    "Example",
    "Definition",
    "Procedure",
    "Estimate",
    "Reflection",
    "Off task",
    "Praise",
]


@pytest.fixture(scope="module")
def model20():
    rng = np.random.default_rng(4)
    rows = []
    for c in range(8):
        speakers = [f"S{s:02d}" for s in rng.choice(30, size=5, replace=False)]
        for line in range(120):
            s = speakers[line % 5]
            rows.append(
                [
                    s,
                    "A" if int(s[1:]) < 15 else "B",
                    f"C{c}",
                    line,
                    *(rng.random(20) < 0.12).astype(int),
                ]
            )
    frame = pd.DataFrame(rows, columns=["speaker", "group", "talk", "line", *CODES20])
    lines = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="talk", order="line", metadata=["group"]
    )
    return jov.fit(lines, jov.MeansRotation("group"), window=4)


@pytest.mark.parametrize(
    "draw",
    [
        lambda m: jov.plot.network(m, groups=("A", "B"), points=True),
        lambda m: jov.plot.overview(m),
    ],
    ids=["network", "overview"],
)
def test_twenty_labels_neither_overlap_nor_leave_the_axes(model20, draw):
    assert len(model20.codes) == 20
    fig = draw(model20)
    assert check_labels(fig) % 20 == 0
    for dpi in (50, 200):  # laid out again at every drawing
        fig.set_dpi(dpi)
        check_labels(fig)


def test_label_placement_spreads_labels_from_one_spot():
    anchors = np.full((20, 2), 200.0)
    sizes = np.tile([60.0, 14.0], (20, 1))
    centres, done = jov.plot.place_labels(anchors, sizes, (0, 0, 400, 400), np.empty((0, 4)))
    assert done
    low, high = centres - sizes / 2, centres + sizes / 2
    assert (low >= 0).all() and (high <= 400).all()
    apart = ((low[:, None] >= high[None]) | (high[:, None] <= low[None])).any(axis=2)
    np.fill_diagonal(apart, True)
    assert apart.all()


@pytest.mark.parametrize(
    "call, match",
    [
        (
            lambda m: jov.plot.network(m, unit="S01", group="open"),
            "network: give one of unit, group and groups, not unit and group",
        ),
        (lambda m: jov.plot.network(m, unit="nobody"), "network: no unit 'nobody' in the model"),
        (lambda m: jov.plot.network(m, group="closed"), "network: no group 'closed'"),
        (
            lambda m: jov.plot.network(m, groups=("open",)),
            "network: groups must be two group names",
        ),
        (
            lambda m: jov.plot.points(m, x="SVD3"),
            "points: 'SVD3' is not a node axis; the node axes are MR1, SVD2",
        ),
        (lambda m: jov.plot.points(m, x="SVD2"), "points: x and y are both 'SVD2'"),
        (
            lambda m: jov.plot.picture(m, "model.jpg"),
            r"picture: model.jpg must end in \.png, "
            r"\.svg or \.pdf",
        ),
    ],
)
def test_bad_requests(model, call, match):
    with pytest.raises(jov.JovError, match=match):
        call(model)


def test_command_line_writes_the_picture_by_its_extension(tmp_path, capsys):
    from jov.cli import main

    base = [
        str(DATA),
        "--units",
        "speaker",
        "--conversation",
        "conversation",
        "--order",
        "line",
        "--groups",
        "group",
    ]
    assert main(["fit", *base, "--picture", str(tmp_path / "m.svg")]) == 0
    assert (tmp_path / "m.svg").read_bytes().startswith(MAGIC["svg"])
    with pytest.raises(SystemExit) as stop:
        main(["fit", *base, "--picture", str(tmp_path / "m.gif")])
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "must end in .png, .svg or .pdf" in err
