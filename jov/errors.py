"""Exceptions and the messages of the jov package, in one place.

Every message that jov raises or warns with is a template in MESSAGES; the
code fills it with `message(key, **fields)`, so that the wording of each
fact lives here only.
"""

from __future__ import annotations

import contextlib
import contextvars
import difflib
import os
import re
import sys
import warnings
from collections.abc import Iterator


class JovError(ValueError):
    """A request jov cannot carry out: bad data, a bad argument, a bad file.

    Every error that jov raises for its user's input is a `JovError` (a
    `ValueError`), with one line that names the function and what is wrong.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> try:
    ...     jov.fit(lines, window=0)
    ... except jov.JovError as error:
    ...     print(error)
    fit: window must be a whole number >= 1 or "conversation"; got 0
    """


class DataError(JovError):
    """The coded lines are unusable; the message names file, row and column.

    Raised by `read_csv` and `CodedLines.from_frame` before anything is
    computed. The row is counted as a spreadsheet counts it (the header is
    row 1).

    Examples
    --------
    >>> import jov
    >>> try:
    ...     jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                  conversation="no such column")
    ... except jov.DataError as error:
    ...     print(type(error).__name__)
    DataError
    """


class ModelFileError(JovError):
    """A saved model that cannot be read: not a model, another version, damaged.

    Raised by `load`, naming the folder or file and what is wrong with it.

    Examples
    --------
    >>> import jov
    >>> try:
    ...     jov.load("examples/data")
    ... except jov.ModelFileError as error:
    ...     print(type(error).__name__)
    ModelFileError
    """


class SchedulerError(JovError, ConnectionError):
    """A Dask scheduler that cannot be reached or cannot run the work.

    Raised by `permutation_test` within its timeout, in one line; it is also
    a `ConnectionError`.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    >>> try:
    ...     jov.permutation_test(model, client="tcp://127.0.0.1:9", timeout=2)
    ... except jov.errors.SchedulerError as error:
    ...     print(error)
    permutation_test: no Dask scheduler at tcp://127.0.0.1:9: connection refused
    """


class JovWarning(UserWarning):
    """Something the model leaves out or cannot use, reported but not fatal.

    For example a code that never occurs (left out of the model) or a unit
    without any connection. Python's warning filters apply.

    Examples
    --------
    >>> import warnings
    >>> import jov
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("error", jov.JovWarning)  # make them errors
    ...     lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                          conversation="conversation", order="line")
    """


