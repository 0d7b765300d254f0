"""jov.fit: every rotation, ordered models, windows, and the checks before any kernel."""

import warnings

import numpy as np
import pandas as pd
import pytest

import _libjov
import jov
from jov.accumulate import UNBOUNDED

SAMPLE = "examples/data/discourse.csv"


@pytest.fixture(scope="module")
def lines():
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[1]
    return jov.read_csv(
        root / SAMPLE,
        units="speaker",
        conversation="conversation",
        order="line",
        metadata=["group"],
    )


def walk(lines, window, ordered=False, binary=True):
    """The model by hand with the kernels, as the README's walk builds it."""
    codes = lines.code_matrix()
    n_units = lines.n_units
    rows = [
        _libjov.accumulate_stanza(c, window_back=window, ordered=ordered, binary=binary)
        for c in lines.conversations(codes)
    ]
    weights = np.zeros((n_units, rows[0].shape[1]))
    for part, (a, b) in zip(
        rows, zip(lines.conversation_starts[:-1], lines.conversation_starts[1:])
    ):
        np.add.at(weights, lines.unit_index[a:b], part)
    length = np.linalg.norm(weights, axis=1, keepdims=True)
    return np.divide(weights, length, out=np.zeros_like(weights), where=length > 0)


def test_sample_model_is_the_kernels_walk(lines):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    weights = walk(lines, 3)
    np.testing.assert_allclose(model.line_weights.to_numpy(), weights, rtol=1e-14, atol=1e-15)
    centred = weights - weights.mean(axis=0)
    guided = np.flatnonzero(lines.unit_table["group"] == "guided").tolist()
    other = np.flatnonzero(lines.unit_table["group"] != "guided").tolist()
    rotation = _libjov.means_rotation(centred, [(guided, other)])["rotation"]
    points = centred @ rotation
    sign = np.sign(points[guided, 0].mean())
    np.testing.assert_allclose(model.points["MR1"], sign * points[:, 0], atol=1e-12)
    placed = _libjov.node_positions(weights, np.array(model.points), 2)
    np.testing.assert_allclose(model.nodes.to_numpy(), placed["nodes"], atol=1e-10)
    r = _libjov.jov_correlation(np.array(model.points)[:, :2], placed["centroids"])
    np.testing.assert_allclose(model.fit.to_numpy(), r, atol=1e-10)
    assert model.axes[:2] == ["MR1", "SVD2"] and model.group_pairs == [("guided", "open")]
    assert list(model.units.columns[:4]) == ["group", "MR1", "SVD2", "SVD3"]
    assert list(model.units.columns[-2:]) == ["MR1 centroid", "SVD2 centroid"]
    assert model.connections.loc["Claim & Evidence"].tolist() == ["Claim", "Evidence"]
    share = model.variance["share"]
    assert share.sum() == pytest.approx(1.0) and share.index.name == "axis"


def test_three_groups_get_neighbouring_pairs_in_sorted_order(lines):
    # split the guided speakers into two groups
    frame = lines.frame.copy()
    frame["condition"] = np.where(
        frame["group"] == "open", "open", np.where(frame["speaker"] < "S11", "guided-a", "guided-b")
    )
    three = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes,
        metadata=["condition"],
    )
    model = jov.fit(three, jov.MeansRotation("condition"), window=3)
    assert model.axes[:3] == ["MR1", "MR2", "SVD3"]
    assert model.group_pairs == [("guided-a", "guided-b"), ("guided-b", "open")]
    means = model.points.groupby(model.groups).mean()
    assert means.loc["guided-a", "MR1"] > means.loc["guided-b", "MR1"]
    assert means.loc["guided-b", "MR2"] > means.loc["open", "MR2"]
    rotation = model.rotation.to_numpy()
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[1]), atol=1e-10)
    chosen = jov.fit(three, jov.MeansRotation("condition", pairs=[("open", "guided-a")]), window=3)
    assert chosen.axes[:2] == ["MR1", "SVD2"]
    assert chosen.points.groupby(chosen.groups).mean().loc["open", "MR1"] > 0


def test_ordered_model_uses_directed_connections(lines):
    model = jov.fit(lines, jov.SVD(), window=3, ordered=True)
    assert model.ordered and len(model.connections) == len(lines.codes) ** 2
    assert model.connections.loc["Claim > Evidence"].tolist() == ["Claim", "Evidence"]
    np.testing.assert_allclose(
        model.line_weights.to_numpy(), walk(lines, 3, ordered=True), rtol=1e-14, atol=1e-15
    )
    placed = _libjov.directed_node_positions(
        np.array(model.line_weights), np.array(model.points), 2
    )
    np.testing.assert_allclose(model.nodes.to_numpy(), placed["nodes"], atol=1e-10)
    assert model.axes[0] == "SVD1"


