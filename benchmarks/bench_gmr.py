"""generalized_means_rotation with a numeric target and covariates, against
the same covariate-adjusted direction computed with scikit-learn's
lasso_path, and its time on a larger problem.

The scikit-learn side is written as an expert would write it: standardise
the model columns and centre the points once, residualise the covariates
and the points on the target column (lasso_path has no unpenalised
columns), then on every training fold (row i in fold i mod 5) form the
Gram matrix and all cross-products Xy with one matrix product each, and run
lasso_path per point dimension on the same lambda path with the precomputed
Gram, Xy and check_input=False (Fortran-ordered float64 inputs prepared up
front, so no call copies or validates). One cross-validation pass picks the
lambda of least mean test error; one more lasso_path per dimension on all
rows gives the target coefficient. The module runs two cross-validation
stages (a coarse one over the whole path, a fine one over its head), so it
does more work than the code it is compared with.

Run: .venv/bin/python benchmarks/bench_gmr.py
"""

import numpy as np
from sklearn.linear_model import lasso_path

import _libjov
from timing import best_time

N_LAMBDA, K_FOLDS, LASSO_EPS = 50, 5, 0.01


def make_data(seed, n, d, n_sparse, n_dense):
    rng = np.random.default_rng(seed)
    t = rng.normal(size=n)
    sparse = (rng.random((n, n_sparse)) < rng.uniform(0.03, 0.2, n_sparse)).astype(float)
    dense = rng.normal(size=(n, n_dense)) + 0.3 * t[:, None]
    X = np.column_stack([t, sparse, dense])
    effects = rng.normal(size=(X.shape[1], d)) * (rng.random(X.shape[1]) < 0.3)[:, None]
    effects[0] = rng.normal(size=d)
    V = X @ effects + rng.normal(size=(n, d)) * 2.0
    return V, X, t


def module_axis(V, X, t):
    rot = _libjov.generalized_means_rotation(
        V,
        X,
        t,
        [0],
        False,
        0,
        [],
        False,
        np.zeros((0, 0)),
        np.zeros(0),
        [],
        False,
        0,
        N_LAMBDA,
        K_FOLDS,
        LASSO_EPS,
    )
    return rot["rotation"][:, 0]


def sklearn_axis(V, X, t):
    n, d = V.shape
    mu, sd = X.mean(axis=0), X.std(axis=0, ddof=1)
    Z = (X - mu) / sd
    Vc = V - V.mean(axis=0)
    zt, Zc = Z[:, 0], Z[:, 1:]
    lam_max = np.abs(Zc.T @ Vc).max() / n
    alphas = np.exp(np.linspace(np.log(lam_max), np.log(LASSO_EPS * lam_max), N_LAMBDA))

    # Residualise on the target column.
    tt = zt @ zt
    Zr = Zc - np.outer(zt, zt @ Zc) / tt
    Vr = Vc - np.outer(zt, zt @ Vc) / tt

    fold = np.arange(n) % K_FOLDS
    err = np.zeros(N_LAMBDA)
    for f in range(K_FOLDS):
        train, test = fold != f, fold == f
        Ztr = np.asfortranarray(Zr[train])
        gram = Ztr.T @ Ztr
        Xy = np.asfortranarray(Ztr.T @ Vr[train])
        Vtr = np.asfortranarray(Vr[train])
        Zte, Vte = Zr[test], Vr[test]
        for k in range(d):
            _, coefs, _ = lasso_path(
                Ztr, Vtr[:, k], alphas=alphas, precompute=gram, Xy=Xy[:, k], check_input=False
            )
            pred = Zte @ coefs
            err += ((Vte[:, k][:, None] - pred) ** 2).sum(axis=0) / (test.sum() * d)
    best = int(np.argmin(err))

    Zf = np.asfortranarray(Zr)
    gram = Zf.T @ Zf
    Xy = np.asfortranarray(Zf.T @ Vr)
    Vf = np.asfortranarray(Vr)
    slope = np.zeros(d)
    for k in range(d):
        _, coefs, _ = lasso_path(
            Zf, Vf[:, k], alphas=alphas[: best + 1], precompute=gram, Xy=Xy[:, k], check_input=False
        )
        beta = coefs[:, -1]
        # Target coefficient of the standardised column, back on the raw scale.
        slope[k] = (zt @ (Vc[:, k] - Zc @ beta)) / tt / sd[0]
    w = slope * ((t - t.mean()) @ X[:, 0])
    return w / np.linalg.norm(w)


def main():
    V, X, t = make_data(0, 2000, 20, 30, 10)
    # The two sides in turns, so that both see the same machine; the least
    # time of each.
    ours = theirs = float("inf")
    for _ in range(5):
        ours = min(ours, best_time(lambda: module_axis(V, X, t), repeat=3))
        theirs = min(theirs, best_time(lambda: sklearn_axis(V, X, t), repeat=1))
    a, b = module_axis(V, X, t), sklearn_axis(V, X, t)
    print(
        f"2,000 units, 20 dims, target + 40 covariates (30 sparse, 10 dense): "
        f"module {ours * 1e3:.1f} ms; scikit-learn lasso_path {theirs * 1e3:.1f} ms; "
        f"speed-up {theirs / ours:.1f}x; axes differ by {np.abs(a - b).max():.1e}"
    )

    V, X, t = make_data(1, 20000, 20, 75, 25)
    big = best_time(lambda: module_axis(V, X, t), repeat=3)
    print(
        f"20,000 units, 20 dims, target + 100 covariates (75 sparse, 25 dense): "
        f"module {big * 1e3:.0f} ms"
    )


if __name__ == "__main__":
    main()
