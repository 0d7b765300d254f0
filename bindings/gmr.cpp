// Binding of the generalized means rotation.
#include "bindings/functions.hpp"
#include "libjov/rotation/generalized_means_rotation.hpp"

namespace jov_py {

nb::dict generalized_means_rotation(const InMatrix& V, const InMatrix& x_model,
                                    const InVector& x_target, const IntList& x1_cols,
                                    bool x_categorical, int x_n_groups, const IntList& x_subset,
                                    bool has_y, const InMatrix& y_model, const InVector& y_target,
                                    const IntList& y1_cols, bool y_categorical, int y_n_groups,
                                    int n_lambda, int k_folds, double lasso_eps) {
    // Each Python argument is converted into this struct before call_kernel starts, because the
    // kernel runs with the interpreter lock released and must not touch Python objects.
    jov::GmrArguments args;
    args.x_model = matrix_from_array(x_model);
    args.x_target = vector_from_array(x_target);
    args.x1_cols = index_vector_from_ints(x1_cols);
    args.x_subset = index_vector_from_ints(x_subset);
    // The y_ arguments are converted whatever has_y says, so a caller without a y axis still has
    // to pass arrays and lists that convert, which empty ones are for.
    args.y_model = matrix_from_array(y_model);
    args.y_target = vector_from_array(y_target);
    args.y1_cols = index_vector_from_ints(y1_cols);
    args.x_categorical = x_categorical;
    args.x_n_groups = x_n_groups;
    args.has_y = has_y;
    args.y_categorical = y_categorical;
    args.y_n_groups = y_n_groups;
    args.n_lambda = n_lambda;
    args.k_folds = k_folds;
    args.lasso_eps = lasso_eps;
    arma::mat points = matrix_from_array(V);
    // The lambda can capture points and args by reference because call_kernel runs it before
    // returning; the dict is built afterwards, with the lock held again.
    return rotation_result_to_dict(
        call_kernel([&] { return jov::generalized_means_rotation(points, args); }));
}

}  // namespace jov_py
