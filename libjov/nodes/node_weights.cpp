#include "libjov/nodes/node_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "libjov/accumulate/connection_keys.hpp"

namespace jov {

namespace {

// Node weights from line weights: column l adds `pair_factor` times itself
// to codes first[l] and second[l], or `self_factor` times to the one code
// when the two are equal, columns in increasing order. Each row is then
// divided by the larger of its absolute sum and the row floor (a NaN in a
// row makes its sum NaN and the whole row NaN). Rows are taken in blocks
// that stay in cache while their columns are walked.
arma::mat spread_and_scale(const arma::mat& line_weights, const arma::uvec& first,
                           const arma::uvec& second, arma::uword n_codes, double pair_factor,
                           double self_factor) {
    const arma::uword rows = line_weights.n_rows;
    arma::mat weights(rows, n_codes, arma::fill::zeros);
    constexpr arma::uword block = 1024;
    double divisor[block];
    for (arma::uword r0 = 0; r0 < rows; r0 += block) {
        const arma::uword len = std::min(block, rows - r0);
        for (arma::uword l = 0; l < line_weights.n_cols; ++l) {
            const double* x = line_weights.colptr(l) + r0;
            double* wf = weights.colptr(first[l]) + r0;
            if (first[l] == second[l]) {
                for (arma::uword i = 0; i < len; ++i)
                    wf[i] += self_factor * x[i];
            } else {
                double* ws = weights.colptr(second[l]) + r0;
                for (arma::uword i = 0; i < len; ++i) {
                    wf[i] += pair_factor * x[i];
                    ws[i] += pair_factor * x[i];
                }
            }
        }
        std::fill(divisor, divisor + len, 0.0);
        for (arma::uword k = 0; k < n_codes; ++k) {
            const double* w = weights.colptr(k) + r0;
            for (arma::uword i = 0; i < len; ++i)
                divisor[i] += std::abs(w[i]);
        }
        for (arma::uword i = 0; i < len; ++i)
            if (divisor[i] < row_floor)
                divisor[i] = row_floor;
        for (arma::uword k = 0; k < n_codes; ++k) {
            double* w = weights.colptr(k) + r0;
            for (arma::uword i = 0; i < len; ++i)
                w[i] /= divisor[i];
        }
    }
    return weights;
}

void check_self_weight(double self_weight, const char* caller) {
    if (!std::isfinite(self_weight) || self_weight < 0)
        throw std::invalid_argument(std::string(caller) +
                                    ": self_weight must be finite and >= 0");
}

[[noreturn]] void bad_column_count(arma::uword columns, const char* caller, const char* layout) {
    throw std::invalid_argument(std::string(caller) + ": the line weights have " +
                                std::to_string(columns) +
                                " columns; no number of codes needs that many (" + layout + ")");
}

}  // namespace

// The square root gives the count exactly for every column count a matrix
// can have; counting the columns back confirms it.
arma::uword undirected_code_count(arma::uword columns, const char* caller) {
    if (columns == 0)
        return 0;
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

arma::mat undirected_node_weights(const arma::mat& line_weights) {
    const arma::uword n_codes = undirected_code_count(line_weights.n_cols, "undirected_node_weights");
    // Each connection a < b counts half toward b, half toward a.
    const arma::umat key = undirected_key_matrix(n_codes, false);
    return spread_and_scale(line_weights, key.row(1).t(), key.row(0).t(), n_codes, 0.5, 0.5);
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    check_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_codes = directed_code_count(line_weights.n_cols, "directed_node_weights");
    // Each connection counts toward its response code, then its ground code.
    const ConnectionKey key = directed_key_vectors(n_codes);
    return spread_and_scale(line_weights, key.to, key.from, n_codes, 1.0, self_weight);
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight) {
    const arma::uword columns = line_weights.n_cols;
    if (key.from.n_elem != columns || key.to.n_elem != columns)
        throw std::invalid_argument("node_weights_by_key: the key has " +
                                    std::to_string(key.from.n_elem) + " columns; line_weights has " +
                                    std::to_string(columns));
    if (n_codes < 1 || (columns > 0 && (key.from.max() >= arma::uword(n_codes) ||
                                        key.to.max() >= arma::uword(n_codes))))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    check_self_weight(self_weight, "node_weights_by_key");
    return spread_and_scale(line_weights, key.from, key.to, arma::uword(n_codes), 1.0, self_weight);
}

ConnectionKey make_connection_key(const std::vector<int>& from, const std::vector<int>& to) {
    if (from.size() != to.size())
        throw std::invalid_argument("from and to must have the same length");
    ConnectionKey key;
    key.from.set_size(from.size());
    key.to.set_size(to.size());
    for (std::size_t k = 0; k < from.size(); ++k) {
        if (from[k] < 0 || to[k] < 0)
            throw std::invalid_argument("key indices must be >= 0");
        key.from[k] = arma::uword(from[k]);
        key.to[k] = arma::uword(to[k]);
    }
    return key;
}

}  // namespace jov
