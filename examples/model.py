"""The example model: coded discourse in, a two-group network model out.

Reads examples/data/discourse.csv (one row per line of talk: group, speaker,
conversation, line, one 0/1 column per code, then the words said) and fits the model with
jov: the stanza window that the lagged covariance of the codes suggests,
every speaker's line weights scaled to unit length, a means rotation whose
first axis (MR1) runs from the "open" group's mean to the "guided" group's,
and the codes placed as nodes in the first two dimensions.

Run it with `./dev demo` (or `python examples/model.py --help`); it prints a
summary, writes a picture to examples/output/model.png and, beside it, the
interactive page examples/output/model.html (open it in a browser: click a
line of a network to read the talk behind it).
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import jov

HERE = Path(__file__).resolve().parent
DATA = HERE / "data" / "discourse.csv"
PICTURE = HERE / "output" / "model.png"
PAGE = PICTURE.with_suffix(".html")


def read(path: Path | str = DATA) -> jov.CodedLines:
    return jov.read_csv(
        path,
        units="speaker",
        conversation="conversation",
        order="line",
        metadata=["group"],
        text="utterance",
    )


def fit_model(lines: jov.CodedLines, window: int | None = None) -> jov.Model:
    """The model; without `window`, the one the lagged covariance suggests."""
    return jov.fit(lines, jov.MeansRotation("group"), window=window)


def plot(model: jov.Model, path: Path | str = PICTURE) -> Path:
    """Draw the model with jov.plot: each group's mean network with its
    speakers' points, and the difference network of the first pair of groups
    with both groups' points, on one width scale per kind of panel."""
    import jov.plot  # optional: pip install '.[plot]'

    return jov.plot.picture(model, path)


def page(model: jov.Model, path: Path | str = PAGE) -> Path:
    """The interactive page of the model (optional: pip install '.[view]')."""
    return model.to_html(path)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA, help="coded lines (CSV)")
    parser.add_argument("--window", type=int, help="stanza window (default: the suggested one)")
    parser.add_argument(
        "--picture", default=PICTURE, help="where to write the picture (.png, .svg or .pdf)"
    )
    parser.add_argument(
        "--page", help="where to write the interactive page (default: beside the picture, as .html)"
    )
    args = parser.parse_args(argv)

    model = fit_model(read(args.data), args.window)
    print(model.summary())
    try:
        path = plot(model, args.picture)
    except ImportError:
        print("No picture: matplotlib is missing (pip install '.[plot]').", file=sys.stderr)
        return 1
    print(f"\nPicture: {path}")
    try:
        written = page(model, args.page or Path(args.picture).with_suffix(".html"))
    except ImportError:
        print("No page: bokeh is missing (pip install '.[view]').", file=sys.stderr)
        return 1
    print(f"Page: {written}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
