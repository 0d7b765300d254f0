"""The example model: coded discourse in, a two-group network model out.

Reads examples/data/discourse.csv (one row per line of talk: group, speaker,
conversation, line, then one 0/1 column per code) and builds the model with
_libjov and NumPy alone:

1. `ccd_window` over the conversations suggests the stanza window: the lag
   by which the coupling between lines has fallen to half its peak.
2. `accumulate_stanza` turns each conversation's lines into connection rows
   with that moving window; each row counts for the line's speaker, and every
   speaker's summed line weights are scaled to unit length.
3. The speakers' points are the centred line weights, rotated by
   `means_rotation` between the two groups, so the first axis (MR1) runs from
   one group's mean to the other's.
4. `node_positions` places the codes in the first two dimensions, and
   `jov_correlation` of points against centroids measures the fit.

Run it with `./dev demo` (or `python examples/model.py --help`); it prints a
summary and writes a picture to examples/output/model.png. The functions are
importable, so other scripts (examples/permutation_test.py) reuse them.
"""
from __future__ import annotations

import argparse
import csv
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _libjov

HERE = Path(__file__).resolve().parent
DATA = HERE / "data" / "discourse.csv"
PICTURE = HERE / "output" / "model.png"
ID_COLUMNS = ["group", "speaker", "conversation", "line"]


@dataclass
class Discourse:
    """Coded lines grouped by conversation, with the speakers as units."""

    codes: list[str]  # code names, in column order
    speakers: list[str]  # the units, sorted
    groups: list[str]  # the two group names, sorted
    speaker_group: np.ndarray  # index into `groups` for every speaker
    conversations: list[str]
    lines: list[np.ndarray]  # per conversation: lines x codes, in line order
    said_by: list[np.ndarray]  # per conversation: the speaker index of each line


@dataclass
class Model:
    data: Discourse
    window: int  # stanza window used: the line and the window - 1 lines before it
    ccd: dict  # ccd_window's result
    weights: np.ndarray  # speakers x connections, each row of unit length
    points: np.ndarray  # speakers x dimensions, centred and rotated
    axes: list[str]  # the rotation's axis labels
    nodes: np.ndarray  # codes x 2
    centroids: np.ndarray  # speakers x 2
    fit: np.ndarray  # 2 x 3: correlation, lower and upper bound per dimension

    @property
    def variance_share(self) -> np.ndarray:
        """Each axis's share of the points' total variance."""
        variance = self.points.var(axis=0)
        return variance / variance.sum()

    def in_group(self, g: int) -> np.ndarray:
        return self.data.speaker_group == g

    def mean_network(self, g: int) -> np.ndarray:
        return self.weights[self.in_group(g)].mean(axis=0)


def read_discourse(path: Path | str = DATA) -> Discourse:
    """Read coded lines from a CSV file with the columns group, speaker,
    conversation, line and one numeric column per code."""
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        if header[:4] != ID_COLUMNS or len(header) < 6:
            raise ValueError(
                f"{path}: the columns must be {', '.join(ID_COLUMNS)}, then two or more codes"
            )
        rows = list(reader)
    codes = header[4:]
    speakers = sorted({row[1] for row in rows})
    group_of = {}
    for group, speaker, *_ in rows:
        if group_of.setdefault(speaker, group) != group:
            raise ValueError(f"{path}: speaker {speaker} is in two groups")
    groups = sorted(set(group_of.values()))
    if len(groups) != 2:
        raise ValueError(f"{path}: the model needs exactly two groups, found {len(groups)}")
    speaker_index = {s: i for i, s in enumerate(speakers)}

    by_conversation: dict[str, list[list[str]]] = {}
    for row in rows:
        by_conversation.setdefault(row[2], []).append(row)
    conversations = sorted(by_conversation)
    lines, said_by = [], []
    for name in conversations:
        part = sorted(by_conversation[name], key=lambda row: int(row[3]))
        lines.append(np.array([[float(v) for v in row[4:]] for row in part]))
        said_by.append(np.array([speaker_index[row[1]] for row in part]))
    return Discourse(
        codes=codes,
        speakers=speakers,
        groups=groups,
        speaker_group=np.array([groups.index(group_of[s]) for s in speakers]),
        conversations=conversations,
        lines=lines,
        said_by=said_by,
    )


