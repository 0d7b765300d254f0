// Node weights: one row per unit, one column per code, built from the
// units' line weights and scaled so that each row's absolute values sum to
// one (or divided by the row floor when they sum to less).
//
// The node-placement kernels take line weights transposed, one column per
// unit and one row per connection (`line_weights_t`): that is how a C-order
// units x connections array lies in memory, so a caller copies it as it is
// instead of transposing the largest input. Node weights, centroids and
// points are one row per unit as usual.
#pragma once

#include <vector>

#include "libjov/records.hpp"

namespace jov {

// Smallest divisor used when a row of node weights is scaled.
constexpr double row_floor = 1e-4;

// Number of codes n whose undirected layout has `columns` = n(n-1)/2
// columns; throws std::invalid_argument naming `caller` for any other count.
// Zero columns give zero codes.
arma::uword undirected_code_count(arma::uword columns, const char* caller);

// Number of codes n whose directed layout has `columns` = n^2 columns;
// throws std::invalid_argument naming `caller` for any other count.
arma::uword directed_code_count(arma::uword columns, const char* caller);

// Connections in the undirected layout without diagonal; each counts half
// toward each of its two codes.
arma::mat undirected_node_weights(const arma::mat& line_weights_t);

// Connections in the directed layout (connection j*n + i is ground i ->
// response j); each counts fully toward both codes, a self-connection
// `self_weight` times toward its one code.
arma::mat directed_node_weights(const arma::mat& line_weights_t, double self_weight);

// Connection k counts toward codes key.from[k] and key.to[k], a
// self-connection `self_weight` times.
arma::mat node_weights_by_key(const arma::mat& line_weights_t, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight);

// The key of two equal-length lists of non-negative code indices. An index
// at or above 2^63 is a negative list entry: that is how the conversion of
// Python ints into indices carries one (2^64 + v).
ConnectionKey make_connection_key(const arma::uvec& from, const arma::uvec& to);

}  // namespace jov
