"""The command line: python -m jov fit DATA.csv --units ... --out DIR"""

from __future__ import annotations

import argparse
import sys
import textwrap
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any, NoReturn

from .cluster import scheduler
from .corpus import LazyLines, is_parquet, read_parquet
from .data import CodedLines
from .errors import CLI_SPELLING, JovError, message, spelling
from .fit import fit
from .model import load
from .reading import read_csv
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


def _whole(text: str, minimum: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(message("cli_count", value=text)) from None
    if value < minimum:
        raise argparse.ArgumentTypeError(message("cli_at_least", minimum=minimum, value=value))
    return value


def _window(text: str) -> int | str:
    if text == "conversation":
        return text
    if not text.strip().lstrip("+-").isdigit():
        raise argparse.ArgumentTypeError(message("cli_window", value=text))
    return _whole(text, 1)


def _count(text: str) -> int:
    return _whole(text, 0)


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
    """The command line's parser: one subcommand per entry of SUBCOMMANDS,
    each of which sets the function that runs it (`args.run`)."""
    top = Parser(prog="python -m jov", description="Network models of coded discourse.")
    commands = top.add_subparsers(dest="command", required=True, parser_class=Parser)
    for add in SUBCOMMANDS:
        add(commands)
    return top


def add_fit(commands: Any) -> None:
    """The `fit` subcommand's options."""
    p = commands.add_parser(
        "fit",
        help="fit a model to a CSV file of coded lines",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.set_defaults(run=run_fit)
    p.add_argument(
        "data", type=Path, help="the CSV file, or Parquet file or dataset, of coded lines"
    )
    p.add_argument(
        "--units",
        required=True,
        type=_columns,
        metavar="COLUMNS",
        help="the column(s) naming each line's unit, e.g. speaker or class,speaker",
    )
    p.add_argument(
        "--conversation",
        required=True,
        type=_columns,
        metavar="COLUMNS",
        help="the column(s) naming each line's conversation",
    )
    p.add_argument(
        "--order",
        metavar="COLUMN",
        help="the column putting lines in time order (default: the file's order)",
    )
    p.add_argument(
        "--codes",
        type=_columns,
        metavar="COLUMNS",
        help="the code columns (default: every column not named by another option "
        "that holds numbers)",
    )
    p.add_argument(
        "--metadata",
        type=_columns,
        metavar="COLUMNS",
        help="unit columns to keep in the tables (default: every column holding "
        "one value per unit)",
    )
    p.add_argument("--groups", metavar="COLUMN", help="the unit column holding the groups")
    p.add_argument(
        "--target", metavar="COLUMN", help="generalized means rotation for this unit column"
    )
    p.add_argument(
        "--covariates",
        type=_columns,
        default=[],
        metavar="COLUMNS",
        help="covariates of --target (numeric, or categorical: one-hot)",
    )
    p.add_argument(
        "--window",
        type=_window,
        metavar="N",
        help="lines back that a line connects with, the line included, or "
        "'conversation' (default: the suggestion of the lagged covariance)",
    )
    p.add_argument(
        "--forward",
        type=_count,
        default=0,
        metavar="M",
        help="lines after a line that it connects with (default 0)",
    )
    p.add_argument(
        "--ordered",
        action="store_true",
        help="directed connections: earlier lines (ground) > the line (response)",
    )
    p.add_argument(
        "--counts",
        action="store_true",
        help="count co-occurrences in a window instead of at most one per line",
    )
    p.add_argument(
        "--no-scale",
        action="store_true",
        help="keep the summed line weights instead of scaling units to length 1",
    )
    p.add_argument(
        "--dims", type=_count, default=2, metavar="D", help="node dimensions (default 2)"
    )
    p.add_argument(
        "--sep",
        default=",",
        metavar="CHAR",
        help='the character between cells (default ","; ";" or a tab)',
    )
    p.add_argument(
        "--decimal",
        default=".",
        metavar="CHAR",
        help='the decimal mark of numbers (default "."; "," for 67,9)',
    )
    p.add_argument(
        "--keep-unused-codes",
        action="store_true",
        help="keep codes that never occur (default: leave them out, with a warning)",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="sum a Parquet dataset on the Dask scheduler at this address, e.g. tcp://host:8786",
    )
    p.add_argument("--out", type=Path, metavar="DIR", help="save the model into this folder")
    p.add_argument(
        "--picture",
        type=_picture,
        metavar="PATH",
        help="draw the model into this file, PNG, SVG or PDF by its extension "
        "(needs matplotlib: pip install '.[plot]')",
    )
    p.add_argument(
        "--text",
        type=_columns,
        metavar="COLUMNS",
        help="the column(s) holding the words of each line; the saved model then "
        "keeps its lines and words, for 'python -m jov lines'",
    )
    p.add_argument(
        "--html",
        type=Path,
        metavar="PATH",
        help="write the model as one interactive HTML page (needs bokeh: pip install '.[view]')",
    )


def draw_picture(model: Any, path: Path) -> None:
    """The --picture hook: the drawing comes from jov.plot."""
    from . import plot

    plot.picture(model, path)


def say(text: str) -> None:
    """One line of the command's own on standard error."""
    print(f"jov: {text}", file=sys.stderr)


def run_fit(args: argparse.Namespace) -> int:
    """Run `fit`: read, fit, print the summary, save and draw as asked."""
    metadata = args.metadata
    if metadata is not None:
        metadata += [
            c for c in [args.groups, args.target, *args.covariates] if c and c not in metadata
        ]
    rotation: Rotation
    if args.target:
        rotation = GeneralizedMeansRotation(args.target, tuple(args.covariates))
    elif args.groups:
        rotation = MeansRotation(args.groups)
    else:
        rotation = SVD()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            columns = dict(
                units=args.units,
                conversation=args.conversation,
                order=args.order,
                codes=args.codes,
                metadata=metadata,
                drop_unused_codes=not args.keep_unused_codes,
                text=args.text,
            )
            with scheduler(args.scheduler, "fit"):  # a Parquet dataset is summed on Dask
                lines: CodedLines | LazyLines = (
                    read_parquet(str(args.data), **columns)
                    if is_parquet(args.data)
                    else read_csv(
                        args.data,
                        **columns,
                        sep=args.sep.replace("\\t", "\t"),
                        decimal=args.decimal,
                    )
                )
                model = fit(
                    lines,
                    rotation,
                    window=args.window,
                    forward=args.forward,
                    ordered=args.ordered,
                    binary=not args.counts,
                    scale=not args.no_scale,
                    dims=args.dims,
                )
        except JovError as e:
            _report(caught)
            say(str(e))
            return 2
    _report(caught)
    print(f"Columns: {lines.describe_columns()}")
    print(model.summary())
    if args.out:
        try:
            model.save(args.out, lines=args.text is not None)
        except (JovError, OSError) as e:
            say(str(e))
            return 2
        print("\n" + message("cli_saved", path=args.out))
    if args.picture:
        try:
            draw_picture(model, args.picture)
        except ImportError as e:
            say(message("cli_no_picture", detail=e))
            return 1
        print(message("cli_picture", path=args.picture))
    if args.html:
        try:
            model.to_html(args.html)
        except ImportError as e:
            say(message("cli_no_page", detail=e))
            return 1
        except (JovError, OSError) as e:
            say(str(e))
            return 2
        print(message("cli_page", path=args.html))
    return 0


# Each subcommand: the function that adds its parser (and sets its `run`).
SUBCOMMANDS: list[Callable[[Any], None]] = [add_fit]  # add_lines joins below


def main(argv: list[str] | None = None) -> int:
    """Run the command line; returns the exit status (130 after Ctrl-C,
    with one line saying so)."""
    try:
        args = parser().parse_args(argv)
        with spelling(**CLI_SPELLING):
            status: int = args.run(args)
        return status
    except KeyboardInterrupt:
        say(message("interrupted"))
        return 130


def _report(caught: list[warnings.WarningMessage]) -> None:
    for w in caught:
        say(f"warning: {w.message}")


# -- python -m jov lines: the talk behind a connection ------------------------

LINES_DESCRIPTION = """\
Print the windows of talk behind one connection of a saved model (saved with
its lines: fit --text, or save(path, lines=True)): each window's line, unit
and weight, then the lines that make the connection, who said them, the
connection's codes each carries in brackets, and their words."""


def add_lines(commands: Any) -> None:
    """The `lines` subcommand's options."""
    p = commands.add_parser(
        "lines",
        help="print the talk behind a connection of a saved model",
        description=LINES_DESCRIPTION,
    )
    p.add_argument("model", type=Path, help="the saved model's folder")
    p.add_argument("--connection", required=True, help='e.g. "Claim & Evidence"')
    p.add_argument("--unit", help="one unit (several label columns joined by ' / ')")
    p.add_argument("--group", help="the units of one group")
    p.add_argument("--limit", type=_count, metavar="N", help="print the first N windows only")
    p.set_defaults(run=run_lines)


def run_lines(args: argparse.Namespace) -> int:
    """Run `lines`: load the model and print the windows behind the connection."""
    try:
        model = load(args.model)
        unit: Any = args.unit
        if unit is not None and model.units.index.nlevels > 1:
            unit = tuple(unit.split(" / "))
        rows = model.lines_behind(args.connection, unit=unit, group=args.group)
    except JovError as e:
        say(str(e))
        return 2
    whose = (
        f" for unit {args.unit}"
        if args.unit is not None
        else f" in group {args.group}"
        if args.group is not None
        else ""
    )
    print(
        message(
            "cli_lines_head",
            connection=args.connection,
            whose=whose,
            count=len(rows),
            weight=f"{rows['weight'].sum():g}",
        )
    )
    shown = rows if args.limit is None else rows.iloc[: args.limit]
    ordered = "ground" in rows.columns
    for row in shown.to_dict("records"):
        print(
            f"\n{row['conversation']}, line {row['line']} ({_unit_text(row['unit'])}): "
            f"weight {row['weight']:g}"
        )
        grounds = set(row["ground"]) if ordered else set()
        for k, (line, who, codes) in enumerate(zip(row["lines"], row["units"], row["codes"])):
            role = (
                ""
                if not ordered
                else (
                    "ground, response "
                    if line == row["line"] and line in grounds
                    else "response "
                    if line == row["line"]
                    else "ground "
                )
            )
            head = f"  {line!s:>6} {_unit_text(who)}: {role}[{codes}]  "
            words = str(row["text"][k]) if row["text"] is not None else ""
            print(
                textwrap.fill(
                    words, width=96, initial_indent=head, subsequent_indent=" " * len(head)
                )
                if words
                else head.rstrip()
            )
    if len(shown) < len(rows):
        print("\n" + message("cli_lines_more", count=len(rows) - len(shown)))
    return 0


def _unit_text(unit: Any) -> str:
    return " / ".join(map(str, unit)) if isinstance(unit, tuple) else str(unit)


SUBCOMMANDS.append(add_lines)
