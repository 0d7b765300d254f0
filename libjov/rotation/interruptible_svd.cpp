#include "libjov/rotation/interruptible_svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "libjov/linalg/lapack.hpp"
#include "libjov/cancel.hpp"
#include "libjov/rotation/bidiagonal_panel.hpp"
#include "libjov/rotation/merge_deflation.hpp"

using arma::blas_int;
using arma::blas_len;

// The BLAS and LAPACK routines that Armadillo does not declare.
extern "C" {
void LIBJOV_BLAS_SYMBOL(dlarft_)(const char* direct, const char* storev, const blas_int* n,
                                 const blas_int* k, const double* v, const blas_int* ldv,
                                 const double* tau, double* t, const blas_int* ldt, blas_len,
                                 blas_len);
void LIBJOV_BLAS_SYMBOL(dlarfb_)(const char* side, const char* trans, const char* direct,
                                 const char* storev, const blas_int* m, const blas_int* n,
                                 const blas_int* k, const double* v, const blas_int* ldv,
                                 const double* t, const blas_int* ldt, double* c,
                                 const blas_int* ldc, double* work, const blas_int* ldwork,
                                 blas_len, blas_len, blas_len, blas_len);
void LIBJOV_BLAS_SYMBOL(dtrmm_)(const char* side, const char* uplo, const char* transa,
                                const char* diag, const blas_int* m, const blas_int* n,
                                const double* alpha, const double* a, const blas_int* lda,
                                double* b, const blas_int* ldb, blas_len, blas_len, blas_len,
                                blas_len);
void LIBJOV_BLAS_SYMBOL(dlarfg_)(const blas_int* n, double* alpha, double* x, const blas_int* incx,
                                 double* tau);
void LIBJOV_BLAS_SYMBOL(dgebd2_)(const blas_int* m, const blas_int* n, double* a,
                                 const blas_int* lda, double* d, double* e, double* tauq,
                                 double* taup, double* work, blas_int* info);
void LIBJOV_BLAS_SYMBOL(dbdsdc_)(const char* uplo, const char* compq, const blas_int* n, double* d,
                                 double* e, double* u, const blas_int* ldu, double* vt,
                                 const blas_int* ldvt, double* q, blas_int* iq, double* work,
                                 blas_int* iwork, blas_int* info, blas_len, blas_len);
void LIBJOV_BLAS_SYMBOL(dormbr_)(const char* vect, const char* side, const char* trans,
                                 const blas_int* m, const blas_int* n, const blas_int* k,
                                 const double* a, const blas_int* lda, const double* tau, double* c,
                                 const blas_int* ldc, double* work, const blas_int* lwork,
                                 blas_int* info, blas_len, blas_len, blas_len);
void LIBJOV_BLAS_SYMBOL(dlasdq_)(const char* uplo, const blas_int* sqre, const blas_int* n,
                                 const blas_int* ncvt, const blas_int* nru, const blas_int* ncc,
                                 double* d, double* e, double* vt, const blas_int* ldvt, double* u,
                                 const blas_int* ldu, double* c, const blas_int* ldc, double* work,
                                 blas_int* info, blas_len);
void LIBJOV_BLAS_SYMBOL(dlasdt_)(const blas_int* n, blas_int* lvl, blas_int* nd, blas_int* inode,
                                 blas_int* ndiml, blas_int* ndimr, const blas_int* msub);
double LIBJOV_BLAS_SYMBOL(dlanst_)(const char* norm, const blas_int* n, const double* d,
                                   const double* e, blas_len);
void LIBJOV_BLAS_SYMBOL(dlascl_)(const char* type, const blas_int* kl, const blas_int* ku,
                                 const double* cfrom, const double* cto, const blas_int* m,
                                 const blas_int* n, double* a, const blas_int* lda, blas_int* info,
                                 blas_len);
double LIBJOV_BLAS_SYMBOL(dlamch_)(const char* cmach, blas_len);
double LIBJOV_BLAS_SYMBOL(dlamc3_)(const double* a, const double* b);
void LIBJOV_BLAS_SYMBOL(dlamrg_)(const blas_int* n1, const blas_int* n2, const double* a,
                                 const blas_int* dtrd1, const blas_int* dtrd2, blas_int* index);
void LIBJOV_BLAS_SYMBOL(dlasd4_)(const blas_int* n, const blas_int* i, const double* d,
                                 const double* z, double* delta, const double* rho, double* sigma,
                                 double* work, blas_int* info);
}

