// Stanza-window accumulation: one row of connection weights per coded row.
#pragma once

#include <armadillo>

namespace jov {

// Window value that reaches the first row (window_back) or the last row
// (window_forward).
constexpr int unbounded_window = 2147483647;

// Number of connection columns for n_codes codes: n(n-1)/2 undirected, n^2
// when `ordered`. Negative windows throw std::invalid_argument, counts that
// do not fit in 64 bits std::length_error, both naming accumulate_stanza.
arma::uword accumulate_stanza_columns(arma::uword n_codes, int window_back, int window_forward,
                                      bool ordered);

// Row r of the result holds the connections of coded row r within its
// window: the undirected layout (pairs a < b) or, when `ordered`, the directed
// layout with the earlier window rows as ground and row r as response.
// `window_back` counts the window's rows up to and including row r,
// `window_forward` the rows after it (ignored when `ordered`). With `binary`
// every element > 0 becomes 1.
//
// The codes come transposed, one column per coded row (codes_t is codes x
// rows), and row r of the result is written to out.col(r): `out` is columns
// x rows, which is the row-major rows x columns result as it lies in memory.
// The arguments are checked as accumulate_stanza_columns checks them, and
// `out` must have the size that it gives.
void accumulate_stanza(const arma::mat& codes_t, int window_back, int window_forward, bool binary,
                       bool ordered, arma::mat& out);

}  // namespace jov
