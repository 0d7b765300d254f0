from fractions import Fraction

import numpy as np
import pytest

import _libjov
from jov.accumulate import UNBOUNDED  # a window reaching the first or the last row

THREE = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)
FOUR = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]], dtype=float)


def accumulate(codes, window_back=1, window_forward=0, binary=False, ordered=False):
    return _libjov.accumulate_stanza(codes, window_back, window_forward, binary, ordered)


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    assert np.array_equal(actual.view(np.int64), expected.view(np.int64))


def window(r, rows, window_back, window_forward):
    """First and last row of row r's window."""
    if window_back == 0:
        first = r
    elif window_back == UNBOUNDED:
        first = 0
    else:
        first = max(0, r - window_back + 1)
    if window_forward == UNBOUNDED or r >= rows - window_forward:
        last = rows - 1
    else:
        last = r + window_forward
    return first, last


def oracle(codes, window_back, window_forward, binary, ordered):
    """Connection weights counted from their definition, slowly.

    Undirected: for a pair of codes a < b, every ordered pair of lines (u, v)
    of the window adds codes[u, a] * codes[v, b], except pairs of lines that
    lie both in the prior block or both in the following block (u == v
    included). The following block is the window's lines after r; the prior
    block is its lines before r, except that where the window is cut at the
    last line it holds only the first (last - first) - window_forward of
    them. Ordered: every window line u before r adds codes[u, i] * codes[r, j]
    to ground i -> response j, and line r adds half of codes[r, i] *
    codes[r, j] to both directions of every pair i != j.

    Integer codes are counted exactly (Python integers and fractions);
    others in floating point."""
    rows, n = codes.shape
    exact = bool(np.all(np.isfinite(codes))) and bool(np.all(codes == np.round(codes)))
    c = [[int(x) if exact else float(x) for x in row] for row in codes.tolist()]
    half = Fraction(1, 2) if exact else 0.5
    if ordered:
        out = np.zeros((rows, n * n))
        for r in range(rows):
            first, _ = window(r, rows, window_back, 0)
            for j in range(n):
                for i in range(n):
                    w = sum(c[u][i] * c[r][j] for u in range(first, r))
                    if i != j:
                        w += half * c[r][i] * c[r][j]
                    out[r, j * n + i] = float(w)
    else:
        pairs = [(a, b) for b in range(n) for a in range(b)]
        out = np.zeros((rows, len(pairs)))
        for r in range(rows):
            first, last = window(r, rows, window_back, window_forward)
            prior_end = first + min(r - first, (last - first) - window_forward)
            prior = set(range(first, prior_end)) if window_back > 1 else set()
            following = set(range(r + 1, last + 1)) if window_forward >= 1 else set()
            lines = range(first, last + 1)
            for k, (a, b) in enumerate(pairs):
                out[r, k] = float(
                    sum(
                        c[u][a] * c[v][b]
                        for u in lines
                        for v in lines
                        if not ({u, v} <= prior or {u, v} <= following)
                    )
                )
    if binary:
        out[out > 0] = 1.0
    return out


@pytest.mark.parametrize(
    "codes, window_back, window_forward, ordered, expected",
    [
        (THREE, 1, 0, False, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
        (THREE, 2, 0, False, [[1, 0, 0], [1, 1, 2], [1, 2, 1]]),
        (
            THREE,
            2,
            0,
            True,
            [
                [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0],
                [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0],
                [0, 1, 1.5, 0, 0, 0, 0.5, 1, 1],
            ],
        ),
        (FOUR, 2, 1, False, [[1, 0, 0], [1, 1, 1], [1, 1, 2], [1, 1, 1]]),
        # The last row's window is cut at the end, so its prior block is short.
        (FOUR, 3, 2, False, [[1, 1, 0], [3, 1, 1], [3, 2, 2], [2, 1, 2]]),
        (FOUR, UNBOUNDED, 0, False, [[0, 0, 0], [1, 0, 0], [0, 1, 1], [3, 1, 1]]),
    ],
)
def test_worked_examples(codes, window_back, window_forward, ordered, expected):
    out = accumulate(codes, window_back, window_forward, False, ordered)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))
    np.testing.assert_array_equal(
        oracle(codes, window_back, window_forward, False, ordered), np.array(expected, dtype=float)
    )
    np.testing.assert_array_equal(
        accumulate(codes, window_back, window_forward, True, ordered),
        (out > 0).astype(float),
    )


