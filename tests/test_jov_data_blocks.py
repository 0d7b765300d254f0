"""The checks of coded lines cut into blocks of rows for several threads:
the same lines and the same first bad row as one pass over each column."""

import os
import select
import signal
from itertools import pairwise

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import jov
from jov import _threads

ARGS = dict(units="speaker", conversation="talk", order="line", metadata=["group"])


@pytest.fixture
def in_blocks(monkeypatch):
    """Every column of more than a few rows cut into blocks for 4 threads."""
    monkeypatch.setattr(_threads, "SMALL", 16)
    monkeypatch.setattr(_threads, "cores", lambda: 4)


def frame(n=3000, seed=0):
    rng = np.random.default_rng(seed)
    talk = rng.integers(0, 40, n)
    line = np.empty(n, np.int64)
    for t in np.unique(talk):  # a place of its own for every line of a talk
        rows = np.flatnonzero(talk == t)
        line[rows] = rng.permutation(len(rows)) + 1
    speaker = rng.integers(0, 120, n)
    return pd.DataFrame(
        {
            "group": np.where(speaker % 3 == 0, "a", np.where(speaker % 3 == 1, "b", "c")),
            "speaker": [f"s{s}" for s in speaker],
            "talk": [f"t{t:02d}" for t in talk],
            "line": line,
            "score": (speaker * 7) % 11,  # one value per unit: metadata by default
            **{c: (rng.random(n) < 0.3).astype(int) for c in "ABCD"},
            "Big": rng.integers(0, 300, n),
        }
    )


def same_lines(one, other):
    for name in ("code_values", "unit_index", "conversation_starts", "order_values"):
        np.testing.assert_array_equal(getattr(one, name), getattr(other, name))
        assert getattr(one, name).dtype == getattr(other, name).dtype
    assert one.codes == other.codes and one.metadata == other.metadata
    pd.testing.assert_index_equal(one.unit_labels, other.unit_labels)
    pd.testing.assert_frame_equal(one.unit_table, other.unit_table)
    assert one.conversation_labels == other.conversation_labels


@pytest.mark.parametrize("kind", ["csv", "frame", "default columns"])
def test_lines_read_in_blocks_equal_those_read_in_one_pass(tmp_path, monkeypatch, kind):
    data = frame()
    path = tmp_path / "lines.csv"
    data.to_csv(path, index=False)

    def lines():
        if kind == "csv":
            return jov.read_csv(path, **ARGS)
        if kind == "frame":
            return jov.CodedLines.from_frame(pd.read_csv(path, engine="pyarrow"), **ARGS)
        return jov.read_csv(path, units="speaker", conversation="talk", order="line")

    whole = lines()
    monkeypatch.setattr(_threads, "SMALL", 16)
    monkeypatch.setattr(_threads, "cores", lambda: 4)
    same_lines(lines(), whole)
    if kind == "default columns":
        assert whole.metadata == ["group", "score"] and whole.codes == list("ABCD") + ["Big"]


def spoil(data, row, what):
    """Spoil one row: its unit in another group, its place twice, a code."""
    data = data.copy()
    if what == "group":
        other = int(np.flatnonzero(data["speaker"] == data.at[row, "speaker"])[0])
        data.loc[data["speaker"] == data.at[row, "speaker"], "group"] = data.at[other, "group"]
        data.at[row, "group"] = "elsewhere"
    elif what == "place":
        same = np.flatnonzero((data["talk"] == data.at[row, "talk"]).to_numpy())
        data.at[row, "line"] = data.at[int(same[same != row][0]), "line"]
    elif what == "unit":
        data.at[row, "speaker"] = None
    elif what == "code":
        data["A"] = data["A"].astype(object)
        data.at[row, "A"] = "x"
    return data


@pytest.mark.parametrize("what", ["group", "place", "unit", "code"])
@pytest.mark.parametrize("source", ["csv", "frame"])
def test_a_check_in_blocks_names_the_row_that_one_pass_names(tmp_path, monkeypatch, what, source):
    data = spoil(spoil(frame(), 2900, what), 1700, what)  # two bad rows, in different blocks
    path = tmp_path / "lines.csv"
    data.to_csv(path, index=False)

    def refusal():
        with pytest.raises(jov.DataError) as caught:
            if source == "csv":
                jov.read_csv(path, **ARGS)
            else:
                jov.CodedLines.from_frame(data, **ARGS)
        return str(caught.value)

    whole = refusal()
    monkeypatch.setattr(_threads, "SMALL", 16)
    monkeypatch.setattr(_threads, "cores", lambda: 4)
    assert refusal() == whole
    if what != "place":  # a place taken twice names the later of the pair
        assert f"row {1700 + 2 if source == 'csv' else 1700:,}," in whole


