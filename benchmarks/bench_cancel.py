"""The cost of making long calls interruptible, when no signal comes.

On the interpreter's main thread every call runs with a cancellation hook:
the kernels' loops poll, read the clock every so many steps and, every 2 ms,
take the interpreter lock to run pending signal handlers. On any other
thread no hook is installed and a poll is a counter. The same calls are
timed both ways, in the same run, with one BLAS thread; the ratio is the
cost of the hook (under 1 % is the goal). On a busy machine the figures
scatter by a few per cent either way; pinning to one idle core helps:

    taskset -c CORE .venv/bin/python benchmarks/bench_cancel.py
"""

import ctypes
import os
import queue
import statistics
import threading
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"
# One malloc arena for every thread: a new thread's own arena would hand out
# fresh pages that the main thread's warm one does not, which shows up as a
# difference of several per cent between the two sides.
M_ARENA_MAX = -8
ctypes.CDLL("libc.so.6").mallopt(M_ARENA_MAX, 1)

import numpy as np  # noqa: E402
import _libjov  # noqa: E402


def paired_cost(fn, worker, rounds=21):
    """Processor times of fn() on this (the main) thread and on `worker`,
    taken in turns so that each pair sees the same machine: the least of
    each, and the median of the pairs' ratios (main / worker - 1). With one
    BLAS thread the calling thread does all the work, and its processor time
    is not stretched by other processes taking the cores."""
    times = {"main": [], "worker": []}

    def timed(where):
        start = time.thread_time()
        fn()
        times[where].append(time.thread_time() - start)

    for _ in range(rounds):
        timed("main")
        worker.run(lambda: timed("worker"))
    ratios = [m / w - 1 for m, w in zip(times["main"], times["worker"])]
    return min(times["main"]), min(times["worker"]), statistics.median(ratios)


class Worker:
    """One thread that runs the functions given to it, one at a time. It
    lives for the whole run, so that its memory arena is as warm as the main
    thread's."""

    def __init__(self):
        self.tasks, self.done = queue.Queue(), queue.Queue()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            self.tasks.get()()
            self.done.put(None)

    def run(self, fn):
        self.tasks.put(fn)
        self.done.get()


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 60))
    pairs = [(list(range(i, 20000, 7)), list(range(i + 3, 20000, 11))) for i in range(50)]
    line_weights = rng.uniform(size=(400_000, 45))  # 10 codes, undirected
    points = rng.normal(size=(400_000, 6))
    one_connection = rng.uniform(size=(4_000_000, 1))
    data = rng.uniform(size=(10, 600))
    axes = np.eye(600)[:, :1]
    calls = {
        "node_positions 400,000 units x 45 connections":
            lambda: _libjov.node_positions(line_weights, points, 6),
        "node_weights_by_key 4,000,000 units x 1 connection":
            lambda: _libjov.node_weights_by_key(one_connection, [0], [1], 2),
        "means_rotation 20,000 x 60, 50 pairs":
            lambda: _libjov.means_rotation(x, pairs),
        "complete_rotation 10 x 600, 1 named axis":
            lambda: _libjov.complete_rotation(data, axes, ["a"]),
    }
    worker_thread = Worker()
    for name, call in calls.items():
        call()
        worker_thread.run(call)
        main_thread, worker, cost = paired_cost(call, worker_thread)
        print(f"{name}: with hook {main_thread * 1e3:7.2f} ms, without {worker * 1e3:7.2f} ms "
              f"of CPU (least of 21); cost {100 * (main_thread / worker - 1):+.2f} % "
              f"(median of the pairs {100 * cost:+.2f} %)")


if __name__ == "__main__":
    main()
