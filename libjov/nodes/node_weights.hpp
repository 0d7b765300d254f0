// Node weights: one row per unit, one column per code, built from the
// units' line weights and scaled so that each row's absolute values sum to
// one (or divided by the row floor when they sum to less).
//
// The node-placement kernels take line weights transposed, one column per
// unit and one row per connection (`line_weights_t`): that is how a C-order
// units x connections array lies in memory, so a caller copies it as it is
// instead of transposing the largest input. Node weights, centroids and
// points are one row per unit as usual.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "libjov/layout/connection_layout.hpp"
#include "libjov/nodes/lanes.hpp"
#include "libjov/records.hpp"

namespace jov {

// Smallest divisor used when a row of node weights is scaled.
constexpr double row_floor = 1e-4;

// Connections in the undirected layout without diagonal; each counts half
// toward each of its two codes.
arma::mat undirected_node_weights(const arma::mat& line_weights_t);

// What a row of node weights is divided by: the larger of its absolute sum
// and the row floor (a NaN in the row makes the sum, and so the row, NaN).
inline double row_divisor(double total) {
    return total < row_floor ? row_floor : total;
}

// Units taken together by undirected_group_weights.
constexpr arma::uword unit_group = 4;

// Codes rounded up to whole lanes: the length of a row of node weights that
// undirected_group_weights writes.
inline arma::uword padded_codes(arma::uword n_codes) {
    return (n_codes + 3) / 4 * 4;
}

// Rows of undirected node weights of unit_group units at once: unit g's
// choose(n_codes, 2) line weights x[g] in, followed by room for three more
// doubles that are read and dropped; its n_codes scaled node weights w[g]
// out, followed by zeros up to padded_codes(n_codes). Connection a < b is
// column b(b-1)/2 + a, so code b's connections are one run of b columns and
// code a's are entry a of each later run; entries a..a+3 of a run are four
// codes' side by side. Lanes past the end of a run are cleared, so that
// every step takes four lanes. The units share every loop, so its branches
// cost a quarter each. Each weight is halved before it is added, so that no
// sum overflows where the halves do not; a row is scaled by the reciprocal
// of its divisor. Always inlined, so that it is compiled for each variant of
// its callers.
JOV_ALWAYS_INLINE void undirected_group_weights(const double* const* x, arma::uword n_codes,
                                                double* const* w) {
    constexpr arma::uword G = unit_group;
    // Entries a..a+3 of the later runs: runs a+1..a+3 hold only the first
    // one, two or three of them, every run after that all four. Code n-1 is
    // in no later run.
    for (arma::uword a = 0; a < n_codes; a += 4) {
        Lanes sums[G];
        for (arma::uword g = 0; g < G; ++g)
            sums[g] = Lanes{};
        arma::uword b = a + 1;
        for (; b < a + 4 && b < n_codes; ++b)
            for (arma::uword g = 0; g < G; ++g) {
                Lanes part = 0.5 * lanes_at(x[g] + b * (b - 1) / 2 + a);
                keep_first_lanes(part, b - a);
                sums[g] += part;
            }
        for (; b < n_codes; ++b)
            for (arma::uword g = 0; g < G; ++g)
                sums[g] += 0.5 * lanes_at(x[g] + b * (b - 1) / 2 + a);
        for (arma::uword g = 0; g < G; ++g)
            lanes_at(w[g] + a) = sums[g];
    }
    // Each code's own run, four entries at a time.
    for (arma::uword b = 1; b < n_codes; ++b) {
        const double* run[G];
        for (arma::uword g = 0; g < G; ++g)
            run[g] = x[g] + b * (b - 1) / 2;
        Lanes sums[G];
        for (arma::uword g = 0; g < G; ++g)
            sums[g] = Lanes{};
        arma::uword a = 0;
        for (; a + 4 <= b; a += 4)
            for (arma::uword g = 0; g < G; ++g)
                sums[g] += 0.5 * lanes_at(run[g] + a);
        if (a < b)
            for (arma::uword g = 0; g < G; ++g) {
                Lanes part = 0.5 * lanes_at(run[g] + a);
                keep_first_lanes(part, b - a);
                sums[g] += part;
            }
        for (arma::uword g = 0; g < G; ++g)
            w[g][b] += lane_sum(sums[g]);
    }
    for (arma::uword g = 0; g < G; ++g) {
        double total = 0.0;
        for (arma::uword k = 0; k < n_codes; ++k)
            total += std::abs(w[g][k]);
        const double scale = 1.0 / row_divisor(total);
        for (arma::uword k = 0; k < n_codes; ++k)
            w[g][k] *= scale;
    }
}

// The line weights of units u0.. (a group; a short last group repeats its
// last unit) as undirected_group_weights reads them, into x. Units with
// fewer than three doubles after them in the matrix (the last one, or more
// when a unit has fewer than three connections) are read from a copy of the
// last three units in `tail`, which has room after it.
inline void group_line_weights(const arma::mat& line_weights_t, arma::uword u0,
                               std::vector<double>& tail, const double** x) {
    const arma::uword units = line_weights_t.n_cols, columns = line_weights_t.n_rows;
    const arma::uword copied = std::min<arma::uword>(units, 3), first = units - copied;
    for (arma::uword g = 0; g < unit_group; ++g) {
        const arma::uword u = std::min(u0 + g, units - 1);
        if (u < first) {
            x[g] = line_weights_t.colptr(u);
            continue;
        }
        if (tail.empty()) {
            tail.assign(copied * columns + 4, 0.0);
            std::copy(line_weights_t.colptr(first), line_weights_t.colptr(first) + copied * columns,
                      tail.begin());
        }
        x[g] = tail.data() + (u - first) * columns;
    }
}

// Connections in the directed layout (connection j*n + i is ground i ->
// response j); each counts fully toward both codes, a self-connection
// `self_weight` times toward its one code.
arma::mat directed_node_weights(const arma::mat& line_weights_t, double self_weight);

// Connection k counts toward codes key.from[k] and key.to[k], a
// self-connection `self_weight` times.
arma::mat node_weights_by_key(const arma::mat& line_weights_t, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight);

}  // namespace jov