namespace jov {

namespace {

// The work of one BLAS or LAPACK call between two polls, in floating-point
// operations (some tens of milliseconds on one core).
constexpr double kCallWork = double(1 << 27);

// How many of `total` rows (or columns) one call takes when each costs
// `work` operations.
blas_int piece(double work, blas_int total) {
    const double count = kCallWork / std::max(work, 1.0);
    return count >= double(total) ? total : std::max<blas_int>(1, blas_int(count));
}

// The work of a row of a product whose other sides are n1 and n2 long: its
// operations, and its reads, which dominate when n1 and n2 are small.
double row_work(blas_int n1, blas_int n2) {
    return 2.0 * n1 * n2 + 8.0 * (n1 + n2);
}

std::ptrdiff_t at(blas_int row, blas_int col, blas_int ld) {
    return std::ptrdiff_t(row) + std::ptrdiff_t(col) * ld;
}

void gemm(const char* ta, const char* tb, blas_int m, blas_int n, blas_int k, double alpha,
          const double* a, blas_int lda, const double* b, blas_int ldb, double beta, double* c,
          blas_int ldc) {
    arma::blas::gemm(ta, tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

void trmm(const char* side, const char* uplo, const char* trans, const char* diag, blas_int m,
          blas_int n, double alpha, const double* a, blas_int lda, double* b, blas_int ldb) {
    LIBJOV_BLAS_SYMBOL(dtrmm_)(side, uplo, trans, diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1,
                               1);
}

// c (n1 x n2) += a^T b, a and b k rows long, summed over pieces of rows.
void add_gram(blas_int n1, blas_int n2, blas_int k, const double* a, blas_int lda, const double* b,
              blas_int ldb, double* c, blas_int ldc) {
    const blas_int step = piece(row_work(n1, n2), k);
    for (blas_int r = 0; r < k; r += step) {
        gemm("T", "N", n1, n2, std::min(step, k - r), 1.0, a + r, lda, b + r, ldb, 1.0, c, ldc);
        poll_cancel_after_call();
    }
}

// c (m x n2) -= a b, a m x n1, in pieces of rows.
void subtract_product(blas_int m, blas_int n2, blas_int n1, const double* a, blas_int lda,
                      const double* b, blas_int ldb, double* c, blas_int ldc) {
    const blas_int step = piece(row_work(n1, n2), m);
    for (blas_int r = 0; r < m; r += step) {
        gemm("N", "N", std::min(step, m - r), n2, n1, -1.0, a + r, lda, b, ldb, 1.0, c + r, ldc);
        poll_cancel_after_call();
    }
}

// The side of the square blocks of a product's result that multiply()
// takes one at a time. A whole number of the library's kernel blocks (at
// most 16 rows or columns each), whose sums run over the inner dimension
// in steps that do not depend on the rows and columns taken: each element
// is summed as in one call. Narrower blocks than this would cost more, each
// call packing its operands anew.
constexpr blas_int kProductSide = 512;

// c (m x n) := a b + beta c, a m x k, in blocks of c where it is long.
void multiply(blas_int m, blas_int n, blas_int k, const double* a, blas_int lda, const double* b,
              blas_int ldb, double beta, double* c, blas_int ldc) {
    const bool whole = 2.0 * m * n * k <= kCallWork;
    const blas_int rows = whole ? m : std::min(m, kProductSide);
    const blas_int cols = whole ? n : std::min(n, kProductSide);
    for (blas_int j = 0; j < n; j += cols)
        for (blas_int i = 0; i < m; i += rows) {
            gemm("N", "N", std::min(rows, m - i), std::min(cols, n - j), k, 1.0, a + i, lda,
                 b + at(0, j, ldb), ldb, beta, c + at(i, j, ldc), ldc);
            poll_cancel_after_call();
        }
}

// b (m x n) := alpha op(a) b with a m x m triangular, in pieces of columns.
void trmm_left(const char* uplo, const char* trans, const char* diag, blas_int m, blas_int n,
               double alpha, const double* a, blas_int lda, double* b, blas_int ldb) {
    const blas_int step = piece(double(m) * m, n);
    for (blas_int c = 0; c < n; c += step) {
        trmm("L", uplo, trans, diag, m, std::min(step, n - c), alpha, a, lda, b + at(0, c, ldb),
             ldb);
        poll_cancel_after_call();
    }
}

// b (m x n) := b op(a) with a n x n triangular, in pieces of rows.
void trmm_right(const char* uplo, const char* diag, blas_int m, blas_int n, const double* a,
                blas_int lda, double* b, blas_int ldb) {
    const blas_int step = piece(double(n) * n, m);
    for (blas_int r = 0; r < m; r += step) {
        trmm("R", uplo, "N", diag, std::min(step, m - r), n, 1.0, a, lda, b + r, ldb);
        poll_cancel_after_call();
    }
}

// dgeqrt3's recursion over the columns of a (m x n, m >= n): the left half
// is factored, the right half updated by its reflectors, then factored in
// turn. t (n x n) receives the triangular factor of the block reflector,
// which the caller's update needs; where no caller needs it (the right-most
// halves of the whole matrix) its last block is not formed.
void qr_columns(blas_int m, blas_int n, double* a, blas_int lda, double* t, blas_int ldt,
                bool t_needed) {
    if (n == 1) {
        const blas_int one = 1;
        LIBJOV_BLAS_SYMBOL(dlarfg_)(&m, a, a + std::min<blas_int>(1, m - 1), &one, t);
        return;
    }
    const blas_int n1 = n / 2, n2 = n - n1;
    double* a12 = a + at(0, n1, lda);
    double* a22 = a + at(n1, n1, lda);
    double* t12 = t + at(0, n1, ldt);
    double* t22 = t + at(n1, n1, ldt);
    qr_columns(m, n1, a, lda, t, ldt, true);

    // [a12; a22] := Q1^T [a12; a22] = (I - V1 T1^T V1^T) [a12; a22], with
    // t12 holding W = T1^T V1^T [a12; a22] on the way.
    for (blas_int j = 0; j < n2; ++j)
        for (blas_int i = 0; i < n1; ++i)
            t12[at(i, j, ldt)] = a12[at(i, j, lda)];
    trmm_left("L", "T", "U", n1, n2, 1.0, a, lda, t12, ldt);
    add_gram(n1, n2, m - n1, a + n1, lda, a22, lda, t12, ldt);
    trmm_left("U", "T", "N", n1, n2, 1.0, t, ldt, t12, ldt);
    subtract_product(m - n1, n2, n1, a + n1, lda, t12, ldt, a22, lda);
    trmm_left("L", "N", "U", n1, n2, 1.0, a, lda, t12, ldt);
    for (blas_int j = 0; j < n2; ++j)
        for (blas_int i = 0; i < n1; ++i)
            a12[at(i, j, lda)] -= t12[at(i, j, ldt)];

    qr_columns(m - n1, n2, a22, lda, t22, ldt, t_needed);
    if (!t_needed)
        return;

    // t12 := -T1 V1^T V2 T2.
    for (blas_int i = 0; i < n1; ++i)
        for (blas_int j = 0; j < n2; ++j)
            t12[at(i, j, ldt)] = a[at(j + n1, i, lda)];
    trmm_right("L", "U", n1, n2, a22, lda, t12, ldt);
    const blas_int below = std::min(n, m - 1);
    add_gram(n1, n2, m - n, a + below, lda, a + at(below, n1, lda), lda, t12, ldt);
    trmm_left("U", "N", "N", n1, n2, -1.0, t, ldt, t12, ldt);
    trmm_right("U", "N", n1, n2, t22, ldt, t12, ldt);
}

// The fewest rows of a piece of the back-transformation.
constexpr blas_int kMinRows = 256;

// LAPACK's block of reflectors for the LQ factorisation and for applying
// reflectors (dormlq's).
constexpr blas_int kReflectorBlock = 32;

// Panels of the bidiagonalisation, and the trailing columns that the last
// one reduces without a panel (LAPACK's choices for dgebrd).
constexpr blas_int kPanel = 32;
constexpr blas_int kUnblocked = 128;

// dgebrd's steps on a (m x n): the bidiagonal's diagonal d and off-diagonal
// e (upper for m >= n, lower otherwise), with the reflectors in a and their
// factors in tauq, taup. The panels poll after each column, the trailing
// updates after each piece of columns.
void bidiagonalise(blas_int m, blas_int n, double* a, blas_int lda, double* d, double* e,
                   double* tauq, double* taup) {
    const blas_int nb = kPanel, minmn = std::min(m, n);
    blas_int i = 0;
    if (nb < minmn && kUnblocked < minmn) {
        arma::mat x(m, nb), y(n, nb);
        for (; i < minmn - kUnblocked; i += nb) {
            const blas_int mr = m - i, nr = n - i;
            bidiagonal_panel(mr, nr, nb, a + at(i, i, lda), lda, d + i, e + i, tauq + i, taup + i,
                             x.memptr(), m, y.memptr(), n);
            // The trailing matrix less V Y^T and X U^T, in pieces of columns.
            const blas_int rows = mr - nb, cols = nr - nb;
            double* trailing = a + at(i + nb, i + nb, lda);
            const blas_int step = piece(4.0 * rows * nb, cols);
            for (blas_int c = 0; c < cols; c += step) {
                const blas_int w = std::min(step, cols - c);
                gemm("N", "T", rows, w, nb, -1.0, a + at(i + nb, i, lda), lda, y.memptr() + nb + c,
                     n, 1.0, trailing + at(0, c, lda), lda);
                gemm("N", "N", rows, w, nb, -1.0, x.memptr() + nb, m, a + at(i, i + nb + c, lda),
                     lda, 1.0, trailing + at(0, c, lda), lda);
                poll_cancel_after_call();
            }
            for (blas_int j = i; j < i + nb; ++j) {
                a[at(j, j, lda)] = d[j];
                a[m >= n ? at(j, j + 1, lda) : at(j + 1, j, lda)] = e[j];
            }
        }
    }
    const blas_int mr = m - i, nr = n - i;
    arma::vec work(std::max<arma::uword>(arma::uword(std::max(mr, nr)), 1));
    blas_int info = 0;
    LIBJOV_BLAS_SYMBOL(dgebd2_)(&mr, &nr, a + at(i, i, lda), &lda, d + i, e + i, tauq + i, taup + i,
                                work.memptr(), &info);
    poll_cancel_after_call();
}

// The work of one term of a merge's secular equation, as kCallWork counts:
// in each root (a few iterations over all k terms), and in each element of
// the loops over k x k that follow (divisions, and reads far apart).
constexpr double kSecularTermWork = 64.0;

// dlasd3 for the right vectors only: the k singular values of the deflated
// problem of order n = nl + nr + 1 (dlasd2's d, dsigma, z), into d, and
// the right vectors times vt2 into vt (k x m). u (at least k x k) is
// workspace, as are q (k x k) and z; nothing is formed in u. The steps,
// and the sums of each product, are dlasd3's, in pieces with a poll
// between them. Returns dlasd4's info.
blas_int secular_merge(blas_int nl, blas_int nr, blas_int sqre, blas_int k, double* d, double* q,
                       double* dsigma, double* u, blas_int ldu, double* vt, blas_int ldvt,
                       double* vt2, blas_int ldvt2, const blas_int* idxc, const blas_int* ctot,
                       double* z) {
    const blas_int n = nl + nr + 1, m = n + sqre, nlp1 = nl + 1, nlp2 = nl + 2;
    const blas_int ldq = k, one_int = 1, zero = 0;
    const double one = 1.0;
    if (k == 1) {
        d[0] = std::abs(z[0]);
        for (blas_int j = 0; j < m; ++j)
            vt[at(0, j, ldvt)] = vt2[at(0, j, ldvt2)];
        return 0;
    }
    // dlasd3's guard for machines without a guard digit: dsigma := 2 dsigma
    // - dsigma, rounded in between.
    for (blas_int i = 0; i < k; ++i)
        dsigma[i] = LIBJOV_BLAS_SYMBOL(dlamc3_)(dsigma + i, dsigma + i) - dsigma[i];
    std::copy(z, z + k, q);
    double rho = arma::arma_fortran(arma_dnrm2)(&k, z, &one_int);
    blas_int info = 0;
    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &rho, &one, &k, &one_int, z, &k, &info, 1);
    rho = rho * rho;

    // The roots, into d, with their differences from dsigma in u's columns
    // and their sums with it in vt's.
    const blas_int roots = piece(kSecularTermWork * k, k);
    for (blas_int j = 1; j <= k; ++j) {
        LIBJOV_BLAS_SYMBOL(dlasd4_)(&k, &j, dsigma, z, u + at(0, j - 1, ldu), &rho, d + j - 1,
                                    vt + at(0, j - 1, ldvt), &info);
        if (info != 0)
            return info;
        if (j % roots == 0)
            poll_cancel_after_call();
    }
    poll_cancel_after_call();

    // z recomputed from the roots (Lowner's theorem), with the signs of
    // the original.
    const blas_int lines = piece(kSecularTermWork * k, k);
    for (blas_int i = 0; i < k; ++i) {
        double zi = u[at(i, k - 1, ldu)] * vt[at(i, k - 1, ldvt)];
        for (blas_int j = 0; j < i; ++j)
            zi = zi * (u[at(i, j, ldu)] * vt[at(i, j, ldvt)] / (dsigma[i] - dsigma[j]) /
                       (dsigma[i] + dsigma[j]));
        for (blas_int j = i; j < k - 1; ++j)
            zi = zi * (u[at(i, j, ldu)] * vt[at(i, j, ldvt)] / (dsigma[i] - dsigma[j + 1]) /
                       (dsigma[i] + dsigma[j + 1]));
        z[i] = std::copysign(std::sqrt(std::abs(zi)), q[i]);
        if ((i + 1) % lines == 0)
            poll_cancel_after_call();
    }

    // The right vectors of the secular problem, normalised, as the rows of
    // q in the order idxc gives.
    for (blas_int i = 0; i < k; ++i) {
        for (blas_int j = 0; j < k; ++j)
            vt[at(j, i, ldvt)] = z[j] / u[at(j, i, ldu)] / vt[at(j, i, ldvt)];
        if ((i + 1) % lines == 0)
            poll_cancel_after_call();
    }
    for (blas_int i = 0; i < k; ++i) {
        const double* column = vt + at(0, i, ldvt);
        const double norm = arma::arma_fortran(arma_dnrm2)(&k, column, &one_int);
        q[at(i, 0, ldq)] = column[0] / norm;
        for (blas_int j = 1; j < k; ++j)
            q[at(i, j, ldq)] = column[idxc[j] - 1] / norm;
        if ((i + 1) % lines == 0)
            poll_cancel_after_call();
    }
    poll_cancel_after_call();

    // vt := q vt2, over the column groups of vt2 that dlasd2 arranged.
    if (k == 2) {
        multiply(k, m, k, q, ldq, vt2, ldvt2, 0.0, vt, ldvt);
        return 0;
    }
    blas_int inner = 1 + ctot[0];
    multiply(k, nlp1, inner, q, ldq, vt2, ldvt2, 0.0, vt, ldvt);
    inner = 2 + ctot[0] + ctot[1];
    if (inner <= ldvt2)
        multiply(k, nlp1, ctot[2], q + at(0, inner - 1, ldq), ldq, vt2 + inner - 1, ldvt2, 1.0, vt,
                 ldvt);
    inner = ctot[0] + 1;
    const blas_int nrp1 = nr + sqre;
    if (inner > 1) {
        for (blas_int i = 0; i < k; ++i)
            q[at(i, inner - 1, ldq)] = q[at(i, 0, ldq)];
        for (blas_int i = nlp2; i <= m; ++i)
            vt2[at(inner - 1, i - 1, ldvt2)] = vt2[at(0, i - 1, ldvt2)];
    }
    multiply(k, nrp1, 1 + ctot[1] + ctot[2], q + at(0, inner - 1, ldq), ldq,
             vt2 + at(inner - 1, nlp2 - 1, ldvt2), ldvt2, 0.0, vt + at(0, nlp2 - 1, ldvt), ldvt);
    return 0;
}

// dlasd1 for the right vectors only: merges the singular values d (nl,
// then nr of them, sorted increasingly each, in the order idxq gives) and
// right vectors (in vt, m = nl + nr + 1 + sqre square) of two adjacent
// subproblems, joined by the row with alpha and beta, into those of the
// whole; on return idxq sorts d increasingly. u (n square, n = nl + nr + 1)
// is workspace: the left vectors are not formed. iwork is 4 n long, work
// 3 m^2 + 2 m. Returns dlasd4's info.
blas_int merge_right(blas_int nl, blas_int nr, blas_int sqre, double* d, double alpha, double beta,
                     double* u, blas_int ldu, double* vt, blas_int ldvt, blas_int* idxq,
                     blas_int* iwork, double* work) {
    const blas_int n = nl + nr + 1, m = n + sqre, ldvt2 = m;
    const blas_int zero = 0, one_int = 1;
    const double one = 1.0;
    double* z = work;
    double* dsigma = z + m;
    double* vt2 = dsigma + n;
    double* q = vt2 + std::ptrdiff_t(ldvt2) * m;
    blas_int* idx = iwork;
    blas_int* idxc = idx + n;
    blas_int* coltyp = idxc + n;
    blas_int* idxp = coltyp + n;

    double norm = std::max(std::abs(alpha), std::abs(beta));
    d[nl] = 0.0;
    for (blas_int i = 0; i < n; ++i)
        if (std::abs(d[i]) > norm)
            norm = std::abs(d[i]);
    blas_int info = 0;
    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &norm, &one, &n, &one_int, d, &n, &info, 1);
    alpha = alpha / norm;
    beta = beta / norm;
    const blas_int k = deflate_merge(nl, nr, sqre, d, z, alpha, beta, vt, ldvt, dsigma, vt2, ldvt2,
                                     idxp, idx, idxc, idxq, coltyp);
    poll_cancel_after_call();
    info =
        secular_merge(nl, nr, sqre, k, d, q, dsigma, u, ldu, vt, ldvt, vt2, ldvt2, idxc, coltyp, z);
    if (info != 0)
        return info;
    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &one, &norm, &n, &one_int, d, &n, &info, 1);
    const blas_int n2 = n - k, minus_one = -1;
    LIBJOV_BLAS_SYMBOL(dlamrg_)(&k, &n2, d, &one_int, &minus_one, idxq);
    return 0;
}

// dlasd0's divide and conquer, with sqre = 0, for the singular values and
// right vectors of the upper bidiagonal (d, e) of order nb, which the
// caller has scaled as dbdsdc does: u and vt are nb x nb blocks (leading
// dimension ld) set to the identity, u workspace only. Leaves by dlasdq,
// merges by merge_right, with polls between and within them. iwork holds
// 8 nb integers, work dbdsdc's doubles. Returns the routines' info.
blas_int divide_and_conquer(blas_int nb, double* d, double* e, double* u, double* vt, blas_int ld,
                            blas_int smlsiz, blas_int* iwork, double* work) {
    blas_int info = 0;
    const blas_int ncc = 0, sqre = 0;
    if (nb <= smlsiz) {
        LIBJOV_BLAS_SYMBOL(dlasdq_)("U", &sqre, &nb, &nb, &nb, &ncc, d, e, vt, &ld, u, &ld, u, &ld,
                                    work, &info, 1);
        poll_cancel_after_call();
        return info;
    }
    // The tree of subproblems (1-based row numbers).
    blas_int* inode = iwork;
    blas_int* ndiml = iwork + nb;
    blas_int* ndimr = iwork + 2 * std::ptrdiff_t(nb);
    blas_int* idxq = iwork + 3 * std::ptrdiff_t(nb);
    blas_int* iwk = iwork + 4 * std::ptrdiff_t(nb);
    blas_int levels = 0, nodes = 0;
    LIBJOV_BLAS_SYMBOL(dlasdt_)(&nb, &levels, &nodes, inode, ndiml, ndimr, &smlsiz);
    // The leaves: the subproblems below the bottom nodes, each of `size`
    // rows from 1-based row `first`, its index list idxq numbered 1 .. size.
    const auto leaf = [&](blas_int size, blas_int sqrei, blas_int first) {
        const blas_int columns = size + sqrei;
        const std::ptrdiff_t corner = at(first - 1, first - 1, ld);
        LIBJOV_BLAS_SYMBOL(dlasdq_)("U", &sqrei, &size, &columns, &size, &ncc, d + first - 1,
                                    e + first - 1, vt + corner, &ld, u + corner, &ld, u + corner,
                                    &ld, work, &info, 1);
        for (blas_int j = 1; j <= size; ++j)
            idxq[first - 2 + j] = j;
        return info;
    };
    for (blas_int i = (nodes + 1) / 2; i <= nodes; ++i) {
        const blas_int ic = inode[i - 1], nl = ndiml[i - 1], nr = ndimr[i - 1];
        if (leaf(nl, 1, ic - nl) != 0 || leaf(nr, i == nodes ? 0 : 1, ic + 1) != 0)
            return info;
        poll_cancel_after_call();
    }
    // The merges, bottom up.
    for (blas_int level = levels; level >= 1; --level) {
        const blas_int first = level == 1 ? 1 : blas_int(1) << (level - 1);
        const blas_int last = level == 1 ? 1 : 2 * first - 1;
        for (blas_int i = first; i <= last; ++i) {
            const blas_int ic = inode[i - 1], nl = ndiml[i - 1], nr = ndimr[i - 1];
            const blas_int nlf = ic - nl;
            const blas_int sqrei = i == last ? 0 : 1;
            info = merge_right(nl, nr, sqrei, d + nlf - 1, d[ic - 1], e[ic - 1],
                               u + at(nlf - 1, nlf - 1, ld), ld, vt + at(nlf - 1, nlf - 1, ld), ld,
                               idxq + nlf - 1, iwk, work);
            if (info != 0)
                return info;
        }
    }

    return 0;
}

// dbdsdc's steps for the singular values and right vectors of an upper
// bidiagonal (d, e) of order n: scale, split where an off-diagonal entry is
// negligible, divide and conquer each piece as dlasd0 does with polls
// within each merge, unscale and sort. d and vt (n x n) come out as dbdsdc
// gives them, bit for bit; u (n x n) is workspace, the left vectors are not
// formed. Returns dbdsdc's info, or -1, with nothing changed, where the
// bidiagonal is small or zero: the caller then takes dbdsdc. The
// workspaces are dbdsdc's: work 3 n^2 + 4 n long, iwork 8 n.
blas_int conquer_bidiagonal(blas_int n, double* d, double* e, double* u, double* vt, double* work,
                            blas_int* iwork) {
    const blas_int zero = 0, one_int = 1, nine = 9;  // nine: the bottom subproblems' size
    const blas_int smlsiz =
        arma::arma_fortran(arma_ilaenv)(&nine, "DBDSDC", " ", &zero, &zero, &zero, &zero, 6, 1);
    if (n <= smlsiz)
        return -1;
    const double norm = LIBJOV_BLAS_SYMBOL(dlanst_)("M", &n, d, e, 1);
    if (norm == 0.0)
        return -1;
    const double eps = 0.9 * LIBJOV_BLAS_SYMBOL(dlamch_)("Epsilon", 7);
    const double one = 1.0;
    const blas_int nm1 = n - 1;
    blas_int info = 0;
    for (blas_int j = 0; j < n; ++j, poll_cancel())
        for (blas_int i = 0; i < n; ++i) {
            u[at(i, j, n)] = i == j ? 1.0 : 0.0;
            vt[at(i, j, n)] = i == j ? 1.0 : 0.0;
        }
    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &norm, &one, &n, &one_int, d, &n, &info, 1);
    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &norm, &one, &nm1, &one_int, e, &nm1, &info, 1);
    for (blas_int i = 0; i < n; ++i)
        if (std::abs(d[i]) < eps)
            d[i] = std::copysign(eps, d[i]);

    // The pieces between negligible off-diagonal entries (1-based rows
    // start .. start + size - 1); a negligible last entry leaves row n a
    // piece of its own, which is its own singular value.
    blas_int start = 1;
    for (blas_int i = 1; i <= nm1; ++i) {
        const bool negligible = std::abs(e[i - 1]) < eps;
        if (!negligible && i != nm1)
            continue;
        blas_int size = i - start + 1;
        if (i == nm1 && !negligible) {
            size = n - start + 1;
        } else if (i == nm1) {
            u[at(n - 1, n - 1, n)] = std::copysign(1.0, d[n - 1]);
            vt[at(n - 1, n - 1, n)] = 1.0;
            d[n - 1] = std::abs(d[n - 1]);
        }
        info = divide_and_conquer(size, d + start - 1, e + start - 1,
                                  u + at(start - 1, start - 1, n),
                                  vt + at(start - 1, start - 1, n), n, smlsiz, iwork, work);
        if (info != 0)
            return info;
        start = i + 1;
    }

    LIBJOV_BLAS_SYMBOL(dlascl_)("G", &zero, &zero, &one, &norm, &n, &one_int, d, &n, &info, 1);
    // Selection sort into decreasing order, as dbdsdc sorts.
    for (blas_int i = 0; i + 1 < n; ++i) {
        blas_int k = i;
        double largest = d[i];
        for (blas_int j = i + 1; j < n; ++j)
            if (d[j] > largest) {
                k = j;
                largest = d[j];
            }
        if (k != i) {
            d[k] = d[i];
            d[i] = largest;
            for (blas_int r = 0; r < n; ++r)
                std::swap(vt[at(i, r, n)], vt[at(k, r, n)]);
        }
    }
    return 0;
}
// The singular values (into d, decreasing) and right vectors (the rows of
// vt, n x n) of the upper bidiagonal (d, e) of order n, as
// right_singular_vectors takes them. Returns false if it fails to converge.
bool upper_bidiagonal_svd(blas_int n, double* d, double* e, arma::mat& vt) {
    // Left unfilled: the decomposition sets what it reads, u and vt column
    // by column with polls, the workspace as the merges use it.
    const arma::uword order = static_cast<arma::uword>(n);
    arma::mat u(order, order, arma::fill::none);
    vt.set_size(order, order);
    arma::vec work(3 * order * order + 4 * order, arma::fill::none);
    arma::Col<blas_int> iwork(8 * order, arma::fill::none);
    blas_int info =
        conquer_bidiagonal(n, d, e, u.memptr(), vt.memptr(), work.memptr(), iwork.memptr());
    if (info == -1) {
        double q = 0.0;
        blas_int iq = 0;
        LIBJOV_BLAS_SYMBOL(dbdsdc_)("U", "I", &n, d, e, u.memptr(), &n, vt.memptr(), &n, &q, &iq,
                                    work.memptr(), iwork.memptr(), &info, 1, 1);
    }
    poll_cancel_after_call();
    return info == 0;
}

