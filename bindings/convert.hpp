// Conversions between NumPy arrays and the kernels' matrices, and the
// checks shared by the bindings.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/blas_threads.hpp"
#include "libjov/records.hpp"

namespace jov_py {

namespace nb = nanobind;

// Parameter types. Implicit conversion turns other dtypes, orders and
// non-contiguous arrays into a float64 C-order copy.
using InMatrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using InVector = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
// Sequence parameters (see the casters below).
struct IntList : std::vector<int> {};
struct StrList : std::vector<std::string> {};

// Result types: fresh NumPy arrays owned by a capsule.
using OutMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using OutVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using OutIndex = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

arma::mat matrix_from_array(const InMatrix& array);
// The array's transpose, copied as the array lies in memory: a C-order
// rows x columns array is a column-major columns x rows matrix. The
// node-placement kernels take their line weights so.
arma::mat transposed_matrix_from_array(const InMatrix& array);
// The same copy followed by check_finite(copy, name), made in one pass over
// the data.
arma::mat checked_transposed_matrix_from_array(const InMatrix& array, const char* name);
// The arrays' transposes as transposed_matrix_from_array makes them, all in
// one buffer that `storage` owns (huge-page backed when large), so many
// arrays cost one allocation instead of one each.
using MatrixStorage = std::unique_ptr<double, void (*)(void*)>;
std::vector<arma::mat> transposed_matrices_from_arrays(const std::vector<InMatrix>& arrays,
                                                       MatrixStorage& storage);
arma::vec vector_from_array(const InVector& array);
OutMatrix array_from_matrix(const arma::mat& matrix);
// A new rows x cols array whose row-major buffer `fill` writes in place,
// given as the cols x rows column-major matrix that it is, so the result is
// written once and never copied. Sizes beyond memory fail as the matrix
// library's allocations do.
OutMatrix array_from_rows(std::size_t rows, std::size_t cols,
                          const std::function<void(arma::mat&)>& fill);
OutVector array_from_vector(const arma::vec& vector);
OutIndex index_array_from_vector(const arma::uvec& vector);
nb::list list_from_labels(const std::vector<std::string>& labels);

// Throws std::invalid_argument naming `name` at the first NaN or +-Inf.
void check_finite(const arma::mat& matrix, const char* name);

// 32-bit ints widened with their sign into an index vector, so a negative
// entry becomes a huge index that fails the first bounds check it meets.
arma::uvec index_vector_from_ints(const IntList& values);

nb::dict rotation_result_to_dict(jov::RotationResult&& result);

// Runs one kernel call from a binding. The kernel works on the binding's
// own copies and touches no Python object, so the interpreter lock is
// released while it runs and other Python threads go on meanwhile. The lock
// is taken back before the result, or an exception, leaves this function.
template <typename Kernel>
auto call_kernel(Kernel&& kernel) {
    using Result = std::decay_t<std::invoke_result_t<Kernel&>>;
    static_assert(!std::is_base_of_v<nb::handle, Result>,
                  "a kernel returns C++ values; Python objects are built after the call");
    nb::gil_scoped_release unlocked;
    BlasCallScope blas_threads;
    return kernel();
}

}  // namespace jov_py

namespace nanobind::detail {

// Sequence parameters are converted from a snapshot: a tuple of the
// sequence's items, holding its own references. The binding library's list
// conversion reads a list's item array in place, so an entry whose
// __index__ changes the list would leave it reading freed memory. What is
// accepted is unchanged: any sequence but a str or bytes, every entry
// passing the entry type's own rule.
template <typename List, typename Entry>
struct snapshot_list_caster {
    NB_TYPE_CASTER(List, io_name("collections.abc.Sequence", "list") + const_name("[") +
                             make_caster<Entry>::Name + const_name("]"))

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        PyObject* seq = src.ptr();
        if (PyUnicode_CheckExact(seq) || PyBytes_CheckExact(seq) || !PySequence_Check(seq))
            return false;
        object snapshot = steal(PySequence_Tuple(seq));
        if (!snapshot.is_valid()) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t size = PyTuple_GET_SIZE(snapshot.ptr());
        value.clear();
        value.reserve(size_t(size));
        make_caster<Entry> caster;
        flags = flags_for_local_caster<Entry>(flags);
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!caster.from_python(PyTuple_GET_ITEM(snapshot.ptr(), i), flags, cleanup) ||
                !caster.template can_cast<Entry>())
                return false;
            value.push_back(caster.operator cast_t<Entry>());
        }
        return true;
    }
};

template <>
struct type_caster<jov_py::IntList> : snapshot_list_caster<jov_py::IntList, int> {};
template <>
struct type_caster<jov_py::StrList> : snapshot_list_caster<jov_py::StrList, std::string> {};

}  // namespace nanobind::detail
