"""ccd_window: pooled lagged covariances of conversations, the peak lag and
the lag by which the coupling has halved."""

import numpy as np
import pytest

import _libjov
from armadillo_messages import ARMA, incompatible
from conftest import raises_exactly

KEYS = [
    "window_size",
    "peak_lag",
    "lag",
    "frob",
    "frob_sq_unbiased",
    "frob_unbiased_signed",
    "total_weight",
]


def oracle(conversations, max_window=20, min_overlap=10):
    """frob, frob_sq_unbiased and total_weight per lag, with NumPy's covariances."""
    lags = max(max_window, 0) + 1
    frob, unbiased, weight = np.full(lags, np.nan), np.full(lags, np.nan), np.zeros(lags)
    p = next(x.shape[1] for x in conversations if x.shape[1])
    for lag in range(lags):
        pooled, total, null = np.zeros((p, p)), 0, 0.0
        for x in conversations:
            m = len(x) - lag
            if m < min_overlap:
                continue
            earlier, later = x[:m], x[lag:]
            pooled += m * np.cov(earlier.T, later.T, bias=True)[:p, p:]
            null += m * np.var(later, axis=0, ddof=1).sum() * np.var(earlier, axis=0, ddof=1).sum()
            total += m
        if total:
            f = np.sum((pooled / total) ** 2)
            frob[lag], unbiased[lag], weight[lag] = np.sqrt(f), f - null / total**2, total
    return frob, unbiased, weight


def check_against_oracle(result, conversations, *args):
    frob, unbiased, weight = oracle(conversations, *args)
    np.testing.assert_allclose(result["frob"], frob, rtol=1e-10)
    np.testing.assert_allclose(
        result["frob_sq_unbiased"], unbiased, rtol=1e-9, atol=1e-12 * np.nanmax(frob) ** 2
    )
    np.testing.assert_array_equal(result["total_weight"], weight)
    signed, g = result["frob_unbiased_signed"], result["frob_sq_unbiased"]
    np.testing.assert_array_equal(np.sign(signed), np.sign(g))
    np.testing.assert_allclose(signed**2, np.abs(g), rtol=1e-14)


def test_25_turn_conversation_takes_part_at_lags_0_to_15():
    x = np.random.default_rng(1).normal(size=(25, 3))
    result = _libjov.ccd_window([x])
    assert list(result) == KEYS
    assert all(type(result[k]) is int for k in KEYS[:2])
    for key in KEYS[2:]:
        assert result[key].dtype == np.float64 and result[key].shape == (21,)
    np.testing.assert_array_equal(result["lag"], np.arange(21.0))
    np.testing.assert_array_equal(result["total_weight"], [25.0 - L for L in range(16)] + [0.0] * 5)
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert np.isfinite(result[key][:16]).all() and np.isnan(result[key][16:]).all()
    check_against_oracle(result, [x])


def _pooled_cases():
    rng = np.random.default_rng(7)
    mixed = [rng.normal(size=(n, 3)) for n in (40, 25, 12, 60)]
    ar = [np.zeros((n, 2)) for n in (80, 50)]
    for x in ar:
        for t in range(1, len(x)):
            x[t] = 0.7 * x[t - 1] + rng.normal(size=2)
    far = [1e6 + rng.normal(size=(30, 2)), -3e5 + rng.normal(size=(45, 2))]
    odd = [ar[0][:41] + rng.normal(size=(41, 2)), rng.normal(size=(43, 2))]
    return [
        pytest.param(mixed, 20, 10, id="lengths-drop-out"),
        pytest.param(ar, 12, 45, id="autoregressive"),
        pytest.param(far, 8, 5, id="far-from-origin"),
        pytest.param(mixed[:2], 30, 2, id="short-overlaps"),
        # Odd lengths, up to a lag with two pairs of turns.
        pytest.param(odd, 39, 1, id="odd-lengths-long-lags"),
    ]


@pytest.mark.parametrize("conversations, max_window, min_overlap", _pooled_cases())
def test_statistics_match_numpy(conversations, max_window, min_overlap):
    result = _libjov.ccd_window(conversations, max_window, min_overlap)
    check_against_oracle(result, conversations, max_window, min_overlap)


def test_elements_convert_like_matrix_arguments():
    x = np.random.default_rng(2).integers(-3, 4, size=(30, 3))
    expected = _libjov.ccd_window([x.astype(float)], 5)
    for element in (x, np.asfortranarray(x.astype(float)), np.repeat(x, 2, axis=1)[:, ::2]):
        result = _libjov.ccd_window([element], 5)
        for key in KEYS[2:]:
            np.testing.assert_array_equal(result[key], expected[key])


def test_same_conversation_twice():
    x = np.random.default_rng(3).normal(size=(40, 2))
    once, twice = _libjov.ccd_window([x], 10), _libjov.ccd_window([x, x], 10)
    np.testing.assert_allclose(twice["frob"], once["frob"], rtol=1e-14)
    np.testing.assert_array_equal(twice["total_weight"], 2 * once["total_weight"])
    null_once = once["frob"] ** 2 - once["frob_sq_unbiased"]
    null_twice = twice["frob"] ** 2 - twice["frob_sq_unbiased"]
    np.testing.assert_allclose(null_twice, null_once / 2, rtol=1e-10)


