"""Calls from several Python threads: the kernels run without the
interpreter lock, side by side, and give the results of a single thread."""

import os
import random
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _libjov
from calls import NAMES, same_result, valid_call


def test_concurrent_calls_match_single_thread():
    tasks = [(name, seed) for name in NAMES for seed in range(4)]
    args = {t: valid_call(*t) for t in tasks}
    expected = {t: getattr(_libjov, t[0])(*args[t]) for t in tasks}
    work = tasks * 5
    random.Random(1).shuffle(work)

    def run(task):
        return task, getattr(_libjov, task[0])(*args[task])

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(run, work))
    wrong = sorted({task for task, result in results if not same_result(result, expected[task])})
    assert not wrong


@pytest.fixture
def no_forced_switches():
    """While this is set, a thread holding the interpreter lock keeps it
    until it releases it itself: other threads get to run only then."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("name", NAMES)
def test_kernel_runs_without_interpreter_lock(name, no_forced_switches):
    # float64 C-order arrays need no conversion, so nothing but the kernel
    # can let the other thread in while the call is running. The data are
    # large enough for the kernel to outlast the other thread's wake-up.
    args = valid_call(name, scale=20)
    func = getattr(_libjov, name)
    in_call = False
    go = threading.Event()
    seen = []

    def observer():
        go.wait()
        seen.append(in_call)

    thread = threading.Thread(target=observer)
    thread.start()
    in_call = True
    go.set()
    for _ in range(2000):
        func(*args)
        if seen:
            break
    in_call = False
    thread.join()
    assert seen == [True]


def test_more_threads_than_cores_and_blas_threads_at_once():
    # 256 threads start their calls together; the calls beyond the cores
    # wait for one to end, and every result equals the single thread's.
    x = np.random.default_rng(0).normal(size=(300, 60))
    expected = _libjov.jov_svd(x)["eigenvalues"]
    start = threading.Barrier(256)
    results = [None] * 256

    def run(i):
        start.wait()
        results[i] = _libjov.jov_svd(x)["eigenvalues"]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(256)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


def test_a_call_waiting_for_a_core_is_interrupted_by_sigint():
    # The child may use one core, so one call at a time runs; a long call
    # from another thread (which no signal stops) holds that slot while the
    # main thread's short call waits for it and is interrupted there.
    from child_process import assert_interruptible

    assert_interruptible(
        """
os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
holder = threading.Thread(target=_libjov.jov_svd, args=(rng.normal(size=(2000, 2000)),))
holder.start()
time.sleep(0.2)
""",
        "_libjov.jov_svd(np.ones((5, 3)))",
        delay=0.3,
        repeat=3,
    )


def test_a_call_holds_no_idle_core_it_cannot_use():
    # The child may use two cores. A long ccd_window call whose lags are
    # taken one by one (on its own thread's core) leaves the other core to
    # a short call from another thread, which ends while the long one runs.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores")
    from child_process import run_child

    child = run_child("""
        import os, threading, time
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import numpy as np, _libjov
        talks = [np.random.default_rng(i).normal(size=(600, 300)) for i in range(8)]
        long_call = threading.Thread(target=_libjov.ccd_window, args=(talks, 60, 2))
        long_call.start()
        time.sleep(0.1)  # the long call takes about a second
        _libjov.jov_svd(np.ones((5, 3)))
        print(long_call.is_alive())
        long_call.join()
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["True"]
