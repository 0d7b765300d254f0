#include "libjov/nodes/node_weights.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/layout/connection_layout.hpp"
#include "libjov/matrix_size.hpp"

namespace jov {

namespace {

// Node weights from line weights held one column per unit: connection l
// adds `pair_factor` times its weight to codes first[l] and second[l], or
// `self_factor` times to the one code when the two are equal, connections in
// increasing order. Each row of node weights is then divided by the larger
// of its absolute sum and the row floor (a NaN in a row makes its sum NaN
// and the whole row NaN). Units are taken four at a time, each with its own
// sums, so that their additions run side by side; while consecutive
// connections share their first code (as in both standard layouts), that
// code's sums stay in registers. Every sum still takes its terms in the
// order above.
arma::mat spread_and_scale(const arma::mat& line_weights_t, const arma::uvec& first,
                           const arma::uvec& second, arma::uword n_codes, double pair_factor,
                           double self_factor) {
    const arma::uword units = line_weights_t.n_cols, columns = line_weights_t.n_rows;
    check_matrix_size(units, n_codes);
    arma::mat weights(units, n_codes, arma::fill::none);
    // Without codes there is nothing to add or scale, however many units.
    if (n_codes == 0)
        return weights;
    constexpr arma::uword group = 4;
    arma::mat sums(n_codes, group);
    const arma::uword* to_first = first.memptr();
    const arma::uword* to_second = second.memptr();
    for (arma::uword u0 = 0; u0 < units; u0 += group) {
        if (u0 % (16 * group) == 0)  // a step of 64 units, however few the columns
            poll_cancel();
        const arma::uword len = std::min(group, units - u0);
        // A short last group repeats its last unit; the repeats are dropped.
        double* w[group];
        const double* x[group];
        for (arma::uword g = 0; g < group; ++g) {
            w[g] = sums.colptr(g);
            x[g] = line_weights_t.colptr(u0 + std::min(g, len - 1));
        }
        sums.zeros();
        for (arma::uword l = 0; l < columns;) {
            const arma::uword f = to_first[l];
            double run[group];
            for (arma::uword g = 0; g < group; ++g)
                run[g] = w[g][f];
            for (; l < columns && to_first[l] == f; ++l) {
                const arma::uword s = to_second[l];
                if (s == f) {
                    for (arma::uword g = 0; g < group; ++g)
                        run[g] += self_factor * x[g][l];
                } else {
                    for (arma::uword g = 0; g < group; ++g) {
                        const double share = pair_factor * x[g][l];
                        run[g] += share;
                        w[g][s] += share;
                    }
                }
            }
            for (arma::uword g = 0; g < group; ++g)
                w[g][f] = run[g];
        }
        for (arma::uword g = 0; g < len; ++g) {
            double total = 0.0;
            for (arma::uword k = 0; k < n_codes; ++k)
                total += std::abs(w[g][k]);
            const double divisor = row_divisor(total);
            for (arma::uword k = 0; k < n_codes; ++k)
                weights.at(u0 + g, k) = w[g][k] / divisor;
        }
    }
    return weights;
}

// Rows of undirected node weights into `weights` (units x n_codes), a
// group of units at a time; a short last group repeats its last unit, whose
// repeats are dropped.
struct UndirectedRows : VectorKernel {
    template <Isa>
    JOV_ALWAYS_INLINE static void run(const arma::mat& line_weights_t, arma::uword n_codes,
                                      arma::mat& weights) {
        constexpr arma::uword G = unit_group;
        const arma::uword units = line_weights_t.n_cols, np = padded_codes(n_codes);
        std::vector<double> rows(G * np), tail;
        double* w[G];
        const double* x[G];
        for (arma::uword g = 0; g < G; ++g)
            w[g] = rows.data() + g * np;
        for (arma::uword u0 = 0; u0 < units; u0 += G) {
            if (u0 % (16 * G) == 0)
                poll_cancel();
            const arma::uword len = std::min(G, units - u0);
            group_line_weights(line_weights_t, u0, tail, x);
            undirected_group_weights(x, n_codes, w);
            for (arma::uword g = 0; g < len; ++g)
                for (arma::uword k = 0; k < n_codes; ++k)
                    weights.at(u0 + g, k) = w[g][k];
        }
    }
};

void check_self_weight(double self_weight, const char* caller) {
    if (!std::isfinite(self_weight) || self_weight < 0)
        throw std::invalid_argument(std::string(caller) + ": self_weight must be finite and >= 0");
}

}  // namespace

arma::mat undirected_node_weights(const arma::mat& line_weights_t) {
    const arma::uword n_codes =
        undirected_code_count(line_weights_t.n_rows, "undirected_node_weights");
    check_matrix_size(line_weights_t.n_cols, n_codes);
    arma::mat weights(line_weights_t.n_cols, n_codes, arma::fill::none);
    if (n_codes > 0)
        isa_dispatch<UndirectedRows>(line_weights_t, n_codes, weights);
    return weights;
}

arma::mat directed_node_weights(const arma::mat& line_weights_t, double self_weight) {
    check_self_weight(self_weight, "directed_node_weights");
    const arma::uword n_codes = directed_code_count(line_weights_t.n_rows, "directed_node_weights");
    // Each connection counts toward its response code, then its ground code.
    const ConnectionKey key = directed_key_vectors(n_codes);
    return spread_and_scale(line_weights_t, key.to, key.from, n_codes, 1.0, self_weight);
}

arma::mat node_weights_by_key(const arma::mat& line_weights_t, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight) {
    const arma::uword columns = line_weights_t.n_rows;
    if (key.from.n_elem != columns || key.to.n_elem != columns)
        throw std::invalid_argument("node_weights_by_key: the key has " +
                                    std::to_string(key.from.n_elem) +
                                    " columns; line_weights has " + std::to_string(columns));
    if (n_codes < 1 || (columns > 0 && (key.from.max() >= arma::uword(n_codes) ||
                                        key.to.max() >= arma::uword(n_codes))))
        throw std::invalid_argument("node_weights_by_key: key index out of range for n_codes");
    check_self_weight(self_weight, "node_weights_by_key");
    return spread_and_scale(line_weights_t, key.from, key.to, arma::uword(n_codes), 1.0,
                            self_weight);
}

}  // namespace jov
