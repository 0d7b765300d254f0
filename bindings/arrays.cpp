#include "bindings/arrays.hpp"
#include "libjov/finite.hpp"
#include "libjov/matrix_size.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace jov_py {

namespace {

// A new buffer of `count` elements handed to a capsule that frees it when
// NumPy releases the array.
template <typename T>
std::pair<T*, nb::capsule> owned_buffer(std::size_t count) {
    std::unique_ptr<T[]> buffer(new T[count]);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return {buffer.release(), std::move(owner)};
}

[[noreturn]] void throw_not_finite(const char* name) {
    throw std::invalid_argument(
        std::string(name) +
        " contains NaN or Inf \u2014 filter or impute rows with non-finite values before calling");
}

}  // namespace

arma::mat matrix_from_array(const InMatrix& array) {
    const arma::uword rows = array.shape(0), cols = array.shape(1);
    if (rows == 0 || cols == 0)
        return arma::mat(rows, cols);
    const double* data = array.data();
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) {
        // An array at an address that is no multiple of 8 (one made from a
        // byte buffer, or unpickled) cannot be read as doubles in place; its
        // elements, contiguous in C order, are copied bytewise first.
        arma::mat aligned(cols, rows);
        std::memcpy(aligned.memptr(), data, rows * cols * sizeof(double));
        return aligned.t();
    }
    const std::int64_t s0 = array.stride(0), s1 = array.stride(1);
    if (s1 == 1 && s0 == std::int64_t(cols)) {
        // A C-order buffer read as a cols x rows column-major matrix is the
        // transpose of the array; transposing it back is a blocked copy.
        const arma::mat view(const_cast<double*>(data), cols, rows, false, true);
        return view.t();
    }
    arma::mat matrix(rows, cols);
    for (arma::uword i = 0; i < rows; ++i)
        for (arma::uword j = 0; j < cols; ++j)
            matrix(i, j) = data[std::int64_t(i) * s0 + std::int64_t(j) * s1];
    return matrix;
}

namespace {

// Copies the array's transpose into `matrix` (cols x rows) and, when
// `finite` is given, sets it to whether every element is finite. A C-order
// buffer is the transpose as it lies: it is copied as it is, checked in the
// same pass when a check is asked for; an array at an address that is no
// multiple of 8 is copied bytewise first (its elements are contiguous in C
// order all the same).
void copy_transposed(const InMatrix& array, arma::mat& matrix, bool* finite) {
    const arma::uword rows = array.shape(0), cols = array.shape(1);
    const double* data = array.data();
    const std::int64_t s0 = array.stride(0), s1 = array.stride(1);
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
    const bool c_order = s1 == 1 && s0 == std::int64_t(cols);
    if (finite && aligned && c_order) {
        *finite = jov::copy_all_finite(data, matrix.memptr(), matrix.n_elem);
        return;
    }
    if (!aligned || c_order)
        std::memcpy(matrix.memptr(), data, matrix.n_elem * sizeof(double));
    else
        for (arma::uword i = 0; i < rows; ++i)
            for (arma::uword j = 0; j < cols; ++j)
                matrix(j, i) = data[std::int64_t(i) * s0 + std::int64_t(j) * s1];
    if (finite)
        *finite = jov::all_finite(matrix);
}

}  // namespace

arma::mat transposed_matrix_from_array(const InMatrix& array) {
    arma::mat matrix(array.shape(1), array.shape(0), arma::fill::none);
    if (matrix.n_elem)
        copy_transposed(array, matrix, nullptr);
    return matrix;
}

arma::mat checked_transposed_matrix_from_array(const InMatrix& array, const char* name) {
    arma::mat matrix(array.shape(1), array.shape(0), arma::fill::none);
    bool finite = true;
    if (matrix.n_elem)
        copy_transposed(array, matrix, &finite);
    if (!finite)
        throw_not_finite(name);
    return matrix;
}

arma::mat transposed_view_of_array(const InMatrix& array) {
    const double* data = array.data();
    const bool c_order = array.stride(1) == 1 && array.stride(0) == std::int64_t(array.shape(1));
    if (array.size() == 0 || !c_order ||
        reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0)
        return transposed_matrix_from_array(array);
    // A C-order buffer is the transpose as it lies.
    return arma::mat(const_cast<double*>(data), array.shape(1), array.shape(0), false, true);
}

arma::vec vector_from_array(const InVector& array) {
    arma::vec vector(array.shape(0));
    if (vector.n_elem)
        std::memcpy(vector.memptr(), array.data(), vector.n_elem * sizeof(double));
    return vector;
}

