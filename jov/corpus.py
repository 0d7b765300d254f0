"""Coded lines of a Parquet file or dataset, fitted on Dask without holding
the lines in one process.

`read_parquet` reads the schema and one row (so that the column checks of
`jov.data` run at once) and returns lazy lines. A fit sums them per unit on
the Dask cluster in effect, or on Dask's local scheduler:

1. Each piece (a file, or a run of a big file's row groups) tells which
   conversations it holds; a tree of tasks counts the pieces of each, and a
   conversation found in more than one piece spans pieces.
2. Each piece's rows go through the frame checks of `jov.data` and, one
   conversation at a time, through `accumulate_stanza`, giving the line
   weights of its units. The rows of spanning conversations (none for a
   dataset sorted or partitioned by conversation, but those cut at a file's
   end) are first shuffled on the conversation key, so that every
   conversation is accumulated whole.
3. The pieces' per-unit sums, metadata and counts are combined by a tree
   reduction; only the reduced sums reach the client, where the fit goes on
   as for lines in memory.

A refusal names the file (within the dataset), the row within that file (the
first row is row 1) and the column.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, fields, replace
from operator import getitem
from pathlib import Path, PurePosixPath
from typing import Any

import numpy as np
import pandas as pd

from . import accumulate as acc
from ._validation import check_window
from .cluster import DEFAULT_TIMEOUT, check_client, current_client, reporting_lost_work
from .data import (
    CodedLines,
    ColumnNames,
    Table,
    _labels,
    _names,
    _numbers,
    _per_unit,
    _typed,
    build_lines,
    columns_line,
    frame_table,
)
from .errors import DataError, JovError, JovWarning, message, names_list, quoted, warn

FILE, ROW = "__jov_file", "__jov_row"  # each row's file and row within it, through a shuffle
PIECE_ROWS = 4_000_000  # a big file's row groups are read in runs of about this many rows
FAN_IN = 8  # pieces combined by one task of the tree reduction
BUCKETS = 16  # most buckets of units reduced apart (fewer for few pieces)


@dataclass(frozen=True)
class _Plan:
    """What every task needs to know: the columns and the model's counting."""

    source: str
    files: tuple[str, ...]  # file names as messages show them, by file number
    units: tuple[str, ...]
    conversation: tuple[str, ...]
    order: str | None
    codes: tuple[str, ...]
    candidates: tuple[str, ...]  # metadata columns, named or possible
    schema: Any = None  # the dataset's pyarrow schema
    window: acc.Window = 1
    forward: int = 0
    ordered: bool = False
    binary: bool = True

    @property
    def columns(self) -> list[str]:
        order = [self.order] if self.order is not None else []
        return list(
            dict.fromkeys([*self.units, *self.conversation, *order, *self.codes, *self.candidates])
        )


@dataclass(frozen=True)
class _Piece:
    fragment: Any  # a pyarrow Parquet fragment (a file, or some of its row groups)
    file: int  # the file's number in dataset order
    first_row: int  # the file's row (from 0) of the piece's first row


@dataclass(eq=False)
class _Sums:
    """The per-unit results of some pieces, combined in dataset order."""

    rank: int  # the first piece's number, for the order of errors
    error: str | None = None
    keys: pd.DataFrame = field(default_factory=pd.DataFrame)  # one row per unit, typed
    weights: np.ndarray = field(default_factory=lambda: np.zeros((0, 0)))
    first: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))  # first line
    values: dict[str, np.ndarray] = field(default_factory=dict)  # per unit, per column
    conflicts: dict[str, str] = field(default_factory=dict)  # column -> message
    used: np.ndarray | None = None  # per code: occurs
    n_lines: int = 0
    n_conversations: int = 0
    number_order: bool = False  # an order cell that is a number
    text_order: tuple[int, str] | None = None  # the first order cell that is text


@dataclass
class _Rows(Table):
    """The table of a piece's rows, which may come from several files: each
    row named by its file within the dataset and its row within that file."""

    files: tuple[str, ...] = ()
    file: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int32))
    at: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))  # row in file, from 0

    def row(self, position: int) -> str:
        return _row_in_file(self.files, int(self.file[position]), int(self.at[position]))

    def where(self, position: int, name: str) -> str:
        return (
            f"{self.files[int(self.file[position])]}, row {int(self.at[position]) + 1:,}, "
            f"column {quoted(name)}"
        )


def _rows(plan: _Plan, frame: pd.DataFrame) -> _Rows:
    """A frame with FILE and ROW columns as the table of its other columns."""
    file, at = frame[FILE].to_numpy(), frame[ROW].to_numpy()
    base = frame_table(frame.drop(columns=[FILE, ROW]).reset_index(drop=True), plan.source)
    return _Rows(
        **{f.name: getattr(base, f.name) for f in fields(Table)}, files=plan.files, file=file, at=at
    )


