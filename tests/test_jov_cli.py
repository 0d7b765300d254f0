"""python -m jov fit: the summary and the saved tables, and one line for a bad argument."""
import pathlib
import subprocess
import sys

import pytest

import jov
from jov.cli import main

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = str(ROOT / "examples/data/discourse.csv")
BASE = [SAMPLE, "--units", "speaker", "--conversation", "conversation", "--order", "line"]


def test_fit_prints_the_summary_and_saves_the_model(tmp_path, capsys):
    out = tmp_path / "model"
    assert main(["fit", *BASE, "--groups", "group", "--out", str(out)]) == 0
    printed = capsys.readouterr().out
    assert "Stanza window: 3 lines" in printed and "guided   +0.115" in printed
    model = jov.load(out)
    assert model.axes[:2] == ["MR1", "SVD2"] and model.codes[0] == "Question"


def test_the_module_runs_as_a_command(tmp_path):
    done = subprocess.run([sys.executable, "-m", "jov", "fit", *BASE, "--window", "2",
                           "--ordered", "--dims", "3"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "Stanza window: 2 lines" in done.stdout and "SVD3" in done.stdout


@pytest.mark.parametrize("args, expected", [
    (["fit", *BASE, "--window", "0"], "argument --window: must be >= 1, not 0"),
    (["fit", *BASE, "--window", "wide"], 'argument --window: must be a whole number >= 1 or'),
    (["fit", SAMPLE, "--conversation", "conversation"], "the following arguments are required: --units"),
    (["fit", *BASE, "--colour", "red"], "unrecognized arguments: --colour red"),
    (["fit", *BASE, "--groups", "colour"], 'jov: fit: no unit column "colour"'),
    (["fit", *BASE[:-1], "turn"], 'jov: discourse.csv: no column "turn"'),
    (["fit", "missing.csv", *BASE[1:]], "jov: missing.csv: no such file"),
    (["fit", *BASE, "--dims", "40"], "jov: fit: dims must be a whole number from 1 to 21"),
])
def test_a_bad_argument_gets_one_line(args, expected, capsys):
    with pytest.raises(SystemExit) as stop:
        code = main(args)
        raise SystemExit(code)
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and expected in err and "Traceback" not in err


def test_picture_is_drawn_or_its_absence_said_in_one_line(tmp_path, capsys):
    picture = tmp_path / "model.png"
    code = main(["fit", *BASE, "--groups", "group", "--picture", str(picture)])
    try:
        from jov import plot  # noqa: F401
    except ImportError:
        assert code == 1
        err = capsys.readouterr().err
        assert err.startswith("jov: no picture: ") and err.count("\n") == 1
    else:
        assert code == 0 and picture.stat().st_size > 0


def test_help_explains_every_option(capsys):
    with pytest.raises(SystemExit):
        main(["fit", "--help"])
    text = capsys.readouterr().out
    for option in ("--units", "--conversation", "--order", "--codes", "--groups", "--target",
                   "--covariates", "--window", "--forward", "--ordered", "--counts",
                   "--no-scale", "--dims", "--out", "--picture", "example:"):
        assert option in text
