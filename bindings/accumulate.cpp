// Bindings of the connection keys and stanza-window accumulation.
#include <stdexcept>
#include <string>

#include "bindings/functions.hpp"
#include "libjov/accumulate/stanza.hpp"
#include "libjov/layout/connection_layout.hpp"

namespace jov_py {

namespace {

// Checks the sign before the cast because arma::uword is unsigned: -1 would otherwise wrap to a
// huge count. Zero passes, and `name` only prefixes the error message.
arma::uword code_count(int n_codes, const char* name) {
    if (n_codes < 0)
        throw std::invalid_argument(std::string(name) + ": n_codes must be >= 0");
    return arma::uword(n_codes);
}

}  // namespace

nb::tuple undirected_connection_key(int n_codes, bool diagonal) {
    const arma::uword n = code_count(n_codes, "undirected_connection_key");
    arma::umat key = call_kernel([&] { return jov::undirected_key_matrix(n, diagonal); });
    // Each column of `key` is one connection, its two ends in rows 0 and 1; `.t()` turns a row
    // into the column vector the converter takes.
    return nb::make_tuple(index_array_from_vector(key.row(0).t()),
                          index_array_from_vector(key.row(1).t()));
}

nb::tuple directed_connection_key(int n_codes) {
    const arma::uword n = code_count(n_codes, "directed_connection_key");
    jov::ConnectionKey key = call_kernel([&] { return jov::directed_key_vectors(n); });
    return nb::make_tuple(index_array_from_vector(key.from), index_array_from_vector(key.to));
}

OutMatrix accumulate_stanza(const InMatrix& codes, int window_back, int window_forward, bool binary,
                            bool ordered) {
    // One column per coded row, as the kernel reads them; its result rows go
    // straight into the array's row-major buffer.
    arma::mat C = transposed_matrix_from_array(codes);
    // `C` is transposed, so its n_rows counts codes: a 100 x 5 array gives a 5 x 100 `C`, and a
    // result of 100 rows by m columns.
    const arma::uword m =
        jov::accumulate_stanza_columns(C.n_rows, window_back, window_forward, ordered);
    return array_from_rows(C.n_cols, m, [&](arma::mat& out) {
        // Only the kernel runs without the interpreter lock; array_from_rows allocates before and
        // builds the capsule after, with it held.
        call_kernel([&] {
            jov::accumulate_stanza(C, window_back, window_forward, binary, ordered, out);
            // The value is discarded, as the result is already in `out`.
            return 0;
        });
    });
}

}  // namespace jov_py
