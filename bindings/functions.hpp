// The Python-visible functions, one per row of the module's table. Each
// converts its arguments, calls one kernel and converts the result.
#pragma once

#include "bindings/arrays.hpp"
#include "bindings/casters.hpp"
#include "bindings/runtime.hpp"

namespace jov_py {

// Model statistics
OutMatrix jov_correlation(const InMatrix& points, const InMatrix& centroids, double conf_level);
nb::dict ccd_window(nb::list conversations, int max_window, int min_overlap);

// Node placement
nb::dict node_positions(const InMatrix& adj_mats, const InMatrix& t, int num_dims);
// Shares its conversion, checks and kernel with directed_node_positions_combine_pairs; one boolean
// tells the two apart, so a change to that path reaches both.
nb::dict directed_node_positions(const InMatrix& line_weights, const InMatrix& points, int num_dims,
                                 double self_weight);
nb::dict directed_node_positions_combine_pairs(const InMatrix& line_weights, const InMatrix& points,
                                               int num_dims, double self_weight);
// dim_x and dim_y count columns of nodes from 0, and a negative one is refused with
// std::invalid_argument before an array is converted.
nb::dict move_nodes_to_unit_circle(const InMatrix& line_weights, const InMatrix& nodes, int dim_x,
                                   int dim_y, const std::string& mode, bool directed,
                                   double self_weight);
// from_ and to run in parallel: entry k of each names the two codes that column k of line_weights
// connects. The trailing underscore is part of the Python name too, because `from` is a reserved
// word there and could not be used as a keyword argument.
OutMatrix node_weights_by_key(const InMatrix& line_weights, const IntList& from_, const IntList& to,
                              int n_codes, double self_weight);
nb::dict node_positions_by_key(const InMatrix& line_weights, const InMatrix& points, int num_dims,
                               const IntList& from_, const IntList& to, int n_codes,
                               double self_weight);
OutMatrix node_centroids_by_key(const InMatrix& line_weights, const InMatrix& nodes,
                                const IntList& from_, const IntList& to, double self_weight);
nb::dict move_nodes_to_unit_circle_by_key(const InMatrix& line_weights, const InMatrix& nodes,
                                          int dim_x, int dim_y, const std::string& mode,
                                          const IntList& from_, const IntList& to,
                                          double self_weight);

// Connection layouts and accumulation
nb::tuple undirected_connection_key(int n_codes, bool diagonal);
nb::tuple directed_connection_key(int n_codes);
OutMatrix accumulate_stanza(const InMatrix& codes, int window_back, int window_forward, bool binary,
                            bool ordered);

// Rotations
nb::dict jov_svd(const InMatrix& points);
OutMatrix deflate(const InMatrix& data, const InVector& axis);
nb::dict orthogonal_svd(const InMatrix& data, const InMatrix& weights, const StrList& named_labels);
nb::dict complete_rotation(const InMatrix& data, const InMatrix& named_axes,
                           const StrList& named_labels);
nb::dict means_rotation(const InMatrix& points, nb::list group_pairs);
// The module's table names these parameters by position, so the order here, in the definition and
// in the table must agree. Neighbours of the same type, such as n_lambda and k_folds, can be
// swapped without a compile error; the Python keywords would then set the wrong values. The x_
// group comes first, then has_y and the y_ group, then the Lasso settings.
nb::dict generalized_means_rotation(const InMatrix& V, const InMatrix& x_model,
                                    const InVector& x_target, const IntList& x1_cols,
                                    bool x_categorical, int x_n_groups, const IntList& x_subset,
                                    bool has_y, const InMatrix& y_model, const InVector& y_target,
                                    const IntList& y1_cols, bool y_categorical, int y_n_groups,
                                    int n_lambda, int k_folds, double lasso_eps);

}  // namespace jov_py
