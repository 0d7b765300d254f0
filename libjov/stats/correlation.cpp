#include "libjov/stats/correlation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "libjov/cancel.hpp"
#include "libjov/matrix_size.hpp"
#include "libjov/stats/inverse_normal_cdf.hpp"

namespace jov {

namespace {

// sum(a b) - sum(a) sum(b) / count: the centred cross moment of `count`
// values. One expression for every moment, so that a column paired with
// itself gives a coefficient of exactly 1.
double centred_moment(double sum_ab, double sum_a, double sum_b, double count) {
    return sum_ab - sum_a * (sum_b / count);
}

// The mean of x[0..n) about x[0]. Subtracting x[0] first and then this mean
// centres the column; a constant column becomes exactly zero.
double mean_about_first(const double* x, arma::uword n) {
    double sum = 0.0;
    for (arma::uword i = 0; i < n; ++i)
        sum += x[i] - x[0];
    return sum / double(n);
}

// A power of two that brings the largest |(x[k] - x[0]) - mean| near 1, or 1
// when there is no finite, non-zero one. Multiplying by it is exact, so the
// coefficient is the same as without it, except that its sums of squares
// and their product can no longer overflow or underflow: it does not depend
// on the scale of the data.
double centred_scale(const double* x, arma::uword n, double mean) {
    double largest = 0.0;
    for (arma::uword k = 0; k < n; ++k)
        largest = std::max(largest, std::abs((x[k] - x[0]) - mean));
    if (!(largest > 0.0) || !std::isfinite(largest))
        return 1.0;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return std::ldexp(1.0, -exponent);
}

// Pearson coefficient of the n(n-1)/2 differences x_i - x_j (i < j) with
// y_i - y_j, from sums over the units. Differences do not change when a
// column is shifted, so each column is centred first to keep precision, and
// scaled by a power of two (centred_scale).
// Over the pairs: sum(x_i - x_j) = sum_k x_k (n - 1 - 2k),
// sum((x_i - x_j)(y_i - y_j)) = n sum(x y) - sum(x) sum(y).
double pair_difference_correlation(const double* x, const double* y, arma::uword n, double pairs) {
    const double mx = mean_about_first(x, n), my = mean_about_first(y, n);
    const double scale_x = centred_scale(x, n, mx), scale_y = centred_scale(y, n, my);
    double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0, wx = 0.0, wy = 0.0;
    double w = double(n - 1);  // n - 1 - 2k, exact in steps of 2
    for (arma::uword k = 0; k < n; ++k, w -= 2.0) {
        const double a = ((x[k] - x[0]) - mx) * scale_x;
        const double b = ((y[k] - y[0]) - my) * scale_y;
        sx += a;
        sy += b;
        sxx += a * a;
        syy += b * b;
        sxy += a * b;
        wx += w * a;
        wy += w * b;
    }
    const double units = double(n);
    const double dxx = units * centred_moment(sxx, sx, sx, units);
    const double dyy = units * centred_moment(syy, sy, sy, units);
    const double dxy = units * centred_moment(sxy, sx, sy, units);
    const double cxx = centred_moment(dxx, wx, wx, pairs);
    const double cyy = centred_moment(dyy, wy, wy, pairs);
    const double cxy = centred_moment(dxy, wx, wy, pairs);
    return cxy / std::sqrt(cxx * cyy);
}

// The diagonal of the correlation matrix of the pair differences of
// `points` against those of `centroids`, as far as it exists: it has
// min(d, centroid columns) entries for two or more pairs, none without
// pairs, and for a single pair the library's correlation of that one row
// (which it takes as a column) gives a 1 x 1 matrix.
arma::vec pair_correlation_diagonal(const arma::mat& points, const arma::mat& centroids,
                                    std::uint64_t pairs) {
    if (pairs == 0)
        return arma::vec();
    if (pairs == 1) {
        const arma::mat k =
            arma::cor(points.row(0) - points.row(1), centroids.row(0) - centroids.row(1));
        return k.diag();
    }
    const arma::uword n = points.n_rows;
    arma::vec r(std::min(points.n_cols, centroids.n_cols));
    for (arma::uword k = 0; k < r.n_elem; ++k) {
        poll_cancel_after_call();
        r[k] = pair_difference_correlation(points.colptr(k), centroids.colptr(k), n, double(pairs));
    }
    return r;
}

}  // namespace

arma::mat point_centroid_correlation(const arma::mat& points, const arma::mat& centroids,
                                     double conf_level) {
    const arma::uword n = points.n_rows, d = points.n_cols;
    const std::uint64_t pairs = std::uint64_t(n) * (n > 0 ? n - 1 : 0) / 2;
    // Every pair's centroids are looked up by the units' row numbers.
    if (pairs > 0 && centroids.n_rows < n)
        throw std::out_of_range("Mat::elem(): index out of bounds");
    check_matrix_size(d, 3);
    arma::mat out(d, 3);
    if (d == 0)
        return out;

    const arma::vec r = pair_correlation_diagonal(points, centroids, pairs);
    if (r.n_elem < d)
        throw std::out_of_range("Mat::operator(): index out of bounds");

    const double z = inverse_normal_cdf((conf_level + 1.0) * 0.5);
    const double se = 1.0 / std::sqrt(double(std::int64_t(pairs) - 3));
    for (arma::uword k = 0; k < d; ++k) {
        const double fisher = std::atanh(r[k]);
        out(k, 0) = r[k];
        out(k, 1) = std::tanh(std::fma(-z, se, fisher));
        out(k, 2) = std::tanh(std::fma(z, se, fisher));
    }
    return out;
}

}  // namespace jov
