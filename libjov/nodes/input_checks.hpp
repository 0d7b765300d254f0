// Argument checks shared by the node-placement kernels.
#pragma once

#include <stdexcept>
#include <string>

#include "libjov/finite.hpp"

namespace jov {

// Throws std::invalid_argument naming `caller` if either matrix holds NaN
// or +-Inf.
inline void check_inputs_finite(const arma::mat& first, const arma::mat& second,
                                const char* caller) {
    if (!all_finite(first) || !all_finite(second))
        throw std::invalid_argument(std::string(caller) +
                                    ": input matrices must not contain NaN or Inf");
}

// The node weights that `build` returns for `line_weights_t`, after the
// check of check_inputs_finite(line_weights_t, other, caller), made on the
// line weights through those node weights: a NaN or +-Inf line weight makes
// its unit's node weights NaN (a share of it is NaN or infinite, and an
// infinite row sum turns the row into NaN), so all-finite node weights show
// all-finite line weights without another pass over the largest input. The
// line weights themselves are scanned only when building fails or the node
// weights are not all finite, so that the check still fails first and
// finite weights whose sums overflow are not refused.
template <typename Build>
arma::mat checked_node_weights(const arma::mat& line_weights_t, const arma::mat& other,
                               const char* caller, Build&& build) {
    arma::mat weights;
    try {
        weights = build();
    } catch (...) {
        check_inputs_finite(line_weights_t, other, caller);
        throw;
    }
    if (!all_finite(other) || !all_finite(weights))
        check_inputs_finite(line_weights_t, other, caller);
    return weights;
}

}  // namespace jov
