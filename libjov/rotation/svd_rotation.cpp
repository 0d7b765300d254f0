#include "libjov/rotation/svd_rotation.hpp"
#include "libjov/finite.hpp"
#include "libjov/matrix_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "libjov/blas_symbol.hpp"

// The recursive QR factorisation.
extern "C" void LIBJOV_BLAS_SYMBOL(dgeqrt3_)(const arma::blas_int* m, const arma::blas_int* n,
                                             double* a, const arma::blas_int* lda, double* t,
                                             const arma::blas_int* ldt, arma::blas_int* info);

namespace jov {

namespace {

const char* const not_finite = "jov_svd: input matrix must not contain NaN or Inf";

// With many more rows than columns the economical decomposition starts from
// a QR factorisation and decomposes its triangle R, whose right singular
// vectors and singular values are the matrix's own. The same is done here,
// but without forming Q and the left vectors from it, which the rotation
// does not need (they are two thirds of the work), and with the recursive
// QR factorisation, whose reflectors are the blocked one's to rounding and
// whose updates are matrix products rather than a pass over the tall
// matrix per column. Returns
// false, leaving the outputs alone, where the decomposition would rescale
// the data first (magnitudes near the floating-point range's ends) or the
// factorisation fails; the caller then takes the economical decomposition.
// Throws as jov_svd does on NaN or Inf.
bool svd_from_triangle(const arma::mat& points, arma::vec& s, arma::mat& V) {
    const arma::uword n = points.n_rows;
    const arma::uword p = points.n_cols;
    // The factorisation's working copy, made in the same pass that checks
    // the data and finds its largest magnitude.
    arma::mat A(n, p, arma::fill::none);
    const double* x = points.memptr();
    double* a = A.memptr();
    double largest = 0.0;
    bool finite = true;
    for (arma::uword i = 0; i < points.n_elem; ++i) {
        a[i] = x[i];
        finite &= std::isfinite(x[i]);
        largest = std::max(largest, std::abs(x[i]));
    }
    if (!finite)
        throw std::invalid_argument(not_finite);
    const double index_limit = double(std::numeric_limits<arma::blas_int>::max());
    if (!(largest > 1e-100 && largest < 1e100) || double(n) * double(p) > index_limit)
        return false;

    arma::mat T(p, p);
    const arma::blas_int m = arma::blas_int(n), cols = arma::blas_int(p);
    arma::blas_int info = 0;
    LIBJOV_BLAS_SYMBOL(dgeqrt3_)(&m, &cols, A.memptr(), &m, T.memptr(), &cols, &info);
    if (info != 0)
        return false;

    const arma::mat R = arma::trimatu(A.head_rows(p));
    arma::mat U;
    return arma::svd_econ(U, s, V, R, "both", "dc");
}

}  // namespace

std::string svd_label(arma::uword number) { return "SVD" + std::to_string(number); }

RotationResult jov_svd(const arma::mat& points) {
    const arma::uword n = points.n_rows;
    const arma::uword p = points.n_cols;
    // The economical decomposition's own test for starting from QR; that
    // path checks the data as it copies it.
    const bool tall = p > 0 && n >= p * 11 / 6;
    if (!tall && !all_finite(points))
        throw std::invalid_argument(not_finite);

    // Only V and s are used. With n >= p the economical divide-and-conquer
    // decomposition gives them without the n x n factor U; with n < p the
    // full form is needed for V's orthonormal completion.
    check_matrix_size(p, p);
    arma::mat U, V;
    arma::vec s;
    if (!(tall && svd_from_triangle(points, s, V))) {
        if (n >= p)
            arma::svd_econ(U, s, V, points, "both", "dc");
        else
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
