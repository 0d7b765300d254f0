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

}  // namespace jov
