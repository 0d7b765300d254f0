// Bindings of node placement: node weights, node positions, centroids and
// the unit-circle moves.
#include <stdexcept>

#include "bindings/functions.hpp"
#include "libjov/nodes/centroids.hpp"
#include "libjov/nodes/node_positions.hpp"
#include "libjov/nodes/node_weights.hpp"
#include "libjov/nodes/unit_circle.hpp"

namespace jov_py {

namespace {

// node_positions builds a dict with the same five keys by hand, because its result is stored one
// column per unit. A key added or renamed here has to change there too.
nb::dict node_positions_to_dict(const jov::NodePositions& result) {
    nb::dict dict;
    dict["nodes"] = array_from_matrix(result.nodes);
    dict["centroids"] = array_from_matrix(result.centroids);
    dict["weights"] = array_from_matrix(result.weights);
    dict["points"] = array_from_matrix(result.points);
    dict["singular"] = result.singular;
    return dict;
}

nb::dict moved_nodes_to_dict(const jov::MovedNodes& result) {
    nb::dict dict;
    dict["nodes"] = array_from_matrix(result.nodes);
    dict["centroids"] = array_from_matrix(result.centroids);
    return dict;
}

// Entry k of both lists describes column k of the line weights. The by-key bindings call this
// before call_kernel, so the kernel sees only the finished C++ key.
jov::ConnectionKey key_from_lists(const IntList& from, const IntList& to) {
    return jov::make_connection_key(index_vector_from_ints(from), index_vector_from_ints(to));
}

// Must come before the casts to arma::uword, which is unsigned: -1 would turn into a huge column
// number. Only the lower bound is tested here, and 0 is a valid column.
void check_dimension_indices(int dim_x, int dim_y) {
    if (dim_x < 0 || dim_y < 0)
        throw std::invalid_argument("move_nodes_to_unit_circle: dimension indices must be >= 0");
}

// Common path of both directed bindings. The line weights are turned to one column per unit while
// the points keep one row per unit, so the two matrices reach the kernel in different
// orientations.
nb::dict directed_positions(const InMatrix& line_weights, const InMatrix& points, int num_dims,
                            bool combine_pairs, double self_weight) {
    arma::mat X = checked_transposed_matrix_from_array(line_weights, "line_weights");
    arma::mat T = matrix_from_array(points);
    // Checked before the kernel starts, so a NaN or infinite value is reported under the
    // argument's Python name.
    check_finite(T, "points");
    return node_positions_to_dict(call_kernel(
        [&] { return jov::directed_node_positions(X, T, num_dims, combine_pairs, self_weight); }));
}

}  // namespace

OutMatrix node_weights_by_key(const InMatrix& line_weights, const IntList& from_, const IntList& to,
                              int n_codes, double self_weight) {
    arma::mat X = transposed_matrix_from_array(line_weights);
    const jov::ConnectionKey key = key_from_lists(from_, to);
    return array_from_matrix(
        call_kernel([&] { return jov::node_weights_by_key(X, key, n_codes, self_weight); }));
}

nb::dict node_positions(const InMatrix& adj_mats, const InMatrix& t, int num_dims) {
    // Both inputs are read in place, one column per unit, and the per-unit
    // results come back so: they become the arrays as they are.
    const arma::mat X = transposed_view_of_array(adj_mats);
    // A view shares the memory of the caller's array, so X and T are const and the kernel must
    // only read them. Neither is scanned for non-finite values up front; that scan runs only if
    // the kernel fails.
    const arma::mat T = transposed_view_of_array(t);
    // The pass over the line weights is shared with idle cores, if any.
    jov::NodePositionsByUnit result = call_kernel_checking_after(X, "adj_mats", T, "t", [&] {
        // Has to stay inside the kernel's lambda: cores can be borrowed only while this thread
        // holds its BlasCallScope, and outside one the answer is 0. The call's own slot supplies
        // the leading 1. If the kernel could use 4 threads and 2 cores are idle, 3 are requested,
        // 2 are granted and it runs with 3; if it wants 1, nothing is requested.
        const int threads = 1 + borrow_idle_cores(jov::node_positions_threads(X, num_dims) - 1);
        return jov::node_positions_by_unit(X, T, num_dims, threads);
    });
    nb::dict dict;
    dict["nodes"] = array_from_matrix(result.nodes);
    // Armadillo stores matrices by column, so one column per unit has the same memory order as a
    // row-major array with one row per unit, and no transposition is needed. The move gives the
    // matrix up: result.centroids_t must not be read afterwards, and the same holds for the two
    // below.
    dict["centroids"] = array_from_unit_columns(std::move(result.centroids_t));
    dict["weights"] = array_from_unit_columns(std::move(result.weights_t));
    dict["points"] = array_from_unit_columns(std::move(result.points_t));
    dict["singular"] = result.singular;
    return dict;
}

nb::dict directed_node_positions(const InMatrix& line_weights, const InMatrix& points, int num_dims,
                                 double self_weight) {
    return directed_positions(line_weights, points, num_dims, false, self_weight);
}

nb::dict directed_node_positions_combine_pairs(const InMatrix& line_weights, const InMatrix& points,
                                               int num_dims, double self_weight) {
    // The flag true asks the kernel to combine the paired ground and response rows before it
    // solves; everything else is as in directed_node_positions.
    return directed_positions(line_weights, points, num_dims, true, self_weight);
}

nb::dict node_positions_by_key(const InMatrix& line_weights, const InMatrix& points, int num_dims,
                               const IntList& from_, const IntList& to, int n_codes,
                               double self_weight) {
    arma::mat X = checked_transposed_matrix_from_array(line_weights, "line_weights");
    arma::mat T = matrix_from_array(points);
    check_finite(T, "points");
    // The key is independent of the layout, so n_codes is passed beside it instead of being
    // derived from the number of columns, as a fixed layout would allow.
    const jov::ConnectionKey key = key_from_lists(from_, to);
    return node_positions_to_dict(call_kernel(
        [&] { return jov::node_positions_by_key(X, T, num_dims, key, n_codes, self_weight); }));
}

OutMatrix node_centroids_by_key(const InMatrix& line_weights, const InMatrix& nodes,
                                const IntList& from_, const IntList& to, double self_weight) {
    arma::mat X = transposed_matrix_from_array(line_weights);
    arma::mat N = matrix_from_array(nodes);
    const jov::ConnectionKey key = key_from_lists(from_, to);
    return array_from_matrix(
        call_kernel([&] { return jov::node_centroids_by_key(X, N, key, self_weight); }));
}

nb::dict move_nodes_to_unit_circle(const InMatrix& line_weights, const InMatrix& nodes, int dim_x,
                                   int dim_y, const std::string& mode, bool directed,
                                   double self_weight) {
    // Comes first, so that a negative index fails before the arrays are converted.
    check_dimension_indices(dim_x, dim_y);
    arma::mat X = transposed_matrix_from_array(line_weights);
    arma::mat N = matrix_from_array(nodes);
    // The mode's name is resolved here, ahead of call_kernel, so the kernel receives an enum value
    // and no string.
    const jov::UnitCircleMode how = jov::unit_circle_mode(mode);
    return moved_nodes_to_dict(call_kernel([&] {
        return jov::move_nodes_to_unit_circle(X, N, arma::uword(dim_x), arma::uword(dim_y), how,
                                              directed, self_weight);
    }));
}

nb::dict move_nodes_to_unit_circle_by_key(const InMatrix& line_weights, const InMatrix& nodes,
                                          int dim_x, int dim_y, const std::string& mode,
                                          const IntList& from_, const IntList& to,
                                          double self_weight) {
    check_dimension_indices(dim_x, dim_y);
    arma::mat X = transposed_matrix_from_array(line_weights);
    arma::mat N = matrix_from_array(nodes);
    const jov::UnitCircleMode how = jov::unit_circle_mode(mode);
    const jov::ConnectionKey key = key_from_lists(from_, to);
    // The kernel returns plain matrices, and the dict is made from them only after call_kernel has
    // taken the interpreter lock back.
    return moved_nodes_to_dict(call_kernel([&] {
        return jov::move_nodes_to_unit_circle_by_key(X, N, arma::uword(dim_x), arma::uword(dim_y),
                                                     how, key, self_weight);
    }));
}

}  // namespace jov_py
