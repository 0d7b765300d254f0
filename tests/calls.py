"""Ordinary calls of every function of _libjov on seeded data.

`valid_call(name, seed, scale)` gives arguments that a model would pass and
that the function accepts; `failing_call(name, seed)` gives arguments that
it rejects inside its kernel, after the arguments have been converted (None
where every well-typed argument is accepted). Different seeds give
different data of the same shapes; `scale` multiplies the number of units
(and rows, and codes of the connection keys).
"""

import numpy as np

import _libjov

NAMES = [
    "jov_correlation",
    "node_positions",
    "directed_node_positions",
    "directed_node_positions_combine_pairs",
    "move_nodes_to_unit_circle",
    "undirected_connection_key",
    "directed_connection_key",
    "node_weights_by_key",
    "node_positions_by_key",
    "node_centroids_by_key",
    "move_nodes_to_unit_circle_by_key",
    "jov_svd",
    "deflate",
    "orthogonal_svd",
    "complete_rotation",
    "means_rotation",
    "generalized_means_rotation",
    "ccd_window",
    "accumulate_stanza",
]

UNITS, CODES, DIMS = 30, 5, 4
PAIRS = CODES * (CODES - 1) // 2


def undirected_key(n):
    pairs = [(a, b) for b in range(n) for a in range(b)]
    return [a for a, _ in pairs], [b for _, b in pairs]


