// The singular value decomposition behind jov_svd: the data's working copy
// (a p x p triangle for tall data), and LAPACK's divide-and-conquer driver
// on it, run as a long call where it is long.
#pragma once

#include <armadillo>

namespace jov {

// Singular values and right singular vectors of an n x p matrix.
struct RightSingularVectors {
    bool finite = true;  // false: the data hold NaN or +-Inf, nothing else is set
    // The singular values of the data divided by 2^exponent, in decreasing
    // order, min(n, p) of them; none if the driver did not converge.
    arma::vec values;
    int exponent = 0;
    // p x p, one vector per column, the last p - min(n, p) an orthonormal
    // completion of the others; the identity for n = 0, and 0 x 0 if the
    // driver did not converge.
    arma::mat vectors;
};

// The decomposition of the n x p matrix that `source` holds, as it is
// (n x p) or transposed (p x n, one unit per column: a C-order array read in
// place). Tall data (n >= 11/6 p, where LAPACK's driver itself would start
// from a QR factorisation) are reduced to the triangle of their QR
// factorisation block by block of rows (row_blocks_qr.hpp); the driver then
// decomposes that triangle, or the whole copy of other data. Data of extreme
// magnitude are decomposed divided by a power of two (see `exponent`): any
// two such scalings of one matrix give the same vectors to the last bit.
// Polls for cancellation while copying and between the factorisations.
RightSingularVectors right_singular_vectors(const arma::mat& source, bool transposed);

}  // namespace jov
