// Node weights: one row per unit, one column per code, built from the
// units' line weights and scaled so that each row's absolute values sum to
// one (or divided by the row floor when they sum to less).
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

// Line weights in the undirected layout without diagonal; each connection
// counts half toward each of its two codes.
arma::mat undirected_node_weights(const arma::mat& line_weights);

// Line weights in the directed layout (column j*n + i is ground i ->
// response j); each connection counts fully toward both codes, a
// self-connection `self_weight` times toward its one code.
arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight);

// Column k of the line weights counts toward codes key.from[k] and
// key.to[k], a self-connection `self_weight` times.
arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight);

// The key of two equal-length lists of non-negative code indices.
ConnectionKey make_connection_key(const std::vector<int>& from, const std::vector<int>& to);

}  // namespace jov
