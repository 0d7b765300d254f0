#include "libjov/nodes/node_positions.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "libjov/cancel.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/nodes/input_checks.hpp"
#include "libjov/nodes/node_weights.hpp"

namespace jov {

namespace {

void check_num_dims(int num_dims, const char* caller) {
    if (num_dims < 0)
        throw std::invalid_argument(std::string(caller) + ": num_dims must be >= 0");
}

// Solves (W^T W) v = W^T t for the first num_dims columns t of `targets`,
// one dimension at a time, and returns the n_codes x num_dims nodes. A
// singular system makes the solver warn on standard error and return its
// minimum-norm least-squares solution; only if that fails too does it throw.
//
// The products and solves here are small (codes x codes), and the BLAS
// thread pool costs more to wake than they take. So the right-hand sides of
// all dimensions come from one product, which the BLAS keeps on the calling
// thread at these sizes (a product per dimension would go to the pool), and
// the solver is told that W^T W is symmetric positive (semi)definite, which
// it is by construction: it tries the Cholesky solve first, as it does by
// itself from 16 codes up, instead of an LU solve that wakes the pool. A
// singular W^T W fails the Cholesky solve and takes the LU solve and then
// the minimum-norm fallback, with the warning, as before.
arma::mat least_squares_nodes(const arma::mat& weights, const arma::mat& targets,
                              arma::uword num_dims) {
    check_matrix_size(weights.n_cols, weights.n_cols);
    arma::mat nodes(weights.n_cols, num_dims, arma::fill::zeros);
    // Without codes every system is empty; solving num_dims of them would
    // only cost time.
    if (weights.n_cols == 0)
        return nodes;
    const arma::mat normal = weights.t() * weights;
    // A dimension beyond the targets' columns, or targets of another height,
    // takes a product of its own, which raises the library's error at the
    // dimension where it arises.
    const arma::uword ready =
        targets.n_rows == weights.n_rows ? std::min(num_dims, targets.n_cols) : 0;
    // Without units every right-hand side is zero and every dimension's
    // system the same singular one: one solve (and one warning) serves all.
    if (weights.n_rows == 0 && ready == num_dims && num_dims > 0) {
        const arma::vec x = arma::solve(normal, arma::vec(weights.n_cols, arma::fill::zeros),
                                        arma::solve_opts::fast + arma::solve_opts::likely_sympd);
        if (x.n_elem == nodes.n_rows && arma::any(x != 0.0))
            nodes.each_col() = x;
        return nodes;
    }
    arma::mat rhs;
    if (ready > 0)
        rhs = weights.t() * targets.head_cols(ready);
    for (arma::uword d = 0; d < num_dims; ++d) {
        poll_cancel();
        const arma::vec b =
            d < ready ? arma::vec(rhs.col(d)) : arma::vec(weights.t() * targets.col(d));
        nodes.col(d) =
            arma::solve(normal, b, arma::solve_opts::fast + arma::solve_opts::likely_sympd);
    }
    return nodes;
}

NodePositions fitted(arma::mat&& weights, const arma::mat& points, arma::mat&& nodes) {
    check_matrix_size(weights.n_rows, nodes.n_cols);
    NodePositions result;
    result.centroids = weights * nodes;
    result.nodes = std::move(nodes);
    result.weights = std::move(weights);
    result.points = points;
    return result;
}

NodePositions fit(arma::mat&& weights, const arma::mat& points, int num_dims,
                  const char* caller) {
    check_num_dims(num_dims, caller);
    arma::mat nodes = least_squares_nodes(weights, points, arma::uword(num_dims));
    return fitted(std::move(weights), points, std::move(nodes));
}

}  // namespace

NodePositions node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                             int num_dims) {
    const char* const caller = "node_positions";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        // A column count that fits no number of codes is refused here, by name.
        undirected_code_count(line_weights_t.n_rows, caller);
        return undirected_node_weights(line_weights_t);
    });
    return fit(std::move(weights), points, num_dims, caller);
}

NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                                      int num_dims, bool combine_pairs, double self_weight) {
    const char* const caller = "directed_node_positions";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        // A column count that fits no number of codes is refused here, by name.
        directed_code_count(line_weights_t.n_rows, caller);
        return directed_node_weights(line_weights_t, self_weight);
    });
    if (!combine_pairs)
        return fit(std::move(weights), points, num_dims, caller);

    check_num_dims(num_dims, caller);
    // Each pair's two rows are added; an odd last row has no partner and
    // fails the row bounds check, as do points with too few rows.
    const arma::uword rows = line_weights_t.n_cols, pairs = rows / 2;
    check_matrix_size(pairs, arma::uword(num_dims));
    arma::mat pair_weights(pairs, weights.n_cols, arma::fill::zeros);
    arma::mat pair_points(pairs, arma::uword(num_dims), arma::fill::zeros);
    for (arma::uword m = 0; m < rows; m += 2) {
        poll_cancel();
        const arma::uword i = m / 2;
        pair_weights.row(i) = weights.row(m) + weights.row(m + 1);
        pair_points.row(i) = points.row(m) + points.row(m + 1);
    }
    arma::mat nodes = least_squares_nodes(pair_weights, pair_points, arma::uword(num_dims));
    return fitted(std::move(weights), points, std::move(nodes));
}

NodePositions node_positions_by_key(const arma::mat& line_weights_t, const arma::mat& points,
                                    int num_dims, const ConnectionKey& key,
                                    arma::sword n_codes, double self_weight) {
    const char* const caller = "node_positions_by_key";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        return node_weights_by_key(line_weights_t, key, n_codes, self_weight);
    });
    return fit(std::move(weights), points, num_dims, caller);
}

}  // namespace jov
