// The processor instructions of the kernels' vector code.
//
// A kernel with vector code writes its body once, as a class with an
// always-inline static member template run<Isa>(), and calls it through
// isa_dispatch: the body is compiled once per variant up to the widest the
// kernel offers (run<isa> may take another way for a variant with `if
// constexpr`), and the variant that runs is the one active_isa() chose for
// the whole process. The choice is the widest variant this processor
// executes, or the one that the environment variable LIBJOV_ISA names
// (baseline, avx2 or avx512), so that every variant can be tested on one
// machine. A kernel that offers no variant as wide as the choice runs its
// widest. A kernel whose roundings must not depend on the variant says that
// it is not `fused`: its AVX2 variant then leaves out fused multiply-adds
// (which round once where a product and a sum round twice).
#pragma once

#include <algorithm>
#include <utility>

namespace jov {

enum class Isa { baseline = 0, avx2 = 1, avx512 = 2 };

// The variant chosen for this process, on the first call. A LIBJOV_ISA that
// names no variant, or one this processor does not execute, throws
// std::invalid_argument saying so (and again on every later call).
Isa active_isa();

// "baseline", "avx2", "avx512".
const char* isa_name(Isa isa);

}  // namespace jov

// AVX2 with FMA (x86-64-v3's vector instructions), AVX2 alone, and AVX-512
// Foundation on top. Only the instruction sets change, not the processor
// model the code is tuned for, so that helpers without these attributes
// inline into a variant and are compiled for it.
#if defined(__x86_64__) && defined(__GNUC__)
#define JOV_ISA_VARIANTS 1
#define JOV_TARGET_AVX2 __attribute__((target("avx2,fma")))
#define JOV_TARGET_AVX2_UNFUSED __attribute__((target("avx2")))
#define JOV_TARGET_AVX512 __attribute__((target("avx512f,avx2,fma")))
#else
#define JOV_ISA_VARIANTS 0
#define JOV_TARGET_AVX2
#define JOV_TARGET_AVX2_UNFUSED
#define JOV_TARGET_AVX512
#endif

// For a body's run() and the helpers it must take into every variant.
#define JOV_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace jov {

// What a body declares by default: variants up to AVX2, with fused
// multiply-adds.
struct VectorKernel {
    static constexpr Isa widest = Isa::avx2;
    static constexpr bool fused = true;
};

namespace isa_detail {

template <typename Body, typename... Args>
JOV_TARGET_AVX512 decltype(auto) run_avx512(Args&&... args) {
    return Body::template run<Isa::avx512>(std::forward<Args>(args)...);
}

template <typename Body, typename... Args>
JOV_TARGET_AVX2 decltype(auto) run_avx2(Args&&... args) {
    return Body::template run<Isa::avx2>(std::forward<Args>(args)...);
}

template <typename Body, typename... Args>
JOV_TARGET_AVX2_UNFUSED decltype(auto) run_avx2_unfused(Args&&... args) {
    return Body::template run<Isa::avx2>(std::forward<Args>(args)...);
}

template <typename Body, typename... Args>
decltype(auto) run_baseline(Args&&... args) {
    return Body::template run<Isa::baseline>(std::forward<Args>(args)...);
}

}  // namespace isa_detail

// Body::run<isa>(args...) in the variant for active_isa(), at most
// Body::widest. An ordinary call: exceptions pass it as any other.
template <typename Body, typename... Args>
decltype(auto) isa_dispatch(Args&&... args) {
#if JOV_ISA_VARIANTS
    const Isa isa = std::min(active_isa(), Body::widest);
    if constexpr (Body::widest >= Isa::avx512)
        if (isa == Isa::avx512)
            return isa_detail::run_avx512<Body>(std::forward<Args>(args)...);
    if constexpr (Body::widest >= Isa::avx2 && Body::fused)
        if (isa == Isa::avx2)
            return isa_detail::run_avx2<Body>(std::forward<Args>(args)...);
    if constexpr (Body::widest >= Isa::avx2 && !Body::fused)
        if (isa == Isa::avx2)
            return isa_detail::run_avx2_unfused<Body>(std::forward<Args>(args)...);
#endif
    return isa_detail::run_baseline<Body>(std::forward<Args>(args)...);
}

}  // namespace jov
