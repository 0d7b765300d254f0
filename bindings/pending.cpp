// Functions of the table whose kernels are not built yet.
#include <stdexcept>

#include "bindings/functions.hpp"

namespace jov_py {

namespace {
[[noreturn]] void pending(const char* name) {
    throw std::logic_error(std::string(name) + ": not available in this build");
}
}  // namespace

nb::dict generalized_means_rotation(const InMatrix&, const InMatrix&, const InVector&,
                                    const IntList&, bool, int, const IntList&, bool,
                                    const InMatrix&, const InVector&, const IntList&, bool,
                                    int, int, int, double) {
    pending("generalized_means_rotation");
}

}  // namespace jov_py
