#include "libjov/nodes/node_positions.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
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

// Writes the node weights of `line_weights_t` into `weights_t` (n_codes x
// units, one column per unit), and W^T W into `normal` and W^T T of the
// first num_dims point rows of `points_t` (one column per unit) into `rhs`.
// Returns whether every node weight is finite. Rows are padded to whole
// lanes with zeros, and the zero rows that fill a short last group add
// nothing. Only the upper triangle of W^T W is summed; the lower is its
// mirror, as the solver expects.
struct OnePassNormalEquations : VectorKernel {
    template <Isa>
    JOV_ALWAYS_INLINE static bool run(const arma::mat& line_weights_t, const arma::mat& points_t,
                                      arma::uword n_codes, arma::uword num_dims,
                                      arma::mat& weights_t, arma::mat& normal, arma::mat& rhs) {
        constexpr arma::uword G = unit_group;
        const arma::uword units = line_weights_t.n_cols;
        const arma::uword np = padded_codes(n_codes), dp = (num_dims + 3) / 4 * 4;
        std::vector<double> rows(G * np, 0.0), targets(G * dp, 0.0), gram(np * np, 0.0),
            cross(np * dp, 0.0), tail;
        double* w[G];
        const double* x[G];
        for (arma::uword g = 0; g < G; ++g)
            w[g] = rows.data() + g * np;
        // The sums of each stretch of 16 groups are added into the totals apart,
        // which keeps their rounding error near that of the library's blocked
        // products instead of growing with the number of units.
        std::vector<double> gram_total(np * np, 0.0), cross_total(np * dp, 0.0);
        const auto add_stretch = [&] {
            for (arma::uword i = 0; i < gram.size(); ++i)
                gram_total[i] += gram[i];
            for (arma::uword i = 0; i < cross.size(); ++i)
                cross_total[i] += cross[i];
            std::fill(gram.begin(), gram.end(), 0.0);
            std::fill(cross.begin(), cross.end(), 0.0);
        };
        Lanes finite = Lanes{};
        for (arma::uword u0 = 0; u0 < units; u0 += G) {
            if (u0 % (16 * G) == 0) {
                poll_cancel();
                add_stretch();
            }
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
                    Lanes sum = lanes_at(gram.data() + k * np + c);
                    for (arma::uword g = 0; g < G; ++g)
                        sum += wk[g] * lanes_at(w[g] + c);
                    lanes_at(gram.data() + k * np + c) = sum;
                }
                for (arma::uword c = 0; c < dp; c += 4) {
                    Lanes sum = lanes_at(cross.data() + k * dp + c);
                    for (arma::uword g = 0; g < G; ++g)
                        sum += wk[g] * lanes_at(targets.data() + g * dp + c);
                    lanes_at(cross.data() + k * dp + c) = sum;
                }
            }
        }
        add_stretch();
        normal.set_size(n_codes, n_codes);
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword m = k; m < n_codes; ++m)
                normal.at(k, m) = normal.at(m, k) = gram_total[k * np + m];
        rhs.set_size(n_codes, num_dims);
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword d = 0; d < num_dims; ++d)
                rhs.at(k, d) = cross_total[k * dp + d];
        return lane_sum(finite) == 0.0;
    }
};

// (weights * nodes)^T into `centroids_t` (num_dims x units), from
// `weights_t` (n_codes x units): each unit's centroid, four dimensions side
// by side, adds its terms in code order.
struct CentroidsByUnit : VectorKernel {
    template <Isa>
    JOV_ALWAYS_INLINE static void run(const arma::mat& weights_t, const arma::mat& nodes,
                                      arma::mat& centroids_t) {
        const arma::uword n_codes = weights_t.n_rows, dims = nodes.n_cols;
        const arma::uword dp = (dims + 3) / 4 * 4;
        // Node k's coordinates, padded with zeros to whole lanes.
        std::vector<double> rows(n_codes * dp, 0.0), sums(dp);
        for (arma::uword k = 0; k < n_codes; ++k)
            for (arma::uword d = 0; d < dims; ++d)
                rows[k * dp + d] = nodes.at(k, d);
        for (arma::uword u = 0; u < weights_t.n_cols; ++u) {
            const double* w = weights_t.colptr(u);
            arma::uword c = 0;
            // Eight dimensions a step, in two sums that stay in registers.
            for (; c + 8 <= dp; c += 8) {
                Lanes low = Lanes{}, high = Lanes{};
                for (arma::uword k = 0; k < n_codes; ++k) {
                    low += w[k] * lanes_at(rows.data() + k * dp + c);
                    high += w[k] * lanes_at(rows.data() + k * dp + c + 4);
                }
                lanes_at(sums.data() + c) = low;
                lanes_at(sums.data() + c + 4) = high;
            }
            if (c < dp) {
                Lanes sum = Lanes{};
                for (arma::uword k = 0; k < n_codes; ++k)
                    sum += w[k] * lanes_at(rows.data() + k * dp + c);
                lanes_at(sums.data() + c) = sum;
            }
            std::copy(sums.data(), sums.data() + dims, centroids_t.colptr(u));
        }
    }
};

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
                                           const arma::mat& points_t, int num_dims) {
    const char* const caller = "node_positions";
    const arma::uword units = line_weights_t.n_cols, dims = arma::uword(num_dims);
    const arma::uword n_codes = one_pass_code_count(line_weights_t.n_rows);
    // The one pass takes the usual fit; every other case, and every error,
    // goes the general way, through node_positions.
    if (n_codes > 0 && units > 0 && num_dims > 0 && points_t.n_cols == units &&
        dims <= points_t.n_rows) {
        NodePositionsByUnit result;
        result.weights_t = unit_columns(n_codes, units);
        arma::mat weights_t = result.weights_t.view(), normal, rhs;
        const bool finite = isa_dispatch<OnePassNormalEquations>(line_weights_t, points_t, n_codes,
                                                                 dims, weights_t, normal, rhs);
        if (finite && all_finite(points_t)) {
            arma::mat nodes(n_codes, dims, arma::fill::none);
            for (arma::uword d = 0; d < dims; ++d) {
                poll_cancel();
                nodes.col(d) = solve_dimension(normal, rhs.col(d), result.singular);
            }
            result.centroids_t = unit_columns(dims, units);
            arma::mat centroids_t = result.centroids_t.view();
            isa_dispatch<CentroidsByUnit>(weights_t, nodes, centroids_t);
            result.nodes = std::move(nodes);
            return result;
        }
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
