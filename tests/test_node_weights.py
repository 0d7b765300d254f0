"""Node weights: the undirected, directed and keyed builders and their row scaling."""

import numpy as np
import pytest

import _libjov as L
from child_process import assert_refused_in_child


def undirected_weights(x):
    """The undirected builder, reached through the fit's `weights`."""
    x = np.atleast_2d(np.asarray(x, float))
    return L.node_positions(x, np.zeros((len(x), 0)), 0)["weights"]


def directed_weights(x, self_weight=2.0):
    x = np.atleast_2d(np.asarray(x, float))
    return L.directed_node_positions(x, np.zeros((len(x), 0)), 0, self_weight)["weights"]


@pytest.mark.parametrize(
    "build, row, expected",
    [
        (undirected_weights, [1, 0, 0], [0.5, 0.5, 0]),
        (undirected_weights, [0, 0, 0], [0, 0, 0]),
        # absolute sum 0.00005 lies under the floor: multiplied by 10,000, sums to 0.5
        (undirected_weights, [0.00005, 0, 0], [0.25, 0.25, 0]),
        (undirected_weights, [1, 2, -3], [0.5, -1 / 3, -1 / 6]),
        (lambda x: directed_weights(x, 1.0), [1, 0, 0, -1], [0.5, -0.5]),
        (directed_weights, [1, 0, 0, 1], [0.5, 0.5]),
        (lambda x: directed_weights(x, 1.0), [1, 0, 0, 1], [0.5, 0.5]),
        (lambda x: directed_weights(x, 0.0), [1, 0, 0, 1], [0, 0]),
        # one self-connection of code 0 and one connection 1 -> 0: (self_weight + 1, 1)
        (lambda x: directed_weights(x, 0.0), [1, 1, 0, 0], [0.5, 0.5]),
        (lambda x: directed_weights(x, 1.0), [1, 1, 0, 0], [2 / 3, 1 / 3]),
        (lambda x: directed_weights(x, 2.0), [1, 1, 0, 0], [0.75, 0.25]),
        (lambda x: directed_weights(x, -0.0), [1, 1, 0, 0], [0.5, 0.5]),
    ],
)
def test_worked_rows(build, row, expected):
    np.testing.assert_allclose(build(row), [expected], rtol=1e-13, atol=0)


def test_directed_layout_counts_ground_and_response():
    # 3 codes; column 2*3 + 0 is ground 0 -> response 2, column 1*3 + 1 self 1
    x = np.zeros((1, 9))
    x[0, 2 * 3 + 0] = 1.0
    x[0, 1 * 3 + 1] = 1.0
    np.testing.assert_allclose(directed_weights(x, 2.0), [[0.25, 0.5, 0.25]])


@pytest.fixture
def line_weights():
    rng = np.random.default_rng(3)
    return rng.uniform(0.1, 1.0, size=(12, 10)), rng.uniform(-1.0, 1.0, size=(12, 16))


def test_key_reproduces_the_layout_builders(line_weights):
    undirected, directed = line_weights
    np.testing.assert_allclose(
        L.node_weights_by_key(undirected, *L.undirected_connection_key(5), 5),
        undirected_weights(undirected),
        rtol=1e-13,
    )
    for self_weight in (0.0, 1.0, 2.0):
        np.testing.assert_allclose(
            L.node_weights_by_key(directed, *L.directed_connection_key(4), 4, self_weight),
            directed_weights(directed, self_weight),
            rtol=1e-12,
            atol=1e-15,
        )


def test_key_adds_whole_weights_so_the_floor_differs_from_undirected():
    # keyed: unscaled (0.00005, 0.00005, 0) sums to 0.0001, not under the floor
    row = np.array([[0.00005, 0, 0]])
    np.testing.assert_allclose(
        L.node_weights_by_key(row, *L.undirected_connection_key(3), 3), [[0.5, 0.5, 0]]
    )
    np.testing.assert_allclose(undirected_weights(row), [[0.25, 0.25, 0]])


