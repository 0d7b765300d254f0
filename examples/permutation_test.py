"""Permutation test of the group difference on MR1, mapped over a Dask cluster.

The statistic is the difference between the two groups' mean positions on
the first means-rotation axis, as examples/model.py fits it. For each of N
permutations the speakers' group labels are shuffled with a seed made from
the permutation's index, the rotation is refit and the statistic computed
again; p = (1 + the number of permuted statistics at least as large as the
observed one) / (N + 1). MR1 runs from the second group's mean to the
first's, so the statistic is the distance between the two means and never
negative, and "at least as large" is a one-sided count.

The permutations are split into chunks that run as tasks on a Dask
distributed cluster: `--scheduler ADDRESS` uses a running cluster, otherwise
a LocalCluster with one single-threaded worker process per core is started
for the run and closed again. Each chunk's statistics are written back by
permutation index, so the result does not depend on where or in which order
the chunks ran: a serial run (`--serial`) gives the same p-value.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import _libjov
from model import DATA, fit_model, read

HERE = Path(__file__).resolve().parent


@dataclass
class PermutationResult:
    observed: float
    permuted: np.ndarray  # one statistic per permutation, by index
    as_large: int  # permuted statistics at least as large as the observed one

    @property
    def p_value(self) -> float:
        return (1 + self.as_large) / (len(self.permuted) + 1)


def group_difference(centred: np.ndarray, in_first: np.ndarray) -> float:
    """Refit the means rotation for this grouping and return the difference of
    the two groups' mean positions on MR1 (first minus second); MR1's sign is
    turned so that the first group lies on its positive side."""
    first = np.flatnonzero(in_first).tolist()
    second = np.flatnonzero(~in_first).tolist()
    axis = _libjov.means_rotation(centred, [(first, second)])["rotation"][:, 0]
    along = centred @ axis
    return float(abs(along[in_first].mean() - along[~in_first].mean()))


def permuted_labels(in_first: np.ndarray, seed: int, index: int) -> np.ndarray:
    """The group labels of permutation `index`, shuffled by a generator of its
    own: the index-th child of the seed (as SeedSequence.spawn makes them)."""
    stream = np.random.SeedSequence(seed, spawn_key=(index,))
    return np.random.default_rng(stream).permutation(in_first)


def permuted_statistics(centred: np.ndarray, in_first: np.ndarray, seed: int,
                        start: int, stop: int) -> np.ndarray:
    """The statistics of permutations start ... stop - 1 (one task)."""
    return np.array([group_difference(centred, permuted_labels(in_first, seed, i))
                     for i in range(start, stop)])


def count_as_large(observed: float, permuted: np.ndarray) -> int:
    # The tolerance keeps a permutation that reproduces the observed grouping
    # from dropping out of the count by a rounding difference.
    return int((permuted >= observed - 1e-9 * abs(observed)).sum())


def chunks(n_permutations: int, chunk_size: int) -> list[tuple[int, int]]:
    return [(start, min(start + chunk_size, n_permutations))
            for start in range(0, n_permutations, chunk_size)]


def permutation_test(centred: np.ndarray, in_first: np.ndarray, n_permutations: int = 1000,
                     seed: int = 0, chunk_size: int = 25, client=None,
                     progress=None) -> PermutationResult:
    """Run the test on `client` (a dask.distributed Client), or here without one.

    `centred` holds the units' centred points, `in_first` marks the units of
    the first group. `progress(done, total)` is called after every chunk.
    """
    in_first = np.asarray(in_first, dtype=bool)
    if n_permutations < 1 or chunk_size < 1:
        raise ValueError("permutation_test: n_permutations and chunk_size must be >= 1")
    observed = group_difference(centred, in_first)
    parts = chunks(n_permutations, chunk_size)
    permuted = np.full(n_permutations, np.nan)
    if client is None:
        for done, (start, stop) in enumerate(parts, 1):
            permuted[start:stop] = permuted_statistics(centred, in_first, seed, start, stop)
            if progress:
                progress(done, len(parts))
    else:
        from distributed import as_completed

        shared = client.scatter(centred, broadcast=True)
        futures = {client.submit(permuted_statistics, shared, in_first, seed, start, stop,
                                 pure=False): (start, stop)
                   for start, stop in parts}
        for done, future in enumerate(as_completed(futures), 1):
            start, stop = futures[future]
            permuted[start:stop] = future.result()
            if progress:
                progress(done, len(parts))
    return PermutationResult(observed, permuted, count_as_large(observed, permuted))


def local_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def quiet_closing_heartbeats() -> None:
    """Run on every worker of a local cluster just before it is closed: a
    worker whose heartbeat is under way when it is told to stop logs that
    heartbeat as a failure, with a traceback, although nothing failed."""
    import logging

    logging.getLogger("distributed.worker").addFilter(
        lambda record: not record.getMessage().startswith(
            "Failed to communicate with scheduler during heartbeat"))


@contextmanager
def dask_client(scheduler: str | None = None, n_workers: int | None = None):
    """A Client for the cluster at `scheduler`, or for a LocalCluster of
    `n_workers` single-threaded worker processes (default: one per core) that
    is closed again on exit. The example's modules are sent to the workers, so
    a remote cluster needs only _libjov, NumPy and Dask installed."""
    import dask
    from distributed import Client, LocalCluster

    if scheduler:
        cluster = None
        client = Client(scheduler)
    else:
        # Every refit allocates and frees matrices of units x dimensions doubles.
        # Dask's default trim threshold for its workers' allocator hands that
        # memory back to the system each time, and faulting it in again costs
        # more than half as much as the refit itself at 2,000 units.
        with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
            cluster = LocalCluster(n_workers=n_workers or local_cores(), threads_per_worker=1,
                                   processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        client.wait_for_workers(1, timeout=60)
        for module in ("model.py", "permutation_test.py"):
            client.upload_file(str(HERE / module), load=False)
        yield client
    finally:
        if cluster is not None and client.status == "running":
            client.run(quiet_closing_heartbeats)
        client.close()
        if cluster is not None:
            cluster.close()


def show_progress(done: int, total: int) -> None:
    print(f"\r  chunks done: {done}/{total}", end="\n" if done == total else "",
          file=sys.stderr, flush=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA, help="coded lines (CSV), as for model.py")
    parser.add_argument("--permutations", type=int, default=1000, help="N (default 1000)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--chunk-size", type=int, default=25, help="permutations per task")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, help="local worker processes (default: cores)")
    parser.add_argument("--serial", action="store_true", help="run here, without Dask")
    parser.add_argument("--shuffle-first", action="store_true",
                        help="shuffle the group labels once before the test (a null check)")
    args = parser.parse_args(argv)

    fitted = fit_model(read(args.data))
    weights = np.ascontiguousarray(fitted.line_weights.to_numpy())
    centred = weights - weights.mean(axis=0)
    groups = sorted(fitted.groups.unique())
    in_first = (fitted.groups == groups[0]).to_numpy()
    if args.shuffle_first:
        # The seed itself, not one of its children, so no permutation repeats it.
        in_first = np.random.default_rng(np.random.SeedSequence(args.seed)).permutation(in_first)
    run = dict(n_permutations=args.permutations, seed=args.seed, chunk_size=args.chunk_size,
               progress=show_progress)

    began = time.perf_counter()
    if args.serial:
        where, started = "serial, no cluster", 0.0
        result = permutation_test(centred, in_first, **run)
    else:
        with dask_client(args.scheduler, args.workers) as client:
            started = time.perf_counter() - began
            n = len(client.scheduler_info()["workers"])
            address = client.scheduler_info()["address"]
            where = f"{n} Dask worker{'s' if n != 1 else ''} at {address}"
            result = permutation_test(centred, in_first, client=client, **run)
    took = time.perf_counter() - began - started

    print(f"Observed difference on {fitted.axes[0]} ({groups[0]} minus {groups[1]}): "
          f"{result.observed:.4f}")
    print(f"p = {result.p_value:.4f} from {args.permutations} permutations "
          f"({result.as_large} at least as large)")
    print(f"Ran on {where} in {took:.1f} s"
          + (f" (plus {started:.1f} s to reach the cluster)" if started else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
