#include "libjov/accumulate/stanza.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "libjov/cancel.hpp"
#include "libjov/isa.hpp"
#include "libjov/layout/connection_layout.hpp"

namespace jov {

namespace {

using arma::uword;
using std::int64_t;

// Elements written between two polls for cancellation (about a microsecond).
constexpr uword poll_work = 2048;

// Column sums of rows [first, first + count) added up afresh, for each code
// in the matrix library's order: the rows at even positions of the block and
// those at odd positions apart, then the two partial sums together. The rows
// are columns of codes_t, so all codes are added side by side.
struct FreshSums {
    const arma::mat& codes_t;
    mutable std::vector<double> odd;

    explicit FreshSums(const arma::mat& c) : codes_t(c), odd(c.n_rows) {}

    // Sums of rows [first, first + count), count >= 1, into `into`.
    void sum(uword first, uword count, double* into) const {
        const uword n = codes_t.n_rows;
        std::fill(into, into + n, 0.0);
        std::fill(odd.begin(), odd.end(), 0.0);
        const double* x = codes_t.colptr(first);
        uword j;
        for (j = 1; j < count; j += 2, x += 2 * n) {
            for (uword c = 0; c < n; ++c)
                into[c] += x[c];
            for (uword c = 0; c < n; ++c)
                odd[c] += x[n + c];
        }
        if (j - 1 < count)
            for (uword c = 0; c < n; ++c)
                into[c] += x[c];
        for (uword c = 0; c < n; ++c)
            into[c] += odd[c];
    }
};

// Column sums of a block of rows [lo, hi) that only moves forward: rows that
// enter are added, rows that leave are subtracted. For codes whose sums are
// exact in any order (sums_are_exact) this is the afresh sum bit for bit: every
// partial sum is an exact integer, and an exact zero is +0 either way.
struct SlidingSums {
    const arma::mat& codes_t;
    std::vector<double> sums;
    uword lo = 0, hi = 0;

    explicit SlidingSums(const arma::mat& c) : codes_t(c), sums(c.n_rows, 0.0) {}

    // sums += x (sign > 0) or sums -= x; the two never overlap.
    static void add(const double* __restrict x, double* __restrict sums, uword n) {
        for (uword c = 0; c < n; ++c)
            sums[c] += x[c];
    }
    static void subtract(const double* __restrict x, double* __restrict sums, uword n) {
        for (uword c = 0; c < n; ++c)
            sums[c] -= x[c];
    }

