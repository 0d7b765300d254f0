// The working copy of a matrix for a factorisation, and the triangle of a
// tall matrix's QR factorisation taken block by block of its rows.
#pragma once

#include <armadillo>

namespace jov {

// What a copy saw: whether every value was finite, and the largest magnitude.
struct CopyScan {
    bool finite = true;
    double largest = 0.0;
};

// Rows [first, last) of the n x p matrix held by `source`, as it is (n x p)
// or transposed (p x n, one row per column), copied into `to` (column-major,
// leading dimension `ld`), their finiteness and magnitude added to `scan`.
void copy_rows(const arma::mat& source, bool transposed, arma::uword first, arma::uword last,
               double* to, arma::uword ld, CopyScan& scan);

// The whole n x p matrix that copy_rows reads, copied in pieces of rows
// with a poll for cancellation after each.
arma::mat copy_in_pieces(const arma::mat& source, bool transposed, CopyScan& scan);

// The upper triangle R (p x p) of the Householder QR factorisation of an
// n x p matrix with n >= p, given as copy_rows reads it, found without a copy
// of the whole matrix: the rows after the first block are reduced block by
// block, each stacked under the triangle of those before (which may differ
// from theirs in the signs of its rows), and the first block's rows, stacked
// on top of that triangle, last. The first block's rows are those of the
// matrix untouched, so the final factorisation's reflectors see what the
// whole matrix's would: R is the whole matrix's to rounding, signs
// included. Every block is factorised in cache (for narrow matrices), with a
// poll for cancellation after it; one long to factorise (for wide ones) is
// a long call (long_call.hpp). Values are copied and scanned as they are read;
// with a non-finite one R is unspecified.
arma::mat triangle_by_row_blocks(const arma::mat& source, bool transposed, CopyScan& scan);

}  // namespace jov
