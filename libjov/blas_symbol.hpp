// The name of a BLAS/LAPACK routine that Armadillo does not declare, under
// the symbol prefix of the build's BLAS (LIBJOV_BLAS_PREFIX, set by CMake).
#pragma once

#define LIBJOV_JOIN2(a, b) a##b
#define LIBJOV_JOIN(a, b) LIBJOV_JOIN2(a, b)
#define LIBJOV_BLAS_SYMBOL(name) LIBJOV_JOIN(LIBJOV_BLAS_PREFIX, name)
