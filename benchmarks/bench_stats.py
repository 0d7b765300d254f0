"""jov_correlation against NumPy with explicit pair differences, its time and
peak memory on many units, and ccd_window against the best NumPy version
(see ccd_numpy) on conversations of equal length and of mixed lengths (50 to
600 turns, where stacking helps NumPy less).

ccd_window shares its blocks of conversations with idle cores (up to eight
threads in all); the same comparison then runs again in a process that may
use one core, where ccd_window works alone and NumPy's BLAS has one core too.

Run: .venv/bin/python benchmarks/bench_stats.py
"""

import os
import subprocess
import sys

import numpy as np

import _libjov
from timing import best_time


def correlation_pairs(points, centroids):
    """r per dimension from every pair difference (i < j)."""
    i, j = np.triu_indices(len(points), 1)
    dp = points[i] - points[j]
    dc = centroids[i] - centroids[j]
    dp -= dp.mean(axis=0)
    dc -= dc.mean(axis=0)
    return (dp * dc).sum(axis=0) / np.sqrt((dp * dp).sum(axis=0) * (dc * dc).sum(axis=0))


def ccd_numpy(conversations, max_window=20, min_overlap=10):
    """The bias-corrected lagged covariance curve, its peak and window.

    Conversations of equal length are stacked (c x n x p) and centred in place
    by their own means (for precision far from the origin; the covariances do
    not change). The blocks' sums and sums of squares are the totals less
    running sums over the first and over the last turns, only as many as there
    are lags; the lagged cross products of a stack come from one batched matrix
    product per lag (np.matmul over the stack, then a sum), and the
    corrections of all lags from one product each (np.einsum over lags)."""
    lags = max_window + 1
    p = conversations[0].shape[1]
    pooled, weight, null = np.zeros((lags, p, p)), np.zeros(lags), np.zeros(lags)
    stacks = {}
    for x in conversations:
        stacks.setdefault(len(x), []).append(x)
    for n, group in stacks.items():
        top = min(lags, n - min_overlap + 1)
        if top <= 0:
            continue
        x = np.stack(group)
        x -= x.mean(axis=1, keepdims=True)
        c = len(x)
        m = n - np.arange(top)
        # Sums of the first and of the last L turns, L = 0 .. top-1, and of
        # their squares.
        first = x[:, : top - 1].transpose(1, 0, 2)
        last = x[:, : n - top : -1].transpose(1, 0, 2)
        head, tail = np.zeros((2, top, c, p))
        np.cumsum(first, axis=0, out=head[1:])
        np.cumsum(last, axis=0, out=tail[1:])
        head_sq, tail_sq = np.zeros((2, top, c))
        np.cumsum(np.einsum("tcj,tcj->tc", first, first), axis=0, out=head_sq[1:])
        np.cumsum(np.einsum("tcj,tcj->tc", last, last), axis=0, out=tail_sq[1:])
        total = x.sum(axis=1)
        squares = np.einsum("ctj,ctj->c", x, x)
        z_sum, y_sum = total - tail, total - head  # top x c x p
        xt = x.transpose(0, 2, 1)
        for lag in range(top):
            pooled[lag] += np.matmul(xt[:, :, : n - lag], x[:, lag:]).sum(axis=0)
        pooled[:top] -= np.einsum("lcj,lck->ljk", z_sum, y_sum) / m[:, None, None]
        ss_later = (squares - head_sq) - np.einsum("lcj,lcj->lc", y_sum, y_sum) / m[:, None]
        ss_earlier = (squares - tail_sq) - np.einsum("lcj,lcj->lc", z_sum, z_sum) / m[:, None]
        null[:top] += m * np.sum(ss_later * ss_earlier, axis=1) / (m - 1) ** 2
        weight[:top] += c * m
    with np.errstate(invalid="ignore", divide="ignore"):
        g = np.sum((pooled / weight[:, None, None]) ** 2, axis=(1, 2)) - null / weight**2
    curve = np.sign(g) * np.sqrt(np.abs(g))
    values = np.where((curve[1:] > 0) & np.isfinite(curve[1:]), curve[1:], 0.0)
    if not values.any():
        return curve, 0, 1
    peak = 1 + int(np.argmax(values))
    below = np.nonzero(curve[peak:] / curve[peak] <= 0.5)[0]
    if len(below):
        return curve, peak, peak + int(below[0])
    return curve, peak, peak + int(np.nonzero(np.isfinite(curve[peak:]))[0][-1])