    // Moves the block to [new_lo, new_hi), neither end going back.
    const double* move_to(uword new_lo, uword new_hi) {
        new_hi = std::max(new_lo, new_hi);
        if (new_lo >= hi) {
            std::fill(sums.begin(), sums.end(), 0.0);
            lo = hi = new_lo;
        }
        const uword n = codes_t.n_rows;
        for (; hi < new_hi; ++hi)
            add(codes_t.colptr(hi), sums.data(), n);
        for (; lo < new_lo; ++lo)
            subtract(codes_t.colptr(lo), sums.data(), n);
        return sums.data();
    }
};

// Two lanes of doubles, and their comparison masks.
using v2d = double __attribute__((vector_size(16)));
using v2l = long long __attribute__((vector_size(16)));

// True when every sum of values of one code, in any order, is exact: every
// value is an integer and all absolute values add up to less than 2^53 (so
// each code's do). Adding integers to a partial sum below 2^53 is exact, and
// a true sum of 2^53 or more rounds to at least 2^53, so the check is exact
// too, in whatever order it adds. a + 2^52 - 2^52 rounds a magnitude a below
// 2^52 to an integer, so its distance from a is 0 just when a is one; from
// 2^52 on it may miss by 1, and such values, NaN and infinities send the
// codes to the afresh sums, which hold for all. The values are taken two at
// a time in vector registers, and the answer is looked at once per block.
// When it is yes, `total_magnitude` is the sum of all absolute values.
bool sums_are_exact(const arma::mat& codes_t, double& total_magnitude) {
    constexpr double limit = 9007199254740992.0;     // 2^53
    constexpr double integral = 4503599627370496.0;  // 2^52
    const v2d big = {integral, integral};
    const v2l magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    const double* x = codes_t.memptr();
    const uword count = codes_t.n_elem;
    v2d total = {0.0, 0.0}, distance = {0.0, 0.0};
    constexpr uword block = 4096;
    uword i = 0;
    for (uword end = std::min(count, block); i + 2 <= count; end = std::min(count, end + block)) {
        for (; i + 2 <= end; i += 2) {
            v2d a;
            __builtin_memcpy(&a, x + i, sizeof a);
            a = v2d(v2l(a) & magnitude);
            total += a;
            distance += v2d(v2l(((a + big) - big) - a) & magnitude);
        }
        if (!(distance[0] + distance[1] == 0.0 && total[0] + total[1] < limit))
            return false;
    }
    double sum = total[0] + total[1], off = distance[0] + distance[1];
    for (; i < count; ++i) {
        const double a = std::fabs(x[i]);
        sum += a;
        off += std::fabs(((a + integral) - integral) - a);
    }
    total_magnitude = sum;
    return off == 0.0 && sum < limit;
}

// Whether any code is below zero (NaN is not), and whether any is tiny: a
// magnitude above 0 and below 2^-500, whose products with other codes may
// round to 0 (products of codes of 2^-500 and more cannot).
struct CodeRange {
    bool negative = false, tiny = false, finite = true;
};

CodeRange code_range(const arma::mat& codes_t) {
    constexpr double smallest = 0x1p-500;
    constexpr double largest = std::numeric_limits<double>::max();
    const v2d zero = {0.0, 0.0}, below = {smallest, smallest}, above = {largest, largest};
    const v2l magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    const double* x = codes_t.memptr();
    const uword count = codes_t.n_elem;
    // Two values at a time, as sums_are_exact takes them.
    v2l negative = {0, 0}, tiny = {0, 0}, other = {0, 0};
    uword i = 0;
    for (; i + 2 <= count; i += 2) {
        v2d a;
        __builtin_memcpy(&a, x + i, sizeof a);
        const v2d size = v2d(v2l(a) & magnitude);
        // (Masks are -1 where true: their counts, negated.)
        negative -= a < zero;
        tiny -= (size < below) & (size > zero);
        other -= ~(size <= above);  // NaN and infinities
    }
    bool any_negative = (negative[0] | negative[1]) != 0, any_tiny = (tiny[0] | tiny[1]) != 0,
         finite = (other[0] | other[1]) == 0;
    for (; i < count; ++i) {
        any_negative |= x[i] < 0.0;
        any_tiny |= x[i] != 0.0 && std::fabs(x[i]) < smallest;
        finite &= std::isfinite(x[i]);
    }
    return {any_negative, any_tiny, finite};
}

// With `binary` every value greater than 0 becomes 1; values <= 0 and NaN stay.
JOV_ALWAYS_INLINE double clamped(double y) {
    return y > 0 ? 1.0 : y;
}

inline v2d clamped(v2d y) {
    const v2d one = {1.0, 1.0};
    const v2l positive = y > 0.0;
    return v2d((positive & v2l(one)) | (~positive & v2l(y)));
}

inline v2d load2(const double* x) {
    v2d v;
    __builtin_memcpy(&v, x, sizeof v);
    return v;
}

// First window row of row r.
int64_t window_start(int64_t r, int window_back) {
    if (window_back == 0)
        return r;
    if (window_back == unbounded_window)
        return 0;
    return std::max<int64_t>(0, r - window_back + 1);
}

// Last window row of row r, cut at the last row of the data.
int64_t window_end(int64_t r, int64_t n_rows, int window_forward) {
    if (window_forward == unbounded_window)
        return n_rows - 1;
    return std::min<int64_t>(r + window_forward, n_rows - 1);
}

// Block sums through either route: afresh, or sliding for exact codes.
struct Blocks {
    const FreshSums* fresh;
    SlidingSums sliding;
    std::vector<double> buffer;

    Blocks(const arma::mat& codes_t, const FreshSums* f)
        : fresh(f), sliding(codes_t), buffer(codes_t.n_rows) {}

