// Lagged covariance window of a set of conversations: how strongly the
// variables at one turn co-vary with those L turns later, pooled over the
// conversations, for L = 0 ... max_window.
#pragma once

#include <armadillo>
#include <vector>

namespace jov {

struct CcdWindowResult {
    int window_size = 1;             // lag by which the curve has halved from its peak
    int peak_lag = 0;                // lag >= 1 of the largest bias-corrected norm
    arma::vec lag;                   // 0, 1, ..., d
    arma::vec frob;                  // Frobenius norm of the pooled lagged covariance
    arma::vec frob_sq_unbiased;      // its square less the null expectation
    arma::vec frob_unbiased_signed;  // sign(G) sqrt(|G|) of that difference G
    arma::vec total_weight;          // pairs of turns pooled at each lag
};

// Each conversation comes transposed, variables x turns (turn t in column
// t), the same variables in every one. Up to `threads` threads, the
// caller's included, share the work; the result does not depend on how
// many.
CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations_t, int max_window,
                           int min_overlap, int threads = 1);

// How many threads, the caller's included, ccd_window shares these
// conversations with when it may take as many as it likes: 1 where more
// would not pay for their start.
int ccd_window_threads(const std::vector<arma::mat>& conversations_t, int max_window,
                       int min_overlap);

}  // namespace jov
