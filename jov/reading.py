"""Reading coded lines from a file: a CSV file parsed once by Arrow's reader,
or a spreadsheet's sheet, into typed columns that go through the checks of
`jov.data`. Messages name the file and the row as a spreadsheet numbers it
(the header is row 1, blank lines count, a cell holding line breaks is one
row); the rows are found in the file's bytes only when a check has failed."""

from __future__ import annotations

import csv
import io
import os
import stat
from pathlib import Path
from typing import cast

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv

from ._threads import by_blocks, cores, each
from .data import CodedLines, Column, ColumnNames, Table, build_lines
from .errors import DataError, message, quoted

BOM = b"\xef\xbb\xbf"
QUOTE = ord('"')
QUOTE_BYTE = b'"'
# the reader's block size: four blocks or more per core, each of 1 to 4 MB
# (a longer row gets larger blocks)
BLOCK, LEAST_BLOCK = 1 << 22, 1 << 20
LARGEST_BLOCK = 1 << 30
# the types asked for small whole numbers: 0/1 codes in a byte, the others
# (up to 255 in the first rows) with room to grow
BINARY, SMALL_WHOLE = pa.uint8(), pa.uint16()
SAMPLE = 1 << 16  # the first bytes, read to see which columns hold them
SCAN = 1 << 23  # bytes scanned at a time when rows are looked up
QUOTE_SCAN = 1 << 20  # bytes read at a time when quotes are counted
SPACE = np.zeros(256, dtype=bool)
SPACE[[9, 10, 11, 12, 13, 32]] = True


def read_csv(
    path: str | Path,
    *,
    units: ColumnNames,
    conversation: ColumnNames,
    order: str | None = None,
    codes: ColumnNames | None = None,
    metadata: ColumnNames | None = None,
    drop_unused_codes: bool = True,
    text: ColumnNames | None = None,
    delimiter: str = ",",
    sep: str | None = None,
    decimal: str = ".",
    encoding: str = "utf-8",
) -> CodedLines:
    """Read coded lines from a CSV file (one row per line, a header row).

    A UTF-8 byte-order mark is removed and blank lines are skipped. Every
    cell is checked before anything is computed; a bad one raises
    `jov.DataError` naming the file, the row (as a spreadsheet numbers it)
    and the column. Numbers come back as numbers (metadata too, with the
    types ``pandas.read_csv`` gives them), text as text.

    Parameters
    ----------
    path : str or pathlib.Path
        The CSV file.
    units : str or list of str
        The column (or columns) naming each line's unit: a speaker, or a
        speaker within a class (``["class", "speaker"]``).
    conversation : str or list of str
        The column (or columns) naming each line's conversation; a window
        never reaches across conversations.
    order : str, optional
        The column that puts each conversation's lines in time order. Without
        it the rows' order in the file is the time order.
    codes : str or list of str, optional
        The code columns, numbers >= 0. By default as for
        `CodedLines.from_frame`.
    metadata : str or list of str, optional
        Unit columns carried into the model's tables (a group, a condition);
        each must hold one value per unit. By default as for
        `CodedLines.from_frame`.
    drop_unused_codes : bool, default True
        Leave out, with a warning, a code that never occurs.
    text : str or list of str, optional
        The column (or columns, joined with a space) holding the words of
        each line, kept with the lines for reading them back.
    delimiter, sep : str
        The character between cells (``sep`` is pandas' name for it).
    decimal : str
        The decimal mark of numbers (``","`` for ``67,9``).
    encoding : str
        The file's text encoding.

    Returns
    -------
    CodedLines
        The checked lines, sorted by conversation and order.

    Raises
    ------
    jov.DataError
        For a missing or unreadable file and for the first bad cell, naming
        the file, the row as a spreadsheet numbers it and the column; before
        anything is computed.

    Examples
    --------
    >>> import jov
    >>> lines = jov.read_csv("examples/data/discourse.csv", units="speaker",
    ...                      conversation="conversation", order="line")
    >>> lines.n_lines, lines.n_units, lines.n_conversations
    (1605, 40, 10)
    >>> lines.codes
    ['Question', 'Idea', 'Claim', 'Evidence', 'Plan', 'Check', 'Agree']
    """
    path = Path(path)
    source = path.name
    delimiter = delimiter if sep is None else sep
    _check_path(path)
    plain = encoding.lower().replace("-", "").replace("_", "") in ("utf8", "utf8sig")
    rows = _FileRows(path, delimiter, source, "utf-8" if plain else encoding)
    arrow = _parse(path, rows, delimiter, decimal, None if plain else encoding, source)
    names = [str(n) for n in arrow.column_names]
    n_rows = arrow.num_rows
    if len(set(names)) != len(names):
        name = next(c for c in names if names.count(c) > 1)
        raise DataError(message("duplicate_columns", source=source, name=quoted(name)))
    typed: dict[str, Column] = {}
    held = {name: arrow.column(i) for i, name in enumerate(names)}
    del arrow

    def column(name: str) -> Column:
        if name not in typed:
            typed[name] = _typed_column(held[name])
        return typed[name]

    def keep(needed: list[str]) -> None:
        for name in set(names) - set(needed):
            typed.pop(name, None)
            held.pop(name, None)

    def cell_of(position: int, name: str) -> str:
        return rows.cell(position, names.index(name))

    hint = ""
    if len(names) == 1 and delimiter != names[0]:
        found = next((c for c in (";", "\t", "|") if c in names[0]), None)
        if found is not None:
            hint = message("separator_hint", found=found)
    table = Table(
        source,
        names,
        n_rows,
        column,
        rows.rows_of,
        cell_of,
        decimal=decimal,
        hint=hint,
        keep=keep,
    )
    return build_lines(table, units, conversation, order, codes, metadata, drop_unused_codes, text)


