"""jov.read_csv and CodedLines.from_frame: what they accept and what they refuse."""

import warnings

import numpy as np
import pandas as pd
import pytest

import jov

HEADER = "group,speaker,talk,line,A,B,C\n"
GOOD = ["g1,s1,t1,1,1,0,1", "g1,s1,t1,2,0,1,1", "g2,s2,t1,3,1,1,0", "g2,s2,t1,4,0,1,1"]


def write(tmp_path, text, name="lines.csv", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


def read(path, **kw):
    args = dict(units="speaker", conversation="talk", order="line", codes=["A", "B", "C"])
    args.update(kw)
    return jov.read_csv(path, **args)


def with_row(row_3):
    """The file with its third data row (spreadsheet row 4) replaced."""
    rows = list(GOOD)
    rows[2] = row_3
    return HEADER + "\n".join(rows) + "\n"


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            with_row("g2,s2,t1,3,1,,0"),
            'lines.csv, row 4, column "B": empty cell; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1, ,0"),
            'lines.csv, row 4, column "B": empty cell; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1,NA,0"),
            'lines.csv, row 4, column "B": "NA"; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1,NaN,0"),
            'lines.csv, row 4, column "B": "NaN"; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1,yes,0"),
            'lines.csv, row 4, column "B": "yes" is not a number; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1,-1,0"),
            'lines.csv, row 4, column "B": "-1" is negative; codes must be numbers >= 0',
        ),
        (
            with_row("g2,s2,t1,3,1,inf,0"),
            'lines.csv, row 4, column "B": "inf" is not a finite number; codes must be '
            "numbers >= 0",
        ),
        (
            with_row("g2,,t1,3,1,1,0"),
            'lines.csv, row 4, column "speaker": empty cell; every line needs a unit',
        ),
        (
            with_row("g2,s2,,3,1,1,0"),
            'lines.csv, row 4, column "talk": empty cell; every line needs a conversation',
        ),
        (
            with_row("g2,s2,t1,2,1,1,0"),
            'lines.csv, row 4, column "line": "2" appears twice in conversation "t1" (also row 3)',
        ),
        (
            with_row("g2,s1,t1,3,1,1,0"),
            'lines.csv, row 4, column "group": unit "s1" has "g2" here but "g1" on row 2; '
            'a unit can be in one "group" only',
        ),
        (HEADER, "lines.csv: a header without data rows"),
        ("", "lines.csv: the file is empty"),
        (
            "group,speaker,talk,line,A,A\ng,s,t,1,1,0\n",
            'lines.csv: column "A" appears more than once',
        ),
        (HEADER.replace("line", "turn") + "g,s,t,1,1,0,1\n", 'lines.csv: no column "line"'),
        (HEADER + "g,s,t,1,1,0,1,7\n", "lines.csv, row 2: 8 cells, but the header names 7 columns"),
    ],
)
def test_bad_data_is_refused_with_file_row_and_column(tmp_path, text, expected):
    path = write(tmp_path, text)
    with pytest.raises(jov.DataError) as caught:
        read(path, metadata=["group"])
    assert str(caught.value).startswith(expected)


def test_a_file_in_another_encoding_is_refused(tmp_path):
    path = write(tmp_path, HEADER + "g,s\u00e9,t,1,1,1,1\n", encoding="latin-1")
    with pytest.raises(jov.DataError, match=r"^lines\.csv: not a UTF-8 text file"):
        read(path)
    assert read(path, encoding="latin-1").unit_labels[0] == "s\u00e9"


def test_row_numbers_count_blank_lines_and_thousands_are_grouped(tmp_path):
    rows = [f"g,s{i % 3},t,{i},1,0,1" for i in range(1, 1400)]
    rows[1316] = "g,s1,t,1317,1,,1"  # spreadsheet row 1,318 before the blank line
    text = HEADER + "\n".join(rows[:5]) + "\n\n" + "\n".join(rows[5:]) + "\n"
    with pytest.raises(jov.DataError, match=r'^lines.csv, row 1,319, column "B": empty cell'):
        read(write(tmp_path, text))


