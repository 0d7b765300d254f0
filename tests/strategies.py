"""How the property test draws arguments, and its model of what the module's
conversions accept.

The building blocks each take hypothesis's `draw` and return one argument
value: shapes with zero extents, other dtypes and memory orders, NaN,
infinities, huge and tiny values, negative, huge and out-of-range indices,
mismatched shapes. The `*_args` strategies draw the arguments of one
function; tests/calls.py names which function each belongs to. Sizes stay
small; integers that set an allocation size get huge values only while a
memory ceiling turns an oversized allocation into MemoryError (not under the
address sanitizer).

JUNK holds, per parameter kind, objects that no parameter of that kind
accepts; `accepts(kind, value)` says whether the binding's conversion takes
a value for a parameter of a kind.
"""

import math

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from conftest import UNDER_ASAN

I32_MIN, I32_MAX = -(2**31), 2**31 - 1
ABSURD = [I32_MIN, I32_MIN + 1, -1, I32_MAX]
# Counts that size an allocation: beyond the negative ones, only with the
# memory ceiling in place.
ALLOC = [I32_MIN, -1] + ([] if UNDER_ASAN else [I32_MAX, 2**30])
SPECIAL = [
    math.nan,
    math.inf,
    -math.inf,
    1e308,
    -1e308,
    1e154,
    -1e154,
    5e-324,
    -5e-324,
    1e-300,
    0.0,
    -0.0,
    2.0**53 + 1,
]
MODES = ["equal", "radial"] * 3 + ["Equal", "equal ", "", "radial\0", "équal", "RADIAL"]


# Building blocks: each takes `draw` and returns one argument value.


def size(draw, top=6, low=0):
    """A small extent; with low > 0, now and then still 0."""
    if low and draw(st.integers(0, 9)) == 5:
        return 0
    return draw(st.integers(low, top))


def near(draw, n):
    """Mostly n itself; now and then another small size."""
    return n if draw(st.integers(0, 9)) < 8 else draw(st.integers(0, max(8, n + 2)))


def values(draw, shape, kind):
    n = int(np.prod(shape))
    if kind == "counts":
        return draw(hnp.arrays(np.float64, shape, elements=st.integers(0, 3).map(float)))
    if kind == "labels":
        elements = st.one_of(
            st.integers(0, 3).map(float), st.sampled_from([-1.0, 2.9, math.nan, 1e308])
        )
        return draw(hnp.arrays(np.float64, shape, elements=elements))
    if kind == "constant":
        return np.full(shape, draw(st.sampled_from([0.0, 1.0, -2.5] + SPECIAL)))
    if kind == "special" and n:
        elements = st.one_of(st.floats(-5, 5), st.sampled_from(SPECIAL))
        return draw(hnp.arrays(np.float64, shape, elements=elements))
    return draw(hnp.arrays(np.float64, shape, elements=st.floats(-5, 5)))


def misaligned(a):
    """a's values at an address that is no multiple of 8, as an array made
    from a byte buffer or unpickled may be."""
    buffer = np.zeros(a.nbytes + 1, np.uint8)
    m = buffer[1:].view(a.dtype).reshape(a.shape)
    m[...] = a
    return m


def array(draw, shape, kind=None):
    """A float array of `shape`, in some dtype and memory layout."""
    kind = kind or draw(st.sampled_from(["reals", "reals", "counts", "constant", "special"]))
    a = values(draw, shape, kind)
    integral = kind == "counts"
    dtypes = ["<f8"] * 5 + ["<f4", "<f2"] + (["<i8", "<i4", "|u1", "|b1"] if integral else [])
    with np.errstate(all="ignore"):
        a = a.astype(draw(st.sampled_from(dtypes)))
    layout = draw(st.sampled_from(["C"] * 5 + ["F", "strided", "reversed", "misaligned"]))
    if layout == "misaligned":
        return misaligned(a)
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "strided":
        big = np.zeros(tuple(2 * s for s in a.shape), a.dtype)
        view = big[tuple(slice(None, None, 2) for _ in a.shape)]
        view[...] = a
        return view
    if layout == "reversed":
        flipped = tuple(slice(None, None, -1) for _ in a.shape)
        return a[flipped].copy()[flipped]
    return a


def M(draw, rows, cols, kind=None):
    return array(draw, (rows, cols), kind)


def Vec(draw, n, kind=None):
    return array(draw, (n,), kind)


def Int(draw, lo, hi, extremes=ABSURD):
    v = (
        draw(st.integers(lo, hi))
        if draw(st.integers(0, 9)) < 8
        else draw(st.sampled_from(extremes))
    )
    form = draw(st.sampled_from(["int"] * 6 + ["numpy", "bool"]))
    if form == "numpy":
        return np.int64(v)
    if form == "bool" and v in (0, 1):
        return bool(v)
    return v