MESSAGES: dict[str, str] = {
    # reading and validation: "{where}" is 'FILE, row N, column "C"'
    "no_file": "{source}: no such file",
    "not_utf8": "{source}: not a UTF-8 text file ({detail})",
    "unreadable": "{source}: cannot be read as CSV ({detail})",
    "wrong_length": "{source}, row {row}: {count} cells, but the header names {expected} columns",
    "no_header": "{source}: the file is empty; the first row must name the columns",
    "no_rows": "{source}: a header without data rows",
    "duplicate_columns": "{source}: column {name} appears more than once in the header",
    "missing_column": "{source}: no column {name}; the columns are {columns}",
    "column_twice": "{source}: column {name} is given as both {first} and {second}",
    "no_codes": "{source}: no code columns; {codes_hint}",
    "one_code": "{source}: a model needs at least two codes; found {codes}",
    "empty_cell": "{where}: empty cell; {rule}",
    "na_cell": "{where}: {value}; {rule}",
    "text_cell": "{where}: {value} is not a number; {rule}",
    "negative_cell": "{where}: {value} is negative; {rule}",
    "infinite_cell": "{where}: {value} is not a finite number; {rule}",
    "more_cells": " (and {count:,} more bad cell{plural})",
    "code_rule": "codes must be numbers >= 0",
    "label_rule": "every line needs a {role}",
    "order_text": "{where}: {value} is not a number, but other lines of this column are; "
    "the order column must be all numbers or all text",
    "order_twice": "{where}: {value} appears twice in conversation {conversation} "
    "(also row {other}); the order column must put the lines in one order",
    "unit_two_values": "{where}: unit {unit} has {value} here but {other_value} on row "
    "{other}; a unit can be in one {column} only",
    "unused_code_dropped": "{source}: [code|codes] {names} never [occurs|occur]; [it is|they "
    "are] left out of the model ({keep_unused_hint})",
    "unused_code_kept": "{source}: [code|codes] {names} never [occurs|occur]; [it is|they are] "
    "kept with zero weight",
    # -- the way in: files, spreadsheets, column roles, time order (reading, data) --
    "not_a_file": "{source}: {what}, not a file of coded lines",
    "unclosed_quote": "{source}, row {row}: a quoted cell opens here and is never closed; "
    'every " that opens a cell needs one that closes it',
    "huge_cell": "{where}: {value} is too large (codes must be at most {most:g}, so that "
    "the model's sums stay finite); {rule}",
    "mixed_labels": "{where}: {value} is {kind} here but {other_kind} on row {other}; they "
    "would make two units with one label: a {role} column must hold "
    "all text or all numbers",
    "order_mixed": "{where}: {value} is a {kind}, but row {other} holds a {other_kind} "
    "({other_value}); the order column must hold one kind of value: numbers, "
    "times of day, dates or dates and times",
    "order_unreadable": "{where}: {value} cannot be read as a {kind}",
    "text_codes": "{source}: [column|columns] {names} [holds|hold] text or true/false "
    "values, not numbers, and [is|are] not taken as [a code|codes]; to use "
    "[it|them] as [a code|codes], write [it|them] as numbers (1 and 0) or "
    "{codes_name_hint}",
    "separator_hint": " (the header reads as one column holding {found!r}: pass "
    "{sep_arg}{found!r})",
    "model_too_large": "{function}: {codes:,} codes make {connections:,} connections; the "
    "line weights of {units:,} units would take {gigabytes:.1f} GiB; a "
    "model may have at most {most_connections:,} connections and take "
    "at most {most:.0f} GiB: fit fewer codes",
    "excel_reader": "{function}: reading spreadsheets needs python-calamine; install jov "
    'with its excel extra (pip install "libjov[excel]")',
    "unreadable_sheet": "{source}: cannot be read as a spreadsheet ({detail})",
    "no_sheet": "{source}: no sheet {sheet}; the sheets are {sheets}",
    # accumulation
    "bad_window": '{function}: window must be a whole number >= 1 or "conversation"; got {value!r}',
    "bad_forward": "{function}: forward must be a whole number >= 0; got {value!r}",
    "ordered_forward": "{function}: an ordered model looks back only; {forward_arg} must be 0",
    "empty_units": "{function}: {count} [unit has|units have] no connections and [keeps|keep] "
    "all-zero line weights: {names}",
    # fitting
    "no_window": "{function}: no window given and none can be suggested: {reason}; {window_hint}",
    "too_few_units": "{function}: a model needs at least 3 units; found {count}",
    "bad_dims": "{function}: {dims_arg} must be a whole number from 1 to {most} (the number of "
    "axes); got {value!r}",
    "not_metadata": "{function}: no unit column {name}; the unit columns are {columns}",
    "too_few_groups": "{function}: column {name} has {count} [group|groups] ({groups}); "
    "a means rotation needs at least two",
    "unknown_group": "{function}: group {group!r} of pair {pair} is not in column {name}{close}; "
    "its groups are {groups}",
    "same_group": "{function}: pair {pair} compares a group with itself",
    "bad_pairs": "{function}: pairs must be a list of (group, group) pairs; got {value!r}",
    "constant_target": "{function}: column {name} takes one value over all units; "
    "it cannot guide an axis",
    "bad_named_axis": "{function}: axis {label!r} must give one weight per connection "
    "({count}); {problem}",
    "no_named_axes": "{function}: give at least one named axis",
    "bad_method": '{function}: method must be "orthogonal" or "complete"; got {value!r}',
    "bad_rotation": "{function}: rotation must be jov.SVD(), jov.MeansRotation(...), "
    "jov.GeneralizedMeansRotation(...) or jov.NamedAxes(...); got {value!r}",
    "no_coupling": "no lag between 1 and {max_window} shows coupling between lines",
    "bad_max_window": "{function}: max_window must be a whole number >= 1; got {value!r}",
    "too_short": "no conversation is long enough: the longest has {longest} lines, and a "
    "suggestion needs at least {needed} (min_overlap {min_overlap} + 1)",
    "short_conversations": "{function}: {count} of {total} conversations are too short to take "
    "part at lag 1 (fewer than {needed} lines): {names}",
    # the model
    "unknown_group_name": "{function}: no group {group!r}{close}; the groups are {groups}",
    "no_groups": "{function}: the model has no group column; fit with groups=COLUMN",
    "project_codes": "{function}: the new lines lack the model's [code|codes] {names}",
    # saving and loading
    "save_exists": "{function}: {path} exists and is not a saved jov model; choose another path",
    "save_link": "{function}: {path} is a link; a model is saved into a plain folder only",
    "save_no_space": "{function}: no space left on the device to write {path}; the model "
    "there, if any, is unchanged",
    "save_failed": "{function}: cannot write {path} ({detail}); the model there, if any, is "
    "unchanged",
    "not_a_model": "{function}: {path} is not a saved jov model (no {settings})",
    "other_version": "{function}: {path} was saved in model format {found}; this jov reads "
    "format {expected}",
    "damaged": "{function}: {path} is damaged: {detail}",
    # the way back to the talk (lines_behind, the lines of a saved model, the page)
    "no_lines": "{function}: the model was saved without its lines; save it with "
    "save(path, lines=True) to read the talk behind a connection",
    "lines_on_cluster": "{function}: the model was fitted from lines read with read_parquet, "
    "which stay with the data; fit lines in memory (read_csv or CodedLines.from_frame) to "
    "read the talk behind a connection",
    "unknown_connection": "{function}: no connection {connection} in the model{hint}",
    "unit_or_group": "{function}: give a unit or a group, not both",
    "cli_no_page": "no page: {detail}",
    "cli_page": "Page: {path}",
    "cli_lines_head": "{connection}{whose}: {count} [window|windows], adding up to a raw line "
    "weight of {weight}",
    "cli_lines_more": "... and {count} more [window|windows] (--limit)",
    # pictures, group statistics and the permutation test
    "group_count": "{function}: the model has {count} groups ({groups}); name two with "
    "groups=(A, B)",
    "two_groups": "{function}: groups must be two group names; got {value!r}",
    "same_groups": "{function}: groups names {group!r} twice; give two different groups",
    "small_group": "{function}: group {group!r} has {count} [unit|units]; each group needs at "
    "least 2",
    "unknown_axis": "{function}: no axis {axis!r}; the axes are {axes}",
    "no_axis": "{function}: dim names no axis",
    "not_node_axis": "{function}: {axis!r} is not a node axis; the node axes are {axes}",
    "same_axis": "{function}: x and y are both {axis!r}",
    "few_node_axes": "{function}: the model has {count} node [dimension|dimensions]; a picture "
    "needs two (fit with dims=2 or more)",
    "one_network": "{function}: give one of unit, group and groups, not {names}",
    "unknown_unit": "{function}: no unit {unit!r} in the model{close}; a unit's label looks "
    "like {form}",
    "partial_unit": "{function}: {unit!r} names {count} units; give the whole label, such as "
    "{form}",
    "picture_format": "{function}: {path} must end in .png, .svg or .pdf",
    "bad_count": "{function}: {name} must be a whole number >= 1; got {value!r}",
    "pooled_labels": "{function}: in_first has {count} labels for {rows} pooled units",
    "bad_timeout": "{function}: timeout must be a number of seconds > 0; got {value!r}",
    "scheduler_address": "{function}: {address!r} is not a scheduler address such as "
    "tcp://host:8786 ({detail})",
    "scheduler_refused": "{function}: no Dask scheduler at {address}: connection refused",
    "scheduler_unreachable": "{function}: cannot reach a Dask scheduler at {address}: {detail}",
    "scheduler_silent": "{function}: no Dask scheduler answered at {address} within "
    "{timeout:.3g} s",
    "not_scheduler": "{function}: {address} answered, but as {what}, not as a Dask scheduler",
    "client_not_running": "{function}: the Dask client for {address} is {status}, not running",
    "no_workers": "{function}: the Dask scheduler at {address} has no workers (waited "
    "{timeout:.3g} s)",
    # the kernels' own reports (turned into warnings where jov calls them)
    "singular_nodes": "{function}: the node positions are not all determined by the units' "
    "node weights (their least-squares system is singular: fewer units than "
    "codes, a code without connections, or codes always in the same "
    "proportions); the nodes are the minimum-norm solution, one of many that "
    "place the centroids equally well",
    # -- Dask clusters and Parquet corpora (jov.cluster, jov.corpus) --
    "worker_without_jov": "{function}: the Dask worker {worker} cannot import jov ({detail}); "
    "install this package on every worker",
    "workers_lost": "{function}: every Dask worker of the scheduler at {address} was lost "
    "before the work was done",
    "task_lost": "{function}: work was lost with the Dask workers running it, on the "
    "scheduler at {address} ({detail})",
    "no_parquet": "{source}: no such Parquet file or dataset",
    "unreadable_parquet": "{source}: cannot be read as Parquet ({detail})",
    "lazy_window": "{function}: lines read with read_parquet need a window; pass window=N "
    "(suggest_window works on lines in memory, such as a sample)",
}


