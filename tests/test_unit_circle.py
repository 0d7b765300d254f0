"""Moving nodes onto a circle in the plane of two dimensions."""

import numpy as np
import pytest

import _libjov as L

S3 = np.sqrt(3.0)


def move(nodes, mode, dim_x=0, dim_y=1):
    """Moves nodes of an undirected model whose units each connect codes 0 and 1."""
    nodes = np.asarray(nodes, float)
    n = len(nodes)
    x = np.zeros((2, n * (n - 1) // 2))
    x[:, 0] = 1.0
    return L.move_nodes_to_unit_circle(x, nodes, dim_x, dim_y, mode)


@pytest.mark.parametrize(
    "nodes, mode, expected",
    [
        # the square comes back as it was; a node at the origin does not count
        (
            [[1, 0], [0, 1], [-1, 0], [0, -1], [0, 0]],
            "equal",
            [[1, 0], [0, 1], [-1, 0], [0, -1], [0, 0]],
        ),
        # R = 2, node 2 fixed; the upper half is ordered by x, so node 1 comes
        # first although node 0 has the smaller angle
        ([[0.5, 0.1], [0.9, 0.9], [0, -2]], "equal", [[-S3, 1], [S3, 1], [0, -2]]),
        ([[3, 4], [0, 10], [0, 0], [-0.6, -0.8]], "radial", [[6, 8], [0, 10], [0, 0], [-6, -8]]),
        ([[0, 0], [0.3, -0.4]], "equal", [[0, 0], [0.3, -0.4]]),
        ([[0, 0], [0.3, -0.4]], "radial", [[0, 0], [0.3, -0.4]]),
        # two moving nodes: the other one lands opposite the longest
        ([[0.1, 0.2], [-3, 4]], "equal", [[3, -4], [-3, 4]]),
        # of two longest nodes the lower index stays
        ([[0, 1], [1, 0]], "equal", [[0, 1], [0, -1]]),
        # y = -0.0 belongs to the upper half: order 0, 1, 3, 2
        ([[2, 0], [-1, -0.0], [0, -1], [-1.5, -0.5]], "equal", [[2, 0], [0, 2], [0, -2], [-2, 0]]),
        ([[0, 0], [0, 0]], "equal", [[0, 0], [0, 0]]),
        ([[0, 0], [0, 0]], "radial", [[0, 0], [0, 0]]),
    ],
)
def test_worked_moves(nodes, mode, expected):
    out = move(nodes, mode)
    np.testing.assert_allclose(out["nodes"], expected, atol=1e-12)
    assert list(out) == ["nodes", "centroids"]


def test_fixed_node_keeps_its_exact_coordinates():
    nodes = np.array([[0.3, 0.7], [-0.123456789, 0.987654321], [0.2, -0.1]])
    out = move(nodes, "equal")["nodes"]
    assert out[1].tolist() == nodes[1].tolist()
    np.testing.assert_allclose(np.hypot(*out.T), np.hypot(*nodes[1]), rtol=1e-15)


def test_only_the_plane_changes_and_its_axes_may_be_swapped():
    rng = np.random.default_rng(2)
    nodes = rng.normal(size=(5, 4))
    nodes[3, [1, 3]] = 0.0
    for mode in ("equal", "radial"):
        out = move(nodes, mode, dim_x=3, dim_y=1)["nodes"]
        np.testing.assert_array_equal(out[:, [0, 2]], nodes[:, [0, 2]])
        np.testing.assert_array_equal(out[3], nodes[3])
        # dim_y = 1 before dim_x = 3: the same move in the plane (x, y) = (col 3, col 1)
        in_plane = move(nodes[:, [3, 1]], mode)["nodes"]
        np.testing.assert_allclose(out[:, [3, 1]], in_plane, atol=1e-15)


def test_centroids_are_recomputed_for_the_moved_nodes():
    rng = np.random.default_rng(4)
    nodes = rng.normal(size=(4, 3))
    undirected, directed = rng.uniform(size=(6, 6)), rng.uniform(size=(6, 16))
    for x, kwargs, key in [
        (undirected, {}, L.undirected_connection_key(4)),
        (directed, {"directed": True, "self_weight": 0.5}, L.directed_connection_key(4)),
    ]:
        out = L.move_nodes_to_unit_circle(x, nodes, 2, 0, "radial", **kwargs)
        by_key = L.move_nodes_to_unit_circle_by_key(
            x, nodes, 2, 0, "radial", *key, kwargs.get("self_weight", 2.0)
        )
        weights = L.node_weights_by_key(x, *key, 4, kwargs.get("self_weight", 2.0))
        np.testing.assert_allclose(out["centroids"], weights @ out["nodes"], atol=1e-13)
        np.testing.assert_array_equal(by_key["nodes"], out["nodes"])
        np.testing.assert_allclose(by_key["centroids"], out["centroids"], atol=1e-13)


def test_defaults_are_equal_mode_in_the_first_two_dimensions():
    nodes = np.array([[0.5, 0.1, 7.0], [0.9, 0.9, 8.0], [0.0, -2.0, 9.0]])
    x = np.ones((1, 3))
    np.testing.assert_array_equal(
        L.move_nodes_to_unit_circle(x, nodes)["nodes"],
        L.move_nodes_to_unit_circle(x, nodes, 0, 1, "equal")["nodes"],
    )


MODE = 'unit_circle_mode: mode must be "equal" or "radial", got "{}"'
RANGE = "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"
DIMS = "move_nodes_to_unit_circle: dimension indices must be >= 0"


@pytest.mark.parametrize("scale", [1e155, 1e-156, 1e300])
@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_moves_of_nodes_whose_squared_length_over_or_underflows(mode, scale):
    nodes = np.array([[3.0, 4.0], [0.0, 10.0], [0.0, 0.0], [-0.6, -0.8], [1e-3, 2e-3]])
    expected = move(nodes, mode)["nodes"]
    np.testing.assert_allclose(move(nodes * scale, mode)["nodes"] / scale, expected, rtol=1e-14)


@pytest.mark.parametrize(
    "dim_x, dim_y, mode, nodes, message",
    [
        (0, 1, "Equal", np.ones((3, 2)), MODE.format("Equal")),
        (0, 1, "equal ", np.ones((3, 2)), MODE.format("equal ")),
        (0, 1, "", np.ones((3, 2)), MODE.format("")),
        (-1, 1, "bad", np.ones((3, 2)), DIMS),  # negative first, before the mode
        (0, -2, "radial", np.ones((3, 2)), DIMS),
        (2, 1, "bad", np.ones((3, 2)), MODE.format("bad")),  # out of range after the mode
        (2, 1, "equal", np.ones((3, 2)), RANGE),
        (0, 2, "radial", np.ones((3, 2)), RANGE),
        (1, 1, "equal", np.ones((3, 2)), "unit_circle_nodes: the two dimensions must differ"),
        (
            0,
            1,
            "equal",
            np.array([[1.0, 0.0], [0.0, 1.0], [np.nan, 5.0]]),
            "unit_circle_nodes: nodes must not contain NaN or Inf",
        ),
        (
            0,
            1,
            "radial",
            np.array([[1.0, 0.0], [0.0, -np.inf], [0.0, 5.0]]),
            "unit_circle_nodes: nodes must not contain NaN or Inf",
        ),
        (
            0,
            1,
            "radial",
            np.array([[1.0, 0.0], [1.7e308, -1.7e308], [0.0, 5.0]]),
            "unit_circle_nodes: node 1 is too long in the plane for a double",
        ),
        (
            0,
            1,
            "equal",
            np.array([[1.0, 0.0], [1.7e308, -1.7e308], [0.0, 5.0]]),
            "unit_circle_nodes: node 1 is too long in the plane for a double",
        ),
    ],
)
def test_move_errors(dim_x, dim_y, mode, nodes, message):
    x = np.ones((2, 3))
    for call in (
        lambda: L.move_nodes_to_unit_circle(x, nodes, dim_x, dim_y, mode),
        lambda: L.move_nodes_to_unit_circle_by_key(
            x, nodes, dim_x, dim_y, mode, [0, 0, 1], [1, 2, 2]
        ),
    ):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


@pytest.mark.parametrize(
    "mode, key, message",
    [
        ("bad", ([0, 0], [1]), MODE.format("bad")),
        ("equal", ([0, 0], [1]), "from and to must have the same length"),
        ("equal", ([0, -1, 1], [1, 2, 2]), "key indices must be >= 0"),
        (
            "equal",
            ([0, 1], [1, 2]),
            "node_weights_by_key: the key has 2 columns; line_weights has 3",
        ),
    ],
)
def test_keyed_move_checks_the_key_after_the_mode(mode, key, message):
    with pytest.raises(ValueError) as err:
        L.move_nodes_to_unit_circle_by_key(np.ones((2, 3)), np.ones((3, 2)), 0, 1, mode, *key)
    assert str(err.value) == message
