import numpy as np
import pytest
import scipy.linalg

import _libjov
from armadillo_messages import ARMA
from conftest import assert_same_axes

COLS_ERROR = ARMA["cols"]


def centred(rng, n, p):
    x = rng.normal(size=(n, p)) * np.linspace(3.0, 0.5, p)
    return x - x.mean(axis=0)


def orthonormal_axes(rng, p, k):
    q, _ = np.linalg.qr(rng.normal(size=(p, k)))
    return q


def assert_orthonormal(rotation):
    p = rotation.shape[1]
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(p), atol=1e-12)


def deflated_svd(data, axes):
    """Axes and eigenvalues of the SVD of data with every axis projected off."""
    d = data - data @ axes @ axes.T
    _, s, vt = scipy.linalg.svd(d, full_matrices=True)
    ev = np.zeros(d.shape[1])
    ev[: s.size] = s**2 / max(d.shape[0] - 1, 1)
    return vt.T, ev


ROTATIONS = [_libjov.orthogonal_svd, _libjov.complete_rotation]
ROTATION_IDS = ["orthogonal_svd", "complete_rotation"]


@pytest.mark.parametrize("rotate", ROTATIONS, ids=ROTATION_IDS)
def test_no_named_axes_is_plain_svd(rotate):
    x = centred(np.random.default_rng(1), 20, 5)
    result = rotate(x, np.zeros((5, 0)), [])
    expected = _libjov.jov_svd(x)
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    np.testing.assert_array_equal(result["rotation"], expected["rotation"])
    np.testing.assert_array_equal(result["eigenvalues"], expected["eigenvalues"])
    assert result["column_names"] == expected["column_names"]


@pytest.mark.parametrize("rotate", ROTATIONS, ids=ROTATION_IDS)
@pytest.mark.parametrize(
    "x_shape, axes_shape, labels, message",
    [
        ((10, 4), (3, 1), ["A"], "data.n_cols must equal {}.n_rows"),
        ((10, 4), (3, 1), ["A", "B"], "data.n_cols must equal {}.n_rows"),
        ((10, 4), (4, 2), ["A"], "named_labels.size() must equal {}.n_cols"),
        ((10, 4), (4, 0), ["A"], "named_labels.size() must equal {}.n_cols"),
    ],
    ids=["rows", "rows-and-labels", "labels", "labels-without-axes"],
)
def test_shape_errors(rotate, x_shape, axes_shape, labels, message):
    name = rotate.__name__
    axes_name = "weights" if name == "orthogonal_svd" else "named_axes"
    with pytest.raises(RuntimeError) as info:
        rotate(np.ones(x_shape), np.ones(axes_shape), labels)
    assert str(info.value) == f"{name}: " + message.format(axes_name)


@pytest.mark.parametrize("rotate", ROTATIONS, ids=ROTATION_IDS)
def test_more_named_axes_than_dimensions(rotate):
    x = centred(np.random.default_rng(2), 10, 3)
    axes = np.eye(3, 4)
    with pytest.raises(IndexError) as info:
        rotate(x, axes, ["A", "B", "C", "D"])
    assert str(info.value) == COLS_ERROR


