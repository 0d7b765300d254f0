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
#include "libjov/cancel.hpp"
#include "libjov/nodes/node_positions.hpp"
#include "libjov/records.hpp"

namespace jov_py {

namespace nb = nanobind;

// Array parameters. The kernels only read their own copies, so read-only
// arrays are taken as they are; implicit conversion turns other dtypes,
// orders, non-contiguous and broadcast arrays, and arrays in the other byte
// order (see the caster below), into a float64 C-order copy.
template <int N>
using InArray = nb::ndarray<const double, nb::ndim<N>, nb::c_contig, nb::device::cpu>;
struct InMatrix : InArray<2> {};
struct InVector : InArray<1> {};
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
// The same transpose read in place, without a copy, for a kernel that only
// reads it: a matrix over the array's own buffer (a copy only for an array
// at an address that is no multiple of 8). The array must outlive it. While
// the kernel runs, other Python threads may run too; one that writes into
// the array meanwhile changes what the kernel reads, as it would for a NumPy
// routine that releases the interpreter lock.
arma::mat transposed_view_of_array(const InMatrix& array);
arma::vec vector_from_array(const InVector& array);
OutMatrix array_from_matrix(const arma::mat& matrix);
// A new rows x cols array whose row-major buffer `fill` writes in place,
// given as the cols x rows column-major matrix that it is, so the result is
// written once and never copied. Sizes beyond memory fail as the matrix
// library's allocations do.
OutMatrix array_from_rows(std::size_t rows, std::size_t cols,
                          const std::function<void(arma::mat&)>& fill);
// The array whose rows are the matrix's columns, over the matrix's own
// buffer, which it takes over.
OutMatrix array_from_unit_columns(jov::UnitColumns&& matrix);
// A copy of the array, one column per row of it.
jov::UnitColumns unit_columns_from_array(const InMatrix& array);
OutVector array_from_vector(const arma::vec& vector);
OutIndex index_array_from_vector(const arma::uvec& vector);
nb::list list_from_labels(const std::vector<std::string>& labels);

// Throws std::invalid_argument naming `name` at the first NaN or +-Inf.
void check_finite(const arma::mat& matrix, const char* name);

// The one conversion of an int list parameter into indices. Entries are
// widened with their sign, so a negative entry v becomes 2^64 + v: an index
// at or above 2^63, past every extent, that the first range check meeting it
// refuses with its own message (the key builder's is "key indices must be
// >= 0"; elsewhere it is the library's bounds check).
arma::uvec index_vector_from_ints(const IntList& values);

// An index list inside a list parameter (the groups of means_rotation): any
// sequence, converted from a snapshot of its items, each a non-negative
// integer that fits in 64 bits. Anything else throws nb::cast_error.
arma::uvec index_vector_from_sequence(nb::handle sequence);

nb::dict rotation_result_to_dict(jov::RotationResult&& result);

// Raises the exception that a signal handler left set (KeyboardInterrupt
// if, unexpectedly, none is).
[[noreturn]] void throw_pending_signal_error();

// Notes the interpreter's main thread; called when the module is loaded.
void remember_main_thread();

// The cancellation hook of a kernel call: on the main thread, where Python
// handles signals, it takes the interpreter lock and runs the handlers of
// pending signals (PyErr_CheckSignals). A handler that raises, as the one
// for SIGINT does with KeyboardInterrupt, leaves its exception set for this
// thread and stops the kernel. Elsewhere no hook is needed.
jov::CancelHook signal_hook_for_this_thread();

// Runs one kernel call from a binding. The kernel works on the binding's
// own copies and touches no Python object, so the interpreter lock is
// released while it runs and other Python threads go on meanwhile. The lock
// is taken back before the result, or an exception, leaves this function.
// A signal whose handler raises stops the kernel at its next poll; its
// matrices are freed on the way out and the handler's exception is raised.
template <typename Kernel>
auto call_kernel(Kernel&& kernel) {
    using Result = std::decay_t<std::invoke_result_t<Kernel&>>;
    static_assert(!std::is_base_of_v<nb::handle, Result>,
                  "a kernel returns C++ values; Python objects are built after the call");
    jov::CancelScope scope(signal_hook_for_this_thread());
    try {
        nb::gil_scoped_release unlocked;
        BlasCallScope blas_threads;
        return kernel();
    } catch (const jov::Cancelled&) {
        throw_pending_signal_error();
    } catch (...) {
        // A kernel that turned the cancellation into an error of its own
        // (a check made on the way out): the signal's exception comes first.
        if (PyErr_Occurred())
            throw_pending_signal_error();
        throw;
    }
}

// call_kernel for a kernel that reads a matrix argument as
// transposed_view_of_array gives it, unchecked, and refuses its non-finite
// values itself on the way (the node-placement kernels see them through
// their node weights, jov_svd in its working copy), without a scan of its
// own. The binding's check (check_finite(matrix, name)) runs only when the
// kernel fails: a NaN or +-Inf value then gives the binding's message, as it
// did when the check came first. Another parameter's check that must come
// after the line weights' goes through check_after_line_weights.
template <typename Kernel>
auto call_kernel_checking_after(const arma::mat& matrix, const char* name, Kernel&& kernel) {
    try {
        return call_kernel(std::forward<Kernel>(kernel));
    } catch (const nb::python_error&) {
        throw;
    } catch (...) {
        check_finite(matrix, name);
        throw;
    }
}

// check_finite(matrix, name) after the line weights' check, which runs only
// when `matrix` fails its own.
void check_after_line_weights(const arma::mat& matrix, const char* name,
                              const arma::mat& line_weights, const char* line_weights_name);

}  // namespace jov_py