def _check_path(path: Path) -> None:
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        raise DataError(message("no_file", source=path)) from None
    except OSError as e:
        raise DataError(
            message("not_a_file", source=path, what=e.strerror or "unreadable")
        ) from None
    if stat.S_ISDIR(mode):
        raise DataError(message("not_a_file", source=path, what="a folder"))
    if not stat.S_ISREG(mode):
        what = "a pipe" if stat.S_ISFIFO(mode) else "a device or socket"
        raise DataError(message("not_a_file", source=path, what=what))


def _quotes(path: Path) -> int:
    """The number of quote characters in the file. None: every line break
    ends a row, and the parser may split the file anywhere; an odd number: a
    quoted cell is never closed."""
    fd = os.open(path, os.O_RDONLY)
    try:

        def count(s: slice) -> int:  # one range of the file, read in blocks
            buffer = bytearray(min(QUOTE_SCAN, SCAN))  # small: no fresh pages to touch
            found = 0
            for at in range(s.start, s.stop, len(buffer)):
                n = min(os.preadv(fd, [buffer], at), s.stop - at)
                if buffer.find(QUOTE_BYTE, 0, n) >= 0:  # a search is faster than a count
                    found += buffer.count(QUOTE_BYTE, 0, n)
            return found

        return sum(by_blocks(count, os.fstat(fd).st_size, SCAN))
    finally:
        os.close(fd)


