#include "libjov/accumulate/stanza.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "libjov/layout/connection_layout.hpp"

namespace jov {

namespace {

using std::int64_t;

// Rows are accumulated in tiles: the window sums of a tile's rows first, then
// each output column's stretch of the tile, so the column-major output is
// written in contiguous runs.
constexpr arma::uword tile_rows = 128;

// Column sums of a block of rows into into[c * stride], added up from the rows
// themselves in the matrix library's order (even and odd positions apart,
// then together).
struct FreshSums {
    const arma::mat& codes;

    void operator()(arma::uword first, arma::uword count, double* into,
                    arma::uword stride) const {
        for (arma::uword c = 0; c < codes.n_cols; ++c)
            into[c * stride] = arma::accu(codes.col(c).rows(first, first + count - 1));
    }
};

// Column sums of a block of rows as the difference of two running sums.
// Column k of `running` holds the sums of rows 0 .. k-1.
struct RunningSums {
    arma::mat running;

    explicit RunningSums(const arma::mat& codes) : running(codes.n_cols, codes.n_rows + 1) {
        const arma::uword n = codes.n_cols;
        double* next = running.memptr();
        std::fill(next, next + n, 0.0);
        for (arma::uword r = 0; r < codes.n_rows; ++r, next += n)
            for (arma::uword c = 0; c < n; ++c)
                next[n + c] = next[c] + codes.at(r, c);
    }

