"""The registry of _libjov's functions for the tests: one entry per function,
in the module's table order.

Each entry gives an ordinary call on seeded data (`valid`: arguments a model
would pass and the function accepts), a failing one (`failing`: arguments
it rejects inside its kernel, after they have been converted; None where
every well-typed argument is accepted), the strategy that draws random
arguments for the property test, and the kind of its result. The names,
kinds and defaults of the parameters are read from the function's own
signature. Adding a function to the module means adding one entry here.

`valid_call(name, seed, scale)` and `failing_call(name, seed)` give the
arguments; different seeds give different data of the same shapes, and
`scale` multiplies the number of units (and rows, and codes of the
connection keys).
"""

import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

import _libjov
import strategies as s

UNITS, CODES, DIMS = 30, 5, 4
PAIRS = CODES * (CODES - 1) // 2


def undirected_key(n):
    pairs = [(a, b) for b in range(n) for a in range(b)]
    return [a for a, _ in pairs], [b for _, b in pairs]


def directed_key(n):
    return [k % n for k in range(n * n)], [k // n for k in range(n * n)]


def centred(x):
    return x - x.mean(axis=0)


class Data:
    """Seeded inputs of one size: line weights (undirected and directed),
    points, nodes, codes, the undirected key of CODES codes, two orthonormal
    axes and the generator for anything a call draws besides."""

    def __init__(self, seed, scale=1):
        rng = np.random.default_rng(seed)
        self.seed, self.scale, self.units = seed, scale, UNITS * scale
        self.lw = rng.integers(0, 4, size=(self.units, PAIRS)).astype(float)
        self.lw_dir = rng.integers(0, 3, size=(self.units, CODES * CODES)).astype(float)
        self.points = rng.normal(size=(self.units, DIMS))
        self.nodes = rng.normal(size=(CODES, DIMS))
        self.codes = (rng.random(size=(40 * scale, CODES)) < 0.4).astype(float)
        self.rng = rng
        self.frm, self.to = undirected_key(CODES)
        self.axes = np.linalg.qr(rng.normal(size=(DIMS, 2)))[0]

    def nan_points(self):
        p = self.points.copy()
        p[1, 1] = np.nan
        return p


def means_rotation_call(d):
    half = d.units // 2
    return (
        d.points + np.r_[np.zeros(half), np.ones(d.units - half)][:, None],
        [(list(range(half)), list(range(half, d.units)))],
    )


def gmr_call(d):
    target = d.rng.normal(size=d.units)
    model = np.column_stack([target, d.rng.normal(size=(d.units, 2))])
    V = d.points + np.outer(target, np.linspace(1, 0.2, DIMS))
    return (
        V,
        model,
        target,
        [0],
        False,
        0,
        [],
        False,
        np.empty((0, 0)),
        np.empty(0),
        [],
        False,
        0,
        10,
        5,
        0.01,
    )


def gmr_one_group(d):
    args = list(gmr_call(d))
    args[4], args[5] = True, 1  # categorical target with one group
    return tuple(args)


def ccd_call(d):
    return ([np.cumsum(d.rng.normal(size=(n * d.scale, 3)), axis=0) for n in (40, 35, 50)], 10, 5)


@dataclass(frozen=True)
class Function:
    name: str
    valid: Callable[[Data], tuple]
    failing: Callable[[Data], tuple] | None
    args: Any  # hypothesis strategy of an argument tuple
    result: str  # "R" an array, "key", or the kind of dict (RESULT_KEYS)


REGISTRY = [
    Function(
        "jov_correlation",
        valid=lambda d: (d.points, d.points + 0.3 * d.rng.normal(size=d.points.shape), 0.95),
        failing=lambda d: (d.points, d.points[:3], 0.95),
        args=s.correlation_args(),
        result="R",
    ),
    Function(
        "node_positions",
        valid=lambda d: (d.lw, d.points, 2),
        failing=lambda d: (d.lw, d.points, DIMS + 1),
        args=s.positions_args(),
        result="positions",
    ),
    Function(
        "directed_node_positions",
        valid=lambda d: (d.lw_dir, d.points, 2, 2.0),
        failing=lambda d: (d.lw_dir, d.points, 2, -1.0),
        args=s.directed_positions_args(),
        result="positions",
    ),
    Function(
        "directed_node_positions_combine_pairs",
        valid=lambda d: (d.lw_dir, np.ascontiguousarray(d.points[:, :2]), 2, 1.0),
        failing=lambda d: (d.lw_dir[:-1], d.points[:-1], 2, 2.0),
        args=s.directed_positions_args(paired=True),
        result="positions",
    ),
    Function(
        "move_nodes_to_unit_circle",
        valid=lambda d: (d.lw, d.nodes, 0, 1, "equal", False, 2.0),
        failing=lambda d: (d.lw, d.nodes, 0, 1, "Equal", False, 2.0),
        args=s.move_nodes_args(),
        result="moved",
    ),
    Function(
        "undirected_connection_key",
        valid=lambda d: ((12 + d.seed % 3) * d.scale, d.seed % 2 == 1),
        failing=None,
        args=s.undirected_key_args(),
        result="key",
    ),
    Function(
        "directed_connection_key",
        valid=lambda d: ((8 + d.seed % 3) * d.scale,),
        failing=None,
        args=s.directed_key_args(),
        result="key",
    ),
    Function(
        "node_weights_by_key",
        valid=lambda d: (d.lw, d.frm, d.to, CODES, 2.0),
        failing=lambda d: (d.lw, d.frm, d.to, 0, 2.0),
        args=s.node_weights_args(),
        result="R",
    ),
    Function(
        "node_positions_by_key",
        valid=lambda d: (d.lw, d.points, 2, d.frm, d.to, CODES, 2.0),
        failing=lambda d: (d.lw, d.points, 2, d.frm[:-1], d.to[:-1], CODES, 2.0),
        args=s.positions_by_key_args(),
        result="positions",
    ),
    Function(
        "node_centroids_by_key",
        valid=lambda d: (d.lw, d.nodes, d.frm, d.to, 2.0),
        failing=lambda d: (d.lw, d.nodes[:2], d.frm, d.to, 2.0),
        args=s.centroids_by_key_args(),
        result="R",
    ),
    Function(
        "move_nodes_to_unit_circle_by_key",
        valid=lambda d: (d.lw, d.nodes, 0, 1, "radial", d.frm, d.to, 2.0),
        failing=lambda d: (d.lw, d.nodes, 1, 1, "equal", d.frm, d.to, 2.0),
        args=s.move_by_key_args(),
        result="moved",
    ),
    Function(
        "jov_svd",
        valid=lambda d: (centred(d.points),),
        failing=lambda d: (d.nan_points(),),
        args=s.svd_args(),
        result="rotation",
    ),
    Function(
        "deflate",
        valid=lambda d: (d.points, d.axes[:, 0].copy()),
        failing=lambda d: (d.points, np.ones(DIMS + 1)),
        args=s.deflate_args(),
        result="R",
    ),
    Function(
        "orthogonal_svd",
        valid=lambda d: (centred(d.points), d.rng.normal(size=(DIMS, 2)), ["A", "B"]),
        failing=lambda d: (d.points, np.ones((DIMS, 2)), ["A"]),
        args=s.named_axes_args(),
        result="rotation",
    ),
    Function(
        "complete_rotation",
        valid=lambda d: (centred(d.points), d.axes, ["GMR1", "GMR2"]),
        failing=lambda d: (d.points, np.ones((DIMS + 1, 1)), ["A"]),
        args=s.named_axes_args(),
        result="rotation",
    ),
    Function(
        "means_rotation",
        valid=means_rotation_call,
        failing=lambda d: (d.points, [(list(range(5)), [d.units + 3])]),
        args=s.means_rotation_args(),
        result="rotation",
    ),
    Function(
        "generalized_means_rotation",
        valid=gmr_call,
        failing=gmr_one_group,
        args=s.gmr_args(),
        result="rotation",
    ),
    Function(
        "ccd_window",
        valid=ccd_call,
        failing=lambda d: ([d.points, d.points, [[1.0, 2.0]]], 10, 5),
        args=s.ccd_args(),
        result="window",
    ),
    Function(
        "accumulate_stanza",
        valid=lambda d: (d.codes, 3, 1, True, d.seed % 2 == 1),
        failing=lambda d: (d.codes, -2, 0, True, False),
        args=s.stanza_args(),
        result="R",
    ),
]

FUNCTIONS = {f.name: f for f in REGISTRY}
NAMES = [f.name for f in REGISTRY]


def valid_call(name, seed=0, scale=1):
    return FUNCTIONS[name].valid(Data(seed, scale))


def failing_call(name, seed=0):
    failing = FUNCTIONS[name].failing
    return None if failing is None else failing(Data(seed))


# Parameter kinds by the type the signature names.
KINDS = [
    (r"ndarray\[.*shape=\(\*, \*\)", "M"),
    (r"ndarray\[.*shape=\(\*\)", "Vec"),
    (r"collections\.abc\.Sequence\[int\]", "SI"),
    (r"collections\.abc\.Sequence\[str\]", "SS"),
    (r"(int|float|bool|str|list)$", None),
]


def split_top_level(text):
    """The comma-separated items of text, ignoring commas inside brackets."""
    items, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            items.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        items.append(text[start:].strip())
    return items


def parameters(name):
    """[(name, kind, has_default)] for each parameter of the function, read
    from its signature. Kinds: M, Vec, int, float, bool, str, SI (a
    sequence of int), SS (a sequence of str), list."""
    signature = getattr(_libjov, name).__nb_signature__[0][0]
    inner = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    result = []
    for item in split_top_level(inner):
        pname, rest = item.split(":", 1)
        annotation, _, default = rest.partition(" = ")
        annotation = annotation.strip()
        for pattern, kind in KINDS:
            if re.match(pattern, annotation):
                result.append((pname.strip(), kind or annotation, bool(default)))
                break
        else:
            raise ValueError(f"{name}: no kind for parameter type {annotation!r}")
    return result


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
            if not (
                isinstance(y, np.ndarray)
                and x.dtype == y.dtype
                and np.array_equal(x, y, equal_nan=x.dtype.kind == "f")
            ):
                return False
        elif x != y:
            return False
    return True
