/*
 * Converts between a number of codes and the column count of each connection layout, in both
 * directions, and lists which two codes each column joins. The count functions multiply with an
 * overflow check. The inverse functions round a square root and pass the result back through those
 * counts, so a column count that fits no whole number of codes throws. The key builders size their
 * arrays from the same counts and fill them in column order.
 */
#include "libjov/layout/connection_layout.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace jov {

namespace {

[[noreturn]] void too_many_codes(arma::uword n_codes, const char* caller) {
    throw std::length_error(std::string(caller) + ": " + std::to_string(n_codes) +
                            " codes give more connection columns than can be counted");
}

[[noreturn]] void bad_column_count(arma::uword columns, const char* caller, const char* layout) {
    throw std::invalid_argument(std::string(caller) + ": the line weights have " +
                                std::to_string(columns) +
                                " columns; no number of codes needs that many (" + layout + ")");
}

}  // namespace

arma::uword undirected_column_count(arma::uword n_codes, bool diagonal, const char* caller) {
    if (n_codes == 0)
        return 0;
    // Halve the even factor first so that only the final product can overflow.
    arma::uword a = n_codes, b = diagonal ? n_codes + 1 : n_codes - 1;
    if (b == 0)
        return 0;
    // One of two neighbouring numbers is even, so the halving leaves no remainder: 5 codes without
    // the diagonal give 5 * (4 / 2) = 10.
    if (a % 2 == 0)
        a /= 2;
    else
        b /= 2;
    arma::uword count;
    if (__builtin_mul_overflow(a, b, &count))
        too_many_codes(n_codes, caller);
    return count;
}

arma::uword directed_column_count(arma::uword n_codes, const char* caller) {
    arma::uword count;
    if (__builtin_mul_overflow(n_codes, n_codes, &count))
        too_many_codes(n_codes, caller);
    return count;
}

// The square root gives the count exactly for every column count a matrix
// can have; counting the columns back confirms it.
arma::uword undirected_code_count(arma::uword columns, const char* caller) {
    // One code has zero columns too, and the formula below would return 1 here.
    if (columns == 0)
        return 0;
    // Solves n(n-1)/2 = columns for n. 10 columns give (1 + 9) / 2 = 5; 11 give about 5.2, which
    // rounds to 5, counts back to 10 and throws.
    const auto n = arma::uword(std::llround((1.0 + std::sqrt(1.0 + 8.0 * double(columns))) / 2.0));
    if (undirected_column_count(n, false, caller) != columns)
        bad_column_count(columns, caller, "choose(n_codes, 2), undirected");
    return n;
}

arma::uword directed_code_count(arma::uword columns, const char* caller) {
    const auto n = arma::uword(std::llround(std::sqrt(double(columns))));
    if (directed_column_count(n, caller) != columns)
        bad_column_count(columns, caller, "n_codes\u00b2, directed");
    return n;
}

arma::umat undirected_key_matrix(arma::uword n_codes, bool diagonal) {
    arma::umat key(2, undirected_column_count(n_codes, diagonal, "undirected_key_matrix"),
                   arma::fill::zeros);
    arma::uword l = 0;
    for (arma::uword b = 0; b < n_codes; ++b) {
        // l runs on across both loops, so it stays equal to the column formula of the layout: 3
        // codes without the diagonal give (0,1), (0,2), (1,2).
        const arma::uword last = diagonal ? b + 1 : b;
        for (arma::uword a = 0; a < last; ++a, ++l) {
            key.at(0, l) = a;
            key.at(1, l) = b;
        }
    }
    return key;
}

ConnectionKey directed_key_vectors(arma::uword n_codes) {
    const arma::uword m = directed_column_count(n_codes, "directed_key_vectors");
    ConnectionKey key{arma::uvec(m), arma::uvec(m)};
    for (arma::uword j = 0; j < n_codes; ++j)
        for (arma::uword i = 0; i < n_codes; ++i) {
            // With 3 codes, column 5 is j = 1, i = 2: ground 2, response 1.
            key.from[j * n_codes + i] = i;
            key.to[j * n_codes + i] = j;
        }
    return key;
}

ConnectionKey make_connection_key(const arma::uvec& from, const arma::uvec& to) {
    if (from.n_elem != to.n_elem)
        throw std::invalid_argument("from and to must have the same length");
    constexpr arma::uword negative = arma::uword(1) << 63;
    for (arma::uword k = 0; k < from.n_elem; ++k)
        if (from[k] >= negative || to[k] >= negative)
            throw std::invalid_argument("key indices must be >= 0");
    return {from, to};
}

}  // namespace jov
