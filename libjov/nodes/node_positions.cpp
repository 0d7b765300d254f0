#include "libjov/nodes/node_positions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/finite.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/nodes/input_checks.hpp"
#include "libjov/nodes/lanes.hpp"
#include "libjov/nodes/node_weights.hpp"
#include "libjov/shared_blocks.hpp"

namespace jov {

namespace {

void check_num_dims(int num_dims, const char* caller) {
    if (num_dims < 0)
        throw std::invalid_argument(std::string(caller) + ": num_dims must be >= 0");
}

// The solution of normal * v = b, told that `normal` is symmetric positive
// (semi)definite (see least_squares_nodes). When the direct solve finds
// `normal` singular, the solution is the minimum-norm least-squares one
// (the library's fallback, asked for apart so that the library prints no
// warning of its own) and `singular` is set; only if that fails too does it
// throw.
arma::vec solve_dimension(const arma::mat& normal, const arma::vec& b, bool& singular) {
    arma::vec x;
    if (arma::solve(
            x, normal, b,
            arma::solve_opts::fast + arma::solve_opts::likely_sympd + arma::solve_opts::no_approx))
        return x;
    singular = true;
    if (!arma::solve(x, normal, b, arma::solve_opts::force_approx))
        throw std::runtime_error("solve(): solution not found");
    return x;
}

// Solves (W^T W) v = W^T t for the first num_dims columns t of `targets`,
// one dimension at a time, and returns the n_codes x num_dims nodes. A
// singular system gives its minimum-norm least-squares solution and sets
// `singular` (solve_dimension).
//
// The products and solves here are small (codes x codes), and the BLAS
// thread pool costs more to wake than they take. So the right-hand sides of
// all dimensions come from one product, which the BLAS keeps on the calling
// thread at these sizes (a product per dimension would go to the pool), and
// the solver is told that W^T W is symmetric positive (semi)definite, which
// it is by construction: it tries the Cholesky solve first, as it does by
// itself from 16 codes up, instead of an LU solve that wakes the pool. A
// singular W^T W fails the Cholesky solve and takes the LU solve and then
// the minimum-norm fallback, as before.
arma::mat least_squares_nodes(const arma::mat& weights, const arma::mat& targets,
                              arma::uword num_dims, bool& singular) {
    check_matrix_size(weights.n_cols, weights.n_cols);
    arma::mat nodes(weights.n_cols, num_dims, arma::fill::zeros);
    // Without codes every system is empty; solving num_dims of them would
    // only cost time.
    if (weights.n_cols == 0)
        return nodes;
    const arma::mat normal = weights.t() * weights;
    // A dimension beyond the targets' columns, or targets of another height,
    // takes a product of its own, which raises the library's error at the
    // dimension where it arises.
    const arma::uword ready =
        targets.n_rows == weights.n_rows ? std::min(num_dims, targets.n_cols) : 0;
    // Without units every right-hand side is zero and every dimension's
    // system the same singular one: one solve serves all.
    if (weights.n_rows == 0 && ready == num_dims && num_dims > 0) {
        const arma::vec x =
            solve_dimension(normal, arma::vec(weights.n_cols, arma::fill::zeros), singular);
        if (x.n_elem == nodes.n_rows && arma::any(x != 0.0))
            nodes.each_col() = x;
        return nodes;
    }
    arma::mat rhs;
    if (ready > 0)
        rhs = weights.t() * targets.head_cols(ready);
    for (arma::uword d = 0; d < num_dims; ++d) {
        poll_cancel_after_call();
        const arma::vec b =
            d < ready ? arma::vec(rhs.col(d)) : arma::vec(weights.t() * targets.col(d));
        nodes.col(d) = solve_dimension(normal, b, singular);
    }
    return nodes;
}

// The undirected fit of node_positions in one pass over the line weights,
// for up to this many codes: each group of units' rows of node weights are
// built, stored and added into W^T W and W^T T while they are at hand, so
// the largest input is read once and the weights are not read back for the
// products. (With more codes the products dominate, and the library's do
// them better.)
constexpr arma::uword one_pass_max_codes = 32;

// The number of codes of `columns` undirected connections, when the one
// pass takes it; 0 otherwise.
arma::uword one_pass_code_count(arma::uword columns) {
    for (arma::uword n = 2; n <= one_pass_max_codes; ++n)
        if (n * (n - 1) / 2 == columns)
            return n;
    return 0;
}

// Units of a stretch of the one pass: the sums of each stretch are added
// into the totals apart, which keeps their rounding error near that of the
// library's blocked products instead of growing with the number of units.
constexpr arma::uword stretch_units = 16 * unit_group;

// Dimensions rounded up to whole lanes, as codes are.
arma::uword padded_dims(arma::uword num_dims) {
    return padded_codes(num_dims);
}

// Doubles of a stretch's sums: W^T W with codes padded to whole lanes, and
// then W^T T with dimensions padded so too.
arma::uword stretch_sums_size(arma::uword n_codes, arma::uword num_dims) {
    return padded_codes(n_codes) * (padded_codes(n_codes) + padded_dims(num_dims));
}

// Writes the node weights of the units of stretches first..last-1 of
// `line_weights_t` into their columns of `weights_t` (n_codes x units, one
// column per unit), copies their points into `points_copy_t`, and hands
// each stretch's sums of W^T W and of W^T T, of the first num_dims point
// rows of `points_t` (one column per unit), to `done(stretch, sums)`
// (stretch_sums_size doubles). Returns whether every node weight and every
// point (of all rows) is finite. Rows are padded to whole lanes with zeros,
// and the zero rows that fill a short last group add nothing. Only the
// upper triangle of W^T W is summed; the lower is its mirror, as the solver
// expects.
struct OnePassStretches : VectorKernel {
    template <Isa, typename Done>
    JOV_ALWAYS_INLINE static bool run(const arma::mat& line_weights_t, const arma::mat& points_t,
                                      arma::uword n_codes, arma::uword num_dims, arma::uword first,
                                      arma::uword last, arma::mat& weights_t,
                                      arma::mat& points_copy_t, Done&& done) {
        constexpr arma::uword G = unit_group;
        const arma::uword units = line_weights_t.n_cols;
        const arma::uword np = padded_codes(n_codes), dp = padded_dims(num_dims);
        std::vector<double> rows(G * np, 0.0), targets(G * dp, 0.0),
            sums(stretch_sums_size(n_codes, num_dims)), tail;
        double* const gram = sums.data();
        double* const cross = gram + np * np;
        double* w[G];
        const double* x[G];
        for (arma::uword g = 0; g < G; ++g)
            w[g] = rows.data() + g * np;
        Lanes finite = Lanes{};
        bool points_finite = true;
        for (arma::uword s = first; s < last; ++s) {
            poll_cancel();
            std::fill(sums.begin(), sums.end(), 0.0);
            const arma::uword end = std::min(units, (s + 1) * stretch_units);
            const arma::uword copied = (end - s * stretch_units) * points_t.n_rows;
            points_finite = copy_all_finite(points_t.colptr(s * stretch_units),
                                            points_copy_t.colptr(s * stretch_units), copied) &&
                            points_finite;
            for (arma::uword u0 = s * stretch_units; u0 < end; u0 += G) {
                const arma::uword len = std::min(G, units - u0);
                group_line_weights(line_weights_t, u0, tail, x);
                undirected_group_weights(x, n_codes, w);
                for (arma::uword g = 0; g < G; ++g) {
                    double* t = targets.data() + g * dp;
                    if (g < len) {
                        std::copy(w[g], w[g] + n_codes, weights_t.colptr(u0 + g));
                        const double* p = points_t.colptr(u0 + g);
                        std::copy(p, p + num_dims, t);
                        for (arma::uword c = 0; c < np; c += 4) {
                            const Lanes v = lanes_at(w[g] + c);
                            finite += v - v;
                        }
                    } else {
                        std::fill(w[g], w[g] + n_codes, 0.0);
                        std::fill(t, t + num_dims, 0.0);
                    }
                }
                for (arma::uword k = 0; k < n_codes; ++k) {
                    Lanes wk[G];
                    for (arma::uword g = 0; g < G; ++g)
                        wk[g] = Lanes{} + w[g][k];
                    for (arma::uword c = k / 4 * 4; c < np; c += 4) {
                        Lanes sum = lanes_at(gram + k * np + c);
                        for (arma::uword g = 0; g < G; ++g)
                            sum += wk[g] * lanes_at(w[g] + c);
                        lanes_at(gram + k * np + c) = sum;
                    }
                    for (arma::uword c = 0; c < dp; c += 4) {
                        Lanes sum = lanes_at(cross + k * dp + c);
                        for (arma::uword g = 0; g < G; ++g)
                            sum += wk[g] * lanes_at(targets.data() + g * dp + c);
                        lanes_at(cross + k * dp + c) = sum;
                    }
                }
            }
            done(s, static_cast<const double*>(gram));
        }
        return lane_sum(finite) == 0.0 && points_finite;
    }
};

// The fewest multiply-adds of the one pass for each thread of a call (about
// 0.03 ms of one core's work): starting a thread costs some microseconds of
// the caller's time, and more until the thread runs.
constexpr double pass_work_per_thread = double(1 << 18);
// The most threads of one pass, the caller's included.
constexpr arma::uword most_pass_threads = 8;
// Stretches of the one pass, and units of the centroids, per block that a
// thread takes at a time.
constexpr arma::uword stretches_per_block = 4;
constexpr arma::uword centroid_block_units = 512;

arma::uword blocks_of(arma::uword count, arma::uword per_block) {
    return (count + per_block - 1) / per_block;
}

// (weights * nodes)^T into columns first..last-1 of `centroids_t` (num_dims
// x units), from those of `weights_t` (n_codes x units): each unit's
// centroid, four dimensions side by side, adds its terms in code order.
// Four units are taken at a time, so that their sums run side by side
// rather than one after another.
struct CentroidsByUnit : VectorKernel {
    template <Isa>
    JOV_ALWAYS_INLINE static void run(const arma::mat& weights_t, const arma::mat& nodes,
                                      arma::uword first, arma::uword last, arma::mat& centroids_t) {
        constexpr arma::uword G = unit_group;
        const arma::uword n_codes = weights_t.n_rows, dims = nodes.n_cols;
        const arma::uword dp = padded_dims(dims);
        // Node k's coordinates, padded with zeros to whole lanes.
        std::vector<double> rows(n_codes * dp, 0.0), sums(G * dp);
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword d = 0; d < dims; ++d)
                rows[k * dp + d] = nodes.at(k, d);
        for (arma::uword u0 = first; u0 < last; u0 += G) {
            const arma::uword len = std::min(G, last - u0);
            // A short last group repeats its last unit; the repeats are dropped.
            const double* w[G];
            for (arma::uword g = 0; g < G; ++g)
                w[g] = weights_t.colptr(u0 + std::min(g, len - 1));
            arma::uword c = 0;
            // Eight dimensions a step, in two sums a unit that stay in registers.
            for (; c + 8 <= dp; c += 8) {
                Lanes low[G], high[G];
                for (arma::uword g = 0; g < G; ++g)
                    low[g] = high[g] = Lanes{};
                for (arma::uword k = 0; k < n_codes; ++k) {
                    const Lanes r_low = lanes_at(rows.data() + k * dp + c);
                    const Lanes r_high = lanes_at(rows.data() + k * dp + c + 4);
                    for (arma::uword g = 0; g < G; ++g) {
                        low[g] += w[g][k] * r_low;
                        high[g] += w[g][k] * r_high;
                    }
                }
                for (arma::uword g = 0; g < G; ++g) {
                    lanes_at(sums.data() + g * dp + c) = low[g];
                    lanes_at(sums.data() + g * dp + c + 4) = high[g];
                }
            }
            if (c < dp) {
                Lanes sum[G];
                for (arma::uword g = 0; g < G; ++g)
                    sum[g] = Lanes{};
                for (arma::uword k = 0; k < n_codes; ++k) {
                    const Lanes r = lanes_at(rows.data() + k * dp + c);
                    for (arma::uword g = 0; g < G; ++g)
                        sum[g] += w[g][k] * r;
                }
                for (arma::uword g = 0; g < G; ++g)
                    lanes_at(sums.data() + g * dp + c) = sum[g];
            }
            for (arma::uword g = 0; g < len; ++g)
                std::copy(sums.data() + g * dp, sums.data() + g * dp + dims,
                          centroids_t.colptr(u0 + g));
        }
    }
};

// The fit of the one pass into `result`, shared by up to `threads` threads:
// the pass over the line weights (OnePassStretches), then on the caller's
// thread the normal equations and their solution, then the centroids.
// Each stretch's sums are added into the totals in stretch order, so the
// result does not depend on how many threads take part. Returns false,
// with only the weights and the points' copy filled, when a node weight or
// a point is not finite.
bool one_pass_fit(const arma::mat& line_weights_t, const arma::mat& points_t, arma::uword n_codes,
                  arma::uword num_dims, int threads, NodePositionsByUnit& result) {
    const arma::uword units = line_weights_t.n_cols;
    const arma::uword np = padded_codes(n_codes), dp = padded_dims(num_dims);
    const arma::uword size = stretch_sums_size(n_codes, num_dims);
    const arma::uword stretches = blocks_of(units, stretch_units);
    const arma::uword helpers =
        std::min(arma::uword(std::max(threads, 1)),
                 arma::uword(node_positions_threads(line_weights_t, int(num_dims)))) -
        1;
    result.weights_t = unit_columns(n_codes, units);
    result.points_t = unit_columns(points_t.n_rows, units);
    arma::mat weights_t = result.weights_t.view(), points_copy_t = result.points_t.view();
    std::vector<double> totals(size, 0.0);
    const auto add = [&](const double* sums) {
        for (arma::uword i = 0; i < size; ++i)
            totals[i] += sums[i];
    };
    // With helpers, each stretch's sums are kept until all are done, and
    // then added in order; alone, the caller's thread adds them as it goes.
    std::unique_ptr<double[]> kept(helpers > 0 ? new double[stretches * size] : nullptr);
    std::atomic<bool> finite{true};
    const arma::uword per_block = helpers > 0 ? stretches_per_block : stretches;
    const auto pass = [&](std::size_t b, std::size_t) {
        const arma::uword first = b * per_block, last = std::min(stretches, first + per_block);
        const auto done = [&](arma::uword s, const double* sums) {
            if (kept)
                std::copy(sums, sums + size, kept.get() + s * size);
            else
                add(sums);
        };
        if (!isa_dispatch<OnePassStretches>(line_weights_t, points_t, n_codes, num_dims, first,
                                            last, weights_t, points_copy_t, done))
            finite = false;
    };
    arma::mat nodes;
    bool solved = false;
    const auto solve = [&] {
        if (kept)
            for (arma::uword s = 0; s < stretches; ++s)
                add(kept.get() + s * size);
        if (!finite)
            return;
        arma::mat normal(n_codes, n_codes), rhs(n_codes, num_dims);
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword m = k; m < n_codes; ++m)
                normal.at(k, m) = normal.at(m, k) = totals[k * np + m];
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword d = 0; d < num_dims; ++d)
                rhs.at(k, d) = totals[np * np + k * dp + d];
        nodes.set_size(n_codes, num_dims);
        for (arma::uword d = 0; d < num_dims; ++d) {
            poll_cancel();
            nodes.col(d) = solve_dimension(normal, rhs.col(d), result.singular);
        }
        result.centroids_t = unit_columns(num_dims, units);
        solved = true;
    };
    const arma::uword per_centroid_block = helpers > 0 ? centroid_block_units : units;
    const auto centroids = [&](std::size_t b, std::size_t) {
        if (!solved)
            return;
        const arma::uword first = b * per_centroid_block;
        arma::mat centroids_t = result.centroids_t.view();
        isa_dispatch<CentroidsByUnit>(weights_t, nodes, first,
                                      std::min(units, first + per_centroid_block), centroids_t);
    };
    share_blocks(helpers, {{blocks_of(stretches, per_block), pass, solve},
                           {blocks_of(units, per_centroid_block), centroids, {}}});
    if (solved)
        result.nodes = std::move(nodes);
    return solved;
}

}  // namespace

