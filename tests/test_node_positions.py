"""Least-squares node positions: undirected, directed, paired and keyed fits."""

import numpy as np
import pytest

import _libjov as L
from armadillo_messages import ARMA, incompatible
from child_process import assert_refused_in_child


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def planted(weights, rng, num_dims, extra=1):
    """Nodes P and points whose first num_dims columns are weights @ P."""
    nodes = rng.normal(size=(weights.shape[1], num_dims))
    points = np.hstack([weights @ nodes, rng.normal(size=(len(weights), extra))])
    return nodes, points


def fit_undirected(x, t, d):
    return L.node_positions(x, t, d)


def fit_directed(x, t, d):
    return L.directed_node_positions(x, t, d, 1.0)


def fit_undirected_key(x, t, d):
    return L.node_positions_by_key(x, t, d, *L.undirected_connection_key(5), 5)


def fit_directed_key(x, t, d):
    return L.node_positions_by_key(x, t, d, *L.directed_connection_key(5), 5, 1.0)


@pytest.mark.parametrize(
    "fit, columns",
    [(fit_undirected, 10), (fit_directed, 25), (fit_undirected_key, 10), (fit_directed_key, 25)],
)
def test_planted_nodes_are_recovered(fit, columns, rng, capfd):
    x = rng.uniform(0.0, 1.0, size=(40, columns))
    weights = fit(x, np.zeros((40, 0)), 0)["weights"]
    nodes, points = planted(weights, rng, 3, extra=2)
    out = fit(x, points, 3)
    assert list(out) == ["nodes", "centroids", "weights", "points", "singular"]
    assert out["singular"] is False
    np.testing.assert_allclose(out["nodes"], nodes, atol=1e-9)
    np.testing.assert_allclose(out["centroids"], points[:, :3], atol=1e-9)
    np.testing.assert_array_equal(out["weights"], weights)
    np.testing.assert_array_equal(out["points"], points)  # all columns, unfitted ones too
    assert capfd.readouterr().err == ""


def test_fit_is_the_least_squares_solution(rng):
    x = rng.uniform(0.0, 1.0, size=(30, 6))
    t = rng.normal(size=(30, 2))
    out = L.node_positions(x, t, 2)
    expected = np.linalg.lstsq(out["weights"], t, rcond=None)[0]
    np.testing.assert_allclose(out["nodes"], expected, atol=1e-10)
    np.testing.assert_allclose(out["centroids"], out["weights"] @ out["nodes"], atol=1e-12)


