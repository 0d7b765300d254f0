// The element count of a matrix that a kernel sizes from its arguments.
#pragma once

#include <limits>
#include <stdexcept>

#include <armadillo>

namespace jov {

// Throws the library's own error for a rows x cols matrix whose element
// count does not fit in an index. Armadillo 11.4 compares the count in
// double precision, which lets through products that round to 2^64 (such as
// 2^32 x 2^32): the count wraps to a few elements or none, and the matrix is
// then written past its storage. Empty arguments can carry such extents
// (a 0 x 2^32 array holds no element), so the kernels check first.
inline void check_matrix_size(arma::uword rows, arma::uword cols) {
    if (cols != 0 && rows > std::numeric_limits<arma::uword>::max() / cols)
        throw std::logic_error("Mat::init(): requested size is too large");
}

}  // namespace jov
