"""The way in, beyond the cell checks: the file's exact refusals, time order,
default codes, typed metadata, spreadsheets, and line weights from batches
of conversations equal to one kernel call per conversation."""

import io
import itertools
import os

import numpy as np
import pandas as pd
import pytest

import _libjov
import jov
import jov.accumulate as acc
from test_jov_data import GOOD, HEADER, read


def write(tmp_path, data, name="lines.csv"):
    """The file of `data`: text as UTF-8, or bytes as they are."""
    (tmp_path / name).write_bytes(data if isinstance(data, bytes) else data.encode())
    return tmp_path / name


def refusal(call):
    with pytest.raises(jov.DataError) as caught:
        call()
    return str(caught.value)


# -- line weights: batches of conversations against one call per conversation --


def one_call_per_conversation(lines, window, forward, ordered, binary):
    values = lines.code_matrix()
    back = acc.window_back(window)
    m = len(lines.codes) ** 2 if ordered else len(lines.codes) * (len(lines.codes) - 1) // 2
    out = np.zeros((lines.n_units, m))
    s = lines.conversation_starts
    for a, b in itertools.pairwise(s):
        rows = _libjov.accumulate_stanza(
            values[a:b], window_back=back, window_forward=forward, binary=binary, ordered=ordered
        )
        np.add.at(out, lines.unit_index[a:b], rows)
    return out


@pytest.fixture(scope="module")
def uneven_lines():
    """Conversations of 1 to 60 lines, counts up to 3, units across conversations."""
    rng = np.random.default_rng(5)
    lengths = rng.integers(1, 60, 40)
    talk = np.repeat([f"t{i:02d}" for i in range(len(lengths))], lengths)
    frame = pd.DataFrame(
        {
            "who": rng.choice(list("abcdefg"), len(talk)),
            "talk": talk,
            **{c: rng.integers(0, 4, len(talk)) * (rng.random(len(talk)) < 0.4) for c in "PQRS"},
        }
    )
    return jov.CodedLines.from_frame(frame, units="who", conversation="talk")


@pytest.mark.parametrize(
    "window, forward, ordered",
    [
        (1, 0, False),
        (3, 0, False),
        (4, 2, False),
        (2, 5, False),
        (70, 1, False),
        ("conversation", 0, False),
        ("conversation", 3, False),
        (3, 0, True),
        ("conversation", 0, True),
    ],
)
@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("batch_cells", [acc.BATCH_CELLS, 200])
def test_batched_line_weights_equal_one_call_per_conversation_bit_for_bit(
    uneven_lines, monkeypatch, window, forward, ordered, binary, batch_cells
):
    monkeypatch.setattr(acc, "BATCH_CELLS", batch_cells)
    got = acc.line_weights(uneven_lines, uneven_lines.codes, window, forward, ordered, binary)
    want = one_call_per_conversation(uneven_lines, window, forward, ordered, binary)
    np.testing.assert_array_equal(got, want)


def test_a_model_too_large_is_refused_before_anything_is_allocated():
    with pytest.raises(
        jov.JovError,
        match=r"fit: 10,000 codes make 49,995,000 connections; "
        r"the line weights of 30 units",
    ):
        acc.check_size(30, 10_000, False, "fit")


# -- the file itself --------------------------------------------------------


def test_rows_are_counted_as_a_spreadsheet_shows_them_after_a_cell_with_line_breaks(tmp_path):
    rows = list(GOOD) + ["g2,s2,t1,5,1,,1"]
    text = (
        HEADER
        + rows[0]
        + "\n"
        + 'g1,"s1",t1,2,0,1,1'
        + "\n"
        + 'g2,s2,t1,3,1,1,0\n"g\n2",s3,t1,4,0,1,1\n\n'
        + rows[4]
        + "\n"
    )
    # header 1, rows 2-5 (row 5 holds a line break), a blank row 6, the bad row 7
    assert refusal(lambda: read(write(tmp_path, text), metadata=[])).startswith(
        'lines.csv, row 7, column "B": empty cell'
    )


@pytest.mark.parametrize(
    "data, expected",
    [
        (
            HEADER + "\n".join(GOOD) + '\ng2,s2,t1,5,"1,0,1\n',
            "lines.csv, row 6: a quoted cell opens here and is never closed",
        ),
        (
            (HEADER + "\n".join(GOOD[:2]) + "\ng2,s\xe9,t1,3,1,1,0\n").encode("latin-1"),
            'lines.csv: not a UTF-8 text file (row 4, column "speaker": byte 0xe9',
        ),
        (
            "\n" + HEADER + "\n".join(GOOD) + "\ng2,s2,t1,5,1,,1\n",
            'lines.csv, row 7, column "B": empty cell',
        ),
        (
            HEADER + "\n".join(GOOD[:2]) + "\n\ng,s,t,9,1,0,1,7\n",
            "lines.csv, row 5: 8 cells, but the header names 7 columns",
        ),
    ],
)
def test_the_file_is_refused_exactly(tmp_path, data, expected):
    assert refusal(lambda: read(write(tmp_path, data))).startswith(expected)


