#include "libjov/stats/ccd_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/shared_blocks.hpp"
#include "libjov/stats/lagged_products.hpp"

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

namespace {

using arma::uword;
using std::int64_t;

// In this file a conversation is turn-major: variables x turns, turn t in
// column t. n is its number of turns, p of variables.

// The largest lag <= last at which a conversation of n turns takes part
// (offers at least min_overlap pairs of turns that far apart), -1 if none.
int64_t last_lag(uword n, int min_overlap, int64_t last) {
    const int64_t most = int64_t(n) - min_overlap;
    return most < 0 ? -1 : std::min(most, last);
}

// Throws what a lag-by-lag computation meets first, scanning lags in
// increasing order and conversations in list order at each lag: a taking
// part conversation with no more turns than the lag fails the bounds check
// of its turns, then one with another variable count the addition of its
// covariance matrix.
void check_conversations(const std::vector<arma::mat>& conversations, uword p, int min_overlap,
                         int64_t last) {
    int64_t first_lag = -1;
    std::size_t first = 0;
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        const arma::mat& x = conversations[i];
        const int64_t top = last_lag(x.n_cols, min_overlap, last);
        int64_t lag = -1;
        if (top >= int64_t(x.n_cols))
            lag = int64_t(x.n_cols);
        if (top >= 0 && x.n_rows != p && x.n_cols > 0)
            lag = 0;
        if (lag >= 0 && (first_lag < 0 || lag < first_lag)) {
            first_lag = lag;
            first = i;
        }
    }
    if (first_lag < 0)
        return;
    const arma::mat& x = conversations[first];
    if (first_lag >= int64_t(x.n_cols))
        throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
    std::ostringstream message;
    message << "addition: incompatible matrix dimensions: " << p << 'x' << p << " and " << x.n_rows
            << 'x' << x.n_rows;
    throw std::logic_error(message.str());
}

// Pooled sums of lags 0 .. D: block L of `cross` (columns L*p .. L*p + p-1)
// is the sum over the taking part conversations of m times their lagged
// covariance at lag L (row j: variable j at turn t, column k: variable k at
// turn t + L); `weight` holds the sums of m, `null` those of m times the two
// blocks' total variances.
struct LagSums {
    uword p;
    arma::mat cross;
    arma::vec weight, null;

    LagSums(uword p_, uword lags)
        : p(p_),
          cross(p_, p_ * lags, arma::fill::zeros),
          weight(lags, arma::fill::zeros),
          null(lags, arma::fill::zeros) {}
    double* block(uword lag) { return cross.colptr(lag * p); }

    // One conversation's share at lag L from the total sums of squares of its
    // centred blocks; with m = 1 they are 0 / 0, NaN, as the statistic is then.
    void add_counts(uword lag, uword m, double later, double earlier) {
        const double pairs = double(m), dof = double(m - 1);
        weight[lag] += pairs;
        null[lag] += pairs * (later / dof) * (earlier / dof);
    }
};

// Adds one conversation at lag L, its blocks copied and centred afresh: the
// later turns Y = L .. n-1 and the earlier Z = 0 .. m-1.
void add_afresh(const arma::mat& x, uword lag, LagSums& sums) {
    const uword m = x.n_cols - lag;
    arma::mat later = x.cols(lag, x.n_cols - 1);
    arma::mat earlier = x.cols(0, m - 1);
    later.each_col() -= arma::mean(later, 1);
    earlier.each_col() -= arma::mean(earlier, 1);
    arma::mat block(sums.block(lag), sums.p, sums.p, false, true);
    block += earlier * later.t();
    sums.add_counts(lag, m, arma::dot(later, later), arma::dot(earlier, earlier));
}

// Scratch shared by the conversations of one call: the centred turns,
// padded to pp variables, and each variable's mean, centred sum and sum of
// squares.
struct Scratch {
    uword pp;
    std::vector<double> turns, stats, halves, products;
};

// The fewest lags and turns for which the products are split by parity.
constexpr uword kFewestSplitLags = 3;
constexpr uword kFewestSplitTurns = 32;

