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

// Singular values (in decreasing order) and all right singular vectors of
// `a` (n x p, n < p), which is overwritten: `s` has n values, `v` is p x p,
// its last p - n columns an orthonormal completion of the first n. The
// steps of LAPACK's divide-and-conquer driver for a wide matrix and all
// vectors: where p is at least 11/6 n, the LQ factorisation and the
// vectors of its triangle (by right_singular_vectors), else the
// bidiagonalisation; then the vectors carried back by the reflectors in
// pieces of columns. The steps are the driver's, so the vectors come with
// its signs, and the completion is its own, to rounding. The data are not
// rescaled, as for right_singular_vectors. Returns false, with `s` and `v`
// unspecified, if the bidiagonal SVD fails to converge.
bool full_right_singular_vectors(arma::mat& a, arma::vec& s, arma::mat& v);

}  // namespace jov
