#include "libjov/rotation/lasso/penalised_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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
    const arma::mat S =
        solve_psd_pivoted(G.submat(U, U), arma::join_rows(G_UP, C.rows(U)), pivot_tol);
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

// Coordinate descent for d responses side by side over raw storage: Gr
// (a x a), the cross-products C, the coefficients W (the warm starts,
// updated in place) and a residual buffer R, all a x d and column-major,
// with the curvatures diag[j] = Gr(j, j) / n. Each response takes exactly
// the steps it would take alone and stops after its own sweeps: a sweep
// visits the coordinates in order and computes every running response's
// new value for a coordinate at once (divisions and the soft threshold run
// on the vector unit instead of one branch per response), then updates the
// residuals of the responses whose coefficient changed. No fused
// multiply-add is involved, so the roundings are those of one response at
// a time.
__attribute__((target_clones("avx2", "default"), optimize("no-trapping-math"))) void descend(
    const double* __restrict Gr, arma::uword a, const double* __restrict C, arma::uword d,
    const double* __restrict pen, const double* __restrict diag, double* __restrict W,
    double* __restrict R, int max_sweeps, double n, double lambda, double tol) {
    // Residuals of the cross-products: R = C - Gr W, column by column.
    for (arma::uword k = 0; k < d; ++k) {
        double* r = R + k * a;
        const double* beta = W + k * a;
        for (arma::uword i = 0; i < a; ++i)
            r[i] = C[k * a + i];
        for (arma::uword i = 0; i < a; ++i) {
            const double bi = beta[i];
            if (bi != 0.0) {
                const double* g = Gr + i * a;
                for (arma::uword l = 0; l < a; ++l)
                    r[l] -= g[l] * bi;
            }
        }
    }
    // live[p] is the p-th response still sweeping; the per-response values
    // of one coordinate are gathered by position p.
    std::vector<arma::uword> live(d);
    for (arma::uword k = 0; k < d; ++k)
        live[k] = k;
    std::vector<double> old_value(d), new_value(d), residual(d), change(d), max_change(d);
    std::vector<arma::uword> moving(d);
    std::vector<int> sweeps(d, 0);
    while (!live.empty()) {
        const arma::uword m = live.size();
        std::fill(max_change.begin(), max_change.end(), 0.0);
        for (arma::uword j = 0; j < a; ++j) {
            const double dj = diag[j];
            if (dj < tiny_curvature)
                continue;
            for (arma::uword p = 0; p < m; ++p) {
                old_value[p] = W[live[p] * a + j];
                residual[p] = R[live[p] * a + j];
            }
            if (pen[j] < penalised_threshold) {
                for (arma::uword p = 0; p < m; ++p) {
                    const double u = dj * old_value[p] + residual[p] / n;
                    new_value[p] = u / dj;
                }
            } else {
                const double w = lambda * pen[j];
                for (arma::uword p = 0; p < m; ++p) {
                    const double u = dj * old_value[p] + residual[p] / n;
                    const double lowered = u - w, raised = u + w;
                    const double shrunk = u > w ? lowered : (u < -w ? raised : 0.0);
                    new_value[p] = shrunk / dj;
                }
            }
            // The positions whose coefficient moved, listed without a branch
            // per response.
            arma::uword moved = 0;
            for (arma::uword p = 0; p < m; ++p) {
                change[p] = new_value[p] - old_value[p];
                moving[moved] = p;
                moved += change[p] != 0.0;
            }
            const double* g = Gr + j * a;
            for (arma::uword i = 0; i < moved; ++i) {
                const arma::uword p = moving[i], k = live[p];
                const double step = change[p];
                double* r = R + k * a;
                for (arma::uword l = 0; l < a; ++l)
                    r[l] -= g[l] * step;
                W[k * a + j] = new_value[p];
                // max(max_change, |step|), written out so that it inlines
                const double size = step < 0.0 ? -step : step;
                if (max_change[p] < size)
                    max_change[p] = size;
            }
        }
        // A response stops once no coefficient moved by tol or more in a
        // sweep, or after max_sweeps sweeps.
        arma::uword kept = 0;
        for (arma::uword p = 0; p < m; ++p) {
            const arma::uword k = live[p];
            if (!(max_change[p] < tol || ++sweeps[k] >= max_sweeps))
                live[kept++] = k;
        }
        live.resize(kept);
    }
}

arma::vec curvatures(const arma::mat& Gr, double n) {
    arma::vec diag(Gr.n_rows);
    for (arma::uword j = 0; j < Gr.n_rows; ++j)
        diag[j] = Gr.at(j, j) / n;
    return diag;
}

}  // namespace

arma::vec lasso_coordinate_descent(const arma::mat& Gr, const arma::vec& c, const arma::vec& pen,
                                   const arma::vec& beta0, int max_sweeps, double n, double lambda,
                                   double tol) {
    const arma::uword a = Gr.n_rows;
    arma::vec beta = beta0.n_elem ? beta0 : arma::vec(a, arma::fill::zeros);
    if (max_sweeps < 1)
        return beta;
    arma::vec r(a);
    descend(Gr.memptr(), a, c.memptr(), 1, pen.memptr(), curvatures(Gr, n).memptr(), beta.memptr(),
            r.memptr(), max_sweeps, n, lambda, tol);
    return beta;
}

arma::mat fit_at_lambda(const ProfiledLassoProblem& problem, arma::uword q, arma::mat& W,
                        int max_sweeps, double lambda, double tol) {
    const arma::uword d = problem.reduced_cross.n_cols;
    const arma::mat& Gr = problem.reduced_gram;
    if (max_sweeps >= 1) {
        // Each column of W is its response's warm start and is solved in place.
        arma::mat R(Gr.n_rows, d);
        descend(Gr.memptr(), Gr.n_rows, problem.reduced_cross.memptr(), d, problem.penalty.memptr(),
                curvatures(Gr, problem.row_count).memptr(), W.memptr(), R.memptr(), max_sweeps,
                problem.row_count, lambda, tol);
    }

    // B(penalised, :) = W; B(unpenalised, :) = base - slope * W (or base).
    arma::mat B(q, d, arma::fill::zeros);
    const arma::uvec& P = problem.penalised;
    const arma::uvec& U = problem.unpenalised;
    for (arma::uword k = 0; k < d; ++k)
        for (arma::uword i = 0; i < P.n_elem; ++i)
            B(P[i], k) = W.at(i, k);
    if (U.n_elem > 0) {
        const arma::mat free =
            P.n_elem > 0 ? arma::mat(problem.unpenalised_base - problem.unpenalised_slope * W)
                         : problem.unpenalised_base;
        for (arma::uword k = 0; k < d; ++k)
            for (arma::uword i = 0; i < U.n_elem; ++i)
                B(U[i], k) = free.at(i, k);
    }
    return B;
}

}  // namespace jov
