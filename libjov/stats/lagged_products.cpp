/*
 * Sums the products of turns that lie a lag apart, and prepares turns for this by padding and
 * centring them. Both public functions pass their arguments to isa_dispatch along with a kernel
 * struct, whose run template holds the loops. centre_turns lays each turn out as a column of pp
 * doubles, the same layout that lagged_products reads through g and h. As pp is a multiple of 8,
 * the loops step over variables in whole vectors and have no code for leftovers. The kernels keep
 * no state of their own, and cross is added to rather than cleared, so the caller must set its
 * starting values.
 */
#include "libjov/stats/lagged_products.hpp"

#include <algorithm>

#include "libjov/cancel.hpp"
#include "libjov/isa.hpp"

namespace jov {

namespace {

using arma::uword;

using v4d = double __attribute__((vector_size(32)));
using v8d = double __attribute__((vector_size(64)));
// Four doubles read and written in place at any alignment.
using v4d_at = double __attribute__((vector_size(32), aligned(8), may_alias));

// The products are taken 8 x 4 at a time in registers (8 x 8 with AVX-512,
// two lags at a time sharing the broadcasts of turn t), over runs of turns
// that stay in cache (stretches of turns), with a poll after each lag of a
// stretch.
struct LaggedProducts : VectorKernel {
    static constexpr Isa widest = Isa::avx512;
    template <Isa isa>
    JOV_ALWAYS_INLINE static void run(const double* g, const double* h, uword pp, uword n, uword D,
                                      double* cross) {
        if constexpr (isa == Isa::avx512) {
            // Two lags at a time share the broadcasts of turn t.
            constexpr uword stretch = 1024;
            // Stretches are the outer loop so that the same 1024 columns of g serve all lags
            // before the next are touched. Until the last stretch is done, the blocks of cross
            // hold partial sums, also at each poll.
            for (uword t0 = 0; t0 < n; t0 += stretch)
                for (uword lag = 0; lag <= D && t0 + lag < n; lag += 2, poll_cancel()) {
                    // With D even the last lag has no partner: for D = 4, lags 0 to 3 go in pairs
                    // and lag 4 runs alone. c2 then points past the last block of cross, so it
                    // must not be written.
                    const bool pair = lag + 1 <= D;
                    const uword t1 = std::min(t0 + stretch, n - lag);
                    // The second lag runs out of turns one earlier. With n = 1000 and lag = 2, t1
                    // is 998 and t2 is 997: turn 997 still meets turn 999 at lag 2, but at lag 3
                    // it would read column 1000, past the end of h. The loop condition keeps lag
                    // below n, so these unsigned differences cannot wrap.
                    const uword t2 = pair ? std::max(t0, std::min(t0 + stretch, n - lag - 1)) : t0;
                    double* c = cross + lag * pp * pp;
                    double* c2 = c + pp * pp;
                    for (uword jb = 0; jb < pp; jb += 8)
                        for (uword kb = 0; kb < pp; kb += 8) {
                            // a[r][q] gathers variable jb + r of g times variable kb + q of h; a2
                            // does the same for the next lag. These 16 accumulators, the two loads
                            // and the broadcast fit in the 32 registers of AVX-512.
                            v8d a[8] = {}, a2[8] = {};
                            const double* z = g + t0 * pp + jb;
                            const double* y = h + (t0 + lag) * pp + kb;
                            uword t = t0;
                            for (; t < t2; ++t, z += pp, y += pp) {
                                v8d y0, y1;
                                __builtin_memcpy(&y0, y, sizeof y0);
                                __builtin_memcpy(&y1, y + pp, sizeof y1);
                                for (int r = 0; r < 8; ++r) {
                                    const double zr = z[r];
                                    const v8d b = {zr, zr, zr, zr, zr, zr, zr, zr};
                                    a[r] += b * y0;
                                    a2[r] += b * y1;
                                }
                            }
                            // Turns that only the first lag still has; without a partner t2 equals
                            // t0 and this loop does them all.
                            for (; t < t1; ++t, z += pp, y += pp) {
                                v8d y0;
                                __builtin_memcpy(&y0, y, sizeof y0);
                                for (int r = 0; r < 8; ++r) {
                                    const double zr = z[r];
                                    const v8d b = {zr, zr, zr, zr, zr, zr, zr, zr};
                                    a[r] += b * y0;
                                }
                            }
                            // Each a[r] runs along a row of the block while cross is stored by
                            // columns, so the sums are added one element at a time. With pp = 8, r
                            // = 2 and q = 3 go to index 3 * 8 + 2 = 26.
                            for (int r = 0; r < 8; ++r)
                                for (int q = 0; q < 8; ++q) {
                                    c[(kb + q) * pp + jb + r] += a[r][q];
                                    if (pair)
                                        c2[(kb + q) * pp + jb + r] += a2[r][q];
                                }
                        }
                }
        } else {
            constexpr uword stretch = 1024;
            for (uword t0 = 0; t0 < n; t0 += stretch)
                for (uword lag = 0; lag <= D && t0 + lag < n; ++lag, poll_cancel()) {
                    // The lag is below n here, so n - lag is at least 1. For n = 1500 and lag = 10
                    // the second stretch covers turns 1024 to 1489.
                    const uword t1 = std::min(t0 + stretch, n - lag);
                    double* c = cross + lag * pp * pp;
                    // Rows jb .. jb + 7 of columns kb .. kb + 3: each sum lies along
                    // a column of c, which it is added to as it lies.
                    for (uword jb = 0; jb < pp; jb += 8)
                        for (uword kb = 0; kb < pp; kb += 4) {
                            // Here h is broadcast and g loaded, the reverse of the wider branch,
                            // so a[q] holds eight rows of column kb + q in two halves.
                            v4d a[4][2] = {};
                            const double* z = g + t0 * pp + jb;
                            const double* y = h + (t0 + lag) * pp + kb;
                            for (uword t = t0; t < t1; ++t, z += pp, y += pp) {
                                v4d z0, z1;
                                __builtin_memcpy(&z0, z, sizeof z0);
                                __builtin_memcpy(&z1, z + 4, sizeof z1);
                                for (int q = 0; q < 4; ++q) {
                                    const v4d b = {y[q], y[q], y[q], y[q]};
                                    a[q][0] += z0 * b;
                                    a[q][1] += z1 * b;
                                }
                            }
                            for (int q = 0; q < 4; ++q)
                                for (int half = 0; half < 2; ++half) {
                                    double* column = c + (kb + q) * pp + jb + 4 * half;
                                    v4d sum;
                                    __builtin_memcpy(&sum, column, sizeof sum);
                                    sum += a[q][half];
                                    __builtin_memcpy(column, &sum, sizeof sum);
                                }
                        }
                }
        }
    }
};

// Eight variables at a time, each sum in four parts over every fourth turn,
// so that the additions overlap.
struct CentreTurns : VectorKernel {
    template <Isa>
    JOV_ALWAYS_INLINE static void run(const double* __restrict raw, uword p, uword pp, uword n,
                                      double* __restrict turns, double* __restrict total,
                                      double* __restrict squares) {
        // Without padding the two layouts agree and one copy does.
        if (p == pp)
            std::copy_n(raw, p * n, turns);
        else
            for (uword t = 0; t < n; ++t) {
                double* turn = turns + t * pp;
                for (uword j = 0; j < p; ++j)
                    turn[j] = raw[t * p + j];
                // The padding must be zero, since it is summed and multiplied like real variables;
                // its mean, total and squares then come out as zero.
                for (uword j = p; j < pp; ++j)
                    turn[j] = 0.0;
            }
        for (uword jb = 0; jb < pp; jb += 8) {
            double* column = turns + jb;
            v4d sum[4][2] = {};
            uword t = 0;
            for (; t + 4 <= n; t += 4)
                for (int u = 0; u < 4; ++u)
                    for (int h = 0; h < 2; ++h)
                        sum[u][h] +=
                            *reinterpret_cast<const v4d_at*>(column + (t + u) * pp + 4 * h);
            // Turns left over after the groups of four join the first part: with n = 10, turns 8
            // and 9.
            for (; t < n; ++t)
                for (int h = 0; h < 2; ++h)
                    sum[0][h] += *reinterpret_cast<const v4d_at*>(column + t * pp + 4 * h);
            // With n = 0 the division gives NaN, but no turn is there to use it, and total and
            // squares are still written as zeros.
            const v4d count = {double(n), double(n), double(n), double(n)};
            v4d centre[2];
            for (int h = 0; h < 2; ++h)
                centre[h] = ((sum[0][h] + sum[1][h]) + (sum[2][h] + sum[3][h])) / count;
            v4d centred[4][2] = {}, square[4][2] = {};
            t = 0;
            for (; t + 4 <= n; t += 4)
                for (int u = 0; u < 4; ++u)
                    for (int h = 0; h < 2; ++h) {
                        double* turn = column + (t + u) * pp + 4 * h;
                        const v4d c = *reinterpret_cast<const v4d_at*>(turn) - centre[h];
                        *reinterpret_cast<v4d_at*>(turn) = c;
                        // Summed after the subtraction, this keeps what rounding in the mean
                        // leaves over; in exact arithmetic it would be zero.
                        centred[u][h] += c;
                        square[u][h] += c * c;
                    }
            for (; t < n; ++t)
                for (int h = 0; h < 2; ++h) {
                    double* turn = column + t * pp + 4 * h;
                    const v4d c = *reinterpret_cast<const v4d_at*>(turn) - centre[h];
                    *reinterpret_cast<v4d_at*>(turn) = c;
                    centred[0][h] += c;
                    square[0][h] += c * c;
                }
            // Whole vectors are stored, so total and squares need room for pp values, not just p.
            for (int h = 0; h < 2; ++h) {
                *reinterpret_cast<v4d_at*>(total + jb + 4 * h) =
                    (centred[0][h] + centred[1][h]) + (centred[2][h] + centred[3][h]);
                *reinterpret_cast<v4d_at*>(squares + jb + 4 * h) =
                    (square[0][h] + square[1][h]) + (square[2][h] + square[3][h]);
            }
        }
    }
};

}  // namespace

void lagged_products(const double* g, const double* h, uword pp, uword n, uword D, double* cross) {
    isa_dispatch<LaggedProducts>(g, h, pp, n, D, cross);
}

// The kernel takes its pointers as __restrict, so raw, turns, total and squares must not overlap.
void centre_turns(const double* raw, uword p, uword pp, uword n, double* turns, double* total,
                  double* squares) {
    isa_dispatch<CentreTurns>(raw, p, pp, n, turns, total, squares);
}

}  // namespace jov