def test_generalized_means_rotation_with_a_categorical_covariate(lines):
    frame = lines.frame.copy()
    rng = np.random.default_rng(5)
    speakers = sorted(frame["speaker"].unique())
    prior = dict(zip(speakers, rng.normal(size=len(speakers)).round(3)))
    gender = dict(zip(speakers, rng.choice(["f", "m", "x"], size=len(speakers))))
    frame["prior"] = frame["speaker"].map(prior)
    frame["gender"] = frame["speaker"].map(gender)
    data = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes,
        metadata=["group", "prior", "gender"],
    )
    choice = jov.GeneralizedMeansRotation("group", covariates=["prior", "gender"])
    model = jov.fit(data, choice, window=3)
    assert model.axes[:2] == ["GMR1", "SVD2"] and model.group_column == "group"
    means = model.points.groupby(model.groups).mean()["GMR1"]
    assert means["guided"] > 0 > means["open"]  # the first group on the positive side
    # the model matrix the kernel saw: the target's one-hot column, prior, gender's two
    # one-hot columns; refitting it by hand gives the same first axis
    weights = np.array(model.line_weights)
    centred = weights - weights.mean(axis=0)
    units = model.units
    x_model = np.column_stack(
        [(units["group"] == "open"), units["prior"], units["gender"] == "m", units["gender"] == "x"]
    ).astype(float)
    target = (units["group"] == "open").to_numpy(float)
    direct = _libjov.generalized_means_rotation(
        centred,
        x_model,
        target,
        [0],
        True,
        2,
        [],
        False,
        np.zeros((0, 0)),
        np.zeros(0),
        [],
        False,
        0,
    )
    np.testing.assert_allclose(
        np.abs(model.rotation["GMR1"]), np.abs(direct["rotation"][:, 0]), atol=1e-12
    )
    numeric = jov.fit(data, jov.GeneralizedMeansRotation("prior", covariates=["gender"]), window=3)
    assert np.corrcoef(numeric.points["GMR1"], units["prior"])[0, 1] > 0


def test_named_axes_keep_their_direction(lines):
    base = jov.fit(lines, jov.MeansRotation("group"), window=3)
    axis = base.network_difference("guided", "open")
    for method in ("orthogonal", "complete"):
        model = jov.fit(lines, jov.NamedAxes({"difference": axis}, method=method), window=3)
        assert model.axes[:2] == ["difference", "SVD2"]
        np.testing.assert_allclose(
            model.rotation["difference"], axis / np.linalg.norm(axis), atol=1e-12
        )
    with pytest.raises(jov.JovError, match="fit: axis 'x' must give one weight per connection"):
        jov.fit(lines, jov.NamedAxes({"x": [1.0, 2.0]}), window=3)


def test_window_counts_lines_back_and_conversation_reaches_the_start(lines, monkeypatch):
    calls = []
    real = _libjov.accumulate_stanza

    def spy(codes, **kw):
        calls.append((kw["window_back"], kw["window_forward"], kw["ordered"], kw["binary"]))
        return real(codes, **kw)

    monkeypatch.setattr(_libjov, "accumulate_stanza", spy)
    jov.fit(lines, window=4, forward=1, binary=False)
    first = len(calls)
    jov.fit(lines, window="conversation", ordered=True)
    # the conversations go through the kernel in a few batches, not one call each
    assert set(calls[:first]) == {(4, 1, False, False)} and first <= 3
    longest = int(np.diff(lines.conversation_starts).max())
    assert {c[1:] for c in calls[first:]} == {(0, True, True)} and len(calls) - first <= 8
    assert max(c[0] for c in calls[first:]) == min(longest, UNBOUNDED)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(window=0), 'fit: window must be a whole number >= 1 or "conversation"; got 0'),
        (dict(window="all"), "fit: window must be"),
        (dict(window=3, forward=-1), "fit: forward must be a whole number >= 0; got -1"),
        (dict(window=3, forward=1, ordered=True), "fit: an ordered model looks back only"),
        (
            dict(window=3, dims=22),
            r"fit: dims must be a whole number from 1 to 21 \(the number of "
            r"axes\); got 22",
        ),
        (dict(window=3, dims=0), "fit: dims must be"),
        (dict(window=3, rotation="svd"), "fit: rotation must be jov.SVD()"),
        (dict(window=3, rotation=jov.MeansRotation("colour")), 'fit: no unit column "colour"'),
        (
            dict(window=3, rotation=jov.MeansRotation("group", pairs=[("guided", "closed")])),
            "fit: group 'closed' of pair",
        ),
        (
            dict(window=3, rotation=jov.MeansRotation("group", pairs=[("open", "open")])),
            "compares a group with itself",
        ),
    ],
)
def test_bad_fit_arguments_are_refused_before_any_kernel(lines, kwargs, expected):
    with pytest.raises(jov.JovError, match=expected):
        jov.fit(lines, **kwargs)