@pytest.mark.parametrize(
    "conversations", [[], [np.zeros((30, 0)), np.zeros((5, 0))]], ids=["empty", "no-columns"]
)
def test_nothing_to_measure(conversations):
    result = _libjov.ccd_window(conversations)
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    np.testing.assert_array_equal(result["lag"], np.arange(21.0))
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert np.isnan(result[key]).all()
    np.testing.assert_array_equal(result["total_weight"], np.zeros(21))


@pytest.mark.parametrize("max_window", [0, -4])
def test_no_lags_beyond_zero(max_window):
    x = np.random.default_rng(4).normal(size=(30, 2))
    result = _libjov.ccd_window([x], max_window)
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    np.testing.assert_array_equal(result["lag"], [0.0])
    # Lag 0: the row-count-weighted covariance (divisor n) of each conversation.
    assert result["frob"][0] == pytest.approx(np.linalg.norm(np.cov(x.T, bias=True)), rel=1e-13)


def _falling_silent(lengths, p, rng, level=0.0):
    """Conversations whose turns after the first are all `level`."""
    talks = [np.full((n, p), level) for n in lengths]
    for x in talks:
        x[0] = rng.normal(size=p)
    return talks


def _constant_until_the_last(lengths, p, rng):
    talks = [np.full((n, p), 0.3) for n in lengths]
    for x in talks:
        x[-1] = rng.normal(size=p)
    return talks


@pytest.mark.parametrize(
    "make, p, max_window",
    [
        pytest.param(_falling_silent, 3, 20, id="silent"),
        pytest.param(
            lambda lengths, p, rng: _falling_silent(lengths, p, rng, level=0.1),
            3,
            20,
            id="constant-0.1",
        ),
        pytest.param(_constant_until_the_last, 2, 20, id="constant-then-a-turn"),
        # Many variables and lags: summed lag by lag.
        pytest.param(_falling_silent, 300, 50, id="lag-by-lag"),
    ],
)
def test_a_constant_block_gives_exact_zeros_and_no_candidate(make, p, max_window):
    # At every lag >= 1 one block of each conversation (its later turns, or
    # its earlier ones) holds equal turns: its centred turns are 0, and so is
    # the pooled covariance and its bias correction, exactly. Nothing is a
    # candidate for the peak, as the definition has it.
    rng = np.random.default_rng(5)
    lengths = (12, 17, 23, 40, 56) if p < 100 else (60, 57)
    talks = make(lengths, p, rng)
    result = _libjov.ccd_window(talks, max_window, 5)
    _, _, weight = oracle(talks, max_window, 5)
    np.testing.assert_array_equal(result["total_weight"], weight)
    taking_part = slice(1, int(np.flatnonzero(weight).max()) + 1)
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert not result[key][taking_part].any(), key
    assert result["frob"][0] > 0
    assert (result["window_size"], result["peak_lag"]) == (1, 0)


def _trend(turns):
    return np.arange(turns, dtype=float)[:, None] * [1.0, -0.5]


# Eight turns whose bias-corrected curve is 1/24 at lags 3 and 5 exactly,
# negative at 4; the zero conversations add weight and nothing else.
TIE = [np.array([[0.0], [-1], [0], [-1], [0], [0], [1], [0]]), np.zeros((4, 1)), np.zeros((10, 1))]


def test_peak_tie_goes_to_the_earlier_lag_and_a_negative_value_ends_the_window():
    result = _libjov.ccd_window(TIE, 6, 2)
    curve = result["frob_unbiased_signed"]
    assert curve[3] == curve[5] == pytest.approx(1.0 / 24.0, rel=1e-14)
    assert curve[4] < 0 and curve[6] < 0
    assert (result["peak_lag"], result["window_size"]) == (3, 4)


@pytest.mark.parametrize(
    "conversations, max_window, min_overlap, peak, window",
    [
        # A trend barely decays: the window is the last lag.
        ([_trend(300)], 20, 10, 1, 20),
        # The same, with lags past 15 left empty: the last lag with a value.
        ([_trend(300)], 20, 285, 1, 15),
        # Zeros give a curve of exact zeros, NaN a curve of NaN: no candidate.
        ([np.zeros((40, 2))], 20, 10, 0, 1),
        ([np.full((40, 2), np.nan)], 20, 10, 0, 1),
    ],
    ids=["never-halves", "never-halves-nan-tail", "zeros", "nan"],
)
def test_peak_and_window(conversations, max_window, min_overlap, peak, window):
    result = _libjov.ccd_window(conversations, max_window, min_overlap)
    assert (result["peak_lag"], result["window_size"]) == (peak, window)


