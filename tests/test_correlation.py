"""jov_correlation: Pearson correlation of the pairwise differences of points
and centroids, with Fisher-z intervals."""

import numpy as np
import pytest
from scipy.stats import norm

import _libjov
from armadillo_messages import ARMA, incompatible
from conftest import raises_exactly

Z95 = 1.959963986120195  # the default level's quantile


def explicit_pairs(points, centroids, z=Z95):
    """The statistic from every pair difference, as an oracle."""
    n, d = points.shape
    i, j = np.triu_indices(n, 1)
    dp = points[i] - points[j]
    dc = centroids[i, :d] - centroids[j, :d]
    dp -= dp.mean(axis=0)
    dc -= dc.mean(axis=0)
    r = (dp * dc).sum(axis=0) / np.sqrt((dp * dp).sum(axis=0) * (dc * dc).sum(axis=0))
    with np.errstate(divide="ignore"):  # three units: an infinite standard error
        se = 1.0 / np.sqrt(len(i) - 3)
    fisher = np.arctanh(r)
    return np.column_stack([r, np.tanh(fisher - z * se), np.tanh(fisher + z * se)])


def with_pair_correlation(x, noise, r):
    """A column y whose pair differences correlate with those of x at r."""
    i, j = np.triu_indices(len(x), 1)
    dx, de = x[i] - x[j], noise[i] - noise[j]
    dx, de = dx - dx.mean(), de - de.mean()
    noise = noise - (dx @ de) / (dx @ dx) * x  # pair differences orthogonal to x's
    de = noise[i] - noise[j]
    de -= de.mean()
    return x + np.sqrt(dx @ dx / (de @ de) * (1.0 / r**2 - 1.0)) * noise


def recovered_z(row, pairs):
    """The quantile the bounds were made with: their Fisher-z distance / 2 se."""
    return (np.arctanh(row[2]) - np.arctanh(row[1])) * np.sqrt(pairs - 3) / 2.0


def test_ten_units_with_r_of_0_9():
    rng = np.random.default_rng(3)
    x = rng.normal(size=10)
    points = np.column_stack([x, rng.normal(size=10)])
    centroids = np.column_stack(
        [with_pair_correlation(x, rng.normal(size=10), 0.9), rng.normal(size=10)]
    )
    row = _libjov.jov_correlation(points, centroids)[0]
    se = 1.0 / np.sqrt(42.0)
    np.testing.assert_allclose(
        row,
        [0.9, np.tanh(np.arctanh(0.9) - Z95 * se), np.tanh(np.arctanh(0.9) + Z95 * se)],
        rtol=1e-12,
    )
    assert row[1] == pytest.approx(0.82420, abs=1e-5)
    assert row[2] == pytest.approx(0.94412, abs=1e-5)


def _shapes():
    rng = np.random.default_rng(11)

    def noisy(p, scale=0.7, extra_rows=0, extra_cols=0):
        """Centroids near p, with any extra rows and columns of noise."""
        n, d = p.shape
        c = rng.normal(size=(n + extra_rows, d + extra_cols))
        c[:n, :d] = p + scale * c[:n, :d]
        return c

    p3 = rng.normal(size=(3, 1))
    p4 = rng.normal(size=(4, 2))
    p25 = rng.normal(size=(25, 3))
    far = 1e6 + rng.normal(size=(200, 6))  # far from the origin: centring keeps precision
    trend = np.sort(rng.normal(size=(150, 2)), axis=0)[::-1].copy()  # units in value order
    ints = rng.integers(0, 4, size=(60, 3)).astype(float)  # many tied values
    return [
        pytest.param(p3, noisy(p3), id="3x1"),
        pytest.param(p4, noisy(p4, extra_rows=3, extra_cols=2), id="4x2-larger-centroids"),
        pytest.param(p25, noisy(p25, 2.0), id="25x3"),
        pytest.param(far, noisy(far, 0.3) + 5e5, id="200x6-offset"),
        pytest.param(trend, noisy(trend, 0.1), id="150x2-sorted"),
        pytest.param(ints, ints[::-1].copy(), id="60x3-integer-ties"),
    ]


@pytest.mark.parametrize("points, centroids", _shapes())
def test_agrees_with_explicit_pairs(points, centroids):
    np.testing.assert_allclose(
        _libjov.jov_correlation(points, centroids),
        explicit_pairs(points, centroids),
        rtol=1e-9,
        atol=1e-12,
    )


def prefix_pair_sums(a, b):
    """Over pairs i < j: sum(a_i - a_j), sum((a_i - a_j)(b_i - b_j)), by prefix sums."""

    def before(v):
        return np.concatenate([[0.0], np.cumsum(v)[:-1]])

    k = np.arange(len(a), dtype=float)
    a_sum = np.sum(before(a) - k * a)
    ab_sum = np.sum(before(a * b) - a * before(b) - b * before(a) + k * a * b)
    return a_sum, ab_sum


def test_more_units_than_a_32_bit_pair_count_holds():
    # 70,000 units: n(n-1) and even n(n-1)/2 exceed 2^31 - 1.
    n = 70_000
    rng = np.random.default_rng(5)
    points = rng.normal(size=(n, 2))
    centroids = 0.8 * points + 0.6 * rng.normal(size=(n, 2))
    out = _libjov.jov_correlation(points, centroids)
    pairs = n * (n - 1) // 2
    for k in range(2):
        a, b = points[:, k] - points[:, k].mean(), centroids[:, k] - centroids[:, k].mean()
        sa, saa = prefix_pair_sums(a, a)
        sb, sbb = prefix_pair_sums(b, b)
        _, sab = prefix_pair_sums(a, b)
        r = (sab - sa * sb / pairs) / np.sqrt((saa - sa * sa / pairs) * (sbb - sb * sb / pairs))
        assert out[k, 0] == pytest.approx(r, rel=1e-10)
        assert recovered_z(out[k], pairs) == pytest.approx(Z95, rel=1e-8)


