"""Timing shared by the benchmark scripts."""

import time


def best_time(fn, repeat=5):
    """The fastest of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
