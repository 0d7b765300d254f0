// Correlation of the units' points with their centroids, taken over the
// differences between every pair of units.
#pragma once

#include <armadillo>

namespace jov {

// For each of the d columns of `points` (n units), the Pearson coefficient
// between the pairwise differences of that column and those of the same
// column of `centroids` (which may have more rows and columns; extra ones are
// ignored), with Fisher-z bounds at the two-sided level `conf_level`.
// Returns d x 3: r, lower bound, upper bound.
arma::mat point_centroid_correlation(const arma::mat& points, const arma::mat& centroids,
                                     double conf_level);

}  // namespace jov
