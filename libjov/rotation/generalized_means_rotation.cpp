#include "libjov/rotation/generalized_means_rotation.hpp"

#include <cmath>
#include <stdexcept>

#include "libjov/matrix_size.hpp"
#include "libjov/rotation/complete_rotation.hpp"
#include "libjov/rotation/gmr_axis.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov {

RotationResult generalized_means_rotation(const arma::mat& V, const GmrArguments& args) {
    // A lasso_eps <= 0 (or NaN, or infinite) would give a path of infinite
    // or NaN lambdas and a meaningless fit, so it is refused up front.
    if (!(std::isfinite(args.lasso_eps) && args.lasso_eps > 0.0))
        throw std::invalid_argument(
            "generalized_means_rotation: lasso_eps must be a finite number > 0");
    if (args.n_lambda < 0)
        throw std::invalid_argument("generalized_means_rotation: n_lambda must be >= 0");
    // The rotation, and the scatter of a categorical target, are d x d.
    check_matrix_size(V.n_cols, V.n_cols);

    const arma::vec x =
        gmr_axis(V, args.x_model, args.x_target, args.x1_cols, args.x_categorical, args.x_n_groups,
                 args.x_subset, args.n_lambda, args.lasso_eps, args.k_folds);
    const arma::mat W = V - (V * x) * x.t();

    // Direction between the mean points of groups 0 and 1 of a categorical
    // x target, over all rows.
    arma::vec md;
    if (args.x_categorical && args.x_n_groups >= 2) {
        const arma::uvec labels = group_labels(args.x_target);
        const arma::uvec g0 = arma::find(labels == 0);
        const arma::uvec g1 = arma::find(labels == 1);
        if (g0.n_elem > 0 && g1.n_elem > 0) {
            arma::vec diff = (arma::mean(V.rows(g0), 0) - arma::mean(V.rows(g1), 0)).t();
            const double norm = arma::norm(diff);
            if (norm > 1e-10)
                md = diff / norm;
        }
    }

    arma::vec y;
    std::string y_label;
    if (args.has_y) {
        y = gmr_axis(W, args.y_model, args.y_target, args.y1_cols, args.y_categorical,
                     args.y_n_groups, arma::uvec(), args.n_lambda, args.lasso_eps, args.k_folds);
        y_label = "GMR2";
    } else {
        y = jov_svd(W).rotation.col(0);
        y_label = svd_label(2);
    }

    y -= arma::dot(y, x) * x;
    if (md.n_elem > 0)
        y -= arma::dot(y, md) * md;
    const double norm = arma::norm(y);
    if (!(norm >= gmr_negligible))
        throw std::runtime_error(
            "generalized_means_rotation: y_vector has zero norm after orthogonalization");
    y /= norm;

    const arma::mat N = V - (V * x) * x.t() - (V * y) * y.t();
    return complete_rotation(N, arma::join_rows(x, y), {"GMR1", y_label});
}

}  // namespace jov
