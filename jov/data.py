"""Coded lines in: the checks of a frame of lines, and the validated lines.

All checks of the data happen here, before any kernel runs (`jov.reading`
turns a file into a frame first). A bad cell is
reported with the file, the row as a spreadsheet numbers it (the header is
row 1, blank lines count) and the column.
"""
from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from .errors import DataError, message, names_list, quoted, warn

ColumnNames = str | Sequence[str]
NA_TEXTS = frozenset({"na", "nan", "n/a", "null", "none", "#n/a", "<na>", "nat"})


def _names(value: ColumnNames | None) -> list[str]:
    if value is None:
        return []
    return [value] if isinstance(value, str) else [str(v) for v in value]


def _row_text(row: object) -> str:
    return f"{row:,}" if isinstance(row, (int, np.integer)) else str(row)


@dataclass(eq=False)
class CodedLines:
    """Validated coded lines, in time order within each conversation.

    Build one with `jov.read_csv(...)` or `CodedLines.from_frame(...)`.
    `frame` holds the lines sorted by conversation and order; the arrays
    below follow its rows.
    """

    frame: pd.DataFrame
    source: str
    units: list[str]                 # unit column(s)
    conversation: list[str]          # conversation column(s)
    order: str | None                # order column, or None for the rows' order
    codes: list[str]                 # the codes the model uses
    all_codes: list[str]             # every code column read (codes that never occur too)
    metadata: list[str]              # unit metadata columns
    code_values: np.ndarray          # lines x all_codes, float64, C order
    unit_index: np.ndarray           # per line: its unit's position in unit_labels
    unit_labels: pd.Index            # the units, sorted (a MultiIndex for several columns)
    conversation_starts: np.ndarray  # first line of each conversation, then the line count
    conversation_labels: list[str]
    unit_table: pd.DataFrame         # index unit_labels, one column per metadata column
    pair_starts: np.ndarray          # per conversation: its first (conversation, unit) pair
    pair_unit: np.ndarray            # per (conversation, unit) pair: the unit
    local_unit: np.ndarray           # per line: its unit's place among its conversation's
    text: np.ndarray | None          # per line: its words (str), from the text column(s)
    order_values: np.ndarray | None  # per line: its value of the order column, as given
    _row_of: Callable[[np.ndarray], list[object]] = field(repr=False)
    _positions: np.ndarray = field(repr=False)  # per sorted line: its row position as read

    # -- construction -------------------------------------------------------

    @classmethod
    def from_frame(cls, frame: pd.DataFrame, *, units: ColumnNames, conversation: ColumnNames,
                   order: str | None = None, codes: ColumnNames | None = None,
                   metadata: ColumnNames | None = None, drop_unused_codes: bool = True,
                   text: ColumnNames | None = None, source: str = "data frame") -> CodedLines:
        """Coded lines from a DataFrame with one row per line.

        `units` and `conversation` name one column each or several (a speaker
        within a group; a meeting within a class). `order` puts the lines of
        a conversation in time order (numbers, or text such as ISO times);
        without it the rows' order is the time order. `codes` name the code
        columns (numbers >= 0); by default every column not named otherwise
        that holds numbers.
        `metadata` name columns that hold one value per unit; by default every
        other column that does. `text` names the column holding the words
        of each line (several are joined with a space): kept with the lines
        for reading them back, never used in fitting. Rows are reported by
        their index label.
        """
        index = frame.index
        return build_lines(frame, source, lambda positions: [index[int(p)] for p in positions],
                      units, conversation, order, codes, metadata, drop_unused_codes, text)

    def __repr__(self) -> str:
        return (f"<jov.CodedLines from {self.source}: {self.n_lines:,} lines, "
                f"{self.n_units:,} units, {self.n_conversations:,} conversations, "
                f"codes {', '.join(self.codes)}>")

    # -- derived facts ------------------------------------------------------

    @property
    def n_lines(self) -> int:
        return len(self.unit_index)

    @property
    def n_conversations(self) -> int:
        return len(self.conversation_labels)

    @property
    def n_units(self) -> int:
        return len(self.unit_labels)

    def code_matrix(self) -> np.ndarray:
        """lines x codes (the model's codes), float64, C order."""
        if self.codes == self.all_codes:
            return self.code_values
        take = [self.all_codes.index(c) for c in self.codes]
        return np.ascontiguousarray(self.code_values[:, take])

    def conversations(self, codes: np.ndarray | None = None) -> list[np.ndarray]:
        """Each conversation's lines x codes, as views of one matrix."""
        values = self.code_matrix() if codes is None else codes
        s = self.conversation_starts
        return [values[s[i]:s[i + 1]] for i in range(len(s) - 1)]

    def unit_values(self, column: str, function: str) -> pd.Series:
        """One value per unit from `column`: metadata, or a line column that
        must then hold one non-empty value per unit."""
        if column in self.unit_table.columns:
            values = self.unit_table[column]
        elif column in self.frame.columns and column not in self.codes:
            per_unit = _per_unit(self.frame[column].to_numpy(), self.unit_index, self.n_units,
                                 column, self._where_sorted, self._row_sorted, self.unit_labels)
            values = pd.Series(per_unit, index=self.unit_labels, name=column)
        else:
            raise DataError(message("not_metadata", function=function, name=quoted(column),
                                    columns=names_list(list(self.unit_table.columns))))
        empty = values.isna().to_numpy() | (values.astype(str).str.strip() == "").to_numpy()
        if empty.any():
            # the first line of the first such unit
            unit = int(np.flatnonzero(empty)[0])
            line = int(np.flatnonzero(self.unit_index == unit)[0])
            raise DataError(message("empty_cell", where=self._where_sorted(line, column),
                                    rule=message("label_rule", role=column)))
        return values

    def _where(self, position: int, column: str) -> str:
        """'FILE, row N, column "C"' for a row position as read."""
        row = self._row_of(np.array([position]))[0]
        return f"{self.source}, row {_row_text(row)}, column {quoted(column)}"

    def _row_sorted(self, line: int) -> str:
        return _row_text(self._row_of(np.array([self._positions[line]]))[0])

    def _where_sorted(self, line: int, column: str) -> str:
        return self._where(int(self._positions[line]), column)


