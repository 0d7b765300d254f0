#include "libjov/rotation/merge_deflation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "libjov/linalg/lapack.hpp"
#include "libjov/cancel.hpp"

using arma::blas_int;
using arma::blas_len;

extern "C" {
void LIBJOV_BLAS_SYMBOL(drot_)(const blas_int* n, double* x, const blas_int* incx, double* y,
                               const blas_int* incy, const double* c, const double* s);
double LIBJOV_BLAS_SYMBOL(dlapy2_)(const double* x, const double* y);
double LIBJOV_BLAS_SYMBOL(dlamch_)(const char* cmach, blas_len);
void LIBJOV_BLAS_SYMBOL(dlamrg_)(const blas_int* n1, const blas_int* n2, const double* a,
                                 const blas_int* dtrd1, const blas_int* dtrd2, blas_int* index);
}

namespace jov {

blas_int deflate_merge(blas_int nl, blas_int nr, blas_int sqre, double* d, double* z, double alpha,
                       double beta, double* vt, blas_int ldvt, double* dsigma, double* vt2,
                       blas_int ldvt2, blas_int* idxp, blas_int* idx, blas_int* idxc,
                       blas_int* idxq, blas_int* coltyp) {
    const blas_int n = nl + nr + 1, m = n + sqre, nlp1 = nl + 1, nlp2 = nl + 2;
    // dlasd2's 1-based indices, on the arrays as they are laid out.
    const auto D = [d](blas_int i) -> double& { return d[i - 1]; };
    const auto Z = [z](blas_int i) -> double& { return z[i - 1]; };
    const auto DSIGMA = [dsigma](blas_int i) -> double& { return dsigma[i - 1]; };
    const auto IDXP = [idxp](blas_int i) -> blas_int& { return idxp[i - 1]; };
    const auto IDX = [idx](blas_int i) -> blas_int& { return idx[i - 1]; };
    const auto IDXC = [idxc](blas_int i) -> blas_int& { return idxc[i - 1]; };
    const auto IDXQ = [idxq](blas_int i) -> blas_int& { return idxq[i - 1]; };
    const auto COLTYP = [coltyp](blas_int i) -> blas_int& { return coltyp[i - 1]; };
    const auto VT = [vt, ldvt](blas_int i, blas_int j) -> double& {
        return vt[std::ptrdiff_t(i - 1) + std::ptrdiff_t(j - 1) * ldvt];
    };
    const auto VT2 = [vt2, ldvt2](blas_int i, blas_int j) -> double& {
        return vt2[std::ptrdiff_t(i - 1) + std::ptrdiff_t(j - 1) * ldvt2];
    };
    // The entries of z in the order of d before the merge's sort, which
    // dlasd2 keeps in the first column of the left vectors' copy.
    std::vector<double> unsorted_z(static_cast<std::size_t>(n));
    const auto ZU = [&unsorted_z](blas_int i) -> double& {
        return unsorted_z[static_cast<std::size_t>(i - 1)];
    };

    // z from the joining row, d and idxq shifted down by one to leave the
    // first place for it.
    const double z1 = alpha * VT(nlp1, nlp1);
    Z(1) = z1;
    for (blas_int i = nl; i >= 1; --i) {
        Z(i + 1) = alpha * VT(i, nlp1);
        D(i + 1) = D(i);
        IDXQ(i + 1) = IDXQ(i) + 1;
    }
    for (blas_int i = nlp2; i <= m; ++i)
        Z(i) = beta * VT(i, nlp2);

    // The column types: 1 for the upper half's, 2 for the lower half's.
    for (blas_int i = 2; i <= nlp1; ++i)
        COLTYP(i) = 1;
    for (blas_int i = nlp2; i <= n; ++i)
        COLTYP(i) = 2;
    for (blas_int i = nlp2; i <= n; ++i)
        IDXQ(i) = IDXQ(i) + nlp1;

    // d, z and the types sorted into increasing d, by merging the halves'
    // sorted lists.
    for (blas_int i = 2; i <= n; ++i) {
        DSIGMA(i) = D(IDXQ(i));
        ZU(i) = Z(IDXQ(i));
        IDXC(i) = COLTYP(IDXQ(i));
    }
    const blas_int one = 1;
    LIBJOV_BLAS_SYMBOL(dlamrg_)(&nl, &nr, dsigma + 1, &one, &one, idx + 1);
    for (blas_int i = 2; i <= n; ++i) {
        const blas_int idxi = 1 + IDX(i);
        D(i) = DSIGMA(idxi);
        Z(i) = ZU(idxi);
        COLTYP(i) = IDXC(idxi);
    }

    // Deflation: a small entry of z deflates its value (type 4); two values
    // closer than tol are merged by a rotation of their rows of vt, which
    // leaves the first with a zero entry of z, deflated. The kept values go
    // to dsigma's front, in increasing order, the deflated ones to its back.
    const double eps = LIBJOV_BLAS_SYMBOL(dlamch_)("Epsilon", 7);
    double tol = std::max(std::abs(alpha), std::abs(beta));
    tol = 8.0 * eps * std::max(std::abs(D(n)), tol);
    blas_int k = 1, k2 = n + 1, jprev = 0;
    for (blas_int j = 2; j <= n; ++j) {
        if (std::abs(Z(j)) <= tol) {
            k2 = k2 - 1;
            IDXP(k2) = j;
            COLTYP(j) = 4;
        } else {
            jprev = j;
            break;
        }
    }
    if (jprev != 0) {
        for (blas_int j = jprev + 1; j <= n; ++j) {
            if (std::abs(Z(j)) <= tol) {
                k2 = k2 - 1;
                IDXP(k2) = j;
                COLTYP(j) = 4;
            } else if (std::abs(D(j) - D(jprev)) <= tol) {
                double s = Z(jprev);
                double c = Z(j);
                const double tau = LIBJOV_BLAS_SYMBOL(dlapy2_)(&c, &s);
                c = c / tau;
                s = -s / tau;
                Z(j) = tau;
                Z(jprev) = 0.0;
                blas_int idxjp = IDXQ(IDX(jprev) + 1);
                blas_int idxj = IDXQ(IDX(j) + 1);
                if (idxjp <= nlp1)
                    idxjp = idxjp - 1;
                if (idxj <= nlp1)
                    idxj = idxj - 1;
                LIBJOV_BLAS_SYMBOL(drot_)(&m, &VT(idxjp, 1), &ldvt, &VT(idxj, 1), &ldvt, &c, &s);
                poll_cancel();
                if (COLTYP(j) != COLTYP(jprev))
                    COLTYP(j) = 3;
                COLTYP(jprev) = 4;
                k2 = k2 - 1;
                IDXP(k2) = jprev;
                jprev = j;
            } else {
                k = k + 1;
                ZU(k) = Z(jprev);
                DSIGMA(k) = D(jprev);
                IDXP(k) = jprev;
                jprev = j;
            }
        }
        k = k + 1;
        ZU(k) = Z(jprev);
        DSIGMA(k) = D(jprev);
        IDXP(k) = jprev;
    }

    // The counts of each type, and idxc: the kept and deflated columns
    // grouped by type (1, 2, 3, then the deflated), so that the product of
    // the next step runs over the rows of vt2 that are nonzero in each block
    // of its columns.
    blas_int ctot[4] = {0, 0, 0, 0};
    for (blas_int j = 2; j <= n; ++j)
        ++ctot[COLTYP(j) - 1];
    blas_int psm[4];
    psm[0] = 2;
    psm[1] = 2 + ctot[0];
    psm[2] = psm[1] + ctot[1];
    psm[3] = psm[2] + ctot[2];
    for (blas_int j = 2; j <= n; ++j) {
        const blas_int ct = COLTYP(IDXP(j));
        IDXC(psm[ct - 1]) = j;
        psm[ct - 1] = psm[ct - 1] + 1;
    }

    // dsigma in the order of idxp, and the row of vt that each row 2 .. n
    // of vt2 takes.
    std::vector<blas_int> source(static_cast<std::size_t>(n) + 1);
    for (blas_int j = 2; j <= n; ++j) {
        DSIGMA(j) = D(IDXP(j));
        blas_int idxj = IDXQ(IDX(IDXP(IDXC(j))) + 1);
        if (idxj <= nlp1)
            idxj = idxj - 1;
        source[static_cast<std::size_t>(j)] = idxj;
    }
    DSIGMA(1) = 0.0;
    const double hlftol = tol / 2.0;
    if (std::abs(DSIGMA(2)) <= hlftol)
        DSIGMA(2) = hlftol;

    // z's first entry, with the rotation that folds the extra column's
    // entry into it where sqre is 1.
    double c = 1.0, s = 0.0;
    if (m > n) {
        Z(1) = LIBJOV_BLAS_SYMBOL(dlapy2_)(&z1, &Z(m));
        if (Z(1) <= tol) {
            c = 1.0;
            s = 0.0;
            Z(1) = tol;
        } else {
            c = z1 / Z(1);
            s = Z(m) / Z(1);
        }
    } else {
        if (std::abs(z1) <= tol)
            Z(1) = tol;
        else
            Z(1) = z1;
    }
    for (blas_int i = 2; i <= k; ++i)
        Z(i) = ZU(i);

    // The rows of vt into vt2 (row 1 the joining row, turned by the
    // rotation where sqre is 1, and row m the extra one), and the deflated
    // rows back into vt's places k + 1 .. n. dlasd2 copies row by row; each
    // element goes through the same steps here, a column at a time. Rows
    // nlp1 and m, which the rotation reads and writes, are not among the
    // sources of rows 2 .. n, and each column's rows are read before any of
    // them is overwritten.
    for (blas_int col = 1; col <= m; ++col) {
        for (blas_int j = 2; j <= n; ++j)
            VT2(j, col) = VT(source[static_cast<std::size_t>(j)], col);
        if (m > n) {
            if (col <= nlp1) {
                VT(m, col) = -s * VT(nlp1, col);
                VT2(1, col) = c * VT(nlp1, col);
            } else {
                VT2(1, col) = s * VT(m, col);
                VT(m, col) = c * VT(m, col);
            }
            VT2(m, col) = VT(m, col);
        } else {
            VT2(1, col) = VT(nlp1, col);
        }
        for (blas_int i = k + 1; i <= n; ++i)
            VT(i, col) = VT2(i, col);
        poll_cancel();
    }
    for (blas_int i = k + 1; i <= n; ++i)
        D(i) = DSIGMA(i);

    for (blas_int j = 1; j <= 4; ++j)
        COLTYP(j) = ctot[j - 1];
    return k;
}

}  // namespace jov
