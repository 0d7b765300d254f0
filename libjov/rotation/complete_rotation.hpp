// Completion of named axes to a full rotation, keeping the named axes as given.
#pragma once

#include "libjov/records.hpp"

namespace jov {

// Rotation whose first k columns are `named_axes` (p x k, unit columns, not
// necessarily orthogonal) verbatim; the other p - k columns come from the SVD
// of data - data * A * A^T, with null-space axes orthogonalised against
// everything placed before them.
RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels);

}  // namespace jov
