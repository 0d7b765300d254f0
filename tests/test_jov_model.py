"""The Model: save and load bit for bit, damaged files, projection of units."""

import hashlib
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

import jov

ROOT = pathlib.Path(__file__).resolve().parents[1]
TABLES = [
    "units",
    "points",
    "centroids",
    "nodes",
    "line_weights",
    "connections",
    "rotation",
    "variance",
    "fit",
    "mean_networks",
]


@pytest.fixture(scope="module")
def lines():
    frame = pd.read_csv(ROOT / "examples/data/discourse.csv")
    frame["prior"] = frame["speaker"].str[1:].astype(int) / 7.0  # a float metadata column
    frame["class"] = np.where(frame["conversation"] < "C06", "k1", "k2")
    return jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=list(frame.columns[4:11]),
        metadata=["group", "prior"],
    )


def same_model(a, b):
    for name in TABLES:
        left, right = getattr(a, name), getattr(b, name)
        pd.testing.assert_frame_equal(left, right, check_exact=True)
        numbers = left.select_dtypes("number").to_numpy()
        assert numbers.tobytes() == right.select_dtypes("number").to_numpy().tobytes(), name
    pd.testing.assert_series_equal(a.center, b.center, check_exact=True)
    for name in (
        "codes",
        "ordered",
        "window",
        "forward",
        "binary",
        "scale",
        "dims",
        "axes",
        "group_column",
        "group_pairs",
        "metadata",
        "info",
    ):
        assert getattr(a, name) == getattr(b, name), name
    assert a.rotation_spec.to_json() == b.rotation_spec.to_json()
    assert a.summary() == b.summary()


@pytest.mark.parametrize(
    "make",
    [
        lambda lines: jov.fit(lines, jov.MeansRotation("group"), window=3),
        lambda lines: jov.fit(lines, window="conversation", ordered=True, dims=3, groups="group"),
        lambda lines: jov.fit(
            lines,
            jov.GeneralizedMeansRotation("prior", ["group"]),
            window=2,
            binary=False,
            scale=False,
        ),
        lambda lines: jov.fit(
            lines,
            jov.NamedAxes(
                {"CE": pd.Series({"Claim & Evidence": 1.0, "Idea & Plan": -1.0})}, method="complete"
            ),
            window=4,
            forward=1,
        ),
    ],
    ids=["means", "ordered", "gmr", "named"],
)
def test_save_and_load_round_trip_bit_for_bit(lines, tmp_path, make):
    model = make(lines)
    model.save(tmp_path / "m")
    loaded = jov.load(tmp_path / "m")
    same_model(model, loaded)
    loaded.save(tmp_path / "again")
    for file in (tmp_path / "m").iterdir():
        assert file.read_bytes() == (tmp_path / "again" / file.name).read_bytes(), file.name


def test_missing_numbers_round_trip(lines, tmp_path):
    model = jov.fit(lines, window=3)
    model.units.loc["S03", "prior"] = np.nan  # a unit without a prior score
    model.fit.loc["SVD1", "r"] = np.nan
    model.save(tmp_path / "m")
    loaded = jov.load(tmp_path / "m")
    assert np.isnan(loaded.units.loc["S03", "prior"]) and np.isnan(loaded.fit.loc["SVD1", "r"])
    same_model(model, loaded)


def test_saved_model_is_plain_csv_and_json(lines, tmp_path):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    model.save(tmp_path / "m")
    settings = json.loads((tmp_path / "m" / "model.json").read_text())
    assert settings["format"] == "jov-model" and settings["window"] == 3
    units = pd.read_csv(tmp_path / "m" / "units.csv")
    assert list(units.columns[:4]) == ["speaker", "group", "prior", "MR1"]
    assert len(units) == 40