# The hardening block: loading a saved model, the permutation test's axis,
# group comparisons, names that connections cannot hold, the command line.
MESSAGES.update(
    {
        "not_lines": "{function}: lines must be coded lines (a jov.CodedLines); got {kind}. Make "
        "them with jov.CodedLines.from_frame(frame, units=..., conversation=...) or "
        "jov.read_csv(path, ...) first",
        "joining_name": "{function}: code column {name} holds {joiner!r}, which joins two codes in "
        'a connection\'s name ("A & B", "A > B"); rename the column',
        "load_setting": "{function}: {path} is damaged: {file}: {detail}",
        "load_table": "{function}: {path} is damaged: {file}: {detail}",
        "load_too_large": "{function}: {path} is damaged: {file} holds {size:,} bytes, more than a "
        "table of {rows:,} rows and {columns:,} columns can ({bound:,}); it was "
        "not read",
        "load_identity": "{function}: {path} is damaged: {file}: {detail} (by up to {error:.3g}); "
        "the tables do not belong to one model",
        "test_rotation": "{function}: the test refits a means rotation's first axis (MR1) under "
        "permutations of its pair's group labels; this model's rotation is "
        "{rotation}, which it cannot refit that way (fit with "
        "jov.MeansRotation(COLUMN) to test a group difference)",
        "test_pair": "{function}: the model's MR1 runs between its first pair {pair}, and the test "
        "refits that axis only; groups {given} name another pair (compare_groups "
        "describes any pair, or fit a means rotation whose first pair is {given})",
        "interrupted": "interrupted",
        "cli_window": 'must be a whole number >= 1 or "conversation", not {value!r}',
        "cli_count": "must be a whole number, not {value!r}",
        "cli_at_least": "must be >= {minimum}, not {value}",
        "cli_no_picture": "no picture: {detail}",
        "cli_saved": "Saved: {path}/ (model.json and the tables as CSV)",
        "cli_picture": "Picture: {path}",
    }
)