// lagged_products(x, x, pp, n, D, cross) with three quarters of the
// multiply-adds. With x's even turns a_u = x_{2u} and odd ones b_u =
// x_{2u+1} (zero past the end), s_u = a_u + b_u and r_u = b_u + a_{u+1}, and
// E, F, P the lagged products of (a, a), (b, b) and (s, r) over the ceil(n/2)
// half turns, lag 2m is E_m + F_m and lag 2m + 1 is P_m - E_{m+1} - F_m. The
// sums of products that the subtractions remove are of the size of those of
// the lag itself, as in the direct sum: the error bound stays of its order.
// The sums s and r have at most twice the squares of the turns: where those
// come near the doubles' range (squares, their total), the products are
// taken directly, as they then stay finite.
void lagged_products_of_turns(const double* x, uword pp, uword n, uword D, double* cross,
                              double squares, Scratch& scratch) {
    const bool near_range = squares > std::numeric_limits<double>::max() / 16;
    if (D + 1 < kFewestSplitLags || n < kFewestSplitTurns || near_range) {
        lagged_products(x, x, pp, n, D, cross);
        return;
    }
    const uword half = (n + 1) / 2, size = pp * half;
    if (scratch.halves.size() < 4 * size)
        scratch.halves.resize(4 * size);
    double* a = scratch.halves.data();
    double* b = a + size;
    double* s = b + size;
    double* r = s + size;
    for (uword u = 0; u < half; ++u)
        for (uword j = 0; j < pp; ++j) {
            const double even = x[2 * u * pp + j];
            const double odd = 2 * u + 1 < n ? x[(2 * u + 1) * pp + j] : 0.0;
            const double next = 2 * u + 2 < n ? x[(2 * u + 2) * pp + j] : 0.0;
            a[u * pp + j] = even;
            b[u * pp + j] = odd;
            s[u * pp + j] = even + odd;
            r[u * pp + j] = odd + next;
        }
    const uword de = (D + 1) / 2, df = D / 2, dp = (D - 1) / 2, block = pp * pp;
    if (scratch.products.size() < block * (de + df + dp + 3))
        scratch.products.resize(block * (de + df + dp + 3));
    std::fill_n(scratch.products.data(), block * (de + df + dp + 3), 0.0);
    double* e = scratch.products.data();
    double* f = e + block * (de + 1);
    double* q = f + block * (df + 1);
    lagged_products(a, a, pp, half, de, e);
    lagged_products(b, b, pp, half, df, f);
    lagged_products(s, r, pp, half, dp, q);
    for (uword lag = 0; lag <= D; ++lag) {
        const uword m = lag / 2;
        double* c = cross + lag * block;
        if (lag % 2 == 0)
            for (uword i = 0; i < block; ++i)
                c[i] += e[m * block + i] + f[m * block + i];
        else
            for (uword i = 0; i < block; ++i)
                c[i] += (q[m * block + i] - e[(m + 1) * block + i]) - f[m * block + i];
    }
}

// The first lag from which one of the blocks of a conversation x of finite
// values has all its turns equal: the later block (turns L .. n-1) once L
// reaches the start of x's last run of equal turns, the earlier block
// (turns 0 .. n-1-L) once it lies within x's first run. From that lag on the
// constant block's centred turns are exactly 0, and so are the
// conversation's lagged covariance and the product of its blocks' variances,
// as the definition gives them; sums of products would leave rounding
// residue there instead. A lag with a single pair of turns (n - 1) is always
// such a lag.
uword constant_from_lag(const arma::mat& x) {
    const uword n = x.n_cols, p = x.n_rows;
    if (n == 0)
        return 0;
    const auto equal_turns = [&](uword a, uword b) {
        const double* u = x.colptr(a);
        const double* v = x.colptr(b);
        for (uword j = 0; j < p; ++j)
            if (u[j] != v[j])
                return false;
        return true;
    };
    uword last_run = n - 1;
    while (last_run > 0 && equal_turns(last_run - 1, n - 1))
        --last_run;
    uword first_run_end = 0;
    while (first_run_end + 1 < n && equal_turns(first_run_end + 1, 0))
        ++first_run_end;
    return std::min(last_run, n - 1 - first_run_end);
}

