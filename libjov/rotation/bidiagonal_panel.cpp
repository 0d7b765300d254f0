#include "libjov/rotation/bidiagonal_panel.hpp"

#include <algorithm>
#include <cstddef>

#include "libjov/linalg/lapack.hpp"
#include "libjov/cancel.hpp"

using arma::blas_int;

extern "C" {
void LIBJOV_BLAS_SYMBOL(dlarfg_)(const blas_int* n, double* alpha, double* x, const blas_int* incx,
                                 double* tau);
void LIBJOV_BLAS_SYMBOL(dscal_)(const blas_int* n, const double* alpha, double* x,
                                const blas_int* incx);
}

namespace jov {

namespace {

// A column-major matrix addressed from 1, as the routine's steps are
// written: (i, j) is the element's address.
struct Matrix {
    double* base;
    blas_int ld;
    double* operator()(blas_int i, blas_int j) const {
        return base + (std::ptrdiff_t(i) - 1) + (std::ptrdiff_t(j) - 1) * ld;
    }
};

// y := alpha op(a) x + beta y, a rows x cols.
void gemv(const char* trans, blas_int rows, blas_int cols, double alpha, const double* a,
          blas_int lda, const double* x, blas_int incx, double beta, double* y, blas_int incy) {
    arma::blas::gemv(trans, &rows, &cols, &alpha, a, &lda, x, &incx, &beta, y, &incy);
}

void larfg(blas_int n, double* alpha, double* x, blas_int incx, double* tau) {
    LIBJOV_BLAS_SYMBOL(dlarfg_)(&n, alpha, x, &incx, tau);
}

void scal(blas_int n, double alpha, double* x) {
    const blas_int one = 1;
    LIBJOV_BLAS_SYMBOL(dscal_)(&n, &alpha, x, &one);
}

// Column i of an upper bidiagonal (m >= n): Q(i) from column i, then P(i)
// from row i, with the i-th columns of Y and X.
void upper_column(blas_int i, blas_int m, blas_int n, Matrix A, Matrix X, Matrix Y, double* d,
                  double* e, double* tauq, double* taup) {
    const blas_int lda = A.ld, ldx = X.ld, ldy = Y.ld;
    // A(i:m, i) less the earlier columns' updates.
    gemv("N", m - i + 1, i - 1, -1.0, A(i, 1), lda, Y(i, 1), ldy, 1.0, A(i, i), 1);
    gemv("N", m - i + 1, i - 1, -1.0, X(i, 1), ldx, A(1, i), 1, 1.0, A(i, i), 1);
    larfg(m - i + 1, A(i, i), A(std::min(i + 1, m), i), 1, &tauq[i - 1]);
    d[i - 1] = *A(i, i);
    if (i >= n)
        return;
    *A(i, i) = 1.0;

    // Y(i+1:n, i).
    gemv("T", m - i + 1, n - i, 1.0, A(i, i + 1), lda, A(i, i), 1, 0.0, Y(i + 1, i), 1);
    gemv("T", m - i + 1, i - 1, 1.0, A(i, 1), lda, A(i, i), 1, 0.0, Y(1, i), 1);
    gemv("N", n - i, i - 1, -1.0, Y(i + 1, 1), ldy, Y(1, i), 1, 1.0, Y(i + 1, i), 1);
    gemv("T", m - i + 1, i - 1, 1.0, X(i, 1), ldx, A(i, i), 1, 0.0, Y(1, i), 1);
    gemv("T", i - 1, n - i, -1.0, A(1, i + 1), lda, Y(1, i), 1, 1.0, Y(i + 1, i), 1);
    scal(n - i, tauq[i - 1], Y(i + 1, i));

    // A(i, i+1:n) less the updates.
    gemv("N", n - i, i, -1.0, Y(i + 1, 1), ldy, A(i, 1), lda, 1.0, A(i, i + 1), lda);
    gemv("T", i - 1, n - i, -1.0, A(1, i + 1), lda, X(i, 1), ldx, 1.0, A(i, i + 1), lda);
    larfg(n - i, A(i, i + 1), A(i, std::min(i + 2, n)), lda, &taup[i - 1]);
    e[i - 1] = *A(i, i + 1);
    *A(i, i + 1) = 1.0;

    // X(i+1:m, i).
    gemv("N", m - i, n - i, 1.0, A(i + 1, i + 1), lda, A(i, i + 1), lda, 0.0, X(i + 1, i), 1);
    gemv("T", n - i, i, 1.0, Y(i + 1, 1), ldy, A(i, i + 1), lda, 0.0, X(1, i), 1);
    gemv("N", m - i, i, -1.0, A(i + 1, 1), lda, X(1, i), 1, 1.0, X(i + 1, i), 1);
    gemv("N", i - 1, n - i, 1.0, A(1, i + 1), lda, A(i, i + 1), lda, 0.0, X(1, i), 1);
    gemv("N", m - i, i - 1, -1.0, X(i + 1, 1), ldx, X(1, i), 1, 1.0, X(i + 1, i), 1);
    scal(m - i, taup[i - 1], X(i + 1, i));
}

// Row i of a lower bidiagonal (m < n): P(i) from row i, then Q(i) from
// column i, with the i-th columns of X and Y.
void lower_column(blas_int i, blas_int m, blas_int n, Matrix A, Matrix X, Matrix Y, double* d,
                  double* e, double* tauq, double* taup) {
    const blas_int lda = A.ld, ldx = X.ld, ldy = Y.ld;
    // A(i, i:n) less the earlier rows' updates.
    gemv("N", n - i + 1, i - 1, -1.0, Y(i, 1), ldy, A(i, 1), lda, 1.0, A(i, i), lda);
    gemv("T", i - 1, n - i + 1, -1.0, A(1, i), lda, X(i, 1), ldx, 1.0, A(i, i), lda);
    larfg(n - i + 1, A(i, i), A(i, std::min(i + 1, n)), lda, &taup[i - 1]);
    d[i - 1] = *A(i, i);
    if (i >= m)
        return;
    *A(i, i) = 1.0;

    // X(i+1:m, i).
    gemv("N", m - i, n - i + 1, 1.0, A(i + 1, i), lda, A(i, i), lda, 0.0, X(i + 1, i), 1);
    gemv("T", n - i + 1, i - 1, 1.0, Y(i, 1), ldy, A(i, i), lda, 0.0, X(1, i), 1);
    gemv("N", m - i, i - 1, -1.0, A(i + 1, 1), lda, X(1, i), 1, 1.0, X(i + 1, i), 1);
    gemv("N", i - 1, n - i + 1, 1.0, A(1, i), lda, A(i, i), lda, 0.0, X(1, i), 1);
    gemv("N", m - i, i - 1, -1.0, X(i + 1, 1), ldx, X(1, i), 1, 1.0, X(i + 1, i), 1);
    scal(m - i, taup[i - 1], X(i + 1, i));

    // A(i+1:m, i) less the updates.
    gemv("N", m - i, i - 1, -1.0, A(i + 1, 1), lda, Y(i, 1), ldy, 1.0, A(i + 1, i), 1);
    gemv("N", m - i, i, -1.0, X(i + 1, 1), ldx, A(1, i), 1, 1.0, A(i + 1, i), 1);
    larfg(m - i, A(i + 1, i), A(std::min(i + 2, m), i), 1, &tauq[i - 1]);
    e[i - 1] = *A(i + 1, i);
    *A(i + 1, i) = 1.0;

    // Y(i+1:n, i).
    gemv("T", m - i, n - i, 1.0, A(i + 1, i + 1), lda, A(i + 1, i), 1, 0.0, Y(i + 1, i), 1);
    gemv("T", m - i, i - 1, 1.0, A(i + 1, 1), lda, A(i + 1, i), 1, 0.0, Y(1, i), 1);
    gemv("N", n - i, i - 1, -1.0, Y(i + 1, 1), ldy, Y(1, i), 1, 1.0, Y(i + 1, i), 1);
    gemv("T", m - i, i, 1.0, X(i + 1, 1), ldx, A(i + 1, i), 1, 0.0, Y(1, i), 1);
    gemv("T", i, n - i, -1.0, A(1, i + 1), lda, Y(1, i), 1, 1.0, Y(i + 1, i), 1);
    scal(n - i, tauq[i - 1], Y(i + 1, i));
}

}  // namespace

void bidiagonal_panel(blas_int m, blas_int n, blas_int nb, double* a, blas_int lda, double* d,
                      double* e, double* tauq, double* taup, double* x, blas_int ldx, double* y,
                      blas_int ldy) {
    if (m <= 0 || n <= 0)
        return;
    const Matrix A{a, lda}, X{x, ldx}, Y{y, ldy};
    for (blas_int i = 1; i <= nb; ++i) {
        if (m >= n)
            upper_column(i, m, n, A, X, Y, d, e, tauq, taup);
        else
            lower_column(i, m, n, A, X, Y, d, e, tauq, taup);
        poll_cancel();
    }
}

}  // namespace jov