int node_positions_threads(const arma::mat& line_weights_t, int num_dims) {
    const arma::uword n_codes = one_pass_code_count(line_weights_t.n_rows);
    if (n_codes == 0 || num_dims <= 0)
        return 1;
    const arma::uword units = line_weights_t.n_cols, dims = arma::uword(num_dims);
    const arma::uword np = padded_codes(n_codes), dp = padded_dims(dims);
    // The pass's multiply-adds: the node weights and the sums of each unit.
    const double work =
        double(units) * (double(line_weights_t.n_rows) + double(n_codes) * double(np / 2 + dp));
    const double worth =
        std::max(1.0, std::min(double(most_pass_threads), work / pass_work_per_thread));
    const arma::uword blocks = blocks_of(blocks_of(units, stretch_units), stretches_per_block);
    return int(std::max<arma::uword>(1, std::min(arma::uword(worth), blocks)));
}

namespace {

// The transpose of `matrix`. (The library's transpose walks every row, also
// of a matrix without columns: 2^40 rows of nothing would take minutes.)
arma::mat transposed(const arma::mat& matrix) {
    if (matrix.n_elem == 0)
        return arma::mat(matrix.n_cols, matrix.n_rows);
    return matrix.t();
}

NodePositions fitted(arma::mat&& weights, const arma::mat& points, arma::mat&& nodes,
                     bool singular) {
    check_matrix_size(weights.n_rows, nodes.n_cols);
    NodePositions result;
    result.singular = singular;
    result.centroids = weights * nodes;
    result.nodes = std::move(nodes);
    result.weights = std::move(weights);
    result.points = points;
    return result;
}

NodePositions fit(arma::mat&& weights, const arma::mat& points, int num_dims, const char* caller) {
    check_num_dims(num_dims, caller);
    bool singular = false;
    arma::mat nodes = least_squares_nodes(weights, points, arma::uword(num_dims), singular);
    return fitted(std::move(weights), points, std::move(nodes), singular);
}

}  // namespace

