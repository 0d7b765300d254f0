/*
 * Counts the columns of the connection layouts and lists the two codes that each column joins. The
 * key builders take their size from the counting functions, so a count that overflows throws
 * before anything is allocated. Their column order must match the order in which accumulate_stanza
 * writes.
 */
#include "libjov/accumulate/connection_keys.hpp"

#include <stdexcept>
#include <string>

namespace jov {

namespace {

[[noreturn]] void too_many_codes(arma::uword n_codes, const char* caller) {
    throw std::length_error(std::string(caller) + ": " + std::to_string(n_codes) +
                            " codes give more connection columns than can be counted");
}

}  // namespace

arma::uword undirected_column_count(arma::uword n_codes, bool diagonal, const char* caller) {
    if (n_codes == 0)
        return 0;
    // Halve the even factor first so that only the final product can overflow.
    arma::uword a = n_codes, b = diagonal ? n_codes + 1 : n_codes - 1;
    if (b == 0)
        return 0;
    // Of two consecutive numbers one is even, so the division is exact: 5 codes without the
    // diagonal give 5 * (4 / 2) = 10.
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

arma::umat undirected_key_matrix(arma::uword n_codes, bool diagonal) {
    arma::umat key(2, undirected_column_count(n_codes, diagonal, "undirected_key_matrix"),
                   arma::fill::zeros);
    arma::uword l = 0;
    // The column index l runs on across b, so the pairs of the first b codes keep their columns
    // when codes are added.
    for (arma::uword b = 0; b < n_codes; ++b) {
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
            key.from[j * n_codes + i] = i;
            key.to[j * n_codes + i] = j;
        }
    return key;
}

}  // namespace jov
