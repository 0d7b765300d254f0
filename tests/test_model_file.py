"""The saved model's folder: a save replaces a model whole or not at all, and
neither saving nor loading goes through a link."""

import errno
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import jov
from jov import model_file

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def models():
    lines = jov.read_csv(
        ROOT / "examples/data/discourse.csv",
        units="speaker",
        conversation="conversation",
        order="line",
    )
    return (
        jov.fit(lines, jov.MeansRotation("group"), window=3),
        jov.fit(lines, jov.MeansRotation("group"), window=5),
    )


def weights_of(path):
    return jov.load(path).line_weights.to_numpy()


# A child that saves two models over each other in a loop until it is killed.
SAVING = """
import signal, sys
import numpy as np, pandas as pd
import jov
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)
n = 6000
frame = pd.DataFrame({"unit": rng.integers(0, 1500, n).astype(str),
                      "talk": rng.integers(0, 60, n).astype(str)})
for k in range(9):
    frame[f"c{k}"] = (rng.random(n) < 0.3).astype(int)
lines = jov.CodedLines.from_frame(frame, units="unit", conversation="talk")
models = [jov.fit(lines, window=w) for w in (2, 4)]
models[0].save(sys.argv[1])
print("ready", flush=True)
while True:
    for m in models[::-1]:
        m.save(sys.argv[1])
"""


def test_a_save_killed_or_interrupted_at_any_moment_leaves_the_old_model_or_the_new(tmp_path):
    path = tmp_path / "model"
    script = tmp_path / "saving.py"
    script.write_text(textwrap.dedent(SAVING))
    # the jov of this tree, ahead of an installed one
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(
            [str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        ),
    }
    seen = set()
    for attempt in range(20):
        child = subprocess.Popen(
            [sys.executable, str(script), str(path)],
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.013 * attempt)  # moments spread over a few saves
        child.send_signal(signal.SIGKILL if attempt % 2 else signal.SIGINT)
        child.communicate(timeout=60)
        model = jov.load(path)  # whole, consistent, either one
        seen.add(model.window)
    assert seen <= {2, 4} and seen
    left = [p.name for p in tmp_path.iterdir() if p.name.startswith(".model.jov-saving-")]
    # a kill can leave a save's own folder beside the model, never inside it
    assert sorted(p.name for p in path.iterdir()) == sorted(
        [f"{t}.csv" for t in model_file.TABLES] + ["model.json"]
    ), left


def test_a_full_disk_says_so_naming_the_path_and_leaves_the_old_model(
    models, tmp_path, monkeypatch
):
    old, new = models
    path = tmp_path / "model"
    old.save(path)
    before = weights_of(path)
    written = []

    def full(fd, data):
        written.append(len(data))
        if len(written) > 3:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_write(fd, data)

    real_write = os.write
    monkeypatch.setattr(model_file.os, "write", full)
    with pytest.raises(jov.JovError) as caught:
        new.save(path)
    monkeypatch.undo()
    assert str(caught.value) == (
        f"save: no space left on the device to write {path}; the model there, if any, is unchanged"
    )
    assert np.array_equal(weights_of(path), before)
    assert [p.name for p in tmp_path.iterdir()] == ["model"]


def test_save_never_writes_through_a_link(models, tmp_path):
    old, new = models
    path = tmp_path / "model"
    old.save(path)
    outside = tmp_path / "outside.csv"
    outside.write_text("precious\n")
    (path / "units.csv").unlink()
    (path / "units.csv").symlink_to(outside)
    new.save(path)
    assert outside.read_text() == "precious\n"
    assert not (path / "units.csv").is_symlink()
    pd.testing.assert_frame_equal(jov.load(path).units, new.units)

    link = tmp_path / "linked-model"
    link.symlink_to(path)
    with pytest.raises(
        jov.JovError, match=f"^save: {link} is a link; a model is saved into a plain folder only$"
    ):
        old.save(link)
    pd.testing.assert_frame_equal(jov.load(path).units, new.units)


@pytest.mark.parametrize("name", ["units.csv", "model.json"])
def test_load_refuses_a_model_whose_files_are_links(models, tmp_path, name):
    path = tmp_path / "model"
    models[0].save(path)
    moved = tmp_path / f"real-{name}"
    (path / name).rename(moved)
    (path / name).symlink_to(moved)
    with pytest.raises(
        jov.ModelFileError,
        match=f"^jov.load: {path} is damaged: {name} is a link; a saved model "
        "holds plain files only$",
    ):
        jov.load(path)


@pytest.mark.parametrize(
    "name, size, expected",
    [
        (
            "units.csv",
            8 << 30,
            r"units.csv holds 8,589,934,592 bytes, more than a table of 40 rows "
            r"and 25 columns can \([0-9,]+\); it was not read$",
        ),
        (
            "model.json",
            1 << 30,
            r"model.json holds 1,073,741,824 bytes, more than any model's "
            r"settings \(67,108,864\); it was not read$",
        ),
    ],
)
def test_a_huge_plain_file_is_refused_before_it_is_read(models, tmp_path, name, size, expected):
    path = tmp_path / "model"
    models[0].save(path)
    with open(path / name, "r+b") as f:  # sparse: no disk is used
        f.truncate(size)
    with pytest.raises(jov.ModelFileError, match=f"^jov.load: {path} is damaged: {expected}"):
        jov.load(path)