def _row_in_file(files: tuple[str, ...], file: int, row: int) -> str:
    return f"{row + 1:,} of {files[file]}"


def _place(file: np.ndarray, row: np.ndarray) -> np.ndarray:
    """One sortable number per row: its file, then its row in the file."""
    return file.astype(np.int64) * (1 << 40) + row.astype(np.int64)


def _read(plan: _Plan, piece: _Piece, columns: list[str]) -> pd.DataFrame:
    table = piece.fragment.to_table(schema=plan.schema, columns=columns)
    frame = table.to_pandas()
    frame[FILE] = np.int32(piece.file)
    frame[ROW] = np.arange(piece.first_row, piece.first_row + len(frame), dtype=np.int64)
    return frame


def _conversation_keys(plan: _Plan, piece: _Piece) -> pd.DataFrame:
    """The conversations of one piece, each once, with a count of 1."""
    keys = _read(plan, piece, list(plan.conversation))[list(plan.conversation)]
    keys = keys.drop_duplicates(ignore_index=True)
    keys["__pieces"] = 1
    return keys


def _count_pieces(plan: _Plan, chunks: list[pd.DataFrame]) -> pd.DataFrame:
    """The number of pieces holding each conversation."""
    both = pd.concat(chunks, ignore_index=True)
    return both.groupby(list(plan.conversation), dropna=False, sort=False, as_index=False).sum()


def _spanning(counts: pd.DataFrame) -> tuple[pd.DataFrame, int]:
    """The conversations found in more than one piece, and how many
    conversations there are: all that the client needs of the counts."""
    spanning = counts[counts["__pieces"] > 1].drop(columns="__pieces")
    return spanning.reset_index(drop=True), len(counts)


def _spans(plan: _Plan, frame: pd.DataFrame, spanning: pd.DataFrame) -> np.ndarray:
    """Which rows belong to conversations that span pieces."""
    if len(spanning) == 0:
        return np.zeros(len(frame), dtype=bool)
    keys = pd.MultiIndex.from_frame(frame[list(plan.conversation)])
    return np.asarray(keys.isin(pd.MultiIndex.from_frame(spanning[list(plan.conversation)])))


def _piece_sums(
    plan: _Plan, piece: _Piece, rank: int, spanning: pd.DataFrame, count: int
) -> tuple[_Sums, ...]:
    """A piece's sums over its whole conversations, in `count` buckets."""
    frame = _read(plan, piece, plan.columns)
    return _buckets(plan, _frame_sums(plan, frame[~_spans(plan, frame, spanning)], rank), count)


def _spanning_rows(plan: _Plan, piece: _Piece, spanning: pd.DataFrame) -> pd.DataFrame:
    """A piece's rows of conversations that span pieces, to be shuffled. (The
    piece is read again, so that no task waits for the shuffle holding sums.)"""
    frame = _read(plan, piece, plan.columns)
    return frame[_spans(plan, frame, spanning)]


def _shuffled_sums(plan: _Plan, frame: pd.DataFrame, rank: int, count: int) -> tuple[_Sums, ...]:
    """Sums of a shuffled partition (its rows back in the dataset's order), in
    `count` buckets."""
    return _buckets(
        plan, _frame_sums(plan, frame.sort_values([FILE, ROW], kind="stable"), rank), count
    )


def _frame_sums(plan: _Plan, frame: pd.DataFrame, rank: int) -> _Sums:
    """The line weights and metadata of the units of whole conversations."""
    if len(frame) == 0:
        return _Sums(rank)
    table = _rows(plan, frame)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", JovWarning)  # unused codes: decided in the end
            lines = build_lines(
                table,
                list(plan.units),
                list(plan.conversation),
                plan.order,
                list(plan.codes),
                [],
                False,
            )
        weights = acc.line_weights(
            lines, list(plan.codes), plan.window, plan.forward, plan.ordered, plan.binary
        )
    except DataError as e:
        return _Sums(rank, error=str(e))
    units = np.empty(len(frame), dtype=np.intp)  # each row's unit, rows as read
    units[lines._positions] = lines.unit_index
    first = np.full(lines.n_units, len(frame), dtype=np.int64)
    np.minimum.at(first, units, np.arange(len(frame)))
    place = _place(table.file, table.at)
    keys = frame[list(plan.units)].iloc[first].reset_index(drop=True)
    sums = _Sums(
        rank,
        keys=keys,
        weights=weights,
        first=place[first],
        used=np.asarray(lines.code_values.max(axis=0) > 0),
        n_lines=lines.n_lines,
        n_conversations=lines.n_conversations,
    )
    for column in plan.candidates:
        if column in plan.units:
            continue
        try:
            sums.values[column] = _per_unit(
                table.column(column),
                lines._positions,
                lines.unit_index,
                lines.n_units,
                column,
                table,
                lines.unit_labels,
            )
        except DataError as e:
            sums.conflicts[column] = str(e)
    if plan.order is not None and frame[plan.order].dtype.kind not in "biufmM":
        _, empty, text = _numbers(table.column(plan.order))
        sums.number_order = bool((~text & ~empty).any())
        if text.any():
            i = int(np.flatnonzero(text)[0])
            sums.text_order = (int(place[i]), table.cell_of(i, plan.order))
    return sums


