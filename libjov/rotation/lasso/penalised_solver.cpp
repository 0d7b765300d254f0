#include "libjov/rotation/lasso/penalised_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/isa.hpp"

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

namespace {

arma::vec curvatures(const arma::mat& Gr, double n) {
    arma::vec diag(Gr.n_rows);
    for (arma::uword j = 0; j < Gr.n_rows; ++j)
        diag[j] = Gr.at(j, j) / n;
    return diag;
}

// The unpenalised columns profiled out of G and C.
void reduce(ProfiledLassoProblem& problem, const arma::mat& G, const arma::mat& C) {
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
        return;
    }
    if (a == 0) {
        problem.reduced_gram.set_size(0, 0);
        problem.reduced_cross.set_size(0, d);
        problem.unpenalised_slope.set_size(b, 0);
        problem.unpenalised_base = solve_psd_pivoted(G.submat(U, U), C.rows(U), pivot_tol);
        return;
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
}

}  // namespace

ProfiledLassoProblem profile_unpenalised(const arma::mat& G, const arma::mat& C,
                                         const arma::vec& pf, double n) {
    ProfiledLassoProblem problem;
    problem.penalised = arma::find(pf >= penalised_threshold);
    problem.unpenalised = arma::find(pf < penalised_threshold);
    problem.penalty = pf.elem(problem.penalised);
    problem.row_count = n;
    reduce(problem, G, C);
    problem.curvature = curvatures(problem.reduced_gram, n);
    return problem;
}