def test_window_of_a_decaying_coupling():
    rng = np.random.default_rng(5)
    x = np.zeros((400, 2))
    for t in range(1, 400):
        x[t] = 0.8 * x[t - 1] + rng.normal(size=2)
    result = _libjov.ccd_window([x], 20, 10)
    _, unbiased, _ = oracle([x], 20, 10)
    curve = np.sign(unbiased) * np.sqrt(np.abs(unbiased))
    peak = 1 + int(np.argmax(curve[1:]))
    halved = peak + int(np.argmax(curve[peak:] / curve[peak] <= 0.5))
    assert 1 < halved < 20
    assert (result["peak_lag"], result["window_size"]) == (peak, halved)


def test_a_single_pair_leaves_the_bias_correction_undefined():
    x = np.random.default_rng(6).normal(size=(6, 2))
    result = _libjov.ccd_window([x], 5, 1)
    assert result["total_weight"][5] == 1.0 and result["frob"][5] == 0.0
    assert np.isnan(result["frob_sq_unbiased"][5]) and np.isnan(result["frob_unbiased_signed"][5])
    assert np.isfinite(result["frob_sq_unbiased"][:5]).all()


def test_column_counts_compared_only_where_conversations_take_part():
    x = np.random.default_rng(7).normal(size=(30, 2))
    result = _libjov.ccd_window([x, np.ones((5, 3))])
    for key, value in _libjov.ccd_window([x]).items():
        np.testing.assert_array_equal(result[key], value)


@pytest.mark.parametrize(
    "conversations, max_window, min_overlap, kind, message",
    [
        (
            [np.ones((30, 2)), [[1.0, 2.0]] * 30],
            20,
            10,
            RuntimeError,
            "ccd_window: conversations[1] must be a two-dimensional array of numbers, not list",
        ),
        (
            [np.ones(30)],
            20,
            10,
            RuntimeError,
            "ccd_window: conversations[0] must be a "
            "two-dimensional array of numbers, not a 1-dimensional array of float64",
        ),
        (
            [np.ones((30, 2)), None],
            20,
            10,
            RuntimeError,
            "ccd_window: conversations[1] must be a two-dimensional array of numbers, not NoneType",
        ),
        (
            [np.ones((30, 2)), np.ones((30, 3))],
            20,
            10,
            RuntimeError,
            incompatible("addition", (2, 2), (3, 3)),
        ),
        (
            [np.ones((30, 2)), np.ones((12, 0))],
            20,
            10,
            RuntimeError,
            incompatible("addition", (2, 2), (0, 0)),
        ),
        ([np.ones((30, 2)), np.ones((5, 2))], 20, 0, IndexError, ARMA["rows"]),
        ([np.ones((0, 2))], 3, -1, IndexError, ARMA["rows"]),
    ],
    ids=[
        "nested-list",
        "one-dimensional",
        "none",
        "column-counts",
        "no-columns",
        "shorter-than-lag",
        "no-turns",
    ],
)
def test_errors(conversations, max_window, min_overlap, kind, message):
    with raises_exactly(kind, message):
        _libjov.ccd_window(conversations, max_window, min_overlap)


def test_non_finite_turn_reaches_only_the_lags_whose_blocks_hold_it():
    # Turn 20 of 40 is in no block at lags 21 and beyond.
    x = np.random.default_rng(9).normal(size=(40, 2))
    x[20, 1] = np.nan
    result = _libjov.ccd_window([x, np.random.default_rng(10).normal(size=(40, 2))], 30, 5)
    assert np.isnan(result["frob"][:21]).all() and np.isfinite(result["frob"][21:36]).all()
    check_against_oracle(result, [x, np.random.default_rng(10).normal(size=(40, 2))], 30, 5)


def test_wide_conversation_without_turns_takes_no_part():
    # No conversation takes part at any lag: no 20,000 x 20,000 matrix is made.
    result = _libjov.ccd_window([np.zeros((0, 20000))])
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    assert np.isnan(result["frob"]).all() and not result["total_weight"].any()


def test_a_long_window_analysis_is_interrupted_by_sigint():
    from child_process import assert_interruptible

    assert_interruptible(
        "talks = [rng.normal(size=(3000, 60)) for _ in range(100)]",
        "_libjov.ccd_window(talks, max_window=250)",
    )


# Conversations in many blocks: equal and mixed lengths, one with a NaN
# (summed afresh), and many variables.
MANY_CONVERSATIONS = """
rng = np.random.default_rng(11)
cases = [
    [rng.normal(size=(300, 8)) for _ in range(200)],
    [rng.normal(size=(int(n), 5)) + 1e6 for n in rng.integers(5, 400, size=97)],
    [rng.normal(size=(60, 30)) for _ in range(41)],
]
cases[1][50][7, 2] = np.nan
results = [_libjov.ccd_window(c, 20) for c in cases]
"""


def test_the_result_does_not_depend_on_how_many_cores_share_it():
    # The blocks of conversations are summed apart and added in order, so a
    # process that may use one core gets what one using all of them gets, to
    # the last bit.
    from child_process import assert_same_on_one_core

    values = f"[result[key] for result in results for key in {KEYS!r}]"
    scope = assert_same_on_one_core(MANY_CONVERSATIONS, values)
    check_against_oracle(scope["results"][0], scope["cases"][0])