def test_several_bad_cells_are_counted():
    frame = pd.DataFrame(
        {"u": ["a", "b", "c"], "t": ["x"] * 3, "A": [1, np.nan, -2.0], "B": [0, 1, np.nan]}
    )
    with pytest.raises(
        jov.DataError, match=r'row 1, column "A": empty cell.*\(and 2 more bad cells\)'
    ):
        jov.CodedLines.from_frame(frame, units="u", conversation="t", codes=["A", "B"])


def test_byte_order_mark_and_blank_lines_are_harmless(tmp_path):
    plain = read(write(tmp_path, HEADER + "\n".join(GOOD) + "\n", "plain.csv"))
    marked = read(write(tmp_path, "\ufeff" + HEADER + "\n\n".join(GOOD) + "\n\n", "bom.csv"))
    assert marked.units == ["speaker"] and marked.metadata == ["group"]
    np.testing.assert_array_equal(marked.code_values, plain.code_values)


def test_lines_are_sorted_by_conversation_and_order_whatever_the_row_order(tmp_path):
    rows = ["g,s1,t2,10,1,0,1", "g,s2,t1,2,0,1,1", "g,s1,t1,1,1,1,0", "g,s2,t2,9,0,0,1"]
    lines = read(write(tmp_path, HEADER + "\n".join(rows) + "\n"))
    assert lines.conversation_labels == ["t1", "t2"]
    assert lines.frame["line"].tolist() == [1, 2, 9, 10]  # numbers, read as numbers
    assert [lines.unit_labels[i] for i in lines.unit_index] == ["s1", "s2", "s2", "s1"]


def test_codes_that_never_occur_are_reported_and_dropped_or_kept(tmp_path):
    path = write(tmp_path, HEADER + "g,s,t,1,1,0,0\ng,s,t,2,1,1,0\n")
    with pytest.warns(jov.JovWarning, match='code "C" never occurs; it is left out'):
        assert read(path).codes == ["A", "B"]
    with pytest.warns(jov.JovWarning, match='code "C" never occurs; it is kept'):
        kept = read(path, drop_unused_codes=False)
    assert kept.codes == ["A", "B", "C"]


def test_units_and_conversations_of_several_columns():
    frame = pd.DataFrame(
        {
            "class": ["k1", "k1", "k2", "k2"],
            "speaker": ["a", "b", "a", "a"],
            "lesson": [1, 1, 1, 2],
            "A": [1, 0, 1, 1],
            "B": [1, 1, 0, 1],
        }
    )
    lines = jov.CodedLines.from_frame(
        frame, units=["class", "speaker"], conversation=["class", "lesson"], codes=["A", "B"]
    )
    assert list(lines.unit_labels) == [("k1", "a"), ("k1", "b"), ("k2", "a")]
    assert lines.unit_labels.names == ["class", "speaker"]
    assert lines.conversation_labels == ["k1 / 1", "k2 / 1", "k2 / 2"]
    assert lines.metadata == []  # the unit columns are not metadata


def test_default_codes_are_the_other_columns_holding_numbers(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lines = jov.read_csv(
            write(tmp_path, HEADER + "\n".join(GOOD) + "\n"),
            units="speaker",
            conversation="talk",
            order="line",
        )
    assert lines.codes == ["A", "B", "C"] and lines.metadata == ["group"]


def test_text_columns_are_kept_with_their_lines_and_used_for_nothing_else():
    frame = pd.DataFrame(
        {
            "who": ["a", "b", "a", "b"],
            "talk": ["t1"] * 4,
            "at": [3, 1, 2, 4],
            "said": ["three", "one", None, "four"],
            "more": ["", "x", "y", "z"],
            "C": [1, 0, 1, 1],
            "D": [0, 1, 1, 1],
        }
    )
    lines = jov.CodedLines.from_frame(
        frame, units="who", conversation="talk", order="at", text=["said", "more"]
    )
    assert lines.codes == ["C", "D"] and "said" not in lines.metadata
    assert lines.text.tolist() == ["one x", "y", "three", "four z"]
    assert lines.order_values.tolist() == [1, 2, 3, 4]
    plain = jov.CodedLines.from_frame(
        frame.drop(columns=["said", "more"]), units="who", conversation="talk", order="at"
    )
    assert plain.text is None
