"""The whole way a user goes: read a CSV file, check it, fit a model, against
the best pipeline written by hand with pandas and NumPy for the same model
from the same file.

Generated data: N lines, 10 codes (0/1), conversations of 200 lines, four
speakers per conversation, every speaker in two conversations, two groups;
rows in no particular order. The model: window 4, binary counts, each unit's
line weights scaled to length 1, a means rotation of the two groups.

The hand-written pipeline reads with pandas' Arrow engine, labels units and
conversations by factorising, sorts the lines by a counting sort into
conversation x line slots, counts every line's window with vectorised sums
(no Python loop over lines), sums per unit with one sparse product, scales,
centres and takes the means rotation's first axis. It checks nothing.

Each measurement runs in a fresh process (its peak memory is the process's
VmHWM); the ways take turns, and the median of --repeat runs of each is
printed, and the ratios. Goals: read + fit <= 1.5 x the hand-written
pipeline, read <= 2 x pandas.read_csv(engine="pyarrow"), the cost per
million lines flat, and CodedLines.from_frame on the frame pandas reads at
most the hand-written pipeline's labelling and sorting of it ("frame" and
"labels": neither times the reading).

    .venv/bin/python benchmarks/bench_host.py [--sizes 1,5,10] [--repeat 5] [--dir /tmp]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from typing import Any

import numpy as np

N_CODES, PER_CONVERSATION = 10, 200


def make_file(path: str, n_lines: int, seed: int = 0) -> None:
    import pandas as pd

    rng = np.random.default_rng(seed)
    n_conv = n_lines // PER_CONVERSATION
    n_units = 2 * n_conv
    conversation = np.repeat(np.arange(n_conv), PER_CONVERSATION)
    seats = rng.permutation(np.tile(np.arange(n_units), 2)).reshape(n_conv, 4)
    speaker = seats[conversation, rng.integers(0, 4, n_lines)]
    group = np.where(np.arange(n_units) % 2 == 0, "first", "second")
    codes = (rng.random((n_lines, N_CODES)) < 0.15).astype(np.int8)
    boost = (group[speaker] == "first") & (rng.random(n_lines) < 0.2)
    codes[boost, 0] = codes[boost, 1] = 1
    order = rng.permutation(n_lines)
    frame = pd.DataFrame(codes[order], columns=[f"code{k}" for k in range(N_CODES)])
    frame.insert(0, "line", np.tile(np.arange(1, PER_CONVERSATION + 1), n_conv)[order])
    frame.insert(0, "conversation", pd.Series(conversation[order]).map("C{:06d}".format))
    frame.insert(0, "speaker", pd.Series(speaker[order]).map("S{:07d}".format))
    frame.insert(0, "group", group[speaker[order]])
    frame.to_csv(path, index=False)


def peak_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def labels_and_order(frame: Any) -> tuple[np.ndarray, Any, np.ndarray, np.ndarray]:
    """The hand-written labelling and sorting: factorised units and
    conversations, and a counting sort into conversation x line slots."""
    import pandas as pd

    unit, units = pd.factorize(frame["speaker"], sort=True)
    conv, convs = pd.factorize(frame["conversation"], sort=True)
    line = frame["line"].to_numpy()
    low, span = line.min(), line.max() - line.min() + 1
    slots = np.full(len(convs) * span, -1, dtype=np.int64)
    slots[conv * span + (line - low)] = np.arange(len(frame))
    return unit, units, conv, slots[slots >= 0]


def by_hand(path: str) -> dict[str, float]:
    import pandas as pd

    began = time.perf_counter()
    frame = pd.read_csv(path, engine="pyarrow")
    read = time.perf_counter() - began
    codes = [c for c in frame.columns if c.startswith("code")]
    unit, units, conv, sort = labels_and_order(frame)
    x = frame[codes].to_numpy(dtype=np.float64)[sort]
    unit, conv = unit[sort], conv[sort]
    group = frame["group"].to_numpy()[sort]
    del frame
    # the window of each line: its own codes and the three lines before it
    # in the same conversation; a pair counts (once: binary) when it occurs in
    # the window but not among the three earlier lines alone
    _, k = x.shape
    window = np.ascontiguousarray(x.T)  # codes x lines
    prior = np.zeros_like(window)
    for lag in (1, 2, 3):  # over the window's lags, not the lines
        same = conv[lag:] == conv[:-lag]
        prior[:, lag:] += window[:, :-lag] * same
    window += prior
    weights = np.empty((len(units), k * (k - 1) // 2))
    for p, (a, b) in enumerate(zip(*np.triu_indices(k, 1))):  # over the pairs of codes
        counted = window[b] * window[a] > prior[b] * prior[a]
        weights[:, p] = np.bincount(unit, weights=counted, minlength=len(units))
    weights /= np.maximum(np.linalg.norm(weights, axis=1, keepdims=True), 1e-300)
    centred = weights - weights.mean(axis=0)
    unit_group = np.empty(len(units), dtype=object)
    unit_group[unit] = group
    first = unit_group == "first"
    axis = centred[first].mean(axis=0) - centred[~first].mean(axis=0)
    points = centred @ (axis / np.linalg.norm(axis))
    total = time.perf_counter() - began
    return {"read": read, "total": total, "check": float(points[0])}


def through_jov(path: str) -> dict[str, float]:
    import jov

    began = time.perf_counter()
    lines = jov.read_csv(
        path, units="speaker", conversation="conversation", order="line", metadata=["group"]
    )
    read = time.perf_counter() - began
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = jov.fit(lines, jov.MeansRotation("group"), window=4)
    total = time.perf_counter() - began
    return {"read": read, "total": total, "check": float(model.points["MR1"].iloc[0])}


def arrow_read(path: str) -> dict[str, float]:
    import pandas as pd

    began = time.perf_counter()
    pd.read_csv(path, engine="pyarrow")
    took = time.perf_counter() - began
    return {"read": took, "total": took, "check": 0.0}


def from_frame(path: str) -> dict[str, float]:
    """CodedLines.from_frame on the frame pandas' Arrow engine reads (the
    reading not timed)."""
    import pandas as pd

    import jov

    frame = pd.read_csv(path, engine="pyarrow")
    began = time.perf_counter()
    jov.CodedLines.from_frame(
        frame, units="speaker", conversation="conversation", order="line", metadata=["group"]
    )
    took = time.perf_counter() - began
    return {"read": took, "total": took, "check": 0.0}


def hand_labels(path: str) -> dict[str, float]:
    """The hand-written pipeline's labelling and sorting of the same frame."""
    import pandas as pd

    frame = pd.read_csv(path, engine="pyarrow")
    began = time.perf_counter()
    labels_and_order(frame)
    took = time.perf_counter() - began
    return {"read": took, "total": took, "check": 0.0}


