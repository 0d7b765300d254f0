"""A whole model through jov: how much of the time is spent outside the kernels.

Generated data: 1,000,000 lines, 10 codes, 5,000 conversations of 200 lines,
10,000 units (four speakers per conversation, each speaking in two), two
groups. The lines are validated from a DataFrame (as read_csv does after
parsing; file reading is left out), then fitted with a means rotation and a
window of 4 lines. jov times its own kernel calls (accumulate_stanza per
conversation, the rotation, node placement, the point-centroid correlation);
the rest of the fit is jov's own work in NumPy and pandas. The goal: the part
outside the kernels is no more than the part inside. The peak memory of the
process is read from /proc/self/status (VmHWM, reset before the fit).

    .venv/bin/python benchmarks/bench_host.py [--repeat 3] [--ordered]
"""
from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import pandas as pd

import jov

N_LINES, N_CODES, N_CONVERSATIONS, N_UNITS = 1_000_000, 10, 5_000, 10_000


def make_frame(seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    per = N_LINES // N_CONVERSATIONS
    conversation = np.repeat(np.arange(N_CONVERSATIONS), per)
    # each conversation has four speakers; every unit speaks in two conversations
    seats = rng.permutation(np.tile(np.arange(N_UNITS), 2)).reshape(N_CONVERSATIONS, 4)
    speaker = seats[conversation, rng.integers(0, 4, N_LINES)]
    group = np.where(np.arange(N_UNITS) % 2 == 0, "first", "second")
    codes = (rng.random((N_LINES, N_CODES)) < 0.15).astype(np.int8)
    # the first group links codes 0 and 1 more often
    boost = (group[speaker] == "first") & (rng.random(N_LINES) < 0.2)
    codes[boost, 0] = codes[boost, 1] = 1
    frame = pd.DataFrame(codes, columns=[f"code{k}" for k in range(N_CODES)])
    frame.insert(0, "line", np.tile(np.arange(1, per + 1), N_CONVERSATIONS))
    frame.insert(0, "conversation", [f"C{c:05d}" for c in conversation])
    frame.insert(0, "speaker", [f"S{s:05d}" for s in speaker])
    frame.insert(0, "group", group[speaker])
    return frame.sample(frac=1.0, random_state=seed)  # rows in no particular order


def kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ordered", action="store_true")
    args = parser.parse_args()

    frame = make_frame()
    codes = [c for c in frame.columns if c.startswith("code")]
    began = time.perf_counter()
    lines = jov.CodedLines.from_frame(frame, units="speaker", conversation="conversation",
                                      order="line", codes=codes, metadata=["group"])
    validated = time.perf_counter() - began
    del frame
    print(f"{N_LINES:,} lines, {N_CODES} codes, {N_CONVERSATIONS:,} conversations, "
          f"{N_UNITS:,} units{', ordered' if args.ordered else ''}")
    print(f"validating the lines from a DataFrame (not counted below): {validated:.2f} s")
    before = kib("VmRSS:")
    best = None
    for _ in range(args.repeat):
        open("/proc/self/clear_refs", "w").write("5")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = jov.fit(lines, jov.MeansRotation("group"), window=4, ordered=args.ordered)
        timing = model.timing
        if best is None or timing["total"] < best["total"]:
            best = dict(timing)
        peak = kib("VmHWM:")
        del model
    assert best is not None
    inside, total = best["kernels"], best["total"]
    outside = total - inside
    print(f"fit: {total:.3f} s; inside the kernels {inside:.3f} s, outside {outside:.3f} s; "
          f"outside / inside {outside / inside:.2f} (goal <= 1), "
          f"outside share {outside / total:.0%} of the fit")
    print(f"peak memory of the process during the fit: {peak / 1024:.0f} MB "
          f"({before / 1024:.0f} MB before it; goal < 2048 MB)")


if __name__ == "__main__":
    main()
