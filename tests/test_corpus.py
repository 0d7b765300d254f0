"""Parquet corpora fitted on Dask: the same model as in memory, whatever the
partitioning and the cluster; bad data refused naming file and row; a real
scheduler started from the command line; a worker killed mid-fit."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import jov
from jov.cluster import local_client
from jov.errors import SchedulerError

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from make_corpus import make_corpus  # noqa: E402

COLUMNS = dict(units="user", conversation="thread", order="posted")


@pytest.fixture(scope="module")
def client():
    with local_client(n_workers=2) as client:
        yield client


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    """One corpus in three layouts: sorted by thread in files that cut some
    threads, every thread spread over all files, and hive folders by course
    (a thread's lines in both)."""
    root = tmp_path_factory.mktemp("corpora")
    sorted_ = make_corpus(root / "sorted", 24_000, 7, n_codes=6, n_units=120, seed=3)
    mixed = make_corpus(root / "mixed", 24_000, 5, n_codes=6, n_units=120, seed=3, mixed=True)
    frame = pd.read_parquet(sorted_)
    hive = root / "hive"
    pq.write_to_dataset(
        pa.Table.from_pandas(frame, preserve_index=False), hive, partition_cols=["course"]
    )
    return {"sorted": sorted_, "mixed": mixed, "hive": hive}


def test_the_corpus_of_a_seed_is_the_same_in_any_number_of_files(tmp_path):
    three = pd.read_parquet(make_corpus(tmp_path / "a", 5_000, 3, seed=4))
    pd.testing.assert_frame_equal(
        three, pd.read_parquet(make_corpus(tmp_path / "b", 5_000, 7, seed=4))
    )
    assert not three.equals(pd.read_parquet(make_corpus(tmp_path / "c", 5_000, 3, seed=5)))
    assert len(list((tmp_path / "b").glob("*.parquet"))) == 7


def in_memory(path, scale=1.0, **columns):
    frame = pd.read_parquet(path)
    if scale != 1.0:
        codes = [c for c in frame if c.startswith("C")]
        frame[codes] = frame[codes] * scale
    return jov.CodedLines.from_frame(frame, **(columns or COLUMNS))


@pytest.mark.parametrize("layout", ["sorted", "mixed", "hive"])
@pytest.mark.parametrize(
    "options",
    [
        dict(rotation=jov.MeansRotation("course"), window=4),
        dict(rotation=jov.SVD(), window="conversation", ordered=True, binary=False),
        dict(rotation=jov.MeansRotation("course"), window=3, forward=2, scale=False, dims=3),
    ],
)
def test_dask_fit_is_the_in_memory_fit(client, corpora, layout, options):
    path = corpora[layout]
    lazy = jov.read_parquet(str(path), **COLUMNS)
    expected = jov.fit(in_memory(path), **options)
    model = jov.fit(lazy, **options)
    # integer codes: every sum is exact, whatever the pieces and the workers
    np.testing.assert_array_equal(model.line_weights.to_numpy(), expected.line_weights.to_numpy())
    pd.testing.assert_index_equal(model.line_weights.index, expected.line_weights.index)
    pd.testing.assert_frame_equal(model.units, expected.units)
    pd.testing.assert_frame_equal(model.nodes, expected.nodes)
    assert model.info["n_lines"] == 24_000
    assert model.info["n_conversations"] == expected.info["n_conversations"]


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    """Enough files (every thread in all of them) for the units to be
    reduced in several buckets, which the client puts back in order."""
    root = tmp_path_factory.mktemp("many")
    return make_corpus(root / "mixed", 12_000, 24, n_codes=5, n_units=300, seed=6, mixed=True)


@pytest.mark.parametrize("cluster", [True, False], ids=["cluster", "local scheduler"])
def test_units_reduced_in_buckets_are_the_in_memory_fit(client, many_files, cluster, monkeypatch):
    import dask

    import jov.corpus

    settings = {}
    if not cluster:  # as without distributed: threads, and the shuffle that needs no cluster
        monkeypatch.setattr(jov.corpus, "current_client", lambda: None)
        settings = {"scheduler": "threads", "dataframe.shuffle.method": "tasks"}
    options = dict(rotation=jov.MeansRotation("course"), window=4)
    with dask.config.set(settings):
        model = jov.fit(jov.read_parquet(str(many_files), **COLUMNS), **options)
    expected = jov.fit(in_memory(many_files), **options)
    np.testing.assert_array_equal(model.line_weights.to_numpy(), expected.line_weights.to_numpy())
    pd.testing.assert_index_equal(model.line_weights.index, expected.line_weights.index)


def test_a_model_of_a_corpus_says_its_lines_stayed_with_the_data(client, corpora, tmp_path):
    model = jov.fit(jov.read_parquet(str(corpora["sorted"]), **COLUMNS), window=4)
    stayed = (
        r"the model was fitted from lines read with read_parquet, which stay with the data; "
        r"fit lines in memory \(read_csv or CodedLines.from_frame\) to read the talk behind"
    )
    with pytest.raises(jov.JovError, match="^lines_behind: " + stayed):
        model.lines_behind(model.connections.index[0])
    with pytest.raises(jov.JovError, match="^save: " + stayed):
        model.save(tmp_path / "with-lines", lines=True)
    assert jov.load(model.save(tmp_path / "model")) == model


def test_non_integer_codes_agree_to_rounding_and_unused_codes_drop(client, tmp_path):
    path = make_corpus(tmp_path / "c", 6_000, 4, n_codes=5, n_units=60, seed=8, mixed=True)
    for file in sorted(path.glob("*.parquet")):
        frame = pd.read_parquet(file)
        frame["C1"] = frame["C1"] * 0.37
        frame["C4"] = 0  # a code that never occurs
        frame.to_parquet(file, index=False)
    with pytest.warns(jov.JovWarning, match='c: code "C4" never occurs; it is left out'):
        model = jov.fit(jov.read_parquet(str(path), **COLUMNS), window=4, binary=False)
    with pytest.warns(jov.JovWarning, match='code "C4" never occurs'):
        expected = jov.fit(in_memory(path), window=4, binary=False)
    assert list(model.line_weights.columns) == list(expected.line_weights.columns)
    assert "C4" not in model.codes
    np.testing.assert_allclose(
        model.line_weights.to_numpy(), expected.line_weights.to_numpy(), rtol=1e-12, atol=0
    )
    np.testing.assert_allclose(
        model.points.to_numpy(), expected.points.to_numpy(), rtol=1e-9, atol=1e-12
    )


def rewrite(file, change):
    frame = pd.read_parquet(file)
    change(frame)
    frame.to_parquet(file, index=False)


@pytest.mark.parametrize(
    "change, columns, text",
    [
        (
            lambda f: f.__setitem__("C2", f["C2"].where(f.index != 41, -1)),
            {},
            'sorted/part-00003.parquet, row 42, column "C2": "-1" is negative; codes must be '
            "numbers >= 0",
        ),
        (
            lambda f: f.__setitem__("user", f["user"].where(f.index != 9, None)),
            {},
            'sorted/part-00003.parquet, row 10, column "user": empty cell; every line needs a unit',
        ),
        (
            lambda f: f.__setitem__("posted", f["posted"].where(f.index != 7, f["posted"][6])),
            {},
            'sorted/part-00003.parquet, row 8, column "posted": ',
        ),
        # a unit in two courses, the second in another file than the first
        (
            lambda f: f.__setitem__("course", "C"),
            dict(metadata=["course"]),
            'sorted/part-00003.parquet, row 1, column "course": unit "',
        ),
    ],
    ids=["negative", "empty unit", "order twice", "unit in two courses"],
)
def test_bad_data_in_one_file_is_refused_naming_file_and_row(
    client, tmp_path, change, columns, text
):
    path = make_corpus(tmp_path / "sorted", 14_000, 5, n_codes=4, n_units=60, seed=1)
    from distributed import get_task_stream

    with get_task_stream(client) as stream:
        lines = jov.read_parquet(str(path), **COLUMNS, **columns)
    assert stream.data == []  # nothing ran: the lines are read by the fit
    rewrite(path / "part-00003.parquet", change)  # after read_parquet, seen by the fit
    with pytest.raises(jov.DataError) as error:
        jov.fit(lines, window=4)
    assert str(error.value).startswith(text), str(error.value)
    assert "\n" not in str(error.value)


def test_columns_are_checked_at_once_and_a_window_is_needed(corpora):
    path = str(corpora["sorted"])
    with pytest.raises(jov.DataError, match='sorted: no column "speaker"; the columns are'):
        jov.read_parquet(path, units="speaker", conversation="thread")
    with pytest.raises(
        jov.DataError, match='sorted: column "posted" is given as both order and codes'
    ):
        jov.read_parquet(path, **COLUMNS, codes=["C1", "posted"])
    with pytest.raises(jov.DataError, match="no such Parquet file or dataset"):
        jov.read_parquet(path + "-missing", **COLUMNS)
    with pytest.raises(jov.JovError, match="fit: lines read with read_parquet need a window"):
        jov.fit(jov.read_parquet(path, **COLUMNS))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def command_line_cluster():
    """`dask scheduler` and two `dask worker` processes on local ports,
    stopped afterwards whatever happens."""
    bin_dir = Path(sys.executable).parent
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = []
    try:
        started.append(
            subprocess.Popen(
                [
                    bin_dir / "dask",
                    "scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    str(port),
                    "--dashboard-address",
                    ":0",
                ],
                **quiet,
            )
        )
        for _ in range(2):
            started.append(
                subprocess.Popen(
                    [
                        bin_dir / "dask",
                        "worker",
                        address,
                        "--nthreads",
                        "1",
                        "--host",
                        "127.0.0.1",
                        "--dashboard-address",
                        ":0",
                    ],
                    **quiet,
                )
            )
        from distributed import Client

        deadline = time.monotonic() + 60
        while True:
            try:
                with Client(address, timeout=5) as probe:
                    probe.wait_for_workers(2, timeout=max(deadline - time.monotonic(), 1))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        yield address
    finally:
        for process in reversed(started):
            process.terminate()
        for process in started:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_command_line_fit_on_a_scheduler_started_from_the_command_line(
    corpora, command_line_cluster, tmp_path
):
    path = corpora["mixed"]
    out = tmp_path / "model"
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "jov",
            "fit",
            str(path),
            "--units",
            "user",
            "--conversation",
            "thread",
            "--order",
            "posted",
            "--groups",
            "course",
            "--window",
            "4",
            "--scheduler",
            command_line_cluster,
            "--out",
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=ROOT,
    )
    assert run.returncode == 0, run.stderr
    expected = jov.fit(in_memory(path), jov.MeansRotation("course"), window=4)
    saved = jov.load(out)
    np.testing.assert_array_equal(saved.line_weights.to_numpy(), expected.line_weights.to_numpy())
    np.testing.assert_allclose(
        saved.points.to_numpy(), expected.points.to_numpy(), rtol=1e-12, atol=1e-14
    )