def directed_key(n):
    return [k % n for k in range(n * n)], [k // n for k in range(n * n)]


def data(seed, units=UNITS, dims=DIMS, codes=CODES):
    """Line weights (undirected and directed), points, nodes and codes."""
    rng = np.random.default_rng(seed)
    return {
        "units": units,
        "lw": rng.integers(0, 4, size=(units, codes * (codes - 1) // 2)).astype(float),
        "lw_dir": rng.integers(0, 3, size=(units, codes * codes)).astype(float),
        "points": rng.normal(size=(units, dims)),
        "nodes": rng.normal(size=(codes, dims)),
        "codes": (rng.random(size=(40 * units // UNITS, codes)) < 0.4).astype(float),
        "rng": rng,
    }


def centred(x):
    return x - x.mean(axis=0)


def valid_call(name, seed=0, scale=1):
    d = data(seed, units=UNITS * scale)
    lw, lw_dir, points, nodes, rng = d["lw"], d["lw_dir"], d["points"], d["nodes"], d["rng"]
    units = d["units"]
    frm, to = undirected_key(CODES)
    axes = np.linalg.qr(rng.normal(size=(DIMS, 2)))[0]
    if name == "jov_correlation":
        return (points, points + 0.3 * rng.normal(size=points.shape), 0.95)
    if name == "node_positions":
        return (lw, points, 2)
    if name == "directed_node_positions":
        return (lw_dir, points, 2, 2.0)
    if name == "directed_node_positions_combine_pairs":
        return (lw_dir, np.ascontiguousarray(points[:, :2]), 2, 1.0)
    if name == "move_nodes_to_unit_circle":
        return (lw, nodes, 0, 1, "equal", False, 2.0)
    if name == "undirected_connection_key":
        return ((12 + seed % 3) * scale, seed % 2 == 1)
    if name == "directed_connection_key":
        return ((8 + seed % 3) * scale,)
    if name == "node_weights_by_key":
        return (lw, frm, to, CODES, 2.0)
    if name == "node_positions_by_key":
        return (lw, points, 2, frm, to, CODES, 2.0)
    if name == "node_centroids_by_key":
        return (lw, nodes, frm, to, 2.0)
    if name == "move_nodes_to_unit_circle_by_key":
        return (lw, nodes, 0, 1, "radial", frm, to, 2.0)
    if name == "jov_svd":
        return (centred(points),)
    if name == "deflate":
        return (points, axes[:, 0].copy())
    if name == "orthogonal_svd":
        return (centred(points), rng.normal(size=(DIMS, 2)), ["A", "B"])
    if name == "complete_rotation":
        return (centred(points), axes, ["GMR1", "GMR2"])
    if name == "means_rotation":
        half = units // 2
        return (points + np.r_[np.zeros(half), np.ones(units - half)][:, None],
                [(list(range(half)), list(range(half, units)))])
    if name == "generalized_means_rotation":
        target = rng.normal(size=units)
        model = np.column_stack([target, rng.normal(size=(units, 2))])
        V = points + np.outer(target, np.linspace(1, 0.2, DIMS))
        return (V, model, target, [0], False, 0, [], False,
                np.empty((0, 0)), np.empty(0), [], False, 0, 10, 5, 0.01)
    if name == "ccd_window":
        walk = [np.cumsum(rng.normal(size=(n * scale, 3)), axis=0) for n in (40, 35, 50)]
        return (walk, 10, 5)
    if name == "accumulate_stanza":
        return (d["codes"], 3, 1, True, seed % 2 == 1)
    raise KeyError(name)


def failing_call(name, seed=0):
    d = data(seed)
    lw, lw_dir, points, nodes = d["lw"], d["lw_dir"], d["points"], d["nodes"]
    frm, to = undirected_key(CODES)
    nan_points = points.copy()
    nan_points[1, 1] = np.nan
    if name == "jov_correlation":
        return (points, points[:3], 0.95)
    if name == "node_positions":
        return (lw, points, DIMS + 1)
    if name == "directed_node_positions":
        return (lw_dir, points, 2, -1.0)
    if name == "directed_node_positions_combine_pairs":
        return (lw_dir[:-1], points[:-1], 2, 2.0)
    if name == "move_nodes_to_unit_circle":
        return (lw, nodes, 0, 1, "Equal", False, 2.0)
    if name in ("undirected_connection_key", "directed_connection_key"):
        return None
    if name == "node_weights_by_key":
        return (lw, frm, to, 0, 2.0)
    if name == "node_positions_by_key":
        return (lw, points, 2, frm[:-1], to[:-1], CODES, 2.0)
    if name == "node_centroids_by_key":
        return (lw, nodes[:2], frm, to, 2.0)
    if name == "move_nodes_to_unit_circle_by_key":
        return (lw, nodes, 1, 1, "equal", frm, to, 2.0)
    if name == "jov_svd":
        return (nan_points,)
    if name == "deflate":
        return (points, np.ones(DIMS + 1))
    if name == "orthogonal_svd":
        return (points, np.ones((DIMS, 2)), ["A"])
    if name == "complete_rotation":
        return (points, np.ones((DIMS + 1, 1)), ["A"])
    if name == "means_rotation":
        return (points, [(list(range(5)), [UNITS + 3])])
    if name == "generalized_means_rotation":
        args = list(valid_call(name, seed))
        args[4], args[5] = True, 1  # categorical target with one group
        return tuple(args)
    if name == "ccd_window":
        return ([points, points, [[1.0, 2.0]]], 10, 5)
    if name == "accumulate_stanza":
        return (d["codes"], -2, 0, True, False)
    raise KeyError(name)


def flatten(result):
    """The arrays and plain values of a result, in a fixed order."""
    if isinstance(result, dict):
        return [(k, v) for k, item in result.items() for v in flatten(item)]
    if isinstance(result, tuple):
        return [v for item in result for v in flatten(item)]
    return [result]


def same_result(a, b):
    """Whether two results hold the same keys, values and arrays, bit for bit."""
    fa, fb = flatten(a), flatten(b)
    if len(fa) != len(fb):
        return False
    for x, y in zip(fa, fb):
        if isinstance(x, tuple):
            (kx, x), (ky, y) = x, y
            if kx != ky:
                return False
        if isinstance(x, np.ndarray):
            if not (isinstance(y, np.ndarray) and x.dtype == y.dtype
                    and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")):
                return False
        elif x != y:
            return False
    return True
