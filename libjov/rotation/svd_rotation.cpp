#include "libjov/rotation/svd_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "libjov/linalg/svd.hpp"
#include "libjov/matrix_size.hpp"

namespace jov {

namespace {

// jov_svd of the n x p points that `source` holds, as it is or transposed.
RotationResult rotation_of_points(const arma::mat& source, bool transposed) {
    const arma::uword n = transposed ? source.n_cols : source.n_rows;
    const arma::uword p = transposed ? source.n_rows : source.n_cols;
    check_matrix_size(p, p);
    RightSingularVectors svd = right_singular_vectors(source, transposed);
    if (!svd.finite)
        throw std::invalid_argument("jov_svd: input matrix must not contain NaN or Inf");

    RotationResult result;
    result.eigenvalues.zeros(p);
    const double divisor = n > 1 ? double(n - 1) : 1.0;
    const arma::uword count = std::min<arma::uword>(p, svd.values.n_elem);
    for (arma::uword i = 0; i < count; ++i)
        // s * s / divisor for the data's singular values, 2^exponent times
        // those decomposed: from these, and scaled back exactly, it
        // overflows or underflows only where the result itself does.
        result.eigenvalues[i] =
            std::ldexp(svd.values[i] * svd.values[i] / divisor, 2 * svd.exponent);
    result.column_names.reserve(p);
    for (arma::uword i = 1; i <= p; ++i)
        result.column_names.push_back(svd_label(i));
    result.rotation = std::move(svd.vectors);
    return result;
}

}  // namespace

std::string svd_label(arma::uword number) {
    return "SVD" + std::to_string(number);
}

RotationResult jov_svd(const arma::mat& points) {
    return rotation_of_points(points, false);
}

RotationResult jov_svd_transposed(const arma::mat& points_t) {
    return rotation_of_points(points_t, true);
}

arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    return data - (data * axis) * axis.t();
}

}  // namespace jov