NodePositions node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                             int num_dims) {
    const char* const caller = "node_positions";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        // A column count that fits no number of codes is refused here, by name.
        undirected_code_count(line_weights_t.n_rows, caller);
        return undirected_node_weights(line_weights_t);
    });
    return fit(std::move(weights), points, num_dims, caller);
}

UnitColumns unit_columns(arma::uword rows, arma::uword units) {
    check_matrix_size(rows, units);
    const arma::uword count = rows * units;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double))
        throw std::logic_error("arma::memory::acquire(): requested size is too large");
    UnitColumns matrix;
    matrix.buffer.reset(
        static_cast<double*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(double))));
    if (!matrix.buffer)
        throw std::bad_alloc();
    matrix.rows = rows;
    matrix.units = units;
    return matrix;
}

namespace {

// A result's per-unit matrix, one column per unit.
UnitColumns by_unit(const arma::mat& matrix) {
    UnitColumns out = unit_columns(matrix.n_cols, matrix.n_rows);
    // (See transposed.)
    if (matrix.n_elem) {
        arma::mat view = out.view();
        view = matrix.t();
    }
    return out;
}

}  // namespace

arma::mat UnitColumns::view() const {
    return arma::mat(buffer.get(), rows, units, false, true);
}

NodePositionsByUnit node_positions_by_unit(const arma::mat& line_weights_t,
                                           const arma::mat& points_t, int num_dims, int threads) {
    const char* const caller = "node_positions";
    const arma::uword units = line_weights_t.n_cols, dims = arma::uword(num_dims);
    const arma::uword n_codes = one_pass_code_count(line_weights_t.n_rows);
    // The one pass takes the usual fit; every other case, and every error,
    // goes the general way, through node_positions.
    if (n_codes > 0 && units > 0 && num_dims > 0 && points_t.n_cols == units &&
        dims <= points_t.n_rows) {
        NodePositionsByUnit result;
        if (one_pass_fit(line_weights_t, points_t, n_codes, dims, threads, result))
            return result;
        // Non-finite inputs are refused; finite line weights whose sums
        // overflow are fitted the general way.
        check_inputs_finite(line_weights_t, points_t, caller);
    }
    const NodePositions fit = node_positions(line_weights_t, transposed(points_t), num_dims);
    NodePositionsByUnit result;
    result.nodes = fit.nodes;
    result.singular = fit.singular;
    result.weights_t = by_unit(fit.weights);
    result.centroids_t = by_unit(fit.centroids);
    result.points_t = unit_columns(points_t.n_rows, points_t.n_cols);
    if (points_t.n_elem)
        std::copy(points_t.begin(), points_t.end(), result.points_t.buffer.get());
    return result;
}

