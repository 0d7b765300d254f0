#include "libjov/rotation/row_blocks_qr.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "libjov/cancel.hpp"

namespace jov {

namespace {

using arma::blas_int;
using arma::uword;

// Doubles of the working matrix of one block at the least: small enough to
// stay in the processor's second-level cache for narrow matrices.
constexpr uword kBlockDoubles = uword(1) << 15;

// Householder QR factorisation of the rows x p matrix `a` (leading dimension
// rows) in place, R in its upper triangle (upper trapezoid when rows < p).
void factorise(uword rows, uword p, double* a, std::vector<double>& tau,
               std::vector<double>& work) {
    blas_int m = blas_int(rows), n = blas_int(p), lwork = blas_int(work.size()), info = 0;
    arma::lapack::geqrf(&m, &n, a, &m, tau.data(), work.data(), &lwork, &info);
}

// The upper trapezoid of the first k rows of `a` (leading dimension rows)
// into `to` (leading dimension ld), with zeros below it.
void copy_upper(uword k, uword p, const double* a, uword rows, double* to, uword ld) {
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i < k; ++i)
            to[j * ld + i] = i <= j ? a[j * rows + i] : 0.0;
}

}  // namespace

void copy_rows(const arma::mat& source, bool transposed, uword first, uword last, double* to,
               uword ld, CopyScan& scan) {
    const double* __restrict x = source.memptr();
    double* __restrict a = to;
    const uword count = last - first;
    bool finite = scan.finite;
    double largest = scan.largest;
    if (!transposed) {
        const uword n = source.n_rows, p = source.n_cols;
        for (uword j = 0; j < p; ++j) {
            const double* column = x + j * n + first;
            double* out = a + j * ld;
            for (uword i = 0; i < count; ++i) {
                out[i] = column[i];
                finite &= std::isfinite(column[i]);
                largest = std::max(largest, std::abs(column[i]));
            }
        }
    } else {
        // A few rows at a time, so that each column of the copy is written
        // in runs; the runs' own scan is kept in registers.
        const uword p = source.n_rows;
        constexpr uword run = 8;
        for (uword i0 = 0; i0 < count; i0 += run) {
            const uword i1 = std::min(count, i0 + run);
            bool run_finite = true;
            double run_largest = 0.0;
            for (uword j = 0; j < p; ++j)
                for (uword i = i0; i < i1; ++i) {
                    const double value = x[(first + i) * p + j];
                    a[j * ld + i] = value;
                    run_finite &= std::isfinite(value);
                    run_largest = std::max(run_largest, std::abs(value));
                }
            finite &= run_finite;
            largest = std::max(largest, run_largest);
        }
    }
    scan.finite = finite;
    scan.largest = largest;
}

arma::mat copy_in_pieces(const arma::mat& source, bool transposed, CopyScan& scan) {
    const uword n = transposed ? source.n_cols : source.n_rows;
    const uword p = transposed ? source.n_rows : source.n_cols;
    arma::mat a(n, p, arma::fill::none);
    const uword rows = std::max<uword>(1, (uword(1) << 20) / std::max<uword>(p, 1));
    for (uword first = 0; first < n; first += rows) {
        copy_rows(source, transposed, first, std::min(n, first + rows), a.memptr() + first, n,
                  scan);
        poll_cancel_after_call();
    }
    return a;
}

arma::mat triangle_by_row_blocks(const arma::mat& source, bool transposed, CopyScan& scan) {
    const uword n = transposed ? source.n_cols : source.n_rows;
    const uword p = transposed ? source.n_rows : source.n_cols;
    arma::mat r(p, p, arma::fill::zeros);
    if (p == 0)
        return r;
    // Rows per block after the first (at least 3p), the first block's rows
    // (at least p, all of them when n is no more), and the working matrix,
    // which holds a block under or over a triangle.
    const uword per_block = std::max<uword>(kBlockDoubles, 4 * p * p) / p - p;
    const uword head = std::min(n, per_block + p);
    const uword most_rows = per_block + 2 * p;
    std::vector<double> s(most_rows * p), tau(p);
    std::vector<double> work(1);
    {
        blas_int m = blas_int(most_rows), cols = blas_int(p), lwork = -1, info = 0;
        double size = 0.0;
        arma::lapack::geqrf(&m, &cols, s.data(), &m, tau.data(), &size, &lwork, &info);
        work.resize(std::max<uword>(1, uword(size)));
    }

    // The triangle of the rows after the first block: k rows so far.
    uword k = 0;
    for (uword first = head; first < n; first += per_block) {
        const uword last = std::min(n, first + per_block);
        const uword rows = k + (last - first);
        copy_upper(k, p, r.memptr(), p, s.data(), rows);
        copy_rows(source, transposed, first, last, s.data() + k, rows, scan);
        if (!scan.finite)
            return r;
        factorise(rows, p, s.data(), tau, work);
        k = std::min(p, rows);
        copy_upper(k, p, s.data(), rows, r.memptr(), p);
        poll_cancel_after_call();
    }
    // The first block's rows on top of it.
    const uword rows = head + k;
    copy_rows(source, transposed, 0, head, s.data(), rows, scan);
    if (!scan.finite)
        return r;
    copy_upper(k, p, r.memptr(), p, s.data() + head, rows);
    factorise(rows, p, s.data(), tau, work);
    copy_upper(p, p, s.data(), rows, r.memptr(), p);
    poll_cancel_after_call();
    return r;
}

}  // namespace jov