# How a message names an argument or tells what to pass: Python's keywords by
# default; the command line sets its own flags with `spelling(**CLI_SPELLING)`.
PYTHON_SPELLING: dict[str, str] = {
    "window_hint": "pass window=N",
    "codes_hint": "name them with codes=[...]",
    "keep_unused_hint": "pass drop_unused_codes=False to keep it",
    "codes_name_hint": "name the code columns in codes=[...]",
    "sep_arg": "sep=",
    "dims_arg": "dims",
    "forward_arg": "forward",
}
CLI_SPELLING: dict[str, str] = {
    "window_hint": "pass --window N",
    "codes_hint": "name them with --codes A,B,...",
    "keep_unused_hint": "pass --keep-unused-codes to keep it",
    "codes_name_hint": "name the code columns in --codes A,B,...",
    "sep_arg": "--sep ",
    "dims_arg": "--dims",
    "forward_arg": "--forward",
}
_spelling: contextvars.ContextVar[dict[str, str]] = contextvars.ContextVar(
    "jov_spelling", default=PYTHON_SPELLING
)
DEFAULT_FIELDS: dict[str, object] = {"close": ""}  # did_you_mean's text, when none is given
_PLURAL = re.compile(r"\[([^\[\]|]*)\|([^\[\]|]*)\]")


@contextlib.contextmanager
def spelling(**names: str) -> Iterator[None]:
    """Within the block, messages name arguments and hints as `names` says
    (the keys of PYTHON_SPELLING)."""
    token = _spelling.set({**PYTHON_SPELLING, **names})
    try:
        yield
    finally:
        _spelling.reset(token)


def message(key: str, **fields: object) -> str:
    """The message `key` with its fields filled in. "[one|many]" in a
    template becomes the first form when the field `count` is 1 (or absent)
    and the second otherwise."""
    template = MESSAGES[key]
    many = fields.get("count", 1) != 1
    template = _PLURAL.sub(lambda m: m.group(2 if many else 1), template)
    return template.format(**{**DEFAULT_FIELDS, **_spelling.get(), **fields})


def quoted(name: object) -> str:
    """A column or code name as messages show it: in double quotes."""
    return f'"{name}"'


def names_list(names: list[str], most: int = 10) -> str:
    shown = ", ".join(quoted(n) for n in names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "")


def brief(value: object, most: int = 60) -> str:
    """A value as a message shows it: its repr, cut to `most` characters (a
    huge number is not even written out)."""
    if isinstance(value, int) and abs(value) >= 10**30:
        return "a number of more than 30 digits"
    text = repr(value)
    return text if len(text) <= most else text[: most - 3] + "..."


def did_you_mean(name: object, choices: list[str]) -> str:
    """' (did you mean "X"?)' for the closest of `choices` to a misspelt name,
    or nothing when none is close."""
    close = closest(name, choices)
    return f" (did you mean {quoted(close)}?)" if close is not None else ""


def closest(name: object, choices: list[str]) -> str | None:
    """The closest of `choices` to a misspelt name, or None when none is close."""
    close = difflib.get_close_matches(str(name), [str(c) for c in choices], n=1, cutoff=0.6)
    return close[0] if close else None


def warn(key: str, **fields: object) -> None:
    """Warn, attributing the warning to the caller's line outside jov."""
    frame = sys._getframe(1)
    level = 2
    package = os.path.dirname(__file__)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message(key, **fields), JovWarning, stacklevel=level)
