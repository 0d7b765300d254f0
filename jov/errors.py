"""Exceptions and the messages of the jov package, in one place.

Every message that jov raises or warns with is a template in MESSAGES; the
code fills it with `message(key, **fields)`, so that the wording of each
fact lives here only.
"""
from __future__ import annotations

import difflib
import os
import sys
import warnings


class JovError(ValueError):
    """A request jov cannot carry out: bad data, a bad argument, a bad file."""


class DataError(JovError):
    """The coded lines are unusable; the message names file, row and column."""


class ModelFileError(JovError):
    """A saved model that cannot be read: not a model, another version, damaged."""


class SchedulerError(JovError, ConnectionError):
    """A Dask scheduler that cannot be reached or cannot run the work."""


class JovWarning(UserWarning):
    """Something the model leaves out or cannot use, reported but not fatal."""


MESSAGES: dict[str, str] = {
    # reading and validation: "{where}" is 'FILE, row N, column "C"'
    "no_file": "{source}: no such file",
    "not_utf8": "{source}: not a UTF-8 text file ({detail})",
    "unreadable": "{source}: cannot be read as CSV ({detail})",
    "wrong_length": "{source}, row {row}: {count} cells, but the header names {expected} "
                    "columns",
    "no_header": "{source}: the file is empty; the first row must name the columns",
    "no_rows": "{source}: a header without data rows",
    "duplicate_columns": "{source}: column {name} appears more than once in the header",
    "missing_column": "{source}: no column {name}; the columns are {columns}",
    "column_twice": "{source}: column {name} is given as both {first} and {second}",
    "no_codes": "{source}: no code columns; name them with codes=[...]",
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
    "unused_code_dropped": "{source}: code {names} never occurs; it is left out of the model "
                           "(pass drop_unused_codes=False to keep it)",
    "unused_code_kept": "{source}: code {names} never occurs; it is kept with zero weight",
    # accumulation
    "bad_window": "{function}: window must be a whole number >= 1 or \"conversation\"; got {value!r}",
    "bad_forward": "{function}: forward must be a whole number >= 0; got {value!r}",
    "ordered_forward": "{function}: an ordered model looks back only; forward must be 0",
    "empty_units": "{function}: {count} unit(s) have no connections and keep all-zero line "
                   "weights: {names}",
    # fitting
    "no_window": "{function}: no window given and none can be suggested: {reason}; "
                 "pass window=N",
    "too_few_units": "{function}: a model needs at least 3 units; found {count}",
    "bad_dims": "{function}: dims must be a whole number from 1 to {most} (the number of axes); "
                "got {value!r}",
    "not_metadata": "{function}: no unit column {name}; the unit columns are {columns}",
    "too_few_groups": "{function}: column {name} has {count} group(s) ({groups}); "
                      "a means rotation needs at least two",
    "unknown_group": "{function}: group {group!r} of pair {pair} is not in column {name}; "
                     "its groups are {groups}",
    "same_group": "{function}: pair {pair} compares a group with itself",
    "bad_pairs": "{function}: pairs must be a list of (group, group) pairs; got {value!r}",
    "constant_target": "{function}: column {name} takes one value over all units; "
                       "it cannot guide an axis",
    "bad_named_axis": "{function}: axis {label!r} must give one weight per connection "
                      "({count}); {problem}",
    "no_named_axes": "{function}: give at least one named axis",
    "bad_method": "{function}: method must be \"orthogonal\" or \"complete\"; got {value!r}",
    "bad_rotation": "{function}: rotation must be jov.SVD(), jov.MeansRotation(...), "
                    "jov.GeneralizedMeansRotation(...) or jov.NamedAxes(...); got {value!r}",
    "no_coupling": "no lag between 1 and {max_window} shows coupling between lines",
    "bad_max_window": "{function}: max_window must be a whole number >= 1; got {value!r}",
    "too_short": "no conversation is long enough: the longest has {longest} lines, and a "
                 "suggestion needs at least {needed} (min_overlap {min_overlap} + 1)",
    "short_conversations": "{function}: {count} of {total} conversations are too short to take "
                           "part at lag 1 (fewer than {needed} lines): {names}",
    # the model
    "unknown_group_name": "{function}: no group {group!r}; the groups are {groups}",
    "no_groups": "{function}: the model has no group column; fit with groups=COLUMN",
    "project_codes": "{function}: the new lines lack the model's code(s) {names}",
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
    # pictures, group statistics and the permutation test
    "group_count": "{function}: the model has {count} groups ({groups}); name two with "
                   "groups=(A, B)",
    "two_groups": "{function}: groups must be two group names; got {value!r}",
    "same_groups": "{function}: groups names {group!r} twice; give two different groups",
    "small_group": "{function}: group {group!r} has {count} unit(s); each group needs at "
                   "least 2",
    "unknown_axis": "{function}: no axis {axis!r}; the axes are {axes}",
    "no_axis": "{function}: dim names no axis",
    "not_node_axis": "{function}: {axis!r} is not a node axis; the node axes are {axes}",
    "same_axis": "{function}: x and y are both {axis!r}",
    "few_node_axes": "{function}: the model has {count} node dimension(s); a picture needs "
                     "two (fit with dims=2 or more)",
    "one_network": "{function}: give one of unit, group and groups, not {names}",
    "unknown_unit": "{function}: no unit {unit!r} in the model",
    "partial_unit": "{function}: {unit!r} names {count} units; give the whole label",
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
    "lazy_lines": "{function}: {what} needs the lines in memory; read them with read_csv or "
                  "CodedLines.from_frame",
}


def message(key: str, **fields: object) -> str:
    return MESSAGES[key].format(**fields)


def quoted(name: object) -> str:
    """A column or code name as messages show it: in double quotes."""
    return f'"{name}"'


def names_list(names: list[str], most: int = 10) -> str:
    shown = ", ".join(quoted(n) for n in names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "")


def did_you_mean(name: object, choices: list[str]) -> str:
    """' (did you mean "X"?)' for the closest of `choices` to a misspelt name,
    or nothing when none is close."""
    close = difflib.get_close_matches(str(name), [str(c) for c in choices], n=1, cutoff=0.6)
    return f" (did you mean {quoted(close[0])}?)" if close else ""


def warn(key: str, **fields: object) -> None:
    """Warn, attributing the warning to the caller's line outside jov."""
    frame = sys._getframe(1)
    level = 2
    package = os.path.dirname(__file__)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message(key, **fields), JovWarning, stacklevel=level)
