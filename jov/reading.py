"""Reading coded lines from a file: the file is parsed into a frame of text
cells, and the frame goes through the checks of `jov.data`, whose messages
name the file and the row as a spreadsheet numbers it (the header is row 1,
blank lines count)."""
from __future__ import annotations

import csv
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from .data import CodedLines, ColumnNames, build_lines
from .errors import DataError, message, quoted


def read_csv(path: str | Path, *, units: ColumnNames, conversation: ColumnNames,
             order: str | None = None, codes: ColumnNames | None = None,
             metadata: ColumnNames | None = None, drop_unused_codes: bool = True,
             text: ColumnNames | None = None, delimiter: str = ",",
             encoding: str = "utf-8") -> CodedLines:
    """Read coded lines from a CSV file (one row per line, a header row).

    The arguments are those of `CodedLines.from_frame`. A UTF-8 byte-order
    mark is removed and blank lines are skipped. Every cell is checked before
    anything is computed; a bad one raises `jov.DataError` naming the file,
    the row (as a spreadsheet numbers it) and the column.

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
        The code columns, numbers >= 0. By default every column not named
        otherwise that holds numbers.
    metadata : str or list of str, optional
        Unit columns carried into the model's tables (a group, a condition);
        each must hold one value per unit. By default every other column that
        does.
    drop_unused_codes : bool, default True
        Leave out, with a warning, a code that never occurs.
    text : str or list of str, optional
        The column (or columns, joined with a space) holding the words of
        each line, kept with the lines for reading them back.
    delimiter : str, default ","
        The character between cells.
    encoding : str, default "utf-8"
        The file's text encoding.

    Returns
    -------
    CodedLines
        The checked lines, sorted by conversation and order.

    Raises
    ------
    DataError
        For a missing or unreadable file and for any bad cell, naming the
        file, the row and the column.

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
    if not path.is_file():
        raise DataError(message("no_file", source=path))
    if encoding.lower().replace("-", "") == "utf8":
        encoding = "utf-8-sig"
    try:
        with open(path, newline="", encoding=encoding) as f:
            header = next(csv.reader(f, delimiter=delimiter), None)
        while header is not None and not header:
            header = None
        if header is None:
            raise DataError(message("no_header", source=source))
        seen: set[str] = set()
        for name in header:
            if name in seen:
                raise DataError(message("duplicate_columns", source=source, name=quoted(name)))
            seen.add(name)
        with warnings.catch_warnings():
            warnings.simplefilter("error", pd.errors.ParserWarning)
            try:
                frame = pd.read_csv(path, dtype=str, keep_default_na=False,
                                    skip_blank_lines=True, sep=delimiter, encoding=encoding,
                                    index_col=False)
            except pd.errors.ParserWarning:
                frame = None
        if frame is None:
            row, count = _wrong_length(path, delimiter, encoding, len(header))
            raise DataError(message("wrong_length", source=source, row=f"{row:,}",
                                    count=count, expected=len(header)))
    except UnicodeDecodeError as e:
        raise DataError(message("not_utf8", source=source, detail=e.reason)) from None
    except pd.errors.ParserError as e:
        raise DataError(message("unreadable", source=source,
                                detail=str(e).replace("Error tokenizing data. C error: ", "")))
    except pd.errors.EmptyDataError:
        raise DataError(message("no_header", source=source)) from None
    frame.index = pd.RangeIndex(len(frame))

    def row_of(positions: np.ndarray) -> list[object]:
        lines = _record_lines(path, delimiter, encoding)
        return [lines[int(p)] if int(p) < len(lines) else int(p) + 2 for p in positions]

    return build_lines(frame, source, row_of, units, conversation, order, codes, metadata,
                       drop_unused_codes, text)


def _wrong_length(path: Path, delimiter: str, encoding: str, expected: int) -> tuple[int, int]:
    """The first row whose number of cells differs from the header's."""
    with open(path, newline="", encoding=encoding) as f:
        reader = csv.reader(f, delimiter=delimiter)
        previous = 0
        for record in reader:
            start = previous + 1
            previous = reader.line_num
            if record and not (len(record) == 1 and record[0].strip() == "") \
                    and len(record) != expected:
                return start, len(record)
    return previous, expected


def _record_lines(path: Path, delimiter: str, encoding: str) -> list[int]:
    """The file line on which each data row starts, as pandas reads the rows."""
    starts = []
    with open(path, newline="", encoding=encoding) as f:
        reader = csv.reader(f, delimiter=delimiter)
        previous = 0
        header_seen = False
        for record in reader:
            start = previous + 1
            previous = reader.line_num
            if not record or (len(record) == 1 and record[0].strip() == ""):
                continue
            if not header_seen:
                header_seen = True
                continue
            starts.append(start)
    return starts


