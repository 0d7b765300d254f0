// Rotation whose first axes separate pairs of groups of units.
#pragma once

#include "libjov/records.hpp"

namespace jov {

// Two groups of units given as 0-based row indices; a repeated index counts
// as often as it occurs.
struct GroupPair {
    arma::uvec a;
    arma::uvec b;
};

// Column-centres `points`, takes for each pair the unit direction from the
// mean of b to the mean of a on the data deflated by the earlier directions,
// and completes the k directions with orthogonal_svd. Labels MR1..MRk, then
// SVD{k+1}..SVDp.
RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs);

}  // namespace jov
