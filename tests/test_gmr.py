import numpy as np
import pytest

import _libjov
import gmr_oracle as go
from armadillo_messages import ARMA
from conftest import raises_exactly


def unit(v):
    return v / np.linalg.norm(v)


def covariance_axis(V, t):
    """The axis of a numeric target without covariates."""
    return unit((t - t.mean()) @ V)


def assert_same_axis(a, b, atol=1e-9):
    """Equal up to sign."""
    np.testing.assert_allclose(a * np.sign(a @ b), b, atol=atol)


def svd_axis(W):
    return np.linalg.svd(W)[2][0]


def second_axis(candidate, x, md=None):
    y = candidate - (candidate @ x) * x
    if md is not None:
        y = y - (y @ md) * md
    return unit(y)


@pytest.fixture
def points():
    rng = np.random.default_rng(11)
    t = rng.normal(size=30)
    V = rng.normal(size=(30, 4)) + np.outer(t, [1.0, 0.5, -0.5, 0.0])
    return V, t


@pytest.mark.parametrize(
    "model, cols",
    [
        (lambda t: t[:, None], [0]),
        (lambda t: np.column_stack([t, 5 * t, np.ones_like(t)]), [0, 1, 2]),
        # At least as many target entries as model columns counts as no
        # covariates, whatever the model holds.
        (lambda t: np.full((len(t), 3), np.nan), [0, 0, 0]),
    ],
    ids=["one column", "all columns", "repeated column"],
)
@pytest.mark.parametrize("subset", [[], [0, 2, 2, 5, 7, 7, 7, 11, 3]], ids=["all rows", "subset"])
def test_axis_without_covariates_is_the_target_covariance(points, model, cols, subset):
    V, t = points
    rows = subset or list(range(len(t)))
    rot = go.gmr(V, model(t), t, cols, x_subset=subset)["rotation"]
    np.testing.assert_allclose(rot[:, 0], covariance_axis(V[rows], t[rows]), atol=1e-12)
    # The second axis comes from all rows whatever the subset.
    x = rot[:, 0]
    W = V - np.outer(V @ x, x)
    assert_same_axis(rot[:, 1], second_axis(svd_axis(W), x))


def test_subset_with_covariates_and_y_axis():
    # The x axis sees only the subset rows (folds by their position in the
    # subset, a repeated row counted twice); the y axis always uses all rows
    # of the x-deflated points.
    V, X, t = go.covariate_data(2, n=50, d=4)
    rng = np.random.default_rng(0)
    subset = list(rng.choice(50, size=36, replace=True))
    assert len(set(subset)) < len(subset)
    ty = rng.normal(size=50)
    kw = dict(n_lambda=8, k_folds=4)
    rot = go.gmr(
        V,
        X,
        t,
        [0],
        x_subset=subset,
        has_y=True,
        y_model=ty[:, None],
        y_target=ty,
        y1_cols=[0],
        y_categorical=False,
        y_n_groups=0,
        **kw,
    )
    x = go.numeric_direction(go.target_part(X[subset], V[subset], [0], **kw), t[subset])
    np.testing.assert_allclose(rot["rotation"][:, 0], x, atol=1e-7)
    W = V - np.outer(V @ x, x)
    np.testing.assert_allclose(
        rot["rotation"][:, 1], second_axis(covariance_axis(W, ty), x), atol=1e-7
    )
    assert rot["column_names"] == ["GMR1", "GMR2", "SVD3", "SVD4"]


