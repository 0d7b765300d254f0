"""Permutation test of the group difference on MR1, here or on a Dask cluster.

Fits the example model (examples/model.py) and runs jov.permutation_test on
it: for each of N permutations the speakers' group labels are shuffled with
a seed made from the permutation's index, the means rotation is refit and the
difference of the groups' means on MR1 taken again; p = (1 + the number of
permuted differences at least as large as the observed one) / (N + 1).

Without --scheduler or --serial a LocalCluster with one single-threaded
worker process per core (--workers N) is started for the run and closed
again; --scheduler ADDRESS uses a running cluster, whose address is checked
first (--timeout seconds). Every way gives the same p-value.
"""

from __future__ import annotations

import argparse
import sys
import time

import jov
from jov.cluster import DEFAULT_TIMEOUT, local_client
from jov.errors import SchedulerError
from model import DATA, fit_model, read


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, not {value}")
    return value


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DATA, help="coded lines (CSV), as for model.py")
    parser.add_argument("--permutations", type=positive, default=1000, help="N (default 1000)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--chunk-size", type=positive, default=25, help="permutations per task")
    runner = parser.add_mutually_exclusive_group()
    runner.add_argument("--scheduler", help="address of a running Dask scheduler")
    runner.add_argument("--workers", type=positive, help="local worker processes (default: cores)")
    runner.add_argument("--serial", action="store_true", help="run here, without Dask")
    parser.add_argument(
        "--timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        help=f"seconds to wait for the scheduler (default {DEFAULT_TIMEOUT:g})",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    model = fit_model(read(args.data))
    run = dict(
        n=args.permutations,
        seed=args.seed,
        chunk_size=args.chunk_size,
        progress=False if args.no_progress else None,
        timeout=args.timeout,
    )

    began = time.perf_counter()
    try:
        if args.serial:
            where, result = "serial, no cluster", jov.permutation_test(model, **run)
        elif args.scheduler:
            where = f"the Dask scheduler at {args.scheduler}"
            result = jov.permutation_test(model, client=args.scheduler, **run)
        else:
            with local_client(args.workers) as client:
                n = len(client.scheduler_info()["workers"])
                where = f"{n} local Dask worker{'s' if n != 1 else ''}"
                result = jov.permutation_test(model, client=client, **run)
    except SchedulerError as e:
        print(e, file=sys.stderr)
        return 2
    took = time.perf_counter() - began

    a, b = result.groups
    print(f"Observed difference on {model.axes[0]} ({a} minus {b}): {result.observed:.4f}")
    print(
        f"p = {result.p_value:.4f} from {result.n} permutations "
        f"({result.as_large} at least as large)"
    )
    print(f"Ran on {where} in {took:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
