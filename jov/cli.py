"""The command line: python -m jov fit DATA.csv --units ... --out DIR"""
from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path
from typing import Any, NoReturn

from .cluster import scheduler
from .corpus import read_lines
from .errors import JovError
from .fit import fit
from .rotations import SVD, GeneralizedMeansRotation, MeansRotation, Rotation

DESCRIPTION = """\
Fit a network model to coded lines in a CSV file (one row per line, a header
row, one column of numbers >= 0 per code), print its summary and, with --out,
save it as a folder of CSV tables and a JSON file of settings. A Parquet
file or dataset folder is summed per unit on Dask (--scheduler: a running
cluster; else this machine) and needs --window."""

EPILOG = """\
example:
  python -m jov fit examples/data/discourse.csv --units speaker \\
      --conversation conversation --order line --groups group --out model

The rotation: with --groups, a means rotation between the groups (MR1 runs
from the second group's mean to the first's, in sorted order; three or more
groups give one axis per pair of neighbours in sorted order); with --target,
a generalized means rotation (GMR1) for that column, adjusted for the
--covariates; otherwise SVD axes. Column lists are comma separated."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # one line, not the usage block
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def _columns(text: str) -> list[str]:
    return [c.strip() for c in text.split(",") if c.strip()]


def _window(text: str) -> int | str:
    if text == "conversation":
        return text
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number >= 1 or \"conversation\", "
                                         f"not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, not {value}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be >= 0, not {value}")
    return value


def _picture(text: str) -> Path:
    """The --picture path, its format checked before any work (without
    matplotlib, drawing it says so later)."""
    try:
        from .plot import picture_format
    except ImportError:
        return Path(text)
    try:
        picture_format(Path(text))
    except JovError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return Path(text)


def parser() -> argparse.ArgumentParser:
    top = Parser(prog="python -m jov", description="Network models of coded discourse.")
    commands = top.add_subparsers(dest="command", required=True, parser_class=Parser)
    p = commands.add_parser("fit", help="fit a model to a CSV file of coded lines",
                            description=DESCRIPTION, epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("data", type=Path,
                   help="the CSV file, or Parquet file or dataset, of coded lines")
    p.add_argument("--units", required=True, type=_columns, metavar="COLUMNS",
                   help="the column(s) naming each line's unit, e.g. speaker or class,speaker")
    p.add_argument("--conversation", required=True, type=_columns, metavar="COLUMNS",
                   help="the column(s) naming each line's conversation")
    p.add_argument("--order", metavar="COLUMN",
                   help="the column putting lines in time order (default: the file's order)")
    p.add_argument("--codes", type=_columns, metavar="COLUMNS",
                   help="the code columns (default: every column not named by another option "
                        "that holds numbers)")
    p.add_argument("--metadata", type=_columns, metavar="COLUMNS",
                   help="unit columns to keep in the tables (default: every column holding "
                        "one value per unit)")
    p.add_argument("--groups", metavar="COLUMN", help="the unit column holding the groups")
    p.add_argument("--target", metavar="COLUMN",
                   help="generalized means rotation for this unit column")
    p.add_argument("--covariates", type=_columns, default=[], metavar="COLUMNS",
                   help="covariates of --target (numeric, or categorical: one-hot)")
    p.add_argument("--window", type=_window, metavar="N",
                   help="lines back that a line connects with, the line included, or "
                        "'conversation' (default: the suggestion of the lagged covariance)")
    p.add_argument("--forward", type=_count, default=0, metavar="M",
                   help="lines after a line that it connects with (default 0)")
    p.add_argument("--ordered", action="store_true",
                   help="directed connections: earlier lines (ground) > the line (response)")
    p.add_argument("--counts", action="store_true",
                   help="count co-occurrences in a window instead of at most one per line")
    p.add_argument("--no-scale", action="store_true",
                   help="keep the summed line weights instead of scaling units to length 1")
    p.add_argument("--dims", type=_count, default=2, metavar="D",
                   help="node dimensions (default 2)")
    p.add_argument("--keep-unused-codes", action="store_true",
                   help="keep codes that never occur (default: leave them out, with a warning)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="sum a Parquet dataset on the Dask scheduler at this address, "
                        "e.g. tcp://host:8786")
    p.add_argument("--out", type=Path, metavar="DIR", help="save the model into this folder")
    p.add_argument("--picture", type=_picture, metavar="PATH",
                   help="draw the model into this file, PNG, SVG or PDF by its extension "
                        "(needs matplotlib: pip install '.[plot]')")
    return top


def draw_picture(model: Any, path: Path) -> None:
    """The --picture hook: the drawing comes from jov.plot."""
    from . import plot

    plot.picture(model, path)


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    metadata = args.metadata
    if metadata is not None:
        metadata += [c for c in [args.groups, args.target, *args.covariates]
                     if c and c not in metadata]
    rotation: Rotation
    if args.target:
        rotation = GeneralizedMeansRotation(args.target, tuple(args.covariates))
    elif args.groups:
        rotation = MeansRotation(args.groups)
    else:
        rotation = SVD()
    codes = args.codes
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with scheduler(args.scheduler, "fit"):
                lines = read_lines(args.data, units=args.units, conversation=args.conversation,
                                   order=args.order, codes=codes, metadata=metadata,
                                   drop_unused_codes=not args.keep_unused_codes)
                model = fit(lines, rotation, window=args.window, forward=args.forward,
                            ordered=args.ordered, binary=not args.counts,
                            scale=not args.no_scale, dims=args.dims)
        except JovError as e:
            _report(caught)
            print(f"jov: {e}", file=sys.stderr)
            return 2
    _report(caught)
    print(model.summary())
    if args.out:
        try:
            model.save(args.out)
        except (JovError, OSError) as e:
            print(f"jov: {e}", file=sys.stderr)
            return 2
        print(f"\nSaved: {args.out}/ (model.json and the tables as CSV)")
    if args.picture:
        try:
            draw_picture(model, args.picture)
        except ImportError as e:
            print(f"jov: no picture: {e}", file=sys.stderr)
            return 1
        print(f"Picture: {args.picture}")
    return 0


def _report(caught: list[warnings.WarningMessage]) -> None:
    for w in caught:
        print(f"jov: warning: {w.message}", file=sys.stderr)
