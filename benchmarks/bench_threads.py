"""Calls from several threads.

    .venv/bin/python benchmarks/bench_threads.py [function]

Two independent workloads on two threads, against the same two run one after
the other, on two cores with single-threaded BLAS. The kernels run without
the interpreter lock, so two threads should need at most 0.6 of the serial
time. NumPy's SVD, which also leaves the lock while it computes, is timed the
same way in the same run as the baseline. function:
generalized_means_rotation (default), node_positions or jov_svd.

    .venv/bin/python benchmarks/bench_threads.py many [threads]

Many threads at once (16 by default) on all cores with the BLAS threads as
the environment sets them: each thread makes the same calls of six functions
on shared inputs, against one thread making all those calls in turn. The
threads must not oversubscribe the cores: at most the serial time. Then 256
threads make one call each, which must not overrun the BLAS's thread table.

    .venv/bin/python benchmarks/bench_threads.py fits [threads]

Many threads at once (16 by default), each fitting a model (jov.fit, window 4,
a means rotation) to the same 400,000 coded lines, against the same fits in
turn: at most the serial time, and the same models.
"""

import os
import sys
import threading
import time


def idle_cores(count=2, seconds=0.5):
    """The `count` allowed cores that were least busy over `seconds`."""

    def busy():
        with open("/proc/stat") as stat:
            rows = [line.split() for line in stat if line[:3] == "cpu" and line[3].isdigit()]
        return {int(r[0][3:]): sum(map(int, r[1:4])) + sum(map(int, r[6:9])) for r in rows}

    before = busy()
    time.sleep(seconds)
    after = busy()
    allowed = os.sched_getaffinity(0)
    return sorted(sorted(allowed, key=lambda c: after[c] - before[c])[:count])


MANY = len(sys.argv) > 1 and sys.argv[1] in ("many", "fits")
if not MANY:
    # Before NumPy and _libjov load their BLAS: one BLAS thread, two cores.
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    os.sched_setaffinity(0, idle_cores())

import numpy as np  # noqa: E402

import _libjov  # noqa: E402
from timing import best_time  # noqa: E402

TARGET = 0.6
REPEATS = 7


def gmr_workload(seed):
    rng = np.random.default_rng(seed)
    n, d, p = 600, 24, 12
    target = rng.normal(size=n)
    model = np.column_stack([target, rng.normal(size=(n, p))])
    V = rng.normal(size=(n, d)) + np.outer(target + model[:, 1], rng.normal(size=d))
    V -= V.mean(axis=0)
    args = (
        V,
        model,
        target,
        [0],
        False,
        0,
        [],
        False,
        np.empty((0, 0)),
        np.empty(0),
        [],
        False,
        0,
        50,
        5,
        0.01,
    )
    return lambda: _libjov.generalized_means_rotation(*args)


