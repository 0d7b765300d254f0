"""jov_svd against NumPy's thin SVD, and its peak memory on many units.

NumPy's side is numpy.linalg.svd(x, full_matrices=False) on the same C-order
array, with NumPy's BLAS threads as they come; jov_svd runs its BLAS on the
calling thread.

Run: .venv/bin/python benchmarks/bench_svd.py
"""
import subprocess
import sys

import numpy as np
from timing import best_time

import _libjov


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


def main():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(50_000, 40)) * np.linspace(3.0, 0.5, 40)
    x -= x.mean(axis=0)
    ours = best_time(lambda: _libjov.jov_svd(x))
    numpy = best_time(lambda: np.linalg.svd(x, full_matrices=False))
    print(f"jov_svd 50,000 x 40: {ours * 1e3:.1f} ms; numpy thin SVD: {numpy * 1e3:.1f} ms; "
          f"ratio {ours / numpy:.2f}x")
    grown = float(subprocess.check_output([sys.executable, "-c", PEAK]).decode())
    print(f"jov_svd 100,000 x 50: peak memory {grown:.0f} MB above the 40 MB input")


if __name__ == "__main__":
    main()
