/*
 * Finds one unit direction in the column space of a point matrix from a target variable. The entry
 * point gmr_axis selects matching rows of points, model and target, and builds from them a matrix
 * R of the part the target explains, by Lasso when the model has other columns and by plain
 * regression when it has none. R then goes to gmr_direction, which reduces it to one vector: a
 * regression slope for a numeric target, or the top eigenvector of the between-group scatter for a
 * categorical one.
 */
#include "libjov/rotation/gmr_axis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/rotation/lasso/lasso_cv.hpp"

namespace jov {

// NaN, +-Inf and values <= 0 give group 0, other values are truncated. A
// value too large for the index type cannot be converted (undefined
// behaviour); it is beyond every group, so it gets the largest index.
arma::uvec group_labels(const arma::vec& target) {
    constexpr double beyond = 18446744073709551616.0;  // 2^64
    arma::uvec labels(target.n_elem);
    for (arma::uword i = 0; i < target.n_elem; ++i) {
        const double v = target[i];
        // This test has to precede the cast, since converting NaN, an infinity or a value such as
        // -3.0 to an unsigned index is undefined. Fractions below one also end in group 0: 0.5
        // truncates to 0, 2.7 to 2.
        if (!std::isfinite(v) || v <= 0.0)
            labels[i] = 0;
        else if (v >= beyond)
            labels[i] = std::numeric_limits<arma::uword>::max();
        else
            labels[i] = arma::uword(v);
    }
    return labels;
}

// For one column R = (1, 3, 8) with labels (0, 0, 1), mu is 4 and the group means are 2 and 8, so
// S = 2 * 4 + 1 * 16 = 24.
arma::mat between_group_scatter(const arma::mat& R, const arma::uvec& labels,
                                std::int64_t n_groups) {
    const arma::rowvec mu = arma::mean(R, 0);
    arma::mat S(R.n_cols, R.n_cols, arma::fill::zeros);
    if (n_groups <= 0)
        return S;

    // Rows sorted by label (stable, so ascending within a group); groups are
    // visited in ascending label order, empty ones skipped.
    std::vector<arma::uword> order(labels.n_elem);
    std::iota(order.begin(), order.end(), arma::uword(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](arma::uword i, arma::uword j) { return labels[i] < labels[j]; });
    const arma::uword limit = arma::uword(n_groups);
    for (std::size_t start = 0; start < order.size();) {
        poll_cancel_after_call();
        const arma::uword g = labels[order[start]];
        // Labels ascend along the order, so the first one at or past the limit ends the walk;
        // those rows have still counted in mu.
        if (g >= limit)
            break;
        std::size_t end = start;
        while (end < order.size() && labels[order[end]] == g)
            ++end;
        const arma::uvec rows(std::vector<arma::uword>(order.begin() + start, order.begin() + end));
        const arma::vec delta = (arma::mean(R.rows(rows), 0) - mu).t();
        S += double(rows.n_elem) * (delta * delta.t());
        start = end;
    }
    return S;
}

arma::vec gmr_direction(const arma::mat& R, const arma::vec& target, bool categorical,
                        std::int64_t n_groups) {
    arma::vec w;
    if (categorical) {
        if (n_groups < 2)
            throw std::runtime_error(
                "gmr_direction: x_n_groups must be >= 2 for categorical target");
        const arma::mat S = between_group_scatter(R, group_labels(target), n_groups);
        arma::vec eigenvalues;
        arma::mat eigenvectors;
        arma::eig_sym(eigenvalues, eigenvectors, S, "dc");
        // eig_sym returns eigenvalues in ascending order, so the last column is the leading
        // eigenvector. Its sign is arbitrary.
        w = eigenvectors.col(eigenvectors.n_cols - 1);
    } else {
        const arma::vec tc = target - arma::mean(target);
        const double ss = arma::dot(tc, tc);
        if (ss < gmr_negligible)
            throw std::runtime_error("gmr_direction: target has zero variance after centering");
        // R needs no centring of its own: tc sums to zero, so a constant added to a column of R
        // cancels in the product.
        w = (tc.t() * R).t() / ss;
    }
    const double norm = arma::norm(w);
    if (norm < gmr_negligible)
        throw std::runtime_error("gmr_direction: resulting direction has zero norm");
    return w / norm;
}

arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_cols, bool categorical, std::int64_t n_groups,
                   const arma::uvec& subset, int n_lambda, double lasso_eps, int k_folds) {
    // All rows of inputs of V's length: plain copies, which are quicker than
    // taking the rows one by one; otherwise taking them checks them against
    // each input.
    const bool all = subset.n_elem == 0 && model.n_rows == V.n_rows && target.n_elem == V.n_rows;
    const arma::uvec rows =
        all || subset.n_elem > 0
            ? subset
            : (V.n_rows > 0 ? arma::regspace<arma::uvec>(0, V.n_rows - 1) : arma::uvec());
    const arma::mat Vs = all ? V : arma::mat(V.rows(rows));
    const arma::mat Xs = all ? model : arma::mat(model.rows(rows));
    const arma::vec ts = all ? target : arma::vec(target.elem(rows));

    const arma::uword p = model.n_cols;
    arma::mat R;
    // Fewer target columns than model columns means there are covariates to adjust for. With p = 3
    // and target_cols = {1}, the penalty becomes (1, 0, 1).
    if (target_cols.n_elem < p) {
        arma::vec penalty(p, arma::fill::ones);
        for (arma::uword c : target_cols)
            penalty(c) = 0.0;
        R = lasso_target_part(Xs, Vs, target_cols, penalty, n_lambda, k_folds, lasso_eps);
    } else {
        const arma::vec tc = ts - arma::mean(ts);
        const double ss = arma::dot(tc, tc);
        // R holds the fitted values of each point column on the centred target, so its rows are
        // all multiples of one slope vector. A constant target leaves R zero, and gmr_direction
        // then throws if the target is numeric.
        if (ss > gmr_negligible)
            R = tc * ((tc.t() * Vs) / ss);
        else
            R.zeros(Vs.n_rows, Vs.n_cols);
    }
    return gmr_direction(R, ts, categorical, n_groups);
}

}  // namespace jov
