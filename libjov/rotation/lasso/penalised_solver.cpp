#include "libjov/rotation/lasso/penalised_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "libjov/cancel.hpp"

namespace jov {

namespace {

// A coordinate whose curvature Gr(j, j) / n is below this is never updated
// (a zero predictor, or one the collinearity screen removed).
constexpr double tiny_curvature = 1e-14;
// Pivots of the closed-form solve: a remaining diagonal at most this
// fraction of the largest one counts as dependent.
constexpr double pivot_tol = 1e-10;
// A penalised column whose residual sum of squares after the unpenalised
// ones is at most this fraction of its own leaves the descent.
constexpr double collinear_tol = 1e-10;

}  // namespace

arma::mat solve_psd_pivoted(const arma::mat& M, const arma::mat& R, double tol) {
    const arma::uword m = M.n_rows;
    const arma::uword h = R.n_cols;
    arma::mat X(m, h, arma::fill::zeros);
    if (m == 0)
        return X;

    arma::vec diag = M.diag();
    double largest = -std::numeric_limits<double>::infinity();
    for (arma::uword i = 0; i < m; ++i)
        if (diag[i] > largest)
            largest = diag[i];
    const double threshold = tol * largest;

    arma::mat L(m, m, arma::fill::zeros);
    std::vector<char> selected(m, 0);
    std::vector<arma::uword> pivots;
    pivots.reserve(m);
    for (arma::uword step = 0; step < m; ++step) {
        // Largest remaining diagonal, strictly positive; lowest index on ties.
        arma::uword j = m;
        double best = 0.0;
        for (arma::uword k = 0; k < m; ++k)
            if (!selected[k] && diag[k] > best) {
                best = diag[k];
                j = k;
            }
        if (j == m || diag[j] <= threshold)
            break;

        selected[j] = 1;
        const arma::uword c = pivots.size();
        pivots.push_back(j);
        const double s = std::sqrt(diag[j]);
        L(j, c) = s;
        for (arma::uword k = 0; k < m; ++k) {
            if (selected[k])
                continue;
            double v = M(k, j);
            for (arma::uword t = 0; t < c; ++t)
                v -= L(k, t) * L(j, t);
            L(k, c) = v / s;
        }
        for (arma::uword k = 0; k < m; ++k)
            if (!selected[k])
                diag[k] -= L(k, c) * L(k, c);
    }

    // L restricted to the pivot rows is lower triangular: solve
    // Lp y = R(pivots, col), then Lp^T x = y.
    const arma::uword r = pivots.size();
    std::vector<double> y(r), x(r);
    for (arma::uword col = 0; col < h; ++col) {
        for (arma::uword l = 0; l < r; ++l) {
            double v = R(pivots[l], col);
            for (arma::uword t = 0; t < l; ++t)
                v -= L(pivots[l], t) * y[t];
            y[l] = v / L(pivots[l], l);
        }
        for (arma::uword l = r; l-- > 0;) {
            double v = y[l];
            for (arma::uword t = l + 1; t < r; ++t)
                v -= L(pivots[t], l) * x[t];
            x[l] = v / L(pivots[l], l);
        }
        for (arma::uword l = 0; l < r; ++l)
            X(pivots[l], col) = x[l];
    }
    return X;
}

ProfiledLassoProblem profile_unpenalised(const arma::mat& G, const arma::mat& C,
                                         const arma::vec& pf, double n) {
    ProfiledLassoProblem problem;
    problem.penalised = arma::find(pf >= penalised_threshold);
    problem.unpenalised = arma::find(pf < penalised_threshold);
    problem.penalty = pf.elem(problem.penalised);
    problem.row_count = n;

    const arma::uvec& P = problem.penalised;
    const arma::uvec& U = problem.unpenalised;
    const arma::uword a = P.n_elem;
    const arma::uword b = U.n_elem;
    const arma::uword d = C.n_cols;

    if (b == 0) {
        problem.reduced_gram = G.submat(P, P);
        problem.reduced_cross = C.rows(P);
        problem.unpenalised_slope.set_size(0, a);
        problem.unpenalised_base.set_size(0, d);
        return problem;
    }
    if (a == 0) {
        problem.reduced_gram.set_size(0, 0);
        problem.reduced_cross.set_size(0, d);
        problem.unpenalised_slope.set_size(b, 0);
        problem.unpenalised_base = solve_psd_pivoted(G.submat(U, U), C.rows(U), pivot_tol);
        return problem;
    }

    const arma::mat G_UP = G.submat(U, P);
    const arma::mat S = solve_psd_pivoted(G.submat(U, U), arma::join_rows(G_UP, C.rows(U)), pivot_tol);
    problem.unpenalised_slope = S.cols(0, a - 1);
    problem.unpenalised_base = S.cols(a, a + d - 1);

    arma::mat reduced = G.submat(P, P) - G_UP.t() * problem.unpenalised_slope;
    problem.reduced_gram = 0.5 * (reduced + reduced.t());
    problem.reduced_cross = C.rows(P) - G_UP.t() * problem.unpenalised_base;

    // A penalised column that the unpenalised ones (almost) reproduce has a
    // residual sum of squares near zero; it leaves the descent.
    for (arma::uword i = 0; i < a; ++i) {
        const arma::uword j = P[i];
        if (problem.reduced_gram(i, i) <= collinear_tol * G(j, j)) {
            problem.reduced_gram.row(i).zeros();
            problem.reduced_gram.col(i).zeros();
            problem.reduced_cross.row(i).zeros();
        }
    }
    return problem;
}

namespace {

// The sweeps of lasso_coordinate_descent over raw storage: Gr (a x a,
// column-major), the residual r and the coefficients beta, both updated in
// place. The residual update is a loop over a contiguous column, which the
// wider vector unit (when the processor has one) runs in fewer steps with
// the same roundings: no fused multiply-add is involved.
__attribute__((target_clones("avx2", "default"))) void sweep_until_converged(
    const double* __restrict Gr, arma::uword a, double* __restrict r, double* __restrict beta,
    const double* __restrict pen, const double* __restrict diag, int max_sweeps, double n,
    double lambda, double tol) {
    int sweeps = 0;
    while (true) {
        poll_cancel();
        double max_change = 0.0;
        for (arma::uword j = 0; j < a; ++j) {
            const double dj = diag[j];
            if (dj < tiny_curvature)
                continue;
            const double u = dj * beta[j] + r[j] / n;
            double updated;
            if (pen[j] < penalised_threshold) {
                updated = u / dj;
            } else {
                const double w = lambda * pen[j];
                const double shrunk = u > w ? u - w : (u < -w ? u + w : 0.0);
                // 0 / dj is +0 for every dj that gets here but NaN.
                updated = (shrunk == 0.0 && dj == dj) ? 0.0 : shrunk / dj;
            }
            const double change = updated - beta[j];
            if (change != 0.0) {
                const double* g = Gr + j * a;
                for (arma::uword k = 0; k < a; ++k)
                    r[k] -= g[k] * change;
                beta[j] = updated;
                max_change = std::max(max_change, std::abs(change));
            }
        }
        ++sweeps;
        if (max_change < tol || sweeps >= max_sweeps)
            break;
    }
}

}  // namespace

arma::vec lasso_coordinate_descent(const arma::mat& Gr, const arma::vec& c, const arma::vec& pen,
                                   const arma::vec& beta0, int max_sweeps, double n,
                                   double lambda, double tol) {
    const arma::uword a = Gr.n_rows;
    arma::vec beta = beta0.n_elem ? beta0 : arma::vec(a, arma::fill::zeros);

    // Residual of the cross-products: r = c - Gr beta.
    arma::vec r = c;
    double* rp = r.memptr();
    for (arma::uword i = 0; i < a; ++i) {
        const double bi = beta[i];
        if (bi != 0.0) {
            const double* g = Gr.colptr(i);
            for (arma::uword k = 0; k < a; ++k)
                rp[k] -= g[k] * bi;
        }
    }
    if (max_sweeps < 1)
        return beta;

    arma::vec diag(a);
    for (arma::uword j = 0; j < a; ++j)
        diag[j] = Gr.at(j, j) / n;
    sweep_until_converged(Gr.memptr(), a, rp, beta.memptr(), pen.memptr(), diag.memptr(),
                          max_sweeps, n, lambda, tol);
    return beta;
}

arma::mat fit_at_lambda(const ProfiledLassoProblem& problem, arma::uword q, arma::mat& W,
                        int max_sweeps, double lambda, double tol) {
    const arma::uword d = problem.reduced_cross.n_cols;
    for (arma::uword k = 0; k < d; ++k)
        W.col(k) = lasso_coordinate_descent(problem.reduced_gram, problem.reduced_cross.col(k),
                                            problem.penalty, W.col(k), max_sweeps,
                                            problem.row_count, lambda, tol);

    arma::mat B(q, d, arma::fill::zeros);
    B.rows(problem.penalised) = W;
    if (problem.unpenalised.n_elem > 0) {
        if (problem.penalised.n_elem > 0)
            B.rows(problem.unpenalised) =
                problem.unpenalised_base - problem.unpenalised_slope * W;
        else
            B.rows(problem.unpenalised) = problem.unpenalised_base;
    }
    return B;
}

}  // namespace jov
