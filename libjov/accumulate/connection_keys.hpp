// Column layouts of connection matrices and their keys.
//
// undirected:               pairs a < b, by b then a; column of (a, b) = b(b-1)/2 + a
// undirected with diagonal: pairs a <= b, by b then a; column of (a, b) = b(b+1)/2 + a
// directed:                 column j*n + i is ground i -> response j
#pragma once

#include "libjov/records.hpp"

namespace jov {

// Number of columns of each layout for n codes, in 64-bit arithmetic. A count
// that does not fit throws std::length_error whose message starts with `caller`.
arma::uword undirected_column_count(arma::uword n_codes, bool diagonal, const char* caller);
arma::uword directed_column_count(arma::uword n_codes, const char* caller);

// 2 x m key of the undirected layout: row 0 the from indices, row 1 the to
// indices (from <= to).
arma::umat undirected_key_matrix(arma::uword n_codes, bool diagonal);

// Key of the directed layout: from = ground (k mod n), to = response (k div n).
ConnectionKey directed_key_vectors(arma::uword n_codes);

}  // namespace jov
