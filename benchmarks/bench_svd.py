"""jov_svd against NumPy's thin SVD, and its peak memory on many units.

NumPy's side is numpy.linalg.svd(x, full_matrices=False) on the same C-order
array, with NumPy's BLAS threads as they come; jov_svd runs its BLAS on the
calling thread.

jov_svd reduces tall data to a triangle by blocks of rows, polling for
Ctrl-C between them, and decomposes the triangle (or other data) with
LAPACK's divide-and-conquer driver; a call long by its size runs on a worker
thread while the calling thread polls, and is left to finish there when
Ctrl-C stops the call. The last figures are the delays from SIGINT to
KeyboardInterrupt, in a child process with one BLAS thread, for signals
sent at evenly spread moments of long square and tall calls (each sent
when no earlier call is left running), and how long the worker went on
with a call left to it: it holds a core that long after the Ctrl-C.

Run: .venv/bin/python benchmarks/bench_svd.py
"""

import os
import subprocess
import sys

import numpy as np

import _libjov
from timing import best_time

# Peak resident memory of one call above what the process held before it:
# the kernel's memory is not seen by Python's allocators, so it is read off
# the kernel's counters (the peak is reset first through clear_refs).
PEAK = """
import numpy as np, _libjov
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024.0
x = np.random.default_rng(1).normal(size=(100_000, 50)); x -= x.mean(axis=0)
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
_libjov.jov_svd(x)
print(status("VmHWM:") - before)
"""


# SIGINT at `fraction`s of a call's length; prints the delays to the
# KeyboardInterrupt and how long the worker thread ran on after it (until no
# thread but the main one is running).
LATENCY = """
import os, signal, threading, time
import numpy as np, _libjov
# Python's own handler, also where this process was started with SIGINT
# ignored (a background job).
signal.signal(signal.SIGINT, signal.default_int_handler)

def others_running():
    main = str(threading.main_thread().native_id)
    for tid in os.listdir("/proc/self/task"):
        if tid != main:
            try:
                with open(f"/proc/self/task/{{tid}}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] == "R":
                        return True
            except FileNotFoundError:
                pass
    return False

def wait_until_idle():
    while others_running():
        time.sleep(0.005)

x = np.random.default_rng(2).normal(size={shape})
start = time.monotonic(); _libjov.jov_svd(x); length = time.monotonic() - start
print(length)
for fraction in {fractions}:
    wait_until_idle()
    sent = []
    timer = threading.Timer(fraction * length, lambda: (sent.append(time.monotonic()),
                                                       os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        _libjov.jov_svd(x)
        timer.cancel()
    except KeyboardInterrupt:
        answered = time.monotonic()
        wait_until_idle()
        print(fraction, answered - sent[-1], time.monotonic() - sent[-1])
"""


def interrupt_delays(label, shape, signals=10):
    fractions = [(i + 0.5) / signals for i in range(signals)]
    out = (
        subprocess.check_output(
            [sys.executable, "-c", LATENCY.format(shape=shape, fractions=fractions)],
            env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
        )
        .decode()
        .split("\n")
    )
    length = float(out[0])
    delays = [tuple(map(float, line.split())) for line in out[1:] if line]
    at, longest, _ = max(delays, key=lambda d: d[1])
    held = max(d[2] for d in delays)
    print(
        f"jov_svd {label}: a call takes {length:.2f} s; SIGINT at {len(delays)} moments: "
        f"KeyboardInterrupt after at most {longest * 1e3:.0f} ms (signal at {at:.0%} of the "
        f"call), median {sorted(d[1] for d in delays)[len(delays) // 2] * 1e3:.0f} ms; "
        f"the worker ran on for at most {held:.2f} s after the signal"
    )


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(50_000, 40)) * np.linspace(3.0, 0.5, 40)
    x -= x.mean(axis=0)
    ours = best_time(lambda: _libjov.jov_svd(x))
    numpy = best_time(lambda: np.linalg.svd(x, full_matrices=False))
    print(
        f"jov_svd 50,000 x 40: {ours * 1e3:.1f} ms; numpy thin SVD: {numpy * 1e3:.1f} ms; "
        f"ratio {ours / numpy:.2f}x"
    )
    grown = float(subprocess.check_output([sys.executable, "-c", PEAK]).decode())
    print(f"jov_svd 100,000 x 50: peak memory {grown:.0f} MB above the 40 MB input")
    square = rng.normal(size=(1000, 1000))
    ours = best_time(lambda: _libjov.jov_svd(square), 3)
    numpy = best_time(lambda: np.linalg.svd(square, full_matrices=False), 3)
    print(
        f"jov_svd 1,000 x 1,000: {ours * 1e3:.0f} ms; numpy thin SVD: {numpy * 1e3:.0f} ms; "
        f"ratio {ours / numpy:.2f}x"
    )
    interrupt_delays("2,000 x 2,000", (2000, 2000))
    interrupt_delays("400,000 x 100", (400_000, 100))
    interrupt_delays("20,000 x 1,500", (20_000, 1500), signals=5)
    interrupt_delays("3,000 x 3,000", (3000, 3000), signals=5)
    interrupt_delays("4,500 x 4,500", (4500, 4500), signals=3)


if __name__ == "__main__":
    main()
