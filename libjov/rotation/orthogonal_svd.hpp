// Completion of named axes to a full rotation after orthonormalising them.
#pragma once

#include "libjov/records.hpp"

namespace jov {

// Labels of a rotation of p axes whose first axes are named: the named
// labels, then "SVD{k+1}" ... "SVDp".
std::vector<std::string> named_axis_labels(const std::vector<std::string>& named_labels,
                                           arma::uword p);

// Rotation whose first k columns are the first k columns of the full QR
// factor Q of `weights` (p x k), signs as the Householder QR gives them; the
// other p - k columns are the SVD axes of data projected onto the remaining
// columns of Q.
RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels);

}  // namespace jov
