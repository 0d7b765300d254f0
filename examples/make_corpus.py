"""A synthetic coded corpus as a Parquet dataset, deterministic from a seed.

Threads of forum posts: every thread belongs to a team of users, whose posts
(lines) it holds in time order ("posted"); each user takes one course, and
the codes C1 ... Ck (0/1) of a post depend on the poster's course and on the
thread's topic of the moment, which turns every few posts, so that a means
rotation between the courses has a difference to find and a window has
coupling to count.

The dataset is written as P files of about N / P lines each, one piece at a
time, so that a corpus far larger than memory can be made. By default the
lines lie sorted by thread, as an export would write them, and a thread is
cut where a file ends; --mixed instead spreads every thread over all files
(thread t holds lines t, t + T, t + 2T, ...), so that putting threads back
together takes a shuffle.

    python examples/make_corpus.py /tmp/corpus --lines 10_000_000 --partitions 200
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

THREAD_LINES = 40  # lines of a thread
TEAM = 10  # users of a team, who write its threads


def _uniform(seed: int, *keys: np.ndarray | np.integer) -> np.ndarray:
    """A uniform number in [0, 1) for every key tuple (splitmix64 of the
    keys), the same whichever piece asks for it."""
    with np.errstate(over="ignore"):
        x = np.full(np.broadcast(*keys).shape, np.uint64(seed) * np.uint64(0x9E3779B97F4A7C15))
        for key in keys:
            x = (x ^ np.asarray(key).astype(np.uint64)) * np.uint64(0xBF58476D1CE4E5B9)
            x ^= x >> np.uint64(31)
            x *= np.uint64(0x94D049BB133111EB)
            x ^= x >> np.uint64(29)
    return (x >> np.uint64(11)).astype(np.float64) / float(1 << 53)


def corpus_piece(
    start: int, stop: int, n_lines: int, n_codes: int, n_units: int, seed: int, mixed: bool
) -> pd.DataFrame:
    """Lines start ... stop - 1 of the corpus, the same whichever pieces they
    are written in."""
    threads = max(1, n_lines // THREAD_LINES)
    teams = max(1, n_units // TEAM)
    line = np.arange(start, stop, dtype=np.int64)
    if mixed:
        thread, posted = line % threads, line // threads
    else:
        thread = np.minimum(line // THREAD_LINES, threads - 1)
        posted = line - thread * THREAD_LINES
    team = (thread * 7919) % teams
    who = team * TEAM + (_uniform(seed, thread, posted, np.int64(-1)) * TEAM).astype(np.int64)
    course_a = who % 2 == 0
    # a thread's topic turns every few posts and lifts some codes for a while:
    # coupling between nearby lines
    topic = (_uniform(seed, thread, posted // 5, np.int64(-2)) * n_codes).astype(np.int64)
    k = np.arange(n_codes)
    p = np.linspace(0.06, 0.25, n_codes)[None, :] + np.where(
        course_a[:, None] & (k[None, :] < max(1, n_codes // 3)), 0.12, 0.0
    )
    p = p + np.where(k[None, :] == topic[:, None], 0.35, 0.0)
    values = (_uniform(seed, thread[:, None], posted[:, None], k[None, :]) < p).astype(np.int8)
    frame = pd.DataFrame(
        {
            "user": pd.array([f"u{u:07d}" for u in who.tolist()], dtype="string"),
            "course": np.where(course_a, "A", "B"),
            "thread": thread,
            "posted": posted,
        }
    )
    for j in range(n_codes):
        frame[f"C{j + 1}"] = values[:, j]
    return frame


def make_corpus(
    folder: str | Path,
    n_lines: int,
    partitions: int,
    n_codes: int = 10,
    n_units: int | None = None,
    seed: int = 0,
    mixed: bool = False,
) -> Path:
    """Write the corpus into `folder` (made anew) as `partitions` files."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("part-*.parquet"):
        old.unlink()
    n_units = n_units or max(3 * TEAM, n_lines // 100)
    bounds = np.linspace(0, n_lines, partitions + 1).astype(np.int64)
    for p in range(partitions):
        piece = corpus_piece(
            int(bounds[p]), int(bounds[p + 1]), n_lines, n_codes, n_units, seed, mixed
        )
        pq.write_table(
            pa.Table.from_pandas(piece, preserve_index=False), folder / f"part-{p:05d}.parquet"
        )
    return folder


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="the dataset folder to write")
    parser.add_argument("--lines", type=lambda t: int(t.replace("_", "")), default=1_000_000)
    parser.add_argument("--partitions", type=int, default=10)
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--units", type=int, help="users (default: lines / 100)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--mixed", action="store_true", help="spread every thread over all files")
    args = parser.parse_args(argv)
    if args.lines < args.partitions or args.partitions < 1 or args.codes < 2:
        parser.error("need lines >= partitions >= 1 and at least 2 codes")
    folder = make_corpus(
        args.folder, args.lines, args.partitions, args.codes, args.units, args.seed, args.mixed
    )
    print(f"{folder}: {args.lines:,} lines in {args.partitions} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