// The triangular factors of k reflectors stored by rows in v (reflector i
// in row i from column i on, `length` - i long), a block of kReflectorBlock
// of them at a time as dormlq forms them: block b's (nb x nb) at column
// b * nb, with a poll after each.
arma::mat block_factors(blas_int k, blas_int length, const double* v, blas_int ldv,
                        const double* tau) {
    const blas_int nb = kReflectorBlock, blocks = (k + nb - 1) / nb;
    arma::mat t(static_cast<arma::uword>(nb),
                std::max<arma::uword>(1, static_cast<arma::uword>(nb) * blocks));
    for (blas_int b = 0; b < blocks; ++b) {
        const blas_int i = b * nb, ib = std::min(nb, k - i), cols = length - i;
        LIBJOV_BLAS_SYMBOL(dlarft_)("F", "R", &cols, &ib, v + at(i, i, ldv), &ldv, tau + i,
                                    t.colptr(static_cast<arma::uword>(i)), &nb, 1, 1);
        poll_cancel_after_call();
    }
    return t;
}

// vt (n x n) := vt P^T, where a = Q B P^T (lda x n) holds P's n - 1
// reflectors in its rows right of the diagonal: dormbr's steps, and those
// of the dormlq it calls, whose blocks of reflectors, the last first, go to
// pieces of rows of vt one call at a time with a poll after each. Narrower
// pieces than kMinRows make the calls several times slower.
void times_p_transposed(blas_int n, const double* a, blas_int lda, const double* taup,
                        arma::mat& vt) {
    const blas_int k = n - 1, nb = kReflectorBlock;
    blas_int info = 0;
    if (k <= nb) {
        // One block: dormlq's unblocked steps, in one call.
        const blas_int lwork = std::max<blas_int>(1, n);
        arma::vec work(static_cast<arma::uword>(lwork));
        LIBJOV_BLAS_SYMBOL(dormbr_)("P", "R", "T", &n, &n, &n, a, &lda, taup, vt.memptr(), &n,
                                    work.memptr(), &lwork, &info, 1, 1, 1);
        poll_cancel_after_call();
        return;
    }
    // The reflectors start in column 1: reflector i in row i from column
    // i + 1, applied to columns i + 1 .. n - 1 of vt.
    const double* v = a + at(0, 1, lda);
    const blas_int blocks = (k + nb - 1) / nb;
    const arma::mat t = block_factors(k, k, v, lda, taup);
    const blas_int step = std::min(n, std::max(kMinRows, piece(4.0 * double(n) * nb, n)));
    arma::mat work(static_cast<arma::uword>(step), static_cast<arma::uword>(nb));
    for (blas_int r = 0; r < n; r += step) {
        const blas_int rows = std::min(step, n - r);
        for (blas_int b = blocks - 1; b >= 0; --b) {
            const blas_int i = b * nb, ib = std::min(nb, k - i), cols = k - i;
            LIBJOV_BLAS_SYMBOL(dlarfb_)("R", "T", "F", "R", &rows, &cols, &ib, v + at(i, i, lda),
                                        &lda, t.colptr(static_cast<arma::uword>(i)), &nb,
                                        vt.memptr() + at(r, i + 1, n), &n, work.memptr(), &rows,
                                        1, 1, 1, 1);
            poll_cancel_after_call();
        }
    }
}

}  // namespace

