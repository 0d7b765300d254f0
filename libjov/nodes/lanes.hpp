// Four doubles side by side for the node-placement loops, whose bodies are
// compiled for each instruction set variant (libjov/isa.hpp).
#pragma once

#include "libjov/isa.hpp"

namespace jov {

// Added and multiplied lane by lane, and with a double as if it stood in
// every lane. Without the wider registers the compiler splits each
// operation in two. The helpers take and give vectors by reference only:
// by value, a vector of this size travels differently with and without the
// wider registers.
using Lanes = double __attribute__((vector_size(32)));
using UnalignedLanes = double __attribute__((vector_size(32), aligned(8), may_alias));

// The four doubles from p on, read or written as one vector.
JOV_ALWAYS_INLINE const UnalignedLanes& lanes_at(const double* p) {
    return *reinterpret_cast<const UnalignedLanes*>(p);
}
JOV_ALWAYS_INLINE UnalignedLanes& lanes_at(double* p) {
    return *reinterpret_cast<UnalignedLanes*>(p);
}

// Keeps the first `count` lanes of v and clears the others (bit by bit, so
// that a NaN or an infinity in them is cleared too).
JOV_ALWAYS_INLINE void keep_first_lanes(Lanes& v, unsigned long long count) {
    using Bits = long long __attribute__((vector_size(32)));
    const Bits lane = {0, 1, 2, 3};
    v = Lanes(Bits(v) & (lane < Bits{} + (long long)count));
}

JOV_ALWAYS_INLINE double lane_sum(const Lanes& v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

// The lane_sum of each of v[0..3] into lane i of `sums`, added in the same
// order.
JOV_ALWAYS_INLINE void lane_sums(const Lanes* v, Lanes& sums) {
    using Index = long long __attribute__((vector_size(32)));
    const Lanes h01 = __builtin_shuffle(v[0], v[1], Index{0, 4, 2, 6}) +
                      __builtin_shuffle(v[0], v[1], Index{1, 5, 3, 7});
    const Lanes h23 = __builtin_shuffle(v[2], v[3], Index{0, 4, 2, 6}) +
                      __builtin_shuffle(v[2], v[3], Index{1, 5, 3, 7});
    sums = __builtin_shuffle(h01, h23, Index{0, 1, 4, 5}) +
           __builtin_shuffle(h01, h23, Index{2, 3, 6, 7});
}

}  // namespace jov
