// Bindings of the rotations.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/functions.hpp"
#include "libjov/rotation/complete_rotation.hpp"
#include "libjov/rotation/means_rotation.hpp"
#include "libjov/rotation/orthogonal_svd.hpp"
#include "libjov/rotation/svd_rotation.hpp"

namespace jov_py {

// Reads the array through a transposed view, one column per unit, which is why the transposed form
// of the kernel is called. The view must not outlive `points`.
nb::dict jov_svd(const InMatrix& points) {
    const arma::mat P_t = transposed_view_of_array(points);
    return rotation_result_to_dict(
        call_kernel_checking_after(P_t, "points", [&] { return jov::jov_svd_transposed(P_t); }));
}

// The axis is used at the length it has; normalising it is left to the caller.
OutMatrix deflate(const InMatrix& data, const InVector& axis) {
    arma::mat X = matrix_from_array(data);
    arma::vec a = vector_from_array(axis);
    return array_from_matrix(call_kernel([&] { return jov::deflate(X, a); }));
}

nb::dict orthogonal_svd(const InMatrix& data, const InMatrix& weights,
                        const StrList& named_labels) {
    arma::mat X = matrix_from_array(data);
    arma::mat W = matrix_from_array(weights);
    return rotation_result_to_dict(
        call_kernel([&] { return jov::orthogonal_svd(X, W, named_labels); }));
}

nb::dict complete_rotation(const InMatrix& data, const InMatrix& named_axes,
                           const StrList& named_labels) {
    arma::mat X = matrix_from_array(data);
    arma::mat A = matrix_from_array(named_axes);
    return rotation_result_to_dict(
        call_kernel([&] { return jov::complete_rotation(X, A, named_labels); }));
}

// Converts each pair to two index vectors and keeps the list's order, which decides the order of
// the axes.
nb::dict means_rotation(const InMatrix& points, nb::list group_pairs) {
    std::vector<jov::GroupPair> pairs;
    // The length is read again each round, in case reading an element changes the list.
    for (std::size_t i = 0; i < nb::len(group_pairs); ++i) {
        // nb::object holds a reference of its own, so the element stays alive even if the list
        // changes meanwhile; the cast throws for an element that is not a sequence.
        const nb::sequence pair = nb::cast<nb::sequence>(nb::object(group_pairs[i]));
        if (nb::len(pair) != 2)
            throw std::runtime_error("group_pairs[" + std::to_string(i) +
                                     "] must be a length-2 sequence (a, b)");
        arma::uvec a = index_vector_from_sequence(pair[0]);
        arma::uvec b = index_vector_from_sequence(pair[1]);
        pairs.push_back({std::move(a), std::move(b)});
    }
    // The points are converted after the pairs, so a malformed pair is reported before the matrix
    // is copied.
    arma::mat P = matrix_from_array(points);
    return rotation_result_to_dict(call_kernel([&] { return jov::means_rotation(P, pairs); }));
}

}  // namespace jov_py
