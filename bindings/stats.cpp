// Bindings of the model statistics.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "bindings/functions.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/stats/ccd_window.hpp"
#include "libjov/stats/correlation.hpp"

namespace jov_py {

namespace {

// The most idle cores that one ccd_window call takes for its blocks of
// conversations.
constexpr int kMostCcdHelpers = 7;

std::string text_of(nb::handle object) {
    PyObject* text = PyObject_Str(object.ptr());
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text).c_str();
}

// "a 1-dimensional array of float64" for an array, the type's name otherwise.
std::string described(nb::handle object) {
    if (nb::hasattr(object, "ndim") && nb::hasattr(object, "dtype"))
        return "a " + text_of(object.attr("ndim")) + "-dimensional array of " +
               text_of(object.attr("dtype"));
    return nb::type_name(object.type()).c_str();
}

}  // namespace

OutMatrix jov_correlation(const InMatrix& points, const InMatrix& centroids, double conf_level) {
    arma::mat P = matrix_from_array(points);
    arma::mat C = matrix_from_array(centroids);
    return array_from_matrix(
        call_kernel([&] { return jov::point_centroid_correlation(P, C, conf_level); }));
}

nb::dict ccd_window(nb::list conversations, int max_window, int min_overlap) {
    // Each element converts as a matrix argument would; one that cannot is
    // named, with its position. The list is read by index, so a conversion
    // that changes it cannot invalidate an iterator.
    std::vector<InMatrix> arrays;
    arrays.reserve(conversations.size());
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        nb::object element = conversations[i];
        InMatrix array;
        if (!nb::try_cast<InMatrix>(element, array))
            throw std::runtime_error("ccd_window: conversations[" + std::to_string(i) +
                                     "] must be a two-dimensional array of numbers, not " +
                                     described(element));
        arrays.push_back(std::move(array));
    }
    // Turn-major, as the kernel reads them (it makes centred copies of its
    // own): C-order arrays read in place.
    std::vector<arma::mat> matrices;
    matrices.reserve(arrays.size());
    for (const InMatrix& array : arrays) {
        jov::check_matrix_size(array.shape(0), array.shape(1));
        matrices.push_back(transposed_view_of_array(array));
    }
    // The conversations' blocks are shared with idle cores, if any, as many
    // as the call can use.
    jov::CcdWindowResult result = call_kernel([&] {
        const int wanted = jov::ccd_window_threads(matrices, max_window, min_overlap) - 1;
        const int threads = 1 + borrow_idle_cores(std::min(wanted, kMostCcdHelpers));
        return jov::ccd_window(matrices, max_window, min_overlap, threads);
    });
    nb::dict dict;
    dict["window_size"] = result.window_size;
    dict["peak_lag"] = result.peak_lag;
    dict["lag"] = array_from_vector(result.lag);
    dict["frob"] = array_from_vector(result.frob);
    dict["frob_sq_unbiased"] = array_from_vector(result.frob_sq_unbiased);
    dict["frob_unbiased_signed"] = array_from_vector(result.frob_unbiased_signed);
    dict["total_weight"] = array_from_vector(result.total_weight);
    return dict;
}

}  // namespace jov_py