def test_command_line_unreachable_scheduler_fails_in_one_line(corpora):
    port = free_port()
    began = time.monotonic()
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "jov",
            "fit",
            str(corpora["sorted"]),
            "--units",
            "user",
            "--conversation",
            "thread",
            "--window",
            "4",
            "--scheduler",
            f"tcp://127.0.0.1:{port}",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=ROOT,
    )
    assert time.monotonic() - began < 10 + 5  # the interpreter's start included
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr == (
        f"jov: fit: no Dask scheduler at tcp://127.0.0.1:{port}: connection refused\n"
    )


def test_a_worker_killed_mid_fit_gives_the_same_model_or_one_line(tmp_path):
    path = make_corpus(tmp_path / "big", 300_000, 24, n_codes=8, n_units=3_000, seed=5, mixed=True)
    expected = jov.fit(in_memory(path), window=4)
    with local_client(n_workers=2) as client:
        pids = client.run(os.getpid)
        victim = sorted(pids.values())[0]
        threading.Timer(1.0, os.kill, [victim, signal.SIGKILL]).start()
        try:
            model = jov.fit(jov.read_parquet(str(path), **COLUMNS), window=4)
        except SchedulerError as e:
            assert "\n" not in str(e) and str(e).startswith("fit: ")
        else:
            np.testing.assert_array_equal(
                model.line_weights.to_numpy(), expected.line_weights.to_numpy()
            )