@pytest.mark.parametrize(
    "spoil, expected",
    [
        (lambda d: (d / "model.json").unlink(), "is not a saved jov model (no model.json)"),
        (lambda d: (d / "model.json").write_text("{"), "is damaged: model.json is not valid JSON"),
        (
            lambda d: edit_settings(d, format_version=2),
            "was saved in model format 2; this jov reads format 1",
        ),
        (lambda d: edit_settings(d, format="other"), "is not a saved jov model"),
        (
            lambda d: (d / "nodes.csv").write_text("code,MR1\nA,1\n"),
            "is damaged: nodes.csv does not match its checksum in model.json",
        ),
        (lambda d: (d / "fit.csv").unlink(), "is damaged: fit.csv is missing"),
        (
            lambda d: edit_settings(d, axes=["MR1", "nothing"]),
            'is damaged: units.csv: no column "nothing"',
        ),
    ],
)
def test_damaged_or_foreign_files_are_refused(lines, tmp_path, spoil, expected):
    jov.fit(lines, jov.MeansRotation("group"), window=3).save(tmp_path / "m")
    spoil(tmp_path / "m")
    with pytest.raises(
        jov.ModelFileError,
        match="^jov.load: "
        + str(tmp_path / "m")
        + ".*"
        + expected.replace("(", r"\(").replace(")", r"\)"),
    ):
        jov.load(tmp_path / "m")


def edit_settings(folder, **changes):
    path = folder / "model.json"
    settings = json.loads(path.read_text())
    settings.update(changes)
    path.write_text(json.dumps(settings))


def test_save_does_not_overwrite_other_folders(lines, tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    with pytest.raises(jov.JovError, match="exists and is not a saved jov model"):
        jov.fit(lines, window=3).save(tmp_path)


@pytest.mark.parametrize("ordered", [False, True])
def test_projecting_the_fitted_lines_gives_their_points_and_centroids(lines, ordered):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3, ordered=ordered)
    placed = model.project(lines)
    pd.testing.assert_frame_equal(
        placed[model.axes], model.points, check_exact=False, atol=1e-14, rtol=0
    )
    pd.testing.assert_frame_equal(
        placed[model.units.columns[-2:]], model.units[model.units.columns[-2:]], atol=1e-12, rtol=0
    )
    assert list(placed.columns) == list(model.units.columns)


def test_projecting_new_units_uses_the_fitted_space(lines):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    frame = lines.frame.copy()
    frame["speaker"] = "new-" + frame["speaker"]
    extra = frame.assign(Bonus=0)  # an extra code column is ignored
    with pytest.warns(jov.JovWarning, match='code "Bonus" never occurs; it is kept'):
        new = jov.CodedLines.from_frame(
            extra,
            units="speaker",
            conversation="conversation",
            order="line",
            codes=lines.codes + ["Bonus"],
            metadata=["group"],
            drop_unused_codes=False,
        )
    placed = model.project(new)
    assert placed.index[0] == "new-S01"
    np.testing.assert_array_equal(placed["MR1"].to_numpy(), model.points["MR1"].to_numpy())
    fewer = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        codes=lines.codes[:-1],
        metadata=[],
    )
    with pytest.raises(jov.JovError, match="project: the new lines lack the model's code"):
        model.project(fewer)


def test_mean_networks_and_their_difference(lines):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    means = model.mean_networks
    assert list(means.index) == ["guided", "open"]
    guided = model.line_weights[model.groups == "guided"].mean()
    np.testing.assert_allclose(means.loc["guided"], guided, rtol=1e-15)
    difference = model.network_difference("guided", "open")
    np.testing.assert_array_equal(difference, means.loc["guided"] - means.loc["open"])
    with pytest.raises(jov.JovError, match="network_difference: no group 'closed'"):
        model.network_difference("guided", "closed")
    plain = jov.fit(lines, window=3)
    assert plain.mean_networks.empty and plain.group_pairs == []


