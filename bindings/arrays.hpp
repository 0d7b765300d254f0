// The arrays of a call: the parameter types, the copies and views of
// NumPy arrays that the kernels read, and the fresh arrays of their results,
// each owned by a capsule.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libjov/nodes/node_positions.hpp"
#include "libjov/records.hpp"

namespace jov_py {

namespace nb = nanobind;

// Array parameters. The kernels only read their own copies or views, and no
// argument is ever written, so read-only arrays are taken as they are;
// implicit conversion turns other dtypes, orders, non-contiguous and
// broadcast arrays, and arrays in the other byte order (see casters.hpp),
// into a float64 C-order copy.
template <int N>
using InArray = nb::ndarray<const double, nb::ndim<N>, nb::c_contig, nb::device::cpu>;
struct InMatrix : InArray<2> {};
struct InVector : InArray<1> {};
// Sequence parameters (see casters.hpp).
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

}  // namespace jov_py
