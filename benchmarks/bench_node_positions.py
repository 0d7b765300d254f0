"""node_positions against NumPy: node weights by array operations plus
numpy.linalg.lstsq, and the same node weights with the normal equations of
one Gram product (W^T W, solved by numpy.linalg.solve: what the module
computes), on 5,000 units x 15 codes (105 columns), 6 dimensions.

Measured two ways: with NumPy's BLAS threads as the environment sets them
(the module runs its BLAS on the calling thread in any case, and shares its
pass over the line weights with idle cores), and in a child process with
OPENBLAS_NUM_THREADS=1, NumPy on one thread too.

The solver is numpy.linalg.lstsq: SciPy's other least-squares drivers (gelsy,
gelss) are no faster at this size, and solving the normal equations, as the
module does, is faster but about ten times less accurate than lstsq here
(errors near 1e-13 instead of 1e-14 against a refined solution).

Both sides return the same four arrays. Each timed block starts after a pause
in which the other side's BLAS threads stop spinning, so that neither side is
timed while the other's idle pool still holds the processors."""

import os
import subprocess
import sys
import time
import timeit

import numpy as np

import _libjov as L

N_UNITS, N_CODES, N_DIMS = 5000, 15, 6
SINGLE = "OPENBLAS_NUM_THREADS"
# Seconds for an idle OpenBLAS pool to stop spinning (it spins for about
# 2^28 cycles after its last call).
PAUSE = 0.3


def numpy_node_positions(x, t, num_dims, incidence):
    weights = x @ incidence
    weights /= np.maximum(np.abs(weights).sum(axis=1), 1e-4)[:, None]
    nodes = np.linalg.lstsq(weights, t[:, :num_dims], rcond=None)[0]
    return nodes, weights @ nodes, weights, t.copy()


def numpy_gram_node_positions(x, t, num_dims, incidence):
    weights = x @ incidence
    weights /= np.maximum(np.abs(weights).sum(axis=1), 1e-4)[:, None]
    nodes = np.linalg.solve(weights.T @ weights, weights.T @ t[:, :num_dims])
    return nodes, weights @ nodes, weights, t.copy()


def problem():
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(N_UNITS, N_CODES * (N_CODES - 1) // 2))
    t = rng.normal(size=(N_UNITS, N_DIMS))
    b, a = np.tril_indices(N_CODES, -1)
    incidence = np.zeros((x.shape[1], N_CODES))
    incidence[np.arange(x.shape[1]), a] = 0.5
    incidence[np.arange(x.shape[1]), b] = 0.5
    return x, t, incidence


def measure(label: str) -> None:
    x, t, incidence = problem()
    ours = L.node_positions(x, t, N_DIMS)
    nodes, centroids, _, _ = numpy_node_positions(x, t, N_DIMS, incidence)
    assert np.allclose(ours["nodes"], nodes, atol=1e-8)
    assert np.allclose(ours["centroids"], centroids, atol=1e-8)

    # Alternate the sides so that all see the same load; keep the best round.
    sides = {
        "_libjov": lambda: L.node_positions(x, t, N_DIMS),
        "NumPy lstsq": lambda: numpy_node_positions(x, t, N_DIMS, incidence),
        "NumPy Gram": lambda: numpy_gram_node_positions(x, t, N_DIMS, incidence),
    }
    timers = {name: timeit.Timer(call) for name, call in sides.items()}
    best = dict.fromkeys(sides, float("inf"))
    number, rounds = 20, 15
    for _ in range(rounds):
        for name, timer in timers.items():
            time.sleep(PAUSE)
            best[name] = min(best[name], timer.timeit(number) / number)
    print(
        f"node_positions {N_UNITS} units x {N_CODES} codes ({x.shape[1]} columns), "
        f"{N_DIMS} dims, {label}"
    )
    for name, seconds in best.items():
        print(f"  {name + ':':13s}{seconds * 1e3:8.3f} ms")
    for name in ("NumPy lstsq", "NumPy Gram"):
        print(f"  ratio _libjov / {name}: {best['_libjov'] / best[name]:.2f}", flush=True)


def main() -> None:
    if SINGLE in os.environ:
        measure(f"{SINGLE}={os.environ[SINGLE]}")
        return
    measure("BLAS threads as set")
    subprocess.run([sys.executable, __file__], env={**os.environ, SINGLE: "1"}, check=True)


if __name__ == "__main__":
    main()
