"""The cost of making long calls interruptible, when no signal comes.

On the interpreter's main thread every call runs with a cancellation hook:
the kernels' loops poll (a counter), read the clock every so many polls
and, every 2 ms, take the interpreter lock to run pending signal handlers.
On any other thread no hook is installed and a poll is the counter alone.
The counter is the same on both sides; the hook's part is what differs.

Processor times scatter by a few per cent on a shared machine, far more
than that part, so the calls' instructions are counted instead: each call
runs once in a child process under valgrind's callgrind tool, counting only
inside the kernel function, once on the main thread (with the hook) and once
on a worker thread (without), one BLAS thread and one malloc arena on both.
Printed per call:
  - the instructions on both sides and their difference, in per cent;
  - the polls (the worker's countdowns, each ends in one call out of line,
    times their 1024 polls), and from the hooked run's call counts the
    clock reads and asks of the hook, with the instructions of each;
  - a bound for a native run, from the call's native processor time T
    (least of 5, measured here): the hook is asked at most once per 2 ms
    and once at the start; the clock is read every `stride` polls, where
    the stride doubles (up to 1024) after reads less than 0.5 ms apart and
    drops only after a gap of over 2 ms, so there are at most polls / 1024
    reads at the largest stride, one per 0.5 ms, and ten doublings after
    the start and after each drop: 7 per ms of T plus 11; and one read
    after each piece of a factorisation (their count does not depend on
    time).
Under callgrind a call runs some 50 times slower, so its clock is read and
its hook asked that much more often per instruction: the difference
measured there overstates the native cost, which the bound gives.
A long LAPACK call runs on a worker thread while the main thread polls
(every 10 ms), or on the calling thread when no hook is installed: the
worker's instructions are counted too (in jov::detail::run_task_on_worker),
so both sides count the same routines.
Instructions are not time: an ask also waits for the interpreter lock
while another Python thread holds it, which no count shows.

Needs valgrind (Debian package valgrind). Run:
    .venv/bin/python benchmarks/bench_cancel.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

import _libjov  # noqa: E402

# Each call: its setup (run in the child and here), the call, and the
# kernel function that callgrind counts in.
SETUP = """
rng = np.random.default_rng(0)
x = rng.normal(size=(20000, 60))
pairs = [(list(range(i, 20000, 7)), list(range(i + 3, 20000, 11))) for i in range(50)]
line_weights = rng.uniform(size=(400_000, 45))  # 10 codes, undirected
points = rng.normal(size=(400_000, 6))
one_connection = rng.uniform(size=(4_000_000, 1))
data = rng.uniform(size=(10, 600))
axes = np.eye(600)[:, :1]
square = rng.normal(size=(400, 400))
"""
CALLS = {
    "node_positions 400,000 units x 45 connections": (
        "_libjov.node_positions(line_weights, points, 6)",
        "jov::node_positions_by_unit(*",
    ),
    "node_weights_by_key 4,000,000 units x 1 connection": (
        "_libjov.node_weights_by_key(one_connection, [0], [1], 2)",
        "jov::node_weights_by_key(*",
    ),
    "means_rotation 20,000 x 60, 50 pairs": (
        "_libjov.means_rotation(x, pairs)",
        "jov::means_rotation(*",
    ),
    "complete_rotation 10 x 600, 1 named axis": (
        "_libjov.complete_rotation(data, axes, ['a'])",
        "jov::complete_rotation(*",
    ),
    "jov_svd 400 x 400": ("_libjov.jov_svd(square)", "jov::jov_svd_transposed(*"),
}

CHILD = """
import ctypes, sys, threading
# One malloc arena for every thread: a new thread's own arena would take
# other paths through the allocator than the main thread's.
M_ARENA_MAX = -8
ctypes.CDLL("libc.so.6").mallopt(M_ARENA_MAX, 1)
import numpy as np, _libjov
{setup}
call = lambda: {call}
if sys.argv[1] == "main":
    call()
else:
    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
