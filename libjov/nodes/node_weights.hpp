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

#include <cmath>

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

// Rows of undirected node weights of unit_group units at once: unit g's
// choose(n_codes, 2) line weights x[g] in, its n_codes scaled node weights
// w[g] out. Connection a < b is column b(b-1)/2 + a, so code b's
// connections are one run of b columns and code a's are entry a of each
// later run; entries a..a+3 of a run are four codes' side by side. The units
// share every loop, so its branches cost a quarter each. Each weight is
// halved before it is added, so that no sum overflows where the halves do
// not; a row is scaled by the reciprocal of its divisor. Inline so that it
// is compiled for the wide clones of its callers.
inline void undirected_group_weights(const double* const* x, arma::uword n_codes,
                                     double* const* w) {
    constexpr arma::uword G = unit_group;
    // Each code's own run.
    for (arma::uword b = 0; b < n_codes; ++b) {
        const arma::uword run = b * (b - 1) / 2;
        Lanes sums[G];
        for (arma::uword g = 0; g < G; ++g)
            sums[g] = Lanes{};
        arma::uword a = 0;
        for (; a + 4 <= b; a += 4)
            for (arma::uword g = 0; g < G; ++g)
                sums[g] += 0.5 * lanes_at(x[g] + run + a);
        double sum[G];
        for (arma::uword g = 0; g < G; ++g)
            sum[g] = lane_sum(sums[g]);
        for (; a < b; ++a)
            for (arma::uword g = 0; g < G; ++g)
                sum[g] += 0.5 * x[g][run + a];
        for (arma::uword g = 0; g < G; ++g)
            w[g][b] = sum[g];
    }
    // Entries a..a+3 of the later runs: runs a+1..a+3 hold only the first
    // one, two or three of them, every run after that all four.
    for (arma::uword a = 0; a + 1 < n_codes; a += 4) {
        for (arma::uword b = a + 1; b < a + 4 && b < n_codes; ++b)
            for (arma::uword j = a; j < b; ++j)
                for (arma::uword g = 0; g < G; ++g)
                    w[g][j] += 0.5 * x[g][b * (b - 1) / 2 + j];
        if (a + 4 < n_codes) {
            Lanes sums[G];
            for (arma::uword g = 0; g < G; ++g)
                sums[g] = Lanes{};
            for (arma::uword b = a + 4; b < n_codes; ++b)
                for (arma::uword g = 0; g < G; ++g)
                    sums[g] += 0.5 * lanes_at(x[g] + b * (b - 1) / 2 + a);
            for (arma::uword g = 0; g < G; ++g)
                for (arma::uword j = 0; j < 4; ++j)
                    w[g][a + j] += sums[g][j];
        }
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

// Connections in the directed layout (connection j*n + i is ground i ->
// response j); each counts fully toward both codes, a self-connection
// `self_weight` times toward its one code.
arma::mat directed_node_weights(const arma::mat& line_weights_t, double self_weight);

// Connection k counts toward codes key.from[k] and key.to[k], a
// self-connection `self_weight` times.
arma::mat node_weights_by_key(const arma::mat& line_weights_t, const ConnectionKey& key,
                              arma::sword n_codes, double self_weight);

}  // namespace jov
