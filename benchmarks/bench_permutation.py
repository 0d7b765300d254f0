"""Permutation test on a larger synthetic set: 2 Dask workers against a serial run.

The process first restricts itself to two cores, so the serial run (whose
BLAS may use both) and the LocalCluster of two single-threaded worker
processes share the same two cores. The cluster is started and warmed up
first; its start-up time is printed on its own. Serial and distributed runs
alternate, and each timing is the best of --repeat runs, since the machine
may be shared.

    .venv/bin/python benchmarks/bench_permutation.py [--permutations N]
"""

import os

# Before NumPy and the BLAS start their threads, which inherit the mask.
CORES = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, CORES)

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from jov import permutation as pt  # noqa: E402
from jov.cluster import local_client  # noqa: E402


def synthetic(n_units: int, n_dims: int, seed: int = 5):
    """Points of two equal groups whose means differ a little along one direction."""
    rng = np.random.default_rng(seed)
    in_first = np.arange(n_units) < n_units // 2
    points = rng.normal(size=(n_units, n_dims))
    direction = rng.normal(size=n_dims)
    points[in_first] += 0.3 * direction / np.linalg.norm(direction)
    return points - points.mean(axis=0), in_first


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=2000)
    parser.add_argument("--dims", type=int, default=30)
    parser.add_argument("--permutations", type=int, default=1000)
    parser.add_argument("--chunk-size", type=int, default=25)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    centred, in_first = synthetic(args.units, args.dims)
    run = dict(n=args.permutations, chunk_size=args.chunk_size, progress=False)
    print(
        f"{args.units} units x {args.dims} dimensions, {args.permutations} permutations, "
        f"chunks of {args.chunk_size}, cores {CORES}, best of {args.repeat}"
    )

    def timed(**where):
        began = time.perf_counter()
        result = pt.permute(centred, in_first, **run, **where)
        return time.perf_counter() - began, result

    rows = np.arange(len(centred))
    pt.permuted_differences(centred, rows, in_first, 0, 0, 1)  # warm up
    began = time.perf_counter()
    with local_client(n_workers=2) as client:
        client.run(pt.permuted_differences, centred, rows, in_first, 0, 0, 1)  # imports, warm-up
        start_time = time.perf_counter() - began
        serial_times, spread_times = [], []
        for _ in range(args.repeat):  # alternate, so both meet the same load
            serial_time, serial = timed()
            spread_time, spread = timed(client=client)
            serial_times.append(serial_time)
            spread_times.append(spread_time)
    serial_time, spread_time = min(serial_times), min(spread_times)

    assert np.array_equal(spread.permuted, serial.permuted), "results differ"
    print(f"serial run:        {serial_time:7.2f} s  (p = {serial.p_value:.4f})")
    print(
        f"2 Dask workers:    {spread_time:7.2f} s  (p = {spread.p_value:.4f}; "
        f"cluster start {start_time:.1f} s not included)"
    )
    print(f"ratio 2 workers / serial: {spread_time / serial_time:.2f}")


if __name__ == "__main__":
    main()
