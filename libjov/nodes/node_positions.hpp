// Least-squares node positions: one position per code such that every
// unit's centroid (its row of node weights times the nodes) comes as close
// as possible to its point, one dimension at a time.
#pragma once

#include "libjov/layout/connection_layout.hpp"
#include "libjov/records.hpp"

namespace jov {

// Line weights one column per unit (node_weights.hpp), in the undirected
// layout without diagonal.
NodePositions node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                             int num_dims);

// Line weights in the directed layout. With `combine_pairs`, rows 2i and
// 2i+1 (columns of the line weights) are one unit's ground and response
// rows: their node weights and
// points are added before the fit, while centroids, weights and points in
// the result stay per row.
NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                                      int num_dims, bool combine_pairs, double self_weight);

// Node weights of an explicit connection key.
NodePositions node_positions_by_key(const arma::mat& line_weights_t, const arma::mat& points,
                                    int num_dims, const ConnectionKey& key,
                                    arma::sword n_codes, double self_weight);

}  // namespace jov