OutMatrix array_from_matrix(const arma::mat& matrix) {
    const std::size_t rows = matrix.n_rows, cols = matrix.n_cols;
    // A count past every index is refused as the allocation it would be.
    if (cols != 0 && rows > std::numeric_limits<std::size_t>::max() / cols)
        throw std::bad_array_new_length();
    auto [buffer, owner] = owned_buffer<double>(rows * cols);
    // The row-major buffer is the transpose of the column-major matrix. (The
    // library's transpose walks every row, also of a matrix without columns.)
    if (matrix.n_elem) {
        arma::mat view(buffer, cols, rows, false, true);
        view = matrix.t();
    }
    return OutMatrix(buffer, {rows, cols}, owner);
}

namespace {

// A buffer of `count` doubles from malloc. Its whole 2 MiB stretches are
// backed by transparent huge pages where the system offers them, so a result
// of hundreds of megabytes is faulted in by some hundred pages instead of
// some hundred thousand. Below the C library's largest mapping threshold
// (32 MiB) the buffer comes from plain malloc, which after the first call
// hands back the memory of the last result freed, already faulted in; a
// larger one starts on a 2 MiB boundary, as it is mapped afresh anyway. The
// stretches at the ends are left to small pages: no memory beyond the buffer.
double* large_buffer(std::size_t count) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    constexpr std::size_t reused = std::size_t(32) << 20;
    const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double);
    void* p = nullptr;
    if (bytes < reused) {
        p = std::malloc(bytes);
    } else if (posix_memalign(&p, huge, bytes) != 0) {
        p = nullptr;
    }
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (bytes >= 2 * huge) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first = (start + huge - 1) / huge * huge;
        const std::uintptr_t last = (start + bytes) / huge * huge;
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return static_cast<double*>(p);
}

}  // namespace

OutMatrix array_from_rows(std::size_t rows, std::size_t cols,
                          const std::function<void(arma::mat&)>& fill) {
    // The matrix library's own size checks, with its messages.
    jov::check_matrix_size(rows, cols);
    const std::size_t count = rows * cols;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double))
        throw std::logic_error("arma::memory::acquire(): requested size is too large");
    std::unique_ptr<double, void (*)(void*)> buffer(large_buffer(count), std::free);
    arma::mat view(buffer.get(), cols, rows, false, true);
    fill(view);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { std::free(p); });
    return OutMatrix(buffer.release(), {rows, cols}, owner);
}

OutMatrix array_from_unit_columns(jov::UnitColumns&& matrix) {
    const std::size_t rows = matrix.units, cols = matrix.rows;
    nb::capsule owner(matrix.buffer.get(), [](void* p) noexcept { std::free(p); });
    return OutMatrix(matrix.buffer.release(), {rows, cols}, owner);
}

OutVector array_from_vector(const arma::vec& vector) {
    auto [buffer, owner] = owned_buffer<double>(vector.n_elem);
    if (vector.n_elem)
        std::memcpy(buffer, vector.memptr(), vector.n_elem * sizeof(double));
    return OutVector(buffer, {std::size_t(vector.n_elem)}, owner);
}

OutIndex index_array_from_vector(const arma::uvec& vector) {
    auto [buffer, owner] = owned_buffer<std::int64_t>(vector.n_elem);
    for (arma::uword i = 0; i < vector.n_elem; ++i)
        buffer[i] = std::int64_t(vector[i]);
    return OutIndex(buffer, {std::size_t(vector.n_elem)}, owner);
}

nb::list list_from_labels(const std::vector<std::string>& labels) {
    nb::list list;
    for (const std::string& label : labels)
        list.append(nb::str(label.data(), label.size()));
    return list;
}

void check_finite(const arma::mat& matrix, const char* name) {
    if (!jov::all_finite(matrix))
        throw_not_finite(name);
}

arma::uvec index_vector_from_ints(const IntList& values) {
    arma::uvec indices(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        indices[i] = arma::uword(std::int64_t(values[i]));
    return indices;
}

arma::uvec index_vector_from_sequence(nb::handle sequence) {
    const nb::sequence seq = nb::cast<nb::sequence>(sequence);
    PyObject* snapshot = PySequence_Tuple(seq.ptr());
    if (!snapshot)
        throw nb::python_error();
    const nb::tuple items = nb::steal<nb::tuple>(snapshot);
    arma::uvec indices(items.size());
    for (std::size_t j = 0; j < items.size(); ++j)
        indices[j] = nb::cast<std::uint64_t>(items[j]);
    return indices;
}

nb::dict rotation_result_to_dict(jov::RotationResult&& result) {
    nb::list labels = list_from_labels(result.column_names);
    nb::dict dict;
    dict["rotation"] = array_from_matrix(result.rotation);
    dict["eigenvalues"] = array_from_vector(result.eigenvalues);
    dict["column_names"] = labels;
    return dict;
}

}  // namespace jov_py
