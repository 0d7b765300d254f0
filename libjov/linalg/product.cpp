#include "libjov/linalg/product.hpp"

#include <algorithm>
#include <limits>

#include "libjov/cancel.hpp"
#include "libjov/linalg/lapack.hpp"

namespace jov {

namespace {

// The work of one block between two polls, in floating-point operations
// (some tens of milliseconds on one core).
constexpr double kBlockWork = double(1 << 30);

// Columns per block: a multiple of the library's widest kernel block (16).
constexpr arma::uword kColumnStep = 16;

}  // namespace

arma::mat polled_product(const arma::mat& a, const arma::mat& b) {
    const arma::uword m = a.n_rows, k = a.n_cols, n = b.n_cols;
    const double column_work = 2.0 * double(m) * double(k);
    const arma::uword limit = arma::uword(std::numeric_limits<lapack::blas_int>::max());
    if (k != b.n_rows || column_work * double(n) <= kBlockWork || m == 0 || k == 0 ||
        std::max({m, k, n}) > limit)
        return a * b;  // the library's own checks and errors, and short products
    arma::mat c(m, n, arma::fill::none);
    const arma::uword step =
        std::max<arma::uword>(1, arma::uword(kBlockWork / column_work / kColumnStep)) * kColumnStep;
    for (arma::uword j = 0; j < n; j += step) {
        const arma::uword cols = std::min(step, n - j);
        lapack::gemm(lapack::blas_int(m), lapack::blas_int(cols), lapack::blas_int(k), a.memptr(),
                     lapack::blas_int(m), b.colptr(j), lapack::blas_int(k), 0.0, c.colptr(j),
                     lapack::blas_int(m));
        poll_cancel_after_call();
    }
    return c;
}

}  // namespace jov