def test_key_in_any_order_with_repeats_and_self_connections():
    x = np.array([[1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 0.0, 0.0]])
    from_, to = [2, 0, 2, 1], [0, 2, 0, 1]
    unscaled = np.array([1 + 2 + 3, 0.5 * 4, 1 + 2 + 3])
    expected = np.vstack([unscaled / unscaled.sum(), np.zeros(3)])
    np.testing.assert_allclose(L.node_weights_by_key(x, from_, to, 3, 0.5), expected)
    # codes no column reaches stay zero
    assert L.node_weights_by_key(x, from_, to, 5).shape == (2, 5)
    assert not L.node_weights_by_key(x, from_, to, 5)[:, 3:].any()


def test_key_with_no_columns_gives_zero_rows():
    out = L.node_weights_by_key(np.zeros((4, 0)), [], [], 3)
    assert out.shape == (4, 3) and not out.any()


def test_node_weights_too_large_to_count_are_refused():
    # 2^34 units x 2^30 codes is 2^64 elements: the count wraps to zero.
    call = "_libjov.node_weights_by_key(np.zeros((2**34, 0)), [], [], 2**30)"
    assert_refused_in_child(call, RuntimeError, "Mat::init(): requested size is too large")


def test_non_finite_weights_spread_through_their_row():
    x = np.ones((3, 3))
    x[0, 1] = np.nan
    x[1, 0] = np.inf  # column 0 connects codes 0 and 1
    out = L.node_weights_by_key(x, *L.undirected_connection_key(3), 3)
    assert np.isnan(out[0]).all()
    assert np.isnan(out[1, :2]).all() and out[1, 2] == 0
    np.testing.assert_allclose(out[2], [1 / 3] * 3)


@pytest.mark.parametrize(
    "x, from_, to, n_codes, self_weight, message",
    [
        (
            np.ones((2, 6)),
            [0, 0, 1],
            [1, 2, 2],
            3,
            2.0,
            "node_weights_by_key: the key has 3 columns; line_weights has 6",
        ),
        (np.ones((2, 3)), [0, 0, 1], [1, 2], 3, 2.0, "from and to must have the same length"),
        (np.ones((2, 2)), [0, 0, 1], [1, 2], 3, -1.0, "from and to must have the same length"),
        (np.ones((2, 3)), [0, -1, 1], [1, 2, 2], 3, 2.0, "key indices must be >= 0"),
        (
            np.ones((2, 3)),
            [0, 0, 1],
            [1, 2, 2],
            2,
            2.0,
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 3)),
            [0, 0, 3],
            [1, 2, 2],
            3,
            2.0,
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 0)),
            [],
            [],
            0,
            2.0,
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 0)),
            [],
            [],
            -4,
            2.0,
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 3)),
            [0, 0, 1],
            [1, 2, 2],
            3,
            -1e-300,
            "node_weights_by_key: self_weight must be finite and >= 0",
        ),
        (
            np.ones((2, 3)),
            [0, 0, 1],
            [1, 2, 2],
            3,
            np.nan,
            "node_weights_by_key: self_weight must be finite and >= 0",
        ),
        (
            np.ones((2, 3)),
            [0, 0, 1],
            [1, 2, 2],
            3,
            np.inf,
            "node_weights_by_key: self_weight must be finite and >= 0",
        ),
        # key length is checked before the index range, the range before self_weight
        (
            np.ones((2, 4)),
            [0, 0, 9],
            [1, 2, 2],
            3,
            -1.0,
            "node_weights_by_key: the key has 3 columns; line_weights has 4",
        ),
        (
            np.ones((2, 3)),
            [0, 0, 9],
            [1, 2, 2],
            3,
            -1.0,
            "node_weights_by_key: key index out of range for n_codes",
        ),
    ],
)
def test_keyed_errors(x, from_, to, n_codes, self_weight, message):
    with pytest.raises(ValueError) as err:
        L.node_weights_by_key(x, from_, to, n_codes, self_weight)
    assert str(err.value) == message


@pytest.mark.parametrize("self_weight", [-1e-300, -1.0, np.nan, -np.inf])
def test_directed_self_weight_must_be_finite_and_non_negative(self_weight):
    with pytest.raises(ValueError) as err:
        directed_weights(np.ones((1, 4)), self_weight)
    assert str(err.value) == "directed_node_weights: self_weight must be finite and >= 0"
