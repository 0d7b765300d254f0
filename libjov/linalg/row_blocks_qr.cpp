#include "libjov/linalg/row_blocks_qr.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/linalg/lapack.hpp"
#include "libjov/linalg/long_call.hpp"

namespace jov {

namespace {

using arma::blas_int;
using arma::uword;

// Doubles of the working matrix of one block at the least: small enough to
// stay in the processor's second-level cache for narrow matrices.
constexpr uword kBlockDoubles = uword(1) << 15;

// The working matrix of the blocks and the factorisation's workspace, held
// by the factorisations too, since a long one may outlive the call.
struct Blocks {
    std::vector<double> s, tau, work;
};

// Householder QR factorisation of the rows x p matrix in blocks->s (leading
// dimension rows) in place, R in its upper triangle (upper trapezoid when
// rows < p).
void factorise(const std::shared_ptr<Blocks>& blocks, uword rows, uword p) {
    const double work = 2.0 * double(rows) * double(p) * double(p);
    run_long_call(
        [blocks, rows, p] {
            lapack::geqrf(blas_int(rows), blas_int(p), blocks->s.data(), blas_int(rows),
                          blocks->tau.data(), blocks->work.data(), blas_int(blocks->work.size()));
        },
        work);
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
    // which holds a block under or over a triangle (or all rows, if the
    // first block is all).
    const uword per_block = std::max<uword>(kBlockDoubles, 4 * p * p) / p - p;
    const uword head = std::min(n, per_block + p);
    const uword most_rows = n > head ? std::min(per_block + 2 * p, n + p) : n;
    auto blocks = std::make_shared<Blocks>();
    blocks->s.resize(most_rows * p);
    blocks->tau.resize(p);
    double size = 0.0;
    lapack::geqrf(blas_int(most_rows), blas_int(p), blocks->s.data(), blas_int(most_rows),
                  blocks->tau.data(), &size, -1);
    blocks->work.resize(std::max<uword>(1, uword(size)));
    double* s = blocks->s.data();

    // The triangle of the rows after the first block: k rows so far.
    uword k = 0;
    for (uword first = head; first < n; first += per_block) {
        const uword last = std::min(n, first + per_block);
        const uword rows = k + (last - first);
        copy_upper(k, p, r.memptr(), p, s, rows);
        copy_rows(source, transposed, first, last, s + k, rows, scan);
        if (!scan.finite)
            return r;
        factorise(blocks, rows, p);
        k = std::min(p, rows);
        copy_upper(k, p, s, rows, r.memptr(), p);
        poll_cancel_after_call();
    }
    // The first block's rows on top of it.
    const uword rows = head + k;
    copy_rows(source, transposed, 0, head, s, rows, scan);
    if (!scan.finite)
        return r;
    copy_upper(k, p, r.memptr(), p, s + head, rows);
    factorise(blocks, rows, p);
    copy_upper(p, p, s, rows, r.memptr(), p);
    poll_cancel_after_call();
    return r;
}

}  // namespace jov
