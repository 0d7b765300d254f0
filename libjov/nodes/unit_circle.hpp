// Moving fitted nodes onto a circle in the plane of two dimensions, with
// the centroids recomputed for the moved nodes.
#pragma once

#include <string>

#include "libjov/layout/connection_layout.hpp"
#include "libjov/records.hpp"

namespace jov {

// equal: the nodes evenly spaced around the circle, the longest node fixed;
// radial: each node pushed out along its own ray.
enum class UnitCircleMode { equal = 0, radial = 1 };

// "equal" or "radial", exactly.
UnitCircleMode unit_circle_mode(const std::string& mode);

// The nodes with columns dim_x and dim_y of every node of non-zero length in
// that plane moved onto the circle whose radius is the longest such length.
arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y,
                            UnitCircleMode mode);

// Centroids from the standard undirected or directed layout.
MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights_t, const arma::mat& nodes,
                                     arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode,
                                     bool directed, double self_weight);

// Centroids from an explicit connection key.
MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights_t, const arma::mat& nodes,
                                            arma::uword dim_x, arma::uword dim_y,
                                            UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight);

}  // namespace jov
