// The SVD rotation and single-axis deflation that every rotation builds on.
#pragma once

#include "libjov/records.hpp"

namespace jov {

// Axis label "SVD<number>", number 1-based.
std::string svd_label(arma::uword number);

// Right singular vectors of `points` with eigenvalues s^2 / (n - 1).
// The caller centres the data; nothing is centred or scaled here.
RotationResult jov_svd(const arma::mat& points);

// jov_svd of the points given transposed: p x n, one unit per column (a
// C-order array read in place). The same result bit for bit.
RotationResult jov_svd_transposed(const arma::mat& points_t);

// data - (data * axis) * axis^T; `axis` is used as given.
arma::mat deflate(const arma::mat& data, const arma::vec& axis);

}  // namespace jov