def _combine(plan: _Plan, chunks: list[_Sums]) -> _Sums:
    """The sums of consecutive pieces as one: units matched by their labels."""
    errors = [p for p in chunks if p.error is not None]
    if errors:
        return min(errors, key=lambda p: p.rank)
    counts = _counts(chunks)
    chunks = [p for p in chunks if len(p.keys)]
    if len(chunks) <= 1:
        return replace(chunks[0], **counts) if chunks else _Sums(**counts)
    keys = pd.concat([p.keys for p in chunks], ignore_index=True)
    ids, uniques = pd.MultiIndex.from_frame(keys).factorize()
    n = len(uniques)
    bounds = np.cumsum([0] + [len(p.keys) for p in chunks])
    weights = np.zeros((n, chunks[0].weights.shape[1]))
    for p, a, b in zip(chunks, bounds[:-1], bounds[1:]):
        weights[ids[a:b]] += p.weights  # each unit once per chunk
    places = np.concatenate([p.first for p in chunks])
    first = np.full(n, np.iinfo(np.int64).max)
    np.minimum.at(first, ids, places)
    taken = np.full(n, -1, dtype=np.int64)  # each unit's entry with its first line
    entry_at_first = places == first[ids]
    taken[ids[entry_at_first]] = np.flatnonzero(entry_at_first)
    out = _Sums(
        keys=keys.iloc[taken].reset_index(drop=True), weights=weights, first=first, **counts
    )
    for column in chunks[0].values.keys() | chunks[0].conflicts.keys():
        conflicts = [p.conflicts[column] for p in chunks if column in p.conflicts]
        if conflicts:
            out.conflicts[column] = conflicts[0]
            continue
        values = np.concatenate([p.values[column] for p in chunks])
        codes, _ = pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=False)
        differs = codes != codes[taken][ids]
        if differs.any():
            entry = np.flatnonzero(differs)[np.argmin(places[differs])]
            out.conflicts[column] = _two_values(
                plan, keys, values, places, entry, int(taken[ids[entry]]), column
            )
        else:
            out.values[column] = values[taken]
    return out


def _counts(chunks: list[_Sums]) -> dict[str, Any]:
    """What the sums add up to besides their units: lines, conversations, the
    codes that occur and the kinds of order cells."""
    texts = [p.text_order for p in chunks if p.text_order is not None]
    used = [p.used for p in chunks if p.used is not None]
    return dict(
        rank=min(p.rank for p in chunks),
        n_lines=sum(p.n_lines for p in chunks),
        n_conversations=sum(p.n_conversations for p in chunks),
        number_order=any(p.number_order for p in chunks),
        text_order=min(texts) if texts else None,
        used=np.logical_or.reduce(used) if used else None,
    )


def _joined(chunks: list[_Sums]) -> _Sums:
    """The buckets' sums, without their line weights, as one: their units
    differ, so they are only put one after the other."""
    errors = [p for p in chunks if p.error is not None]
    if errors:
        return min(errors, key=lambda p: p.rank)
    counts = _counts(chunks)
    chunks = [p for p in chunks if len(p.keys)]
    if not chunks:
        return _Sums(**counts)
    out = _Sums(keys=pd.concat([p.keys for p in chunks], ignore_index=True), **counts)
    for column in chunks[0].values.keys() | chunks[0].conflicts.keys():
        conflicts = [p.conflicts[column] for p in chunks if column in p.conflicts]
        if conflicts:
            out.conflicts[column] = conflicts[0]
        else:
            out.values[column] = np.concatenate([p.values[column] for p in chunks])
    return out


def _head(sums: _Sums) -> _Sums:
    """A bucket's sums without their line weights nor the units' first lines
    (which only matter within the reduction), its text labels as str
    objects: those are what the model's labels hold, and sorting them in
    Arrow's form on the client would cost a copy more, which its memory
    pool keeps."""
    text = [c for c in sums.keys.columns if _arrow_text(sums.keys[c].dtype)]
    keys = sums.keys.astype(dict.fromkeys(text, object)) if text else sums.keys
    return replace(sums, keys=keys, weights=np.zeros((0, 0)), first=np.zeros(0, np.int64))


def _arrow_text(dtype: Any) -> bool:
    import pyarrow as pa

    if isinstance(dtype, pd.StringDtype):
        return True
    return isinstance(dtype, pd.ArrowDtype) and (
        pa.types.is_string(dtype.pyarrow_dtype) or pa.types.is_large_string(dtype.pyarrow_dtype)
    )


