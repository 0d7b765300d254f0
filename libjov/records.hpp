// Records shared across the kernel library. Each is a plain value that owns
// its members and is returned by value.
#pragma once

#include <armadillo>

// Every index and size error of the library must stay an exception.
#ifdef ARMA_NO_DEBUG
#error "libjov needs Armadillo's bounds checks: do not define ARMA_NO_DEBUG"
#endif
#include <string>
#include <vector>

namespace jov {

// Result of every least-squares node fit.
struct NodePositions {
    arma::mat nodes;      // n_codes x num_dims
    arma::mat centroids;  // n_units x num_dims
    arma::mat weights;    // n_units x n_codes
    arma::mat points;     // copy of the points passed in
    // Whether a dimension's normal equations were singular: its nodes are
    // then their minimum-norm least-squares solution.
    bool singular = false;
};

// Nodes moved onto a circle in a plane, with their centroids.
struct MovedNodes {
    arma::mat nodes;
    arma::mat centroids;
};

// Result of every rotation: one axis per column.
struct RotationResult {
    arma::mat rotation;
    arma::vec eigenvalues;
    std::vector<std::string> column_names;
};

}  // namespace jov
