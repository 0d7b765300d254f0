"""The permutation test of the group difference on MR1: here, on Dask, and its failures."""

import socket
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import jov
from jov import permutation as pt
from jov.cluster import local_client
from jov.errors import SchedulerError

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "examples" / "data" / "discourse.csv"
sys.path.insert(0, str(ROOT / "examples"))

import permutation_test as script  # noqa: E402


def fit(frame=None, **rotation):
    frame = pd.read_csv(DATA) if frame is None else frame
    lines = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        metadata=[c for c in ("group", "arm") if c in frame],
    )
    return jov.fit(lines, jov.MeansRotation(**(rotation or {"groups": "group"})), window=3)


@pytest.fixture(scope="module")
def model():
    return fit()


def test_planted_group_difference_is_significant(model):
    result = jov.permutation_test(model, n=99, progress=False)
    mr1 = model.points["MR1"].groupby(model.units["group"]).mean()
    assert result.groups == ("guided", "open")
    assert result.observed == pytest.approx(mr1["guided"] - mr1["open"], rel=1e-12)
    assert (result.as_large, result.p_value) == (0, 0.01)
    assert result.permuted.shape == (99,) and (result.permuted >= 0).all()
    assert str(result).endswith("p = 0.0100 from 99 permutations (0 at least as large)")


def test_labels_shuffled_before_the_fit_are_not_significant():
    frame = pd.read_csv(DATA)
    speakers = sorted(frame["speaker"].unique())
    group = frame.groupby("speaker")["group"].first()[speakers].to_numpy()
    shuffled = dict(zip(speakers, np.random.default_rng(11).permutation(group)))
    frame["group"] = frame["speaker"].map(shuffled)
    assert jov.permutation_test(fit(frame), n=300, progress=False).p_value > 0.05


def three_arms():
    frame = pd.read_csv(DATA)
    frame["arm"] = frame["speaker"].map(lambda s: "abc"[int(s[1:]) % 3])
    return frame


@pytest.mark.parametrize(
    "pairs, groups",
    [
        (None, None),
        (None, ("open", "guided")),
        ([("c", "a"), ("b", "a")], None),
        ([("c", "a"), ("b", "a")], ("a", "c")),
        (None, ("a", "b")),  # the neighbours (a, b), (b, c): MR1 runs between a and b
    ],
)
def test_the_observed_difference_is_the_models_own_on_mr1(pairs, groups):
    """The observed value is compare_groups' difference on the model's MR1,
    and refitting MR1 for the unshuffled labels gives it back to rounding;
    only the pair's units are shuffled."""
    if pairs is None and groups in (None, ("open", "guided")):
        model = fit()
    else:
        model = fit(three_arms(), groups="arm", pairs=pairs)
    result = jov.permutation_test(model, n=30, groups=groups, progress=False)
    a, b = result.groups
    assert (a, b) == (groups or model.group_pairs[0])
    assert result.observed == jov.compare_groups(model, "MR1", (a, b)).loc["MR1", "difference"]
    labels = model.units[model.group_column].astype(str).to_numpy()
    pooled = np.flatnonzero((labels == a) | (labels == b))
    centred = model.line_weights.to_numpy() - model.center.to_numpy()
    refit = pt.group_difference(centred, pooled, labels[pooled] == a)
    assert refit == pytest.approx(abs(result.observed), rel=1e-12)
    assert result.as_large == pt.count_as_large(result.observed, result.permuted)