@pytest.mark.parametrize("has_y", [False, True])
def test_rotation_assembly(points, has_y):
    V, t = points
    rng = np.random.default_rng(5)
    ty = rng.normal(size=len(t))
    y_args = (
        dict(
            has_y=True,
            y_model=np.column_stack([ty, rng.normal(size=len(t))]),
            y_target=ty,
            y1_cols=[0],
            y_categorical=False,
            y_n_groups=0,
        )
        if has_y
        else {}
    )
    rot = go.gmr(V, t[:, None], t, [0], **y_args)
    R = rot["rotation"]
    x, y = R[:, 0], R[:, 1]
    np.testing.assert_allclose(x, covariance_axis(V, t), atol=1e-12)
    np.testing.assert_allclose([x @ x, y @ y], [1.0, 1.0], atol=1e-14)
    assert abs(x @ y) < 1e-12
    # The remaining axes are the SVD of the points with x and y projected off.
    N = V - np.outer(V @ x, x) - np.outer(V @ y, y)
    s = np.linalg.svd(N, compute_uv=False)
    np.testing.assert_allclose(
        rot["eigenvalues"], np.r_[0.0, 0.0, s[:2] ** 2 / (len(t) - 1)], atol=1e-10
    )
    np.testing.assert_allclose(R.T @ R, np.eye(4), atol=1e-12)
    assert rot["column_names"] == ["GMR1", "GMR2" if has_y else "SVD2", "SVD3", "SVD4"]
    if has_y:
        W = V - np.outer(V @ x, x)
        R_y = go.target_part(y_args["y_model"], W, [0])
        np.testing.assert_allclose(y, second_axis(go.numeric_direction(R_y, ty), x), atol=1e-7)
    else:
        assert_same_axis(y, second_axis(svd_axis(V - np.outer(V @ x, x)), x))


def test_two_dimensions_hold_only_the_named_axes(points):
    V, t = points
    rot = go.gmr(V[:, :2], t[:, None], t, [0])
    assert rot["rotation"].shape == (2, 2)
    assert rot["column_names"] == ["GMR1", "SVD2"]


def test_defaults(points):
    V, X, t = go.covariate_data(9, n=24)
    explicit = go.gmr(V, X, t, [0], n_lambda=50, k_folds=5, lasso_eps=0.01)
    implicit = go.gmr(V, X, t, [0])
    np.testing.assert_array_equal(explicit["rotation"], implicit["rotation"])


# Categorical targets.


def categorical_data(seed, n=36):
    """Dummy-coded groups 0, 1, 2 as target columns, one covariate, and
    points whose group means differ."""
    rng = np.random.default_rng(seed)
    groups = np.arange(n) % 3
    dummies = (groups[:, None] == np.arange(1, 3)).astype(float)
    cov = rng.normal(size=n)
    means = rng.normal(size=(3, 4)) * 2
    V = means[groups] + np.outer(cov, [0.5, 0, 0, 0.3]) + rng.normal(size=(n, 4))
    return V, np.column_stack([dummies, cov]), groups


def test_categorical_axis_with_covariates():
    # Labels 7 (here most rows of group 2) belong to no group but enter the
    # overall mean.
    V, X, groups = categorical_data(1)
    target = groups.astype(float)
    target[np.flatnonzero(groups == 2)[:8]] = 7
    kw = dict(n_lambda=8, k_folds=3)
    rot = go.gmr(V, X, target, [0, 1], True, 3, **kw)["rotation"]
    R = go.target_part(X, V, [0, 1], **kw)
    assert_same_axis(rot[:, 0], go.categorical_direction(R, target, 3), atol=1e-7)
    # Guard: leaving the label-7 rows out of the overall mean moves the axis.
    inside = target < 3
    assert not np.allclose(
        np.abs(go.categorical_direction(R[inside], target[inside], 3)), np.abs(rot[:, 0]), atol=1e-4
    )


def test_group_labels_of_target_values():
    # -1, 0.5 and NaN fall in group 0, 2.9 and 2.0 in group 2, 1.7 in group 1.
    V, X, groups = categorical_data(2)
    raw = groups.astype(float)
    raw[[0, 3, 6]] = [-1.0, 0.5, np.nan]
    raw[[2, 5]] = [2.9, 2.0]
    raw[[1, 4]] = [1.7, np.inf]  # +Inf is group 0 as well
    labels = raw.copy()
    labels[[0, 3, 6, 4]] = 0.0
    labels[[2, 5]] = 2.0
    labels[1] = 1.0
    kw = dict(n_lambda=8, k_folds=3)
    got = go.gmr(V, X, raw, [0, 1], True, 3, **kw)
    expected = go.gmr(V, X, labels, [0, 1], True, 3, **kw)
    np.testing.assert_array_equal(got["rotation"], expected["rotation"])
    # Rounding 2.9 up would have put it beyond the groups, and moved the axis.
    moved = labels.copy()
    moved[2] = 3.0
    assert not np.allclose(
        go.gmr(V, X, moved, [0, 1], True, 3, **kw)["rotation"][:, 0],
        got["rotation"][:, 0],
        atol=1e-8,
    )


