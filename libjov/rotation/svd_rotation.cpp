#include "libjov/rotation/svd_rotation.hpp"
#include "libjov/matrix_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "libjov/cancel.hpp"
#include "libjov/rotation/interruptible_svd.hpp"
#include "libjov/rotation/row_blocks_qr.hpp"

namespace jov {

namespace {

const char* const not_finite = "jov_svd: input matrix must not contain NaN or Inf";

// The most columns of a tall matrix whose triangle comes from blocks of rows.
// That route is faster than the whole matrix's factorisation in pieces at
// every width measured (16 to 600 columns, 50,000 rows: 1.9x at 40, 1.3x at
// 600), but each block is one LAPACK call of about 10 p^3 operations, which
// must end soon enough for a poll: some tens of milliseconds at 400.
constexpr arma::uword kMostColumnsByBlocks = 400;

// Whether the decompositions in pieces can take a matrix of n x p elements:
// the BLAS counts them in its own index type. NaN or Inf are refused.
bool countable(const CopyScan& scan, arma::uword n, arma::uword p) {
    if (!scan.finite)
        throw std::invalid_argument(not_finite);
    const double index_limit = double(std::numeric_limits<arma::blas_int>::max());
    return double(n) * double(p) <= index_limit;
}

// The power of two by which the working copy is divided before the
// decompositions, which do not rescale: 0 where its largest magnitude lies
// well inside the floating-point range (the results are then those of the
// data as they are), else the exponent that brings that magnitude into
// [0.5, 1), so that no step overflows or underflows on the way. Division
// by a power of two is exact (but for entries below 2^-1022 of the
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
    for (arma::uword j = 0; j < a.n_cols; ++j) {
        double* column = a.colptr(j);
        for (arma::uword i = 0; i < a.n_rows; ++i)
            column[i] = std::ldexp(column[i], -exponent);
        poll_cancel();
    }
}

// The decomposition of points with n >= p, in pieces that poll for
// cancellation. With many more rows than columns (the economical
// decomposition's own test) it starts from a QR factorisation and
// decomposes its triangle R, whose right singular vectors and singular
// values are the matrix's own; unlike the economical decomposition it does
// not form Q and the left vectors from it, which the rotation does not need
// (they are two thirds of the work). With n < p it takes the full
// decomposition's steps, V's orthonormal completion included. Data of
// extreme magnitude are decomposed scaled by a power of two (see
// scale_exponent): s holds the singular values of the scaled data, which
// are those of the data divided by 2^exponent. Returns false, leaving the
// outputs alone, where the matrix is not countable or the bidiagonal SVD
// fails; the caller then takes the library's decomposition.
bool svd_in_pieces(const arma::mat& source, bool transposed, arma::vec& s, arma::mat& V,
                   int& exponent) {
    const arma::uword n = transposed ? source.n_cols : source.n_rows;
    const arma::uword p = transposed ? source.n_rows : source.n_cols;
    // The factorisation's working copy, made in the same pass that checks
    // the data and finds its largest magnitude; for a tall and narrow matrix
    // only its QR triangle, from blocks of rows that stay in cache.
    const bool tall = n >= p * 11 / 6;
    const bool by_blocks = tall && p > 0 && p <= kMostColumnsByBlocks;
    CopyScan scan;
    arma::mat A = by_blocks ? triangle_by_row_blocks(source, transposed, scan)
                            : copy_in_pieces(source, transposed, scan);
    if (!countable(scan, n, p))
        return false;
    const int scale = scale_exponent(scan);
    if (scale != 0 && by_blocks) {
        // The triangle must come from the scaled rows, as it would from
        // data of ordinary size: a copy of them, scaled, and its blocks.
        A.reset();
        arma::mat scaled = copy_in_pieces(source, transposed, scan);
        scale_down(scaled, scale);
        A = triangle_by_row_blocks(scaled, false, scan);
    } else if (scale != 0) {
        scale_down(A, scale);
    }
    if (tall && !by_blocks) {
        qr_in_place(A);
        A = arma::trimatu(A.head_rows(p));
    }
    arma::vec values;
    arma::mat vectors;
    const bool done = n >= p ? right_singular_vectors(A, values, vectors)
                             : full_right_singular_vectors(A, values, vectors);
    if (!done)
        return false;
    s = std::move(values);
    exponent = scale;
    V = std::move(vectors);
    return true;
}

// jov_svd of the n x p points that `source` holds as copy_rows reads them.
RotationResult rotation_of_points(const arma::mat& source, bool transposed) {
    const arma::uword n = transposed ? source.n_cols : source.n_rows;
    const arma::uword p = transposed ? source.n_rows : source.n_cols;
    // Only V and s are used. With n >= p they come without the n x n
    // factor U; with n < p the full form is needed for V's orthonormal
    // completion. The pieces check the data as they copy it.
    check_matrix_size(p, p);
    arma::mat V;
    arma::vec s;
    int exponent = 0;
    if (!svd_in_pieces(source, transposed, s, V, exponent)) {
        const arma::mat points = transposed ? arma::mat(source.t()) : arma::mat();
        const arma::mat& rows = transposed ? points : source;
        arma::mat U;
        if (n >= p)
            arma::svd_econ(U, s, V, rows, "both", "dc");
        else
            arma::svd(U, s, V, rows, "dc");
    }

    RotationResult result;
    result.eigenvalues.zeros(p);
    const double divisor = n > 1 ? double(n - 1) : 1.0;
    const arma::uword count = std::min<arma::uword>(p, s.n_elem);
    for (arma::uword i = 0; i < count; ++i)
        // s * s / divisor for the data's singular values, 2^exponent times
        // those of s: from s, and scaled back exactly, it overflows or
        // underflows only where the result itself does.
        result.eigenvalues[i] = std::ldexp(s[i] * s[i] / divisor, 2 * exponent);
    result.column_names.reserve(p);
    for (arma::uword i = 1; i <= p; ++i)
        result.column_names.push_back(svd_label(i));
    result.rotation = std::move(V);
    return result;
}

}  // namespace

std::string svd_label(arma::uword number) { return "SVD" + std::to_string(number); }

RotationResult jov_svd(const arma::mat& points) { return rotation_of_points(points, false); }

RotationResult jov_svd_transposed(const arma::mat& points_t) {
    return rotation_of_points(points_t, true);
}

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    return data - (data * axis) * axis.t();
}

}  // namespace jov
