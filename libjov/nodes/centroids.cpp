/*
 * Computes centroids as node weights times nodes, either for a key the caller supplies or for a
 * standard layout. The key path checks for non-finite input through the weights it builds, while
 * the layout path checks the column count, then scans both inputs before building.
 */
#include "libjov/nodes/centroids.hpp"

#include <stdexcept>
#include <string>

#include "libjov/layout/connection_layout.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/nodes/input_checks.hpp"
#include "libjov/nodes/node_weights.hpp"

namespace jov {

arma::mat node_centroids_by_key(const arma::mat& line_weights_t, const arma::mat& nodes,
                                const ConnectionKey& key, double self_weight) {
    const char* const caller = "node_centroids_by_key";
    const arma::mat weights = checked_node_weights(line_weights_t, nodes, caller, [&] {
        // Passed as a lambda so that a failure while building can first be reported as non-finite
        // input. The code count comes from the rows of nodes, which the product below must match.
        return node_weights_by_key(line_weights_t, key, arma::sword(nodes.n_rows), self_weight);
    });
    check_matrix_size(weights.n_rows, nodes.n_cols);
    return weights * nodes;
}

arma::mat node_centroids(const arma::mat& line_weights_t, const arma::mat& nodes, bool directed,
                         double self_weight) {
    const arma::uword n = nodes.n_rows;
    // Needed because the expected count would be 0 here, which empty line weights would match.
    if (!directed && n <= 1)
        throw std::invalid_argument("node_centroids: undirected networks need at least 2 codes");
    const arma::uword expected = directed ? directed_column_count(n, "node_centroids")
                                          : undirected_column_count(n, false, "node_centroids");
    // Rows are the connection columns, since units are stored as columns: 4 nodes need 6
    // undirected or 16 directed.
    if (line_weights_t.n_rows != expected)
        throw std::invalid_argument(
            "node_centroids: line_weights has " + std::to_string(line_weights_t.n_rows) +
            " columns; " + std::to_string(n) + " nodes need " + std::to_string(expected) +
            (directed ? " (n_codes\u00b2, directed)" : " (choose(n_codes, 2), undirected)"));
    check_inputs_finite(line_weights_t, nodes, "node_centroids");
    const arma::mat weights = directed ? directed_node_weights(line_weights_t, self_weight)
                                       : undirected_node_weights(line_weights_t);
    check_matrix_size(weights.n_rows, nodes.n_cols);
    return weights * nodes;
}

}  // namespace jov
