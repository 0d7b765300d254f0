"""The way back from a connection to the talk: lines_behind adds up to the
raw line weights, names the lines that make each count, and travels with a
saved model."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import jov
from jov import accumulate

CODES = ["A", "B", "C", "D"]


def coded_frame(seed, counts=False, text=True):
    """Five units in four conversations of uneven length (one of a single
    line), codes 0/1 or small counts, lines numbered with gaps and given out
    of order."""
    rng = np.random.default_rng(seed)
    rows = []
    for c, length in enumerate([1, 7, 12, 30]):
        for k in range(length):
            values = rng.integers(0, 3 if counts else 2, size=len(CODES)) * (rng.random() < 0.8)
            rows.append(
                {
                    "speaker": f"u{rng.integers(5)}",
                    "talk": f"t{c}",
                    "line": 10 * k + 3,
                    **dict(zip(CODES, values)),
                    "words": f"line {k} of t{c}",
                }
            )
    frame = pd.DataFrame(rows).sample(frac=1.0, random_state=seed).reset_index(drop=True)
    frame["group"] = np.where(frame["speaker"].isin(["u0", "u1", "u2"]), "g1", "g2")
    if not text:
        frame = frame.drop(columns="words")
    return frame


def coded_lines(seed, counts=False, text=True, order="line"):
    frame = coded_frame(seed, counts, text)
    return jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="talk",
        order=order,
        codes=CODES,
        metadata=["group"],
        text="words" if text else None,
    )


SETTINGS = [  # window, forward, ordered, binary
    (1, 0, False, True),
    (3, 0, False, True),
    (3, 0, False, False),
    (2, 1, False, False),
    (4, 3, False, False),
    (3, 2, False, True),
    ("conversation", 0, False, False),
    (2, 0, True, True),
    (4, 0, True, False),
    ("conversation", 0, True, False),
]


@pytest.mark.parametrize("window, forward, ordered, binary", SETTINGS)
def test_windows_add_up_to_the_raw_line_weights_of_every_unit(window, forward, ordered, binary):
    lines = coded_lines(1, counts=not binary)
    model = jov.fit(
        lines,
        jov.MeansRotation("group"),
        window=window,
        forward=forward,
        ordered=ordered,
        binary=binary,
    )
    raw = accumulate.line_weights(lines, model.codes, window, forward, ordered, binary)
    labels = list(model.units.index)
    for k, connection in enumerate(model.connections.index):
        rows = model.lines_behind(connection)
        sums = rows.groupby("unit")["weight"].sum().reindex(labels, fill_value=0.0)
        assert sums.to_numpy().tolist() == raw[:, k].tolist(), connection
        assert (rows["weight"] != 0).all()
        # a unit's rows and a group's rows are that unit's and group's share
        unit = labels[k % len(labels)]
        pd.testing.assert_frame_equal(
            model.lines_behind(connection, unit=unit),
            rows[rows["unit"] == unit].reset_index(drop=True),
            check_dtype=False,
        )
        in_g1 = rows["unit"].map(model.units["group"]) == "g1"
        pd.testing.assert_frame_equal(
            model.lines_behind(connection, group="g1"),
            rows[in_g1].reset_index(drop=True),
            check_dtype=False,
        )


def brute_force(codes, r, window, forward, a, b):
    """The lines of window r that make pair (a, b), from every pair of window
    lines that the count includes, by the definition of the window."""
    n = len(codes)
    s = max(0, r - window + 1)
    e = min(r + forward, n - 1)
    h = max(0, (e - s) - forward) if r > 0 and window > 1 else 0
    prior, following = set(range(s, s + h)), set(range(r + 1, e + 1))
    found = set()
    for i in range(s, e + 1):
        for j in range(s, e + 1):
            if {i, j} <= prior or {i, j} <= following:
                continue
            if codes[i, a] * codes[j, b] > 0:
                found |= {i, j}
    return sorted(found)


@pytest.mark.parametrize("window, forward", [(3, 0), (2, 1), (4, 3)])
def test_the_listed_lines_are_those_whose_pairs_count(window, forward):
    lines = coded_lines(2, counts=True)
    model = jov.fit(lines, window=window, forward=forward, binary=False)
    order = lines.order_values.tolist()
    starts = lines.conversation_starts
    for connection in ["A & B", "B & D"]:
        a, b = (CODES.index(c) for c in connection.split(" & "))
        for row in model.lines_behind(connection).itertuples():
            c = lines.conversation_labels.index(row.conversation)
            first = starts[c]
            block = lines.code_values[first : starts[c + 1]]
            r = order[first : starts[c + 1]].index(row.line)
            expected = brute_force(block, r, window, forward, a, b)
            assert list(row.lines) == [order[first + i] for i in expected]
            assert list(row.text) == [lines.text[first + i] for i in expected]


@pytest.mark.filterwarnings("ignore:fit. 1 unit")
def test_ordered_rows_name_the_ground_and_the_response():
    frame = pd.DataFrame(
        {
            "speaker": ["p", "q", "s", "q"],
            "talk": "t",
            "line": [1, 2, 3, 4],
            "A": [1, 0, 0, 1],
            "B": [0, 0, 1, 1],
            "words": ["a one", "nothing", "b three", "both"],
        }
    )
    lines = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="talk", order="line", codes=["A", "B"], text="words"
    )
    model = jov.fit(lines, window=3, ordered=True, binary=False)
    rows = model.lines_behind("A > B")
    # line 3 answers line 1's A; line 4's B answers its own A by half and line 3 has no A
    assert rows[["line", "lines", "units", "ground", "codes", "weight"]].values.tolist() == [
        [3, (1, 3), ("p", "s"), (1,), ("A", "B"), 1.0],
        [4, (4,), ("q",), (4,), ("A & B",), 0.5],
    ]
    assert rows["text"].tolist() == [("a one", "b three"), ("both",)]
    assert model.lines_behind("B > B")["lines"].tolist() == [(3, 4)]


def test_lines_travel_with_a_saved_model_and_are_left_out_by_default(tmp_path):
    lines = coded_lines(3)
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    model.save(tmp_path / "with", lines=True)
    model.save(tmp_path / "without")
    loaded = jov.load(tmp_path / "with")
    for connection in ["A & B", "C & D"]:
        pd.testing.assert_frame_equal(
            loaded.lines_behind(connection, group="g2"), model.lines_behind(connection, group="g2")
        )
    assert not (tmp_path / "without" / "lines.csv").exists()
    with pytest.raises(jov.JovError) as caught:
        jov.load(tmp_path / "without").lines_behind("A & B")
    assert str(caught.value) == (
        "lines_behind: the model was saved without its lines; save it with "
        "save(path, lines=True) to read the talk behind a connection"
    )
    (tmp_path / "with" / "lines.csv").write_text("talk,speaker\n")
    with pytest.raises(jov.ModelFileError, match=r"lines\.csv does not match its checksum"):
        jov.load(tmp_path / "with")


def test_numeric_labels_and_no_order_column_survive_the_round_trip(tmp_path):
    frame = coded_frame(4, text=False)
    frame["talk"] = frame["talk"].str[1:].astype(int) * 5  # 0, 5, 10, 15: sorted as numbers
    frame["speaker"] = frame["speaker"].str[1:].astype(int) + 8  # 8 ... 12
    lines = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="talk", codes=CODES, metadata=["group"]
    )
    model = jov.fit(lines, window=2)
    model.save(tmp_path / "m", lines=True)
    rows = jov.load(tmp_path / "m").lines_behind("A & C")
    pd.testing.assert_frame_equal(rows, model.lines_behind("A & C"))
    assert rows["text"].isna().all() and rows["line"].min() >= 1


@pytest.mark.parametrize(
    "args, text",
    [
        (("A&B",), 'lines_behind: no connection "A&B" in the model (did you mean "A & B"?)'),
        (("A & B", "u9"), "lines_behind: no unit 'u9' in the model; a unit's label looks like"),
        (("A & B", None, "g3"), 'lines_behind: no group \'g3\'; the groups are "g1", "g2"'),
        (("A & B", "u1", "g1"), "lines_behind: give a unit or a group, not both"),
    ],
)
def test_bad_requests_say_what_is_wrong(args, text):
    model = jov.fit(coded_lines(5), jov.MeansRotation("group"), window=2)
    with pytest.raises(jov.JovError) as caught:
        model.lines_behind(*args)
    assert str(caught.value).startswith(text)


def test_the_command_line_prints_the_talk_behind_a_connection(tmp_path):
    coded_frame(6).to_csv(tmp_path / "lines.csv", index=False)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "jov",
            "fit",
            str(tmp_path / "lines.csv"),
            "--units",
            "speaker",
            "--conversation",
            "talk",
            "--order",
            "line",
            "--groups",
            "group",
            "--codes",
            ",".join(CODES),
            "--window",
            "3",
            "--text",
            "words",
            "--out",
            str(tmp_path / "m"),
        ],
        capture_output=True,
        check=True,
    )
    model = jov.fit(coded_lines(6), jov.MeansRotation("group"), window=3)
    expected = model.lines_behind("A & B", group="g1")
    out = subprocess.run(
        [
            sys.executable,
            "-m",
            "jov",
            "lines",
            str(tmp_path / "m"),
            "--connection",
            "A & B",
            "--group",
            "g1",
            "--limit",
            "2",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert f"{len(expected)} windows" in out
    first = expected.iloc[0]
    assert f"{first.conversation}, line {first.line}" in out
    assert first.text[0] in out and f"[{first.codes[0]}]" in out
    assert f"{len(expected) - 2} more" in out
    bad = subprocess.run(
        [sys.executable, "-m", "jov", "lines", str(tmp_path / "m"), "--connection", "A and B"],
        capture_output=True,
        text=True,
    )
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1