// Adds lags 0 .. D of a conversation x that takes part at every one of them,
// or returns false, adding nothing, when it holds a non-finite value.
// It is centred by its own means first: the lagged covariances do not change
// under a shift, and the products and sums then stay near the data's spread,
// so data far from the origin keep their precision. The sums and sums of
// squares of the blocks Z (turns 0 .. m-1) and Y (turns L .. n-1) are those of
// all turns less those of the last L or the first L turns.
bool add_conversation(const arma::mat& x, uword D, arma::mat& cross, LagSums& sums,
                      Scratch& scratch) {
    const uword p = sums.p, n = x.n_cols, pp = scratch.pp;
    if (scratch.turns.size() < pp * n)
        scratch.turns.resize(pp * n);
    double* turns = scratch.turns.data();
    // The centred sums and squares, then the first and last L turns' sums,
    // and the blocks' sums and Z's mean.
    if (scratch.stats.size() < 2 * pp + 5 * p)
        scratch.stats.resize(2 * pp + 5 * p);
    std::fill_n(scratch.stats.data(), 2 * pp + 5 * p, 0.0);
    double* total = scratch.stats.data();
    double* squares = total + pp;
    double* head = squares + pp;
    double* tail = head + p;
    double* z = tail + p;
    double* y = z + p;
    double* zbar = y + p;
    centre_turns(x.memptr(), p, pp, n, turns, total, squares);
    double all_squares = 0.0;
    for (uword j = 0; j < p; ++j)
        all_squares += squares[j];
    // Non-finite values (or squares beyond the doubles) go the afresh way.
    if (!std::isfinite(all_squares))
        return false;
    // From lag K on the conversation adds exactly nothing but its pairs.
    const uword K = constant_from_lag(x);
    if (K > 0)
        lagged_products_of_turns(turns, pp, n, std::min(D, K - 1), cross.memptr(), all_squares,
                                 scratch);

    // The sums of the first and of the last L turns, L = 0 .. D, as they grow.
    double head_squares = 0.0, tail_squares = 0.0;
    for (uword lag = 0; lag <= D; ++lag) {
        if (lag >= K) {
            // A constant block: its centred squares are 0 (and a single
            // pair's statistic is 0 / 0, as below).
            sums.add_counts(lag, n - lag, 0.0, 0.0);
            continue;
        }
        if (lag > 0) {
            const double* first = turns + (lag - 1) * pp;
            const double* last = turns + (n - lag) * pp;
            for (uword j = 0; j < p; ++j) {
                head[j] += first[j];
                head_squares += first[j] * first[j];
                tail[j] += last[j];
                tail_squares += last[j] * last[j];
            }
        }
        // Less m times zbar ybar^T, and the blocks' centred sums of squares.
        double* block = sums.block(lag);
        const uword m = n - lag;
        double zz = 0.0, yy = 0.0;
        for (uword j = 0; j < p; ++j) {
            z[j] = total[j] - tail[j];
            y[j] = total[j] - head[j];
            zz += z[j] * z[j];
            yy += y[j] * y[j];
        }
        const double pairs = double(m);
        for (uword j = 0; j < p; ++j)
            zbar[j] = z[j] / pairs;
        for (uword k = 0; k < p; ++k) {
            const double yk = y[k];
            for (uword j = 0; j < p; ++j)
                block[k * p + j] -= zbar[j] * yk;
        }
        const double later = std::max((all_squares - head_squares) - yy / pairs, 0.0);
        const double earlier = std::max((all_squares - tail_squares) - zz / pairs, 0.0);
        sums.add_counts(lag, m, later, earlier);
    }
    return true;
}

// Entry `lag` of the result from block `from` of the pooled sums, when any
// conversation took part (the weight is then at least 1).
void finish_lag(LagSums& sums, uword from, uword lag, CcdWindowResult& result) {
    const double weight = sums.weight[from];
    if (weight == 0.0)
        return;
    arma::mat block(sums.block(from), sums.p, sums.p, false, true);
    // The pooled covariance: m times the covariance (divisor m), summed, over
    // the weight.
    block /= weight;
    const double f = arma::dot(block, block);
    // The value f takes on average when turns `lag` apart are unrelated.
    const double g = f - sums.null[from] / (weight * weight);
    result.frob[lag] = std::sqrt(f);
    result.frob_sq_unbiased[lag] = g;
    result.frob_unbiased_signed[lag] = signed_root(g);
    result.total_weight[lag] = weight;
}

// One block of conversations' share of the pooled sums, all lags at once:
// the LagSums, and the products of the padded variables (block L at column
// L*pp).
struct BlockSums {
    LagSums sums;
    arma::mat cross;
};

