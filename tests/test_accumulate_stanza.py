import numpy as np
import pytest

import _libjov

BIG = 2147483647  # unbounded window

THREE = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)
FOUR = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]], dtype=float)


def accumulate(codes, window_back=1, window_forward=0, binary=False, ordered=False):
    return _libjov.accumulate_stanza(codes, window_back, window_forward, binary, ordered)


def assert_same_bits(actual, expected):
    assert actual.shape == expected.shape
    assert np.array_equal(actual.view(np.int64), expected.view(np.int64))


def block_sums(codes, first, count):
    """Column sums of `count` rows from `first`, added as the module adds them:
    rows at even and odd positions of the block apart, then the two parts."""
    sums = []
    for column in codes[first:first + count].T.tolist():
        even = odd = 0.0
        for k, x in enumerate(column):
            if k % 2 == 0:
                even += x
            else:
                odd += x
        sums.append(even + odd)
    return sums


def reference(codes, window_back, window_forward, binary, ordered):
    """Every window's sums taken afresh, row by row, from the window rules."""
    rows, n = codes.shape

    def start(r):
        if window_back == 0:
            return r
        if window_back == BIG:
            return 0
        return max(0, r - window_back + 1)

    if ordered:
        out = np.zeros((rows, n * n))
        for r in range(rows):
            s = start(r)
            g = block_sums(codes, s, r - s) if r > s else [0.0] * n
            f = codes[r].tolist()
            for j in range(n):
                for i in range(n):
                    out[r, j * n + i] = g[i] * f[i] if i == j else g[i] * f[j] + 0.5 * f[i] * f[j]
    else:
        pairs = [(a, b) for b in range(n) for a in range(b)]
        out = np.zeros((rows, len(pairs)))
        for r in range(rows):
            s = start(r)
            if window_forward == BIG:
                e = rows - 1
            else:
                e = r + max(0, window_forward) if r < rows - window_forward else rows - 1
            whole = block_sums(codes, s, e - s + 1)
            h = (e - s) - window_forward
            prior = block_sums(codes, s, h) if r > 0 and window_back > 1 and h >= 1 else None
            t = e - r
            following = block_sums(codes, r + 1, t) if window_forward >= 1 and t >= 1 else None
            for k, (a, b) in enumerate(pairs):
                y = whole[a] * whole[b]
                if prior is not None:
                    y -= prior[a] * prior[b]
                if following is not None:
                    y -= following[a] * following[b]
                out[r, k] = y
    if binary:
        out[out > 0] = 1.0
    return out


@pytest.mark.parametrize(
    "codes, window_back, window_forward, ordered, expected",
    [
        (THREE, 1, 0, False, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
        (THREE, 2, 0, False, [[1, 0, 0], [1, 1, 2], [1, 2, 1]]),
        (
            THREE, 2, 0, True,
            [
                [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0],
                [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0],
                [0, 1, 1.5, 0, 0, 0, 0.5, 1, 1],
            ],
        ),
        (FOUR, 2, 1, False, [[1, 0, 0], [1, 1, 1], [1, 1, 2], [1, 1, 1]]),
        # The last row's window is cut at the end, so its prior block is short.
        (FOUR, 3, 2, False, [[1, 1, 0], [3, 1, 1], [3, 2, 2], [2, 1, 2]]),
        (FOUR, BIG, 0, False, [[0, 0, 0], [1, 0, 0], [0, 1, 1], [3, 1, 1]]),
    ],
)
def test_worked_examples(codes, window_back, window_forward, ordered, expected):
    out = accumulate(codes, window_back, window_forward, False, ordered)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))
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


@pytest.mark.parametrize("window_forward", [1, 3, BIG])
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
    (0, 0), (1, 2), (2, 0), (3, 1), (5, 3), (4, 20),
    (BIG, 0), (BIG, 2), (2, BIG), (BIG, BIG),
]


@pytest.fixture(scope="module")
def integer_codes():
    return np.random.default_rng(11).integers(-2, 4, size=(13, 4)).astype(float)


@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
def test_matches_reference(integer_codes, window_back, window_forward, ordered):
    fractional = np.random.default_rng(12).normal(size=(13, 4))
    for codes in (integer_codes, fractional):
        assert_same_bits(
            accumulate(codes, window_back, window_forward, False, ordered),
            reference(codes, window_back, window_forward, False, ordered),
        )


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
    # themselves, even and odd positions apart, do not.
    big = 2.0**53
    codes = np.array([[big, 1], [1, 1], [-big, 1], [1, 1], [0, 1]])
    for ordered in (False, True):
        assert_same_bits(accumulate(codes, 3, 1, False, ordered), reference(codes, 3, 1, False, ordered))


@pytest.mark.parametrize("ordered", [False, True])
def test_rows_without_codes_answer_without_visiting_the_rows(ordered):
    # 2^34 rows of no codes hold no element: the result has no element either.
    result = _libjov.accumulate_stanza(np.zeros((2**34, 0)), 4, 0, True, ordered)
    assert result.shape == (2**34, 0) and result.dtype == np.float64
