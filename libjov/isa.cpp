/*
 * Picks the widest vector variant the processor executes, or the one LIBJOV_ISA names, and keeps
 * it for the process. Comparisons rely on the enum's order, where a wider variant is greater.
 */
#include "libjov/isa.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace jov {

namespace {

constexpr Isa kVariants[] = {Isa::baseline, Isa::avx2, Isa::avx512};

// The widest variant this processor executes.
Isa widest_executable() {
#if JOV_ISA_VARIANTS
    __builtin_cpu_init();
    // FMA is required too, because both the AVX2 and AVX-512 targets enable it; without it the
    // baseline runs.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f"))
        return Isa::avx512;
    if (avx2)
        return Isa::avx2;
#endif
    return Isa::baseline;
}

// The names of the variants up to `widest`, as "a, b, c".
std::string names_up_to(Isa widest) {
    std::string names;
    for (const Isa isa : kVariants)
        if (isa <= widest)
            names += (names.empty() ? "" : ", ") + std::string(isa_name(isa));
    return names;
}

Isa chosen_isa() {
    const Isa widest = widest_executable();
    const char* name = std::getenv("LIBJOV_ISA");
    // An empty variable counts as unset.
    if (name == nullptr || *name == '\0')
        return widest;
    for (const Isa isa : kVariants) {
        if (name != std::string(isa_name(isa)))
            continue;
        // With avx2 the widest, asking for avx512 compares 2 > 1 and throws, listing "baseline,
        // avx2".
        if (isa > widest)
            throw std::invalid_argument("LIBJOV_ISA: this processor does not execute " +
                                        std::string(name) + "; it executes " + names_up_to(widest));
        return isa;
    }
    throw std::invalid_argument("LIBJOV_ISA must be one of " + names_up_to(Isa::avx512) +
                                ", not \"" + name + "\"");
}

}  // namespace

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::avx2:
            return "avx2";
        case Isa::avx512:
            return "avx512";
        default:
            return "baseline";
    }
}

Isa active_isa() {
    // Initialised once even under concurrent first calls; a throw leaves it uninitialised, so the
    // next call reads the environment again.
    static const Isa isa = chosen_isa();
    return isa;
}

}  // namespace jov
