#include "libjov/linalg/svd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/linalg/lapack.hpp"
#include "libjov/linalg/long_call.hpp"
#include "libjov/linalg/row_blocks_qr.hpp"

namespace jov {

namespace {

using arma::blas_int;
using arma::uword;

// The power of two by which the working copy is divided before the
// decomposition: 0 where its largest magnitude lies well inside the
// floating-point range (the results are then those of the data as they
// are), else the exponent that brings that magnitude into [0.5, 1). The
// driver's own scaling, by a factor that is no power of two, is then never
// needed, and any two scalings of one matrix give the same working copy.
// Division by a power of two is exact (but for entries below 2^-1022 of the
// largest, which it rounds), and so is the singular values' scaling back
// where they are within the range.
int scale_exponent(const CopyScan& scan) {
    if (scan.largest == 0.0 || (scan.largest > 1e-100 && scan.largest < 1e100))
        return 0;
    int exponent = 0;
    std::frexp(scan.largest, &exponent);
    return exponent;
}

// a := a / 2^exponent, a column at a time.
void scale_down(arma::mat& a, int exponent) {
    for (uword j = 0; j < a.n_cols; ++j) {
        double* column = a.colptr(j);
        for (uword i = 0; i < a.n_rows; ++i)
            column[i] = std::ldexp(column[i], -exponent);
        poll_cancel();
    }
}

// What the driver works on and gives back; held by the call too, which
// may outlive the caller.
struct DriverCall {
    arma::mat a, u, vt;
    arma::vec s;
    std::vector<double> work;
    std::vector<blas_int> iwork;
    blas_int info = 0;
};

// LAPACK's divide-and-conquer driver dgesdd on `a` (m x q): its singular
// values and all q right vectors, without the left ones where m >= q (they
// overwrite a); with m < q all vectors, the only form that completes V.
void decompose(arma::mat&& a, RightSingularVectors& out) {
    const uword m = a.n_rows, q = a.n_cols, mn = std::min(m, q);
    const double index_limit = double(std::numeric_limits<blas_int>::max());
    if (double(m) * double(q) > index_limit || double(q) * double(q) > index_limit)
        throw std::runtime_error(
            "integer overflow: matrix dimensions are too large for integer type used by BLAS "
            "and LAPACK");
    auto call = std::make_shared<DriverCall>();
    DriverCall& c = *call;
    c.a = std::move(a);
    const char jobz = m >= q ? 'O' : 'A';
    // Every buffer is written here, so that the process's size shows what
    // the call holds from its start, also while it is left to finish.
    c.s.zeros(mn);
    c.vt.zeros(q, q);
    c.u.zeros(jobz == 'A' ? m : 1, jobz == 'A' ? m : 1);
    c.iwork.resize(std::max<uword>(1, 8 * mn));
    double size = 0.0;
    lapack::gesdd(jobz, blas_int(m), blas_int(q), c.a.memptr(), blas_int(m), c.s.memptr(),
                  c.u.memptr(), blas_int(c.u.n_rows), c.vt.memptr(), blas_int(q), &size, -1,
                  c.iwork.data());
    c.work.resize(std::max<std::size_t>(1, std::size_t(std::min(size, index_limit))));
    // Its operations: the bidiagonalisation, the bidiagonal's vectors and
    // their back-transformation (for m < q, to all q of them).
    const double work = 4.0 * double(m) * double(q) * double(mn) + 8.0 * std::pow(double(mn), 3) +
                        (m < q ? 4.0 * double(q) * double(q) * double(m) : 0.0);
    run_long_call(
        [call, jobz] {
            DriverCall& c = *call;
            c.info = lapack::gesdd(jobz, blas_int(c.a.n_rows), blas_int(c.a.n_cols), c.a.memptr(),
                                   blas_int(c.a.n_rows), c.s.memptr(), c.u.memptr(),
                                   blas_int(c.u.n_rows), c.vt.memptr(), blas_int(c.vt.n_rows),
                                   c.work.data(), blas_int(c.work.size()), c.iwork.data());
            c.a.reset();
            c.u.reset();
            c.work = {};
        },
        work);
    if (c.info != 0) {
        // No convergence: as the library's decomposition, nothing.
        out.values.reset();
        out.vectors.reset();
        return;
    }
    out.values = std::move(c.s);
    out.vectors = std::move(c.vt);
    arma::inplace_trans(out.vectors);
}

}  // namespace

RightSingularVectors right_singular_vectors(const arma::mat& source, bool transposed) {
    const uword n = transposed ? source.n_cols : source.n_rows;
    const uword p = transposed ? source.n_rows : source.n_cols;
    RightSingularVectors out;
    // Without elements, nothing to read (however many units or dimensions
    // the shape names): no dimensions give no vectors, no units the
    // identity, as the library's decomposition of an empty matrix does.
    if (p == 0)
        return out;
    if (n == 0) {
        out.vectors.eye(p, p);
        return out;
    }
    // The working copy, made in the same pass that checks the data and
    // finds its largest magnitude; for tall data only its QR triangle.
    const bool tall = n >= p * 11 / 6;
    CopyScan scan;
    arma::mat a = tall ? triangle_by_row_blocks(source, transposed, scan)
                       : copy_in_pieces(source, transposed, scan);
    if (!scan.finite) {
        out.finite = false;
        return out;
    }
    out.exponent = scale_exponent(scan);
    if (out.exponent != 0 && tall) {
        // The triangle must come from the scaled rows, as it would from
        // data of ordinary size: a copy of them, scaled, and its blocks.
        a.reset();
        arma::mat scaled = copy_in_pieces(source, transposed, scan);
        scale_down(scaled, out.exponent);
        a = triangle_by_row_blocks(scaled, false, scan);
    } else if (out.exponent != 0) {
        scale_down(a, out.exponent);
    }
    decompose(std::move(a), out);
    return out;
}

}  // namespace jov
