"""python -m jov fit: the summary and the saved tables, and one line for a bad argument."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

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
    done = subprocess.run(
        [sys.executable, "-m", "jov", "fit", *BASE, "--window", "2", "--ordered", "--dims", "3"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert "Stanza window: 2 lines" in done.stdout and "SVD3" in done.stdout


@pytest.mark.parametrize(
    "args, expected",
    [
        (["fit", *BASE, "--window", "0"], "argument --window: must be >= 1, not 0"),
        (["fit", *BASE, "--window", "wide"], "argument --window: must be a whole number >= 1 or"),
        (
            ["fit", SAMPLE, "--conversation", "conversation"],
            "the following arguments are required: --units",
        ),
        (["fit", *BASE, "--colour", "red"], "unrecognized arguments: --colour red"),
        (["fit", *BASE, "--groups", "colour"], 'jov: fit: no unit column "colour"'),
        (["fit", *BASE[:-1], "turn"], 'jov: discourse.csv: no column "turn"'),
        (["fit", "missing.csv", *BASE[1:]], "jov: missing.csv: no such file"),
        (["fit", *BASE, "--dims", "40"], "jov: fit: --dims must be a whole number from 1 to 21"),
        (
            ["fit", *BASE, "--ordered", "--forward", "1"],
            "jov: fit: an ordered model looks back only; --forward must be 0",
        ),
    ],
)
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
    for option in (
        "--units",
        "--conversation",
        "--order",
        "--codes",
        "--groups",
        "--target",
        "--covariates",
        "--window",
        "--forward",
        "--ordered",
        "--counts",
        "--no-scale",
        "--dims",
        "--out",
        "--picture",
        "example:",
    ):
        assert option in text


def test_messages_speak_in_the_commands_own_flags(tmp_path, capsys):
    short = tmp_path / "short.csv"  # conversations too short for a window suggestion
    short.write_text(
        "u,t,A,B,C\n" + "".join(f"{u},{t},1,{u % 2},1\n" for t in range(3) for u in range(4))
    )
    assert main(["fit", str(short), "--units", "u", "--conversation", "t"]) == 2
    err = capsys.readouterr().err
    assert err.endswith("; pass --window N\n") and "window=" not in err
    unused = tmp_path / "unused.csv"
    unused.write_text(
        "u,t,A,B,C,D,E\n"
        + "".join(f"{u},{t},1,{u % 2},1,0,0\n" for t in range(3) for u in range(4))
    )
    assert (
        main(
            [
                "fit",
                str(unused),
                "--units",
                "u",
                "--conversation",
                "t",
                "--window",
                "2",
                "--codes",
                "A,B,C,D,E",
            ]
        )
        == 0
    )
    err = capsys.readouterr().err
    assert (
        'jov: warning: unused.csv: codes "D", "E" never occur; they are left out of the '
        "model (pass --keep-unused-codes to keep it)"
    ) in err
    assert "drop_unused_codes" not in err
    # the same messages from Python keep Python's words
    with pytest.warns(jov.JovWarning, match=r"\(pass drop_unused_codes=False to keep it\)"):
        jov.read_csv(unused, units="u", conversation="t", codes=list("ABCDE"))


# A child that runs the command and is interrupted while it reads its data.
INTERRUPTED = """
import sys, time
import jov.cli

def slow_read(*args, **kwargs):
    print("ready", flush=True)
    time.sleep(60)

jov.cli.read_csv = slow_read
sys.exit(jov.cli.main(sys.argv[1:]))
"""


def test_ctrl_c_ends_the_command_with_one_line_and_status_130(tmp_path):
    script = tmp_path / "interrupted.py"
    script.write_text(textwrap.dedent(INTERRUPTED))
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(
            [str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    }
    child = subprocess.Popen(
        [sys.executable, str(script), "fit", *BASE],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "ready\n"
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert (child.returncode, out, err) == (130, "", "jov: interrupted\n")