def Plane(draw, n_dims):
    """dim_x, dim_y: mostly two different columns of the nodes."""
    if draw(st.integers(0, 9)) < 8 and n_dims >= 2:
        x = draw(st.integers(0, n_dims - 1))
        return x, (x + draw(st.integers(1, n_dims - 1))) % n_dims
    return Int(draw, -1, n_dims + 1), Int(draw, -1, n_dims + 1)


def Count(draw, n, extremes=ALLOC):
    """A count that should be n: mostly n, else near it or extreme."""
    return n if draw(st.integers(0, 9)) < 7 else Int(draw, -1, n + 2, extremes)


def Float(draw, lo, hi):
    v = draw(st.floats(lo, hi)) if draw(st.integers(0, 9)) < 7 else draw(st.sampled_from(SPECIAL))
    form = draw(st.sampled_from(["float"] * 6 + ["numpy", "int"]))
    if form == "numpy":
        return np.float64(v)
    if form == "int" and math.isfinite(v):
        return int(v)
    return v


def Bool(draw):
    return draw(st.booleans())


def Mode(draw):
    return draw(st.sampled_from(MODES))


def container(draw, items):
    form = draw(st.sampled_from(["list"] * 4 + ["tuple", "numpy"]))
    if form == "tuple":
        return tuple(items)
    if form == "numpy" and all(isinstance(v, int) and -(2**63) <= v < 2**63 for v in items):
        return np.array(items, dtype=np.int64)
    return list(items)


def IntList(draw, length, lo, hi):
    """Indices in lo..hi, now and then with a negative, huge or too-large one."""
    items = [draw(st.integers(lo, max(lo, hi))) for _ in range(length)]
    if items and draw(st.integers(0, 4)) == 3:
        i = draw(st.integers(0, len(items) - 1))
        items[i] = draw(st.sampled_from([-1, hi + 1, hi + 5, I32_MAX, I32_MIN]))
    return container(draw, items)


def StrList(draw, length):
    return [draw(st.sampled_from(["A", "GMR1", "SVD2", "", "é", "x" * 40])) for _ in range(length)]


def undirected_pairs(n, diagonal=False):
    pairs = [(a, b) for b in range(n) for a in range(b + diagonal)]
    return [a for a, _ in pairs], [b for _, b in pairs]