    // Sums of rows [lo, hi); an empty block has sums of +0. The blocks asked
    // of one Blocks move forward from row to row.
    const double* sums(int64_t lo, int64_t hi) {
        if (!fresh)
            return sliding.move_to(uword(lo), uword(hi));
        if (hi <= lo)
            std::fill(buffer.begin(), buffer.end(), 0.0);
        else
            fresh->sum(uword(lo), uword(hi - lo), buffer.data());
        return buffer.data();
    }
};

// One undirected row: for b = 1 .. n-1 and a < b, w_a w_b - p_a p_b - f_a f_b,
// the pair products of the window's sums w less those of the prior block p
// and of the following block f, clamped with `binary` as they are written.
// An absent block has sums of +0, whose products are +0, and x - (+0) is x
// for every x (-0 and NaN included): its term is left out, which changes no
// bit.
template <bool with_prior, bool with_following, bool binary>
void pair_row(uword n, const double* __restrict w, const double* __restrict p,
              const double* __restrict f, double* __restrict o) {
    for (uword b = 1; b < n; ++b) {
        const double wb = w[b], pb = with_prior ? p[b] : 0.0, fb = with_following ? f[b] : 0.0;
        for (uword a = 0; a < b; ++a) {
            double y = w[a] * wb;
            if (with_prior)
                y -= p[a] * pb;
            if (with_following)
                y -= f[a] * fb;
            o[a] = binary ? clamped(y) : y;
        }
        o += b;
    }
}

// The binary row of codes that are all >= 0 (or NaN), without the
// differences: with the window's middle block m (its rows after the prior
// block, up to and including the line), w = p + m + f and the pair count
// above is m_a w_b + f_a (p_b + m_b) + p_a (m_b + f_b), a sum of products of
// sums >= 0, where a difference of two large products would lose a small
// pair (or give NaN, inf - inf). It is positive just when one of its
// products has both factors positive, which is asked of the factors, so that
// a product too small for a double still counts. A NaN in it stays.
template <bool with_prior, bool with_following, bool finite>
void binary_pair_row(uword n, const double* __restrict w, const double* __restrict p,
                     const double* __restrict m, const double* __restrict f, double* __restrict o) {
    for (uword b = 1; b < n; ++b) {
        const double wb = w[b], mb = m[b];
        const double pm = with_prior ? p[b] + mb : mb, mf = with_following ? mb + f[b] : mb;
        for (uword a = 0; a < b; ++a) {
            double y = m[a] * wb;
            bool positive = m[a] > 0 && wb > 0;
            if (with_following) {
                y += f[a] * pm;
                positive |= f[a] > 0 && pm > 0;
            }
            if (with_prior) {
                y += p[a] * mf;
                positive |= p[a] > 0 && mf > 0;
            }
            // Finite codes >= 0 give y = +0 where no product is positive.
            o[a] = finite ? (positive ? 1.0 : 0.0) : (positive && y == y ? 1.0 : y);
        }
        o += b;
    }
}

// pair_row four lanes at a time, for the AVX2 variant (without fused
// multiply-adds: the product and the difference are rounded apart, as
// above, bit for bit). A
// run of b pairs is written in whole vectors, the last one moved back to end
// at b: the pairs it covers twice get the same value twice. Runs shorter
// than four go one pair at a time.
using v4d = double __attribute__((vector_size(32)));
using v4l = long long __attribute__((vector_size(32)));

template <bool with_prior, bool with_following, bool binary>
JOV_ALWAYS_INLINE void pair_row_avx2(uword n, const double* __restrict w,
                                     const double* __restrict p, const double* __restrict f,
                                     double* __restrict o) {
    const uword short_runs = std::min<uword>(n, 4);
    pair_row<with_prior, with_following, binary>(short_runs, w, p, f, o);
    o += short_runs * (short_runs - 1) / 2;
    const v4d one = {1.0, 1.0, 1.0, 1.0};
    for (uword b = 4; b < n; ++b) {
        const double wb = w[b], pb = with_prior ? p[b] : 0.0, fb = with_following ? f[b] : 0.0;
        const v4d wb4 = {wb, wb, wb, wb}, pb4 = {pb, pb, pb, pb}, fb4 = {fb, fb, fb, fb};
        for (uword a = 0; a < b; a += 4) {
            const uword at = std::min(a, b - 4);
            v4d wa, y;
            __builtin_memcpy(&wa, w + at, sizeof wa);
            y = wa * wb4;
            if (with_prior) {
                v4d pa;
                __builtin_memcpy(&pa, p + at, sizeof pa);
                y -= pa * pb4;
            }
            if (with_following) {
                v4d fa;
                __builtin_memcpy(&fa, f + at, sizeof fa);
                y -= fa * fb4;
            }
            if (binary) {
                const v4l positive = y > 0.0;
                y = v4d((positive & v4l(one)) | (~positive & v4l(y)));
            }
            __builtin_memcpy(o + at, &y, sizeof y);
        }
        o += b;
    }
}

// binary_pair_row four lanes at a time, as pair_row_avx2 writes its runs.
template <bool with_prior, bool with_following, bool finite>
JOV_ALWAYS_INLINE void binary_pair_row_avx2(uword n, const double* __restrict w,
                                            const double* __restrict p, const double* __restrict m,
                                            const double* __restrict f, double* __restrict o) {
    const uword short_runs = std::min<uword>(n, 4);
    binary_pair_row<with_prior, with_following, finite>(short_runs, w, p, m, f, o);
    o += short_runs * (short_runs - 1) / 2;
    const v4d one = {1.0, 1.0, 1.0, 1.0}, zero = {0.0, 0.0, 0.0, 0.0};
    for (uword b = 4; b < n; ++b) {
        const double wb = w[b], mb = m[b];
        const double pm = with_prior ? p[b] + mb : mb, mf = with_following ? mb + f[b] : mb;
        const v4d wb4 = {wb, wb, wb, wb}, pm4 = {pm, pm, pm, pm}, mf4 = {mf, mf, mf, mf};
        const v4l w_positive = wb4 > zero, pm_positive = pm4 > zero, mf_positive = mf4 > zero;
        for (uword a = 0; a < b; a += 4) {
            const uword at = std::min(a, b - 4);
            v4d ma, y;
            __builtin_memcpy(&ma, m + at, sizeof ma);
            if (!finite)
                y = ma * wb4;
            v4l positive = (ma > zero) & w_positive;
            if (with_following) {
                v4d fa;
                __builtin_memcpy(&fa, f + at, sizeof fa);
                if (!finite)
                    y += fa * pm4;
                positive |= (fa > zero) & pm_positive;
            }
            if (with_prior) {
                v4d pa;
                __builtin_memcpy(&pa, p + at, sizeof pa);
                if (!finite)
                    y += pa * mf4;
                positive |= (pa > zero) & mf_positive;
            }
            if (finite) {
                y = v4d(positive & v4l(one));
            } else {
                positive &= y == y;
                y = v4d((positive & v4l(one)) | (~positive & v4l(y)));
            }
            __builtin_memcpy(o + at, &y, sizeof y);
        }
        o += b;
    }
}

// Undirected rows: pairs lying inside the prior block alone or inside the
// following block alone are not counted.
// `split`: binary rows of codes that are all >= 0 (or NaN), by
// binary_pair_row, from the window's middle block as well. The variants'
// rows agree bit for bit.
template <bool with_prior, bool with_following, bool binary, bool split, bool finite>
struct UndirectedRows : VectorKernel {
    static constexpr bool fused = false;
    template <Isa isa>
    JOV_ALWAYS_INLINE static void run(const arma::mat& codes_t, int window_back, int window_forward,
                                      const FreshSums* fresh, arma::mat& out) {
        const int64_t n_rows = codes_t.n_cols;
        const uword n = codes_t.n_rows, m = out.n_rows;
        Blocks window(codes_t, fresh), prior(codes_t, fresh), following(codes_t, fresh),
            middle(codes_t, fresh);
        uword work = 0;
        for (int64_t r = 0; r < n_rows; ++r) {
            const int64_t s = window_start(r, window_back);
            const int64_t e = window_end(r, n_rows, window_forward);
            const double* w = window.sums(s, e + 1);
            // Within the last window_forward rows of the data, where the end
            // is cut, the prior block is shorter than the rows before r.
            const int64_t prior_end =
                with_prior ? s + std::max<int64_t>(0, (e - s) - window_forward) : s;
            const double* p = with_prior ? prior.sums(s, prior_end) : nullptr;
            const double* f = with_following ? following.sums(r + 1, e + 1) : nullptr;
            double* o = out.colptr(uword(r));
            if constexpr (split) {
                // Mostly the line alone.
                const double* mid =
                    prior_end == r ? codes_t.colptr(uword(r)) : middle.sums(prior_end, r + 1);
                if constexpr (isa >= Isa::avx2)
                    binary_pair_row_avx2<with_prior, with_following, finite>(n, w, p, mid, f, o);
                else
                    binary_pair_row<with_prior, with_following, finite>(n, w, p, mid, f, o);
            } else if constexpr (isa >= Isa::avx2) {
                pair_row_avx2<with_prior, with_following, binary>(n, w, p, f, o);
            } else {
                pair_row<with_prior, with_following, binary>(n, w, p, f, o);
            }
            work += m + n * (fresh ? uword(e - s + 1) : 3);
            if (work >= poll_work) {
                work = 0;
                poll_cancel();
            }
        }
    }
};

template <bool with_prior, bool with_following, bool binary, bool split, bool finite = false>
void undirected_rows(const arma::mat& codes_t, int window_back, int window_forward,
                     const FreshSums* fresh, arma::mat& out) {
    isa_dispatch<UndirectedRows<with_prior, with_following, binary, split, finite>>(
        codes_t, window_back, window_forward, fresh, out);
}

// `finite`: with `split`, every code is finite.
template <bool with_prior, bool with_following>
void undirected_rows(const arma::mat& codes_t, int window_back, int window_forward, bool binary,
                     bool split, bool finite, const FreshSums* fresh, arma::mat& out) {
    if (split && finite)
        undirected_rows<with_prior, with_following, true, true, true>(codes_t, window_back,
                                                                      window_forward, fresh, out);
    else if (split)
        undirected_rows<with_prior, with_following, true, true>(codes_t, window_back,
                                                                window_forward, fresh, out);
    else if (binary)
        undirected_rows<with_prior, with_following, true, false>(codes_t, window_back,
                                                                 window_forward, fresh, out);
    else
        undirected_rows<with_prior, with_following, false, false>(codes_t, window_back,
                                                                  window_forward, fresh, out);
}

void undirected_rows(const arma::mat& codes_t, int window_back, int window_forward, bool binary,
                     bool split, bool finite, const FreshSums* fresh, arma::mat& out) {
    const bool with_prior = window_back > 1, with_following = window_forward >= 1;
    if (with_prior && with_following)
        undirected_rows<true, true>(codes_t, window_back, window_forward, binary, split, finite,
                                    fresh, out);
    else if (with_prior)
        undirected_rows<true, false>(codes_t, window_back, window_forward, binary, split, finite,
                                     fresh, out);
    else if (with_following)
        undirected_rows<false, true>(codes_t, window_back, window_forward, binary, split, finite,
                                     fresh, out);
    else
        undirected_rows<false, false>(codes_t, window_back, window_forward, binary, split, finite,
                                      fresh, out);
}

// Ordered rows: ground G (the window rows before r) and response f (row r)
// give M(i, j) = G_i f_j + f_i f_j / 2 off the diagonal and G_i f_i on it,
// written as column j*n + i. With `split` (binary, codes all >= 0 or NaN,
// some of them tiny), an element is 1 just when one of its products has both
// factors positive, so that a product too small for a double still counts;
// a NaN stays.
template <bool binary, bool split>
struct OrderedRows : VectorKernel {
    static constexpr bool fused = false;
    template <Isa>
    JOV_ALWAYS_INLINE static void run(const arma::mat& codes_t, int window_back,
                                      const FreshSums* fresh, arma::mat& out) {
        const int64_t n_rows = codes_t.n_cols;
        const uword n = codes_t.n_rows, m = out.n_rows;
        Blocks ground(codes_t, fresh);
        std::vector<double> half(n);
        uword work = 0;
        for (int64_t r = 0; r < n_rows; ++r) {
            const int64_t s = window_start(r, window_back);
            const double* g = ground.sums(s, std::max(s, r));
            const double* f = codes_t.colptr(uword(r));
            for (uword i = 0; i < n; ++i)
                half[i] = 0.5 * f[i];
            double* __restrict o = out.colptr(uword(r));
            const double* __restrict h = half.data();
            for (uword j = 0; j < n; ++j, o += n) {
                const double fj = f[j];
                if constexpr (split) {
                    for (uword i = 0; i < n; ++i) {
                        const double y = g[i] * fj + h[i] * fj;
                        const bool positive = fj > 0 && (g[i] > 0 || h[i] > 0);
                        o[i] = positive && y == y ? 1.0 : y;
                    }
                    const double y = g[j] * fj;
                    o[j] = fj > 0 && g[j] > 0 && y == y ? 1.0 : y;
                } else {
                    for (uword i = 0; i < n; ++i) {
                        const double y = g[i] * fj + h[i] * fj;
                        o[i] = binary ? clamped(y) : y;
                    }
                    const double y = g[j] * fj;
                    o[j] = binary ? clamped(y) : y;
                }
            }
            work += m + n * (fresh ? uword(r - s + 1) : 2);
            if (work >= poll_work) {
                work = 0;
                poll_cancel();
            }
        }
    }
};

template <bool binary, bool split>
void ordered_rows(const arma::mat& codes_t, int window_back, const FreshSums* fresh,
                  arma::mat& out) {
    isa_dispatch<OrderedRows<binary, split>>(codes_t, window_back, fresh, out);
}

}  // namespace

arma::uword accumulate_stanza_columns(arma::uword n_codes, int window_back, int window_forward,
                                      bool ordered) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");
    return ordered ? directed_column_count(n_codes, "accumulate_stanza")
                   : undirected_column_count(n_codes, false, "accumulate_stanza");
}