@pytest.mark.parametrize("present, has_md", [((0, 1, 2), True), ((1, 2), False)])
def test_second_axis_leaves_the_group_difference(present, has_md):
    # Without covariates the x axis is the slope on the numeric labels; the
    # y axis is also orthogonalised against the normalised difference of the
    # mean points of groups 0 and 1, when both exist.
    rng = np.random.default_rng(4)
    groups = np.array(present)[np.arange(30) % len(present)]
    V = rng.normal(size=(3, 5))[groups] + rng.normal(size=(30, 5))
    target = groups.astype(float)
    rot = go.gmr(V, target[:, None], target, [0], True, 3)["rotation"]
    x = rot[:, 0]
    assert_same_axis(x, covariance_axis(V, target))
    md = unit(V[groups == 0].mean(axis=0) - V[groups == 1].mean(axis=0)) if has_md else None
    y = second_axis(svd_axis(V - np.outer(V @ x, x)), x, md)
    assert_same_axis(rot[:, 1], y)
    if has_md:
        assert abs(rot[:, 1] @ md) < 1e-12


# Failures.


def bad_call(**change):
    rng = np.random.default_rng(0)
    t = rng.normal(size=12)
    args = dict(
        V=rng.normal(size=(12, 3)) + t[:, None],
        x_model=np.column_stack([t, rng.normal(size=12)]),
        x_target=t,
        x1_cols=[0],
        x_categorical=False,
        x_n_groups=0,
        x_subset=[],
    )
    args.update(go.NO_Y)
    args.update(change)
    return lambda: _libjov.generalized_means_rotation(**args)


