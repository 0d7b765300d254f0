// The factorisations behind jov_svd, taken in LAPACK and BLAS calls of
// bounded size with a poll for cancellation between them, so that a long
// decomposition stops soon after it is asked to.
#pragma once

#include <armadillo>

namespace jov {

// Householder QR factorisation of `a` (n x p, n >= p) in place: on return
// its upper triangle holds R, below it lie the reflectors. The recursive
// algorithm of LAPACK's dgeqrt3, whose reflectors are the blocked
// algorithm's to rounding, with every product over the rows split into
// pieces.
void qr_in_place(arma::mat& a);

// Singular values (in decreasing order) and right singular vectors of `a`
// (n x p, n >= p), which is overwritten: bidiagonalisation by panels, the
// divide-and-conquer SVD of the bidiagonal, and the back-transformation of
// its right vectors, the steps of LAPACK's divide-and-conquer driver for a
// matrix that is not much taller than wide, less the left vectors; the
// bidiagonal's divide and conquer polls between its merges. The
// data are not rescaled: the caller keeps magnitudes well inside the
// floating-point range. Returns false, with `s` and `v` unspecified, if the
// bidiagonal SVD fails to converge.
bool right_singular_vectors(arma::mat& a, arma::vec& s, arma::mat& v);

}  // namespace jov
