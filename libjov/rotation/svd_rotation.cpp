#include "libjov/rotation/svd_rotation.hpp"
#include "libjov/finite.hpp"
#include "libjov/matrix_size.hpp"

#include <stdexcept>

namespace jov {

std::string svd_label(arma::uword number) { return "SVD" + std::to_string(number); }

RotationResult jov_svd(const arma::mat& points) {
    if (!all_finite(points))
        throw std::invalid_argument("jov_svd: input matrix must not contain NaN or Inf");

    const arma::uword n = points.n_rows;
    const arma::uword p = points.n_cols;

    // Only V and s are used. With n >= p the economical divide-and-conquer
    // decomposition gives them without the n x n factor U; with n < p the
    // full form is needed for V's orthonormal completion.
    check_matrix_size(p, p);
    arma::mat U, V;
    arma::vec s;
    if (n >= p)
        arma::svd_econ(U, s, V, points, "both", "dc");
    else
        arma::svd(U, s, V, points, "dc");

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