@pytest.mark.parametrize(
    "make, match",
    [
        (
            lambda: fit(three_arms(), groups="arm"),
            r"^permutation_test: the model's MR1 runs between its first pair \('a', 'b'\), and the "
            r"test refits that axis only; groups \('a', 'c'\) name another pair",
        ),
        (
            lambda: jov.fit(
                jov.CodedLines.from_frame(
                    pd.read_csv(DATA),
                    units="speaker",
                    conversation="conversation",
                    order="line",
                    metadata=["group"],
                ),
                jov.SVD(),
                window=3,
                groups="group",
            ),
            r"^permutation_test: the test refits a means rotation's first axis \(MR1\) under "
            r"permutations of its pair's group labels; this model's rotation is jov.SVD\(...\), "
            r"which it cannot refit that way",
        ),
        (
            lambda: jov.fit(
                jov.CodedLines.from_frame(
                    pd.read_csv(DATA),
                    units="speaker",
                    conversation="conversation",
                    order="line",
                    metadata=["group"],
                ),
                jov.GeneralizedMeansRotation("group"),
                window=3,
            ),
            r"this model's rotation is jov.GeneralizedMeansRotation\(...\)",
        ),
    ],
)
def test_a_model_whose_mr1_the_test_cannot_refit_is_refused(make, match):
    model = make()
    groups = ("a", "c") if "arm" in model.units else None
    with pytest.raises(jov.JovError, match=match):
        jov.permutation_test(model, n=10, groups=groups, progress=False)


def test_each_permutation_has_its_own_seeded_shuffle():
    labels = np.arange(10) < 5
    again = pt.permuted_labels(labels, 7, 3)
    np.testing.assert_array_equal(pt.permuted_labels(labels, 7, 3), again)
    assert again.sum() == 5
    assert not np.array_equal(pt.permuted_labels(labels, 7, 4), again)
    assert not np.array_equal(pt.permuted_labels(labels, 8, 3), again)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(n=0), "permutation_test: n must be a whole number >= 1; got 0"),
        (dict(n=2.5), "permutation_test: n must be a whole number >= 1; got 2.5"),
        (dict(chunk_size=0), "permutation_test: chunk_size must be a whole number >= 1; got 0"),
        (dict(timeout=0), "permutation_test: timeout must be a number of seconds > 0; got 0"),
        (dict(groups=("guided", "closed")), "permutation_test: no group 'closed'"),
    ],
)
def test_bad_arguments(model, kwargs, match):
    with pytest.raises(jov.JovError, match=match):
        jov.permutation_test(model, **kwargs)


@pytest.mark.parametrize("show", [True, False])
def test_progress_bar_can_be_switched_off(model, capsys, show):
    jov.permutation_test(model, n=60, chunk_size=20, progress=show)
    err = capsys.readouterr().err
    assert ("60/60" in err) == show and (err == "") != show


def test_any_cluster_gives_the_serial_result(model):
    from distributed import LocalCluster

    serial = jov.permutation_test(model, n=200, chunk_size=200, progress=False)
    with local_client(n_workers=2) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        spread = jov.permutation_test(model, n=200, chunk_size=7, client=client, progress=True)
    assert client.status == "closed" and client.cluster.status.name == "closed"
    np.testing.assert_array_equal(spread.permuted, serial.permuted)
    with LocalCluster(n_workers=3, threads_per_worker=1, dashboard_address=None) as cluster:
        by_address = jov.permutation_test(
            model, n=200, chunk_size=13, client=cluster.scheduler_address, progress=False
        )
        assert len(cluster.workers) == 3  # a cluster the test did not start stays up
    np.testing.assert_array_equal(by_address.permuted, serial.permuted)
    assert spread.p_value == by_address.p_value == serial.p_value


