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
#include <memory>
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

// One unit's undirected node weights: its choose(n_codes, 2) line weights
// x in, followed by room for three more doubles that are read and dropped;
// its n_codes scaled node weights w out, followed by zeros up to
// padded_codes(n_codes). Connection a < b is column b(b-1)/2 + a, so code
// b's connections are one run of b columns and code a's are entry a of each
// later run; entries a..a+3 of a run are four codes' side by side. Each
// step reads four entries of a run once, for two sums: the run's own (code
// b's) and those of the block of four codes a..a+3. Lanes past the end of a
// run are cleared, so that every step takes four lanes. Each weight is
// halved before it is added, so that no sum overflows where the halves do
// not; the row is scaled by the reciprocal of its divisor. With `Blocks`
// (padded_codes(n_codes) / 4) known when compiled, the sums stay in
// registers; with 0, they are kept in `scratch` (2 * blocks vectors).
template <int Blocks>
JOV_ALWAYS_INLINE void undirected_unit_weights(const double* x, arma::uword n_codes, double* w,
                                               Lanes* scratch) {
    const arma::uword blocks = Blocks > 0 ? arma::uword(Blocks) : padded_codes(n_codes) / 4;
    Lanes kept[Blocks > 0 ? 2 * Blocks : 1];
    // Block j's sums of the later runs' entries, and of the four runs of
    // codes 4j..4j+3 (lane i: code 4j+i's own).
    Lanes* const sums = Blocks > 0 ? kept : scratch;
    Lanes* const own = sums + blocks;
    for (arma::uword j = 0; j < blocks; ++j)
        sums[j] = Lanes{};
#pragma GCC unroll 8
    for (arma::uword jb = 0; jb < blocks; ++jb) {
        Lanes runs[4];
        for (arma::uword i = 0; i < 4; ++i) {
            const arma::uword b = 4 * jb + i;
            runs[i] = Lanes{};
            if (b == 0 || b >= n_codes)
                continue;
            const double* run = x + b * (b - 1) / 2;
#pragma GCC unroll 8
            for (arma::uword j = 0; j < jb; ++j) {
                const Lanes v = lanes_at(run + 4 * j);
                sums[j] += 0.5 * v;
                runs[i] += 0.5 * v;
            }
            // The run's last i entries, codes 4jb..b-1.
            if (i > 0) {
                Lanes part = 0.5 * lanes_at(run + 4 * jb);
                keep_first_lanes(part, i);
                sums[jb] += part;
                runs[i] += part;
            }
        }
        lane_sums(runs, own[jb]);
    }
    double total = 0.0;
    for (arma::uword j = 0; j < blocks; ++j) {
        sums[j] += own[j];
        for (arma::uword i = 0; i < 4; ++i)
            if (4 * j + i < n_codes)
                total += std::abs(sums[j][i]);
    }
    const double scale = 1.0 / row_divisor(total);
    for (arma::uword j = 0; j < blocks; ++j) {
        Lanes scaled = sums[j] * scale;
        if (j + 1 == blocks)
            keep_first_lanes(scaled, n_codes - 4 * j);
        lanes_at(w + 4 * j) = scaled;
    }
}

// Blocks of four codes up to which undirected_unit_weights is compiled for
// each count, its sums in registers (32 codes).
constexpr int most_register_blocks = 8;

// undirected_unit_weights of unit_group units at once: unit g's line
// weights x[g] in, its node weights w[g] out. Always inlined, so that it is
// compiled for each variant of its callers.
template <int Blocks = 1>
JOV_ALWAYS_INLINE void undirected_group_weights(const double* const* x, arma::uword n_codes,
                                                double* const* w) {
    const arma::uword blocks = padded_codes(n_codes) / 4;
    if constexpr (Blocks <= most_register_blocks) {
        if (blocks != arma::uword(Blocks))
            return undirected_group_weights<Blocks + 1>(x, n_codes, w);
        for (arma::uword g = 0; g < unit_group; ++g)
            undirected_unit_weights<Blocks>(x[g], n_codes, w[g], nullptr);
    } else {
        if (blocks == 0)
            return;
        const std::unique_ptr<Lanes[]> scratch(new Lanes[2 * blocks]);
        for (arma::uword g = 0; g < unit_group; ++g)
            undirected_unit_weights<0>(x[g], n_codes, w[g], scratch.get());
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
