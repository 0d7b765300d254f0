"""Centroids of given nodes: from an explicit key, and through the unit-circle
move, from the standard layouts."""

import numpy as np
import pytest

import _libjov as L


@pytest.fixture
def rng():
    return np.random.default_rng(5)


def test_keyed_centroids_are_node_weights_times_nodes(rng):
    x = rng.uniform(size=(9, 6))
    x[4] = 0.0
    nodes = rng.normal(size=(4, 3))
    key = ([3, 0, 1, 2, 2, 0], [1, 2, 1, 0, 3, 0])
    out = L.node_centroids_by_key(x, nodes, *key, 1.5)
    np.testing.assert_allclose(out, L.node_weights_by_key(x, *key, 4, 1.5) @ nodes, atol=1e-14)
    assert not out[4].any()  # a unit without weight sits at the origin


def test_layout_centroids_follow_the_fit(rng):
    """With all nodes at the origin nothing moves, so the move returns the
    centroids of the given nodes."""
    t = rng.normal(size=(10, 2))
    for x, directed in [(rng.uniform(size=(10, 6)), False), (rng.uniform(size=(10, 16)), True)]:
        fit = L.directed_node_positions(x, t, 2, 0.5) if directed else L.node_positions(x, t, 2)
        nodes = np.hstack([np.zeros((len(fit["nodes"]), 2)), fit["nodes"]])
        moved = L.move_nodes_to_unit_circle(x, nodes, 0, 1, "equal", directed, 0.5)
        np.testing.assert_array_equal(moved["nodes"], nodes)
        np.testing.assert_allclose(moved["centroids"][:, 2:], fit["centroids"], atol=1e-13)


@pytest.mark.parametrize(
    "x, nodes, directed, self_weight, message",
    [
        (
            np.ones((2, 5)),
            np.ones((4, 2)),
            False,
            2.0,
            "node_centroids: line_weights has 5 columns; 4 nodes need 6 (choose(n_codes, 2), "
            "undirected)",
        ),
        (
            np.ones((2, 3)),
            np.ones((2, 2)),
            True,
            2.0,
            "node_centroids: line_weights has 3 columns; 2 nodes need 4 (n_codes\u00b2, directed)",
        ),
        (
            np.ones((2, 0)),
            np.ones((1, 2)),
            False,
            2.0,
            "node_centroids: undirected networks need at least 2 codes",
        ),
        # the layout checks come before the finite-value scan, self_weight after it
        (
            np.full((2, 5), np.nan),
            np.ones((4, 2)),
            False,
            2.0,
            "node_centroids: line_weights has 5 columns; 4 nodes need 6 (choose(n_codes, 2), "
            "undirected)",
        ),
        (
            np.full((2, 4), np.inf),
            np.ones((2, 2)),
            True,
            -1.0,
            "node_centroids: input matrices must not contain NaN or Inf",
        ),
        (
            np.ones((2, 4)),
            np.ones((2, 2)),
            True,
            -1.0,
            "directed_node_weights: self_weight must be finite and >= 0",
        ),
    ],
)
def test_layout_centroid_errors(x, nodes, directed, self_weight, message):
    with pytest.raises(ValueError) as err:
        L.move_nodes_to_unit_circle(x, nodes, 0, 1, "radial", directed, self_weight)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "directed, message",
    [
        (
            True,
            "node_centroids: line_weights has 0 columns; 65536 nodes need 4294967296 "
            "(n_codes\u00b2, directed)",
        ),
        (
            False,
            "node_centroids: line_weights has 0 columns; 65536 nodes need 2147450880 "
            "(choose(n_codes, 2), undirected)",
        ),
    ],
)
def test_expected_column_count_does_not_overflow(directed, message):
    # 65536 squared is 2**32 and 65536 * 65535 exceeds 2**31: both counts
    # would wrap in 32-bit arithmetic
    with pytest.raises(ValueError) as err:
        L.move_nodes_to_unit_circle(np.zeros((1, 0)), np.zeros((65536, 2)), directed=directed)
    assert str(err.value) == message


def test_one_directed_node_is_accepted():
    out = L.move_nodes_to_unit_circle(np.array([[2.0]]), np.array([[3.0, 4.0]]), directed=True)
    np.testing.assert_allclose(out["centroids"], [[3.0, 4.0]])


@pytest.mark.parametrize(
    "x, nodes, key, message",
    [
        (
            np.ones((2, 0)),
            np.ones((0, 2)),
            ([], []),
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 1)),
            np.ones((2, 2)),
            ([0], [2]),
            "node_weights_by_key: key index out of range for n_codes",
        ),
        (
            np.ones((2, 3)),
            np.ones((3, 2)),
            ([0, 1], [1, 2]),
            "node_weights_by_key: the key has 2 columns; line_weights has 3",
        ),
        (np.ones((2, 3)), np.ones((3, 2)), ([0, 1], [1]), "from and to must have the same length"),
        (np.ones((2, 1)), np.ones((2, 2)), ([-1], [1]), "key indices must be >= 0"),
        (
            np.ones((2, 3)),
            np.array([[0.0, 1.0], [np.nan, 0.0], [1.0, 1.0]]),
            L.undirected_connection_key(3),
            "node_centroids_by_key: input matrices must not contain NaN or Inf",
        ),
        (
            np.array([[1.0, np.inf, 0.0]]),
            np.ones((3, 2)),
            L.undirected_connection_key(3),
            "node_centroids_by_key: input matrices must not contain NaN or Inf",
        ),
    ],
)
def test_keyed_centroid_errors(x, nodes, key, message):
    with pytest.raises(ValueError) as err:
        L.node_centroids_by_key(x, nodes, *key)
    assert str(err.value) == message