def test_defaults():
    codes = np.random.default_rng(3).integers(0, 3, size=(6, 4)).astype(float)
    np.testing.assert_array_equal(
        _libjov.accumulate_stanza(codes), _libjov.accumulate_stanza(codes, 1, 0, True, False)
    )


@pytest.mark.parametrize(
    "rows, n, ordered, shape",
    [
        (0, 3, False, (0, 3)),
        (0, 3, True, (0, 9)),
        (4, 0, False, (4, 0)),
        (4, 0, True, (4, 0)),
        (4, 1, False, (4, 0)),
        (4, 1, True, (4, 1)),
        # Column counts past the 32-bit range.
        (0, 46342, False, (0, 1073767311)),
        (0, 65536, True, (0, 4294967296)),
    ],
)
def test_shapes(rows, n, ordered, shape):
    assert accumulate(np.ones((rows, n)), 2, 1, True, ordered).shape == shape


@pytest.mark.parametrize("ordered", [False, True])
def test_column_count_beyond_64_bits_fails(ordered):
    with pytest.raises(ValueError) as info:
        accumulate(np.zeros((0, 2**33)), ordered=ordered)
    assert str(info.value) == (
        "accumulate_stanza: 8589934592 codes give more connection columns than can be counted"
    )


def test_single_code_ordered_is_ground_times_response():
    codes = np.array([[2.0], [3.0], [1.0]])
    np.testing.assert_array_equal(accumulate(codes, 2, ordered=True), [[0], [6], [3]])


@pytest.mark.parametrize("window_back", [0, 1])
def test_window_of_the_row_alone(window_back):
    codes = np.random.default_rng(5).integers(-1, 4, size=(7, 4)).astype(float)
    a, b = np.triu_indices(4, 1)
    order = np.lexsort((a, b))
    own = codes[:, a[order]] * codes[:, b[order]]
    np.testing.assert_array_equal(accumulate(codes, window_back), own)
    half = 0.5 * codes[:, None, :] * codes[:, :, None]  # [r, j, i] = f_i f_j / 2
    half[:, np.arange(4), np.arange(4)] = 0.0
    np.testing.assert_array_equal(accumulate(codes, window_back, ordered=True), half.reshape(7, 16))


@pytest.mark.parametrize("window_forward", [1, 3, UNBOUNDED])
def test_ordered_ignores_window_forward(window_forward):
    codes = np.random.default_rng(8).integers(0, 3, size=(9, 3)).astype(float)
    np.testing.assert_array_equal(
        accumulate(codes, 3, window_forward, ordered=True), accumulate(codes, 3, 0, ordered=True)
    )


def test_binary_clamp_leaves_negatives_and_nan():
    codes = np.array([[1.0, -1.0, 0.0], [np.nan, 0.0, 1.0], [2.0, 3.0, 0.5]])
    np.testing.assert_array_equal(
        accumulate(codes, binary=True), [[-1, 0, 0], [np.nan, np.nan, 0], [1, 1, 1]]
    )


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize(
    "window_back, window_forward, message",
    [
        (-1, 0, "accumulate_stanza: window_back must be >= 0"),
        (2, -1, "accumulate_stanza: window_forward must be >= 0"),
        (-2147483648, -1, "accumulate_stanza: window_back must be >= 0"),
    ],
)
def test_negative_windows_rejected(window_back, window_forward, message, ordered):
    with pytest.raises(ValueError) as info:
        accumulate(THREE, window_back, window_forward, ordered=ordered)
    assert str(info.value) == message


WINDOWS = [
    (0, 0),
    (1, 2),
    (2, 0),
    (3, 1),
    (5, 3),
    (4, 20),
    (UNBOUNDED, 0),
    (UNBOUNDED, 2),
    (2, UNBOUNDED),
    (UNBOUNDED, UNBOUNDED),
]


@pytest.fixture(scope="module")
def integer_codes():
    return np.random.default_rng(11).integers(-2, 4, size=(13, 4)).astype(float)


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
def test_matches_oracle(integer_codes, window_back, window_forward, ordered, binary):
    # Integer codes are summed exactly by both (up to the sign of zero);
    # other codes agree to rounding.
    np.testing.assert_array_equal(
        accumulate(integer_codes, window_back, window_forward, binary, ordered),
        oracle(integer_codes, window_back, window_forward, binary, ordered),
    )
    fractional = np.random.default_rng(12).normal(size=(13, 4))
    np.testing.assert_allclose(
        accumulate(fractional, window_back, window_forward, binary, ordered),
        oracle(fractional, window_back, window_forward, binary, ordered),
        rtol=1e-13,
        atol=1e-13,
    )