LABELS = np.repeat([0.0, 1.0, 2.0], 4)
EPS_MESSAGE = "generalized_means_rotation: lasso_eps must be a finite number > 0"
GROUPS_MESSAGE = "gmr_direction: x_n_groups must be >= 2 for categorical target"


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (bad_call(lasso_eps=0.0), ValueError, EPS_MESSAGE),
        (bad_call(lasso_eps=-0.01), ValueError, EPS_MESSAGE),
        (bad_call(lasso_eps=np.nan), ValueError, EPS_MESSAGE),
        (bad_call(lasso_eps=np.inf), ValueError, EPS_MESSAGE),
        # Checked before any work: the bad row index is never reached.
        (bad_call(lasso_eps=0.0, x_subset=[99]), ValueError, EPS_MESSAGE),
        (
            bad_call(n_lambda=-1, x_subset=[99]),
            ValueError,
            "generalized_means_rotation: n_lambda must be >= 0",
        ),
        (bad_call(x_categorical=True, x_n_groups=1, x_target=LABELS), RuntimeError, GROUPS_MESSAGE),
        (bad_call(x_categorical=True, x_n_groups=0, x_target=LABELS), RuntimeError, GROUPS_MESSAGE),
        (
            bad_call(x_categorical=True, x_n_groups=-3, x_target=LABELS),
            RuntimeError,
            GROUPS_MESSAGE,
        ),
        (
            bad_call(
                has_y=True,
                y_model=LABELS[:, None],
                y_target=LABELS,
                y1_cols=[0],
                y_categorical=True,
                y_n_groups=1,
            ),
            RuntimeError,
            GROUPS_MESSAGE,
        ),
        (
            bad_call(x_target=np.full(12, 3.0), x_model=np.ones((12, 1))),
            RuntimeError,
            "gmr_direction: target has zero variance after centering",
        ),
        (
            bad_call(x_model=np.column_stack([np.arange(12.0), np.ones(12)])),
            RuntimeError,
            "gmr_direction: resulting direction has zero norm",
        ),
        (bad_call(x_subset=[0, 12]), IndexError, ARMA["elem"]),
        (bad_call(x_subset=[-1]), IndexError, ARMA["elem"]),
        (bad_call(x1_cols=[7]), IndexError, ARMA["operator"]),
        (bad_call(x1_cols=[-2]), IndexError, ARMA["operator"]),
        # A categorical target longer than V: its groups reach beyond V's rows.
        (
            bad_call(
                x_categorical=True,
                x_n_groups=2,
                x_target=np.r_[LABELS, 1.0],
                x_model=np.ones((13, 1)),
            ),
            IndexError,
            ARMA["elem"],
        ),
        (
            bad_call(V=np.zeros((0, 3)), x_model=np.zeros((0, 1)), x_target=np.zeros(0)),
            RuntimeError,
            ARMA["empty_mean"],
        ),
        (
            bad_call(
                V=np.r_[np.full((1, 3), np.nan), np.ones((11, 3))],
                x_model=np.ones((12, 1)),
                x_target=np.arange(12.0),
            ),
            ValueError,
            "jov_svd: input matrix must not contain NaN or Inf",
        ),
        (
            bad_call(
                V=np.r_[np.full((1, 3), np.nan), np.ones((11, 3))],
                x_model=np.ones((12, 1)),
                x_target=LABELS,
                x_categorical=True,
                x_n_groups=3,
            ),
            IndexError,
            ARMA["col"],
        ),
        (
            bad_call(V=np.arange(12.0)[:, None], x_model=np.ones((12, 1))),
            RuntimeError,
            "generalized_means_rotation: y_vector has zero norm after orthogonalization",
        ),
        (bad_call(x_categorical=1), TypeError, None),
        (bad_call(x_subset=None), TypeError, None),
    ],
)
def test_failures(call, kind, message):
    with raises_exactly(kind, message):
        call()


def test_unused_y_arguments_only_need_to_convert(points):
    V, t = points
    got = go.gmr(
        V,
        t[:, None],
        t,
        [0],
        has_y=False,
        y_model=np.zeros((0, 0)),
        y_target=np.zeros(0),
        y1_cols=[-5],
        y_categorical=True,
        y_n_groups=-7,
    )
    np.testing.assert_array_equal(got["rotation"], go.gmr(V, t[:, None], t, [0])["rotation"])


def test_categorical_label_beyond_the_index_range_converts():
    # 1e20 does not fit a 64-bit index; it lies beyond every group.
    V = np.random.default_rng(0).normal(size=(8, 3))
    t = np.array([0, 1, 0, 1, 0, 1, 1e20, 0.0])
    rot = _libjov.generalized_means_rotation(
        V,
        t[:, None].copy(),
        t,
        [0],
        True,
        2,
        [],
        False,
        np.empty((0, 0)),
        np.empty(0),
        [],
        False,
        0,
    )["rotation"]
    assert np.all(np.isfinite(rot))
    np.testing.assert_allclose(np.linalg.norm(rot[:, :2], axis=0), 1.0, atol=1e-12)


def test_a_long_rotation_is_interrupted_by_sigint():
    # The folds, the penalty path and the descent's sweeps poll: about 2 s
    # uninterrupted on one BLAS thread.
    from child_process import assert_interruptible

    assert_interruptible(
        "n = 20000; t = rng.normal(size=n); "
        "X = np.column_stack([t, (rng.random((n, 60)) < 0.1).astype(float), "
        "rng.normal(size=(n, 60))]); "
        "V = X @ rng.normal(size=(121, 60)) + rng.normal(size=(n, 60))",
        "_libjov.generalized_means_rotation(V, X, t, [0], False, 0, [], False, np.zeros((0, 0)), "
        "np.zeros(0), [], False, 0, 200, 10, 0.001)",
    )