def test_a_cell_of_a_file_in_another_encoding_is_quoted_as_written(tmp_path):
    data = (HEADER + "\n".join(GOOD[:2]) + "\ng2,s2,t1,3,1,d\u00e9j\u00e0,0\n").encode("latin-1")
    assert refusal(lambda: read(write(tmp_path, data), encoding="latin-1")).startswith(
        'lines.csv, row 4, column "B": "d\u00e9j\u00e0" is not a number'
    )


def test_a_cell_of_200_kilobytes_is_read(tmp_path):
    words = "word " * 40_000
    rows = [r + f',"{words}"' for r in GOOD]
    lines = read(write(tmp_path, HEADER.strip() + ",said\n" + "\n".join(rows) + "\n"), text="said")
    assert len(lines.text[0]) == len(words)


def test_a_folder_or_a_pipe_is_not_a_file(tmp_path):
    assert refusal(lambda: read(tmp_path)).endswith("a folder, not a file of coded lines")
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    assert refusal(lambda: read(fifo)).endswith("a pipe, not a file of coded lines")


def test_a_header_read_as_one_column_suggests_the_separator(tmp_path):
    path = write(tmp_path, HEADER.replace(",", ";") + "\n".join(GOOD).replace(",", ";"))
    assert refusal(lambda: read(path)).endswith(
        "(the header reads as one column holding ';': pass sep=';')"
    )
    assert read(path, sep=";").n_lines == 4


def test_a_misspelt_column_gets_did_you_mean(tmp_path):
    assert refusal(
        lambda: read(write(tmp_path, HEADER + "\n".join(GOOD)), units="speakr")
    ).endswith('(did you mean "speaker"?)')


@pytest.mark.parametrize(
    "value, expected", [("1e308", '"1e308" is too large'), ("1e101", '"1e101" is too large')]
)
def test_a_code_so_large_that_the_model_overflows_is_refused(tmp_path, value, expected):
    text = HEADER + "\n".join(GOOD[:2] + [f"g2,s2,t1,3,1,{value},0"] + GOOD[3:])
    assert refusal(lambda: read(write(tmp_path, text))).startswith(
        f'lines.csv, row 4, column "B": {expected}'
    )


def test_a_label_column_holding_1_and_the_text_1_is_refused():
    frame = pd.DataFrame({"who": [1, "1", 2], "talk": ["t"] * 3, "A": [1, 0, 1], "B": [1, 1, 0]})
    message = refusal(lambda: jov.CodedLines.from_frame(frame, units="who", conversation="talk"))
    assert message.startswith(
        'data frame, row 1, column "who": "1" is text here but a number on row 0'
    )


# -- time order, default codes, typed metadata ---------------------------------


@pytest.mark.parametrize(
    "times, expected",
    [
        (["9:52:57", "10:00:34", "9:59:59", "10:01:00"], [0, 2, 1, 3]),
        (["9:52", "10:00", "9:5", "10:01"], None),
        (["09:52:57.250", "09:52:57.125", "10:00:00.000", "09:00:00.000"], [3, 1, 0, 2]),
        (["2024-03-02", "2024-02-28", "2024-03-01", "2023-12-31"], [3, 1, 2, 0]),
        (
            ["2024-03-02T10:00", "2024-03-02T09:00:30", "2024-03-02 09:30", "2024-03-01T23:00:00Z"],
            [3, 1, 2, 0],
        ),
        (["9", "10", "2", "1.5"], [3, 2, 0, 1]),
    ],
)
def test_times_and_dates_order_as_time(tmp_path, times, expected):
    rows = [f"g,s{i % 2},t,{v},1,1,{i % 2}" for i, v in enumerate(times)]
    path = write(tmp_path, HEADER + "\n".join(rows) + "\n")
    if expected is None:
        assert "cannot be read" in refusal(lambda: read(path)) or "row 4" in refusal(
            lambda: read(path)
        )
        return
    lines = read(path)
    given = pd.read_csv(path)["line"].astype(str).tolist()
    assert [str(v) for v in lines.order_values] == [given[k] for k in expected]


def test_an_order_column_mixing_kinds_is_refused_naming_the_row(tmp_path):
    rows = ["g,s,t,9:52:57,1,1,0", "g,s,t,2024-01-01,1,0,1", "g,s,t,10:00:00,0,1,1"]
    assert refusal(lambda: read(write(tmp_path, HEADER + "\n".join(rows)))).startswith(
        'lines.csv, row 3, column "line": "2024-01-01" is a date, but row 2 holds a time of day'
    )


