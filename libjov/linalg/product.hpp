// Matrix products long enough to need polls for cancellation.
#pragma once

#include <armadillo>

namespace jov {

// a * b, in blocks of b's columns with a poll for cancellation after each.
// The library sums every element over the inner dimension in the same steps
// whatever columns a call takes, so the product is that of one call to the
// last bit.
arma::mat polled_product(const arma::mat& a, const arma::mat& b);

}  // namespace jov