def _weights(sums: _Sums) -> np.ndarray:
    return sums.weights


def _gathered(client: Any, buckets: list[Any]) -> tuple[list[_Sums], Callable[[int], np.ndarray]]:
    """The reduced buckets: their sums without the line weights, and a
    function that hands over one bucket's weights (once, then lets go of
    them). On a cluster the weights stay with the workers until taken, so
    that this process never holds the buckets' weights next to the matrix
    they fill."""
    if client is None:  # Dask's local scheduler: the buckets are in this process
        import dask

        held: list[Any] = list(dask.compute(*buckets))

        def take_held(b: int) -> np.ndarray:
            sums, held[b] = held[b], None
            return np.asarray(sums.weights)

        return [_head(h) for h in held], take_held
    futures: list[Any] = client.compute(buckets)
    heads: list[_Sums] = client.gather(client.map(_head, futures))

    def take(b: int) -> np.ndarray:
        future, futures[b] = futures[b], None
        return np.asarray(client.submit(_weights, future).result())

    return heads, take


def _filled(
    rows: np.ndarray,
    columns: np.ndarray | None,
    sizes: list[int],
    take: Callable[[int], np.ndarray],
) -> np.ndarray:
    """The units x connections line weights, filled one bucket at a time:
    bucket b's units go to `rows` [sum(sizes[:b]) : sum(sizes[:b + 1])], its
    connections kept are `columns` (None for all)."""
    out: np.ndarray | None = None
    start = 0
    for b, size in enumerate(sizes):
        weights = take(b)
        if size == 0:
            continue
        if columns is not None:
            weights = weights[:, columns]
        if out is None:
            out = np.empty((len(rows), weights.shape[1]))
        out[rows[start : start + size]] = weights
        start += size
        del weights  # each bucket goes before the next one arrives
    assert out is not None and start == len(rows)
    return out


def _two_values(
    plan: _Plan,
    keys: pd.DataFrame,
    values: np.ndarray,
    places: np.ndarray,
    entry: int,
    other: int,
    column: str,
) -> str:
    """The message of a unit with two values of `column` in two pieces."""
    file, row = divmod(int(places[entry]), 1 << 40)
    other_file, other_row = divmod(int(places[other]), 1 << 40)
    unit = " / ".join(str(v) for v in keys.iloc[entry])
    return message(
        "unit_two_values",
        where=f"{plan.files[file]}, row {row + 1:,}, column {quoted(column)}",
        unit=quoted(unit),
        value=quoted(values[entry]),
        other_value=quoted(values[other]),
        other=_row_in_file(plan.files, other_file, other_row),
        column=quoted(column),
    )


def _buckets(plan: _Plan, sums: _Sums, count: int) -> tuple[_Sums, ...]:
    """The sums split by a hash of the unit labels into `count` buckets, so
    that no task of the reduction holds more than its share of the units."""
    if sums.error is not None or sums.n_lines == 0:
        return (sums,) + tuple(_Sums(sums.rank) for _ in range(count - 1))
    bucket = pd.util.hash_pandas_object(sums.keys, index=False).to_numpy() % np.uint64(count)
    out = []
    for b in range(count):
        take = np.flatnonzero(bucket == b)
        # the counts of lines and conversations go with the first bucket only
        out.append(
            _Sums(
                sums.rank,
                keys=sums.keys.iloc[take].reset_index(drop=True),
                weights=sums.weights[take],
                first=sums.first[take],
                values={c: v[take] for c, v in sums.values.items()},
                conflicts=dict(sums.conflicts),
                used=sums.used,
                n_lines=sums.n_lines if b == 0 else 0,
                n_conversations=sums.n_conversations if b == 0 else 0,
                number_order=sums.number_order,
                text_order=sums.text_order,
            )
        )
    return tuple(out)


class _Tasks:
    """A graph of tasks written out directly. (Dask's delayed calls look
    through every argument and merge and cull the graphs of their inputs at
    each call: for the thousands of tasks of a corpus that took this process
    seconds before any worker began.)"""

    def __init__(self, name: str, *inputs: Any) -> None:
        from uuid import uuid4

        self.name = f"jov-{name}-{uuid4().hex}"
        self.inputs = inputs  # Delayed objects whose keys the tasks name
        self.tasks: dict[Any, Any] = {}

    def call(self, kind: str, function: Callable[..., Any], *args: Any) -> Any:
        key = (f"{self.name}-{kind}", len(self.tasks))
        self.tasks[key] = (function, *args)
        return key

    def tree(self, plan: Any, keys: list[Any], combine: Callable[..., Any]) -> Any:
        """Results combined FAN_IN at a time, in order, until one is left."""
        while len(keys) > 1:
            keys = [
                self.call("combine", combine, plan, keys[i : i + FAN_IN])
                for i in range(0, len(keys), FAN_IN)
            ]
        return keys[0]

    def delayed(self, keys: list[Any]) -> list[Any]:
        from dask.delayed import Delayed
        from dask.highlevelgraph import HighLevelGraph

        graph = HighLevelGraph.from_collections(self.name, self.tasks, dependencies=self.inputs)
        return [Delayed(key, graph, layer=self.name) for key in keys]


