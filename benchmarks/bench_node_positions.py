"""node_positions against NumPy: node weights by array operations plus
numpy.linalg.lstsq, on 5,000 units x 15 codes (105 columns), 6 dimensions.

Measured two ways: with NumPy's BLAS threads as the environment sets them
(the module runs its BLAS on the calling thread in any case), and in a child
process with OPENBLAS_NUM_THREADS=1, NumPy on one thread too.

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

    # Alternate the two so that both see the same load; keep the best round.
    timer_ours = timeit.Timer(lambda: L.node_positions(x, t, N_DIMS))
    timer_numpy = timeit.Timer(lambda: numpy_node_positions(x, t, N_DIMS, incidence))
    number, rounds = 20, 15
    t_ours = t_numpy = float("inf")
    for _ in range(rounds):
        time.sleep(PAUSE)
        t_ours = min(t_ours, timer_ours.timeit(number) / number)
        time.sleep(PAUSE)
        t_numpy = min(t_numpy, timer_numpy.timeit(number) / number)
    print(f"node_positions {N_UNITS} units x {N_CODES} codes ({x.shape[1]} columns), "
          f"{N_DIMS} dims, {label}")
    print(f"  _libjov: {t_ours * 1e3:8.3f} ms")
    print(f"  NumPy:   {t_numpy * 1e3:8.3f} ms")
    print(f"  ratio _libjov / NumPy: {t_ours / t_numpy:.2f}", flush=True)


def main() -> None:
    if SINGLE in os.environ:
        measure(f"{SINGLE}={os.environ[SINGLE]}")
        return
    measure("BLAS threads as set")
    subprocess.run([sys.executable, __file__], env={**os.environ, SINGLE: "1"}, check=True)


if __name__ == "__main__":
    main()
