// Argument checks shared by the node-placement kernels.
#pragma once

#include <stdexcept>
#include <string>

#include <armadillo>

namespace jov {

// True when no element is NaN or +-Inf. x - x is 0 for every finite x and
// NaN otherwise; independent partial sums keep the scan vectorised.
inline bool all_finite(const arma::mat& matrix) {
    const double* p = matrix.memptr();
    const arma::uword n = matrix.n_elem;
    double partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    arma::uword i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k)
            partial[k] += p[i + k] - p[i + k];
    for (; i < n; ++i)
        partial[0] += p[i] - p[i];
    double total = 0;
    for (const double s : partial)
        total += s;
    return total == 0;
}

// Throws std::invalid_argument naming `caller` if either matrix holds NaN
// or +-Inf.
inline void check_inputs_finite(const arma::mat& first, const arma::mat& second,
                                const char* caller) {
    if (!all_finite(first) || !all_finite(second))
        throw std::invalid_argument(std::string(caller) +
                                    ": input matrices must not contain NaN or Inf");
}

}  // namespace jov
