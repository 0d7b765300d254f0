"""accumulate_stanza against the best NumPy code for the same result, in the
same run, and the module's peak memory on the ordered case.

NumPy sides (both give the module's result exactly on 0/1 codes):
- undirected, window_back unbounded: running column sums (np.cumsum) give
  each row's window sums T and prior-block sums P = T - codes; then, block by
  block of rows, the pair columns T[:, a], T[:, b] are gathered with np.take
  into preallocated scratch (much faster than fancy indexing), and the pair
  products T[:, a] * T[:, b] - P[:, a] * P[:, b] are written into the
  preallocated result with out= (no temporaries of the full size). The binary
  clamp runs on each block while it is in cache, as np.minimum(x, 1): the
  counts are integers, so every value above 0 is at least 1.
- ordered, window_back 4: the ground sums as differences of running sums,
  then per block of rows one broadcast product (G + f/2)[:, None, :] *
  f[:, :, None] straight into the preallocated row-major result viewed as
  rows x n x n (so column j*n + i is [row, j, i]), the diagonal G * f set
  apart, and the clamp on the block.
Each line prints best-of-N times (the two sides in turns, each in a fresh
process) and NumPy time / module time. The memory
line is measured in a fresh process: how far the peak resident memory rises
during one call, against the size of the result and of the input.
"""

import subprocess
import sys

import numpy as np

import _libjov
from jov.accumulate import UNBOUNDED
from timing import best_time

BLOCK = 2048
PAIR_BLOCK = 1024  # rows per block of the undirected pair products (fastest)


def pair_columns(n):
    # Undirected layout: pairs a < b, ordered by b then a.
    b, a = np.triu_indices(n, 1)[::-1]
    order = np.lexsort((a, b))
    return a[order], b[order]


def numpy_undirected_unbounded(codes, binary=True):
    rows, n = codes.shape
    a, b = pair_columns(n)
    total = np.cumsum(codes, axis=0)
    prior = total - codes
    first, second = np.empty((PAIR_BLOCK, len(a))), np.empty((PAIR_BLOCK, len(a)))
    out = np.empty((rows, len(a)))
    for start in range(0, rows, PAIR_BLOCK):
        stop = min(start + PAIR_BLOCK, rows)
        blk, x, y = out[start:stop], first[: stop - start], second[: stop - start]
        t, p = total[start:stop], prior[start:stop]
        np.take(t, a, axis=1, out=x)
        np.take(t, b, axis=1, out=y)
        np.multiply(x, y, out=blk)
        np.take(p, a, axis=1, out=x)
        np.take(p, b, axis=1, out=y)
        np.multiply(x, y, out=x)
        blk -= x
        if binary:
            np.minimum(blk, 1.0, out=blk)
    return out


def numpy_ordered(codes, window_back, binary=True):
    rows, n = codes.shape
    running = np.zeros((rows + 1, n))
    np.cumsum(codes, axis=0, out=running[1:])
    r = np.arange(rows)
    ground = running[r] - running[np.maximum(0, r - window_back + 1)]
    response = ground + 0.5 * codes
    out = np.empty((rows, n * n))
    cube = out.reshape(rows, n, n)
    d = np.arange(n)
    for start in range(0, rows, BLOCK):
        stop = min(start + BLOCK, rows)
        blk = cube[start:stop]
        f = codes[start:stop]
        np.multiply(response[start:stop, None, :], f[:, :, None], out=blk)
        blk[:, d, d] = ground[start:stop] * f
        if binary:
            np.putmask(blk, blk > 0, 1.0)
    return out


# The cases: their data (the same in every process, and only that of the
# case at hand, made as the first thing) and the two calls.
def case(name):
    rng = np.random.default_rng(0)
    if name == "undirected":
        codes = (rng.random((20_000, 10)) < 0.3).astype(float)
        return (
            "undirected, window_back unbounded, 20000 x 10",
            lambda: _libjov.accumulate_stanza(codes, UNBOUNDED, 0),
            lambda: numpy_undirected_unbounded(codes),
            10,
        )
    codes = (rng.random((200_000, 12)) < 0.3).astype(float)
    return (
        "ordered, window_back 4, 200000 x 12",
        lambda: _libjov.accumulate_stanza(codes, 4, 0, True, True),
        lambda: numpy_ordered(codes, 4),
        3,
    )


def time_apart(name, side, repeats):
    """Best time of one side, in a fresh process: the allocator's state that
    one side leaves behind (the module's results and NumPy's arrays are
    hundreds of pages, mapped and given back) must not slow the other."""
    script = (
        f"import sys; sys.path.insert(0, {sys.path[0]!r}); import bench_accumulate as b; "
        f"print(b.time_here({name!r}, {side!r}, {repeats:d}))"
    )
    return float(subprocess.check_output([sys.executable, "-c", script]))


def time_here(name, side, repeats):
    _, module_call, numpy_call, _ = case(name)
    call = module_call if side == "module" else numpy_call
    call()  # the first call of a process maps its pages and libraries
    return best_time(call, repeats)


def compare(name, rounds=4):
    # The two sides take turns, each in its own process, so that both meet
    # the same load of the machine; the best of each.
    label, module_call, numpy_call, repeats = case(name)
    assert np.array_equal(module_call(), numpy_call())
    t_module = t_numpy = float("inf")
    for _ in range(rounds):
        t_module = min(t_module, time_apart(name, "module", repeats))
        t_numpy = min(t_numpy, time_apart(name, "numpy", repeats))
    print(
        f"{label}: module {t_module * 1e3:8.2f} ms, numpy {t_numpy * 1e3:8.2f} ms, "
        f"numpy/module {t_numpy / t_module:5.2f}x"
    )


PEAK = """
import numpy as np, _libjov
def mib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024.0
codes = (np.random.default_rng(1).random((200_000, 12)) < 0.3).astype(float)
_libjov.accumulate_stanza(codes[:10], 4, 0, True, True)
open("/proc/self/clear_refs", "w").write("5")
before = mib("VmRSS:")
out = _libjov.accumulate_stanza(codes, 4, 0, True, True)
print(mib("VmHWM:") - before, out.nbytes / 2**20, codes.nbytes / 2**20)
"""


def main():
    compare("undirected")
    compare("ordered")
    grown, result, given = map(float, subprocess.check_output([sys.executable, "-c", PEAK]).split())
    print(
        f"ordered, 200000 x 12: peak memory {grown:.1f} MiB above the process before the call; "
        f"result {result:.1f} MiB + input {given:.1f} MiB = {result + given:.1f} MiB"
    )


if __name__ == "__main__":
    main()
