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

// Whether the decompositions in pieces take data that a copy saw so: they
// do not rescale, so magnitudes near the floating-point range's ends (and
// all zeros) go to the library's decompositions, which do, and so do
// matrices beyond the BLAS's index range. NaN or Inf are refused.
bool in_range(const CopyScan& scan, arma::uword n, arma::uword p) {
    if (!scan.finite)
        throw std::invalid_argument(not_finite);
    const double index_limit = double(std::numeric_limits<arma::blas_int>::max());
    return scan.largest > 1e-100 && scan.largest < 1e100 && double(n) * double(p) <= index_limit;
}

// The decomposition of points with n >= p, in pieces that poll for
// cancellation. With many more rows than columns (the economical
// decomposition's own test) it starts from a QR factorisation and
// decomposes its triangle R, whose right singular vectors and singular
// values are the matrix's own; unlike the economical decomposition it does
// not form Q and the left vectors from it, which the rotation does not need
// (they are two thirds of the work). With n < p it takes the full
// decomposition's steps, V's orthonormal completion included. Returns
// false, leaving the outputs alone, where the data are not in_range or the
// bidiagonal SVD fails; the caller then takes the library's decomposition.
bool svd_in_pieces(const arma::mat& source, bool transposed, arma::vec& s, arma::mat& V) {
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
    if (!in_range(scan, n, p))
        return false;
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
    if (!svd_in_pieces(source, transposed, s, V)) {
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
        result.eigenvalues[i] = s[i] * s[i] / divisor;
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
