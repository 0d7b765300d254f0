// Multi-response Lasso with per-column penalty factors, fitted from the
// sufficient statistics G = Z^T Z and C = Z^T V of standardised predictors Z
// and centred responses V. For each response column k it minimises
//   (1 / (2n)) (b^T G b - 2 b^T c_k) + lambda * sum_j pf_j |b_j|.
// Unpenalised columns are eliminated in closed form before the descent.
#pragma once

#include <armadillo>
#include <vector>

namespace jov {

// A predictor whose penalty factor is below this is unpenalised.
inline constexpr double penalised_threshold = 1e-12;

// The Lasso over the penalised columns that remains once the unpenalised
// ones are profiled out; built once and reused for every lambda of a path.
struct ProfiledLassoProblem {
    arma::uvec penalised;         // positions with pf >= 1e-12, ascending (a)
    arma::uvec unpenalised;       // positions with pf < 1e-12, ascending (b)
    arma::mat reduced_gram;       // a x a
    arma::mat reduced_cross;      // a x d
    arma::mat unpenalised_slope;  // b x a: G_UU^-1 G_UP
    arma::mat unpenalised_base;   // b x d: G_UU^-1 C_U
    arma::vec penalty;            // pf at the penalised positions
    arma::vec curvature;          // reduced_gram(j, j) / n
    double row_count = 0.0;       // n
};

// Where a path of fits stands: the penalised coefficients (the warm start
// of the next lambda), transposed (d x a, one column per coordinate, so that
// the descent reads every response of a coordinate at once), and their
// residual cross-products R = reduced_cross - reduced_gram * W (a x d),
// kept up to date with them from one lambda to the next; then the descent's
// work space, allocated once.
struct LassoPath {
    arma::mat Wt;  // W^T
    arma::mat R;
    std::vector<double> residual, new_value, step, max_change, live;
    std::vector<int> sweeps;
};

// Pivoted Cholesky solve of M X = R for symmetric positive semi-definite M.
// Columns whose remaining diagonal is at most tol * max(diag M) are not
// pivoted and get zero rows in X. Written out here on purpose: which columns
// become pivots, in which order, and which get zero rows decide the fitted
// coefficients of collinear columns, so a library routine (another pivoting
// rule, or none) would change the results.
arma::mat solve_psd_pivoted(const arma::mat& M, const arma::mat& R, double tol);

ProfiledLassoProblem profile_unpenalised(const arma::mat& G, const arma::mat& C,
                                         const arma::vec& pf, double n);

// A path that starts from zero coefficients.
LassoPath start_path(const ProfiledLassoProblem& problem);

// Fits every response at one lambda, starting from the path's coefficients,
// and leaves the new ones in the path. Polls for cancellation once per sweep.
void descend_at_lambda(const ProfiledLassoProblem& problem, LassoPath& path, int max_sweeps,
                       double lambda, double tol);

// All q x d coefficients of the path on the standardised scale: W at the
// penalised positions, unpenalised_base - unpenalised_slope * W at the others.
arma::mat path_coefficients(const ProfiledLassoProblem& problem, arma::uword q,
                            const LassoPath& path);

// The rows of path_coefficients that may hold a nonzero (the unpenalised
// positions and the penalised ones with a nonzero coefficient), ascending in
// `rows`, and those rows as the columns of Bt (d x |rows|); both are
// resized, so that a caller that keeps them from one lambda to the next
// mostly reuses their memory.
void nonzero_coefficients(const ProfiledLassoProblem& problem, const LassoPath& path,
                          arma::uvec& rows, arma::mat& Bt);

}  // namespace jov
