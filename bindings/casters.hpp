// The binding library's casters for the parameter types of arrays.hpp: arrays
// in the other byte order, and sequences read from a snapshot.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <utility>

#include "bindings/arrays.hpp"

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