def edit_table(folder, name, change):
    """Rewrite a table (its rows as lists of cells, the header first) and
    its checksum, as someone editing a saved model by hand would."""
    file = folder / f"{name}.csv"
    rows = [line.split(",") for line in file.read_text().splitlines()]
    change(rows)
    data = "".join(",".join(row) + "\n" for row in rows).encode()
    file.write_bytes(data)
    edit_settings(
        folder,
        tables={
            **json.loads((folder / "model.json").read_text())["tables"],
            file.name: hashlib.sha256(data).hexdigest(),
        },
    )


def swap_rows(rows, keep_labels):
    a, b = rows[1], rows[3]
    if keep_labels:
        rows[1], rows[3] = a[:1] + b[1:], b[:1] + a[1:]
    else:
        rows[1], rows[3] = b, a


def set_cell(row, column, value):
    return lambda rows: rows[row].__setitem__(column, value)


@pytest.fixture(scope="module")
def saved(lines, tmp_path_factory):
    model = jov.fit(lines, jov.MeansRotation("group"), window=3)
    folder = tmp_path_factory.mktemp("saved") / "m"
    model.save(folder)
    return model, folder


@pytest.fixture
def copy(saved, tmp_path):
    import shutil

    shutil.copytree(saved[1], tmp_path / "m")
    return tmp_path / "m"


@pytest.mark.parametrize("name", ["rotation", "line_weights", "nodes", "variance"])
def test_rows_are_matched_by_their_labels(saved, copy, name):
    """Rows moved with their labels give the same model; rows whose numbers
    moved without their labels are found out."""
    edit_table(copy, name, lambda rows: swap_rows(rows, keep_labels=False))
    assert jov.load(copy) == saved[0]
    edit_table(copy, name, lambda rows: swap_rows(rows, keep_labels=True))
    with pytest.raises(jov.ModelFileError, match="the tables do not belong to one model"):
        jov.load(copy)


@pytest.mark.parametrize(
    "change, expected",
    [
        (dict(binary="false"), "setting \"binary\" must be true or false; got 'false'"),
        (
            dict(window=2.9),
            'setting "window" must be a whole number >= 1 or "conversation"; got 2.9',
        ),
        (dict(window=True), 'setting "window" must be a whole number >= 1'),
        (
            dict(dims=10**40),
            'setting "dims" must be a whole number from 1 to 21 \\(the number of '
            "axes\\); got a number of more than 30 digits",
        ),
        (dict(ordered=1), 'setting "ordered" must be true or false; got 1'),
        (dict(forward=-1), 'setting "forward" must be a whole number >= 0'),
        (dict(codes=["A", "A", "B"]), 'setting "codes" must be a list of two or more distinct'),
        (dict(codes="Question"), 'setting "codes" must be a list'),
        (
            dict(metadata={"group": "complex128"}),
            'setting "metadata" must be an object of column kinds',
        ),
        (
            dict(group_column="nothing"),
            'setting "group_column" must be null or one of the metadata',
        ),
        (dict(info={"n_lines": [[[]]]}), 'setting "info" must be an object of numbers and texts'),
        (dict(n_units="40"), 'setting "n_units" must be a whole number >= 1'),
        (dict(n_units=39), "40 rows, but model.json declares 39 units"),
        (
            dict(rotation_spec={"kind": "MeansRotation", "groups": 5, "pairs": None}),
            "rotation_spec field groups must be a column name; got 5",
        ),
        (dict(rotation_spec={"kind": "Varimax"}), "rotation_spec must name one of SVD, "),
        (
            dict(rotation_spec={"kind": "SVD", "extra": 1}),
            "rotation_spec of kind SVD must have the fields none; it has extra, kind",
        ),
    ],
)
def test_every_setting_has_its_json_type(copy, change, expected):
    edit_settings(copy, **change)
    with pytest.raises(
        jov.ModelFileError,
        match=f"^jov.load: {copy} is damaged: (model.json|units.csv): {expected}",
    ):
        jov.load(copy)


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"dims": 1' + "0" * 5000 + "}", "a number has too many digits"),
        ("[" * 100_000 + "]" * 100_000, "nested too deep"),
    ],
)
def test_settings_that_json_cannot_hold_are_refused_as_damaged(copy, text, expected):
    (copy / "model.json").write_text(text)
    with pytest.raises(
        jov.ModelFileError,
        match=f"^jov.load: {copy} is damaged: model.json is not valid JSON \\({expected}\\)$",
    ):
        jov.load(copy)


