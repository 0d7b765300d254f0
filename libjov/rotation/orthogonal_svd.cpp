/*
 * Extends k given directions to a full set of p orthogonal axes. QR of the weights supplies the
 * leading axes and a basis C of what they leave; jov_svd then decomposes the data's coordinates in
 * C, and its axes are mapped back through C.
 */
#include "libjov/rotation/orthogonal_svd.hpp"

#include <stdexcept>

#include "libjov/linalg/product.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov {

std::vector<std::string> named_axis_labels(const std::vector<std::string>& named_labels,
                                           arma::uword p) {
    std::vector<std::string> labels = named_labels;
    labels.reserve(p);
    // Numbering goes on from the named axes: 2 names and p = 5 add SVD3, SVD4 and SVD5.
    for (arma::uword j = labels.size() + 1; j <= p; ++j)
        labels.push_back(svd_label(j));
    return labels;
}

RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels) {
    if (weights.n_rows != data.n_cols)
        throw std::runtime_error("orthogonal_svd: data.n_cols must equal weights.n_rows");
    if (named_labels.size() != weights.n_cols)
        throw std::runtime_error("orthogonal_svd: named_labels.size() must equal weights.n_cols");
    const arma::uword k = weights.n_cols;
    if (k == 0)
        return jov_svd(data);
    check_matrix_size(data.n_cols, data.n_cols);

    // A failed decomposition leaves Q empty, which the column range below
    // reports.
    arma::mat Q, R;
    arma::qr(Q, R, weights);

    const arma::uword p = data.n_cols;
    RotationResult result;
    result.rotation.zeros(p, p);
    // The first k entries stay zero, since no eigenvalue is computed for the named axes.
    result.eigenvalues.zeros(p);
    result.rotation.cols(0, k - 1) = Q.cols(0, k - 1);  // out of range when k > p

    if (k < p) {
        const arma::mat C = Q.cols(k, p - 1);
        const RotationResult S = jov_svd(polled_product(data, C));
        // C's columns are orthonormal, so the mapped axes stay orthonormal and perpendicular to
        // the first k.
        result.rotation.cols(k, p - 1) = polled_product(C, S.rotation);
        result.eigenvalues.subvec(k, p - 1) = S.eigenvalues;
    }

    result.column_names = named_axis_labels(named_labels, p);
    return result;
}

}  // namespace jov