namespace {

// Four doubles: the vector unit's width with AVX, two halves without.
typedef double Lanes __attribute__((vector_size(32)));

// r[0, a) -= g[0, a) * s, eight entries at a time (loads and stores
// unaligned, through memcpy).
__attribute__((always_inline)) inline void subtract_scaled(double* __restrict r,
                                                           const double* __restrict g, double s,
                                                           arma::uword a) {
    const Lanes scale = {s, s, s, s};
    arma::uword l = 0;
    for (; l + 8 <= a; l += 8) {
        Lanes r0, r1, g0, g1;
        std::memcpy(&r0, r + l, sizeof r0);
        std::memcpy(&r1, r + l + 4, sizeof r1);
        std::memcpy(&g0, g + l, sizeof g0);
        std::memcpy(&g1, g + l + 4, sizeof g1);
        r0 -= g0 * scale;
        r1 -= g1 * scale;
        std::memcpy(r + l, &r0, sizeof r0);
        std::memcpy(r + l + 4, &r1, sizeof r1);
    }
    for (; l < a; ++l)
        r[l] -= g[l] * s;
}

// Coordinate descent for d responses side by side over raw storage: Gr
// (a x a), the curvatures diag[j] = Gr(j, j) / n, the path's transposed
// coefficients Wt (d x a: the d responses of coordinate j at j * d) and its
// residuals R = C - Gr W (a x d, column-major), updated in place. Each
// response takes exactly the steps it would take alone and stops after its
// own sweeps: a sweep visits the coordinates in order, computes every
// response's new value for a coordinate at once (the soft threshold and
// the scaling, by reciprocals, run on the vector unit instead of one branch
// per response), and then updates the residuals of the responses whose
// coefficient changed, found through a bit mask rather than a branch per
// response. No fused multiply-add is involved, so the roundings are those
// of one response at a time.
//
// Nothing here throws (the work space comes from the caller), and the
// cancellation poll, once per sweep, only reports: the function returns
// false and the caller throws. Compiled once per instruction set variant
// (libjov/isa.hpp), without fused multiply-adds; the file is compiled
// without trapping math, so that the masked updates stay on the vector unit.
struct Descend : VectorKernel {
    static constexpr bool fused = false;
    template <Isa>
    JOV_ALWAYS_INLINE static bool run(const double* __restrict Gr, arma::uword a, arma::uword d,
                                      const double* __restrict pen, const double* __restrict diag,
                                      double* __restrict Wt, double* __restrict R,
                                      double* __restrict live, double* __restrict residual,
                                      double* __restrict new_value, double* __restrict step,
                                      double* __restrict max_change, int* __restrict sweeps,
                                      int max_sweeps, double n, double lambda, double tol) {
        // live[k] is 1 while response k sweeps, 0 once it has stopped.
        for (arma::uword k = 0; k < d; ++k) {
            live[k] = 1.0;
            sweeps[k] = 0;
        }
        arma::uword still_running = d;
        const double inv_n = 1.0 / n;
        while (still_running > 0) {
            if (cancel_requested())
                return false;
            for (arma::uword k = 0; k < d; ++k)
                max_change[k] = 0.0;
            for (arma::uword j = 0; j < a; ++j) {
                const double dj = diag[j];
                if (dj < tiny_curvature)
                    continue;
                const double inv_dj = 1.0 / dj;
                double* w = Wt + j * d;
                const double* column = R + j;
#pragma GCC unroll 4
                for (arma::uword k = 0; k < d; ++k)
                    residual[k] = column[k * a];
                if (pen[j] < penalised_threshold) {
                    for (arma::uword k = 0; k < d; ++k) {
                        const double u = dj * w[k] + residual[k] * inv_n;
                        new_value[k] = u * inv_dj;
                        step[k] = new_value[k] - w[k];
                    }
                } else {
                    const double lim = lambda * pen[j];
                    for (arma::uword k = 0; k < d; ++k) {
                        const double u = dj * w[k] + residual[k] * inv_n;
                        const double lowered = u - lim, raised = u + lim;
                        const double shrunk = u > lim ? lowered : (u < -lim ? raised : 0.0);
                        new_value[k] = shrunk * inv_dj;
                        step[k] = new_value[k] - w[k];
                    }
                }
                // The steps of the running responses (0 for the others), their
                // new values and largest steps, all at once.
                for (arma::uword k = 0; k < d; ++k) {
                    const double change = live[k] != 0.0 ? step[k] : 0.0;
                    step[k] = change;
                    w[k] = change != 0.0 ? new_value[k] : w[k];
                    // max(max_change, |change|), written out so that it vectorises
                    const double size = change < 0.0 ? -change : change;
                    max_change[k] = max_change[k] < size ? size : max_change[k];
                }
                const double* g = Gr + j * a;
                for (arma::uword first = 0; first < d; first += 64) {
                    const arma::uword count = std::min<arma::uword>(64, d - first);
                    std::uint64_t moved = 0;
                    for (arma::uword i = 0; i < count; ++i)
                        moved |= std::uint64_t(step[first + i] != 0.0) << i;
                    while (moved != 0) {
                        const arma::uword k = first + arma::uword(__builtin_ctzll(moved));
                        moved &= moved - 1;
                        subtract_scaled(R + k * a, g, step[k], a);
                    }
                }
            }
            // A response stops once no coefficient moved by tol or more in a
            // sweep, or after max_sweeps sweeps.
            for (arma::uword k = 0; k < d; ++k)
                if (live[k] != 0.0 && (max_change[k] < tol || ++sweeps[k] >= max_sweeps)) {
                    live[k] = 0.0;
                    --still_running;
                }
        }
        return true;
    }
};

// Sizes the work space of d responses.
void reserve_work(LassoPath& path, arma::uword d) {
    path.residual.resize(d);
    path.new_value.resize(d);
    path.step.resize(d);
    path.max_change.resize(d);
    path.live.resize(d);
    path.sweeps.resize(d);
}

// Runs the descent on the path; throws Cancelled when it was stopped.
void descend_path(const arma::mat& Gr, const arma::vec& pen, const arma::vec& diag, LassoPath& path,
                  int max_sweeps, double n, double lambda, double tol) {
    if (max_sweeps < 1)
        return;
    if (!isa_dispatch<Descend>(Gr.memptr(), Gr.n_rows, path.Wt.n_rows, pen.memptr(), diag.memptr(),
                               path.Wt.memptr(), path.R.memptr(), path.live.data(),
                               path.residual.data(), path.new_value.data(), path.step.data(),
                               path.max_change.data(), path.sweeps.data(), max_sweeps, n, lambda,
                               tol))
        throw Cancelled();
}

}  // namespace

