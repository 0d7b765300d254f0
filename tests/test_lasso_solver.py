"""The penalised solver, seen through the first axis of
generalized_means_rotation with a numeric target and covariates: that axis
is the normalised slope of the covariate-adjusted target part, so it moves
with every coefficient of the target columns."""

import numpy as np
import pytest

import gmr_oracle as go


def first_axis(V, X, t, cols, **kw):
    return go.gmr(V, X, t, cols, **kw)["rotation"][:, 0]


# Exact Lasso solutions (unpenalised target, penalised covariates) at every
# lambda of the path and every fold, against the module's coordinate descent.
@pytest.mark.parametrize(
    "seed, d, kw",
    [
        (0, 3, dict(n_lambda=10, k_folds=4)),
        (2, 2, dict(n_lambda=10, k_folds=4)),
        (4, 3, dict(n_lambda=12, k_folds=3, lasso_eps=0.001)),
        (7, 4, dict(n_lambda=6, k_folds=5, lasso_eps=0.05)),
    ],
)
def test_target_part_matches_exact_lasso(seed, d, kw):
    V, X, t = go.covariate_data(seed, d=d)
    expected = go.numeric_direction(go.target_part(X, V, [0], **kw), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0], **kw), expected, atol=1e-7)


def test_several_target_columns_are_all_unpenalised():
    # Two target columns (the numeric target and a dense covariate).
    V, X, t = go.covariate_data(6)
    kw = dict(n_lambda=8, k_folds=4)
    expected = go.numeric_direction(go.target_part(X, V, [0, 1], **kw), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0, 1], **kw), expected, atol=1e-7)


@pytest.mark.parametrize(
    "second",
    [lambda t, e: 2 * t + 3, lambda t, e: t + 1e-7 * e],
    ids=["exactly dependent", "nearly dependent"],
)
def test_dependent_target_column_gets_no_pivot(second):
    # 2t + 3 is not equal to t, so it survives the column screening, but it
    # is the same column once standardised; t + 1e-7 * e leaves a remaining
    # diagonal of about 1e-14 of its own after the first pivot, below the
    # pivoted solve's 1e-10. Either way the unpenalised block is (nearly)
    # singular: the second column gets coefficient 0, and the target part
    # differs from the single-column fit by a constant only.
    V, X, t = go.covariate_data(1)
    e = np.random.default_rng(2).normal(size=len(t))
    kw = dict(n_lambda=10, k_folds=4)
    model = np.column_stack([t, second(t, e), X[:, 1:]])
    axis = first_axis(V, model, t, [0, 1], **kw)
    np.testing.assert_allclose(axis, first_axis(V, X, t, [0], **kw), atol=1e-8)


@pytest.mark.parametrize("lasso_eps", [0.01, 1e-13])
def test_covariate_collinear_with_target_keeps_coefficient_zero(lasso_eps):
    # 3t - 1 is a penalised copy of the unpenalised target after
    # standardisation: it still sets the largest lambda, but it can take no
    # coefficient. The exact Lasso gives it 0 too. At the tiny lambdas of
    # the second case the rounding residue of that column would otherwise
    # pass the soft threshold.
    V, X, t = go.covariate_data(3)
    kw = dict(n_lambda=10, k_folds=4, lasso_eps=lasso_eps)
    X = np.column_stack([X, 3 * t - 1])
    expected = go.numeric_direction(go.target_part(X, V, [0], **kw), t)
    np.testing.assert_allclose(first_axis(V, X, t, [0], **kw), expected, atol=1e-7)


def test_nearly_collinear_covariate_is_screened_at_tiny_lambda():
    # t + 1e-6 * noise leaves a residual sum of squares of about 1e-12 of its
    # own after regression on the target: below the collinearity screen's
    # 1e-10, so the column keeps coefficient 0. With a single lambda of
    # 1e-9 * lambda_max the exact Lasso would give it a huge coefficient.
    V, X, t = go.covariate_data(5)
    noise = np.random.default_rng(1).normal(size=len(t))
    X = np.column_stack([X, t + 1e-6 * noise])
    kw = dict(n_lambda=1, k_folds=4, lasso_eps=1e-9)
    expected = go.numeric_direction(go.target_part(X, V, [0], frozen=[5], **kw), t)
    got = first_axis(V, X, t, [0], **kw)
    np.testing.assert_allclose(got, expected, atol=1e-7)
    # Guard: with 1e-4 * noise the column passes the screen, and it moves
    # the axis far from the fit that leaves it out.
    X[:, 5] = t + 1e-4 * noise
    kept = first_axis(V, X, t, [0], **kw)
    assert not np.allclose(
        kept, go.numeric_direction(go.target_part(X, V, [0], frozen=[5], **kw), t), atol=1e-2
    )


def test_a_long_descent_at_one_lambda_is_interrupted_by_sigint():
    # A single lambda (1e-6 of the largest) and more covariates than rows,
    # all close copies of one factor: each fold's descent runs its 1000
    # sweeps, seconds without returning to the path loop, whose poll would
    # come too late; the sweeps' own poll stops it.
    from child_process import assert_interruptible

    assert_interruptible(
        "n, q = 300, 800; t = rng.normal(size=n); "
        "X = np.column_stack([t, rng.normal(size=(n, 1)) + 0.01 * rng.normal(size=(n, q))]); "
        "V = X[:, :40] @ rng.normal(size=(40, 40)) + rng.normal(size=(n, 40))",
        "_libjov.generalized_means_rotation(V, X, t, [0], False, 0, [], False, np.zeros((0, 0)), "
        "np.zeros(0), [], False, 0, 1, 2, 1e-6)",
    )