// Adds conversations [begin, end) to `block`, one after another: finite ones
// through the register-blocked products, the others afresh lag by lag.
// `after_each` runs after each conversation.
template <typename AfterEach>
void add_conversations(const std::vector<arma::mat>& conversations, std::size_t begin,
                       std::size_t end, int min_overlap, int64_t top, BlockSums& block,
                       Scratch& scratch, AfterEach&& after_each) {
    for (std::size_t i = begin; i < end; ++i) {
        const arma::mat& x = conversations[i];
        const int64_t own = last_lag(x.n_cols, min_overlap, top);
        if (own < 0)
            continue;
        // Non-finite values reach only the lags whose blocks hold them.
        if (!add_conversation(x, uword(own), block.cross, block.sums, scratch))
            for (int64_t lag = 0; lag <= own; ++lag)
                add_afresh(x, uword(lag), block.sums);
        after_each();
    }
}

// Conversations per block, and the most memory that the blocks' sums take.
constexpr std::size_t kBlockConversations = 8;
constexpr double kBlocksMemory = double(32 << 20);
// The fewest multiply-adds of the products for each thread of a call (about
// 0.1 ms of one core's work).
constexpr double kProductsPerThread = double(1 << 21);

// The blocks of consecutive conversations that all_lags sums apart (as
// many as fit kBlocksMemory), and the threads they are worth: one for every
// so many products at least, since starting one costs some tens of
// microseconds.
struct LagBlocks {
    std::size_t blocks = 1;
    std::size_t threads = 1;
};

LagBlocks lag_blocks(const std::vector<arma::mat>& conversations, uword p, int64_t top) {
    const uword lags = uword(top) + 1, pp = (p + 7) / 8 * 8;
    const double block_bytes = 8.0 * double(lags) * double(pp * pp + p * p + 2);
    const std::size_t count = conversations.size();
    LagBlocks plan;
    plan.blocks = std::max<std::size_t>(
        1, std::min<std::size_t>((count + kBlockConversations - 1) / kBlockConversations,
                                 std::size_t(kBlocksMemory / block_bytes)));
    double products = 0.0;
    for (const arma::mat& x : conversations)
        products += double(x.n_cols) * double(lags) * double(pp * pp);
    const std::size_t worth = std::size_t(std::max(1.0, products / kProductsPerThread));
    plan.threads = std::min(plan.blocks, worth);
    return plan;
}

// All lags at once. The conversations fall into consecutive blocks, each
// summed on its own, and the blocks' sums are added in order: the blocks
// depend on the input alone, so the result is the same however many of the
// `threads` share them (the caller's thread takes blocks too, and polls).
void all_lags(const std::vector<arma::mat>& conversations, uword p, int min_overlap, int64_t top,
              int threads, CcdWindowResult& result) {
    const uword lags = uword(top) + 1, pp = (p + 7) / 8 * 8;
    const std::size_t count = conversations.size();
    const LagBlocks plan = lag_blocks(conversations, p, top);
    const std::size_t blocks = plan.blocks;
    std::vector<BlockSums> sums;
    sums.reserve(blocks);
    for (std::size_t b = 0; b < blocks; ++b)
        sums.push_back({LagSums(p, lags), arma::mat(pp, pp * lags, arma::fill::zeros)});
    const auto first = [&](std::size_t b) { return b * count / blocks; };
    const std::size_t helpers = std::min(std::size_t(std::max(threads, 1)), plan.threads) - 1;
    // Each thread's scratch; a polled thread stops at the next conversation
    // once the call is cancelled or any thread has failed.
    std::vector<Scratch> scratch(helpers + 1, Scratch{pp, {}, {}, {}, {}});
    share_blocks(helpers, {{blocks,
                            [&](std::size_t b, std::size_t thread) {
                                add_conversations(conversations, first(b), first(b + 1),
                                                  min_overlap, top, sums[b], scratch[thread],
                                                  [] { poll_cancel_after_call(); });
                            },
                            {}}});

    BlockSums& total = sums[0];
    for (std::size_t b = 1; b < blocks; ++b) {
        total.sums.cross += sums[b].sums.cross;
        total.sums.weight += sums[b].sums.weight;
        total.sums.null += sums[b].sums.null;
        total.cross += sums[b].cross;
    }
    for (uword lag = 0; lag < lags; ++lag) {
        arma::mat block(total.sums.block(lag), p, p, false, true);
        block += total.cross.submat(0, lag * pp, p - 1, lag * pp + p - 1);
        finish_lag(total.sums, lag, lag, result);
    }
}