def test_a_group_column_that_varies_within_a_unit_names_the_row(lines):
    frame = lines.frame.copy()
    frame.loc[5, "group"] = "open" if frame.loc[5, "group"] == "guided" else "guided"
    mixed = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes,
        metadata=[],
    )
    with pytest.raises(jov.DataError, match=r'row \d+, column "group": unit "S\d+" has'):
        jov.fit(mixed, jov.MeansRotation("group"), window=3)


def test_a_unit_without_connections_is_kept_as_zeros_and_reported():
    frame = pd.DataFrame(
        {
            "u": ["a", "b", "a", "c", "d", "d", "e"],
            "t": list("xxxyyyz"),
            "A": [1, 1, 0, 1, 1, 0, 1],
            "B": [1, 0, 1, 0, 1, 1, 0],
            "C": [0, 1, 1, 1, 0, 1, 0],
        }
    )
    data = jov.CodedLines.from_frame(frame, units="u", conversation="t", codes=["A", "B", "C"])
    with pytest.warns(
        jov.JovWarning,
        match=r"fit: 1 unit has no connections and keeps "
        r'all-zero line weights: "e"',
    ):
        model = jov.fit(data, window=1)
    assert (model.line_weights.loc["e"] == 0).all()
    norms = np.linalg.norm(model.line_weights.drop(index="e"), axis=1)
    np.testing.assert_allclose(norms, 1.0)


@pytest.mark.parametrize("ordered", [False, True])
def test_batches_of_any_size_give_the_same_weights(lines, monkeypatch, ordered):
    import jov.accumulate as acc

    together = acc.line_weights(lines, lines.codes, 3, ordered=ordered)
    monkeypatch.setattr(acc, "BATCH_CELLS", 1)  # every conversation in a call of its own
    alone = acc.line_weights(lines, lines.codes, 3, ordered=ordered)
    np.testing.assert_array_equal(alone, together)


def test_results_do_not_depend_on_row_order(lines):
    frame = lines.frame.sample(frac=1.0, random_state=2)
    again = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes,
        metadata=["group"],
    )
    a = jov.fit(lines, jov.MeansRotation("group"), window=3)
    b = jov.fit(again, jov.MeansRotation("group"), window=3)
    pd.testing.assert_frame_equal(a.units, b.units, check_exact=True)


def test_suggest_window_says_plainly_when_no_conversation_is_long_enough():
    frame = pd.DataFrame(
        {
            "u": list("abcd") * 4 + ["a"],
            "t": ["x"] * 8 + ["y"] * 9,
            "A": [1, 0] * 8 + [1],
            "B": [0, 1, 1, 1] * 4 + [0],
            "C": [1, 1, 0] * 5 + [0, 1],
        }
    )
    data = jov.CodedLines.from_frame(frame, units="u", conversation="t", codes=["A", "B", "C"])
    suggestion = jov.suggest_window(data)
    assert suggestion.window is None
    assert str(suggestion) == (
        "no conversation is long enough: the longest has 9 lines, and "
        "a suggestion needs at least 11 (min_overlap 10 + 1)"
    )
    with pytest.raises(
        jov.JovError,
        match="fit: no window given and none can be suggested: no conversation is long enough",
    ):
        jov.fit(data)
    with pytest.warns(jov.JovWarning, match='1 of 2 conversations are too short.*"x"'):
        jov.suggest_window(data, min_overlap=8)


def test_suggest_window_on_the_sample(lines):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        suggestion = jov.suggest_window(lines)
    assert (suggestion.window, suggestion.peak_lag) == (3, 1)
    assert suggestion.table.index.name == "lag" and len(suggestion.table) == 21


def numbered_groups(lines, values):
    frame = lines.frame.copy()
    speakers = sorted(frame["speaker"].unique())
    frame["room"] = frame["speaker"].map(
        {s: values[k % len(values)] for k, s in enumerate(speakers)}
    )
    return jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes,
        metadata=["room"],
    )


def test_numeric_group_labels_sort_as_numbers_everywhere(lines):
    numbered = numbered_groups(lines, [10, 2, 9])
    model = jov.fit(numbered, jov.MeansRotation("room"), window=3)
    assert model.group_pairs == [("2", "9"), ("9", "10")]
    assert model.group_names == list(model.mean_networks.index) == ["2", "9", "10"]
    summary = model.summary()
    assert summary.startswith("40 units (13 2, 13 9, 14 10)")
    assert [line.split()[0] for line in summary.splitlines()[-3:]] == ["2", "9", "10"]
    assert jov.compare_groups(model).iloc[0][["a", "b"]].tolist() == ["2", "9"]
    two = jov.fit(numbered_groups(lines, [10, 2]), jov.MeansRotation("room"), window=3)
    assert two.group_pairs == [("2", "10")]  # as text, "10" came first
    assert jov.groups.group_order(["b", "10", "a", "2"]) == ["10", "2", "a", "b"]


