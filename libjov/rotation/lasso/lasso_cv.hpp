// Cross-validated Lasso adjustment for covariates: the part of the centred
// points that the (unpenalised) target columns of a model matrix explain
// once the (penalised) covariates are selected by k-fold cross-validation.
#pragma once

#include <armadillo>

namespace jov {

// What every cross-validation run reads; built once per call.
struct LassoCvContext {
    int n_lambda = 0;            // path length L
    int fold_count = 0;          // K
    arma::uvec fold_of_row;      // row i is in fold i mod K
    arma::mat standardized;      // Z: kept columns standardised (n x q)
    arma::mat centered_points;   // Vc: V minus its column means (n x d)
    arma::uword row_count = 0;   // n
    arma::uword point_dims = 0;  // d
    arma::mat full_gram;         // Z^T Z over all rows (q x q)
    arma::mat kept_columns;      // Xk: the kept columns of X, raw (n x q)
    arma::rowvec column_means;   // column means of Xk
    arma::rowvec column_sds;     // column standard deviations of Xk, 1 where ~0
    arma::uvec sparse_columns;   // positions of columns with nonzeros in <= n/4 rows
    arma::uvec dense_columns;    // positions of the other columns
    arma::mat full_cross;        // Z^T Vc over all rows (q x d)
    arma::vec kept_penalty;      // penalty factors of the kept columns
    arma::uword kept_count = 0;  // q
    arma::vec lambdas;           // the path, descending
};

// X[:, target_cols] * F[target_cols, :] with F the cross-validated Lasso
// coefficients of V (centred) on the standardised columns of X, mapped back
// to the raw scale. penalty is 0 for the target columns and 1 otherwise.
arma::mat lasso_target_part(const arma::mat& X, const arma::mat& V, const arma::uvec& target_cols,
                            const arma::vec& penalty, int n_lambda, int k_folds, double lasso_eps);

// Z[rows, :]^T Z[rows, :], with the sparse columns summed over their nonzeros.
arma::mat standardized_gram(const LassoCvContext& context, const arma::uvec& rows);

// Mean squared test error over the folds for the path positions 0 ... last;
// later entries are 0.
arma::vec cross_validation_errors(const LassoCvContext& context, arma::uword last, double tol);

}  // namespace jov
