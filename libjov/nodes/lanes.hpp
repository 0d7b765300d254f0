// Four doubles side by side for the node-placement loops, and the clones
// that let one build use the wider registers where the processor has them.
#pragma once

// (<cstdlib> also tells which C library the build is for.)
#include <cstdlib>

namespace jov {

// Added and multiplied lane by lane, and with a double as if it stood in
// every lane. Without the wider registers the compiler splits each
// operation in two. The helpers take and give vectors by reference only:
// by value, a vector of this size travels differently with and without the
// wider registers.
using Lanes = double __attribute__((vector_size(32)));
using UnalignedLanes = double __attribute__((vector_size(32), aligned(8), may_alias));

// The four doubles from p on, read or written as one vector.
inline const UnalignedLanes& lanes_at(const double* p) {
    return *reinterpret_cast<const UnalignedLanes*>(p);
}
inline UnalignedLanes& lanes_at(double* p) {
    return *reinterpret_cast<UnalignedLanes*>(p);
}

// Keeps the first `count` lanes of v and clears the others (bit by bit, so
// that a NaN or an infinity in them is cleared too).
inline void keep_first_lanes(Lanes& v, unsigned long long count) {
    using Bits = long long __attribute__((vector_size(32)));
    const Bits lane = {0, 1, 2, 3};
    v = Lanes(Bits(v) & (lane < Bits{} + (long long)count));
}

inline double lane_sum(const Lanes& v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

}  // namespace jov

// A function compiled twice, for the x86-64 baseline and for processors with
// AVX2 and FMA, the one to run chosen when the module is loaded (by the GNU
// C library's indirect functions; GCC only, and not in the sanitizer build,
// whose runtime starts after that choice). Results of the two agree to
// rounding (fused multiply-adds round once).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && \
    !defined(__SANITIZE_ADDRESS__)
#define JOV_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define JOV_WIDE_CLONES
#endif
