// The deflation step of a divide-and-conquer merge of two bidiagonal
// subproblems, for the right vectors only.
#pragma once

#include <armadillo>

namespace jov {

// LAPACK's dlasd2, less its work on the left vectors, with a poll for
// cancellation in each pass over the right vectors. The merge of two
// subproblems of orders nl and nr, joined by the row with alpha and beta,
// of order n = nl + nr + 1 and with m = n + sqre columns: d (n) holds the
// singular values of the two (nl, then nr, each sorted increasingly in the
// order idxq gives, d[nl] unused), vt (m x m, leading dimension ldvt) their
// right vectors as rows. On return, as dlasd2 leaves them bit for bit:
// z (m) the deflated problem's updating vector, dsigma (n) its poles, vt2
// (m x m) the rows of vt that it multiplies, grouped by the columns they
// are nonzero in, d and vt with the deflated values and rows in their
// places k to n - 1, vt also rotated where two values were merged, and the
// index lists idxp, idx, idxc, idxq (n each) and coltyp (n; its first four
// entries the counts of each type of column). Returns k, the order of the
// deflated problem. The left vectors are not formed: dlasd2's rotations
// and copies of them are left out, which change nothing that it computes
// for the right ones.
arma::blas_int deflate_merge(arma::blas_int nl, arma::blas_int nr, arma::blas_int sqre, double* d,
                             double* z, double alpha, double beta, double* vt, arma::blas_int ldvt,
                             double* dsigma, double* vt2, arma::blas_int ldvt2,
                             arma::blas_int* idxp, arma::blas_int* idx, arma::blas_int* idxc,
                             arma::blas_int* idxq, arma::blas_int* coltyp);

}  // namespace jov
