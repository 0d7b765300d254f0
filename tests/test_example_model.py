"""The example model on the sample data: does it find what was planted?"""

import csv
import re
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import make_sample_data  # noqa: E402
import model  # noqa: E402


@pytest.fixture(scope="module")
def fitted():
    return model.fit_model(model.read())


def test_sample_data_is_what_its_generator_writes(tmp_path):
    path = tmp_path / "discourse.csv"
    make_sample_data.write_csv(make_sample_data.add_words(make_sample_data.make_rows()), path)
    assert path.read_bytes() == model.DATA.read_bytes()


def test_every_line_says_something_of_each_of_its_codes():
    data = model.read()
    for words, values in zip(data.text, data.code_matrix()):
        said = {
            code
            for code, ways in make_sample_data.WORDS.items()
            if any(way in words for way in ways)
        }
        assert said == {c for c, v in zip(data.codes, values) if v}, words


def test_sample_data_shape():
    data = model.read()
    assert data.n_units == 40
    assert data.unit_table["group"].value_counts().to_dict() == {"guided": 20, "open": 20}
    assert 8 <= data.n_conversations <= 12
    assert all(100 <= len(lines) <= 300 for lines in data.conversations())
    assert 6 <= len(data.codes) <= 8
    assert set(np.unique(data.code_matrix())) <= {0.0, 1.0}


def test_first_axis_separates_the_groups(fitted):
    along = fitted.points["MR1"]
    first, second = along[fitted.groups == "guided"], along[fitted.groups == "open"]
    assert first.mean() > 0 > second.mean()
    spread = np.sqrt((first.var(ddof=1) + second.var(ddof=1)) / 2)
    assert (first.mean() - second.mean()) / spread > 2.5
    assert fitted.axes[:2] == ["MR1", "SVD2"]


def test_difference_network_shows_the_planted_pairs(fitted):
    difference = fitted.network_difference("guided", "open")
    assert difference.idxmax() == "Claim & Evidence"  # guided
    assert difference.idxmin() == "Idea & Plan"  # open


def test_fit_on_the_first_two_dimensions_is_high(fitted):
    assert fitted.fit.shape == (2, 3)
    r, lower, upper = fitted.fit.to_numpy().T
    assert np.all(r > 0.8)
    assert np.all((lower < r) & (r < upper))


def test_suggested_window_reflects_the_planted_coupling(fitted):
    # Lines echo the line before them with probability 0.75, so the coupling
    # is strongest between neighbours and falls below half of that by lag 3.
    assert fitted.info["suggested_peak"] == 1
    assert fitted.window == fitted.info["suggested_window"] == 3


def test_line_order_in_the_file_does_not_matter(tmp_path, fitted):
    with open(model.DATA, newline="") as f:
        header, *rows = list(csv.reader(f))
    np.random.default_rng(3).shuffle(rows)
    path = tmp_path / "shuffled.csv"
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows([header, *rows])
    again = model.fit_model(model.read(path))
    np.testing.assert_array_equal(again.line_weights, fitted.line_weights)
    np.testing.assert_array_equal(again.points, fitted.points)


def test_demo_prints_the_summary_and_writes_the_picture(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "model.png"
    assert model.main(["--picture", str(picture)]) == 0
    out = capsys.readouterr().out
    assert "Stanza window: 3 lines" in out
    assert re.search(r"MR1 +\d+\.\d% +0\.9\d\d", out)
    assert f"Picture: {picture}" in out
    from matplotlib.image import imread

    image = imread(picture)
    assert image.shape[0] >= 400 and image.shape[1] >= 1000
    assert image[..., :3].std() > 0.1  # not blank


def test_readme_snippets_run(monkeypatch, capsys):
    monkeypatch.chdir(ROOT)
    text = (ROOT / "README.md").read_text()
    snippets = re.findall(r"```python\n(.*?)```", text, flags=re.S)
    assert snippets
    for snippet in snippets:
        exec(compile(snippet, "README.md", "exec"), {"__name__": "__readme__"})
