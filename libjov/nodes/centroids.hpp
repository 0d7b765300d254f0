// Centroids of given nodes: each unit's row of node weights times the nodes.
// Line weights come one column per unit (node_weights.hpp).
#pragma once

#include "libjov/layout/connection_layout.hpp"
#include "libjov/records.hpp"

namespace jov {

// Node weights of an explicit key, with one code per row of `nodes`.
arma::mat node_centroids_by_key(const arma::mat& line_weights_t, const arma::mat& nodes,
                                const ConnectionKey& key, double self_weight);

// Node weights of the standard undirected or directed layout; the column
// count must fit the number of nodes.
arma::mat node_centroids(const arma::mat& line_weights_t, const arma::mat& nodes, bool directed,
                         double self_weight);

}  // namespace jov
