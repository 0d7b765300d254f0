// Generalized means rotation: the first axis is the direction that a target
// explains after a cross-validated Lasso adjusts for covariates; the second
// is another such direction or the leading SVD axis of what remains; the
// rest completes the rotation.
#pragma once

#include <cstdint>

#include "libjov/records.hpp"

namespace jov {

// Everything but the points. Index vectors are 0-based.
struct GmrArguments {
    arma::mat x_model;
    arma::vec x_target;
    arma::uvec x1_cols;  // target columns of x_model
    bool x_categorical = false;
    std::int64_t x_n_groups = 0;
    arma::uvec x_subset;  // rows used for the x axis; empty = all rows
    bool has_y = false;   // second axis from y (true) or the SVD fallback
    arma::mat y_model;
    arma::vec y_target;
    arma::uvec y1_cols;
    bool y_categorical = false;
    std::int64_t y_n_groups = 0;
    int n_lambda = 50;
    int k_folds = 5;
    double lasso_eps = 0.01;
};

// Rotation with columns "GMR1", "GMR2" or "SVD2", then "SVD3" ... "SVDp".
RotationResult generalized_means_rotation(const arma::mat& V, const GmrArguments& args);

}  // namespace jov
