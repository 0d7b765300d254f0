// Bindings of the rotations.
#include "bindings/functions.hpp"
#include "libjov/rotation/complete_rotation.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov_py {

nb::dict jov_svd(const InMatrix& points) {
    arma::mat P = matrix_from_array(points);
    check_finite(P, "points");
    return rotation_result_to_dict(call_kernel([&] { return jov::jov_svd(P); }));
}

OutMatrix deflate(const InMatrix& data, const InVector& axis) {
    arma::mat X = matrix_from_array(data);
    arma::vec a = vector_from_array(axis);
    return array_from_matrix(call_kernel([&] { return jov::deflate(X, a); }));
}

nb::dict complete_rotation(const InMatrix& data, const InMatrix& named_axes,
                           const StrList& named_labels) {
    arma::mat X = matrix_from_array(data);
    arma::mat A = matrix_from_array(named_axes);
    return rotation_result_to_dict(
        call_kernel([&] { return jov::complete_rotation(X, A, named_labels); }));
}

}  // namespace jov_py
