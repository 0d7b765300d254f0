"""means_rotation against the same rotation in NumPy, 10,000 units x 50 dimensions
with 3 group pairs.

Run: .venv/bin/python benchmarks/bench_means_rotation.py
"""

import numpy as np
from timing import best_time

import _libjov


def numpy_means_rotation(points, group_pairs):
    """The means rotation as a NumPy user would write it: the mean
    differences deflated as vectors (the mean of deflated points is the
    deflated mean, so the points are never deflated), the axes completed by a
    QR, and the principal axes of the centred points within the complement
    from one SVD."""
    x = points - points.mean(axis=0)
    w = np.zeros((x.shape[1], len(group_pairs)))
    for i, (a, b) in enumerate(group_pairs):
        d = x[a].mean(axis=0) - x[b].mean(axis=0)
        d -= w[:, :i] @ (w[:, :i].T @ d)
        w[:, i] = d / np.linalg.norm(d)
    k = w.shape[1]
    q, _ = np.linalg.qr(w, mode="complete")
    c = q[:, k:]
    _, s, vt = np.linalg.svd(x @ c, full_matrices=False)
    return np.hstack([q[:, :k], c @ vt.T]), s**2 / (x.shape[0] - 1)


def main():
    rng = np.random.default_rng(0)
    n, p = 10_000, 50
    x = rng.normal(size=(n, p)) * np.linspace(3.0, 0.5, p)
    # Each pair splits all units into two groups.
    labels = rng.integers(0, 2, size=(3, n))
    arrays = [(np.flatnonzero(g == 0), np.flatnonzero(g == 1)) for g in labels]
    lists = [(a.tolist(), b.tolist()) for a, b in arrays]

    numpy = best_time(lambda: numpy_means_rotation(x, arrays), repeat=7)
    for name, pairs in [("index lists", lists), ("index arrays", arrays)]:
        ours = best_time(lambda: _libjov.means_rotation(x, pairs), repeat=7)
        print(f"means_rotation 10,000 x 50, 3 pairs as {name}: {ours * 1e3:.1f} ms; "
              f"numpy equivalent: {numpy * 1e3:.1f} ms; ratio {ours / numpy:.2f}x")


if __name__ == "__main__":
    main()
