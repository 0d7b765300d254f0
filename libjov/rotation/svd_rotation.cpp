#include "libjov/rotation/svd_rotation.hpp"
#include "libjov/finite.hpp"
#include "libjov/matrix_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "libjov/cancel.hpp"
#include "libjov/rotation/interruptible_svd.hpp"

namespace jov {

namespace {

const char* const not_finite = "jov_svd: input matrix must not contain NaN or Inf";

// The decomposition of points with n >= p, in pieces that poll for
// cancellation. With many more rows than columns (the economical
// decomposition's own test) it starts from a QR factorisation and
// decomposes its triangle R, whose right singular vectors and singular
// values are the matrix's own; unlike the economical decomposition it does
// not form Q and the left vectors from it, which the rotation does not need
// (they are two thirds of the work). Returns false, leaving the outputs
// alone, where the decomposition would rescale the data first (magnitudes
// near the floating-point range's ends) or fails; the caller then takes
// the economical decomposition. Throws as jov_svd does on NaN or Inf.
bool svd_in_pieces(const arma::mat& points, arma::vec& s, arma::mat& V) {
    const arma::uword n = points.n_rows;
    const arma::uword p = points.n_cols;
    // The factorisation's working copy, made in the same pass that checks
    // the data and finds its largest magnitude.
    arma::mat A(n, p, arma::fill::none);
    const double* x = points.memptr();
    double* a = A.memptr();
    double largest = 0.0;
    bool finite = true;
    constexpr arma::uword piece = arma::uword(1) << 20;
    for (arma::uword start = 0; start < points.n_elem; start += piece) {
        const arma::uword end = std::min(points.n_elem, start + piece);
        for (arma::uword i = start; i < end; ++i) {
            a[i] = x[i];
            finite &= std::isfinite(x[i]);
            largest = std::max(largest, std::abs(x[i]));
        }
        poll_cancel_after_call();
    }
    if (!finite)
        throw std::invalid_argument(not_finite);
    const double index_limit = double(std::numeric_limits<arma::blas_int>::max());
    if (!(largest > 1e-100 && largest < 1e100) || double(n) * double(p) > index_limit)
        return false;

    if (n >= p * 11 / 6) {
        qr_in_place(A);
        A = arma::trimatu(A.head_rows(p));
    }
    arma::vec values;
    arma::mat vectors;
    if (!right_singular_vectors(A, values, vectors))
        return false;
    s = std::move(values);
    V = std::move(vectors);
    return true;
}

}  // namespace

std::string svd_label(arma::uword number) { return "SVD" + std::to_string(number); }

RotationResult jov_svd(const arma::mat& points) {
    const arma::uword n = points.n_rows;
    const arma::uword p = points.n_cols;
    // Only V and s are used. With n >= p they come without the n x n
    // factor U; with n < p the full form is needed for V's orthonormal
    // completion. The pieces check the data as they copy it.
    check_matrix_size(p, p);
    arma::mat U, V;
    arma::vec s;
    if (n >= p) {
        if (!svd_in_pieces(points, s, V))
            arma::svd_econ(U, s, V, points, "both", "dc");
    } else {
        // The decomposition in pieces, on a copy made in the pass that
        // checks the data; it leaves magnitudes near the floating-point
        // range's ends, and failures, to the full decomposition, as
        // svd_in_pieces does.
        arma::mat A;
        double largest = 0.0;
        if (!copy_finite(points, A, largest))
            throw std::invalid_argument(not_finite);
        const double index_limit = double(std::numeric_limits<arma::blas_int>::max());
        const bool in_pieces = largest > 1e-100 && largest < 1e100 &&
                               double(n) * double(p) <= index_limit &&
                               full_right_singular_vectors(A, s, V);
        if (!in_pieces)
            arma::svd(U, s, V, points, "dc");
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

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    return data - (data * axis) * axis.t();
}

}  // namespace jov
