#include "libjov/rotation/lasso/lasso_cv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/isa.hpp"
#include "libjov/rotation/lasso/penalised_solver.hpp"

namespace jov {

namespace {

constexpr int max_sweeps = 1000;
constexpr double coarse_tol = 1e-3;
constexpr double fine_tol = 1e-7;
// A standard deviation below this counts as 1 (the column is constant).
constexpr double tiny_sd = 1e-12;
// A largest lambda below this means no covariate is correlated with the points.
constexpr double tiny_lambda = 1e-12;

// Word-wise FNV-1a over the value bits; +0 and -0 hash alike because equal
// columns (compared as doubles) must share a hash.
std::uint64_t column_hash(const double* x, arma::uword n) {
    std::uint64_t h = 14695981039346656037ull;
    for (arma::uword i = 0; i < n; ++i) {
        std::uint64_t bits = 0;
        if (x[i] != 0.0)
            std::memcpy(&bits, &x[i], sizeof bits);
        h ^= bits;
        h *= 1099511628211ull;
    }
    return h;
}

// Entry-for-entry double equality; a NaN entry never compares equal.
bool columns_equal(const double* x, const double* y, arma::uword n) {
    for (arma::uword i = 0; i < n; ++i)
        if (!(x[i] == y[i]))
            return false;
    return true;
}

bool column_constant(const double* x, arma::uword n) {
    for (arma::uword i = 0; i < n; ++i)
        if (!(x[i] == x[0]))
            return false;
    return true;
}

// Columns that enter the fit, ascending: target columns are walked first, so
// of two equal columns a target column survives over a covariate, and among
// equals of one kind the lower index survives. Constant columns are dropped.
arma::uvec screen_columns(const arma::mat& X, const arma::vec& penalty) {
    const arma::uword n = X.n_rows;
    const arma::uword p = X.n_cols;
    if (n < 2)
        return arma::uvec();

    std::vector<arma::uword> order(p);
    std::iota(order.begin(), order.end(), arma::uword(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](arma::uword i, arma::uword j) { return penalty[i] < penalty[j]; });

    std::unordered_map<std::uint64_t, std::vector<arma::uword>> kept_by_hash;
    std::vector<arma::uword> kept;
    for (arma::uword j : order) {
        const double* column = X.colptr(j);
        if (column_constant(column, n))
            continue;
        std::vector<arma::uword>& bucket = kept_by_hash[column_hash(column, n)];
        const bool duplicate = std::any_of(bucket.begin(), bucket.end(), [&](arma::uword k) {
            return columns_equal(column, X.colptr(k), n);
        });
        if (duplicate)
            continue;
        bucket.push_back(j);
        kept.push_back(j);
    }
    std::sort(kept.begin(), kept.end());
    return arma::uvec(kept);
}

// L values from lambda_max down to lasso_eps * lambda_max, evenly spaced in
// log scale, the last one exact.
arma::vec lambda_path(double lambda_max, int n_lambda, double lasso_eps) {
    // A negative length wraps to a huge one and fails the allocation.
    const arma::uword length = arma::uword(arma::sword(n_lambda));
    arma::vec lambdas(length);
    const arma::uword L = lambdas.n_elem;
    const double a = std::log(lambda_max);
    const double b = std::log(lasso_eps * lambda_max);
    if (L == 1) {
        lambdas[0] = std::exp(b);
    } else if (L > 1) {
        for (arma::uword j = 0; j + 1 < L; ++j)
            lambdas[j] = std::exp(a + double(j) * (b - a) / double(L - 1));
        lambdas[L - 1] = std::exp(b);
    }
    return lambdas;
}

bool all_rows(const arma::uvec& rows, arma::uword n) {
    if (rows.n_elem != n)
        return false;
    for (arma::uword i = 0; i < n; ++i)
        if (rows[i] != i)
            return false;
    return true;
}

}  // namespace

namespace {

// standardized_gram; Z_rows, when given, holds the standardised data of
// `rows` already (the test fold's), so that they are not gathered again.
arma::mat gram_of_rows(const LassoCvContext& context, const arma::uvec& rows,
                       const arma::mat* Z_rows) {
    const arma::uword q = context.kept_count;
    const arma::mat& Xk = context.kept_columns;
    const arma::rowvec& mu = context.column_means;
    const arma::rowvec& sd = context.column_sds;
    arma::mat G(q, q, arma::fill::zeros);

    const arma::uvec& sparse = context.sparse_columns;
    if (sparse.n_elem > 0) {
        // Raw cross-products over the nonzeros, then the centring and scaling
        // folded in: sum (x_u - mu_u)(x_v - mu_v) / (s_u s_v).
        arma::vec sums(q, arma::fill::zeros);
        std::vector<std::pair<arma::uword, double>> nonzeros;
        nonzeros.reserve(sparse.n_elem);
        for (arma::uword r : rows) {
            poll_cancel();
            nonzeros.clear();
            for (arma::uword j : sparse) {
                const double x = Xk.at(r, j);
                if (x != 0.0)
                    nonzeros.emplace_back(j, x);
            }
            for (const auto& [j, x] : nonzeros) {
                sums[j] += x;
                for (const auto& [k, y] : nonzeros)
                    G.at(j, k) += x * y;
            }
        }
        const double N = double(rows.n_elem);
        for (arma::uword u : sparse)
            for (arma::uword v : sparse)
                G.at(u, v) = (G.at(u, v) - mu[u] * sums[v] - mu[v] * sums[u] + N * mu[u] * mu[v]) /
                             (sd[u] * sd[v]);
    }

    const arma::uvec& dense = context.dense_columns;
    if (dense.n_elem > 0) {
        arma::mat D;
        if (all_rows(rows, context.row_count)) {
            D = context.standardized.t() * context.standardized.cols(dense);
        } else if (Z_rows != nullptr) {
            D = Z_rows->t() * Z_rows->cols(dense);
        } else {
            const arma::mat Zr = context.standardized.rows(rows);
            D = Zr.t() * Zr.cols(dense);
        }
        G.cols(dense) = D;
        G.rows(dense) = D.t();
    }
    return G;
}

}  // namespace

arma::mat standardized_gram(const LassoCvContext& context, const arma::uvec& rows) {
    return gram_of_rows(context, rows, nullptr);
}

namespace {

// sum over k of x[k] * y[k], four partial sums.
__attribute__((always_inline)) inline double dot(const double* x, const double* y, arma::uword d) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    arma::uword k = 0;
    for (; k + 4 <= d; k += 4) {
        s0 += x[k] * y[k];
        s1 += x[k + 1] * y[k + 1];
        s2 += x[k + 2] * y[k + 2];
        s3 += x[k + 3] * y[k + 3];
    }
    for (; k < d; ++k)
        s0 += x[k] * y[k];
    return (s0 + s1) + (s2 + s3);
}

// <B, G B - 2 C> over the rows `rows` of B (the columns of Bt, d x m), with
// G = G_T and C^T = Ct (d x q): G's symmetry halves the work, pairs of rows
// meeting through one inner product of their d coefficients.
// Compiled once per instruction set variant (libjov/isa.hpp), without
// fused multiply-adds.
struct FittedPart : VectorKernel {
    static constexpr bool fused = false;
    template <Isa>
    JOV_ALWAYS_INLINE static double run(const double* __restrict G, arma::uword q,
                                        const double* __restrict Ct,
                                        const arma::uword* __restrict rows,
                                        const double* __restrict Bt, arma::uword m, arma::uword d) {
        double quadratic = 0.0, linear = 0.0;
        for (arma::uword s = 0; s < m; ++s) {
            const double* bs = Bt + s * d;
            const double* g = G + rows[s] * q;
            double off_diagonal = 0.0;
            for (arma::uword r = 0; r < s; ++r)
                off_diagonal += g[rows[r]] * dot(Bt + r * d, bs, d);
            quadratic += g[rows[s]] * dot(bs, bs, d) + 2.0 * off_diagonal;
            linear += dot(bs, Ct + rows[s] * d, d);
        }
        return quadratic - 2.0 * linear;
    }
};

// The sum of squares of V_T - Z_T B from the test fold's statistics,
// |V_T|^2 + <B, (Z_T^T Z_T) B - 2 Z_T^T V_T>, over the rows of B that may
// hold a nonzero (`rows`, Bt = B(rows, :)^T): |rows|^2 work per response
// instead of |T| x q. Where that sum is not finite or comes out negative by
// cancellation, the residual is formed as it stands.
double test_sum_of_squares(const arma::mat& G_T, const arma::mat& Ct, double vv,
                           const arma::uvec& rows, const arma::mat& Bt, const arma::mat& Z_T,
                           const arma::mat& V_T) {
    const double sum =
        vv + isa_dispatch<FittedPart>(G_T.memptr(), G_T.n_rows, Ct.memptr(), rows.memptr(),
                                      Bt.memptr(), rows.n_elem, Bt.n_rows);
    if (std::isfinite(sum) && sum >= 0.0)
        return sum;
    return arma::accu(arma::square(V_T - Z_T.cols(rows) * Bt.t()));
}

// What the cross-validation reads of one test fold: its rows of the data
// and its statistics, and the training problem (the full statistics less
// the fold's; the standardisation stays that of all rows). Both stages read
// the same folds.
struct TestFold {
    arma::mat Z_T, V_T;  // the fold's standardised rows and centred points
    arma::mat G_T, C_T;  // their Gram matrix and cross-products
    arma::mat Ct;        // C_T^T
    double vv = 0.0;     // |V_T|^2
    double scale = 0.0;  // |T| * d
    ProfiledLassoProblem problem;
};

std::vector<TestFold> test_folds(const LassoCvContext& context) {
    std::vector<TestFold> folds(std::size_t(context.fold_count));
    for (int f = 0; f < context.fold_count; ++f) {
        poll_cancel_after_call();
        TestFold& fold = folds[std::size_t(f)];
        const arma::uvec T = arma::find(context.fold_of_row == arma::uword(f));
        fold.Z_T = context.standardized.rows(T);
        fold.V_T = context.centered_points.rows(T);
        fold.G_T = gram_of_rows(context, T, &fold.Z_T);
        fold.C_T = fold.Z_T.t() * fold.V_T;
        fold.Ct = fold.C_T.t();
        fold.problem =
            profile_unpenalised(context.full_gram - fold.G_T, context.full_cross - fold.C_T,
                                context.kept_penalty, double(context.row_count - T.n_elem));
        fold.vv = arma::accu(arma::square(fold.V_T));
        fold.scale = double(T.n_elem) * double(context.point_dims);
    }
    return folds;
}

// cross_validation_errors over folds already prepared.
arma::vec fold_errors(const LassoCvContext& context, const std::vector<TestFold>& folds,
                      arma::uword last, double tol) {
    arma::vec err(context.lambdas.n_elem, arma::fill::zeros);
    for (const TestFold& fold : folds) {
        LassoPath path = start_path(fold.problem);
        arma::uvec rows;
        arma::mat Bt;
        for (arma::uword j = 0; j <= last; ++j) {
            poll_cancel_after_call();
            descend_at_lambda(fold.problem, path, max_sweeps, context.lambdas(j), tol);
            nonzero_coefficients(fold.problem, path, rows, Bt);
            err(j) +=
                test_sum_of_squares(fold.G_T, fold.Ct, fold.vv, rows, Bt, fold.Z_T, fold.V_T) /
                fold.scale;
        }
    }
    err /= double(context.fold_count);
    return err;
}

}  // namespace

