// The finite-value scan shared by every check for NaN and +-Inf.
#pragma once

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

}  // namespace jov