WAYS = {
    "jov": through_jov,
    "hand": by_hand,
    "arrow": arrow_read,
    "frame": from_frame,
    "labels": hand_labels,
}


def child(way: str, path: str) -> None:
    result = WAYS[way](path)
    result["peak_mb"] = peak_mb()
    print(json.dumps(result))


def fresh(way: str, path: str) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", way, path], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1,5,10", help="millions of lines")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    print(
        f"{N_CODES} codes, conversations of {PER_CONVERSATION} lines, window 4, means "
        f"rotation; medians of {args.repeat} fresh processes"
    )
    print(
        f"{'lines':>11} {'way':>6} {'read s':>8} {'read+fit s':>11} {'peak MB':>8} {'s per M':>8}"
    )
    for size in [float(s) for s in args.sizes.split(",")]:
        n = int(size * 1_000_000)
        os.makedirs(args.dir, exist_ok=True)
        path = os.path.join(args.dir, f"jov-bench-{n}.csv")
        if not os.path.exists(path):
            make_file(path, n)
        # the ways take turns, so that a machine that slows down or speeds up
        # during the run weighs on each of them alike
        runs: dict[str, list[dict[str, float]]] = {way: [] for way in WAYS}
        for _ in range(args.repeat):
            for way in WAYS:
                runs[way].append(fresh(way, path))
        med = {
            way: {k: statistics.median(r[k] for r in rs) for k in ("read", "total", "peak_mb")}
            for way, rs in runs.items()
        }
        for way in WAYS:
            m = med[way]
            print(
                f"{n:>11,} {way:>6} {m['read']:>8.2f} {m['total']:>11.2f} "
                f"{m['peak_mb']:>8.0f} {m['total'] / size:>8.2f}"
            )
        agree = abs(abs(runs["jov"][0]["check"]) - abs(runs["hand"][0]["check"]))
        print(
            f"{'':>11} jov / hand: read+fit {med['jov']['total'] / med['hand']['total']:.2f} "
            f"(goal <= 1.5), peak memory {med['jov']['peak_mb'] / med['hand']['peak_mb']:.2f} "
            f"(goal <= 1.2); jov read / Arrow read "
            f"{med['jov']['read'] / med['arrow']['read']:.2f} (goal <= 2); "
            f"first point differs by {agree:.1e}"
        )
        print(
            f"{'':>11} from_frame / hand labelling and sorting "
            f"{med['frame']['read'] / med['labels']['read']:.2f} (goal <= 1)"
        )


if __name__ == "__main__":
    main()
