// One axis of the generalized means rotation: the unit direction in point
// space that a target variable explains, after the covariates of its model
// matrix are adjusted for by the cross-validated Lasso.
#pragma once

#include <armadillo>
#include <cstdint>

namespace jov {

// Sums of squares and norms below this count as zero in the GMR axes.
inline constexpr double gmr_negligible = 1e-12;

// Group label of each target value: NaN, +-Inf and values <= 0 give 0, other
// values are truncated toward zero.
arma::uvec group_labels(const arma::vec& target);

// sum over groups g < n_groups of n_g (m_g - mu)(m_g - mu)^T, with mu the
// column means of all rows of R (rows labelled n_groups or more included).
arma::mat between_group_scatter(const arma::mat& R, const arma::uvec& labels,
                                std::int64_t n_groups);

// Unit direction of the explained part R (m x d): the slope of R on the
// centred target, or the leading eigenvector of the between-group scatter.
arma::vec gmr_direction(const arma::mat& R, const arma::vec& target, bool categorical,
                        std::int64_t n_groups);

// The axis over the rows `subset` (all rows when empty, repeats kept).
arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_cols, bool categorical, std::int64_t n_groups,
                   const arma::uvec& subset, int n_lambda, double lasso_eps, int k_folds);

}  // namespace jov