@pytest.mark.parametrize(
    "w, expected",
    [
        ([0.6, 0.8, 0.0], [-0.6, -0.8, 0.0]),
        ([0.6, 0.0, -0.8], [-0.6, 0.0, 0.8]),
        ([-0.6, 0.8, 0.0], [-0.6, 0.8, 0.0]),
        ([0.0, 0.6, 0.8], [0.0, -0.6, -0.8]),
        ([-1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
        ([1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
    ],
    ids=["positive-first", "positive-first-last", "negative-first", "zero-first",
         "minus-e1", "e1"],
)
def test_orthogonal_svd_takes_householder_sign(w, expected):
    x = centred(np.random.default_rng(3), 15, 3)
    rotation = _libjov.orthogonal_svd(x, np.array([w]).T, ["A"])["rotation"]
    np.testing.assert_allclose(rotation[:, 0], expected, atol=1e-15)


@pytest.mark.parametrize("n, p, k", [(40, 5, 1), (40, 6, 3), (4, 7, 2)],
                         ids=["one-axis", "three-axes", "wide"])
def test_orthogonal_svd_orthonormalises_and_completes_from_projected_svd(n, p, k):
    rng = np.random.default_rng(n + p + k)
    x = centred(rng, n, p)
    weights = rng.normal(size=(p, k))
    labels = [f"N{i}" for i in range(k)]
    result = _libjov.orthogonal_svd(x, weights, labels)
    rotation, ev = result["rotation"], result["eigenvalues"]
    assert_orthonormal(rotation)
    assert result["column_names"] == labels + [f"SVD{j}" for j in range(k + 1, p + 1)]
    q, _ = scipy.linalg.qr(weights)
    np.testing.assert_allclose(rotation[:, :k], q[:, :k], atol=1e-14)
    np.testing.assert_array_equal(ev[:k], 0.0)
    # The SVD axes' eigenvalues are the variances of the centred data on them.
    np.testing.assert_allclose(ev[k:], np.var(x @ rotation[:, k:], axis=0, ddof=1), atol=1e-12)
    assert np.all(np.diff(ev[k:]) <= 1e-12)


def test_orthogonal_svd_with_all_axes_named_uses_no_data():
    rng = np.random.default_rng(4)
    weights = rng.normal(size=(3, 3))
    x = centred(rng, 10, 3)
    x[0, 0] = np.nan
    result = _libjov.orthogonal_svd(x, weights, ["A", "B", "C"])
    q, _ = scipy.linalg.qr(weights)
    np.testing.assert_allclose(result["rotation"], q, atol=1e-14)
    np.testing.assert_array_equal(result["eigenvalues"], np.zeros(3))
    assert result["column_names"] == ["A", "B", "C"]
    with pytest.raises(ValueError, match=r"^jov_svd: input matrix must not contain NaN or Inf$"):
        _libjov.orthogonal_svd(x, weights[:, :2], ["A", "B"])


def test_both_completions_agree_on_orthonormal_axes():
    rng = np.random.default_rng(5)
    x = centred(rng, 50, 6)
    axes = orthonormal_axes(rng, 6, 2)
    a = _libjov.orthogonal_svd(x, axes, ["A", "B"])
    b = _libjov.complete_rotation(x, axes, ["A", "B"])
    assert_same_axes(a["rotation"], b["rotation"])
    np.testing.assert_allclose(a["eigenvalues"], b["eigenvalues"], atol=1e-12)
    assert a["column_names"] == b["column_names"] == ["A", "B", "SVD3", "SVD4", "SVD5", "SVD6"]


@pytest.mark.parametrize("n", [40, 3], ids=["tall", "wide"])
def test_complete_rotation_keeps_named_axes_and_completes_from_deflated_svd(n):
    rng = np.random.default_rng(n)
    p, k = 6, 2
    x = centred(rng, n, p)
    axes = orthonormal_axes(rng, p, k)
    result = _libjov.complete_rotation(x, axes, ("GMR1", "GMR2"))
    rotation, ev = result["rotation"], result["eigenvalues"]
    np.testing.assert_array_equal(rotation[:, :k], axes)
    assert_orthonormal(rotation)
    assert result["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4", "SVD5", "SVD6"]
    v, expected_ev = deflated_svd(x, axes)
    rank = np.sum(expected_ev > 1e-10 * expected_ev[0])
    np.testing.assert_array_equal(ev[:k], 0.0)
    np.testing.assert_allclose(ev[k:], expected_ev[: p - k], atol=1e-12)
    # Axes of the deflated data's range are its leading singular vectors.
    assert_same_axes(rotation[:, k : k + rank], v[:, :rank])


@pytest.mark.parametrize(
    "n, p, zero_columns",
    [(30, 6, [2]), (30, 7, [0, 4]), (2, 8, []), (1, 5, [3]), (0, 4, [])],
    ids=["zero-column", "two-zero-columns", "few-units", "one-unit", "no-units"],
)
def test_complete_rotation_orthonormal_on_rank_deficient_data(n, p, zero_columns):
    rng = np.random.default_rng(n + p)
    x = rng.normal(size=(n, p))
    x[:, zero_columns] = 0.0
    # Axes drawn from the data (such as mean differences) are zero where it is.
    axes = rng.normal(size=(p, 2))
    axes[zero_columns] = 0.0
    axes, _ = np.linalg.qr(axes)
    result = _libjov.complete_rotation(x, axes, ["A", "B"])
    rotation = result["rotation"]
    np.testing.assert_array_equal(rotation[:, :2], axes)
    assert_orthonormal(rotation)
    # Eigenvalues are the variances (about zero) of the deflated data on the axes.
    d = x - x @ axes @ axes.T
    np.testing.assert_allclose(
        result["eigenvalues"][2:],
        np.sum((d @ rotation[:, 2:]) ** 2, axis=0) / max(n - 1, 1),
        atol=1e-12,
    )


def test_complete_rotation_keeps_non_orthogonal_named_axes():
    rng = np.random.default_rng(8)
    x = centred(rng, 30, 5)
    axes = rng.normal(size=(5, 2))
    axes /= np.linalg.norm(axes, axis=0)
    result = _libjov.complete_rotation(x, axes, ["A", "B"])
    np.testing.assert_array_equal(result["rotation"][:, :2], axes)
    np.testing.assert_array_equal(result["eigenvalues"][:2], 0.0)


def test_complete_rotation_with_all_axes_named():
    rng = np.random.default_rng(9)
    axes = orthonormal_axes(rng, 3, 3)
    result = _libjov.complete_rotation(centred(rng, 10, 3), axes, ["A", "B", "C"])
    np.testing.assert_array_equal(result["rotation"], axes)
    np.testing.assert_array_equal(result["eigenvalues"], np.zeros(3))
    assert result["column_names"] == ["A", "B", "C"]


@pytest.mark.parametrize("k", [1, 3], ids=["k<p", "k=p"])
@pytest.mark.parametrize("where", ["data", "named_axes"])
def test_complete_rotation_rejects_non_finite_input(k, where):
    rng = np.random.default_rng(10)
    x = centred(rng, 10, 3)
    axes = orthonormal_axes(rng, 3, k)
    (x if where == "data" else axes)[1, 0] = np.nan
    with pytest.raises(ValueError) as info:
        _libjov.complete_rotation(x, axes, ["A", "B", "C"][:k])
    assert str(info.value) == "jov_svd: input matrix must not contain NaN or Inf"


def test_a_long_completion_is_interrupted_by_sigint():
    from child_process import assert_interruptible

    assert_interruptible(
        "x = rng.uniform(size=(10, 1200)); axes = np.eye(1200)[:, :1]",
        "_libjov.complete_rotation(x, axes, ['a'])")
