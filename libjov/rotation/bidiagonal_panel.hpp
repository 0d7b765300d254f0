// One panel of the blocked bidiagonalisation, with a poll for cancellation
// after each of its columns.
#pragma once

#include <armadillo>

namespace jov {

// Reduces the first nb rows and columns of a (m x n, leading dimension lda)
// to bidiagonal form, upper for m >= n and lower otherwise, and returns the
// matrices X (m x nb) and Y (n x nb) that update the trailing matrix as
// A := A - V Y^T - X U^T. The outputs (d, e, tauq, taup, the reflectors in
// a, x and y) are LAPACK's dlabrd's bit for bit: the same BLAS and LAPACK
// calls, with the same arguments, in the same order. Between two columns it
// polls for cancellation, since a column costs two products over the whole
// trailing matrix.
void bidiagonal_panel(arma::blas_int m, arma::blas_int n, arma::blas_int nb, double* a,
                      arma::blas_int lda, double* d, double* e, double* tauq, double* taup,
                      double* x, arma::blas_int ldx, double* y, arma::blas_int ldy);

}  // namespace jov