void qr_in_place(arma::mat& a) {
    const blas_int m = blas_int(a.n_rows), n = blas_int(a.n_cols);
    if (n == 0)
        return;
    arma::mat t(n, n);
    qr_columns(m, n, a.memptr(), m, t.memptr(), n, false);
}

bool right_singular_vectors(arma::mat& a, arma::vec& s, arma::mat& v) {
    const blas_int m = blas_int(a.n_rows), n = blas_int(a.n_cols);
    if (n == 0) {
        s.reset();
        v.reset();
        return true;
    }
    arma::vec d(n), e(n), tauq(n), taup(n);
    bidiagonalise(m, n, a.memptr(), m, d.memptr(), e.memptr(), tauq.memptr(), taup.memptr());

    // The bidiagonal's singular values and right vectors.
    arma::mat vt;
    if (!upper_bidiagonal_svd(n, d.memptr(), e.memptr(), vt))
        return false;

    times_p_transposed(n, a.memptr(), m, taup.memptr(), vt);
    v = vt.t();
    s = std::move(d);
    return true;
}

}  // namespace jov

// The decomposition of a wide matrix with all its right vectors.

extern "C" {
void LIBJOV_BLAS_SYMBOL(dlartg_)(const double* f, const double* g, double* c, double* s, double* r);
void LIBJOV_BLAS_SYMBOL(dlarf_)(const char* side, const blas_int* m, const blas_int* n,
                                const double* v, const blas_int* incv, const double* tau, double* c,
                                const blas_int* ldc, double* work, blas_len);
}

