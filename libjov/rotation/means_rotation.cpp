#include "libjov/rotation/means_rotation.hpp"

#include <cmath>
#include <stdexcept>

#include "libjov/cancel.hpp"
#include "libjov/rotation/orthogonal_svd.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov {

RotationResult means_rotation(const arma::mat& points, const std::vector<GroupPair>& group_pairs) {
    const arma::uword k = group_pairs.size();
    if (k == 0)
        throw std::runtime_error("Unable to rotate without 2 groups.");
    // A group with no rows has no mean.
    for (arma::uword i = 0; i < k; ++i)
        if (group_pairs[i].a.is_empty() || group_pairs[i].b.is_empty())
            throw std::invalid_argument("means_rotation: group_pairs[" + std::to_string(i) +
                                        "] has an empty index list");

    arma::mat X = points;
    X.each_row() -= arma::mean(points, 0);

    arma::mat W(points.n_cols, k, arma::fill::zeros);
    std::vector<std::string> labels;
    labels.reserve(k);
    for (arma::uword i = 0; i < k; ++i) {
        poll_cancel_after_call();
        // Means are taken on the data already deflated by the earlier axes.
        const arma::vec d =
            (arma::mean(X.rows(group_pairs[i].a), 0) - arma::mean(X.rows(group_pairs[i].b), 0)).t();
        const std::string pair = "means_rotation: group_pairs[" + std::to_string(i) + "]";
        // Non-finite points reach every mean through the centring.
        if (!d.is_finite())
            throw std::invalid_argument(pair +
                                        " has a non-finite mean difference "
                                        "(points contain NaN or Inf)");
        double r = std::sqrt(arma::dot(d, d));
        // A squared length that over- or underflows is taken again on the
        // difference divided by its largest entry.
        if (!(r > 0.0 && std::isfinite(r)) && arma::any(d != 0.0)) {
            const double largest = arma::abs(d).max();
            const arma::vec unit_scale = d / largest;
            r = largest * std::sqrt(arma::dot(unit_scale, unit_scale));
        }
        // Coinciding means would turn the axis, and everything after it, into NaN.
        if (!(r > 0.0) || !std::isfinite(r))
            throw std::runtime_error(pair + " has a zero-length mean difference");
        const arma::vec axis = d / r;
        X = deflate(X, axis);
        W.col(i) = axis;
        labels.push_back("MR" + std::to_string(i + 1));
    }
    return orthogonal_svd(X, W, labels);
}

}  // namespace jov
