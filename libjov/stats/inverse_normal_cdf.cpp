#include "libjov/stats/inverse_normal_cdf.hpp"

#include <cmath>

namespace jov {

namespace {

// Written out here rather than taken from a library: the confidence
// intervals of the correlation are specified by this approximation, without
// a refinement step, and a library's quantile function (more exact, or
// another method) would change their digits.
//
// Acklam's published coefficients: numerator a and denominator b of the
// central region, numerator c and denominator d of the tails.
constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                        1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                        6.680131188771972e+01, -1.328068155288572e+01};
constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                        -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                        3.754408661907416e+00};

constexpr double p_low = 0.02425;
constexpr double p_high = 1.0 - p_low;

// coef[0] x^(N-1) + ... + coef[N-1], in Horner form with fused multiply-adds.
template <int N>
double horner(const double (&coef)[N], double x) {
    double value = coef[0];
    for (int i = 1; i < N; ++i)
        value = std::fma(value, x, coef[i]);
    return value;
}

// The tail formula at q = sqrt(-2 ln(tail probability)); the denominator's
// leading term is 1.
double tail(double q) {
    return horner(c, q) / std::fma(horner(d, q), q, 1.0);
}

}  // namespace

double inverse_normal_cdf(double p) {
    if (p < p_low)
        return tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= p_high) {
        const double q = p - 0.5;
        const double t = q * q;
        return horner(a, t) * q / std::fma(horner(b, t), t, 1.0);
    }
    return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

}  // namespace jov