def node_positions_workload(seed):
    rng = np.random.default_rng(seed)
    n_units, n_codes, dims = 2000, 40, 20
    lw = rng.integers(0, 3, size=(n_units, n_codes * (n_codes - 1) // 2)).astype(float)
    points = rng.normal(size=(n_units, dims))
    return lambda: _libjov.node_positions(lw, points, dims)


def svd_workload(seed):
    points = np.random.default_rng(seed).normal(size=(400, 150))
    return lambda: _libjov.jov_svd(points)


def numpy_workload(seed):
    points = np.random.default_rng(seed).normal(size=(400, 150))
    return lambda: np.linalg.svd(points)


WORKLOADS = {
    "generalized_means_rotation": gmr_workload,
    "node_positions": node_positions_workload,
    "jov_svd": svd_workload,
}


def calls_for(call, seconds=0.5):
    """How many calls make about `seconds` of work."""
    start, count = time.perf_counter(), 0
    while time.perf_counter() - start < seconds / 5:
        call()
        count += 1
    return max(1, 5 * count)


def serial_and_threaded(make):
    """Best times of the two workloads one after the other and side by side;
    the two kinds of run alternate, since the machine may be shared."""
    a, b = make(1), make(2)
    count = calls_for(a)

    def run(call):
        for _ in range(count):
            call()

    def serial():
        run(a)
        run(b)

    def threaded():
        start_and_join([threading.Thread(target=run, args=(call,)) for call in (a, b)])

    return best_serial_and_threaded(serial, threaded, REPEATS)


def start_and_join(threads):
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def best_serial_and_threaded(serial, threaded, rounds):
    """The least time of each of the two, taken in turns."""
    best_serial = best_threaded = float("inf")
    for _ in range(rounds):
        best_serial = min(best_serial, best_time(serial, repeat=1))
        best_threaded = min(best_threaded, best_time(threaded, repeat=1))
    return best_serial, best_threaded


def report(label, serial, threaded):
    print(
        f"{label:36s} serial {serial:7.3f} s   threads {threaded:7.3f} s   "
        f"ratio {threaded / serial:.2f}"
    )
    return threaded / serial


def mixed_calls():
    """One call each of six functions on inputs that all threads share."""
    rng = np.random.default_rng(3)
    codes = (rng.random((20_000, 10)) < 0.3).astype(float)
    points = rng.normal(size=(5_000, 40))
    conversations = [rng.normal(size=(300, 8)) for _ in range(50)]
    calls = [
        gmr_workload(4),
        node_positions_workload(5),
        svd_workload(6),
        lambda: _libjov.jov_svd(points),
        lambda: _libjov.accumulate_stanza(codes, 4, 0, True, True),
        lambda: _libjov.ccd_window(conversations, 20),
    ]

    def run():
        for call in calls:
            call()

    return run


def many(threads):
    run = mixed_calls()
    run()
    rounds = 3

    def serial():
        for _ in range(threads):
            run()

    def threaded():
        start_and_join([threading.Thread(target=run) for _ in range(threads)])

    best_serial, best_threaded = best_serial_and_threaded(serial, threaded, rounds)
    print(
        f"cores {len(os.sched_getaffinity(0))}, "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}"
    )
    ratio = report(f"6 functions x {threads}", best_serial, best_threaded)
    verdict = "meets" if ratio <= 1.0 else "misses"
    print(
        f"{threads} threads at once / the same calls in turn: {ratio:.2f} {verdict} "
        f"the target of 1.00"
    )

    # 256 threads with one call each, all started before any is joined.
    call = svd_workload(7)
    pool = [threading.Thread(target=call) for _ in range(256)]
    start = time.perf_counter()
    start_and_join(pool)
    print(f"256 threads, one jov_svd call each: {time.perf_counter() - start:.3f} s")


def fits(threads):
    import warnings

    import pandas as pd

    import jov

    rng = np.random.default_rng(8)
    n, per = 400_000, 200
    conversation = np.repeat(np.arange(n // per), per)
    speaker = conversation * 4 + rng.integers(0, 4, n)
    frame = pd.DataFrame(
        (rng.random((n, 10)) < 0.15).astype(np.int8), columns=[f"code{k}" for k in range(10)]
    )
    frame.insert(0, "conversation", conversation)
    frame.insert(0, "speaker", speaker)
    frame.insert(0, "group", np.where(speaker % 2 == 0, "first", "second"))
    lines = jov.CodedLines.from_frame(
        frame, units="speaker", conversation="conversation", metadata=["group"]
    )
    results = []

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results.append(jov.fit(lines, jov.MeansRotation("group"), window=4).points)

    def serial():
        for _ in range(threads):
            run()

    def threaded():
        start_and_join([threading.Thread(target=run) for _ in range(threads)])

    run()
    best_serial, best_threaded = best_serial_and_threaded(serial, threaded, 3)
    same = all(r.equals(results[0]) for r in results)
    ratio = report(f"jov.fit of {n:,} lines x {threads}", best_serial, best_threaded)
    verdict = "meets" if ratio <= 1.0 else "misses"
    print(
        f"{threads} fits at once / in turn: {ratio:.2f} {verdict} the target of 1.00; "
        f"{'identical' if same else 'DIFFERENT'} results"
    )


def main():
    if MANY and sys.argv[1] == "fits":
        fits(int(sys.argv[2]) if len(sys.argv) > 2 else 16)
        return
    if MANY:
        many(int(sys.argv[2]) if len(sys.argv) > 2 else 16)
        return
    name = sys.argv[1] if len(sys.argv) > 1 else "generalized_means_rotation"
    print(f"cores {sorted(os.sched_getaffinity(0))}, OPENBLAS_NUM_THREADS=1")
    ratio = report(f"_libjov.{name}", *serial_and_threaded(WORKLOADS[name]))
    report("numpy.linalg.svd (baseline)", *serial_and_threaded(numpy_workload))
    verdict = "meets" if ratio <= TARGET else "misses"
    print(f"_libjov 2-thread/serial ratio {ratio:.2f} {verdict} the target of {TARGET}")


if __name__ == "__main__":
    main()
