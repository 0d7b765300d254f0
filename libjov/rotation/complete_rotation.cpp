#include "libjov/rotation/complete_rotation.hpp"

#include <cmath>
#include <stdexcept>

#include "libjov/cancel.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/rotation/orthogonal_svd.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov {

namespace {

// Working state of one completion: an orthonormal basis of everything placed
// so far, used only to orthogonalise new vectors, and the rotation being
// filled from column k on.
struct Completion {
    arma::mat basis;
    arma::uword basis_count = 0;
    arma::uword placed = 0;
    arma::uword k = 0;
    RotationResult& result;

    Completion(arma::uword p, arma::uword k_, RotationResult& result_)
        : basis(p, p, arma::fill::zeros), k(k_), result(result_) {}

    arma::uword p() const { return basis.n_rows; }

    // Two passes of classical Gram-Schmidt against the basis so far.
    void orthogonalise(arma::vec& x) const {
        if (basis_count == 0)
            return;
        const auto Bs = basis.cols(0, basis_count - 1);
        for (int pass = 0; pass < 2; ++pass)
            x -= Bs * (Bs.t() * x);
    }
};

void add_to_basis(Completion& c, arma::vec x) {
    poll_cancel();
    c.orthogonalise(x);
    const double r = arma::norm(x);
    if (r <= 1e-10 || std::isnan(r))
        return;
    if (c.basis_count == c.p())
        return;
    c.basis.col(c.basis_count) = x / r;
    ++c.basis_count;
}

void place_completion_axis(Completion& c, arma::vec v, bool orthogonalise, double eigenvalue) {
    poll_cancel();
    if (c.placed == c.p() - c.k)
        return;
    if (orthogonalise) {
        c.orthogonalise(v);
        const double r = arma::norm(v);
        if (r < 1e-8)
            return;
        v /= r;
    }
    c.result.rotation.col(c.k + c.placed) = v;
    c.result.eigenvalues[c.k + c.placed] = eigenvalue;
    ++c.placed;
    add_to_basis(c, v);
}

}  // namespace

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels) {
    const arma::mat& A = named_axes;
    if (A.n_rows != data.n_cols)
        throw std::runtime_error("complete_rotation: data.n_cols must equal named_axes.n_rows");
    if (named_labels.size() != A.n_cols)
        throw std::runtime_error(
            "complete_rotation: named_labels.size() must equal named_axes.n_cols");
    const arma::uword k = A.n_cols;
    if (k == 0)
        return jov_svd(data);
    check_matrix_size(data.n_cols, data.n_cols);

    // Every named axis's projection comes off the undeflated data.
    const arma::mat D = data - data * A * A.t();
    const RotationResult S = jov_svd(D);

    const arma::uword p = data.n_cols;
    RotationResult result;
    result.rotation.zeros(p, p);
    result.eigenvalues.zeros(p);
    result.rotation.cols(0, k - 1) = A;  // out of range when k > p

    if (k < p) {
        Completion c(p, k, result);
        for (arma::uword j = 0; j < k; ++j)
            add_to_basis(c, A.col(j));

        // Axes at or below the tolerance span the deflated data's null space.
        const double tolerance = S.eigenvalues.is_empty() ? 0.0 : S.eigenvalues.max() * 1e-14;
        for (arma::uword i = 0; i < S.rotation.n_cols && c.placed < p - k; ++i) {
            const double eigenvalue = S.eigenvalues[i];
            place_completion_axis(c, S.rotation.col(i), eigenvalue <= tolerance, eigenvalue);
        }
        for (arma::uword i = 0; i < p && c.placed < p - k; ++i) {
            arma::vec unit(p, arma::fill::zeros);
            unit[i] = 1.0;
            place_completion_axis(c, unit, true, 0.0);
        }
    }

    result.column_names = named_axis_labels(named_labels, p);
    return result;
}

}  // namespace jov