@pytest.fixture(scope="module")
def silent_port():
    """A port that accepts connections and never answers."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except TimeoutError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join()
    for conn in held:
        conn.close()
    server.close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]  # nothing listens once it is closed


def test_unreachable_schedulers_fail_fast_with_one_line(model, silent_port):
    from distributed import LocalCluster

    port = closed_port()
    cases = [
        (
            f"tcp://127.0.0.1:{port}",
            8,
            3.0,
            f"permutation_test: no Dask scheduler at tcp://127.0.0.1:{port}: connection refused",
        ),
        (
            f"127.0.0.1:{silent_port}",
            1.5,
            3.0,
            f"permutation_test: no Dask scheduler answered at tcp://127.0.0.1:{silent_port} "
            "within 1.5 s",
        ),
        (
            "tcp://no-such-host.invalid:8786",
            8,
            8.0,
            "permutation_test: cannot reach a Dask scheduler at tcp://no-such-host.invalid:8786: ",
        ),
        (
            "carrier-pigeon://roof",
            8,
            1.0,
            "permutation_test: 'carrier-pigeon://roof' is not a "
            "scheduler address such as tcp://host:8786",
        ),
        # a transport that cannot be tried first is refused, not reported as answering
        (
            f"ucx://127.0.0.1:{port}",
            8,
            1.0,
            f"permutation_test: 'ucx://127.0.0.1:{port}' is not a "
            "scheduler address such as tcp://host:8786 (scheme 'ucx' is not supported; use tcp:// "
            "or tls://)",
        ),
    ]
    with (
        LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None) as one,
        LocalCluster(n_workers=0, dashboard_address=None) as empty,
    ):
        worker = next(iter(one.workers.values())).worker_address
        cases += [
            (
                worker,
                8,
                3.0,
                f"permutation_test: {worker} answered, but as a Dask Worker, not "
                "as a Dask scheduler",
            ),
            (
                empty.scheduler_address,
                1,
                3.0,
                "permutation_test: the Dask scheduler at "
                f"{empty.scheduler_address} has no workers (waited 1 s)",
            ),
        ]
        for address, timeout, bound, text in cases:
            began = time.monotonic()
            with pytest.raises(SchedulerError) as error:
                jov.permutation_test(model, n=10, client=address, timeout=timeout, progress=False)
            took = time.monotonic() - began
            message = str(error.value)
            assert message.startswith(text) and "\n" not in message, message
            assert took < bound, (address, took)
            assert isinstance(error.value, ConnectionError)


def test_lost_workers_and_workers_without_jov_say_so_in_one_line(model, tmp_path):
    from distributed import Client, LocalCluster

    blocker = tmp_path / "without_jov.py"
    blocker.write_text("import sys\nsys.modules['jov'] = None  # import jov fails here\n")
    with (
        LocalCluster(
            n_workers=1, threads_per_worker=1, dashboard_address=None, preload=[str(blocker)]
        ) as bare,
        Client(bare) as client,
    ):
        worker = next(iter(client.scheduler_info()["workers"]))
        with pytest.raises(SchedulerError) as error:
            jov.permutation_test(model, n=10, client=client, progress=False)
    assert str(error.value).startswith(
        f"permutation_test: the Dask worker {worker} cannot "
        "import jov (ModuleNotFoundError: import of jov halted"
    )
    assert str(error.value).endswith("install this package on every worker")
    with (
        LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None) as one,
        Client(one) as client,
    ):
        threading.Timer(1.0, one.scale, [0]).start()  # the only worker goes mid-run
        with pytest.raises(SchedulerError) as error:
            jov.permutation_test(model, n=100_000, chunk_size=50, client=client, progress=False)
    assert str(error.value) == (
        "permutation_test: every Dask worker of the scheduler at "
        f"{one.scheduler_address} was lost before the work was done"
    )


def test_command_line(capsys):
    assert script.main(["--serial", "--permutations", "99"]) == 0
    out = capsys.readouterr().out
    assert "p = 0.0100 from 99 permutations (0 at least as large)" in out
    assert "Ran on serial, no cluster" in out
    with pytest.raises(SystemExit) as stop:
        script.main(["--workers", "0"])
    assert stop.value.code == 2
    assert "argument --workers: must be >= 1, not 0" in capsys.readouterr().err
    began = time.monotonic()
    assert script.main(["--scheduler", f"tcp://127.0.0.1:{closed_port()}"]) == 2
    assert time.monotonic() - began < 10
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1 and "connection refused" in err