LassoPath start_path(const ProfiledLassoProblem& problem) {
    LassoPath path;
    path.Wt.zeros(problem.reduced_cross.n_cols, problem.reduced_cross.n_rows);
    path.R = problem.reduced_cross;
    reserve_work(path, path.Wt.n_rows);
    return path;
}

void descend_at_lambda(const ProfiledLassoProblem& problem, LassoPath& path, int max_sweeps,
                       double lambda, double tol) {
    descend_path(problem.reduced_gram, problem.penalty, problem.curvature, path, max_sweeps,
                 problem.row_count, lambda, tol);
}

namespace {

// base - slope * W, or base without penalised columns.
arma::mat unpenalised_coefficients(const ProfiledLassoProblem& problem, const arma::mat& W) {
    if (problem.penalised.n_elem == 0)
        return problem.unpenalised_base;
    return problem.unpenalised_base - problem.unpenalised_slope * W;
}

}  // namespace

arma::mat path_coefficients(const ProfiledLassoProblem& problem, arma::uword q,
                            const LassoPath& path) {
    const arma::mat W = path.Wt.t();
    const arma::uword d = W.n_cols;
    arma::mat B(q, d, arma::fill::zeros);
    const arma::uvec& P = problem.penalised;
    const arma::uvec& U = problem.unpenalised;
    B.rows(P) = W;
    if (U.n_elem > 0)
        B.rows(U) = unpenalised_coefficients(problem, W);
    return B;
}

void nonzero_coefficients(const ProfiledLassoProblem& problem, const LassoPath& path,
                          arma::uvec& rows, arma::mat& Bt) {
    const arma::mat& Wt = path.Wt;
    const arma::uvec& P = problem.penalised;
    const arma::uvec& U = problem.unpenalised;
    const arma::uword d = Wt.n_rows, a = P.n_elem, b = U.n_elem;
    // The penalised coordinates with a nonzero coefficient.
    std::vector<arma::uword> active;
    active.reserve(a);
    for (arma::uword i = 0; i < a; ++i) {
        const double* w = Wt.colptr(i);
        for (arma::uword k = 0; k < d; ++k)
            if (w[k] != 0.0) {
                active.push_back(i);
                break;
            }
    }
    rows.set_size(b + active.size());
    Bt.set_size(d, b + active.size());

    arma::uword r = 0;
    // Row u of base - slope * W, over the nonzero coefficients.
    const auto put_unpenalised = [&](arma::uword u) {
        rows[r] = U[u];
        double* out = Bt.colptr(r);
        for (arma::uword k = 0; k < d; ++k)
            out[k] = 0.0;
        for (arma::uword i : active) {
            const double slope = problem.unpenalised_slope.at(u, i);
            const double* w = Wt.colptr(i);
            for (arma::uword k = 0; k < d; ++k)
                out[k] += slope * w[k];
        }
        for (arma::uword k = 0; k < d; ++k)
            out[k] = problem.unpenalised_base.at(u, k) - out[k];
        ++r;
    };
    // Both ascending position lists merged.
    arma::uword u = 0;
    for (arma::uword i : active) {
        for (; u < b && U[u] < P[i]; ++u)
            put_unpenalised(u);
        rows[r] = P[i];
        std::memcpy(Bt.colptr(r), Wt.colptr(i), d * sizeof(double));
        ++r;
    }
    for (; u < b; ++u)
        put_unpenalised(u);
}

}  // namespace jov