// Lag by lag with one p x p matrix, for many variables and lags.
void lag_by_lag(const std::vector<arma::mat>& conversations, uword p, int min_overlap, int64_t top,
                CcdWindowResult& result) {
    // Where a block is constant, the conversation adds exactly nothing but
    // its pairs (constant_from_lag); a non-finite value reaches its lags.
    std::vector<uword> constant_from(conversations.size());
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        const arma::mat& x = conversations[i];
        constant_from[i] = x.is_finite() ? constant_from_lag(x) : x.n_cols;
        poll_cancel_after_call();
    }
    for (int64_t lag = 0; lag <= top; ++lag) {
        LagSums sums(p, 1);
        for (std::size_t i = 0; i < conversations.size(); ++i) {
            const arma::mat& x = conversations[i];
            if (last_lag(x.n_cols, min_overlap, top) < lag)
                continue;
            // Block 0 of `sums` stands for this lag.
            const uword m = x.n_cols - uword(lag);
            if (uword(lag) >= constant_from[i]) {
                sums.add_counts(0, m, 0.0, 0.0);
                continue;
            }
            arma::mat later = x.cols(uword(lag), x.n_cols - 1);
            arma::mat earlier = x.cols(0, m - 1);
            later.each_col() -= arma::mean(later, 1);
            earlier.each_col() -= arma::mean(earlier, 1);
            arma::mat block(sums.block(0), p, p, false, true);
            block += earlier * later.t();
            sums.add_counts(0, m, arma::dot(later, later), arma::dot(earlier, earlier));
            poll_cancel_after_call();
        }
        finish_lag(sums, 0, uword(lag), result);
    }
}

// The conversations' variables (0 without any conversation that has some),
// the last lag at which any conversation takes part (beyond it every entry
// keeps its initial value, and so do all when none takes part: -1), and
// whether all lags' sums are small enough to be taken at once.
struct LagPlan {
    uword p = 0;
    int64_t top = -1;
    bool all_at_once = false;
};

LagPlan lag_plan(const std::vector<arma::mat>& conversations_t, int min_overlap, int64_t last) {
    LagPlan plan;
    for (const arma::mat& x : conversations_t)
        if (x.n_rows > 0) {
            plan.p = x.n_rows;
            break;
        }
    if (plan.p == 0)
        return plan;
    for (const arma::mat& x : conversations_t)
        plan.top = std::max(plan.top, last_lag(x.n_cols, min_overlap, last));
    const double pp = double((plan.p + 7) / 8 * 8);
    const double size = double(plan.top + 1) * (pp * pp + double(plan.p) * double(plan.p));
    plan.all_at_once = plan.top >= 0 && size <= double(std::uint64_t(1) << 23);
    return plan;
}

}  // namespace

int ccd_window_threads(const std::vector<arma::mat>& conversations_t, int max_window,
                       int min_overlap) {
    const LagPlan plan = lag_plan(conversations_t, min_overlap, std::max(max_window, 0));
    if (!plan.all_at_once)
        return 1;
    return int(lag_blocks(conversations_t, plan.p, plan.top).threads);
}

CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations_t, int max_window,
                           int min_overlap, int threads) {
    const int64_t last = std::max(max_window, 0);
    const arma::uword lags = arma::uword(last) + 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();

    CcdWindowResult result;
    result.lag = arma::regspace<arma::vec>(0.0, double(last));
    result.frob.set_size(lags);
    result.frob.fill(nan);
    result.frob_sq_unbiased = result.frob;
    result.frob_unbiased_signed = result.frob;
    result.total_weight.zeros(lags);

    const LagPlan plan = lag_plan(conversations_t, min_overlap, last);
    if (plan.p == 0)
        return result;

    check_conversations(conversations_t, plan.p, min_overlap, last);
    if (plan.all_at_once)
        all_lags(conversations_t, plan.p, min_overlap, plan.top, threads, result);
    else if (plan.top >= 0)
        lag_by_lag(conversations_t, plan.p, min_overlap, plan.top, result);

    const int64_t peak_at = peak(result.frob_unbiased_signed, last);
    if (peak_at < 0)
        return result;
    result.peak_lag = int(peak_at);
    result.window_size = int(half_decay(result.frob_unbiased_signed, peak_at, last));
    return result;
}

}  // namespace jov
