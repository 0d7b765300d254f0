// The finite-value scan shared by every check for NaN and +-Inf.
#pragma once

#include <cstddef>

#include <armadillo>

namespace jov {

namespace detail {

// x - x is 0 for every finite x and NaN otherwise; independent partial sums
// keep the scan vectorised. With `Copy`, each element is also written to
// `out` on the way.
template <bool Copy>
bool scan_finite(const double* p, std::size_t n, double* out) {
    double partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) {
            if constexpr (Copy)
                out[i + k] = p[i + k];
            partial[k] += p[i + k] - p[i + k];
        }
    for (; i < n; ++i) {
        if constexpr (Copy)
            out[i] = p[i];
        partial[0] += p[i] - p[i];
    }
    double total = 0;
    for (const double s : partial)
        total += s;
    return total == 0;
}

}  // namespace detail

// True when no element is NaN or +-Inf.
inline bool all_finite(const arma::mat& matrix) {
    return detail::scan_finite<false>(matrix.memptr(), matrix.n_elem, nullptr);
}

// Copies n doubles from `from` to `to` and tells, from the same pass,
// whether all of them are finite.
inline bool copy_all_finite(const double* from, double* to, std::size_t n) {
    return detail::scan_finite<true>(from, n, to);
}

}  // namespace jov