@pytest.mark.parametrize("scale", [1e-160, 1e-100, 2.0**-600, 1e100, 1e150])
def test_the_statistic_does_not_depend_on_the_scale(scale):
    # Sums of squares of the differences over- or underflow at these scales.
    rng = np.random.default_rng(4)
    points = rng.normal(size=(30, 2))
    centroids = points + rng.normal(size=(30, 2))
    expected = _libjov.jov_correlation(points, centroids)
    np.testing.assert_allclose(
        _libjov.jov_correlation(points * scale, centroids * scale), expected, rtol=1e-14
    )
    np.testing.assert_allclose(
        _libjov.jov_correlation(points * scale, centroids), expected, rtol=1e-14
    )


def test_constant_columns_give_nan_rows():
    rng = np.random.default_rng(2)
    points = rng.normal(size=(12, 3))
    points[:, 1] = 0.1  # a value whose mean does not come out exact
    centroids = points + rng.normal(size=(12, 3))
    centroids[:, 2] = 1e6 + 0.3
    out = _libjov.jov_correlation(points, centroids)
    assert np.isnan(out[1:]).all()
    assert np.isfinite(out[0]).all()


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_perfect_correlation_has_bounds_equal_to_r(sign):
    points = np.random.default_rng(4).normal(size=(20, 2))
    np.testing.assert_array_equal(
        _libjov.jov_correlation(points, sign * points), np.full((2, 3), sign)
    )


# The usual levels to the last digits; both tails, the central region and
# its edges to the accuracy of the quantile function. Negative levels give
# negative quantiles, so the lower bound then exceeds the upper.
@pytest.mark.parametrize(
    "conf_level, z, rel",
    [(0.9, 1.644853625133699, 1e-13), (0.95, Z95, 1e-13), (0.99, 2.5758293064439264, 1e-13)]
    + [
        (level, norm.ppf((level + 1.0) / 2.0), 1.2e-9)
        for level in [-0.99999, -0.99, -0.96, -0.9515, -0.5, 0.2, 0.5, 0.9515, 0.96, 0.999, 0.99999]
    ],
)
def test_quantiles_of_the_level(conf_level, z, rel):
    rng = np.random.default_rng(9)
    points = rng.normal(size=(200, 1))
    centroids = points + 4.0 * rng.normal(size=(200, 1))
    row = _libjov.jov_correlation(points, centroids, conf_level)[0]
    assert recovered_z(row, 200 * 199 // 2) == pytest.approx(z, rel=rel)
    assert (row[1] > row[2]) == (conf_level < 0)


def test_interval_rules():
    rng = np.random.default_rng(6)
    points = rng.normal(size=(8, 2))
    centroids = points + rng.normal(size=(8, 2))
    r = _libjov.jov_correlation(points, centroids)[:, 0]
    # Level 0: z = 0 and the bounds are r.
    np.testing.assert_allclose(
        _libjov.jov_correlation(points, centroids, 0.0), np.column_stack([r, r, r]), rtol=1e-15
    )
    # Levels of 1 and beyond: the quantile, hence both bounds, is NaN.
    for level in (1.0, -1.0, 1.5, -3.0):
        out = _libjov.jov_correlation(points, centroids, level)
        np.testing.assert_array_equal(out[:, 0], r)
        assert np.isnan(out[:, 1:]).all()
    # Three units, three pairs: an infinite standard error.
    out = _libjov.jov_correlation(points[:3], centroids[:3])
    np.testing.assert_array_equal(out[:, 1:], [[-1.0, 1.0]] * 2)
    assert np.isnan(_libjov.jov_correlation(points[:3], centroids[:3], 0.0)[:, 1:]).all()


@pytest.mark.parametrize("n", [0, 1, 2, 5])
def test_no_dimensions_give_an_empty_result(n):
    assert _libjov.jov_correlation(np.zeros((n, 0)), np.zeros((n, 3))).shape == (0, 3)


def test_two_units_with_one_dimension_give_a_nan_row():
    out = _libjov.jov_correlation(np.array([[1.0], [2.0]]), np.array([[0.0], [5.0]]))
    assert out.shape == (1, 3) and np.isnan(out).all()


@pytest.mark.parametrize(
    "points, centroids, kind, message",
    [
        ((5, 2), (4, 2), IndexError, ARMA["elem"]),
        ((5, 0), (4, 2), IndexError, ARMA["elem"]),
        ((6, 3), (6, 2), IndexError, ARMA["operator"]),
        ((6, 3), (6, 0), IndexError, ARMA["operator"]),
        ((0, 2), (0, 2), IndexError, ARMA["operator"]),
        ((1, 1), (0, 1), IndexError, ARMA["operator"]),
        ((2, 2), (2, 2), IndexError, ARMA["operator"]),
        ((2, 2), (2, 3), RuntimeError, incompatible("cor()", (1, 2), (3, 1))),
        ((2, 1), (2, 2), RuntimeError, incompatible("cor()", (1, 1), (2, 1))),
    ],
    ids=[
        "fewer-centroid-rows",
        "fewer-centroid-rows-no-dims",
        "fewer-centroid-columns",
        "no-centroid-columns",
        "no-units",
        "one-unit",
        "two-units",
        "two-units-wider-centroids",
        "two-units-one-dim-wider-centroids",
    ],
)
def test_errors(points, centroids, kind, message):
    rng = np.random.default_rng(1)
    with raises_exactly(kind, message):
        _libjov.jov_correlation(rng.normal(size=points), rng.normal(size=centroids))
