// Stanza-window accumulation: one row of connection weights per coded row.
#pragma once

#include <armadillo>

namespace jov {

// Window value that reaches the first row (window_back) or the last row
// (window_forward).
constexpr int unbounded_window = 2147483647;

// Row r of the result holds the connections of row r of `codes` within its
// window: the undirected layout (pairs a < b) or, when `ordered`, the directed
// layout with the earlier window rows as ground and row r as response.
// `window_back` counts the window's rows up to and including row r,
// `window_forward` the rows after it (ignored when `ordered`). With `binary`
// every element > 0 becomes 1. Negative windows throw std::invalid_argument.
arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward,
                            bool binary, bool ordered);

}  // namespace jov
