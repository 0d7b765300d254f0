"""accumulate_stanza against a vectorised NumPy computation of the same result
from cumulative sums. Prints best-of-N times and NumPy time / module time."""

import numpy as np
from timing import best_time

import _libjov

UNBOUNDED = 2147483647


def pair_columns(n):
    # Undirected layout: pairs a < b, ordered by b then a.
    return np.array([(a, b) for b in range(n) for a in range(b)]).T


def numpy_undirected_unbounded(codes, binary=True):
    total = np.cumsum(codes, axis=0)
    prior = total - codes
    a, b = pair_columns(codes.shape[1])
    out = total[:, a] * total[:, b] - prior[:, a] * prior[:, b]
    if binary:
        out[out > 0] = 1.0
    return out


def numpy_ordered(codes, window_back, binary=True):
    rows, n = codes.shape
    running = np.zeros((rows + 1, n))
    np.cumsum(codes, axis=0, out=running[1:])
    r = np.arange(rows)
    ground = running[r] - running[np.maximum(0, r - window_back + 1)]
    # Built as [row, j, i] so that the reshape gives column j*n + i directly.
    out = np.empty((rows, n, n))
    np.multiply(ground[:, None, :], codes[:, :, None], out=out)
    out += 0.5 * codes[:, None, :] * codes[:, :, None]
    d = np.arange(n)
    out[:, d, d] = ground * codes
    out = out.reshape(rows, n * n)
    if binary:
        out[out > 0] = 1.0
    return out


def compare(label, module_call, numpy_call, repeats):
    assert np.array_equal(module_call(), numpy_call())
    t_module = best_time(module_call, repeats)
    t_numpy = best_time(numpy_call, repeats)
    print(f"{label}: module {t_module * 1e3:8.2f} ms, numpy {t_numpy * 1e3:8.2f} ms, "
          f"numpy/module {t_numpy / t_module:5.2f}x")


def main():
    rng = np.random.default_rng(0)
    codes = (rng.random((20_000, 10)) < 0.3).astype(float)
    compare(
        "undirected, window_back unbounded, 20000 x 10",
        lambda: _libjov.accumulate_stanza(codes, UNBOUNDED, 0),
        lambda: numpy_undirected_unbounded(codes),
        repeats=50,
    )
    codes = (rng.random((200_000, 12)) < 0.3).astype(float)
    compare(
        "ordered, window_back 4, 200000 x 12",
        lambda: _libjov.accumulate_stanza(codes, 4, 0, True, True),
        lambda: numpy_ordered(codes, 4),
        repeats=7,
    )


if __name__ == "__main__":
    main()
