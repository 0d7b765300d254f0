"""Cross-validation around the solver: folds, column screening, the lambda
path and the degenerate cases that give a zero target part, seen through
the first axis of generalized_means_rotation."""

import numpy as np
import pytest

import gmr_oracle as go
from armadillo_messages import ARMA


def first_axis(V, X, t, cols, **kw):
    return go.gmr(V, X, t, cols, **kw)["rotation"][:, 0]


# Seeds where a neighbouring fold count moves the axis.
@pytest.mark.parametrize(
    "n, k_folds, folds, seed",
    [(3, 5, 2, 4), (3, 1, 2, 4), (12, 10, 6, 4), (12, -4, 2, 1), (40, 7, 7, 0)],
)
def test_fold_count(n, k_folds, folds, seed):
    V, X, t = go.covariate_data(seed, n=n)
    kw = dict(n_lambda=8, lasso_eps=0.02)
    got = first_axis(V, X, t, [0], k_folds=k_folds, **kw)
    expected = go.numeric_direction(go.target_part(X, V, [0], k_folds=folds, **kw), t)
    np.testing.assert_allclose(got, expected, atol=1e-7)


def test_folds_follow_row_position():
    # Rows sorted by the target: folds by position (i mod K) are then
    # balanced in the target, contiguous blocks would not be.
    V, X, t = go.covariate_data(0)
    order = np.argsort(t)
    V, X, t = V[order], X[order], t[order]
    kw = dict(n_lambda=10, k_folds=4)
    expected = go.numeric_direction(go.target_part(X, V, [0], **kw), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0], **kw), expected, atol=1e-7)


@pytest.mark.parametrize("n_lambda, lasso_eps", [(1, 0.01), (1, 0.3), (2, 0.01), (25, 0.001)])
def test_path_length_and_ratio(n_lambda, lasso_eps):
    V, X, t = go.covariate_data(5)
    kw = dict(n_lambda=n_lambda, k_folds=3, lasso_eps=lasso_eps)
    expected = go.numeric_direction(go.target_part(X, V, [0], **kw), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0], **kw), expected, atol=1e-7)


def test_default_path_and_folds():
    V, X, t = go.covariate_data(2, n=30)
    expected = go.numeric_direction(go.target_part(X, V, [0]), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0]), expected, atol=1e-7)


def with_negative_zeros(column):
    out = column.copy()
    out[out == 0] = -0.0
    return out


# Each model holds one column that the screening drops; the call must be the
# same as with that column left out of the model.
def screening_cases():
    V, X, t = go.covariate_data(8)
    t0 = np.round(t)  # a target with zero entries
    X0 = np.column_stack([t0, X[:, 1:]])
    V0 = V + np.outer(t0, [2.0, -1.0, 1.0])
    return [
        # A covariate equal to the target column, placed before it: the
        # target column survives.
        ("covariate equals target", V, t, np.column_stack([t, X]), [1], X, [0]),
        # Two equal covariates: the lower index survives.
        ("equal covariates", V, t, np.column_stack([X, X[:, 1]]), [0], X, [0]),
        ("intercept", V, t, np.column_stack([np.ones(len(t)), X]), [1], X, [0]),
        # -0 and +0 compare equal: the target column holds -0 where its copy
        # among the covariates holds +0.
        (
            "signed zeros",
            V0,
            t0,
            np.column_stack([with_negative_zeros(t0), X0[:, 1:], t0]),
            [0],
            X0,
            [0],
        ),
        # A target column that is constant, or equal to an earlier target
        # column, contributes nothing although it is listed.
        (
            "constant target column",
            V,
            t,
            np.column_stack([X, np.full(len(t), 2.0)]),
            [0, 5],
            X,
            [0],
        ),
        ("repeated target column", V, t, np.column_stack([X[:, :1], X]), [0, 1], X, [0]),
    ]


@pytest.mark.parametrize("case", screening_cases(), ids=lambda c: c[0])
def test_screening_drops_column(case):
    _, V, t, model, cols, reduced, reduced_cols = case
    kw = dict(n_lambda=10, k_folds=4)
    got = go.gmr(V, model, t, cols, **kw)
    expected = go.gmr(V, reduced, t, reduced_cols, **kw)
    np.testing.assert_allclose(got["rotation"], expected["rotation"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(got["eigenvalues"], expected["eigenvalues"], rtol=0, atol=1e-12)


def test_signed_zero_copy_would_change_the_path():
    # Guards the test above: were the +0 copy kept as a covariate it would
    # set the largest lambda, and the axis would move.
    _, V, t, model, cols, _, _ = next(c for c in screening_cases() if c[0] == "signed zeros")
    kw = dict(n_lambda=10, k_folds=4)
    shifted = model.copy()
    shifted[:, -1] += 1e-9 * np.arange(len(t))  # no longer equal to the target
    assert not np.allclose(
        first_axis(V, model, t, cols, **kw), first_axis(V, shifted, t, cols, **kw), atol=1e-6
    )


@pytest.mark.parametrize(
    "covariates",
    [np.ones((40, 1)), np.column_stack([np.ones(40), np.full(40, -3.5)])],
    ids=["intercept only", "constants"],
)
def test_no_surviving_covariate_gives_zero_part(covariates):
    # The target part is then zero, not the least-squares fit of the target
    # columns, so the numeric direction has zero norm; the same target
    # without covariates has a direction.
    V, _, t = go.covariate_data(0)
    with pytest.raises(RuntimeError) as err:
        go.gmr(V, np.column_stack([t, covariates]), t, [0])
    assert str(err.value) == "gmr_direction: resulting direction has zero norm"
    assert np.isfinite(first_axis(V, t[:, None], t, [0])).all()


def test_covariates_unrelated_to_points_give_zero_part():
    # Centred points orthogonal to every covariate: the largest lambda is 0.
    rng = np.random.default_rng(3)
    c = np.repeat([1.0, -1.0], 10)
    t = rng.normal(size=20)
    V = rng.normal(size=(20, 3))
    V -= np.outer(c, c @ V) / (c @ c)
    V -= V.mean(axis=0)
    with pytest.raises(RuntimeError, match="resulting direction has zero norm"):
        go.gmr(V, np.column_stack([t, c]), t, [0])


def test_empty_path_with_covariates_is_an_index_error():
    V, X, t = go.covariate_data(0)
    with pytest.raises(IndexError) as err:
        go.gmr(V, X, t, [0], n_lambda=0)
    assert str(err.value) == ARMA["operator"]
    # Without covariates there is no path to read.
    go.gmr(V, X[:, :1], t, [0], n_lambda=0)
