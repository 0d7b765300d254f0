// Quantiles of the standard normal distribution.
#pragma once

namespace jov {

// z with Phi(z) ~= p, by Acklam's rational approximation (relative error
// below 1.2e-9, no refinement step). p outside (0, 1) gives NaN.
double inverse_normal_cdf(double p);

}  // namespace jov