def test_default_codes_leave_out_per_unit_columns_and_name_text_codes(tmp_path):
    text = (
        "speaker,talk,pretest,agree,A,B\n"
        "s1,t,67.9,yes,1,0\ns1,t,67.9,no,0,1\ns2,t,71.2,no,1,1\ns2,t,71.2,yes,1,0\n"
    )
    with pytest.warns(jov.JovWarning, match='column "agree" holds text or true/false values'):
        lines = jov.read_csv(write(tmp_path, text), units="speaker", conversation="talk")
    assert lines.codes == ["A", "B"] and lines.metadata == ["pretest"]
    assert 'codes: "A", "B"; metadata: "pretest"' in lines.describe_columns()
    # the same from a frame whose numbers are text: each distinct text is read
    frame = pd.read_csv(io.StringIO(text), dtype={"pretest": "string"})
    with pytest.warns(jov.JovWarning, match='column "agree" holds text or true/false values'):
        framed = jov.CodedLines.from_frame(frame, units="speaker", conversation="talk")
    assert framed.codes == ["A", "B"] and framed.metadata == ["pretest"]


def test_read_csv_and_from_frame_of_pandas_read_csv_give_the_same_types(tmp_path):
    text = (
        "speaker,talk,score,room,ok,A,B\n"
        "s1,t,67.5,1,True,1,0\ns1,t,67.5,1,True,0,1\ns2,t,71,2,False,1,1\n"
        "s3,t,,3,True,1,0\n"
    )
    path = write(tmp_path, text)
    kw = dict(units="speaker", conversation="talk", codes=["A", "B"])
    direct = jov.read_csv(path, **kw).unit_table
    framed = jov.CodedLines.from_frame(pd.read_csv(path), **kw).unit_table
    pd.testing.assert_frame_equal(direct, framed)
    assert direct["score"].dtype == np.float64 and direct["room"].dtype == np.int64


def test_a_decimal_comma_reads_as_numbers(tmp_path):
    text = "speaker;talk;score;A;B\ns1;t;67,9;1;0\ns1;t;67,9;0;1\ns2;t;71,5;1;1\n"
    lines = jov.read_csv(
        write(tmp_path, text),
        units="speaker",
        conversation="talk",
        sep=";",
        decimal=",",
        codes=["A", "B"],
    )
    assert lines.unit_table["score"].tolist() == [67.9, 71.5]


# -- spreadsheets -------------------------------------------------------------


def test_read_excel_reads_a_sheet_as_read_csv_reads_a_file(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    import datetime

    book = openpyxl.Workbook()
    book.active.title = "notes"
    sheet = book.create_sheet("coded")
    sheet.append(["group", "speaker", "talk", "time", "A", "B", "C"])
    times = [
        datetime.time(10, 0, 34),
        datetime.time(9, 52, 57),
        datetime.time(10, 1),
        datetime.time(9, 59),
    ]
    for i, t in enumerate(times):
        sheet.append(["g1" if i < 2 else "g2", f"s{i // 2}", "t1", t, 1, i % 2, 1 - i % 2])
    sheet.append([])
    sheet.append(["g2", "s1", "t1", datetime.time(11, 0), 1, None, 0])
    path = tmp_path / "lines.xlsx"
    book.save(path)
    message = refusal(
        lambda: jov.read_excel(
            path, "coded", units="speaker", conversation="talk", order="time", metadata=["group"]
        )
    )
    assert message.startswith('lines.xlsx, sheet "coded", row 7, column "B": empty cell')
    sheet.delete_rows(6, 2)
    book.save(path)
    lines = jov.read_excel(
        path, "coded", units="speaker", conversation="talk", order="time", metadata=["group"]
    )
    assert [str(t) for t in lines.order_values] == ["09:52:57", "09:59:00", "10:00:34", "10:01:00"]
    assert lines.unit_labels.tolist() == ["s0", "s1"]
    assert "no sheet" in refusal(
        lambda: jov.read_excel(path, "other", units="speaker", conversation="talk")
    )


def test_the_command_takes_the_separator_and_decimal_mark_and_says_which_columns_it_took(
    tmp_path, capsys
):
    from jov.cli import main

    rows = [
        f"s{i % 5};t{i % 3};{60 + i % 5},5;{i % 2};{(i // 2) % 2};{(i * 7) % 3 % 2}"
        for i in range(60)
    ]
    path = write(tmp_path, "speaker;talk;score;A;B;C\n" + "\n".join(rows) + "\n")
    assert (
        main(
            [
                "fit",
                str(path),
                "--units",
                "speaker",
                "--conversation",
                "talk",
                "--window",
                "2",
                "--sep",
                ";",
                "--decimal",
                ",",
            ]
        )
        == 0
    )
    out = capsys.readouterr().out
    assert 'Columns: codes: "A", "B", "C"; metadata: "score"' in out