@pytest.mark.parametrize("code, joiner", [("Claim & Evidence", " & "), ("Ground > Step", " > ")])
@pytest.mark.parametrize("ordered", [False, True])
def test_a_code_name_that_would_join_two_codes_is_refused(lines, code, joiner, ordered):
    frame = lines.frame.rename(columns={"Claim": code})
    named = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=[code if c == "Claim" else c for c in lines.codes],
    )
    with pytest.raises(
        jov.JovError,
        match=f'^fit: code column "{code}" holds {joiner!r}, which '
        r'joins two codes in a connection\'s name \("A & B", "A > B"\); rename '
        "the column$",
    ):
        jov.fit(named, window=3, ordered=ordered)


def test_a_table_instead_of_coded_lines_says_how_to_make_them(lines):
    with pytest.raises(
        TypeError,
        match=r"^fit: lines must be coded lines \(a jov.CodedLines\); "
        r"got a pandas DataFrame. Make them with jov.CodedLines.from_frame\(",
    ):
        jov.fit(lines.frame, window=3)
    model = jov.fit(lines, window=3)
    with pytest.raises(TypeError, match=r"^project: lines must be coded lines .* got str"):
        model.project("lines.csv")


def test_misspelt_groups_and_units_are_named(lines):
    with pytest.raises(
        jov.JovError,
        match=r"^fit: group 'guidd' of pair \('guidd', 'open'\) is "
        r'not in column "group" \(did you mean "guided"\?\); its groups are',
    ):
        jov.fit(lines, jov.MeansRotation("group", pairs=[("guidd", "open")]), window=3)
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    with pytest.raises(
        jov.JovError,
        match=r"^network_difference: no group 'opne' \(did you mean "
        r'"open"\?\); the groups are "guided", "open"$',
    ):
        model.network_difference("guided", "opne")
    frame = lines.frame.assign(room=np.where(lines.frame["group"] == "open", "Room 1", "Room 2"))
    rooms = jov.fit(
        jov.CodedLines.from_frame(
            frame,
            units=["room", "speaker"],
            conversation="conversation",
            order="line",
            codes=lines.codes,
        ),
        window=3,
    )
    first = rooms.units.index[0]
    with pytest.raises(
        jov.JovError,
        match=rf"^network: no unit 'S21' in the model; a unit's "
        rf"label looks like \('Room 1', '{first[1]}'\)$",
    ):
        rooms.check_unit("S21", "network")
    other = "Room 2" if first[0] == "Room 1" else "Room 1"
    with pytest.raises(
        jov.JovError,
        match=rf"no unit \('{other}', '{first[1]}'\) in the model "
        r"\(did you mean \('Room \d', 'S\d\d'\)\?\)",
    ):
        rooms.check_unit((other, first[1]), "network")
    with pytest.raises(
        jov.JovError,
        match=r"^network: 'Room 1' names 20 units; give the whole "
        r"label, such as \('Room 1', 'S",
    ):
        rooms.check_unit("Room 1", "network")
    assert rooms.check_unit(first, "network") == first


@pytest.mark.parametrize("ordered", [False, True])
def test_singular_node_positions_are_a_warning_not_library_output(ordered, capfd):
    # Code D occurs only in a line of its own and window 1 connects it to
    # nothing: its node weight is 0 for every unit, and the nodes'
    # least-squares system is singular. jov says so as a JovWarning (which
    # -W error can stop); the linear-algebra library prints nothing.
    frame = pd.DataFrame(
        {
            "u": list("abcabcd"),
            "t": list("xxxyyyz"),
            "A": [1, 1, 0, 1, 0, 1, 0],
            "B": [1, 0, 1, 1, 1, 0, 0],
            "C": [0, 1, 1, 0, 1, 1, 0],
            "D": [0, 0, 0, 0, 0, 0, 1],
        }
    )
    data = jov.CodedLines.from_frame(frame, units="u", conversation="t", codes=["A", "B", "C", "D"])
    with pytest.warns(jov.JovWarning) as caught:
        model = jov.fit(data, window=1, ordered=ordered)
    assert jov.errors.message("singular_nodes", function="fit") in [str(w.message) for w in caught]
    assert np.isfinite(model.nodes.to_numpy()).all()
    assert capfd.readouterr().err == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error", jov.JovWarning)
        with pytest.raises(jov.JovWarning):
            jov.fit(data, window=1, ordered=ordered)