    void operator()(arma::uword first, arma::uword count, double* into,
                    arma::uword stride) const {
        const double* lo = running.colptr(first);
        const double* hi = running.colptr(first + count);
        for (arma::uword c = 0; c < running.n_rows; ++c)
            into[c * stride] = hi[c] - lo[c];
    }
};

void zero_sums(arma::uword n, double* into, arma::uword stride) {
    for (arma::uword c = 0; c < n; ++c)
        into[c * stride] = 0.0;
}

// True when every sum of values of one column, in any order, is exact: every
// value is an integer and each column's absolute values add up to less than
// 2^53. Adding integers to a partial sum below 2^53 is exact, and a true sum
// of 2^53 or more rounds to at least 2^53, so the running check is exact too.
bool sums_are_exact(const arma::mat& codes) {
    constexpr double limit = 9007199254740992.0;  // 2^53
    for (arma::uword c = 0; c < codes.n_cols; ++c) {
        const double* x = codes.colptr(c);
        double total = 0.0;
        for (arma::uword r = 0; r < codes.n_rows; ++r) {
            if (x[r] != std::trunc(x[r]))
                return false;
            total += std::fabs(x[r]);
            if (!(total < limit))
                return false;
        }
    }
    return true;
}

// Writes value(0 .. count-1) to out[0 .. count-1]; with `binary` every value
// greater than 0 becomes 1, while values <= 0 and NaN stay.
template <typename Value>
void store(double* out, arma::uword count, bool binary, const Value& value) {
    if (binary)
        for (arma::uword t = 0; t < count; ++t) {
            const double y = value(t);
            out[t] = y > 0 ? 1.0 : y;
        }
    else
        for (arma::uword t = 0; t < count; ++t)
            out[t] = value(t);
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

// Undirected rows: the pair products of the window's column sums, less those
// of the prior block and of the following block, so pairs lying inside one
// of those blocks alone are not counted. A block that is not there has sums
// of +0, and subtracting the product +0 leaves every value as it is.
template <typename BlockSums>
void undirected_rows(const arma::mat& codes, int window_back, int window_forward, bool binary,
                     const BlockSums& block_sums, arma::mat& out) {
    const int64_t n_rows = codes.n_rows;
    const arma::uword n = codes.n_cols;
    const arma::uword tile = std::min<arma::uword>(tile_rows, n_rows);
    arma::mat window(tile, n), prior(tile, n), following(tile, n);
    for (int64_t r0 = 0; r0 < n_rows; r0 += tile) {
        const arma::uword rows = std::min<int64_t>(tile, n_rows - r0);
        for (arma::uword k = 0; k < rows; ++k) {
            const int64_t r = r0 + k;
            const int64_t s = window_start(r, window_back);
            const int64_t e = window_end(r, n_rows, window_forward);
            block_sums(s, e - s + 1, window.memptr() + k, tile);
            // Within the last window_forward rows of the data, where the end
            // is cut, the prior block is shorter than the rows before r.
            const int64_t h = (e - s) - window_forward;
            if (r > 0 && window_back > 1 && h >= 1)
                block_sums(s, h, prior.memptr() + k, tile);
            else
                zero_sums(n, prior.memptr() + k, tile);
            const int64_t t = e - r;
            if (window_forward >= 1 && t >= 1)
                block_sums(r + 1, t, following.memptr() + k, tile);
            else
                zero_sums(n, following.memptr() + k, tile);
        }
        double* column = out.memptr() + r0;
        for (arma::uword b = 1; b < n; ++b)
            for (arma::uword a = 0; a < b; ++a, column += n_rows) {
                const double *wa = window.colptr(a), *wb = window.colptr(b);
                const double *pa = prior.colptr(a), *pb = prior.colptr(b);
                const double *fa = following.colptr(a), *fb = following.colptr(b);
                store(column, rows, binary, [&](arma::uword k) {
                    return wa[k] * wb[k] - pa[k] * pb[k] - fa[k] * fb[k];
                });
            }
    }
}

// Ordered rows: ground G (the window rows before r) and response f (row r)
// give M(i, j) = G_i f_j + f_i f_j / 2 off the diagonal and G_i f_i on it,
// written as column j*n + i.
template <typename BlockSums>
void ordered_rows(const arma::mat& codes, int window_back, bool binary,
                  const BlockSums& block_sums, arma::mat& out) {
    const int64_t n_rows = codes.n_rows;
    const arma::uword n = codes.n_cols;
    const arma::uword tile = std::min<arma::uword>(tile_rows, n_rows);
    arma::mat ground(tile, n);
    for (int64_t r0 = 0; r0 < n_rows; r0 += tile) {
        const arma::uword rows = std::min<int64_t>(tile, n_rows - r0);
        for (arma::uword k = 0; k < rows; ++k) {
            const int64_t r = r0 + k;
            const int64_t s = window_start(r, window_back);
            if (r > s)
                block_sums(s, r - s, ground.memptr() + k, tile);
            else
                zero_sums(n, ground.memptr() + k, tile);
        }
        double* column = out.memptr() + r0;
        for (arma::uword j = 0; j < n; ++j) {
            const double* fj = codes.colptr(j) + r0;
            for (arma::uword i = 0; i < n; ++i, column += n_rows) {
                const double* gi = ground.colptr(i);
                const double* fi = codes.colptr(i) + r0;
                if (i == j)
                    store(column, rows, binary, [&](arma::uword k) { return gi[k] * fi[k]; });
                else
                    store(column, rows, binary, [&](arma::uword k) {
                        return gi[k] * fj[k] + 0.5 * fi[k] * fj[k];
                    });
            }
        }
    }
}

template <typename BlockSums>
void accumulate_rows(const arma::mat& codes, int window_back, int window_forward, bool binary,
                     bool ordered, const BlockSums& block_sums, arma::mat& out) {
    if (ordered)
        ordered_rows(codes, window_back, binary, block_sums, out);
    else
        undirected_rows(codes, window_back, window_forward, binary, block_sums, out);
}

}  // namespace

arma::mat accumulate_stanza(const arma::mat& codes, int window_back, int window_forward,
                            bool binary, bool ordered) {
    if (window_back < 0)
        throw std::invalid_argument("accumulate_stanza: window_back must be >= 0");
    if (window_forward < 0)
        throw std::invalid_argument("accumulate_stanza: window_forward must be >= 0");
    const arma::uword n = codes.n_cols;
    const arma::uword m = ordered ? directed_column_count(n, "accumulate_stanza")
                                  : undirected_column_count(n, false, "accumulate_stanza");
    // Every element is written below.
    arma::mat out(codes.n_rows, m, arma::fill::none);
    if (out.is_empty())
        return out;

    // Integer sums are exact in any order, so window sums taken as differences
    // of running sums equal those added up afresh, bit for bit, at O(n) per row
    // instead of O(window * n).
    if (sums_are_exact(codes))
        accumulate_rows(codes, window_back, window_forward, binary, ordered, RunningSums(codes),
                        out);
    else
        accumulate_rows(codes, window_back, window_forward, binary, ordered, FreshSums{codes},
                        out);
    return out;
}

}  // namespace jov
