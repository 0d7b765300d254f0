// The BLAS and LAPACK routines that the kernels call directly, declared
// once: typed wrappers over Armadillo's declarations, and the routines that
// Armadillo does not declare under the symbol prefix of the build's BLAS
// (LIBJOV_BLAS_PREFIX, set by CMake).
#pragma once

#include <armadillo>

#define LIBJOV_JOIN2(a, b) a##b
#define LIBJOV_JOIN(a, b) LIBJOV_JOIN2(a, b)
#define LIBJOV_BLAS_SYMBOL(name) LIBJOV_JOIN(LIBJOV_BLAS_PREFIX, name)

extern "C" void LIBJOV_BLAS_SYMBOL(openblas_set_num_threads)(int);

namespace jov::lapack {

using arma::blas_int;

// The number of threads that every BLAS routine runs on.
inline void set_blas_threads(int count) {
    LIBJOV_BLAS_SYMBOL(openblas_set_num_threads)(count);
}

// dgeqrf: Householder QR of the m x n matrix a (leading dimension lda) in
// place. lwork = -1 asks for the workspace's size, returned in work[0].
inline blas_int geqrf(blas_int m, blas_int n, double* a, blas_int lda, double* tau, double* work,
                      blas_int lwork) {
    blas_int info = 0;
    arma::lapack::geqrf(&m, &n, a, &lda, tau, work, &lwork, &info);
    return info;
}

// dgesdd: singular values and vectors of the m x n matrix a by divide and
// conquer; `jobz` as LAPACK's. Returns LAPACK's info (> 0: no convergence).
inline blas_int gesdd(char jobz, blas_int m, blas_int n, double* a, blas_int lda, double* s,
                      double* u, blas_int ldu, double* vt, blas_int ldvt, double* work,
                      blas_int lwork, blas_int* iwork) {
    blas_int info = 0;
    arma::lapack::gesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info);
    return info;
}

// dgemm: c (m x n) := a b + beta c, a m x k, b k x n, all column-major.
inline void gemm(blas_int m, blas_int n, blas_int k, const double* a, blas_int lda, const double* b,
                 blas_int ldb, double beta, double* c, blas_int ldc) {
    const char no = 'N';
    const double one = 1.0;
    arma::blas::gemm(&no, &no, &m, &n, &k, &one, a, &lda, b, &ldb, &beta, c, &ldc);
}

}  // namespace jov::lapack