namespace nanobind::detail {

// Neither DLPack nor the buffer protocol describe a NumPy array in the other
// byte order, so the binding library cannot convert one by itself. When
// conversion is allowed, such an array is first copied into native byte
// order (same dtype, same shape) and that copy converted as usual. Any other
// object is converted, or refused, exactly as by the plain array caster.
template <typename Array, typename Base>
struct input_array_caster {
    using BaseCaster = make_caster<Base>;
    NB_TYPE_CASTER(Array, BaseCaster::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        BaseCaster base;
        if (!base.from_python(src, flags, cleanup)) {
            if (!(flags & uint32_t(cast_flags::convert)))
                return false;
            object native = native_byte_order_copy(src);
            if (!native.is_valid() || !base.from_python(native, flags, cleanup))
                return false;
        }
        static_cast<Base&>(value) = std::move(base.value);
        return true;
    }

    // A native-order copy of a NumPy array whose dtype is not in native byte
    // order, or an invalid handle for anything else.
    static object native_byte_order_copy(handle src) noexcept {
        PyObject* dtype = PyObject_GetAttrString(src.ptr(), "dtype");
        if (!dtype) {
            PyErr_Clear();
            return object();
        }
        object result;
        PyObject* isnative = PyObject_GetAttrString(dtype, "isnative");
        if (isnative && isnative == Py_False && is_numpy_array(src)) {
            PyObject* native = PyObject_CallMethod(dtype, "newbyteorder", "s", "=");
            if (native) {
                result = steal(PyObject_CallMethod(src.ptr(), "astype", "O", native));
                Py_DECREF(native);
            }
        }
        Py_XDECREF(isnative);
        Py_DECREF(dtype);
        if (PyErr_Occurred())
            PyErr_Clear();
        return result;
    }

    // Whether `src` is a numpy.ndarray (of a NumPy already imported).
    static bool is_numpy_array(handle src) noexcept {
        PyObject* name = PyUnicode_FromString("numpy");
        PyObject* numpy = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        PyObject* ndarray = numpy ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
        Py_XDECREF(numpy);
        const int is_array = ndarray ? PyObject_IsInstance(src.ptr(), ndarray) : 0;
        Py_XDECREF(ndarray);
        return is_array == 1;
    }
};

template <>
struct type_caster<jov_py::InMatrix> : input_array_caster<jov_py::InMatrix, jov_py::InArray<2>> {};
template <>
struct type_caster<jov_py::InVector> : input_array_caster<jov_py::InVector, jov_py::InArray<1>> {};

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