def Key(draw, n_codes):
    """(from_, to): a connection layout of n_codes codes or a random one,
    sometimes with a bad entry or lists of different lengths."""
    layout = draw(st.sampled_from(["undirected", "directed", "diagonal", "random"]))
    if layout == "undirected":
        frm, to = undirected_pairs(n_codes)
    elif layout == "diagonal":
        frm, to = undirected_pairs(n_codes, diagonal=True)
    elif layout == "directed":
        frm = [k % n_codes for k in range(n_codes * n_codes)]
        to = [k // n_codes for k in range(n_codes * n_codes)]
    else:
        m = size(draw, 8)
        frm = [draw(st.integers(0, max(n_codes - 1, 0))) for _ in range(m)]
        to = [draw(st.integers(0, max(n_codes - 1, 0))) for _ in range(m)]
    roll = draw(st.integers(0, 9))
    if roll == 5 and frm:
        which = draw(st.sampled_from([frm, to]))
        which[draw(st.integers(0, len(which) - 1))] = draw(
            st.sampled_from([-1, n_codes, n_codes + 4, I32_MAX, I32_MIN])
        )
    elif roll == 6:
        draw(st.sampled_from([frm, to])).append(0)
    return container(draw, frm), container(draw, to)


def Group(draw, n_units, from_end):
    """Row indices of one group; the second group of a pair counts from the
    last row, so that the simplest pair has two different means."""
    top = max(n_units - 1, 0)
    length = draw(st.integers(1, 5)) if draw(st.integers(0, 19)) != 5 else 0
    items = [abs(from_end * top - draw(st.integers(0, top))) for _ in range(length)]
    roll = draw(st.integers(0, 9))
    if roll == 5 and draw(st.booleans()):
        items.append(draw(st.sampled_from([-1, n_units, 2**63 - 1, 2**64, 1.5, "a", None])))
    elif roll == 6:
        return range(n_units)
    return container(draw, items)


def Pairs(draw, n_units):
    """group_pairs: a list of (a, b) index sequences, sometimes malformed."""
    pairs = []
    for _ in range(draw(st.integers(1, 3)) if draw(st.integers(0, 9)) != 5 else 0):
        pair = [Group(draw, n_units, 0), Group(draw, n_units, 1)]
        roll = draw(st.integers(0, 29))
        if roll == 5:
            pair.append(Group(draw, n_units, 0))
        elif roll == 6:
            pair = pair[:1]
        elif roll == 7:
            pair = draw(st.sampled_from([None, 3, 1.5]))
        pairs.append(tuple(pair) if draw(st.booleans()) and isinstance(pair, list) else pair)
    return pairs


def Conversations(draw):
    p = size(draw, 3)
    items = []
    for _ in range(draw(st.integers(0, 4))):
        if draw(st.integers(0, 9)) == 5:
            items.append(
                draw(st.sampled_from([None, [[1.0, 2.0]], np.zeros(3), np.zeros((2, 2), complex)]))
            )
        else:
            items.append(M(draw, size(draw, 30), near(draw, p)))
    return items


def choose2(n):
    return n * (n - 1) // 2


# How each function's arguments are drawn.


@st.composite
def correlation_args(draw):
    n, d = size(draw, 8), size(draw, 4)
    return (M(draw, n, d), M(draw, near(draw, n), near(draw, d)), Float(draw, -1.5, 1.5))


@st.composite
def positions_args(draw):
    c, u, d = size(draw), size(draw, 8), size(draw, 4)
    return (
        M(draw, u, near(draw, choose2(c))),
        M(draw, near(draw, u), near(draw, d)),
        Int(draw, -1, d + 1, ALLOC),
    )


@st.composite
def directed_positions_args(draw, paired=False):
    c, u, d = size(draw, 4), size(draw, 8), size(draw, 4)
    if paired and draw(st.integers(0, 3)):
        u += u % 2
    # Without rows the paired fit solves one empty system per dimension
    # whatever the points are, so a huge count there takes minutes.
    extremes = [I32_MIN, -1, 2**16] if paired else ALLOC
    return (
        M(draw, u, near(draw, c * c)),
        M(draw, near(draw, u), near(draw, d)),
        Int(draw, -1, d + 1, extremes),
        Float(draw, -1, 3),
    )


@st.composite
def move_nodes_args(draw):
    c, u, d, directed = size(draw, 5), size(draw, 8), size(draw, 4, low=2), Bool(draw)
    cols = c * c if directed else choose2(c)
    return (
        M(draw, u, near(draw, cols)),
        M(draw, near(draw, c), d),
        *Plane(draw, d),
        Mode(draw),
        directed,
        Float(draw, -1, 3),
    )


@st.composite
def undirected_key_args(draw):
    extremes = ABSURD + ([] if UNDER_ASAN else [46340, 46341, 46342, 65536])
    return (Int(draw, 0, 60, extremes), Bool(draw))


@st.composite
def directed_key_args(draw):
    extremes = ABSURD + ([] if UNDER_ASAN else [46341, 65535, 65536])
    return (Int(draw, 0, 40, extremes),)


@st.composite
def node_weights_args(draw):
    c, u = size(draw, 5), size(draw, 8)
    frm, to = Key(draw, c)
    return (M(draw, u, near(draw, len(frm))), frm, to, Count(draw, c), Float(draw, -1, 3))


@st.composite
def positions_by_key_args(draw):
    c, u, d = size(draw, 5), size(draw, 8), size(draw, 4)
    frm, to = Key(draw, c)
    return (
        M(draw, u, near(draw, len(frm))),
        M(draw, near(draw, u), near(draw, d)),
        Int(draw, -1, d + 1, ALLOC),
        frm,
        to,
        Count(draw, c),
        Float(draw, -1, 3),
    )


@st.composite
def centroids_by_key_args(draw):
    c, u, d = size(draw, 5), size(draw, 8), size(draw, 4)
    frm, to = Key(draw, c)
    return (
        M(draw, u, near(draw, len(frm))),
        M(draw, near(draw, c), d),
        frm,
        to,
        Float(draw, -1, 3),
    )


@st.composite
def move_by_key_args(draw):
    c, u, d = size(draw, 5), size(draw, 8), size(draw, 4, low=2)
    frm, to = Key(draw, c)
    return (
        M(draw, u, near(draw, len(frm))),
        M(draw, near(draw, c), d),
        *Plane(draw, d),
        Mode(draw),
        frm,
        to,
        Float(draw, -1, 3),
    )


@st.composite
def svd_args(draw):
    return (M(draw, size(draw, 8), size(draw, 5)),)


@st.composite
def deflate_args(draw):
    n, p = size(draw, 8), size(draw, 5)
    return (M(draw, n, p), Vec(draw, near(draw, p)))


@st.composite
def named_axes_args(draw):
    n, p, k = size(draw, 8), size(draw, 5), size(draw, 3)
    axes = M(draw, near(draw, p), k)
    if draw(st.booleans()) and axes.dtype.kind == "f" and axes.size:
        with np.errstate(all="ignore"):
            axes = axes / np.linalg.norm(axes.astype(float), axis=0)
    return (M(draw, n, p), axes, StrList(draw, near(draw, k)))


@st.composite
def means_rotation_args(draw):
    n, p = size(draw, 8), size(draw, 4)
    return (M(draw, n, p), Pairs(draw, n))


@st.composite
def gmr_args(draw):
    u, d = size(draw, 12, low=3), size(draw, 4, low=2)

    def axis_args(rows):
        p = size(draw, 4, low=1)
        categorical = Bool(draw)
        target = Vec(draw, near(draw, rows), "labels" if categorical else None)
        cols = IntList(draw, near(draw, draw(st.integers(1, max(p, 1)))), 0, p - 1)
        groups = Int(draw, 2, 5, ABSURD + [0, 1])
        return [M(draw, near(draw, rows), p), target, cols, categorical, groups]

    x = axis_args(u)
    subset = [] if draw(st.booleans()) else IntList(draw, size(draw, 6), 0, u - 1)
    has_y = Bool(draw)
    if has_y or draw(st.integers(0, 3)) == 2:
        y = axis_args(u)
    else:
        y = [np.empty((0, 0)), np.empty(0), [], False, 0]
    n_lambda = Int(draw, 1, 8, [0] + ALLOC)
    return (
        M(draw, u, d),
        *x,
        subset,
        has_y,
        *y,
        n_lambda,
        Int(draw, -1, 8),
        Float(draw, 0.001, 0.5),
    )


@st.composite
def ccd_args(draw):
    return (Conversations(draw), Int(draw, -2, 25, ALLOC), Int(draw, -3, 12))


@st.composite
def stanza_args(draw):
    extremes = ABSURD + [I32_MAX - 1]
    return (
        M(draw, size(draw, 12), size(draw, 7), draw(st.sampled_from(["counts", None]))),
        Int(draw, -1, 14, extremes),
        Int(draw, -1, 14, extremes),
        Bool(draw),
        Bool(draw),
    )


# Objects that a parameter of each kind does not accept.
JUNK = {
    "M": [
        lambda: None,
        lambda: [[1.0, 2.0]],
        lambda: 1.0,
        lambda: "ab",
        lambda: np.zeros(3),
        lambda: np.zeros((1, 1, 1)),
        lambda: np.zeros((2, 2), complex),
        lambda: np.array([["a"]]),
        lambda: np.ones((2, 2), np.longdouble),
    ],
    "Vec": [
        lambda: None,
        lambda: [1.0],
        lambda: 1.0,
        lambda: np.zeros((2, 2)),
        lambda: np.zeros(2, complex),
    ],
    "int": [
        lambda: None,
        lambda: 1.0,
        lambda: 2**31,
        lambda: -(2**31) - 1,
        lambda: 10**30,
        lambda: "1",
        lambda: np.float64(1.0),
        lambda: np.bool_(True),
        lambda: [1],
    ],
    "float": [lambda: None, lambda: "1.0", lambda: [1.0], lambda: 1j, lambda: 10**400],
    "bool": [lambda: None, lambda: 0, lambda: 1, lambda: np.bool_(True), lambda: "True"],
    "str": [lambda: None, lambda: 1, lambda: b"equal", lambda: "\ud800", lambda: ["equal"]],
    "SI": [
        lambda: None,
        lambda: "01",
        lambda: b"01",
        lambda: [1.5],
        lambda: [2**31],
        lambda: [None],
        lambda: 3,
        lambda: {0: 1},
        lambda: np.array([1.5]),
    ],
    "SS": [lambda: None, lambda: "abc", lambda: [1], lambda: [b"x"], lambda: ["\ud800"]],
    "list": [lambda: None, lambda: (), lambda: "x", lambda: np.zeros((2, 2)), lambda: {}],
}


def accepts(kind, v):
    """Whether the binding's conversion takes v for a parameter of `kind`."""
    if kind in ("M", "Vec"):
        return (
            isinstance(v, np.ndarray)
            and v.ndim == (2 if kind == "M" else 1)
            and v.dtype.kind in "fiub"
            and v.dtype.itemsize <= 8
        )
    if kind == "int":
        return (
            isinstance(v, (int, np.integer))
            and not isinstance(v, np.bool_)
            and I32_MIN <= int(v) <= I32_MAX
        )
    if kind == "float":
        return isinstance(v, (float, np.floating)) or (
            isinstance(v, (int, np.integer)) and not isinstance(v, np.bool_) and abs(v) < 1e300
        )
    if kind == "bool":
        return v is True or v is False
    if kind == "str":
        return isinstance(v, str) and v.encode("utf-8", "surrogatepass") == v.encode(
            "utf-8", "replace"
        )
    if kind in ("SI", "SS"):
        item = "int" if kind == "SI" else "str"
        return (
            isinstance(v, (list, tuple))
            or (kind == "SI" and isinstance(v, np.ndarray) and v.ndim == 1)
        ) and all(accepts(item, x) for x in v)
    if kind == "list":
        return isinstance(v, list)
    raise KeyError(kind)