@pytest.mark.parametrize("n", [5, 6, 9])
@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
def test_rows_of_many_codes_match_oracle(n, window_back, window_forward):
    # Undirected rows of more than four codes are written several pairs at a
    # time where the processor can. Integer codes take the running sums;
    # quarters (exact in every sum and product) with a NaN take the fresh
    # sums and reach the clamp with NaN and negative values.
    rng = np.random.default_rng(n)
    integers = rng.integers(-1, 4, size=(11, n)).astype(float)
    quarters = rng.integers(-4, 9, size=(11, n)) / 4
    quarters[4, n - 1] = np.nan
    for codes in (integers, quarters):
        for binary in (False, True):
            np.testing.assert_array_equal(
                accumulate(codes, window_back, window_forward, binary),
                oracle(codes, window_back, window_forward, binary, False),
            )


@pytest.mark.parametrize("seed", range(12))
def test_random_windows_match_oracle(seed):
    rng = np.random.default_rng(100 + seed)
    rows, n = rng.integers(0, 9), rng.integers(0, 5)
    codes = rng.integers(-1, 3, size=(rows, n)).astype(float)
    window_back = int(rng.choice([0, 1, 2, 3, 5, UNBOUNDED]))
    window_forward = int(rng.choice([0, 1, 2, 4, UNBOUNDED]))
    for ordered in (False, True):
        for binary in (False, True):
            np.testing.assert_array_equal(
                accumulate(codes, window_back, window_forward, binary, ordered),
                oracle(codes, window_back, window_forward, binary, ordered),
            )


def test_window_sums_add_even_and_odd_rows_apart():
    # Rows 0 and 2 of the ground add to 2, which 1e16 then keeps; added in
    # row order, each 1 would be lost to rounding against 1e16.
    codes = np.array([[1.0], [1e16], [1.0], [1.0]])
    assert accumulate(codes, 4, ordered=True)[3, 0] == 1e16 + 2


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
def test_running_sums_match_fresh_sums(integer_codes, window_back, window_forward, ordered, binary):
    # Integer codes take their window sums from running sums; one non-integer
    # value anywhere sends the same codes down the afresh path. A non-integer
    # code appended last leaves the other codes' columns as they were.
    n = integer_codes.shape[1]
    widened = np.hstack([integer_codes, np.full((len(integer_codes), 1), 0.5)])
    running = accumulate(integer_codes, window_back, window_forward, binary, ordered)
    fresh = accumulate(widened, window_back, window_forward, binary, ordered)
    if ordered:
        k = np.arange(n)
        fresh = fresh[:, (k[:, None] * (n + 1) + k[None, :]).ravel()]
    else:
        fresh = fresh[:, : n * (n - 1) // 2]
    assert_same_bits(running, fresh)


def test_integers_beyond_exact_sums_are_added_afresh():
    # Running sums of this column lose the 1 after 2^53; sums of the rows
    # themselves, even and odd positions apart, do not: the result is the
    # one of the same codes sent down the afresh path by a column of 0.5,
    # and the definition's up to the rounding of its products.
    big = 2.0**53
    codes = np.array([[big, 1], [1, 1], [-big, 1], [1, 1], [0, 1]])
    widened = np.hstack([codes, np.full((len(codes), 1), 0.5)])
    for ordered, shared in ((False, [0]), (True, [0, 1, 3, 4])):
        out = accumulate(codes, 3, 1, False, ordered)
        assert_same_bits(out, accumulate(widened, 3, 1, False, ordered)[:, shared])
        np.testing.assert_allclose(out, oracle(codes, 3, 1, False, ordered), rtol=1e-15)


@pytest.mark.parametrize("ordered", [False, True])
def test_rows_without_codes_answer_without_visiting_the_rows(ordered):
    # 2^34 rows of no codes hold no element: the result has no element either.
    result = _libjov.accumulate_stanza(np.zeros((2**34, 0)), 4, 0, True, ordered)
    assert result.shape == (2**34, 0) and result.dtype == np.float64


def test_a_long_accumulation_is_interrupted_by_sigint():
    # Non-integer codes take the afresh sums over a wide window: seconds of work.
    from child_process import assert_interruptible

    assert_interruptible(
        "c = rng.uniform(size=(20000, 10))", "_libjov.accumulate_stanza(c, window_back=8000)"
    )