@pytest.mark.parametrize("column", ["A", "score"])  # asked for as 8-bit and as 16-bit numbers
@pytest.mark.parametrize("late", ["300", "70000", "-1", "x", "1.5", ""])
def test_a_cell_unlike_its_columns_first_block_reads_as_if_none_were_asked(
    tmp_path, monkeypatch, late, column
):
    # the reader is asked for columns of small whole numbers in their first
    # block as 8-bit (0/1) or 16-bit numbers; a later cell unlike them: read
    # again as it is
    data = frame()
    data[column] = data[column].astype(object)
    data.at[2900, column] = late
    path = tmp_path / "lines.csv"
    data.to_csv(path, index=False)

    def outcome():
        try:
            return jov.read_csv(path, **ARGS)
        except jov.DataError as e:
            return str(e)

    with monkeypatch.context() as m:
        m.setattr(jov.reading, "_small_whole_columns", lambda *args: {})
        plain = outcome()
    asked = []
    sample = jov.reading._small_whole_columns
    monkeypatch.setattr(jov.reading, "SAMPLE", 4096)  # the first ~100 rows
    monkeypatch.setattr(
        jov.reading, "_small_whole_columns", lambda *args: asked.append(sample(*args)) or asked[0]
    )
    got = outcome()
    assert asked[0]["A"] == pa.uint8() and asked[0]["score"] == asked[0]["line"] == pa.uint16()
    if isinstance(plain, str):
        assert got == plain
    else:
        same_lines(got, plain)


@pytest.mark.usefixtures("in_blocks")
def test_text_is_encoded_in_runs_of_chunks_as_in_one_pass():
    rng = np.random.default_rng(1)
    words = np.array(["b", "a", "ä", "", "ab", "B", "z" * 40], dtype=object)
    values = words[rng.integers(0, len(words), 500)]
    values[rng.random(500) < 0.1] = None
    cuts = [0, 3, 3, 90, 91, 300, 500]  # empty chunks and chunks of one cell too
    chunked = pa.chunked_array([pa.array(values[a:b], pa.string()) for a, b in pairwise(cuts)])
    ids, labels = _threads.encode_text(chunked)
    present = sorted({v for v in values if v is not None}, key=lambda v: v.encode())
    assert labels.to_pylist() == present
    expected = [present.index(v) if v is not None else -1 for v in values]
    np.testing.assert_array_equal(ids, expected)
    # unsorted: each distinct text once, and every cell's id finds its text
    ids, labels = _threads.encode_text(chunked, sort=False)
    assert sorted(labels.to_pylist(), key=str.encode) == present
    found = [labels[int(i)].as_py() if i >= 0 else None for i in ids]
    assert found == list(values)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_reads_in_blocks_with_threads_of_its_own(tmp_path, in_blocks):
    path = tmp_path / "lines.csv"
    frame().to_csv(path, index=False)
    expected = jov.read_csv(path, **ARGS).unit_index.sum()  # the parent's pool is started
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # the child reports its sum, or nothing if its pool hangs
        try:
            os.write(write, str(jov.read_csv(path, **ARGS).unit_index.sum()).encode())
        finally:
            os._exit(0)
    os.close(write)
    ready, _, _ = select.select([read], [], [], 30)
    got = os.read(read, 64).decode() if ready else "nothing within 30 s"
    os.waitpid(child, 0) if ready else os.kill(child, signal.SIGKILL)
    assert got == str(expected)


TAILS = ['t9,1,"a\nb",1,0\n', 't9,1,"a\nb,1,0\n']  # a line break in a cell; an open cell


def read_words(path):
    try:
        lines = jov.read_csv(
            path, units="talk", conversation="talk", order="line", codes=["A", "B"], text="words"
        )
        return lines.code_values.tolist(), lines.unit_index.tolist(), list(lines.text)
    except jov.DataError as e:
        return str(e)


@pytest.mark.parametrize("tail", TAILS)
def test_quotes_counted_by_ranges_of_the_file_as_in_one(tmp_path, monkeypatch, tail):
    """Quoted cells with line breaks are read, an unclosed one is refused,
    whether the file's quotes are counted in one range or in many."""
    body = "".join(f't{k % 7},{k // 7 + 1},"x, {k}",{k % 2},1\n' for k in range(300))
    path = tmp_path / "lines.csv"
    path.write_text("talk,line,words,A,B\n" + body + tail)
    whole = read_words(path)
    monkeypatch.setattr(jov.reading, "SCAN", 64)  # ranges of 64 bytes, read in blocks of 64
    monkeypatch.setattr(_threads, "cores", lambda: 4)
    assert read_words(path) == whole
    assert isinstance(whole, tuple) == (tail.count('"') % 2 == 0)


@pytest.mark.parametrize("tail", [*TAILS, "t9,1,a b,1,0\n"])
def test_a_quote_after_the_first_rows_reads_as_one_within_them(tmp_path, monkeypatch, tail):
    """A file whose first rows hold no quote is parsed as one without any
    while its quotes are counted; a quote further on is read (or refused) as
    if the first rows had shown one."""
    body = "".join(f"t{k % 7},{k // 7 + 1},x {k},{k % 2},1\n" for k in range(300))
    broken = "".join(f't8,{k + 1},"a\nb",1,0\n' for k in range(60))  # blocks cut in cells
    path = tmp_path / "lines.csv"
    path.write_text("talk,line,words,A,B\n" + body + (broken if '"' in tail else "") + tail)
    monkeypatch.setattr(jov.reading, "BLOCK", 512)
    monkeypatch.setattr(jov.reading, "LEAST_BLOCK", 512)
    monkeypatch.setattr(jov.reading, "SAMPLE", 1 << 30)  # the first rows: the whole file
    whole = read_words(path)
    monkeypatch.setattr(jov.reading, "SAMPLE", 256)
    assert read_words(path) == whole
    if tail == TAILS[0]:
        assert whole[2][-61:] == ["a\nb"] * 61
