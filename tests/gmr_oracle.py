"""Independent NumPy version of the covariate-adjusted GMR axis, used as a
test oracle. The Lasso fits are exact: every sign pattern of the penalised
coefficients is tried and the one that meets the optimality conditions is
kept, so nothing here shares the module's coordinate descent, its profiling
of unpenalised columns or its Gram-matrix shortcuts. Keep problems small:
the cost grows as 3 ** (number of penalised columns)."""

import functools
import itertools

import numpy as np


@functools.cache
def sign_patterns(a):
    """All sign patterns of a coefficients, fewest nonzeros first."""
    return sorted(itertools.product((0, 1, -1), repeat=a), key=lambda s: sum(map(abs, s)))


def lasso_exact(G, c, pf, n, lam, hint=None):
    """argmin_b (b'Gb - 2b'c) / (2n) + lam * sum(pf * |b|), one response.
    `hint`, a sign pattern to try first, only saves time."""
    q = len(c)
    pen = np.flatnonzero(pf >= 1e-12)
    free = np.flatnonzero(pf < 1e-12)
    patterns = sign_patterns(len(pen))
    if hint is not None:  # the path changes one sign at a time, mostly
        near = [hint[:i] + (v,) + hint[i + 1 :] for i in range(len(hint)) for v in (0, 1, -1)]
        patterns = [hint] + near + patterns
    scale = max(1.0, np.abs(c).max(initial=0.0))
    for signs in patterns:
        s = np.zeros(q)
        s[pen] = signs
        S = np.sort(np.concatenate([free, pen[np.asarray(signs, dtype=int) != 0]]))
        b = np.zeros(q)
        if S.size:
            rhs = c[S] - n * lam * pf[S] * s[S]
            GS = G[np.ix_(S, S)]
            bS = np.linalg.lstsq(GS, rhs, rcond=1e-12)[0]
            if np.abs(GS @ bS - rhs).max() > 1e-8 * scale:
                continue  # inconsistent system: no stationary point here
            b[S] = bS
        active = pen[np.asarray(signs, dtype=int) != 0]
        if np.any(b[active] * s[active] <= 0):
            continue
        grad = c - G @ b
        inactive = np.setdiff1d(pen, active)
        if np.all(np.abs(grad[inactive]) <= n * lam * pf[inactive] * (1 + 1e-9) + 1e-10 * scale):
            return b, tuple(signs)
    raise AssertionError("no sign pattern meets the optimality conditions")


def lasso_fit(G, C, pf, n, lam, hints):
    """All responses; `hints` holds each response's last sign pattern."""
    out = []
    for k in range(C.shape[1]):
        b, hints[k] = lasso_exact(G, C[:, k], pf, n, lam, hints.get(k))
        out.append(b)
    return np.column_stack(out)


def kept_columns(X, pen):
    n, p = X.shape
    if n < 2:
        return []
    kept = []
    for j in sorted(range(p), key=lambda j: pen[j]):  # stable: targets first
        col = X[:, j]
        if np.all(col == col[0]) or any(np.array_equal(col, X[:, k]) for k in kept):
            continue
        kept.append(j)
    return sorted(kept)