def test_keyed_fit_reproduces_the_layout_fits(rng):
    undirected = rng.uniform(0.0, 1.0, size=(25, 15))
    directed = rng.uniform(0.0, 1.0, size=(25, 16))
    t = rng.normal(size=(25, 4))
    for got, want in [
        (
            L.node_positions_by_key(undirected, t, 3, *L.undirected_connection_key(6), 6),
            L.node_positions(undirected, t, 3),
        ),
        *[
            (
                L.node_positions_by_key(directed, t, 3, *L.directed_connection_key(4), 4, sw),
                L.directed_node_positions(directed, t, 3, sw),
            )
            for sw in (0.0, 1.0, 2.0)
        ],
    ]:
        for name in ("nodes", "centroids", "weights", "points"):
            np.testing.assert_allclose(got[name], want[name], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n_codes", [2, 3, 5, 8, 9, 32, 33])
@pytest.mark.parametrize("units", [1, 3, 4, 7, 66])
def test_fit_matches_the_keyed_fit_at_every_size(n_codes, units, rng, capfd):
    # Up to 32 codes the undirected fit takes one pass of its own, four units
    # and four codes a step; every remainder of both, and the size past it,
    # against the keyed builder and the library's products.
    x = rng.uniform(0.0, 1.0, size=(units, n_codes * (n_codes - 1) // 2))
    t = rng.normal(size=(units, 3))
    got = L.node_positions(x, t, 2)
    want = L.node_positions_by_key(x, t, 2, *L.undirected_connection_key(n_codes), n_codes, 1.0)
    assert capfd.readouterr().err == ""  # fewer units than codes: singular, but silent
    np.testing.assert_allclose(got["weights"], want["weights"], rtol=1e-13, atol=1e-16)
    np.testing.assert_array_equal(got["points"], t)
    if units > n_codes:
        np.testing.assert_allclose(got["nodes"], want["nodes"], rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(got["centroids"], want["centroids"], rtol=1e-9, atol=1e-11)


def self_weighted_lines(rng, carry_self):
    x = rng.uniform(0.0, 1.0, size=(20, 9))
    if not carry_self:
        x[:, [0, 4, 8]] = 0.0
    return x


@pytest.mark.parametrize("carry_self", [False, True])
def test_self_weight_matters_only_with_self_connections(carry_self, rng):
    x = self_weighted_lines(rng, carry_self)
    t = rng.normal(size=(20, 2))
    nodes = {sw: L.directed_node_positions(x, t, 2, sw)["nodes"] for sw in (0.0, 1.0, 2.0)}
    assert np.allclose(nodes[1.0], nodes[2.0], atol=1e-12) == (not carry_self)
    assert np.allclose(nodes[0.0], nodes[2.0], atol=1e-12) == (not carry_self)
    assert np.allclose(L.directed_node_positions(x, t, 2)["nodes"], nodes[2.0])


@pytest.mark.parametrize("n_codes", [4, 17])  # below and above the solver's Cholesky size
def test_code_without_weight_is_reported_singular(n_codes, rng, capfd):
    columns = n_codes * (n_codes - 1) // 2
    x = rng.uniform(0.5, 1.0, size=(60, columns))
    last = n_codes - 1
    x[:, columns - last :] = 0.0  # every connection of the last code
    out = L.node_positions(x, rng.normal(size=(60, 3)), 3)
    # The library prints nothing; the result says so.
    assert out["singular"] is True and capfd.readouterr().err == ""
    np.testing.assert_allclose(out["nodes"][last], 0.0, atol=1e-12)
    np.testing.assert_allclose(
        out["nodes"][:last],
        np.linalg.lstsq(out["weights"][:, :last], out["points"], rcond=None)[0],
        atol=1e-10,
    )


def test_two_codes_give_equal_nodes_reported_singular(capfd):
    x = np.array([[1.0], [-2.0], [0.0], [3.0]])
    t = np.array([[1.0, 0.0], [2.0, 1.0], [5.0, 5.0], [-1.0, 2.0]])
    out = L.node_positions(x, t, 2)
    assert out["singular"] is True and capfd.readouterr().err == ""
    np.testing.assert_allclose(out["weights"], [[0.5, 0.5], [-0.5, -0.5], [0, 0], [0.5, 0.5]])
    np.testing.assert_allclose(out["nodes"][0], out["nodes"][1], atol=1e-12)


def test_zero_dimensions(rng):
    x = rng.uniform(size=(7, 6))
    t = rng.normal(size=(7, 2))
    out = L.node_positions(x, t, 0)
    assert out["nodes"].shape == (4, 0) and out["centroids"].shape == (7, 0)
    assert out["weights"].shape == (7, 4)
    np.testing.assert_array_equal(out["points"], t)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_a_non_finite_line_weight_anywhere_is_refused(value):
    # Every position of a 5 x 3 array, through both the blocks and the tail
    # of the copy that checks as it goes.
    for at in range(15):
        x = np.ones((5, 3))
        x.flat[at] = value
        with pytest.raises(ValueError, match=r"^adj_mats contains NaN or Inf"):
            L.node_positions(x, np.ones((5, 2)), 2)


def test_finite_weights_whose_sums_overflow_are_fitted_not_refused(capfd):
    # Two connections of 1.7e308 overflow code 0's node weight in row 0, which
    # turns NaN; the line weights are finite all the same, so the fit goes on.
    x = np.ones((6, 4))
    x[0, 1] = x[0, 2] = 1.7e308
    out = L.directed_node_positions(x, np.arange(12.0).reshape(6, 2), 2)
    assert np.isnan(out["weights"][0]).all() and np.isfinite(out["weights"][1:]).all()
    assert out["nodes"].shape == (2, 2)


def test_paired_fit_adds_each_pairs_rows(rng, capfd):
    x = rng.uniform(0.0, 1.0, size=(8, 9))
    t = rng.normal(size=(8, 2))
    out = L.directed_node_positions_combine_pairs(x, t, 2, 1.0)
    weights = L.directed_node_positions(x, t, 0, 1.0)["weights"]
    pair_w = weights[0::2] + weights[1::2]
    pair_t = t[0::2] + t[1::2]
    np.testing.assert_allclose(
        out["nodes"], np.linalg.lstsq(pair_w, pair_t, rcond=None)[0], atol=1e-10
    )
    # centroids, weights and points stay per row
    np.testing.assert_allclose(out["centroids"], weights @ out["nodes"], atol=1e-12)
    np.testing.assert_array_equal(out["weights"], weights)
    np.testing.assert_array_equal(out["points"], t)
    assert capfd.readouterr().err == ""


def test_paired_fit_shapes_on_four_rows(rng, capfd):
    x = rng.uniform(0.0, 1.0, size=(4, 4))
    out = L.directed_node_positions_combine_pairs(x, rng.normal(size=(4, 3)), 3)
    assert out["nodes"].shape == (2, 3)
    assert out["centroids"].shape == (4, 3)
    assert out["weights"].shape == (4, 2) and out["points"].shape == (4, 3)


def test_paired_fit_ignores_extra_point_rows(rng):
    x = rng.uniform(0.0, 1.0, size=(6, 4))
    t = rng.normal(size=(9, 2))
    out = L.directed_node_positions_combine_pairs(x, t, 2)
    np.testing.assert_allclose(
        out["nodes"], L.directed_node_positions_combine_pairs(x, t[:6], 2)["nodes"]
    )
    np.testing.assert_array_equal(out["points"], t)


def test_paired_fit_on_no_rows_is_singular_and_gives_zero_nodes(capfd):
    # Every dimension's system is the same singular one; it is solved once.
    out = L.directed_node_positions_combine_pairs(np.zeros((0, 9)), np.zeros((0, 2)), 2)
    assert out["singular"] is True and capfd.readouterr().err == ""
    np.testing.assert_array_equal(out["nodes"], np.zeros((3, 2)))
    assert out["centroids"].shape == (0, 2)


def test_many_units_without_connections_answer_at_once():
    units = 2**32
    out = L.node_positions(np.zeros((units, 0)), np.zeros((units, 0)), 0)
    assert out["nodes"].shape == (0, 0)
    assert out["weights"].shape == out["centroids"].shape == out["points"].shape == (units, 0)


def test_paired_fit_on_no_rows_with_many_dimensions(capfd):
    out = L.directed_node_positions_combine_pairs(np.zeros((0, 1)), np.zeros((0, 0)), 2 * 10**6)
    assert out["singular"] is True and capfd.readouterr().err == ""
    assert out["nodes"].shape == (1, 2 * 10**6) and not out["nodes"].any()
    assert out["centroids"].shape == (0, 2 * 10**6)


@pytest.mark.parametrize("units", [3, 0])
def test_points_of_no_rows_and_many_columns_answer_at_once(units):
    # 2^40 columns of no rows hold nothing: the answer is the one for three
    # columns, at once (a transpose walking 2^40 rows took minutes).
    from child_process import run_child

    child = run_child(
        f"""
        import numpy as np, _libjov
        def outcome(t):
            try:
                out = _libjov.node_positions(np.ones(({units}, 10)), t, 2)
            except Exception as e:
                return type(e).__name__, str(e)
            return out["nodes"].tolist(), out["centroids"].shape, out["points"].shape[0]
        assert outcome(np.empty((0, 2**40))) == outcome(np.empty((0, 3))), outcome(np.empty((0, 3)))
    """,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr


def test_centroids_too_large_to_count_are_refused():
    # 2^34 units x 2^30 dimensions: 2^64 centroid elements.
    call = "_libjov.node_positions(np.zeros((2**34, 0)), np.zeros((2**34, 0)), 2**30)"
    assert_refused_in_child(call, RuntimeError, "Mat::init(): requested size is too large")


def test_paired_fit_needs_exactly_num_dims_point_columns(rng):
    x = rng.uniform(0.0, 1.0, size=(4, 9))
    t = rng.normal(size=(4, 3))
    with pytest.raises(RuntimeError) as err:
        L.directed_node_positions_combine_pairs(x, t, 2)
    assert str(err.value) == incompatible("copy into submatrix", (1, 2), (1, 3))
    assert L.directed_node_positions(x, t, 2)["nodes"].shape == (3, 2)


FINITE = " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling"


def with_nan(shape, where=None):
    m = np.ones(shape)
    if where is not None:
        m[where] = np.nan
    return m


@pytest.mark.parametrize(
    "call, kind, message",
    [
        # the finite-value checks: line weights first, then the points
        (
            lambda: L.node_positions(with_nan((3, 3), (0, 0)), with_nan((3, 2), (1, 1)), 2),
            ValueError,
            "adj_mats" + FINITE,
        ),
        (
            lambda: L.node_positions(np.ones((3, 3)), with_nan((3, 2), (2, 0)), 2),
            ValueError,
            "t" + FINITE,
        ),
        (
            lambda: L.directed_node_positions(with_nan((3, 4), (0, 3)), with_nan((3, 2), 0), 2),
            ValueError,
            "line_weights" + FINITE,
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(
                np.ones((2, 4)), with_nan((2, 2), 0), 2
            ),
            ValueError,
            "points" + FINITE,
        ),
        (
            lambda: L.node_positions_by_key(np.ones((2, 1)), with_nan((2, 2), 0), 2, [0], [1], 2),
            ValueError,
            "points" + FINITE,
        ),
        # self_weight only after the matrices have passed
        (
            lambda: L.directed_node_positions(np.ones((2, 4)), with_nan((2, 2), 0), 2, -1.0),
            ValueError,
            "points" + FINITE,
        ),
        (
            lambda: L.directed_node_positions(np.ones((2, 4)), np.ones((2, 2)), 2, -1.0),
            ValueError,
            "directed_node_weights: self_weight must be finite and >= 0",
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(
                np.ones((2, 4)), np.ones((2, 2)), 2, np.inf
            ),
            ValueError,
            "directed_node_weights: self_weight must be finite and >= 0",
        ),
        # key checks come after the finite-value checks, before the kernel's own
        (
            lambda: L.node_positions_by_key(np.ones((2, 3)), np.ones((2, 2)), 2, [0, 0], [1], 3),
            ValueError,
            "from and to must have the same length",
        ),
        (
            lambda: L.node_positions_by_key(
                np.ones((2, 3)), np.ones((2, 2)), 2, [0, 0, 1], [1, 2, 2], 2
            ),
            ValueError,
            "node_weights_by_key: key index out of range for n_codes",
        ),
        # column counts that fit no number of codes
        (
            lambda: L.node_positions(np.ones((2, 2)), np.ones((2, 2)), 2),
            ValueError,
            "node_positions: the line weights have 2 columns; no number of codes needs that many "
            "(choose(n_codes, 2), undirected)",
        ),
        (
            lambda: L.node_positions(np.ones((2, 5)), np.ones((2, 2)), 2),
            ValueError,
            "node_positions: the line weights have 5 columns; no number of codes needs that many "
            "(choose(n_codes, 2), undirected)",
        ),
        (
            lambda: L.directed_node_positions(np.ones((2, 3)), np.ones((2, 2)), 2, -1.0),
            ValueError,
            "directed_node_positions: the line weights have 3 columns; no number of codes needs "
            "that many (n_codes\u00b2, directed)",
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(np.ones((2, 8)), np.ones((2, 2)), 2),
            ValueError,
            "directed_node_positions: the line weights have 8 columns; no number of "
            "codes needs that many (n_codes\u00b2, directed)",
        ),
        # negative num_dims
        (
            lambda: L.node_positions(np.ones((2, 3)), np.ones((2, 2)), -1),
            ValueError,
            "node_positions: num_dims must be >= 0",
        ),
        (
            lambda: L.node_positions(np.ones((2, 0)), np.ones((2, 2)), -1),
            ValueError,
            "node_positions: num_dims must be >= 0",
        ),
        (
            lambda: L.directed_node_positions(np.ones((2, 4)), np.ones((2, 2)), -3),
            ValueError,
            "directed_node_positions: num_dims must be >= 0",
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(np.ones((2, 4)), np.ones((2, 2)), -1),
            ValueError,
            "directed_node_positions: num_dims must be >= 0",
        ),
        (
            lambda: L.node_positions_by_key(np.ones((2, 1)), np.ones((2, 2)), -1, [0], [1], 2),
            ValueError,
            "node_positions_by_key: num_dims must be >= 0",
        ),
        # the matrix library's own errors
        (lambda: L.node_positions(np.ones((2, 3)), np.ones((2, 2)), 3), IndexError, ARMA["col"]),
        (
            lambda: L.directed_node_positions(np.ones((2, 4)), np.ones((2, 1)), 2),
            IndexError,
            ARMA["col"],
        ),
        (
            lambda: L.node_positions_by_key(np.ones((2, 1)), np.ones((2, 2)), 3, [0], [1], 2),
            IndexError,
            ARMA["col"],
        ),
        (
            lambda: L.node_positions(np.ones((2, 3)), np.ones((4, 2)), 2),
            RuntimeError,
            incompatible("matrix multiplication", (3, 2), (4, 1)),
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(np.ones((3, 4)), np.ones((3, 2)), 2),
            IndexError,
            ARMA["row"],
        ),
        (
            lambda: L.directed_node_positions_combine_pairs(np.ones((4, 4)), np.ones((3, 2)), 2),
            IndexError,
            ARMA["row"],
        ),
    ],
)
def test_errors(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value) == message


def test_a_long_fit_is_interrupted_by_sigint():
    # 300 codes and 20 units: every dimension's system is singular.
    from child_process import assert_interruptible

    assert_interruptible(
        "x = rng.uniform(size=(20, 300 * 299 // 2)); t = rng.normal(size=(20, 2000))",
        "_libjov.node_positions(x, t, 2000)",
    )


# Fits whose one pass is shared by several threads where cores are idle:
# 15 codes with a last stretch of 37 units (its last group of one), and 32
# codes over an odd number of units, with negative line weights and units
# without any connection among them.
SHARED_FITS = """
rng = np.random.default_rng(23)
cases = []
for units, n_codes, dims in [(150 * 64 + 37, 15, 6), (3001, 32, 2)]:
    x = rng.uniform(size=(units, n_codes * (n_codes - 1) // 2))
    x[::5] -= 0.5
    x[7::97] = 0.0
    cases.append((x, rng.normal(size=(units, dims + 1)), dims))
results = [_libjov.node_positions(*case) for case in cases]
"""


def test_the_fit_does_not_depend_on_how_many_cores_share_it():
    # Each stretch's sums are added into the totals in stretch order, so a
    # process that may use one core gets what one using all of them gets, to
    # the last bit.
    from child_process import assert_same_on_one_core

    keys = ["nodes", "centroids", "weights", "points", "singular"]
    scope = assert_same_on_one_core(SHARED_FITS, f"[r[k] for r in results for k in {keys!r}]")
    for (x, t, dims), got in zip(scope["cases"], scope["results"]):
        n_codes = got["weights"].shape[1]
        key = L.undirected_connection_key(n_codes)
        want = L.node_positions_by_key(x, t, dims, *key, n_codes, 1.0)
        for name in keys[:4]:
            np.testing.assert_allclose(got[name], want[name], rtol=1e-9, atol=1e-12)
