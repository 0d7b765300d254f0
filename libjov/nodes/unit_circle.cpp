#include "libjov/nodes/unit_circle.hpp"
#include "libjov/finite.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "libjov/nodes/centroids.hpp"

namespace jov {

UnitCircleMode unit_circle_mode(const std::string& mode) {
    if (mode == "equal")
        return UnitCircleMode::equal;
    if (mode == "radial")
        return UnitCircleMode::radial;
    throw std::invalid_argument("unit_circle_mode: mode must be \"equal\" or \"radial\", got \"" +
                                mode + "\"");
}

arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y,
                            UnitCircleMode mode) {
    if (dim_x >= nodes.n_cols || dim_y >= nodes.n_cols)
        throw std::invalid_argument("unit_circle_nodes: dimension index out of range (nodes have " +
                                    std::to_string(nodes.n_cols) + " columns)");
    if (dim_x == dim_y)
        throw std::invalid_argument("unit_circle_nodes: the two dimensions must differ");
    if (!all_finite(nodes))
        throw std::invalid_argument("unit_circle_nodes: nodes must not contain NaN or Inf");

    arma::mat moved = nodes;
    const arma::vec x = nodes.col(dim_x), y = nodes.col(dim_y);
    arma::vec length(nodes.n_rows);
    double radius = 0;
    arma::uword longest = 0;
    std::vector<arma::uword> moving;
    for (arma::uword j = 0; j < nodes.n_rows; ++j) {
        const double squared = std::fma(x[j], x[j], y[j] * y[j]);
        length[j] = std::sqrt(squared);
        // A squared length that overflows, or is too small to be a normal
        // number, is no measure of the length; the length itself is.
        if (!(squared >= DBL_MIN && squared <= DBL_MAX) && squared != 0)
            length[j] = std::hypot(x[j], y[j]);
        if (length[j] > radius) {
            radius = length[j];
            longest = j;
        }
        if (squared != 0)
            moving.push_back(j);
    }
    if (moving.empty())
        return moved;
    // A circle of that radius has points no double can hold.
    if (!std::isfinite(radius))
        throw std::invalid_argument("unit_circle_nodes: node " + std::to_string(longest) +
                                    " is too long in the plane for a double");

    if (mode == UnitCircleMode::radial) {
        for (const arma::uword j : moving) {
            const double f = radius / length[j];
            if (std::isfinite(f)) {
                moved(j, dim_x) = x[j] * f;
                moved(j, dim_y) = f * y[j];
            } else {  // a node so much shorter that the ratio overflows
                moved(j, dim_x) = x[j] / length[j] * radius;
                moved(j, dim_y) = y[j] / length[j] * radius;
            }
        }
        return moved;
    }

    // Order around the origin: the upper half-plane (y >= 0, -0.0 included)
    // by x descending, then the lower one by x ascending. The key is the raw
    // x coordinate, not the angle.
    std::vector<arma::uword> order, lower;
    for (const arma::uword j : moving)
        (y[j] >= 0 ? order : lower).push_back(j);
    std::stable_sort(order.begin(), order.end(),
                     [&](arma::uword a, arma::uword b) { return x[a] > x[b]; });
    std::stable_sort(lower.begin(), lower.end(),
                     [&](arma::uword a, arma::uword b) { return x[a] < x[b]; });
    order.insert(order.end(), lower.begin(), lower.end());

    // The lowest-index longest node stays put; walking the order cyclically
    // from it, each next node is its vector rotated a further 2*pi/n.
    const arma::uword fixed = *std::find_if(moving.begin(), moving.end(),
                                            [&](arma::uword j) { return length[j] == radius; });
    const std::size_t start = std::find(order.begin(), order.end(), fixed) - order.begin();
    const std::size_t n = order.size();
    const double fx = x[fixed], fy = y[fixed];
    constexpr double two_pi = 6.283185307179586;  // 2 pi, rounded to double
    const double step = two_pi / double(n);
    for (std::size_t k = 0; k < n; ++k) {
        const arma::uword i = order[(start + k) % n];
        const double theta = step * double(k);
        const double s = std::sin(theta), c = std::cos(theta);
        moved(i, dim_x) = std::fma(fx, c, -(s * fy));
        moved(i, dim_y) = std::fma(fx, s, fy * c);
    }
    return moved;
}

MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights_t, const arma::mat& nodes,
                                     arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode,
                                     bool directed, double self_weight) {
    MovedNodes result;
    result.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    result.centroids = node_centroids(line_weights_t, result.nodes, directed, self_weight);
    return result;
}

MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights_t, const arma::mat& nodes,
                                            arma::uword dim_x, arma::uword dim_y,
                                            UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight) {
    MovedNodes result;
    result.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
    result.centroids = node_centroids_by_key(line_weights_t, result.nodes, key, self_weight);
    return result;
}

}  // namespace jov
