// Least-squares node positions: one position per code such that every
// unit's centroid (its row of node weights times the nodes) comes as close
// as possible to its point, one dimension at a time.
#pragma once

#include <cstdlib>
#include <memory>

#include "libjov/layout/connection_layout.hpp"
#include "libjov/records.hpp"

namespace jov {

// Line weights one column per unit (node_weights.hpp), in the undirected
// layout without diagonal.
NodePositions node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                             int num_dims);

// A matrix held one column per unit, as the rows of a C-order array lie in
// memory, in a buffer from std::malloc that its holder may take over (to
// hand on to an array without a copy).
struct UnitColumns {
    std::unique_ptr<double, void (*)(void*)> buffer{nullptr, std::free};
    arma::uword rows = 0, units = 0;
    arma::mat view() const;  // the rows x units matrix over `buffer`
};

// A new, unfilled rows x units UnitColumns. Sizes beyond memory fail as the
// matrix library's allocations do.
UnitColumns unit_columns(arma::uword rows, arma::uword units);

// The fit of node_positions with its per-unit matrices one column per unit:
// the points come as `points_t` (point columns x units), and the weights,
// centroids and the copy of the points are given so.
struct NodePositionsByUnit {
    arma::mat nodes;          // n_codes x num_dims
    UnitColumns weights_t;    // n_codes x units
    UnitColumns centroids_t;  // num_dims x units
    UnitColumns points_t;     // point columns x units, a copy of `points_t`
    bool singular = false;    // as in NodePositions
};

// node_positions in that form. The usual fit, of up to 32 codes, takes one
// pass over the line weights, which builds each group of units' node
// weights and adds them into the normal equations at once; results agree
// with node_positions' to rounding, and every error is the same. Up to
// `threads` threads, the caller's included, share the pass; the result
// does not depend on how many.
NodePositionsByUnit node_positions_by_unit(const arma::mat& line_weights_t,
                                           const arma::mat& points_t, int num_dims,
                                           int threads = 1);

// The most threads that node_positions_by_unit's pass over these line
// weights takes with profit (1 for inputs too small to share, and for fits
// that take the general way).
int node_positions_threads(const arma::mat& line_weights_t, int num_dims);

// Line weights in the directed layout. With `combine_pairs`, rows 2i and
// 2i+1 (columns of the line weights) are one unit's ground and response
// rows: their node weights and
// points are added before the fit, while centroids, weights and points in
// the result stay per row.
NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                                      int num_dims, bool combine_pairs, double self_weight);

// Node weights of an explicit connection key.
NodePositions node_positions_by_key(const arma::mat& line_weights_t, const arma::mat& points,
                                    int num_dims, const ConnectionKey& key, arma::sword n_codes,
                                    double self_weight);

}  // namespace jov