# -- validation and assembly -----------------------------------------------

def _text(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Cells as str, and where they are missing (empty, blank or NA)."""
    series = pd.Series(values, dtype=object)
    missing = series.isna().to_numpy()
    text = series.where(~missing, "").astype(str).to_numpy(dtype=object)
    missing = missing | (pd.Series(text, dtype=object).str.strip().to_numpy() == "")
    return text, missing


def _numbers(values: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cells as float64, where they are empty, and where they are not numbers."""
    if values.dtype.kind in "biuf":
        numbers = values.astype(np.float64)
        return numbers, np.isnan(numbers), np.zeros(len(values), bool)
    text, empty = _text(values)
    numbers = pd.to_numeric(pd.Series(text).str.strip().where(~empty, "nan"),
                            errors="coerce").to_numpy(dtype=np.float64)
    # text, and texts such as "NaN" that parse as a number but are missing values
    not_number = np.isnan(numbers) & ~empty
    return numbers, empty, not_number


def _code_values(frame: pd.DataFrame, codes: list[str],
                 where: Callable[[int, str], str]) -> np.ndarray:
    """lines x codes as float64; the first bad cell (by row, then column) is
    reported, with the number of other bad cells."""
    out = np.empty((len(frame), len(codes)), dtype=np.float64)
    first: tuple[int, int, str] | None = None  # (row position, column position, message)
    bad_count = 0
    for j, name in enumerate(codes):
        raw = frame[name].to_numpy()
        numbers, empty, text = _numbers(raw)
        infinite = np.isinf(numbers)
        bad = empty | text | infinite | (numbers < 0)
        if bad.any():
            bad_count += int(bad.sum())
            i = int(np.flatnonzero(bad)[0])
            if first is None or (i, j) < first[:2]:
                cell = str(raw[i]).strip()
                key = ("empty_cell" if empty[i] else
                       ("na_cell" if cell.lower() in NA_TEXTS else "text_cell") if text[i] else
                       "infinite_cell" if infinite[i] else "negative_cell")
                first = (i, j, message(key, where=where(i, name), value=quoted(cell),
                                       rule=message("code_rule")))
        out[:, j] = numbers
    if first is not None:
        extra = message("more_cells", count=bad_count - 1,
                        plural="s" if bad_count > 2 else "") if bad_count > 1 else ""
        raise DataError(first[2] + extra)
    return out


def _labels(frame: pd.DataFrame, columns: list[str], role: str,
            where: Callable[[int, str], str]) -> tuple[np.ndarray, list[np.ndarray]]:
    """Group ids (sorted by the label tuples) of each row, and the labels as str."""
    ids = None
    parts: list[np.ndarray] = []
    for name in columns:
        column = frame[name]
        try:
            codes, uniques = pd.factorize(column, sort=True)
        except TypeError:  # labels of mixed types: sort them as text
            codes, uniques = pd.factorize(column.astype(str), sort=True)
        text = np.array([str(u) for u in uniques], dtype=object)
        blank = np.array([not t.strip() for t in text], dtype=bool)
        missing = codes < 0
        if blank.any():
            missing = missing | blank[codes]
        if missing.any():
            i = int(np.flatnonzero(missing)[0])
            raise DataError(message("empty_cell", where=where(i, name),
                                    rule=message("label_rule", role=role)))
        parts.append(text)
        codes = codes.astype(np.int64)
        ids = codes if ids is None else ids * len(text) + codes
    assert ids is not None
    combined, inverse = np.unique(ids, return_inverse=True)
    # decode each column's label of every group
    labels = []
    rest = combined.copy()
    for part in reversed(parts):
        labels.append(part[rest % len(part)])
        rest //= len(part)
    return inverse.reshape(-1), list(reversed(labels))


def _order_keys(frame: pd.DataFrame, order: str,
                where: Callable[[int, str], str]) -> np.ndarray:
    numbers, empty, text = _numbers(frame[order].to_numpy())
    if empty.any():
        i = int(np.flatnonzero(empty)[0])
        raise DataError(message("empty_cell", where=where(i, order),
                                rule=message("label_rule", role="place in the order")))
    if not text.any() and not np.isnan(numbers).any():
        return numbers
    if (~text).any():
        i = int(np.flatnonzero(text)[0])
        raise DataError(message("order_text", where=where(i, order),
                                value=quoted(frame[order].iloc[i])))
    codes, _ = pd.factorize(frame[order].astype(str), sort=True)
    return codes.astype(np.float64)


def _per_unit(values: np.ndarray, unit_index: np.ndarray, n_units: int, column: str,
              where: Callable[[int, str], str], row: Callable[[int], str],
              unit_labels: pd.Index) -> np.ndarray:
    """The value of `column` for each unit; a unit with two values is an error."""
    ids, _ = pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=False)
    by_unit = np.argsort(unit_index, kind="stable")
    sorted_units = unit_index[by_unit]
    firsts = np.flatnonzero(np.r_[True, sorted_units[1:] != sorted_units[:-1]])
    first_of_line = np.repeat(by_unit[firsts], np.diff(np.r_[firsts, len(by_unit)]))
    differs = ids[by_unit] != ids[first_of_line]
    if differs.any():
        bad_lines = by_unit[differs]
        line = int(bad_lines.min())
        other = int(first_of_line[np.flatnonzero(differs)[np.argmin(bad_lines)]])
        unit = unit_labels[int(unit_index[line])]
        raise DataError(message("unit_two_values", where=where(line, column),
                                unit=quoted(unit if not isinstance(unit, tuple)
                                            else " / ".join(map(str, unit))),
                                value=quoted(values[line]), other_value=quoted(values[other]),
                                other=row(other), column=quoted(column)))
    out = np.empty(n_units, dtype=object)
    out[sorted_units[firsts]] = values[by_unit[firsts]]
    return out