namespace jov {

namespace {

// The trailing rows that the LQ factorisation reduces without blocks
// (LAPACK's choice).
constexpr blas_int kUnblockedRows = 128;

// dgelq2's steps on a (m x n, m <= n), a poll after each reflector.
void lq_rows(blas_int m, blas_int n, double* a, blas_int lda, double* tau, double* work) {
    for (blas_int i = 0; i < m; ++i) {
        const blas_int length = n - i;
        double* aii = a + at(i, i, lda);
        LIBJOV_BLAS_SYMBOL(dlarfg_)(&length, aii, a + at(i, std::min(i + 1, n - 1), lda), &lda,
                                    tau + i);
        if (i + 1 < m) {
            const double diagonal = *aii;
            *aii = 1.0;
            const blas_int rows = m - i - 1;
            LIBJOV_BLAS_SYMBOL(dlarf_)("R", &rows, &length, aii, &lda, tau + i, aii + 1, &lda, work,
                                       1);
            *aii = diagonal;
        }
        poll_cancel_after_call();
    }
}

// dgelqf's steps on a (m x n, m <= n): L in its lower triangle, the
// reflectors in the rows to its right, their factors in tau. The blocks'
// updates of the rows below them come in pieces of rows.
void lq_factorise(blas_int m, blas_int n, double* a, blas_int lda, double* tau) {
    const blas_int nb = kReflectorBlock;
    arma::vec work(static_cast<arma::uword>(m));
    blas_int i = 0;
    if (nb < m && kUnblockedRows < m) {
        arma::mat t(static_cast<arma::uword>(nb), static_cast<arma::uword>(nb));
        for (; i < m - kUnblockedRows; i += nb) {
            const blas_int ib = std::min(nb, m - i), cols = n - i, below = m - i - ib;
            lq_rows(ib, cols, a + at(i, i, lda), lda, tau + i, work.memptr());
            if (below == 0)
                continue;
            LIBJOV_BLAS_SYMBOL(dlarft_)("F", "R", &cols, &ib, a + at(i, i, lda), &lda, tau + i,
                                        t.memptr(), &nb, 1, 1);
            const blas_int step = piece(4.0 * ib * cols, below);
            arma::mat w(static_cast<arma::uword>(step), static_cast<arma::uword>(ib));
            for (blas_int r = 0; r < below; r += step) {
                const blas_int rows = std::min(step, below - r);
                LIBJOV_BLAS_SYMBOL(dlarfb_)(
                    "R", "N", "F", "R", &rows, &cols, &ib, a + at(i, i, lda), &lda, t.memptr(), &nb,
                    a + at(i + ib + r, i, lda), &lda, w.memptr(), &step, 1, 1, 1, 1);
                poll_cancel_after_call();
            }
        }
    }
    lq_rows(m - i, n - i, a + at(i, i, lda), lda, tau + i, work.memptr());
}

// v (p x p) := Q diag(x, I), x k x k, with Q = H_1 ... H_k: a (k x p,
// leading dimension lda) holds H_j's vector in row j from column j on, its
// first element taken as 1, as the LQ factorisation and the
// bidiagonalisation of a wide matrix leave them, and tau their factors.
// Blocks of reflectors as dormlq takes them, each applied to a piece of
// columns of v by one call; each piece is set up just before its first
// block, so that no pass over the whole of v goes without polls.
void multiply_by_reflectors(blas_int k, blas_int p, const double* a, blas_int lda,
                            const double* tau, const arma::mat& x, arma::mat& v) {
    const blas_int nb = kReflectorBlock;
    const blas_int blocks = (k + nb - 1) / nb;
    const arma::mat t = block_factors(k, p, a, lda, tau);
    const arma::uword order = static_cast<arma::uword>(p);
    v.set_size(order, order);
    const blas_int step = piece(4.0 * p * nb, p);
    arma::mat work(static_cast<arma::uword>(step), static_cast<arma::uword>(nb));
    for (blas_int c = 0; c < p; c += step) {
        const blas_int w = std::min(step, p - c);
        for (blas_int j = c; j < c + w; ++j) {
            double* column = v.colptr(static_cast<arma::uword>(j));
            std::fill(column, column + p, 0.0);
            if (j < k)
                std::copy(x.colptr(static_cast<arma::uword>(j)),
                          x.colptr(static_cast<arma::uword>(j)) + k, column);
            else
                column[j] = 1.0;
        }
        for (blas_int b = blocks - 1; b >= 0; --b) {
            const blas_int j = b * nb, kb = std::min(nb, k - j), rows = p - j;
            LIBJOV_BLAS_SYMBOL(dlarfb_)("L", "N", "F", "R", &rows, &w, &kb, a + at(j, j, lda), &lda,
                                        t.colptr(static_cast<arma::uword>(j)), &nb,
                                        v.memptr() + at(j, c, p), &p, work.memptr(), &w, 1, 1, 1,
                                        1);
            poll_cancel_after_call();
        }
        if (blocks == 0)
            poll_cancel_after_call();
    }
}

}  // namespace

bool full_right_singular_vectors(arma::mat& a, arma::vec& s, arma::mat& v) {
    const blas_int n = blas_int(a.n_rows), p = blas_int(a.n_cols);
    const arma::uword rows = static_cast<arma::uword>(n);
    arma::vec tau(rows);
    arma::mat x;
    if (p >= n * 11 / 6) {
        // a = [L 0] Q^T: its right vectors are Q diag(W, I) with W the right
        // vectors of L.
        lq_factorise(n, p, a.memptr(), n, tau.memptr());
        arma::mat l = arma::trimatl(a.head_cols(rows));
        if (!right_singular_vectors(l, s, x))
            return false;
    } else {
        // a = Q B P^T with B lower bidiagonal: its right vectors are
        // P diag(W, I) with W the right vectors of B, those of the upper
        // bidiagonal that plane rotations from the left turn B into
        // (dbdsdc's steps for a lower one).
        arma::vec d(rows), e(rows), tauq(rows);
        bidiagonalise(n, p, a.memptr(), n, d.memptr(), e.memptr(), tauq.memptr(), tau.memptr());
        for (arma::uword i = 0; i + 1 < rows; ++i) {
            double cs = 0.0, sn = 0.0, r = 0.0;
            LIBJOV_BLAS_SYMBOL(dlartg_)(&d[i], &e[i], &cs, &sn, &r);
            d[i] = r;
            e[i] = sn * d[i + 1];
            d[i + 1] *= cs;
        }
        arma::mat vt;
        if (!upper_bidiagonal_svd(n, d.memptr(), e.memptr(), vt))
            return false;
        x = vt.t();
        s = std::move(d);
    }
    multiply_by_reflectors(n, p, a.memptr(), n, tau.memptr(), x, v);
    return true;
}

}  // namespace jov