def compare_ccd(label, conversations, cores):
    result = _libjov.ccd_window(conversations, 20)
    curve, peak, window = ccd_numpy(conversations, 20)
    np.testing.assert_allclose(result["frob_unbiased_signed"], curve, rtol=1e-9)
    assert (result["peak_lag"], result["window_size"]) == (peak, window)
    # The two sides take turns, so that both meet the same load of the machine.
    ours = numpy = float("inf")
    for _ in range(5):
        ours = min(ours, best_time(lambda: _libjov.ccd_window(conversations, 20), 4))
        numpy = min(numpy, best_time(lambda: ccd_numpy(conversations, 20), 2))
    print(
        f"ccd_window {label}, max_window 20, {cores}: {ours * 1e3:.1f} ms; NumPy: "
        f"{numpy * 1e3:.1f} ms; {numpy / ours:.1f}x faster"
    )


# One call on 200,000 units x 10 dimensions in a fresh process: its time and
# how far the peak resident memory rises above what the process held before
# (the kernel's memory is not seen by Python's allocators; the peak is reset
# through clear_refs first).
LARGE = """
import time, numpy as np, _libjov
def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
rng = np.random.default_rng(2)
points = rng.standard_normal((200_000, 10))
centroids = rng.standard_normal((200_000, 10))
centroids += points
_libjov.jov_correlation(points[:10], centroids[:10])
open("/proc/self/clear_refs", "w").write("5")
before = kib("VmRSS:")
start = time.perf_counter()
_libjov.jov_correlation(points, centroids)
elapsed = time.perf_counter() - start
print(elapsed, (kib("VmHWM:") - before) / 1024.0)
"""


def main():
    rng = np.random.default_rng(0)
    points = rng.normal(size=(3000, 6))
    centroids = points + rng.normal(size=(3000, 6))
    np.testing.assert_allclose(
        _libjov.jov_correlation(points, centroids)[:, 0],
        correlation_pairs(points, centroids),
        rtol=1e-10,
    )
    ours = best_time(lambda: _libjov.jov_correlation(points, centroids), 50)
    pairs = best_time(lambda: correlation_pairs(points, centroids), 3)
    print(
        f"jov_correlation 3,000 x 6: {ours * 1e3:.3f} ms; NumPy pair differences: "
        f"{pairs * 1e3:.1f} ms; {pairs / ours:.0f}x faster"
    )

    elapsed, grown = map(float, subprocess.check_output([sys.executable, "-c", LARGE]).split())
    print(
        f"jov_correlation 200,000 x 10: {elapsed * 1e3:.1f} ms, peak memory "
        f"{grown:.1f} MB above the 32 MB of input"
    )

    compare_all_ccd("all cores")
    # The child may use one core from its start, so that NumPy's BLAS sees
    # one core too and starts no threads to contend for it.
    one_core = [min(os.sched_getaffinity(0))]
    subprocess.run(
        [sys.executable, __file__, "one-core"],
        check=True,
        preexec_fn=lambda: os.sched_setaffinity(0, one_core),
    )


def compare_all_ccd(cores):
    rng = np.random.default_rng(1)

    def coupled(x):  # some coupling between turns
        x[1:] += 0.6 * x[:-1]
        return x

    equal = [coupled(rng.normal(size=(300, 8))) for _ in range(200)]
    compare_ccd("200 x (300 x 8)", equal, cores)
    mixed = [coupled(rng.normal(size=(n, 8))) for n in rng.integers(50, 601, size=200)]
    compare_ccd("200 x (50 to 600 turns x 8)", mixed, cores)


if __name__ == "__main__":
    if sys.argv[1:] == ["one-core"]:
        compare_all_ccd("one core")
    else:
        main()