@dataclass(eq=False)
class ReducedLines(CodedLines):
    """Coded lines reduced to their units: the unit tables of `CodedLines`
    without the lines, for the fit of a Parquet corpus."""

    line_count: int = 0
    conversation_count: int = 0
    conflicts: dict[str, str] = field(default_factory=dict)

    @property
    def n_lines(self) -> int:
        return self.line_count

    @property
    def n_conversations(self) -> int:
        return self.conversation_count

    def unit_values(self, column: str, function: str) -> pd.Series:
        """One value per unit from a metadata column, as for lines in memory;
        a column whose units take two values says where."""
        if column in self.conflicts:
            raise DataError(self.conflicts[column])
        return super().unit_values(column, function)


@dataclass(eq=False)
class LazyLines:
    """Coded lines of a Parquet file or dataset, read when a fit needs them.

    Made by `jov.read_parquet`; `jov.fit` accepts them as it does lines in
    memory and sums them per unit on the Dask cluster in effect (the
    `distributed.Client` made last), else on Dask's local scheduler.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_parquet("corpus/", units="user", conversation="thread",
    ...                          order="posted")  # doctest: +SKIP
    >>> model = jov.fit(lines, jov.MeansRotation("course"), window=4)  # doctest: +SKIP
    """

    source: str
    units: list[str]
    conversation: list[str]
    order: str | None
    codes: list[str]
    metadata: list[str] | None
    text: list[str]
    drop_unused_codes: bool
    columns: list[str]
    default_codes: bool
    _dataset: Any = field(repr=False)
    _files: list[str] = field(repr=False)
    _frame: pd.DataFrame = field(repr=False)  # no rows: the columns' pandas types
    _fitted: ReducedLines | None = field(default=None, repr=False)

    def __repr__(self) -> str:
        return (
            f"<jov.LazyLines from {self.source}: {len(self._files):,} file(s), "
            f"codes {', '.join(self.codes)}; read when fitted>"
        )

    def describe_columns(self) -> str:
        """Which columns are taken as what, in one line; after a fit, as the
        fit took them (a column of numbers with one value per unit is
        metadata, not a code).

        Returns
        -------
        str

        Examples
        --------
        >>> lines.describe_columns()  # doctest: +SKIP
        'codes: "C1", "C2"; metadata: "course"; units: "user"; conversation: "thread"'
        """
        if self._fitted is not None:
            return self._fitted.describe_columns()
        metadata = "(at the fit)" if self.metadata is None else names_list(self.metadata)
        return columns_line(self.codes, metadata, self.units, self.conversation, self.order)

    def unit_sums(
        self,
        window: acc.Window | None,
        forward: int,
        ordered: bool,
        binary: bool,
        function: str = "fit",
        timeout: float = DEFAULT_TIMEOUT,
    ) -> tuple[ReducedLines, np.ndarray]:
        """The units and their summed line weights (not scaled), computed on
        Dask; the lines themselves never reach this process.

        Parameters
        ----------
        window, forward, ordered, binary
            As for `jov.fit`; a window must be given.
        function : str
            The name that messages start with.
        timeout : float
            Seconds within which a Dask client in effect must show a worker.

        Returns
        -------
        (ReducedLines, numpy.ndarray)
            The units' tables and their units x connections sums.

        Raises
        ------
        DataError
            Bad data, naming the file, the row within it and the column.
        SchedulerError
            A cluster without workers, workers without jov, or work lost with
            its workers, in one line.

        Examples
        --------
        >>> units, sums = lines.unit_sums(4, 0, False, True)  # doctest: +SKIP
        """
        import dask
        import pyarrow as pa

        if window is None:
            raise JovError(message("lazy_window", function=function))
        check_window(window, forward, ordered, function)
        client = current_client()
        if client is not None:
            check_client(client, timeout, function)
        plan = self._plan_of(window, forward, ordered, binary)
        # one copy of the plan in the graph: Dask would otherwise look through
        # its fields for collections in every one of thousands of calls
        shared = dask.delayed(plan, traverse=False)
        pieces = self._pieces()
        with reporting_lost_work(client, function):
            tasks = _Tasks("count", shared)
            keys = [tasks.call("keys", _conversation_keys, shared.key, p) for p in pieces]
            counts = tasks.call("spanning", _spanning, tasks.tree(shared.key, keys, _count_pieces))
            spanning, conversations = dask.compute(*tasks.delayed([counts]))[0]
            # buckets of units, each reduced on its own; their units differ
            heads, take = _gathered(
                client, self._graph(plan, shared, pieces, spanning, conversations)
            )
            sizes = [len(h.keys) for h in heads]
            reduced, rows, columns = self._reduced(plan, _joined(heads))
            del heads  # the labels live on in `reduced`, the rest is not needed
            sums = _filled(rows, columns, sizes, take)
        # Arrow's allocator keeps what the labels' checks and the first rows'
        # reading freed, and nothing of the fit allocates from it
        pa.default_memory_pool().release_unused()
        self._fitted = reduced
        return reduced, sums

    # -- the steps of a fit ------------------------------------------------

    def _plan_of(self, window: acc.Window, forward: int, ordered: bool, binary: bool) -> _Plan:
        candidates = (
            list(self.metadata)
            if self.metadata is not None
            else [c for c in self.columns if c not in self._roles() and c not in self.codes]
        )
        if self.default_codes:  # a column of numbers with one value per unit is metadata
            candidates += [c for c in self.codes if c not in candidates]
        return _Plan(
            self.source,
            tuple(self._files),
            tuple(self.units),
            tuple(self.conversation),
            self.order,
            tuple(self.codes),
            tuple(candidates or []),
            self._dataset.schema,
            window,
            int(forward),
            bool(ordered),
            bool(binary),
        )

    def _roles(self) -> set[str]:
        return {
            *self.units,
            *self.conversation,
            *self.text,
            *([self.order] if self.order else []),
            *(self.metadata or []),
        }

    def _pieces(self) -> list[_Piece]:
        """Each file whole, or a big file's row groups in runs of about
        PIECE_ROWS rows."""
        pieces = []
        for number, fragment in enumerate(self._dataset.get_fragments()):
            fragment.ensure_complete_metadata()
            groups = [g.num_rows for g in fragment.row_groups] if fragment.row_groups else []
            if sum(groups) <= PIECE_ROWS or len(groups) < 2:
                pieces.append(_Piece(fragment, number, 0))
                continue
            start, taken, rows = 0, [], 0
            for i, count in enumerate(groups):
                taken.append(i)
                rows += count
                if rows >= PIECE_ROWS or i == len(groups) - 1:
                    pieces.append(_Piece(fragment.subset(row_group_ids=taken), number, start))
                    start, taken, rows = start + rows, [], 0
        return pieces

    def _graph(
        self,
        plan: _Plan,
        shared: Any,
        pieces: list[_Piece],
        spanning: pd.DataFrame,
        conversations: int,
    ) -> list[Any]:
        from dask import delayed

        held = delayed(spanning, traverse=False) if len(spanning) else None
        shuffled: list[Any] = []
        if len(spanning):
            import dask.dataframe as dd

            meta = _read_meta(plan, self._frame)
            rows = dd.from_delayed(
                [delayed(_spanning_rows)(shared, piece, held) for piece in pieces],
                meta=meta,
                verify_meta=False,
            )
            # as many partitions as the spanning conversations' share of the pieces
            share = -(-len(pieces) * len(spanning) // max(conversations, 1))
            shuffled = rows.shuffle(
                on=list(plan.conversation), npartitions=max(1, min(share, len(pieces)))
            ).to_delayed()
        count = max(1, min(BUCKETS, (len(pieces) + len(shuffled)) // FAN_IN))
        tasks = _Tasks("sums", shared, *([held] if held is not None else []), *shuffled)
        spans = held.key if held is not None else spanning
        whole = [
            tasks.call("piece", _piece_sums, shared.key, piece, rank, spans, count)
            for rank, piece in enumerate(pieces)
        ]
        whole += [
            tasks.call("shuffled", _shuffled_sums, shared.key, chunk.key, len(pieces) + i, count)
            for i, chunk in enumerate(shuffled)
        ]
        chunks = [[tasks.call("bucket", getitem, k, b) for b in range(count)] for k in whole]
        roots = [tasks.tree(shared.key, [c[b] for c in chunks], _combine) for b in range(count)]
        return tasks.delayed(roots)

    def _reduced(
        self, plan: _Plan, sums: _Sums
    ) -> tuple[ReducedLines, np.ndarray, np.ndarray | None]:
        """The units in the order of lines in memory and their metadata, from
        the buckets' sums without their weights; with the row of the line
        weights matrix of each unit as the buckets hold them, and the
        connections kept (None for all)."""
        if sums.error is not None:
            raise DataError(sums.error)
        if sums.n_lines == 0:
            raise DataError(message("no_rows", source=self.source))
        if sums.number_order and sums.text_order is not None:
            file, row = divmod(sums.text_order[0], 1 << 40)
            raise DataError(
                message(
                    "order_text",
                    where=f"{plan.files[file]}, row {row + 1:,}, column {quoted(self.order)}",
                    value=quoted(sums.text_order[1]),
                )
            )
        if self.metadata is not None:
            for column in self.metadata:
                if column in sums.conflicts:
                    raise DataError(sums.conflicts[column])
        # units sorted by their labels, as build_lines sorts them
        order, chunks = _labels(frame_table(sums.keys, self.source), self.units, "unit")
        if len(self.units) == 1:
            labels: pd.Index = pd.Index(chunks[0], name=self.units[0], dtype=object)
        else:
            labels = pd.MultiIndex.from_arrays(chunks, names=self.units)
        codes = list(self.codes)
        several = len(labels) < sums.n_lines  # some unit has two lines or more
        if self.default_codes and several:
            codes = [
                c for c in codes if c not in sums.values or pd.Series(sums.values[c]).nunique() < 2
            ]
        meta = [
            c
            for c in plan.candidates
            if c in sums.values and c not in codes and (self.metadata is None or c in self.metadata)
        ]
        values = {c: np.empty(len(labels), dtype=object) for c in meta}
        for column in meta:
            values[column][order] = sums.values[column]
        table = pd.DataFrame(values, index=labels, columns=meta)
        for column in meta:
            table[column] = _typed(table[column])
        used = (
            np.ones(len(codes), bool)
            if sums.used is None
            else sums.used[[self.codes.index(c) for c in codes]]
        )
        kept = codes
        if not used.all():
            unused = [c for c, u in zip(codes, used) if not u]
            if self.drop_unused_codes:
                kept = [c for c, u in zip(codes, used) if u]
                warn(
                    "unused_code_dropped",
                    source=self.source,
                    names=names_list(unused),
                    count=len(unused),
                )
            else:
                warn(
                    "unused_code_kept",
                    source=self.source,
                    names=names_list(unused),
                    count=len(unused),
                )
        if len(kept) < 2:
            raise DataError(message("one_code", source=self.source, codes=len(kept)))
        columns = None
        if kept != self.codes:
            every = acc.connections(list(self.codes), plan.ordered).names
            chosen = acc.connections(kept, plan.ordered).names
            columns = np.array([every.index(n) for n in chosen], dtype=np.intp)
        conflicts = {c: m for c, m in sums.conflicts.items() if c not in meta}
        reduced = _reduced_lines(self, labels, table, meta, kept, codes, sums, conflicts)
        return reduced, np.asarray(order), columns


def _read_meta(plan: _Plan, frame: pd.DataFrame) -> pd.DataFrame:
    meta = frame[plan.columns].iloc[:0].copy()
    meta[FILE] = np.int32(0)
    meta[ROW] = np.int64(0)
    return meta.iloc[:0]


def _reduced_lines(
    lines: LazyLines,
    labels: pd.Index,
    table: pd.DataFrame,
    meta: list[str],
    kept: list[str],
    codes: list[str],
    sums: _Sums,
    conflicts: dict[str, str],
) -> ReducedLines:
    nothing = np.zeros(0, dtype=np.intp)
    return ReducedLines(
        source=lines.source,
        units=list(lines.units),
        conversation=list(lines.conversation),
        order=lines.order,
        codes=kept,
        all_codes=codes,
        metadata=meta,
        code_values=np.zeros((0, len(codes))),
        unit_index=nothing,
        unit_labels=labels,
        conversation_starts=np.zeros(1, np.intp),
        conversation_labels=[],
        unit_table=table,
        text=None,
        order_values=None,
        columns=list(lines.columns),
        _positions=nothing,
        line_count=sums.n_lines,
        conversation_count=sums.n_conversations,
        conflicts=conflicts,
    )


def read_parquet(
    path: str,
    *,
    units: ColumnNames,
    conversation: ColumnNames,
    order: str | None = None,
    codes: ColumnNames | None = None,
    metadata: ColumnNames | None = None,
    text: ColumnNames | None = None,
    drop_unused_codes: bool = True,
    storage_options: dict[str, Any] | None = None,
) -> LazyLines:
    """Coded lines of a Parquet file or dataset, read when they are fitted.

    Parameters
    ----------
    path : str
        A Parquet file or a folder of them (hive-partitioned folders such as
        ``course=A/`` too), local or any URL that fsspec reads
        (``s3://bucket/coded/``).
    units, conversation, order, metadata, text, drop_unused_codes
        As for `jov.read_csv`. By default the codes are the columns of
        numbers (integer or floating point) not named otherwise.
    codes : str or list of str, optional
        The code columns.
    storage_options : dict, optional
        Passed to fsspec for a remote path (credentials, endpoint).

    Returns
    -------
    LazyLines
        Nothing but the schema and the first row has been read; `jov.fit`
        reads and sums the lines on Dask.

    Raises
    ------
    DataError
        No such path, not Parquet, or a column that does not fit the call;
        bad cells are reported at the fit, naming the file, the row within
        it (the first row is row 1) and the column, as read_csv does.

    Examples
    --------
    >>> import jov
    >>> from distributed import Client  # doctest: +SKIP
    >>> client = Client("tcp://scheduler:8786")  # doctest: +SKIP
    >>> lines = jov.read_parquet("coded/", units="user", conversation="thread",
    ...                          order="posted")  # doctest: +SKIP
    >>> model = jov.fit(lines, jov.MeansRotation("course"), window=4)  # doctest: +SKIP
    """
    import fsspec  # type: ignore[import-untyped]
    import pyarrow.dataset as ds

    text_path = str(path)
    name = PurePosixPath(text_path.rstrip("/")).name or text_path
    try:
        filesystem, root = fsspec.core.url_to_fs(text_path, **(storage_options or {}))
    except (ValueError, ImportError) as e:
        raise DataError(message("unreadable_parquet", source=name, detail=e)) from None
    if not filesystem.exists(root):
        raise DataError(message("no_parquet", source=text_path))
    try:
        dataset = ds.dataset(root, filesystem=filesystem, format="parquet", partitioning="hive")
        fragments = list(dataset.get_fragments())
    except Exception as e:  # pyarrow's errors: not Parquet, unreadable footer, ...
        raise DataError(
            message("unreadable_parquet", source=name, detail=" ".join(str(e).split()))
        ) from None
    base = root.rstrip("/")
    files = [
        name if f.path.rstrip("/") == base else f"{name}/{PurePosixPath(f.path).relative_to(base)}"
        for f in fragments
    ]
    schema = dataset.schema
    columns = list(schema.names)
    frame = schema.empty_table().to_pandas()
    named = {
        *_names(units),
        *_names(conversation),
        *_names(text),
        *_names(metadata),
        *([order] if order is not None else []),
    }
    if codes is None:
        import pyarrow as pa

        code_cols = [
            c
            for c in columns
            if c not in named
            and c in frame
            and (
                pa.types.is_integer(schema.field(c).type)
                or pa.types.is_floating(schema.field(c).type)
            )
        ]
    else:
        code_cols = _names(codes)
    lines = LazyLines(
        name,
        _names(units),
        _names(conversation),
        order,
        code_cols,
        None if metadata is None else _names(metadata),
        _names(text),
        drop_unused_codes,
        columns,
        codes is None,
        dataset,
        files,
        frame,
    )
    _check_columns(lines, fragments)
    return lines


def _check_columns(lines: LazyLines, fragments: Sequence[Any]) -> None:
    """The checks of columns and their roles, those of lines in memory, on the
    first row of the dataset (its cells are checked too)."""
    for number, fragment in enumerate(fragments):
        first = _first_row(lines._dataset.schema, fragment)
        if first.num_rows == 0:
            continue
        frame = first.to_pandas()
        frame[FILE], frame[ROW] = np.int32(number), np.int64(0)
        plan = _Plan(lines.source, tuple(lines._files), (), (), None, (), ())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", JovWarning)
            build_lines(
                _rows(plan, frame),
                lines.units,
                lines.conversation,
                lines.order,
                lines.codes,
                lines.metadata or [],
                False,
                lines.text,
            )
        return
    raise DataError(message("no_rows", source=lines.source))


def _first_row(schema: Any, fragment: Any) -> Any:
    """A fragment's first row as a table of the dataset's schema (its hive
    partition values included), read a page at a time: a dataset scanner
    decodes the whole row group first, which this process would keep."""
    import pyarrow as pa
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    stored = set(fragment.physical_schema.names)
    with fragment.open() as source:
        batch = next(
            pq.ParquetFile(source, pre_buffer=False).iter_batches(
                batch_size=1, columns=[n for n in schema.names if n in stored], use_threads=False
            ),
            None,
        )
    if batch is None:
        return schema.empty_table()
    keys = ds.get_partition_keys(fragment.partition_expression)
    columns = [
        (
            batch.column(f.name)
            if f.name in stored
            else pa.array([keys[f.name]])
            if f.name in keys
            else pa.nulls(1)
        ).cast(f.type)
        for f in schema
    ]
    return pa.Table.from_arrays(columns, schema=schema)


def is_parquet(path: str | Path) -> bool:
    """Whether `path` names a Parquet dataset: a folder, a URL, or a file
    ending in .parquet or .pq.

    Parameters
    ----------
    path : str or Path

    Returns
    -------
    bool

    Examples
    --------
    >>> from jov.corpus import is_parquet
    >>> is_parquet("examples/data/discourse.csv"), is_parquet("s3://forums/coded/")
    (False, True)
    """
    text = str(path)
    return "://" in text or Path(text).is_dir() or Path(text).suffix.lower() in (".parquet", ".pq")