def fold_count(n, k_folds):
    return max(2, min(n // 2, k_folds))


def target_part(X, V, target_cols, n_lambda=50, k_folds=5, lasso_eps=0.01, frozen=()):
    """X[:, target_cols] @ F[target_cols] for the cross-validated Lasso F.
    Columns of X listed in `frozen` keep coefficient 0 (they still count for
    the screening and the largest lambda)."""
    n, p = X.shape
    d = V.shape[1]
    pen = np.ones(p)
    pen[target_cols] = 0.0
    kept = kept_columns(X, pen)
    if not kept:
        return np.zeros((n, d))
    Xk = X[:, kept]
    s = Xk.std(axis=0, ddof=1)
    s[s < 1e-12] = 1.0
    Z = (Xk - Xk.mean(axis=0)) / s
    Vc = V - V.mean(axis=0)
    pf = pen[kept]
    penalised = pf >= 1e-12
    lam_max = np.abs(Z[:, penalised].T @ Vc).max(initial=0.0) / n
    if lam_max < 1e-12:
        return np.zeros((n, d))
    if n_lambda == 1:
        lambdas = np.array([lasso_eps * lam_max])
    else:
        lambdas = np.exp(np.linspace(np.log(lam_max), np.log(lasso_eps * lam_max), n_lambda))
    K = fold_count(n, k_folds)
    fold = np.arange(n) % K
    free = np.isin(kept, frozen, invert=True)

    def fit(G, C, rows, lam, hints):
        B = np.zeros((len(kept), d))
        B[free] = lasso_fit(G[np.ix_(free, free)], C[free], pf[free], rows, lam, hints)
        return B

    def cv_errors(last):
        err = np.zeros(n_lambda)
        for f in range(K):
            test, train = fold == f, fold != f
            G = Z[train].T @ Z[train]
            C = Z[train].T @ Vc[train]
            hints = {}
            for j in range(last + 1):
                B = fit(G, C, train.sum(), lambdas[j], hints)
                err[j] += ((Vc[test] - Z[test] @ B) ** 2).sum() / (test.sum() * d)
        return err / K

    e1 = cv_errors(n_lambda - 1)
    cut = int(np.flatnonzero(e1 <= 1.05 * e1.min())[-1])
    e2 = cv_errors(cut)
    best = int(np.argmin(e2[: cut + 1]))
    B = fit(Z.T @ Z, Z.T @ Vc, n, lambdas[best], {}) / s[:, None]
    F = np.zeros((p, d))
    F[kept] = B
    return X[:, target_cols] @ F[target_cols]


def numeric_direction(R, target):
    tc = target - target.mean()
    w = tc @ R
    return w / np.linalg.norm(w)


def labels_of(target):
    t = np.nan_to_num(np.asarray(target, dtype=float), nan=0.0, posinf=0.0, neginf=0.0)
    return np.where(t > 0, np.trunc(t), 0).astype(np.int64)


def categorical_direction(R, target, n_groups):
    """Leading eigenvector of the between-group scatter (sign free)."""
    labels = labels_of(target)
    mu = R.mean(axis=0)
    S = np.zeros((R.shape[1], R.shape[1]))
    for g in range(n_groups):
        rows = labels == g
        if rows.any():
            delta = R[rows].mean(axis=0) - mu
            S += rows.sum() * np.outer(delta, delta)
    return np.linalg.eigh(S)[1][:, -1]


# ---------------------------------------------------------------------------
# Calling the module and making data.

import _libjov  # noqa: E402

NO_Y = dict(
    has_y=False,
    y_model=np.zeros((0, 0)),
    y_target=np.zeros(0),
    y1_cols=[],
    y_categorical=False,
    y_n_groups=0,
)


def gmr(V, x_model, x_target, x1_cols, x_categorical=False, x_n_groups=0, x_subset=(), **rest):
    """generalized_means_rotation with the y arguments unused unless given."""
    kwargs = dict(NO_Y)
    kwargs.update(rest)
    return _libjov.generalized_means_rotation(
        V, x_model, x_target, list(x1_cols), x_categorical, x_n_groups, list(x_subset), **kwargs
    )


def covariate_data(seed, n=40, d=3):
    """A numeric target, two dense covariates, two sparse ones (mostly zero,
    with values other than 1), and points that depend on the target, on
    one dense and on one sparse covariate."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=n)
    dense = rng.normal(size=(n, 2)) + 0.5 * t[:, None]
    sparse = (rng.random((n, 2)) < 0.2) * rng.choice([1.0, 2.5, -1.0], size=(n, 2))
    X = np.column_stack([t, dense, sparse])
    strength = np.array([1.0, 0.6, 0.0, 0.8, 0.0])
    V = X @ (rng.normal(size=(5, d)) * strength[:, None]) + rng.normal(size=(n, d))
    return V, X, t