arma::vec cross_validation_errors(const LassoCvContext& context, arma::uword last, double tol) {
    return fold_errors(context, test_folds(context), last, tol);
}

namespace {

// Standardises the kept columns over all rows (a standard deviation below
// 1e-12 counts as 1), centres the points and forms their cross-products.
void standardize(LassoCvContext& ctx, const arma::mat& X, const arma::mat& V,
                 const arma::uvec& kept, const arma::vec& penalty) {
    ctx.kept_count = kept.n_elem;
    ctx.kept_columns = X.cols(kept);
    ctx.column_means = arma::mean(ctx.kept_columns, 0);
    ctx.column_sds = arma::stddev(ctx.kept_columns, 0, 0);
    ctx.column_sds.transform([](double s) { return s < tiny_sd ? 1.0 : s; });
    ctx.standardized = ctx.kept_columns;
    ctx.standardized.each_row() -= ctx.column_means;
    ctx.standardized.each_row() /= ctx.column_sds;
    ctx.centered_points = V;
    ctx.centered_points.each_row() -= arma::mean(V, 0);
    ctx.kept_penalty = penalty.elem(kept);
    ctx.full_cross = ctx.standardized.t() * ctx.centered_points;
}

// The largest |z_j . v_k| / n over the penalised columns j and the point
// dimensions k: from this lambda on, every penalised coefficient is 0.
double largest_lambda(const LassoCvContext& ctx) {
    double lambda_max = 0.0;
    for (arma::uword j = 0; j < ctx.kept_count; ++j) {
        if (!(ctx.kept_penalty[j] >= penalised_threshold))
            continue;
        for (arma::uword k = 0; k < ctx.point_dims; ++k) {
            const double v = std::abs(ctx.full_cross(j, k)) / double(ctx.row_count);
            if (v > lambda_max)
                lambda_max = v;
        }
    }
    return lambda_max;
}

// Columns with nonzeros in at most a quarter of the rows enter Gram
// matrices through their nonzeros only.
void split_sparse_dense(LassoCvContext& ctx) {
    std::vector<arma::uword> sparse, dense;
    for (arma::uword j = 0; j < ctx.kept_count; ++j) {
        const arma::uword nnz = arma::uword(arma::accu(ctx.kept_columns.col(j) != 0.0));
        (4 * nnz > ctx.row_count ? dense : sparse).push_back(j);
    }
    ctx.sparse_columns = arma::uvec(sparse);
    ctx.dense_columns = arma::uvec(dense);
}

// Builds everything the cross-validation reads: kept columns, standardised
// data, the lambda path, the full Gram matrix and the folds. Returns false
// when there is nothing to fit (no kept column, or no penalised column
// correlated with the points); the result is then zero.
bool build_problem(LassoCvContext& ctx, arma::uvec& kept, const arma::mat& X, const arma::mat& V,
                   const arma::vec& penalty, int n_lambda, int k_folds, double lasso_eps) {
    const arma::uword n = X.n_rows;
    ctx.n_lambda = n_lambda;
    ctx.fold_count = std::max(2, std::min(int(n) / 2, k_folds));
    ctx.row_count = n;
    ctx.point_dims = V.n_cols;

    kept = screen_columns(X, penalty);
    if (kept.n_elem == 0)
        return false;
    standardize(ctx, X, V, kept, penalty);
    const double lambda_max = largest_lambda(ctx);
    if (lambda_max < tiny_lambda)
        return false;
    ctx.lambdas = lambda_path(lambda_max, n_lambda, lasso_eps);
    split_sparse_dense(ctx);
    ctx.full_gram = standardized_gram(ctx, arma::regspace<arma::uvec>(0, n - 1));
    ctx.fold_of_row.set_size(n);
    for (arma::uword i = 0; i < n; ++i)
        ctx.fold_of_row[i] = i % arma::uword(ctx.fold_count);
    return true;
}

// The last path position whose coarse error is within 5% of the smallest
// (NaN errors never qualify; 0 when none does).
arma::uword coarse_cut(const arma::vec& errors) {
    double smallest = arma::datum::inf;
    for (double e : errors)
        if (e < smallest)
            smallest = e;
    arma::uword cut = 0;
    for (arma::uword l = 0; l < errors.n_elem; ++l)
        if (errors[l] <= 1.05 * smallest)
            cut = l;
    return cut;
}

// The first position of least fine error up to the cut: ties go to the
// earlier (larger) lambda, NaN errors are skipped, 0 when all are NaN.
arma::uword fine_best(const arma::vec& errors, arma::uword cut) {
    arma::uword best = 0;
    double best_error = arma::datum::nan;
    for (arma::uword l = 0; l <= cut; ++l)
        if (!std::isnan(errors[l]) && (std::isnan(best_error) || errors[l] < best_error)) {
            best = l;
            best_error = errors[l];
        }
    return best;
}

// Chooses the penalty by cross-validation: a coarse stage over the whole
// path, then a fine stage up to the coarse cut. Returns its path position.
arma::uword choose_lambda(const LassoCvContext& ctx) {
    const std::vector<TestFold> folds = test_folds(ctx);
    const arma::uword cut = coarse_cut(fold_errors(ctx, folds, ctx.lambdas.n_elem - 1, coarse_tol));
    return fine_best(fold_errors(ctx, folds, cut, fine_tol), cut);
}

// Fits all rows along the path up to position `best` (warm starts) and
// returns the coefficients of the standardised columns (q x d).
arma::mat final_fit(const LassoCvContext& ctx, arma::uword best) {
    const ProfiledLassoProblem problem =
        profile_unpenalised(ctx.full_gram, ctx.full_cross, ctx.kept_penalty, double(ctx.row_count));
    LassoPath path = start_path(problem);
    for (arma::uword m = 0; m <= best; ++m) {
        poll_cancel_after_call();
        descend_at_lambda(problem, path, max_sweeps, ctx.lambdas[m], fine_tol);
    }
    return path_coefficients(problem, ctx.kept_count, path);
}

// The coefficients back on the raw scale of X (no intercept), dropped
// columns 0, and the part of the points the target columns explain:
// X[:, target_cols] * F[target_cols, :].
arma::mat back_scaled_target_part(const arma::mat& X, const arma::uvec& target_cols,
                                  const arma::uvec& kept, const LassoCvContext& ctx, arma::mat B) {
    B.each_col() /= ctx.column_sds.t();
    arma::mat F(X.n_cols, ctx.point_dims, arma::fill::zeros);
    F.rows(kept) = B;
    return X.cols(target_cols) * F.rows(target_cols);
}

}  // namespace

arma::mat lasso_target_part(const arma::mat& X, const arma::mat& V, const arma::uvec& target_cols,
                            const arma::vec& penalty, int n_lambda, int k_folds, double lasso_eps) {
    LassoCvContext ctx;
    arma::uvec kept;
    if (!build_problem(ctx, kept, X, V, penalty, n_lambda, k_folds, lasso_eps))
        return arma::mat(X.n_rows, V.n_cols, arma::fill::zeros);
    const arma::uword best = choose_lambda(ctx);
    return back_scaled_target_part(X, target_cols, kept, ctx, final_fit(ctx, best));
}

}  // namespace jov
