"""Coded lines in: the checks of a table of lines, and the validated lines.

All checks of the data happen here, before any kernel runs (`jov.reading`
turns a file into columns first). Every check is one operation on a whole
column; only when one fails are its rows looked up, so that a bad cell is
reported with the file, the row as a spreadsheet numbers it (the header is
row 1, blank lines count) and the column.

A column arrives as a NumPy array (numbers, booleans, times), an Arrow
array (text as a fast reader parses it) or a pandas Series (anything else a
DataFrame holds).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TypeAlias, TypeGuard

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from . import _threads
from .errors import DataError, did_you_mean, message, names_list, quoted, warn

ColumnNames = str | Sequence[str]
Column: TypeAlias = "np.ndarray | pa.Array | pd.Series"
NA_TEXTS = frozenset({"na", "nan", "n/a", "null", "none", "#n/a", "<na>", "nat"})
MOST_CODE = 1e100  # larger code values would overflow the products of window sums
NUMBER = r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$"
NOT_FINITE = r"^[+-]?(inf|infinity|nan)$"
# the kinds of value an order column may hold, each read as a time
CLOCK = r"^\d{1,2}:\d{2}(:\d{2}(\.\d+)?)?$"
DATE = r"^\d{4}-\d{2}-\d{2}$"
DATE_TIME = r"^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$"
ORDER_KINDS = [
    ("number", NUMBER),
    ("time of day", CLOCK),
    ("date", DATE),
    ("date and time", DATE_TIME),
]


def _names(value: ColumnNames | None) -> list[str]:
    if value is None:
        return []
    return [value] if isinstance(value, str) else [str(v) for v in value]


def _row_text(row: object) -> str:
    return f"{row:,}" if isinstance(row, (int, np.integer)) else str(row)


@dataclass
class Table:
    """The columns of a table of lines as read, and how to name its rows.

    `column(name)` gives a column's cells in the order read; `row_of` the
    row labels of positions (a spreadsheet's row numbers, or a frame's index
    labels); `cell_of(position, name)` a cell's text as it was given.
    """

    source: str
    names: list[str]
    n_rows: int
    column: Callable[[str], Column]
    row_of: Callable[[np.ndarray], list[object]]
    cell_of: Callable[[int, str], str]
    decimal: str = "."
    hint: str = ""  # added to "no column" (a separator the header suggests)
    # called once the lines are built, with the columns still needed: the
    # reader may let go of the others (the codes, the metadata)
    keep: Callable[[list[str]], None] = lambda names: None
    # text columns encoded while the lines are built: ids and distinct texts
    texts: dict[str, tuple[np.ndarray, pa.Array]] = field(default_factory=dict)

    def row(self, position: int) -> str:
        return _row_text(self.row_of(np.array([position]))[0])

    def where(self, position: int, name: str) -> str:
        return f"{self.source}, row {self.row(position)}, column {quoted(name)}"


def columns_line(
    codes: list[str], metadata: str, units: list[str], conversation: list[str], order: str | None
) -> str:
    """Which columns are taken as what, in one line (`metadata` as it is to be shown)."""
    roles = [
        f"codes: {names_list(codes, most=50)}",
        f"metadata: {metadata}",
        f"units: {names_list(units)}",
        f"conversation: {names_list(conversation)}",
    ]
    if order is not None:
        roles.append(f"order: {quoted(order)}")
    return "; ".join(roles)


def frame_table(frame: pd.DataFrame, source: str) -> Table:
    """A DataFrame as a Table: rows named by their index labels."""
    columns = [str(c) for c in frame.columns]
    if len(set(columns)) != len(columns):
        name = next(c for c in columns if columns.count(c) > 1)
        raise DataError(message("duplicate_columns", source=source, name=quoted(name)))
    index = frame.index
    seen: dict[str, Column] = {}  # each column taken from the frame once

    def column(name: str) -> Column:
        if name in seen:
            return seen[name]
        series = frame.iloc[:, columns.index(name)]
        kind = series.dtype.kind
        if kind in "biufmM" and not isinstance(series.dtype, pd.ArrowDtype):
            seen[name] = series.to_numpy()
        elif isinstance(series.array, pd.arrays.ArrowStringArray):
            seen[name] = pa.chunked_array(pa.array(series.array))  # the frame's own Arrow text
        else:
            seen[name] = series
        return seen[name]

    def cell_of(position: int, name: str) -> str:
        return str(frame.iloc[position, columns.index(name)])

    return Table(
        source,
        columns,
        len(frame),
        column,
        lambda positions: [index[int(p)] for p in positions],
        cell_of,
    )


@dataclass(eq=False)
class CodedLines:
    """Validated coded lines, in time order within each conversation.

    Build one with `jov.read_csv`, `jov.read_excel` or
    `CodedLines.from_frame`. The arrays follow the lines in conversation
    order (by conversation label, then by the order column).

    Attributes
    ----------
    codes : list of str
        The code columns the model uses (`all_codes`: every code column
        taken, codes that never occur too).
    metadata : list of str
        The unit columns carried into the model's tables (`unit_table`).
    code_values : numpy.ndarray
        lines x all_codes, C order: float64, or the smallest unsigned
        integer type when every code is a whole number below 65,536.
    unit_index : numpy.ndarray
        Per line, its unit's position in `unit_labels`.
    conversation_starts : numpy.ndarray
        The first line of each conversation, then the number of lines.
    text, order_values : numpy.ndarray or None
        Per line, its words (from `text=`) and its order value as given.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> lines  # doctest: +ELLIPSIS
    <jov.CodedLines from discourse.csv: 1,605 lines, 40 units, 10 conversations, codes ...>
    >>> lines.metadata
    ['group']
    """

    source: str
    units: list[str]  # unit column(s)
    conversation: list[str]  # conversation column(s)
    order: str | None  # order column, or None for the rows' order
    codes: list[str]  # the codes the model uses
    all_codes: list[str]  # every code column read (codes that never occur too)
    metadata: list[str]  # unit metadata columns
    code_values: np.ndarray  # lines x all_codes, C order
    unit_index: np.ndarray  # per line: its unit's position in unit_labels
    unit_labels: pd.Index  # the units, sorted (a MultiIndex for several columns)
    conversation_starts: np.ndarray  # first line of each conversation, then the line count
    conversation_labels: list[str]
    unit_table: pd.DataFrame  # index unit_labels, one column per metadata column
    text: np.ndarray | None  # per line: its words (str), from the text column(s)
    order_values: np.ndarray | None  # per line: its value of the order column, as given
    columns: list[str] = field(default_factory=list)  # every column of the table, as read
    _table: Table | None = field(default=None, repr=False)
    _positions: np.ndarray = field(default_factory=lambda: np.zeros(0, np.intp), repr=False)
    _conversation_parts: list[np.ndarray] = field(default_factory=list, repr=False)

    # -- construction -------------------------------------------------------

    @classmethod
    def from_frame(
        cls,
        frame: pd.DataFrame,
        *,
        units: ColumnNames,
        conversation: ColumnNames,
        order: str | None = None,
        codes: ColumnNames | None = None,
        metadata: ColumnNames | None = None,
        drop_unused_codes: bool = True,
        text: ColumnNames | None = None,
        source: str = "data frame",
    ) -> CodedLines:
        """Coded lines from a DataFrame with one row per line.

        Parameters
        ----------
        frame : pandas.DataFrame
            One row per line of talk.
        units, conversation : str or list of str
            The column (or columns: a speaker within a group) naming each
            line's unit, and its conversation.
        order : str, optional
            The column that puts a conversation's lines in time order:
            numbers, times of day (``9:52:57``), ISO dates or date-times, or
            plain text (sorted as text). Without it the rows' order is the
            time order.
        codes : str or list of str, optional
            The code columns (numbers >= 0). By default every other column
            holding numbers, except one holding one value per unit.
        metadata : str or list of str, optional
            Columns holding one value per unit; by default every other
            column that does.
        drop_unused_codes : bool
            Leave out (with a warning) codes that never occur.
        text : str or list of str, optional
            The column(s) holding the words of each line (several joined
            with a space): kept for reading the lines back, never fitted.
        source : str
            The name messages give the data.

        Returns
        -------
        CodedLines
            The checked lines, sorted by conversation and order.

        Raises
        ------
        jov.DataError
            Naming the row (by its index label) and the column of the first
            bad cell.

        Examples
        --------
        >>> import pandas as pd
        >>> import jov
        >>> frame = pd.DataFrame({
        ...     "speaker": ["A", "B", "A", "B"], "talk": [1, 1, 1, 1],
        ...     "Claim": [1, 0, 1, 1], "Evidence": [0, 1, 1, 0]})
        >>> lines = jov.CodedLines.from_frame(frame, units="speaker", conversation="talk")
        >>> lines.n_lines, lines.codes
        (4, ['Claim', 'Evidence'])
        """
        return build_lines(
            frame_table(frame, source),
            units,
            conversation,
            order,
            codes,
            metadata,
            drop_unused_codes,
            text,
        )

    def __repr__(self) -> str:
        return (
            f"<jov.CodedLines from {self.source}: {self.n_lines:,} lines, "
            f"{self.n_units:,} units, {self.n_conversations:,} conversations, "
            f"codes {', '.join(self.codes)}; metadata "
            f"{', '.join(self.metadata) if self.metadata else '(none)'}>"
        )

    # -- derived facts ------------------------------------------------------

    @property
    def n_lines(self) -> int:
        """The number of lines.

        Examples
        --------
        >>> import jov
        >>> jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...              conversation="conversation").n_lines
        1605
        """
        return len(self.unit_index)

    @property
    def n_conversations(self) -> int:
        """The number of conversations.

        Examples
        --------
        >>> import jov
        >>> jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...              conversation="conversation").n_conversations
        10
        """
        return len(self.conversation_labels)

    @property
    def n_units(self) -> int:
        """The number of units.

        Examples
        --------
        >>> import jov
        >>> jov.read_csv("examples/data/discourse.csv", units="speaker",
        ...              conversation="conversation").n_units
        40
        """
        return len(self.unit_labels)

    def describe_columns(self) -> str:
        """Which columns were taken as what, in one line.

        Returns
        -------
        str

        Examples
        --------
        >>> lines.describe_columns()  # doctest: +SKIP
        'codes: "A", "B"; metadata: "group"; units: "speaker"; conversation: "talk"'
        """
        metadata = names_list(self.metadata, most=50) or "(none)"
        return columns_line(self.codes, metadata, self.units, self.conversation, self.order)

    def code_positions(self, codes: Sequence[str]) -> list[int]:
        """Where each of `codes` lies among the code columns read (`all_codes`)."""
        return [self.all_codes.index(c) for c in codes]

    def code_matrix(self) -> np.ndarray:
        """lines x codes (the model's codes), float64, C order."""
        take = self.code_positions(self.codes)
        if take == list(range(len(self.all_codes))) and self.code_values.dtype == np.float64:
            return self.code_values
        return np.ascontiguousarray(self.code_values[:, take], dtype=np.float64)

    def conversations(self, codes: np.ndarray | None = None) -> list[np.ndarray]:
        """Each conversation's lines x codes, as views of one matrix."""
        values = self.code_matrix() if codes is None else codes
        s = self.conversation_starts
        return [values[s[i] : s[i + 1]] for i in range(len(s) - 1)]

    @property
    def frame(self) -> pd.DataFrame:
        """The lines as a table in conversation order: the unit, conversation,
        order, metadata, code and other columns, as the checks typed them."""
        columns: dict[str, object] = {}
        labels = self.unit_labels
        for level, name in enumerate(self.units):
            values = labels.get_level_values(level) if isinstance(labels, pd.MultiIndex) else labels
            columns[name] = np.asarray(values, dtype=object)[self.unit_index]
        conv_of_line = np.repeat(np.arange(self.n_conversations), np.diff(self.conversation_starts))
        for name, part in zip(self.conversation, self._conversation_parts):
            columns.setdefault(name, part[conv_of_line])
        if self.order is not None and self.order_values is not None:
            columns[self.order] = self.order_values
        for name in self.metadata:
            columns.setdefault(name, self.unit_table[name].to_numpy()[self.unit_index])
        for j, name in enumerate(self.all_codes):
            columns[name] = self.code_values[:, j]
        if self._table is not None:
            for name in self.columns:
                if name not in columns:
                    columns[name] = _plain(self._table.column(name))[self._positions]
        order = [c for c in self.columns if c in columns] + [
            c for c in columns if c not in self.columns
        ]
        return pd.DataFrame({c: columns[c] for c in order})

    def unit_values(self, column: str, function: str) -> pd.Series:
        """One value per unit from `column`: metadata, or another column of
        the lines that must then hold one non-empty value per unit.

        Parameters
        ----------
        column : str
            A metadata column, or a column of the lines that is not a code.
        function : str
            The name messages begin with.

        Returns
        -------
        pandas.Series
            Indexed by `unit_labels`.

        Raises
        ------
        jov.DataError
            When a unit has two values, or none.

        Examples
        --------
        >>> lines.unit_values("group", "fit")  # doctest: +SKIP
        """
        table = self._table
        if column in self.unit_table.columns:
            values = self.unit_table[column]
        elif table is not None and column in table.names and column not in self.all_codes:
            raw = table.column(column)
            per_unit = _per_unit(
                raw, self._positions, self.unit_index, self.n_units, column, table, self.unit_labels
            )
            values = pd.Series(per_unit, index=self.unit_labels, name=column)
        else:
            usable = list(self.unit_table.columns) + [
                c
                for c in self.columns
                if c not in self.all_codes
                and c not in self.units
                and c not in self.unit_table.columns
            ]
            raise DataError(
                message(
                    "not_metadata",
                    function=function,
                    name=quoted(column),
                    columns=names_list(usable, most=30),
                )
                + did_you_mean(column, usable)
            )
        empty = values.isna().to_numpy() | (values.astype(str).str.strip() == "").to_numpy()
        if empty.any():
            # the first line of the first such unit
            unit = int(np.flatnonzero(empty)[0])
            line = int(np.flatnonzero(self.unit_index == unit)[0])
            where = (
                table.where(int(self._positions[line]), column)
                if table is not None
                else f"{self.source}, column {quoted(column)}"
            )
            raise DataError(
                message("empty_cell", where=where, rule=message("label_rule", role=column))
            )
        return values


# -- whole-column operations ----------------------------------------------


def _is_text(col: Column) -> TypeGuard[pa.Array | pa.ChunkedArray]:
    """Arrow text (the text of a file, or pandas' string type)."""
    return isinstance(col, (pa.Array, pa.ChunkedArray)) and (
        pa.types.is_string(col.type) or pa.types.is_large_string(col.type)
    )


def _plain(col: Column) -> np.ndarray:
    """A column as a NumPy array (text as str objects, missing as None)."""
    if isinstance(col, np.ndarray):
        return col
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        return np.asarray(col.to_numpy(zero_copy_only=False))
    return col.to_numpy()


def _as_text(col: Column) -> pa.Array | pa.ChunkedArray:
    """A column as Arrow text (missing cells null); chunks stay chunks."""
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        return (
            col
            if pa.types.is_string(col.type) or pa.types.is_large_string(col.type)
            else pc.cast(col, pa.string())
        )
    series = pd.Series(col) if isinstance(col, np.ndarray) else col
    if isinstance(series.dtype, pd.ArrowDtype):
        return _as_text(pa.array(series.array))
    missing = series.isna().to_numpy()
    text = series.astype(str).to_numpy(dtype=object)
    return pa.array(text, type=pa.string(), mask=missing)


def _numbers(col: Column, decimal: str = ".") -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cells as float64, where they are empty, and where they are not numbers
    (text, and texts such as "NaN" that parse as a number but mean missing)."""
    if isinstance(col, np.ndarray) and col.dtype.kind in "biuf":
        numbers = col.astype(np.float64)
        return numbers, np.isnan(numbers), np.zeros(len(col), bool)
    if isinstance(col, pa.Array) and (
        pa.types.is_floating(col.type) or pa.types.is_integer(col.type)
    ):
        numbers = np.asarray(col.to_numpy(zero_copy_only=False), dtype=np.float64)
        empty = np.asarray(col.is_null().to_numpy(zero_copy_only=False), dtype=bool)
        return numbers, empty, np.isnan(numbers) & ~empty
    if (
        isinstance(col, pd.Series)
        and col.dtype.kind in "biuf"
        and not isinstance(col.dtype, pd.ArrowDtype)
    ):
        return _numbers(col.to_numpy(), decimal)
    text = pc.utf8_trim_whitespace(_as_text(col))
    if decimal != ".":
        text = pc.replace_substring(text, decimal, ".")
    empty = pc.fill_null(pc.equal(text, ""), True)
    number = pc.fill_null(pc.match_substring_regex(text, NUMBER), False)
    infinite = pc.fill_null(
        pc.match_substring_regex(text, r"^[+-]?(inf|infinity)$", ignore_case=True), False
    )
    readable = pc.or_(number, infinite)
    numbers = pc.cast(pc.if_else(readable, text, pa.scalar("nan")), pa.float64())
    as_array = numbers.to_numpy(zero_copy_only=False).astype(np.float64, copy=False)
    empty_np = np.asarray(empty.to_numpy(zero_copy_only=False), dtype=bool)
    return (
        as_array,
        empty_np,
        ~np.asarray(readable.to_numpy(zero_copy_only=False), dtype=bool) & ~empty_np,
    )


def _code_values(table: Table, codes: list[str]) -> tuple[list[np.ndarray], list[float]]:
    """Each code column as numbers, as read (whole numbers keep their integer
    type), and its largest value; the first bad cell (by row, then column)
    is reported, with the number of other bad cells."""
    out: list[np.ndarray] = []
    most: list[float] = []
    first: tuple[int, int, str] | None = None  # (row position, column position, message)
    bad_count = 0
    columns = [table.column(name) for name in codes]
    # whole numbers are codes as they are where none is negative. Seen as
    # unsigned numbers of their width, a column's largest value tells both
    # (a negative one reads as 2^(bits - 1) or more): the largest of all such
    # columns found at once, in one pass
    plain = {
        j: c for j, c in enumerate(columns) if isinstance(c, np.ndarray) and c.dtype.kind in "iu"
    }
    unsigned = [c.view(f"u{c.dtype.itemsize}") for c in plain.values()]
    tops = dict(zip(plain, _threads.largest(unsigned)))
    for j, (name, col) in enumerate(zip(codes, columns)):  # one whole-column check per code
        kind = plain[j].dtype if j in plain else None
        if kind is not None and int(tops[j]) < 1 << (8 * kind.itemsize - (kind.kind == "i")):
            out.append(plain[j])
            most.append(float(tops[j]))
            continue
        numbers, empty, text = _numbers(col, table.decimal)
        infinite = np.isinf(numbers)
        huge = numbers > MOST_CODE
        nan = np.isnan(numbers) & ~empty & ~text
        bad = empty | text | infinite | (numbers < 0) | huge | nan
        if bad.any():
            bad_count += int(bad.sum())
            i = int(np.flatnonzero(bad)[0])
            if first is None or (i, j) < first[:2]:
                cell = table.cell_of(i, name).strip()
                key = (
                    "empty_cell"
                    if empty[i]
                    else ("na_cell" if cell.lower() in NA_TEXTS else "text_cell")
                    if text[i] or nan[i]
                    else "infinite_cell"
                    if infinite[i]
                    else "huge_cell"
                    if huge[i]
                    else "negative_cell"
                )
                first = (
                    i,
                    j,
                    message(
                        key,
                        where=table.where(i, name),
                        value=quoted(cell),
                        most=MOST_CODE,
                        rule=message("code_rule"),
                    ),
                )
        out.append(numbers)
        if first is None:  # (not needed where a bad cell is to be reported)
            most.append(float(_threads.largest([numbers])[0]))
    if first is not None:
        extra = (
            message("more_cells", count=bad_count - 1, plural="s" if bad_count > 2 else "")
            if bad_count > 1
            else ""
        )
        raise DataError(first[2] + extra)
    return out, most


def _code_matrix(
    columns: list[np.ndarray], most: float, sort: np.ndarray, others: list[tuple[np.ndarray, type]]
) -> tuple[np.ndarray, list[np.ndarray]]:
    """lines x codes in conversation order, C order: the smallest unsigned
    integer type when every code is a whole number below 65,536 (`most` is
    the largest), else float64; and each of `others` (an array per line, the
    type wanted) in conversation order, gathered in the same pass."""
    kind: type = np.float64
    whole = _threads.run(
        [lambda c=c: c.dtype.kind in "iub" or np.array_equal(c, np.floor(c)) for c in columns]
    )
    if all(whole):
        kind = np.uint8 if most <= 255 else np.uint16 if most <= 65535 else np.float64
    n, k = len(sort), len(columns)
    # the lines as read, a row of codes each (cast as they are copied): a
    # line's codes are then gathered as one item, from one place in memory,
    # instead of one gather per code, each missing the caches
    staged = _threads.empty((n, k), kind)
    out: np.ndarray = _threads.empty((n, k), kind)
    gathered: list[np.ndarray] = [_threads.empty(n, wanted) for _, wanted in others]
    row = np.dtype((np.void, k * staged.itemsize))
    rows_as_read, rows_sorted = staged.view(row).reshape(n), out.view(row).reshape(n)

    def stage(s: slice) -> None:
        for j, c in enumerate(columns):
            staged[s, j] = c[s]

    def fill(s: slice) -> None:
        rows = sort[s]
        np.take(rows_as_read, rows, out=rows_sorted[s])
        for (values, _), into in zip(others, gathered):
            into[s] = np.take(values, rows)

    # gathers wait on memory, not on the core: they gain from smaller blocks
    _threads.by_blocks(stage, n, _threads.SMALL // 2)
    _threads.by_blocks(fill, n, _threads.SMALL // 2)
    return out, gathered


def _factorize(
    col: Column, encoded: tuple[np.ndarray, pa.Array] | None = None
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Ids (sorted by label, -1 where missing), the labels as str, and the
    labels as they were (for telling 1 from "1"); `encoded`: the column's
    text ids and texts where they were found already."""
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        ids, words = encoded or _threads.encode_text(_as_text(col))
        labels = np.asarray(words.to_numpy(zero_copy_only=False), dtype=object)
        return ids, labels, labels
    try:
        ids, uniques = pd.factorize(col, sort=True)
    except TypeError:  # labels that cannot be compared: sort them as text
        ids, uniques = pd.factorize(pd.Series(col).astype(str), sort=True)
    given = np.asarray(uniques, dtype=object)
    labels = np.array([str(u) for u in given], dtype=object)
    return ids.astype(np.int64), labels, given


def _labels(table: Table, columns: list[str], role: str) -> tuple[np.ndarray, list[np.ndarray]]:
    """Group ids (sorted by the label tuples) of each row, and the labels as str."""
    ids = None
    parts: list[np.ndarray] = []
    for name in columns:
        col, encoded = table.column(name), table.texts.get(name)
        codes, text, given = _factorize(col, encoded)
        words = encoded[1] if encoded else pa.array(text, type=pa.string())
        blank = pc.equal(pc.utf8_trim_whitespace(words), "")
        blank_np = np.asarray(blank.to_numpy(zero_copy_only=False), dtype=bool)
        # a missing cell (id -1: only text that has nulls) or a blank label:
        # the rows are found only then
        if isinstance(col, (pa.Array, pa.ChunkedArray)):
            missing = col.null_count > 0
        else:
            missing = bool(codes.min() < 0)
        if blank_np.any() or missing:
            i = int(np.flatnonzero((codes < 0) | blank_np[codes])[0])
            raise DataError(
                message(
                    "empty_cell", where=table.where(i, name), rule=message("label_rule", role=role)
                )
            )
        if given is not text:  # distinct texts never read the same: no twins
            _refuse_twins(table, name, codes, text, given, role)
        parts.append(text)
        ids = codes if ids is None else ids.astype(np.int64) * len(text) + codes
    assert ids is not None
    if len(parts) == 1:
        return ids, parts
    combined, inverse = np.unique(ids, return_inverse=True)
    # decode each column's label of every group
    labels = []
    rest = combined.copy()
    for part in reversed(parts):
        labels.append(part[rest % len(part)])
        rest //= len(part)
    return inverse.reshape(-1), list(reversed(labels))


def _refuse_twins(
    table: Table, name: str, ids: np.ndarray, text: np.ndarray, given: np.ndarray, role: str
) -> None:
    """Two labels that read the same (the number 1 and the text "1")."""
    if len(set(text.tolist())) == len(text):
        return
    seen: dict[str, int] = {}
    for k, t in enumerate(text.tolist()):  # over the distinct labels, not the lines
        if t in seen:
            a, b = seen[t], k
            break
        seen[t] = k
    row_a = int(np.flatnonzero(ids == a)[0])
    row_b = int(np.flatnonzero(ids == b)[0])
    first, second = sorted((row_a, row_b))
    kind = {row_a: type(given[a]).__name__, row_b: type(given[b]).__name__}
    raise DataError(
        message(
            "mixed_labels",
            where=table.where(second, name),
            value=quoted(text[a]),
            kind=_kind_name(kind[second]),
            other_kind=_kind_name(kind[first]),
            other=table.row(first),
            role=role,
        )
    )


def _kind_name(type_name: str) -> str:
    return "text" if type_name == "str" else "a number"


def _order_keys(table: Table, order: str) -> np.ndarray:
    """A sort key per line: numbers as numbers, times and dates as time,
    plain text as text."""
    col = table.column(order)
    if isinstance(col, np.ndarray) and col.dtype.kind in "mM":
        keys = col.view(np.int64)
        if (keys == np.iinfo(np.int64).min).any():  # NaT
            _refuse_empty_order(table, order, np.flatnonzero(keys == np.iinfo(np.int64).min))
        return keys
    if isinstance(col, (pa.Array, pa.ChunkedArray)) and (pa.types.is_temporal(col.type)):
        if col.null_count:
            _refuse_empty_order(
                table,
                order,
                np.flatnonzero(np.asarray(col.is_null().to_numpy(zero_copy_only=False), bool)),
            )
        unit = pa.int32() if col.type.bit_width == 32 else pa.int64()
        return np.asarray(pc.cast(col, unit).to_numpy(zero_copy_only=False), dtype=np.int64)
    if isinstance(col, np.ndarray) and col.dtype.kind in "iu":
        return col
    numbers, empty, text = _numbers(col, table.decimal)
    if empty.any():
        _refuse_empty_order(table, order, np.flatnonzero(empty))
    if not text.any() and not np.isnan(numbers).any():
        return numbers
    words = pc.utf8_trim_whitespace(_as_text(col))
    kinds = np.full(len(words), -1, dtype=np.int64)
    for k, (_, pattern) in enumerate(ORDER_KINDS):
        match = np.asarray(
            pc.fill_null(pc.match_substring_regex(words, pattern), False).to_numpy(
                zero_copy_only=False
            ),
            dtype=bool,
        )
        kinds[match & (kinds < 0)] = k
    if (kinds < 0).all():
        codes, _ = pd.factorize(_plain(words), sort=True)
        return codes.astype(np.float64)
    first_kind = int(kinds[0]) if kinds[0] >= 0 else int(kinds[kinds >= 0][0])
    odd = np.flatnonzero(kinds != first_kind)
    if len(odd):
        i = int(odd[0])
        j = int(np.flatnonzero(kinds == first_kind)[0])
        if first_kind == 0 and kinds[i] < 0:
            raise DataError(
                message(
                    "order_text", where=table.where(i, order), value=quoted(table.cell_of(i, order))
                )
            )
        kind = ORDER_KINDS[int(kinds[i])][0] if kinds[i] >= 0 else "plain text"
        raise DataError(
            message(
                "order_mixed",
                where=table.where(i, order),
                value=quoted(table.cell_of(i, order)),
                kind=kind,
                other_kind=ORDER_KINDS[first_kind][0],
                other=table.row(j),
                other_value=quoted(table.cell_of(j, order)),
            )
        )
    if ORDER_KINDS[first_kind][0] == "time of day":
        parts = pc.split_pattern(words, ":")
        flat = np.asarray(
            pc.cast(pc.list_flatten(parts), pa.float64()).to_numpy(zero_copy_only=False)
        )
        lengths = np.asarray(pc.list_value_length(parts).to_numpy(zero_copy_only=False))
        firsts = np.cumsum(lengths) - lengths
        seconds = flat[firsts] * 3600 + flat[firsts + 1] * 60
        has_seconds = lengths == 3
        seconds[has_seconds] += flat[firsts[has_seconds] + 2]
        return seconds
    stamps = pd.to_datetime(pd.Series(_plain(words)), format="ISO8601", utc=True, errors="coerce")
    bad = np.flatnonzero(stamps.isna().to_numpy())
    if len(bad):
        i = int(bad[0])
        raise DataError(
            message(
                "order_unreadable",
                where=table.where(i, order),
                value=quoted(table.cell_of(i, order)),
                kind=ORDER_KINDS[first_kind][0],
            )
        )
    return stamps.dt.tz_localize(None).to_numpy(dtype="datetime64[ns]").view(np.int64)


def _refuse_empty_order(table: Table, order: str, rows: np.ndarray) -> None:
    raise DataError(
        message(
            "empty_cell",
            where=table.where(int(rows[0]), order),
            rule=message("label_rule", role="place in the order"),
        )
    )


def _ids(col: Column) -> np.ndarray:
    """A value per cell that is equal exactly where the cells are (missing
    cells all alike): ids of text, the numbers themselves otherwise."""
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        return _threads.encode_text(_as_text(col), sort=False)[0]
    if isinstance(col, np.ndarray) and col.dtype.kind in "biu":
        return col
    if isinstance(col, np.ndarray) and col.dtype.kind in "mM":
        return col.view(np.int64)  # NaT as one value
    if isinstance(col, np.ndarray) and col.dtype == np.float64:
        # -0.0 as 0.0 and every NaN as one NaN, compared as bits
        return np.where(np.isnan(col), np.nan, col + 0.0).view(np.int64)
    ids, _ = pd.factorize(
        pd.Series(col) if isinstance(col, np.ndarray) else col, use_na_sentinel=False
    )
    return ids


def _first_other(ids: np.ndarray, units: np.ndarray, first: np.ndarray) -> int:
    """The first line whose id differs from its unit's first line's, or -1."""
    return _threads.first_true(lambda s: ids[s] != ids[first[units[s]]], len(units))


def _per_unit(
    col: Column,
    positions: np.ndarray | None,
    unit_index: np.ndarray,
    n_units: int,
    column: str,
    table: Table,
    unit_labels: pd.Index,
    first: np.ndarray | None = None,
) -> np.ndarray:
    """The value of `column` for each unit; a unit with two values is an
    error naming the first line (as read) that differs from its unit's
    first. `positions` maps the lines to rows as read (None: the same);
    `first` is each unit's first row, where the caller has it."""
    text = _is_text(col)
    if text:
        ids, words = table.texts.get(column) or _threads.encode_text(col, sort=False)
    else:
        ids = _ids(col)
    units = unit_index if positions is None else _scatter(unit_index, positions)
    if first is None or positions is not None:
        first = _threads.firsts(units, n_units)
    line = _first_other(ids, units, first)
    if line >= 0:
        other = int(first[units[line]])
        unit = unit_labels[int(units[line])]
        raise DataError(
            message(
                "unit_two_values",
                where=table.where(line, column),
                unit=quoted(unit if not isinstance(unit, tuple) else " / ".join(map(str, unit))),
                value=quoted(table.cell_of(line, column)),
                other_value=quoted(table.cell_of(other, column)),
                other=table.row(other),
                column=quoted(column),
            )
        )
    if not text:
        return _take(col, first)
    # text: each unit's value from the distinct texts, without a pass over the column
    taken = ids[first]
    texts = np.asarray(words.to_numpy(zero_copy_only=False), dtype=object)
    values = np.full(len(taken), None, dtype=object)
    found = taken >= 0
    values[found] = texts[taken[found]]
    return values


def _scatter(sorted_values: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """Values per line in conversation order, back in the rows' order."""
    out = np.empty_like(sorted_values)
    out[positions] = sorted_values
    return out


def _take(col: Column, rows: np.ndarray) -> np.ndarray:
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        return _plain(col.take(pa.array(rows)))
    if isinstance(col, pd.Series):
        return col.iloc[rows].to_numpy()
    return _threads.take(col, rows)


def _head(col: Column, rows: int) -> np.ndarray:
    """The first cells of a column, as _take gives them."""
    if isinstance(col, (pa.Array, pa.ChunkedArray)):
        return _plain(col.slice(0, rows))
    if isinstance(col, pd.Series):
        return col.iloc[:rows].to_numpy()
    return col[:rows]


def _constant_per_unit(
    col: Column,
    unit_index: np.ndarray,
    n_units: int,
    first: np.ndarray | None = None,
    ids: np.ndarray | None = None,
) -> bool:
    """Whether every unit's cells are alike; `ids`: the column's _ids where
    found already."""
    head = min(len(unit_index), 1 << 14)
    if head < len(unit_index):
        # the first lines' first row of each unit, from all lines' where known
        # (a unit first met later: none among them)
        head_first = None if first is None else np.minimum(first, head)
        head_ids = None if ids is None else ids[:head]
        if not _constant_per_unit(
            _head(col, head), unit_index[:head], n_units, head_first, head_ids
        ):
            return False  # already the first lines show a unit with two values
    if first is None:
        first = _threads.firsts(unit_index, n_units)
    return _first_other(_ids(col) if ids is None else ids, unit_index, first) < 0


def _sort_lines(
    conv: np.ndarray, n_conv: int, keys: np.ndarray | None
) -> tuple[np.ndarray, bool, np.ndarray | None]:
    """The rows in conversation order (stable), whether every place in a
    conversation is taken once, and the number of lines of each conversation
    where the sort found them: a counting sort into conversation x place
    slots where the keys are whole numbers of a small range, else a stable
    sort by key then by conversation."""
    n = len(conv)
    if keys is None:
        return _stable_by(conv, n_conv), True, None
    whole = keys.dtype.kind in "iu" or (
        keys.dtype.kind == "f" and np.isfinite(keys).all() and np.array_equal(keys, np.floor(keys))
    )
    if whole and n:
        ((low, high),) = _threads.extremes([keys])
        span = float(high) - float(low) + 1
        if span * n_conv <= 4 * n + (1 << 20):
            size = int(span) * n_conv
            # every large array here is written by all cores (first writes
            # to fresh memory are slow on one), its rows in 32 bits where
            # they fit
            taken: np.ndarray = _threads.empty(size, np.int32 if n < 1 << 31 else np.int64)
            _threads.by_blocks(lambda s: taken[s].fill(-1), size)

            def place(s: slice) -> None:
                # one temporary of 64 bits (fresh pages cost more than the sums)
                slot = conv[s].astype(np.int64)
                slot *= int(span)
                np.add(slot, keys[s] - low, out=slot, casting="unsafe")  # below span: exact
                taken[slot] = np.arange(s.start, s.stop, dtype=taken.dtype)

            _threads.by_blocks(place, n)
            # ranges of whole conversations' slots, each conversation's taken
            # slots counted: its number of lines
            width = int(span)
            talks = _threads.blocks(n_conv, max(1, _threads.SMALL // width))
            ranges = [slice(t.start * width, t.stop * width) for t in talks]
            sizes = np.empty(n_conv, dtype=np.int64)

            def count(k: int) -> None:
                taken_k = (taken[ranges[k]] >= 0).reshape(-1, width)
                sizes[talks[k]] = np.count_nonzero(taken_k, axis=1)

            _threads.run([lambda k=k: count(k) for k in range(len(ranges))])
            if int(sizes.sum()) == n:
                filled = _threads.empty(n, np.int64)
                ends = np.cumsum([0, *(int(sizes[t].sum()) for t in talks)])

                def pack(k: int) -> None:
                    piece = taken[ranges[k]]
                    filled[ends[k] : ends[k + 1]] = piece[piece >= 0]

                _threads.run([lambda k=k: pack(k) for k in range(len(ranges))])
                return filled, True, sizes
            # a slot taken twice (blocks may race for it, so its row is not
            # known): the sort below finds the rows, and the caller names them
    by_key = np.argsort(keys, kind="stable")
    return by_key[_stable_by(conv[by_key], n_conv)], False, None


def _stable_by(ids: np.ndarray, n_ids: int) -> np.ndarray:
    """A stable sort of small non-negative ids (radix sort on 16 bits)."""
    if n_ids <= 1 << 16:
        return np.argsort(ids.astype(np.uint16), kind="stable")
    return np.argsort(ids, kind="stable")


def _column_roles(
    table: Table,
    unit_cols: list[str],
    conv_cols: list[str],
    order: str | None,
    codes: ColumnNames | None,
    metadata: ColumnNames | None,
    text_cols: list[str],
) -> dict[str, str]:
    roles: dict[str, str] = {}
    named = [
        ("units", unit_cols),
        ("conversation", conv_cols),
        ("order", [order] if order is not None else []),
        ("text", text_cols),
    ]
    if codes is not None:
        named.append(("codes", _names(codes)))
    if metadata is not None:
        named.append(("metadata", _names(metadata)))
    source, columns = table.source, table.names
    for role, names in named:
        for name in names:
            if name not in columns:
                raise DataError(
                    message(
                        "missing_column",
                        source=source,
                        name=quoted(name),
                        columns=names_list(columns, most=30),
                    )
                    + did_you_mean(name, columns)
                    + table.hint
                )
            shared = {roles.get(name), role} <= {"units", "conversation", "metadata"}
            if name in roles and not shared:
                raise DataError(
                    message(
                        "column_twice",
                        source=source,
                        name=quoted(name),
                        first=roles[name],
                        second=role,
                    )
                )
            roles.setdefault(name, role)
    return roles


def _default_codes(
    table: Table, rest: list[str], unit_index: np.ndarray, n_units: int, firsts: np.ndarray
) -> list[str]:
    """Every other column holding numbers, but one that holds one value per
    unit (a score, a condition: metadata). A text column that looks like a
    code (two values, such as yes/no or x/empty) is named in a warning."""
    several = n_units < len(unit_index)  # some unit has two lines or more
    codes, looks_like = [], []
    for name in rest:  # one whole-column test per column
        col = table.column(name)
        ids: np.ndarray | None = None
        numbers: np.ndarray | None  # None: no cell is a number
        if isinstance(col, np.ndarray) and col.dtype.kind in "biu":
            numbers = col  # numbers throughout, none missing
        elif _is_text(col):
            # each distinct text read once, not each cell
            ids, words = _threads.encode_text(col, sort=False)
            read = _numbers(words, table.decimal)[0]
            distinct = len(words) + (col.null_count > 0)
            numbers = None if np.isnan(read).all() else np.where(ids >= 0, read[ids], np.nan)
        else:
            numbers = _numbers(col, table.decimal)[0]
            if numbers.dtype.kind == "f" and np.isnan(numbers).all():
                numbers, ids = None, _ids(col)
                distinct = len(np.unique(ids))
        if numbers is None:
            if (
                several
                and 1 < distinct <= 2
                and not _constant_per_unit(col, unit_index, n_units, firsts, ids)
            ):
                looks_like.append(name)
            continue
        if isinstance(col, np.ndarray) and col.dtype.kind == "b":
            looks_like.append(name)
            continue
        # one value per unit, and not the same for all: metadata (the first
        # test is cheap for a code: a unit's first lines already differ)
        if several and _constant_per_unit(col, unit_index, n_units, firsts, ids):
            low, high = (
                _threads.extremes([numbers])[0]
                if numbers.dtype.kind != "f"
                else (np.nanmin(numbers), np.nanmax(numbers))
            )
            if low != high:
                continue
        codes.append(name)
    if looks_like:
        warn("text_codes", source=table.source, names=names_list(looks_like), count=len(looks_like))
    return codes


def build_lines(
    table: Table,
    units: ColumnNames,
    conversation: ColumnNames,
    order: str | None,
    codes: ColumnNames | None,
    metadata: ColumnNames | None,
    drop_unused: bool,
    text: ColumnNames | None = None,
) -> CodedLines:
    """Check a table of lines and assemble its CodedLines (see from_frame)."""
    source = table.source
    unit_cols = _names(units)
    conv_cols = _names(conversation)
    text_cols = _names(text)
    roles = _column_roles(table, unit_cols, conv_cols, order, codes, metadata, text_cols)
    if table.n_rows == 0:
        raise DataError(message("no_rows", source=source))
    rest = [c for c in table.names if c not in roles]

    # the label and metadata texts encoded side by side: one column's
    # merging and sorting overlap the others' blocks
    named = list(dict.fromkeys(unit_cols + conv_cols + _names(metadata)))
    texts = [c for c in named if _is_text(table.column(c))]
    encoded = _threads.each([lambda c=c: _threads.encode_text(table.column(c)) for c in texts])
    table.texts.update(zip(texts, encoded))
    unit_index, unit_parts = _labels(table, unit_cols, "unit")
    n_units = int(unit_index.max()) + 1 if len(unit_parts) > 1 else len(unit_parts[0])
    firsts = _threads.firsts(unit_index, n_units)
    code_cols = (
        _names(codes)
        if codes is not None
        else _default_codes(table, rest, unit_index, n_units, firsts)
    )
    if not code_cols:
        raise DataError(message("no_codes", source=source))
    conv_index, conv_parts = _labels(table, conv_cols, "conversation")
    values, highest = _code_values(table, code_cols)
    n_conv = int(conv_index.max()) + 1
    keys = _order_keys(table, order) if order is not None else None
    sort, once, sizes = _sort_lines(conv_index, n_conv, keys)
    if keys is not None and order is not None and not once:
        sorted_conv = _threads.take(conv_index, sort)
        sorted_keys = keys[sort]
        same = (sorted_conv[1:] == sorted_conv[:-1]) & (sorted_keys[1:] == sorted_keys[:-1])
        if same.any():
            k = int(np.flatnonzero(same)[0])
            a, b = sorted((int(sort[k]), int(sort[k + 1])))
            conv = " / ".join(str(p[conv_index[a]]) for p in conv_parts)
            raise DataError(
                message(
                    "order_twice",
                    where=table.where(b, order),
                    value=quoted(table.cell_of(b, order)),
                    conversation=quoted(conv),
                    other=table.row(a),
                )
            )

    if len(unit_cols) == 1:
        unit_labels: pd.Index = pd.Index(unit_parts[0], name=unit_cols[0], dtype=object)
    else:
        unit_labels = pd.MultiIndex.from_arrays(unit_parts, names=unit_cols)

    # unit metadata, checked on the rows as read so that the earlier row is named
    if metadata is None:
        meta_cols = [
            c
            for c in rest
            if c not in code_cols
            and _constant_per_unit(table.column(c), unit_index, n_units, firsts)
        ]
    else:
        meta_cols = [c for c in _names(metadata) if c not in unit_cols]
    unit_table = pd.DataFrame(
        {
            c: _per_unit(table.column(c), None, unit_index, n_units, c, table, unit_labels, firsts)
            for c in meta_cols
        },
        index=unit_labels,
        columns=meta_cols,
    )
    for c in meta_cols:
        unit_table[c] = _typed(unit_table[c])

    used = np.array(highest) > 0
    kept = list(code_cols)
    if not used.all():
        unused = [c for c, u in zip(code_cols, used) if not u]
        if drop_unused:
            kept = [c for c, u in zip(code_cols, used) if u]
            warn("unused_code_dropped", source=source, names=names_list(unused), count=len(unused))
        else:
            warn("unused_code_kept", source=source, names=names_list(unused), count=len(unused))
    if len(kept) < 2:
        raise DataError(message("one_code", source=source, codes=len(kept)))

    # every conversation id occurs, so conversation k of the sorted lines has id k
    if sizes is None:
        sizes = _threads.counts(conv_index, n_conv)
    starts = np.cumsum(np.r_[0, sizes])
    conv_labels = (
        conv_parts[0].astype(str).tolist()
        if len(conv_parts) == 1
        else [" / ".join(t) for t in zip(*[p.astype(str) for p in conv_parts])]
    )
    # the unit of each line, and its place in the order as given, gathered
    # with the codes (whole numbers as int64, as pandas reads them)
    order_col = table.column(order) if order is not None else None
    others: list[tuple[np.ndarray, type]] = [(unit_index, np.intp)]
    if isinstance(order_col, np.ndarray) and order_col.dtype.kind in "iu":
        others.append((order_col, np.int64))
    code_values, gathered = _code_matrix(values, max(highest, default=0.0), sort, others)
    del values
    order_values = (
        gathered[1] if len(gathered) > 1 else None if order_col is None else _take(order_col, sort)
    )
    table.keep([c for c in table.names if c not in code_cols and c not in meta_cols])
    table.texts.clear()
    return CodedLines(
        source=source,
        units=unit_cols,
        conversation=conv_cols,
        order=order,
        codes=kept,
        all_codes=list(code_cols),
        metadata=meta_cols,
        code_values=code_values,
        unit_index=gathered[0],
        unit_labels=unit_labels,
        conversation_starts=starts.astype(np.intp),
        conversation_labels=conv_labels,
        unit_table=unit_table,
        text=_joined_text(table, text_cols, sort),
        order_values=order_values,
        columns=list(table.names),
        _table=table,
        _positions=sort,
        _conversation_parts=[np.asarray(p, dtype=object) for p in conv_parts],
    )


def _typed(values: pd.Series) -> pd.Series:
    """Per-unit values with the type pandas would give the column."""
    if values.dtype.kind in "iu":
        return values.astype(np.int64)
    if values.dtype != object:
        return values
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred in ("integer", "floating", "mixed-integer-float", "boolean"):
        return pd.Series(values.tolist(), index=values.index, name=values.name)
    return values


def _joined_text(table: Table, columns: list[str], sort: np.ndarray) -> np.ndarray | None:
    """Each line's words: the text columns' cells joined by a space, empty
    and missing cells left out."""
    if not columns:
        return None
    if len(columns) == 1:
        joined = pc.fill_null(_as_text(table.column(columns[0])), "")
    else:
        parts = [
            pc.utf8_trim_whitespace(
                pc.fill_null(pc.cast(_as_text(table.column(c)), pa.large_string()), "")
            )
            for c in columns
        ]
        joined = parts[0]
        for more in parts[1:]:
            both = pc.binary_join_element_wise(joined, more, pa.scalar(" ", pa.large_string()))
            joined = pc.if_else(
                pc.equal(joined, ""), more, pc.if_else(pc.equal(more, ""), joined, both)
            )
    return np.asarray(joined.take(pa.array(sort)).to_numpy(zero_copy_only=False), dtype=object)
