#include "libjov/stats/ccd_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace jov {

namespace {

double signed_root(double g) {
    if (g > 0.0)
        return std::sqrt(g);
    if (g < 0.0)
        return -std::sqrt(-g);
    return g;  // zero, or NaN
}

// The lag of the largest value that is positive and finite, among lags
// 1 ... last; -1 when there is none. Ties go to the smaller lag.
std::int64_t peak(const arma::vec& curve, std::int64_t last) {
    std::int64_t best = -1;
    double best_value = 0.0;
    for (std::int64_t lag = 1; lag <= last; ++lag) {
        const double value = curve[lag];
        if (value > best_value && value < std::numeric_limits<double>::infinity()) {
            best = lag;
            best_value = value;
        }
    }
    return best;
}

// The first lag from `top` on whose value is at most half the peak's (a NaN
// ratio does not stop the scan), or else the last lag with a finite value.
std::int64_t half_decay(const arma::vec& curve, std::int64_t top, std::int64_t last) {
    const double top_value = curve[top];
    for (std::int64_t lag = top; lag <= last; ++lag)
        if (curve[lag] / top_value <= 0.5)
            return lag;
    std::int64_t finite = top;
    for (std::int64_t lag = top; lag <= last; ++lag)
        if (std::isfinite(curve[lag]))
            finite = lag;
    return finite;
}

}  // namespace

void lag_statistics(const std::vector<arma::mat>& conversations, arma::uword p,
                    arma::uword lag, int min_overlap, CcdWindowResult& result) {
    arma::mat pooled(p, p, arma::fill::zeros);
    double weight = 0.0, null_term = 0.0;
    for (const arma::mat& x : conversations) {
        const std::int64_t m = std::int64_t(x.n_rows) - std::int64_t(lag);
        if (m < min_overlap)
            continue;
        // A conversation with no more turns than the lag fails here.
        arma::mat later = x.rows(lag, x.n_rows - 1);
        arma::mat earlier = x.rows(0, m - 1);
        later.each_row() -= arma::mean(later, 0);
        earlier.each_row() -= arma::mean(earlier, 0);
        // m times the covariance (divisor m) between variable j at turn t
        // and variable k at turn t + lag, from the centred blocks.
        pooled += earlier.t() * later;
        weight += double(m);
        const double pairs = double(m), dof = double(m - 1);
        null_term += pairs * (arma::dot(later, later) / dof) * (arma::dot(earlier, earlier) / dof);
    }
    if (weight == 0.0)
        return;
    const arma::mat average = pooled / weight;
    const double f = arma::dot(average, average);
    // The value f takes on average when turns `lag` apart are unrelated.
    const double g = f - null_term / (weight * weight);
    result.frob[lag] = std::sqrt(f);
    result.frob_sq_unbiased[lag] = g;
    result.frob_unbiased_signed[lag] = signed_root(g);
    result.total_weight[lag] = weight;
}

CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int max_window,
                           int min_overlap) {
    const std::int64_t last = std::max(max_window, 0);
    const arma::uword lags = arma::uword(last) + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    CcdWindowResult result;
    result.lag = arma::regspace<arma::vec>(0.0, double(last));
    result.frob.set_size(lags);
    result.frob.fill(nan);
    result.frob_sq_unbiased = result.frob;
    result.frob_unbiased_signed = result.frob;
    result.total_weight.zeros(lags);

    arma::uword p = 0;
    for (const arma::mat& x : conversations)
        if (x.n_cols > 0) {
            p = x.n_cols;
            break;
        }
    if (p == 0)
        return result;

    for (std::int64_t lag = 0; lag <= last; ++lag)
        lag_statistics(conversations, p, arma::uword(lag), min_overlap, result);

    const std::int64_t top = peak(result.frob_unbiased_signed, last);
    if (top < 0)
        return result;
    result.peak_lag = int(top);
    result.window_size = int(half_decay(result.frob_unbiased_signed, top, last));
    return result;
}

}  // namespace jov