def _constant_per_unit(values: np.ndarray, unit_index: np.ndarray) -> bool:
    ids, _ = pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=False)
    n = int(unit_index.max()) + 1
    first = np.full(n, -1, dtype=np.int64)
    first[unit_index[::-1]] = ids[::-1]
    return bool((ids == first[unit_index]).all())


def build_lines(frame: pd.DataFrame, source: str, row_of: Callable[[np.ndarray], list[object]],
           units: ColumnNames, conversation: ColumnNames, order: str | None,
           codes: ColumnNames | None, metadata: ColumnNames | None,
           drop_unused: bool, text: ColumnNames | None = None,
           locate: Callable[[int, str], str] | None = None) -> CodedLines:
    unit_cols = _names(units)
    conv_cols = _names(conversation)
    columns = [str(c) for c in frame.columns]
    if len(set(columns)) != len(columns):
        name = next(c for c in columns if columns.count(c) > 1)
        raise DataError(message("duplicate_columns", source=source, name=quoted(name)))
    if list(frame.columns) != columns:
        frame = frame.set_axis(columns, axis=1)
    roles: dict[str, str] = {}
    text_cols = _names(text)
    named = [("units", unit_cols), ("conversation", conv_cols),
             ("order", [order] if order is not None else []), ("text", text_cols)]
    if codes is not None:
        named.append(("codes", _names(codes)))
    if metadata is not None:
        named.append(("metadata", _names(metadata)))
    for role, names in named:
        for name in names:
            if name not in columns:
                raise DataError(message("missing_column", source=source, name=quoted(name),
                                        columns=names_list(columns, most=30)))
            shared = {roles.get(name), role} <= {"units", "conversation", "metadata"}
            if name in roles and not shared:
                raise DataError(message("column_twice", source=source, name=quoted(name),
                                        first=roles[name], second=role))
            roles.setdefault(name, role)
    rest = [c for c in columns if c not in roles]
    # by default the codes are the other columns holding at least one number
    code_cols = _names(codes) if codes is not None else [
        c for c in rest if not np.isnan(_numbers(frame[c].to_numpy())[0]).all()]
    if not code_cols:
        raise DataError(message("no_codes", source=source))
    if len(frame) == 0:
        raise DataError(message("no_rows", source=source))

    def row(position: int) -> str:
        return _row_text(row_of(np.array([position]))[0])

    def where(position: int, column: str) -> str:
        if locate is not None:  # rows of several files (jov.corpus)
            return locate(position, column)
        return f"{source}, row {row(position)}, column {quoted(column)}"

    unit_index, unit_parts = _labels(frame, unit_cols, "unit", where)
    conv_index, conv_parts = _labels(frame, conv_cols, "conversation", where)
    values = _code_values(frame, code_cols, where)
    if order is not None:
        keys = _order_keys(frame, order, where)
        sort = np.lexsort((keys, conv_index))
        same = (conv_index[sort][1:] == conv_index[sort][:-1]) & (keys[sort][1:] == keys[sort][:-1])
        if same.any():
            k = int(np.flatnonzero(same)[0])
            a, b = sorted((int(sort[k]), int(sort[k + 1])))
            conv = " / ".join(str(p[conv_index[a]]) for p in conv_parts)
            other = row(a)
            raise DataError(message("order_twice", where=where(b, order),
                                    value=quoted(frame[order].iloc[b]),
                                    conversation=quoted(conv), other=other))
    else:
        sort = np.argsort(conv_index, kind="stable")

    if len(unit_cols) == 1:
        unit_labels: pd.Index = pd.Index(unit_parts[0].astype(str), name=unit_cols[0], dtype=object)
    else:
        unit_labels = pd.MultiIndex.from_arrays([p.astype(str) for p in unit_parts],
                                                names=unit_cols)
    n_units = len(unit_labels)

    # unit metadata, checked on the rows as read so that the earlier row is named
    if metadata is None:
        meta_cols = [c for c in rest if c not in code_cols
                     and _constant_per_unit(frame[c].to_numpy(), unit_index)]
    else:
        meta_cols = [c for c in _names(metadata) if c not in unit_cols]
    table = {c: _per_unit(frame[c].to_numpy(), unit_index, n_units, c, where, row, unit_labels)
             for c in meta_cols}
    unit_table = pd.DataFrame(table, index=unit_labels, columns=meta_cols)
    for c in meta_cols:
        if frame[c].dtype.kind in "biuf":
            unit_table[c] = unit_table[c].astype(frame[c].dtype)

    used = values.sum(axis=0) > 0
    kept = list(code_cols)
    if not used.all():
        unused = [c for c, u in zip(code_cols, used) if not u]
        if drop_unused:
            kept = [c for c, u in zip(code_cols, used) if u]
            warn("unused_code_dropped", source=source, names=names_list(unused))
        else:
            warn("unused_code_kept", source=source, names=names_list(unused))
    if len(kept) < 2:
        raise DataError(message("one_code", source=source, codes=len(kept)))

    sorted_conv = conv_index[sort]
    starts = np.flatnonzero(np.r_[True, sorted_conv[1:] != sorted_conv[:-1]])
    conv_labels = [" / ".join(str(p[conv_index[sort[s]]]) for p in conv_parts) for s in starts]
    lines = frame.iloc[sort]
    # the units of each conversation, for summing connection rows per unit
    n_conv = len(starts)
    conv_of_line = np.repeat(np.arange(n_conv), np.diff(np.r_[starts, len(sort)]))
    line_units = unit_index[sort]
    pairs, pair_of_line = np.unique(conv_of_line * np.int64(n_units) + line_units,
                                    return_inverse=True)
    pair_starts = np.searchsorted(pairs // n_units, np.arange(n_conv + 1))
    return CodedLines(
        frame=lines.reset_index(drop=True),
        source=source,
        units=unit_cols,
        conversation=conv_cols,
        order=order,
        codes=kept,
        all_codes=list(code_cols),
        metadata=meta_cols,
        code_values=np.ascontiguousarray(values[sort]),
        unit_index=line_units,
        unit_labels=unit_labels,
        conversation_starts=np.r_[starts, len(sort)].astype(np.intp),
        conversation_labels=conv_labels,
        unit_table=unit_table,
        pair_starts=pair_starts,
        pair_unit=pairs % n_units,
        local_unit=pair_of_line.reshape(-1) - pair_starts[conv_of_line],
        text=_joined_text(lines, text_cols),
        order_values=None if order is None else lines[order].to_numpy(),
        _row_of=row_of,
        _positions=sort,
    )


def _joined_text(lines: pd.DataFrame, columns: list[str]) -> np.ndarray | None:
    """Each line's words: the text columns' cells joined by a space, empty
    and missing cells left out."""
    if not columns:
        return None
    parts = [_text(lines[c].to_numpy())[0] for c in columns]
    if len(parts) == 1:
        return parts[0]
    joined = pd.Series(parts[0], dtype=object).str.strip()
    for part in parts[1:]:
        more = pd.Series(part, dtype=object).str.strip()
        joined = (joined + " " + more).where(joined != "", more).where(more != "", joined)
    return joined.to_numpy(dtype=object)
