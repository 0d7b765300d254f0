"""A Parquet corpus fitted on Dask: wall time, memory and cost per line.

For each corpus size (lines; units = lines / 100; 10 codes; --partitions
files, sorted by thread, so that a thread is cut where a file ends) the
corpus is written once into --folder by examples/make_corpus.py, then:

- the in-memory fit the whole way a user goes (pandas.read_parquet,
  CodedLines.from_frame, jov.fit), for sizes up to --in-memory lines, and
  the Dask fit on one worker: the Dask overhead as a ratio;
- jov.read_parquet + jov.fit (window 4, means rotation), each run in a
  process of its own, on a LocalCluster of each --workers count of
  single-threaded workers with memory_limit 2GB: wall time, the largest
  worker peak memory (resident, sampled every 20 ms), the keys Dask spilled
  to disk, the client's peak memory over its memory before the fit (after
  a fit of one file, as the process that measures the fit from the sums has
  fitted before it measures: imports and thread pools are not counted) against
  the peak of fitting the reduced sums alone (measured once per corpus, in a
  process of its own that is handed the sums by a Dask fit), and the cost
  per million lines;
- with --mixed, the same corpus with every thread spread over all files, so
  that every line goes through the shuffle.

    .venv/bin/python benchmarks/bench_corpus.py --lines 10M,30M --workers 1,2,4
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import Any

import dask.dataframe  # noqa: F401  (loaded before any memory is measured)
import pandas as pd
import psutil
import pyarrow.dataset  # noqa: F401
from distributed import Client, LocalCluster

import jov

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from make_corpus import make_corpus  # noqa: E402

COLUMNS: dict[str, Any] = dict(units="user", conversation="thread", order="posted")
FIT: dict[str, Any] = dict(window=4)
MB = 1 << 20


def count(text: str) -> int:
    text = text.strip().upper().replace("_", "")
    scale = {"K": 10**3, "M": 10**6}.get(text[-1:], 1)
    return int(float(text.rstrip("KM")) * scale)


def corpus(folder: Path, lines: int, partitions: int, mixed: bool) -> Path:
    path = folder / f"{'mixed' if mixed else 'sorted'}-{lines}-{partitions}"
    done = path / "_written"
    if not done.exists():
        began = time.perf_counter()
        make_corpus(path, lines, partitions, n_codes=10, n_units=lines // 100, seed=1, mixed=mixed)
        done.write_text("ok")
        print(f"  wrote {path} in {time.perf_counter() - began:.0f} s")
    return path


class PeakMemory:
    """The peak resident memory of this process while the block runs, over
    its memory when the block began (sampled every 20 ms)."""

    def __enter__(self) -> PeakMemory:
        gc.collect()
        self.process = psutil.Process()
        self.start = self.process.memory_info().rss
        self.peak = self.start
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self) -> None:
        while self.running:
            self.peak = max(self.peak, self.process.memory_info().rss)
            time.sleep(0.02)

    def __exit__(self, *exc: object) -> None:
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, self.process.memory_info().rss)

    @property
    def over(self) -> float:
        return (self.peak - self.start) / MB


def start_sampling(dask_worker: Any) -> None:
    """On a worker: its peak resident memory, sampled every 20 ms. (The
    operating system's own peak of a worker includes that of the process it
    was started from.)"""
    sampler = PeakMemory()
    sampler.__enter__()
    dask_worker.jov_memory = sampler


def sampled_peak(dask_worker: Any) -> float:
    """The worker's sampled peak, or -1 for a worker started during the fit
    (its nanny restarted it: Dask retried the lost tasks)."""
    sampler = getattr(dask_worker, "jov_memory", None)
    if sampler is None:
        return -1.0
    sampler.__exit__()
    return float(sampler.peak)


def spilled_keys(dask_worker: Any) -> int:
    """The keys this worker holds on disk (Dask spills beyond its limit)."""
    slow = getattr(getattr(dask_worker, "data", None), "slow", None)
    return len(slow) if slow is not None else 0


def in_memory_fit(path: Path) -> dict[str, float]:
    """pandas.read_parquet, CodedLines.from_frame and jov.fit, measured."""
    with PeakMemory() as memory:
        began = time.perf_counter()
        lines = jov.CodedLines.from_frame(pd.read_parquet(path), **COLUMNS)
        jov.fit(lines, jov.MeansRotation("course"), **FIT)
        took = time.perf_counter() - began
    return {"seconds": took, "client_over": memory.over}


def cluster(workers: int) -> LocalCluster:
    # Dask's defaults (jov.cluster.local_client keeps freed memory for the
    # permutation test's refits, which a corpus's pieces would pile up)
    return LocalCluster(
        n_workers=workers, threads_per_worker=1, memory_limit="2GB", dashboard_address=None
    )


def dask_fit(path: Path, workers: int) -> dict[str, float]:
    """read_parquet + fit on a LocalCluster of `workers` workers, measured."""
    with cluster(workers) as local, Client(local) as client:
        client.run(lambda: __import__("jov") and None)  # imports, before the clock
        # one file fitted first, as the process that measures the fit from
        # the sums alone has fitted before it measures: the modules a fit
        # imports and the thread pools it starts are not the corpus's memory
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # one file leaves some units without connections
            warm_up = jov.read_parquet(str(sorted(path.glob("*.parquet"))[0]), **COLUMNS)
            jov.fit(warm_up, jov.MeansRotation("course"), **FIT)
        del warm_up
        client.run(start_sampling)
        with PeakMemory() as client_memory:
            began = time.perf_counter()
            lazy = jov.read_parquet(str(path), **COLUMNS)
            jov.fit(lazy, jov.MeansRotation("course"), **FIT)
            took = time.perf_counter() - began
        peaks = client.run(sampled_peak)
        spilled = client.run(spilled_keys)
    return {
        "seconds": took,
        "worker_peak": max(peaks.values()) / MB,
        "restarted": float(sum(p < 0 for p in peaks.values())),
        "client_over": client_memory.over,
        "spilled": float(sum(spilled.values())),
    }


def sums_fit(path: Path, workers: int) -> dict[str, float]:
    """The client's own work alone: the fit from the reduced sums, which a
    Dask fit (not measured, so that the runs above hold nothing for this
    one) hands over."""
    with cluster(workers) as local, Client(local):
        lazy = jov.read_parquet(str(path), **COLUMNS)
        kept = lazy.unit_sums(FIT["window"], 0, False, True)
    lazy.unit_sums = lambda *a, **k: kept  # type: ignore[method-assign]
    with PeakMemory() as sums_memory:
        jov.fit(lazy, jov.MeansRotation("course"), **FIT)
    units, weights = kept
    held = (
        weights.nbytes
        + units.unit_labels.memory_usage(deep=True)
        + units.unit_table.memory_usage(deep=True).sum()
    )
    return {"sums_over": sums_memory.over, "sums_size": held / MB}


def measured(*what: str) -> dict[str, float]:
    """One measurement in a process of its own, so that each starts from the
    same memory: ("memory", PATH), ("dask", PATH, WORKERS) or ("sums", PATH,
    WORKERS)."""
    run = subprocess.run([sys.executable, __file__, "--one", *what], capture_output=True, text=True)
    restarts = [line for line in run.stderr.splitlines() if "restart" in line.lower()]
    for line in restarts[:3]:
        print(f"    ({line.strip()[:160]})")
    if run.returncode != 0:
        raise RuntimeError(f"{what}: {run.stderr.strip().splitlines()[-1:]}")
    result: dict[str, float] = json.loads(run.stdout.strip().splitlines()[-1])
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", default="10M,30M", help="corpus sizes, e.g. 10M,30M,100M")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--partitions", type=int, default=200)
    parser.add_argument(
        "--in-memory",
        type=count,
        default=10_000_000,
        help="largest corpus also fitted in memory (default 10M)",
    )
    parser.add_argument(
        "--mixed",
        action="store_true",
        help="also a corpus whose threads span every file (a full shuffle)",
    )
    parser.add_argument("--folder", type=Path, default=Path("/tmp/jov-bench-corpus"))
    parser.add_argument("--one", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        kind, path = args.one[0], Path(args.one[1])
        if kind == "memory":
            result = in_memory_fit(path)
        else:
            result = (dask_fit if kind == "dask" else sums_fit)(path, int(args.one[2]))
        print(json.dumps(result))
        return 0
    sizes = [count(t) for t in args.lines.split(",")]
    worker_counts = [int(t) for t in args.workers.split(",")]
    print(f"load: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(
        f"cores: {len(os.sched_getaffinity(0))}; window {FIT['window']}, means rotation, "
        f"10 codes, units = lines / 100, {args.partitions} files"
    )
    layouts = [False, True] if args.mixed else [False]
    for lines in sizes:
        for mixed in layouts:
            path = corpus(args.folder, lines, args.partitions, mixed)
            name = f"{lines / 1e6:g}M lines, {'threads in every file' if mixed else 'sorted'}"
            print(f"{name}:")
            memory = None
            if lines <= args.in_memory and not mixed:
                m = measured("memory", str(path))
                memory = m["seconds"]
                print(
                    f"  in memory (read_parquet, from_frame, fit): {memory:.1f} s, "
                    f"peak +{m['client_over']:.0f} MB"
                )
            sums = measured("sums", str(path), str(max(worker_counts)))
            alone = sums["sums_over"]
            print(
                f"  the reduced sums: {sums['sums_size']:.0f} MB (units x connections, labels, "
                f"unit table); fitting them, once held: +{alone:.0f} MB"
            )
            first = None
            for workers in worker_counts:
                r = measured("dask", str(path), str(workers))
                first = first or r["seconds"]
                print(
                    f"  {workers} worker(s): {r['seconds']:.1f} s "
                    f"({r['seconds'] / (lines / 1e6):.2f} s per million lines, "
                    f"{r['seconds'] / first:.2f} x 1 worker"
                    + (f", {r['seconds'] / memory:.2f} x in memory" if memory else "")
                    + f"); worker peak {r['worker_peak']:.0f} MB of 2000, "
                    f"{r['spilled']:.0f} keys spilled"
                    + (f", {r['restarted']:.0f} worker(s) restarted" if r["restarted"] else "")
                    + f"; client +{r['client_over']:.0f} MB "
                    f"(the fit from the sums alone +{alone:.0f} MB)"
                )
    print(f"load: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
