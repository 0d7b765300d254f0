"""The example model: coded discourse in, a two-group network model out.

Reads examples/data/discourse.csv (one row per line of talk: group, speaker,
conversation, line, then one 0/1 column per code) and fits the model with
jov: the stanza window that the lagged covariance of the codes suggests,
every speaker's line weights scaled to unit length, a means rotation whose
first axis (MR1) runs from the "open" group's mean to the "guided" group's,
and the codes placed as nodes in the first two dimensions.

Run it with `./dev demo` (or `python examples/model.py --help`); it prints a
summary and writes a picture to examples/output/model.png.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

import jov

HERE = Path(__file__).resolve().parent
DATA = HERE / "data" / "discourse.csv"
PICTURE = HERE / "output" / "model.png"


def read(path: Path | str = DATA) -> jov.CodedLines:
    return jov.read_csv(path, units="speaker", conversation="conversation", order="line",
                        metadata=["group"])


def fit_model(lines: jov.CodedLines, window: int | None = None) -> jov.Model:
    """The model; without `window`, the one the lagged covariance suggests."""
    return jov.fit(lines, jov.MeansRotation("group"), window=window)


GROUP_COLOURS = ["#d95f02", "#1b9e77"]


def plot(model: jov.Model, path: Path | str = PICTURE) -> Path:
    """Draw the model into a PNG: each group's mean network, the difference
    network, the nodes, and the speakers' points with the group means."""
    from matplotlib.figure import Figure  # optional: pip install '.[demo]'

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    nodes = model.nodes.to_numpy()
    codes = model.codes
    pairs = [(codes.index(a), codes.index(b)) for a, b in
             model.connections[["from", "to"]].itertuples(index=False)]
    names = list(model.mean_networks.index)
    means = [model.mean_networks.loc[g].to_numpy() for g in names]
    difference = means[0] - means[1]
    widest = max(m.max() for m in means)
    points = model.points.to_numpy()
    in_group = [(model.groups == g).to_numpy() for g in names]
    share = model.variance["share"].to_numpy()

    # Points sit close to the middle of the nodes' spread; scale them up to it
    # so that both can be read in one picture.
    extent = np.abs(nodes).max()
    scale = 0.6 * extent / max(np.abs(points[:, :2]).max(), 1e-12)

    fig = Figure(figsize=(16, 6.4), layout="constrained")
    panels = fig.subplots(1, 3, sharex=True, sharey=True)
    titles = [f"{names[0]}: mean network", f"{names[1]}: mean network",
              f"difference: {names[0]} minus {names[1]}"]
    for panel, title in zip(panels, titles):
        panel.set_title(title)
        panel.set_aspect("equal")
        panel.axhline(0, color="0.85", lw=0.8, zorder=0)
        panel.axvline(0, color="0.85", lw=0.8, zorder=0)
        panel.set_xlabel(f"{model.axes[0]} ({share[0]:.0%})")
    panels[0].set_ylabel(f"{model.axes[1]} ({share[1]:.0%})")

    def edges(panel, values, top, colour_of):
        for (a, b), value in zip(pairs, values):
            if value == 0:
                continue
            panel.plot(nodes[[a, b], 0], nodes[[a, b], 1], color=colour_of(value),
                       lw=0.4 + 8 * abs(value) / top, alpha=0.45, solid_capstyle="round",
                       zorder=1)

    def speakers(panel, groups):
        for g in groups:
            xy = points[in_group[g], :2] * scale
            colour = GROUP_COLOURS[g]
            panel.scatter(xy[:, 0], xy[:, 1], s=30, color=colour, edgecolors="black",
                          linewidths=0.6, zorder=3, label=f"{names[g]} speakers")
            mean = xy.mean(axis=0)
            half = 1.96 * xy.std(axis=0, ddof=1) / np.sqrt(len(xy))
            panel.errorbar(mean[0], mean[1], xerr=half[0], yerr=half[1], fmt="s",
                           ms=11, color=colour, mec="black", mew=1.2, capsize=4,
                           zorder=4, label=f"{names[g]} mean (95% interval)")

    for g in range(2):
        edges(panels[g], means[g], widest, lambda v, g=g: GROUP_COLOURS[g])
        speakers(panels[g], [g])
    edges(panels[2], difference, np.abs(difference).max(),
          lambda v: GROUP_COLOURS[0] if v > 0 else GROUP_COLOURS[1])
    speakers(panels[2], [0, 1])

    for panel in panels:
        panel.scatter(nodes[:, 0], nodes[:, 1], s=70, color="black", zorder=5)
        for k, name in enumerate(codes):
            panel.annotate(name, nodes[k], xytext=(6, 6), textcoords="offset points",
                           fontsize=10, zorder=6)
    shown = np.vstack([nodes, points[:, :2] * scale])
    low, high = shown.min(axis=0), shown.max(axis=0)
    pad = 0.12 * (high - low).max()
    panels[0].set_xlim(low[0] - pad, high[0] + 2 * pad)  # room for the labels
    panels[0].set_ylim(low[1] - pad, high[1] + pad)
    handles, labels = panels[2].get_legend_handles_labels()
    fig.legend(handles, labels, loc="outside lower center", ncol=4)
    fig.suptitle(f"{len(points)} speakers, stanza window {model.window}; "
                 f"line width = connection weight; speakers' points scaled x{scale:.1f}")
    fig.savefig(path, dpi=100)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA, help="coded lines (CSV)")
    parser.add_argument("--window", type=int, help="stanza window (default: the suggested one)")
    parser.add_argument("--picture", default=PICTURE, help="where to write the PNG")
    args = parser.parse_args(argv)

    model = fit_model(read(args.data), args.window)
    print(model.summary())
    try:
        path = plot(model, args.picture)
    except ImportError:
        print("No picture: matplotlib is missing (pip install '.[demo]').", file=sys.stderr)
        return 1
    print(f"\nPicture: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