"""

# Where a long LAPACK call runs when it runs on the worker thread (on the
# main thread only, where a hook polls meanwhile): counted as well, so that
# both sides count the same routines.
LONG_CALLS = "jov::detail::run_task_on_worker(*"
COUNTDOWN = "jov::detail::countdown_ended()"
SLOW_PATH = "jov::detail::ask_cancel_hook()"
STRIDE = 1024  # polls per countdown without a hook (kPollStride)


def callgrind(call, function, where):
    """The instructions inside `function` during `call`, run on the main
    thread or a worker, and the calls made meanwhile: (count, inclusive
    instructions) by (caller, callee) name."""
    code = textwrap.dedent(CHILD).format(setup=SETUP, call=call)
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--toggle-collect={function}",
                f"--toggle-collect={LONG_CALLS}",
                f"--callgrind-out-file={out}",
                sys.executable,
                "-c",
                code,
                where,
            ],
            check=True,
            capture_output=True,
        )
        with open(out) as f:
            return parse_callgrind(f)


def parse_callgrind(lines):
    names, calls, total = {}, {}, 0
    caller = callee = pending = None  # pending: (callee, count) until its cost line
    for line in lines:
        line = line.rstrip("\n")
        named = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if named:
            kind, ident, name = named.groups()
            if name is not None:
                names[ident] = name
            if kind == "fn":
                caller = names[ident]
            else:
                callee = names[ident]
        elif line.startswith("calls="):
            pending = (callee, int(line.split("=")[1].split()[0]))
        elif pending is not None and line and (line[0].isdigit() or line[0] in "+-*"):
            key = (caller, pending[0])
            count, cost = calls.get(key, (0, 0))
            calls[key] = (count + pending[1], cost + int(line.split()[-1]))
            pending = None
        elif line.startswith("totals:"):
            total = int(line.split()[1])
    return total, calls


def calls_to(calls, callee=None, caller=None):
    """Summed (count, inclusive instructions) of the matching calls."""
    count = cost = 0
    for (source, target), (n, c) in calls.items():
        if (callee is None or target == callee) and (caller is None or source == caller):
            count, cost = count + n, cost + c
    return count, cost


def native_time(call, namespace, repeat=5):
    """Least processor time of the call on this (the main) thread, with
    the worker thread's where a long LAPACK call runs there (the process's
    time: its BLAS runs on one thread)."""
    fn = eval(f"lambda: {call}", namespace)
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.process_time()
        fn()
        best = min(best, time.process_time() - start)
    return best


def main():
    if shutil.which("valgrind") is None:
        print("bench_cancel: valgrind is not installed; nothing measured")
        return
    namespace = {"np": np, "_libjov": _libjov}
    exec(SETUP, namespace)
    jobs = [(name, where) for name in CALLS for where in ("main", "worker")]
    with ThreadPoolExecutor(max_workers=4) as pool:
        counted = dict(zip(jobs, pool.map(lambda job: callgrind(*CALLS[job[0]], job[1]), jobs)))
    for name, (call, _) in CALLS.items():
        hooked, calls = counted[name, "main"]
        plain, plain_calls = counted[name, "worker"]
        if not hooked or not plain:
            sys.exit(
                f"bench_cancel: {name}: no instructions counted in {CALLS[name][1]}; "
                "does the binding still call that kernel function?"
            )
        polls = STRIDE * calls_to(plain_calls, COUNTDOWN)[0]
        reads, read_cost = calls_to(calls, SLOW_PATH)
        # Reads made after each piece of a factorisation, one per piece
        # however long it takes.
        after_calls = reads - calls_to(calls, SLOW_PATH, caller=COUNTDOWN)[0]
        # The hook is the one callee of the slow path that is neither the
        # clock nor the thread-local lookup; its name is not exported.
        asks, ask_cost = 0, 0
        for (source, target), (n, c) in calls.items():
            if (
                source == SLOW_PATH
                and "steady_clock" not in target
                and "tls_get_addr" not in target
            ):
                asks, ask_cost = asks + n, ask_cost + c
        ask_each = ask_cost / max(asks, 1)
        read_each = (read_cost - ask_cost) / max(reads, 1)
        seconds = native_time(call, namespace)
        ms = seconds * 1e3
        native_asks = int(ms / 2) + 1
        native_reads = polls // STRIDE + int(7 * ms) + 11 + after_calls
        bound = (native_asks * ask_each + native_reads * read_each) / plain
        print(
            f"{name}: {hooked:,} instructions with the hook, {plain:,} without "
            f"({100 * (hooked / plain - 1):+.3f} %, under callgrind); {polls:,} polls in loops "
            f"and {after_calls:,} after calls, "
            f"{reads:,} clock reads ({read_each:.0f} instructions each), {asks:,} asks of the "
            f"hook ({ask_each:.0f} each); native {ms:.1f} ms of CPU: at most {native_reads:,} "
            f"reads and {native_asks:,} asks, {100 * bound:.3f} % of the instructions"
        )


if __name__ == "__main__":
    main()
