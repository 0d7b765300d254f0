#include "libjov/nodes/node_weights.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace jov {

namespace {

// Divides every row by the larger of its absolute sum and the row floor.
// A NaN in a row makes its sum NaN, and the whole row becomes NaN.
void scale_rows(arma::mat& weights) {
    if (weights.n_rows == 0)
        return;
    arma::vec divisor = arma::sum(arma::abs(weights), 1);
    for (double& d : divisor)
        if (d < row_floor)
            d = row_floor;
    weights.each_col() /= divisor;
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

arma::uword undirected_code_count(arma::uword columns, const char* caller) {
    if (columns == 0)
        return 0;
    // The square root gives n to within one; integer arithmetic settles it.
    auto n = arma::uword((1.0 + std::sqrt(1.0 + 8.0 * double(columns))) / 2.0);
    while (n > 1 && n * (n - 1) / 2 > columns)
        --n;
    while (n * (n + 1) / 2 <= columns)
        ++n;
    if (n * (n - 1) / 2 != columns)
        bad_column_count(columns, caller, "choose(n_codes, 2), undirected");
    return n;
}

arma::uword directed_code_count(arma::uword columns, const char* caller) {
    auto n = arma::uword(std::sqrt(double(columns)));
    while (n > 0 && n * n > columns)
        --n;
    while ((n + 1) * (n + 1) <= columns)
        ++n;
    if (n * n != columns)
        bad_column_count(columns, caller, "n_codes\u00b2, directed");
    return n;
}

arma::mat undirected_node_weights(const arma::mat& line_weights) {
    const arma::uword n_codes = undirected_code_count(line_weights.n_cols, "undirected_node_weights");
    arma::mat weights(line_weights.n_rows, n_codes, arma::fill::zeros);
    // Columns run (0,1), (0,2), (1,2), (0,3), ...: pairs a < b by b, then a.
    arma::uword l = 0;
    for (arma::uword b = 1; b < n_codes; ++b)
        for (arma::uword a = 0; a < b; ++a, ++l) {
            weights.col(b) += 0.5 * line_weights.col(l);
            weights.col(a) += 0.5 * line_weights.col(l);
        }
    scale_rows(weights);
    return weights;
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    check_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_codes = directed_code_count(line_weights.n_cols, "directed_node_weights");
    arma::mat weights(line_weights.n_rows, n_codes, arma::fill::zeros);
    // Column k * n_codes + m is ground m -> response k.
    arma::uword l = 0;
    for (arma::uword k = 0; k < n_codes; ++k)
        for (arma::uword m = 0; m < n_codes; ++m, ++l) {
            if (k == m) {
                weights.col(k) += self_weight * line_weights.col(l);
            } else {
                weights.col(k) += line_weights.col(l);
                weights.col(m) += line_weights.col(l);
            }
        }
    scale_rows(weights);
    return weights;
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

    arma::mat weights(line_weights.n_rows, arma::uword(n_codes), arma::fill::zeros);
    for (arma::uword i = 0; i < columns; ++i) {
        const arma::uword f = key.from[i], t = key.to[i];
        if (f == t) {
            weights.col(f) += self_weight * line_weights.col(i);
        } else {
            weights.col(f) += line_weights.col(i);
            weights.col(t) += line_weights.col(i);
        }
    }
    scale_rows(weights);
    return weights;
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