def suggest_window(data: Discourse, max_window: int = 20) -> dict:
    """ccd_window over the conversations; its window_size is the suggested stanza."""
    return _libjov.ccd_window(data.lines, max_window=max_window)


def line_weights(data: Discourse, window: int) -> np.ndarray:
    """Each speaker's connection counts over a moving stanza of `window` lines
    (the line and the lines before it, within its conversation), scaled to
    unit length."""
    n_codes = len(data.codes)
    weights = np.zeros((len(data.speakers), n_codes * (n_codes - 1) // 2))
    for lines, said_by in zip(data.lines, data.said_by):
        connections = _libjov.accumulate_stanza(lines, window_back=window)
        np.add.at(weights, said_by, connections)
    length = np.linalg.norm(weights, axis=1, keepdims=True)
    return np.divide(weights, length, out=np.zeros_like(weights), where=length > 0)


def group_rotation(points: np.ndarray, in_first: np.ndarray) -> dict:
    """means_rotation between the units where `in_first` is true and the rest.

    MR1's sign is turned so that the first group lies on its positive side
    (the rotation's own sign is arbitrary), which makes the pictures and the
    statistics comparable from one fit to the next.
    """
    first = np.flatnonzero(in_first).tolist()
    second = np.flatnonzero(~in_first).tolist()
    result = _libjov.means_rotation(points, [(first, second)])
    rotation = result["rotation"]
    along = points @ rotation[:, 0]
    if along[first].mean() < along[second].mean():
        rotation[:, 0] = -rotation[:, 0]
    return {"rotation": rotation, "column_names": result["column_names"]}


def group_difference(centred: np.ndarray, in_first: np.ndarray) -> float:
    """Refit the means rotation for this grouping and return the difference of
    the two groups' mean positions on MR1 (first minus second)."""
    axis = group_rotation(centred, in_first)["rotation"][:, 0]
    along = centred @ axis
    return float(along[in_first].mean() - along[~in_first].mean())


def fit_model(data: Discourse, window: int | None = None) -> Model:
    """Build the model; without `window`, use the one ccd_window suggests."""
    ccd = suggest_window(data)
    if window is None:
        window = ccd["window_size"]
    weights = line_weights(data, window)
    centred = weights - weights.mean(axis=0)
    rotation = group_rotation(centred, data.speaker_group == 0)
    points = centred @ rotation["rotation"]
    placed = _libjov.node_positions(weights, points, 2)
    fit = _libjov.jov_correlation(points[:, :2], placed["centroids"])
    return Model(
        data=data,
        window=window,
        ccd=ccd,
        weights=weights,
        points=points,
        axes=rotation["column_names"],
        nodes=placed["nodes"],
        centroids=placed["centroids"],
        fit=fit,
    )


def summary(model: Model) -> str:
    data = model.data
    sizes = [int(model.in_group(g).sum()) for g in range(2)]
    n_lines = sum(len(lines) for lines in data.lines)
    share = model.variance_share
    out = [
        f"{len(data.speakers)} speakers ({sizes[0]} {data.groups[0]}, {sizes[1]} {data.groups[1]}), "
        f"{len(data.conversations)} conversations, {n_lines} lines, {len(data.codes)} codes",
        f"Stanza window: {model.window} lines (ccd_window: coupling peaks at lag "
        f"{model.ccd['peak_lag']} and has halved by lag {model.ccd['window_size']})",
        "",
        "axis   variance   fit r   95% interval",
    ]
    for d in range(2):
        r, lower, upper = model.fit[d]
        out.append(f"{model.axes[d]:<6} {share[d]:8.1%}   {r:5.3f}   [{lower:.3f}, {upper:.3f}]")
    rest = len(share) - 2
    out.append(f"the other {rest} axes together: {share[2:].sum():.1%} of the variance")
    out.append("")
    out.append(f"Group means on {model.axes[0]} (speakers' standard deviation):")
    for g, name in enumerate(data.groups):
        along = model.points[model.in_group(g), 0]
        out.append(f"  {name:<8} {along.mean():+.3f}  ({along.std(ddof=1):.3f})")
    return "\n".join(out)


GROUP_COLOURS = ["#d95f02", "#1b9e77"]


def plot(model: Model, path: Path | str = PICTURE) -> Path:
    """Draw the model into a PNG: each group's mean network, the difference
    network, the nodes, and the speakers' points with the group means."""
    from matplotlib.figure import Figure  # optional: pip install '.[demo]'

    data = model.data
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    nodes = model.nodes
    pairs = [(a, b) for b in range(1, len(data.codes)) for a in range(b)]
    means = [model.mean_network(g) for g in range(2)]
    difference = means[0] - means[1]
    widest = max(m.max() for m in means)

    # Points sit close to the middle of the nodes' spread; scale them up to it
    # so that both can be read in one picture.
    extent = np.abs(nodes).max()
    scale = 0.6 * extent / max(np.abs(model.points[:, :2]).max(), 1e-12)

    fig = Figure(figsize=(16, 6.4), layout="constrained")
    panels = fig.subplots(1, 3, sharex=True, sharey=True)
    titles = [f"{data.groups[0]}: mean network", f"{data.groups[1]}: mean network",
              f"difference: {data.groups[0]} minus {data.groups[1]}"]
    for panel, title in zip(panels, titles):
        panel.set_title(title)
        panel.set_aspect("equal")
        panel.axhline(0, color="0.85", lw=0.8, zorder=0)
        panel.axvline(0, color="0.85", lw=0.8, zorder=0)
        panel.set_xlabel(f"{model.axes[0]} ({model.variance_share[0]:.0%})")
    panels[0].set_ylabel(f"{model.axes[1]} ({model.variance_share[1]:.0%})")

    def edges(panel, values, top, colour_of):
        for (a, b), value in zip(pairs, values):
            if value == 0:
                continue
            panel.plot(nodes[[a, b], 0], nodes[[a, b], 1], color=colour_of(value),
                       lw=0.4 + 8 * abs(value) / top, alpha=0.45, solid_capstyle="round",
                       zorder=1)

    def speakers(panel, groups):
        for g in groups:
            xy = model.points[model.in_group(g), :2] * scale
            colour = GROUP_COLOURS[g]
            panel.scatter(xy[:, 0], xy[:, 1], s=30, color=colour, edgecolors="black",
                          linewidths=0.6, zorder=3, label=f"{data.groups[g]} speakers")
            mean = xy.mean(axis=0)
            half = 1.96 * xy.std(axis=0, ddof=1) / np.sqrt(len(xy))
            panel.errorbar(mean[0], mean[1], xerr=half[0], yerr=half[1], fmt="s",
                           ms=11, color=colour, mec="black", mew=1.2, capsize=4,
                           zorder=4, label=f"{data.groups[g]} mean (95% interval)")

    for g in range(2):
        edges(panels[g], means[g], widest, lambda v, g=g: GROUP_COLOURS[g])
        speakers(panels[g], [g])
    edges(panels[2], difference, np.abs(difference).max(),
          lambda v: GROUP_COLOURS[0] if v > 0 else GROUP_COLOURS[1])
    speakers(panels[2], [0, 1])

    for panel in panels:
        panel.scatter(nodes[:, 0], nodes[:, 1], s=70, color="black", zorder=5)
        for k, name in enumerate(data.codes):
            panel.annotate(name, nodes[k], xytext=(6, 6), textcoords="offset points",
                           fontsize=10, zorder=6)
    shown = np.vstack([nodes, model.points[:, :2] * scale])
    low, high = shown.min(axis=0), shown.max(axis=0)
    pad = 0.12 * (high - low).max()
    panels[0].set_xlim(low[0] - pad, high[0] + 2 * pad)  # room for the labels
    panels[0].set_ylim(low[1] - pad, high[1] + pad)
    handles, labels = panels[2].get_legend_handles_labels()
    fig.legend(handles, labels, loc="outside lower center", ncol=4)
    fig.suptitle(f"{len(data.speakers)} speakers, stanza window {model.window}; "
                 f"line width = connection weight; speakers' points scaled x{scale:.1f}")
    fig.savefig(path, dpi=100)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA, help="coded lines (CSV)")
    parser.add_argument("--window", type=int, help="stanza window (default: ccd_window's)")
    parser.add_argument("--picture", default=PICTURE, help="where to write the PNG")
    args = parser.parse_args(argv)

    model = fit_model(read_discourse(args.data), args.window)
    print(summary(model))
    try:
        path = plot(model, args.picture)
    except ImportError:
        print("No picture: matplotlib is missing (pip install '.[demo]').", file=sys.stderr)
        return 1
    print(f"\nPicture: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