def _parse(
    path: Path, rows: _FileRows, delimiter: str, decimal: str, encoding: str | None, source: str
) -> pa.Table:
    """The file as an Arrow table with inferred types, or the exact refusal."""
    wrong = []

    def invalid(row: pa_csv.InvalidRow) -> str:
        if row.text.strip():  # a line of blanks is a blank line
            wrong.append(row)
        return "skip"

    block = min(BLOCK, max(LEAST_BLOCK, path.stat().st_size // (4 * cores())))

    def options(
        size: int, handler: object, quoted: bool, threads: bool = True
    ) -> dict[str, object]:
        return {
            "read_options": pa_csv.ReadOptions(
                block_size=size, encoding=encoding or "utf8", use_threads=threads
            ),
            "parse_options": pa_csv.ParseOptions(
                delimiter=delimiter, newlines_in_values=quoted, invalid_row_handler=handler
            ),
        }

    def convert(types: dict[str, pa.DataType]) -> pa_csv.ConvertOptions:
        return pa_csv.ConvertOptions(
            null_values=[""], strings_can_be_null=False, decimal_point=decimal, column_types=types
        )

    with open(path, "rb") as f:
        quoted_head = QUOTE_BYTE in f.read(SAMPLE)
    small = _small_whole_columns(
        path, options(SAMPLE, lambda row: "skip", quoted_head, False), convert({})
    )

    def attempt(quoted: bool) -> pa.Table | ValueError:
        """The table, parsed with line breaks in quoted cells or without, or
        the parser's refusal."""
        nonlocal block, small
        wrong.clear()
        while True:
            try:
                return pa_csv.read_csv(
                    str(path), **options(block, invalid, quoted), convert_options=convert(small)
                )
            except pa.ArrowInvalid as e:
                text = str(e)
                if "straddling" in text and block < LARGEST_BLOCK:
                    block *= 16  # a row longer than a block: read again in larger blocks
                    wrong.clear()
                    continue
                if any(f"conversion error to {t}" in text for t in set(small.values())):
                    small = {}  # a column is not what its first rows showed: read as it is
                    wrong.clear()
                    continue
                return e
            except UnicodeDecodeError as e:
                return e

    # A quote lets a cell hold line breaks, and the parser must then split
    # the file where no quote is open, which is slower; an odd number of
    # quotes leaves a cell open. Without a quote in the first rows, the file
    # is parsed as one without any while its quotes are counted, and parsed
    # again only where some turn up.
    if quoted_head:
        quotes, result = _quotes(path), None
    else:
        found = each([lambda: attempt(False), lambda: _quotes(path)])
        result, quotes = cast("pa.Table | ValueError", found[0]), cast(int, found[1])
        del found
    if quotes % 2:
        rows.refuse_unclosed_quote()
    if result is None or quotes:
        result = None  # the first table let go of before the second is read
        result = attempt(quotes > 0)
    if isinstance(result, UnicodeDecodeError):
        raise DataError(message("not_utf8", source=source, detail=result.reason)) from None
    if isinstance(result, ValueError):
        text = str(result)
        if "Empty CSV file" in text:
            raise DataError(message("no_header", source=source)) from None
        if "UTF8" in text or "UTF-8" in text:
            rows.refuse_not_utf8()
        raise DataError(message("unreadable", source=source, detail=text)) from None
    table = result
    if wrong:
        rows.refuse_wrong_length()
    if any(pa.types.is_binary(t) for t in table.schema.types) or any(
        "\ufffd" in str(n) for n in table.column_names
    ):
        rows.refuse_not_utf8()
    return table


def _small_whole_columns(
    path: Path, options: dict[str, object], convert: pa_csv.ConvertOptions
) -> dict[str, pa.DataType]:
    """The columns whose first rows hold whole numbers from 0 to 255 only
    (codes, line numbers): the reader is asked for them as 8-bit numbers
    where those rows hold 0 and 1 only, else as 16-bit numbers: an eighth
    or a quarter of the memory of the numbers it would infer. A parse that
    finds a column otherwise further on is done again without."""
    try:
        with pa_csv.open_csv(str(path), convert_options=convert, **options) as reader:
            first = reader.read_next_batch()
    except (pa.ArrowException, StopIteration, OSError, UnicodeError):
        return {}  # the parse itself tells what is wrong
    names = first.schema.names
    if len(set(names)) != len(names):
        return {}
    small: dict[str, pa.DataType] = {}
    for name, col in zip(names, first.columns):
        if pa.types.is_integer(col.type) and col.null_count < len(col):
            low, high = (v.as_py() for v in pc.min_max(col).values())
            if low >= 0 and high <= 255:
                small[name] = BINARY if high <= 1 else SMALL_WHOLE
    return small


def _typed_column(chunked: pa.ChunkedArray) -> Column:
    """Numbers and true/false as NumPy arrays (empty numbers as NaN, as
    pandas reads them); text and times as Arrow arrays."""
    kind = chunked.type
    plain = not chunked.null_count
    if pa.types.is_floating(kind) and pc.any(pc.is_nan(chunked)).as_py():
        return chunked.combine_chunks()  # cells such as "NaN", told from empty ones
    if pa.types.is_integer(kind) and plain and len(chunked) and kind != pa.uint8():
        # 0/1 codes and line numbers in the smallest type that holds them
        # (jov.data gives metadata and order values back as int64)
        low, high = pc.min_max(chunked).values()
        for narrow in (pa.uint8(), pa.uint16(), pa.uint32()):
            if low.as_py() >= 0 and high.as_py() <= np.iinfo(narrow.to_pandas_dtype()).max:
                chunked = pc.cast(chunked, narrow)
                break
    if (
        pa.types.is_integer(kind)
        or pa.types.is_floating(kind)
        or (pa.types.is_boolean(kind) and plain)
    ):
        # joined by Arrow, in memory its pool has at hand (NumPy's fresh
        # pages cost more to touch), and seen by NumPy as it is
        joined = chunked.combine_chunks().to_numpy(zero_copy_only=False)
        return joined if plain else joined.astype(np.float64)
    if pa.types.is_null(kind):
        return pa.nulls(len(chunked), pa.string())
    return chunked  # text stays in the reader's chunks (encoded chunk by chunk)


class _FileRows:
    """Where each row of a CSV file lies, found from its bytes on first use
    (only after a check has failed): records split at line breaks outside
    quotes, blank ones counted as a spreadsheet counts them."""

    def __init__(self, path: Path, delimiter: str, source: str, encoding: str = "utf-8") -> None:
        self.path, self.delimiter, self.source = path, delimiter, source
        self.encoding = encoding
        self._scanned = False

    def _scan(self) -> None:
        if self._scanned:
            return
        data = self.path.read_bytes()
        self.data = data
        start = len(BOM) if data.startswith(BOM) else 0
        buffer = np.frombuffer(data, np.uint8)
        delim = ord(self.delimiter.encode()[:1] or b",")
        ends: list[np.ndarray] = []  # the line break ending each record
        cells: list[np.ndarray] = []  # delimiters outside quotes, running count
        filled: list[np.ndarray] = []  # non-blank bytes, running count
        parity = 0
        delims = 0
        solid = 0
        last_quote = -1
        for at in range(start, len(buffer), SCAN):  # blocks of the file, not lines
            block = buffer[at : at + SCAN]
            quote = block == QUOTE
            inside = (np.cumsum(quote, dtype=np.int64) - quote + parity) % 2 == 1
            if quote.any():
                last_quote = at + int(np.flatnonzero(quote)[-1])
            breaks = np.flatnonzero((block == 10) & ~inside)
            running_d = np.cumsum((block == delim) & ~inside, dtype=np.int64) + delims
            running_s = np.cumsum(~SPACE[block], dtype=np.int64) + solid
            ends.append(breaks + at)
            cells.append(running_d[breaks])
            filled.append(running_s[breaks])
            parity = (parity + int(quote.sum())) % 2
            delims = int(running_d[-1])
            solid = int(running_s[-1])
        end = np.concatenate(ends) if ends else np.zeros(0, np.int64)
        d_at = np.concatenate(cells) if cells else np.zeros(0, np.int64)
        s_at = np.concatenate(filled) if filled else np.zeros(0, np.int64)
        if len(end) == 0 or end[-1] < len(buffer) - 1:  # a last record without a line break
            end = np.r_[end, len(buffer)]
            d_at = np.r_[d_at, delims]
            s_at = np.r_[s_at, solid]
        self.start = start
        self.ends = end
        self.cells = np.diff(np.r_[0, d_at]) + 1
        blank = np.diff(np.r_[0, s_at]) == 0
        # the last record's final line break is not a byte of any record
        self.open_quote = last_quote if parity else -1
        records = np.flatnonzero(~blank)
        self.header = int(records[0]) if len(records) else -1
        self.data_records = records[1:]
        self._scanned = True

    def record_bytes(self, k: int) -> bytes:
        first = self.start if k == 0 else int(self.ends[k - 1]) + 1
        return self.data[first : int(self.ends[k])]

    def fields(self, k: int) -> list[str]:
        text = self.record_bytes(k).decode(self.encoding, errors="replace")
        return next(csv.reader(io.StringIO(text, newline=""), delimiter=self.delimiter), [])

    def rows_of(self, positions: np.ndarray) -> list[object]:
        self._scan()
        return [
            int(self.data_records[int(p)]) + 1 if int(p) < len(self.data_records) else int(p) + 2
            for p in positions
        ]

    def cell(self, position: int, column: int) -> str:
        self._scan()
        fields = self.fields(int(self.data_records[position]))
        return fields[column] if column < len(fields) else ""

    def _record_of(self, offset: int) -> int:
        return int(np.searchsorted(self.ends, offset))

    def refuse_unclosed_quote(self) -> None:
        self._scan()
        at = self.open_quote
        if at < 0:
            return
        before = self.data[at - 1 : at] if at > self.start else b"\n"
        if before not in (b"\n", b"\r", self.delimiter.encode()):
            return  # a quote inside a cell's text is a character like any other
        raise DataError(
            message("unclosed_quote", source=self.source, row=f"{self._record_of(at) + 1:,}")
        )

    def refuse_wrong_length(self) -> None:
        self._scan()
        expected = int(self.cells[self.header])
        bad = self.data_records[self.cells[self.data_records] != expected]
        if len(bad):
            k = int(bad[0])
            raise DataError(
                message(
                    "wrong_length",
                    source=self.source,
                    row=f"{k + 1:,}",
                    count=int(self.cells[k]),
                    expected=expected,
                )
            )

    def refuse_not_utf8(self) -> None:
        self._scan()
        try:
            self.data.decode("utf-8")
        except UnicodeDecodeError as e:
            k = self._record_of(e.start)
            header = self.fields(self.header) if self.header >= 0 else []
            first = self.start if k == 0 else int(self.ends[k - 1]) + 1
            piece = np.frombuffer(self.data[first : e.start], np.uint8)
            quote = piece == QUOTE
            inside = (np.cumsum(quote) - quote) % 2 == 1
            j = int(np.count_nonzero((piece == ord(self.delimiter)) & ~inside))
            name = header[j] if j < len(header) else str(j + 1)
            byte = self.data[e.start]
            detail = (
                f"row {k + 1:,}, column {quoted(name)}: byte 0x{byte:02x}; pass the "
                f'file\'s encoding, for instance encoding="latin-1"'
            )
            raise DataError(message("not_utf8", source=self.source, detail=detail)) from None


# -- spreadsheets ------------------------------------------------------------


def read_excel(
    path: str | Path,
    sheet: str | int | None = None,
    *,
    units: ColumnNames,
    conversation: ColumnNames,
    order: str | None = None,
    codes: ColumnNames | None = None,
    metadata: ColumnNames | None = None,
    drop_unused_codes: bool = True,
    text: ColumnNames | None = None,
) -> CodedLines:
    """Read coded lines from a sheet of a spreadsheet (.xlsx, .xlsm, .xls, .ods).

    Parameters
    ----------
    path : str or pathlib.Path
        The workbook.
    sheet : str or int, optional
        The sheet's name or position (0 is the first); the first by default.
    units, conversation, order, codes, metadata, drop_unused_codes, text
        As for `CodedLines.from_frame`.

    Returns
    -------
    CodedLines

    Raises
    ------
    jov.DataError
        Naming the file, the sheet, the row as the spreadsheet shows it and
        the column, as `read_csv` does.

    Notes
    -----
    The first non-empty row names the columns; empty rows are skipped.
    Cells formatted as times or dates order as time. Needs the ``excel``
    extra (python-calamine).

    Examples
    --------
    >>> lines = jov.read_excel("lessons.xlsx", units="speaker",
    ...                        conversation="lesson", order="time")  # doctest: +SKIP
    """
    path = Path(path)
    _check_path(path)
    try:
        from python_calamine import CalamineWorkbook
    except ImportError:
        raise DataError(message("excel_reader", function="read_excel")) from None
    try:
        book = CalamineWorkbook.from_path(str(path))
    except Exception as e:  # the reader's own errors name no common type
        raise DataError(message("unreadable_sheet", source=path.name, detail=str(e))) from None
    sheets = list(book.sheet_names)
    if sheet is None:
        chosen = sheets[0] if sheets else ""
    elif isinstance(sheet, int) and not isinstance(sheet, bool):
        chosen = sheets[sheet] if -len(sheets) <= sheet < len(sheets) else ""
    else:
        chosen = str(sheet) if str(sheet) in sheets else ""
    if not chosen:
        raise DataError(
            message(
                "no_sheet",
                source=path.name,
                sheet=repr(sheet),
                sheets=", ".join(quoted(s) for s in sheets),
            )
        )
    try:
        found = book.get_sheet_by_name(chosen, load_merged_cells=False)
    except TypeError:  # a reader that knows no merged cells
        found = book.get_sheet_by_name(chosen)
    cells = found.to_python(skip_empty_area=False)
    source = f"{path.name}, sheet {quoted(chosen)}"
    grid = pd.DataFrame(cells, dtype=object)
    # empty cells, and cells of blanks only, as missing
    empty = (
        grid.isna().to_numpy() | (grid.astype(str).apply(lambda c: c.str.strip()) == "").to_numpy()
    )
    filled = np.flatnonzero(~empty.all(axis=1)) if grid.shape[1] else np.zeros(0, np.intp)
    if not len(filled):
        raise DataError(message("no_header", source=source))
    header_row = int(filled[0])
    names = [
        _cell_text(v) if not empty[header_row, j] else ""
        for j, v in enumerate(grid.iloc[header_row].tolist())
    ]
    while names and names[-1] == "" and empty[:, len(names) - 1].all():
        names.pop()
    body_rows = filled[1:]
    body = grid.iloc[body_rows, : len(names)].where(~empty[body_rows, : len(names)], None)
    body.columns = pd.Index(range(len(names)))
    sheet_rows = body_rows + 1  # the spreadsheet's row numbers

    def column(name: str) -> Column:
        return _sheet_column(body.iloc[:, names.index(name)])

    def cell_of(position: int, name: str) -> str:
        value = body.iat[position, names.index(name)]
        return "" if value is None else _cell_text(value)

    def rows_of(positions: np.ndarray) -> list[object]:
        return [int(sheet_rows[int(p)]) for p in positions]

    if len(set(names)) != len(names):
        name = next(c for c in names if names.count(c) > 1)
        raise DataError(message("duplicate_columns", source=source, name=quoted(name)))
    table = Table(source, names, len(body), column, rows_of, cell_of)
    return build_lines(table, units, conversation, order, codes, metadata, drop_unused_codes, text)


def _cell_text(value: object) -> str:
    """A cell as the spreadsheet shows it (whole numbers without ".0")."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _sheet_column(values: pd.Series) -> Column:
    """A sheet's column typed as read_csv types a file's: numbers (whole
    numbers as integers), true/false, text; times and dates as they are."""
    kind = pd.api.types.infer_dtype(values, skipna=True)
    missing = values.isna().to_numpy()
    if kind == "boolean" and not missing.any():
        return values.to_numpy(dtype=bool)
    if kind in ("integer", "floating", "mixed-integer-float"):
        numbers = pd.to_numeric(values).to_numpy(dtype=np.float64)
        if (
            not missing.any()
            and np.isfinite(numbers).all()
            and np.array_equal(numbers, np.floor(numbers))
        ):
            return numbers.astype(np.int64)
        return numbers
    if kind == "datetime":
        return pd.to_datetime(values).to_numpy()
    if kind in ("timedelta", "time", "date", "string", "empty"):
        return values.where(~missing, None).astype(object)
    # mixed cells: as the sheet shows them (whole numbers without ".0")
    whole = values.map(_cell_text, na_action="ignore")
    return whole.where(~missing, None).astype(object)