void accumulate_stanza(const arma::mat& codes_t, int window_back, int window_forward, bool binary,
                       bool ordered, arma::mat& out) {
    const arma::uword m =
        accumulate_stanza_columns(codes_t.n_rows, window_back, window_forward, ordered);
    if (out.n_rows != m || out.n_cols != codes_t.n_cols)
        throw std::logic_error("accumulate_stanza: result of the wrong size");
    // Every element is written below; nothing to write, nothing to read.
    if (out.is_empty())
        return;

    // Integer sums are exact in any order, so window sums kept as sliding
    // sums equal those added up afresh, bit for bit, at O(n) per row instead
    // of O(window * n).
    const FreshSums fresh_sums(codes_t);
    double magnitude = 0.0;
    const bool exact = sums_are_exact(codes_t, magnitude);
    const FreshSums* fresh = exact ? nullptr : &fresh_sums;
    // Binary rows of codes >= 0 without cancellation: undirected pairs from
    // sums of products; ordered elements, which subtract nothing, from
    // their factors only where a product may round to 0. Integer codes whose
    // magnitudes add up to less than 2^26 need neither: every product of
    // their sums is below 2^52, exact, and so is every difference of two.
    const bool exact_products = exact && magnitude < 0x1p26;
    const CodeRange range = binary && !exact_products ? code_range(codes_t) : CodeRange{};
    const bool split = binary && !exact_products && !range.negative && (!ordered || range.tiny);
    if (ordered && split)
        ordered_rows<true, true>(codes_t, window_back, fresh, out);
    else if (ordered)
        (binary ? ordered_rows<true, false> : ordered_rows<false, false>)(codes_t, window_back,
                                                                          fresh, out);
    else
        undirected_rows(codes_t, window_back, window_forward, binary, split, range.finite, fresh,
                        out);
}

}  // namespace jov
