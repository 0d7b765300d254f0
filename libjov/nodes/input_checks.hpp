// Argument checks shared by the node-placement kernels.
#pragma once

#include <stdexcept>
#include <string>

#include <armadillo>

namespace jov {

// Throws std::invalid_argument naming `caller` if either matrix holds NaN
// or +-Inf; the first matrix is scanned first.
inline void check_inputs_finite(const arma::mat& first, const arma::mat& second,
                                const char* caller) {
    if (!first.is_finite() || !second.is_finite())
        throw std::invalid_argument(std::string(caller) +
                                    ": input matrices must not contain NaN or Inf");
}

}  // namespace jov