@pytest.mark.parametrize(
    "name, change, expected",
    [
        (
            "units",
            set_cell(2, 3, "0.5"),
            "units.csv: the points are not the centred line weights "
            "times the rotation \\(by up to 0.4",
        ),
        ("units", set_cell(2, -1, "0.5"), "units.csv: the centroids are not the nodes weighted"),
        (
            "center",
            set_cell(1, 3, "0.5"),
            "center.csv: the center is not the mean of the line weights",
        ),
        ("variance", set_cell(1, 2, "7"), "variance.csv: the variance column is not the points'"),
        ("nodes", set_cell(1, 1, "0.7"), "units.csv: the centroids are not the nodes weighted"),
        (
            "rotation",
            set_cell(3, 1, "abc"),
            "rotation.csv: row 4, column \"MR1\": 'abc' is not a number",
        ),
        (
            "nodes",
            lambda rows: rows.__setitem__(2, rows[1]),
            "nodes.csv: rows 2 and 3 have one label 'Question'",
        ),
        ("line_weights", lambda rows: rows.pop(), "line_weights.csv: no row for unit 'S40'"),
        ("line_weights", set_cell(1, 0, "S99"), "line_weights.csv: no row for unit 'S01'"),
        (
            "connections",
            set_cell(1, 2, "Plan"),
            'connections.csv: connection "Question & Idea" '
            "joins 'Question' and 'Plan', not 'Question' and "
            "'Idea'",
        ),
        ("fit", lambda rows: rows[0].__setitem__(1, "rho"), 'fit.csv: no column "r"'),
        ("units", set_cell(1, 1, "True"), None),  # a text column holds any text
    ],
)
def test_tables_that_do_not_make_one_model_are_refused(saved, copy, name, change, expected):
    edit_table(copy, name, change)
    if expected is None:
        assert jov.load(copy).units["group"].iloc[0] == "True"
        return
    with pytest.raises(jov.ModelFileError, match=f"^jov.load: {copy} is damaged: {expected}"):
        jov.load(copy)


@pytest.mark.parametrize(
    "make",
    [
        lambda lines: jov.fit(lines, window="conversation", ordered=True, dims=3, groups="group"),
        lambda lines: jov.fit(lines, window=2, binary=False, scale=False),
    ],
    ids=["ordered", "counts"],
)
def test_identities_hold_for_every_kind_of_model(lines, tmp_path, make):
    model = make(lines)
    model.save(tmp_path / "m")
    assert jov.load(tmp_path / "m") == model


def test_models_compare_equal_exactly(saved, lines):
    model, folder = saved
    loaded = jov.load(folder)
    assert loaded == model and not (loaded != model)
    assert jov.fit(lines, jov.MeansRotation("group"), window=3) == model  # fitted again
    other = jov.load(folder)
    other.units.iloc[0, 2] = np.nextafter(other.units.iloc[0, 2], 1.0)  # one point, one ulp
    assert other != model
    assert jov.fit(lines, jov.MeansRotation("group"), window=4) != model
    assert model != "a model" and (model == object()) is False


def test_a_model_saved_without_its_unit_count_still_loads(saved, copy):
    settings = json.loads((copy / "model.json").read_text())
    del settings["n_units"]  # as saved before the count was written
    (copy / "model.json").write_text(json.dumps(settings))
    assert jov.load(copy) == saved[0]
