// Column layouts of connection matrices and their keys: which two codes
// each column of a line-weight matrix connects.
//
// undirected:               pairs a < b, by b then a; column of (a, b) = b(b-1)/2 + a
// undirected with diagonal: pairs a <= b, by b then a; column of (a, b) = b(b+1)/2 + a
// directed:                 column j*n + i is ground i -> response j
//
// Accumulation writes these layouts and node placement reads them; both
// take the counts and keys from here.
#pragma once

#include <armadillo>

namespace jov {

// One column of a line-weight matrix connects code from[k] to code to[k].
struct ConnectionKey {
    arma::uvec from;
    arma::uvec to;
};

// Number of columns of each layout for n codes, in 64-bit arithmetic. A count
// that does not fit throws std::length_error whose message starts with `caller`.
arma::uword undirected_column_count(arma::uword n_codes, bool diagonal, const char* caller);
arma::uword directed_column_count(arma::uword n_codes, const char* caller);

// Number of codes n whose undirected layout has `columns` = n(n-1)/2
// columns; throws std::invalid_argument naming `caller` for any other count.
// Zero columns give zero codes.
arma::uword undirected_code_count(arma::uword columns, const char* caller);

// Number of codes n whose directed layout has `columns` = n^2 columns;
// throws std::invalid_argument naming `caller` for any other count.
arma::uword directed_code_count(arma::uword columns, const char* caller);

// 2 x m key of the undirected layout: row 0 the from indices, row 1 the to
// indices (from <= to).
arma::umat undirected_key_matrix(arma::uword n_codes, bool diagonal);

// Key of the directed layout: from = ground (k mod n), to = response (k div n).
ConnectionKey directed_key_vectors(arma::uword n_codes);

// The key of two equal-length lists of non-negative code indices. An index
// at or above 2^63 is a negative list entry: that is how the conversion of
// Python ints into indices carries one (2^64 + v).
ConnectionKey make_connection_key(const arma::uvec& from, const arma::uvec& to);

}  // namespace jov