NodePositions directed_node_positions(const arma::mat& line_weights_t, const arma::mat& points,
                                      int num_dims, bool combine_pairs, double self_weight) {
    const char* const caller = "directed_node_positions";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        // A column count that fits no number of codes is refused here, by name.
        directed_code_count(line_weights_t.n_rows, caller);
        return directed_node_weights(line_weights_t, self_weight);
    });
    if (!combine_pairs)
        return fit(std::move(weights), points, num_dims, caller);

    check_num_dims(num_dims, caller);
    // Each pair's two rows are added; an odd last row has no partner and
    // fails the row bounds check, as do points with too few rows.
    const arma::uword rows = line_weights_t.n_cols, pairs = rows / 2;
    check_matrix_size(pairs, arma::uword(num_dims));
    arma::mat pair_weights(pairs, weights.n_cols, arma::fill::zeros);
    arma::mat pair_points(pairs, arma::uword(num_dims), arma::fill::zeros);
    for (arma::uword m = 0; m < rows; m += 2) {
        poll_cancel();
        const arma::uword i = m / 2;
        pair_weights.row(i) = weights.row(m) + weights.row(m + 1);
        pair_points.row(i) = points.row(m) + points.row(m + 1);
    }
    bool singular = false;
    arma::mat nodes =
        least_squares_nodes(pair_weights, pair_points, arma::uword(num_dims), singular);
    return fitted(std::move(weights), points, std::move(nodes), singular);
}

NodePositions node_positions_by_key(const arma::mat& line_weights_t, const arma::mat& points,
                                    int num_dims, const ConnectionKey& key, arma::sword n_codes,
                                    double self_weight) {
    const char* const caller = "node_positions_by_key";
    arma::mat weights = checked_node_weights(line_weights_t, points, caller, [&] {
        return node_weights_by_key(line_weights_t, key, n_codes, self_weight);
    });
    return fit(std::move(weights), points, num_dims, caller);
}

}  // namespace jov
