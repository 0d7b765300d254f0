// Functions of the table whose kernels are not built yet.
#include <stdexcept>

#include "bindings/functions.hpp"

namespace jov_py {

namespace {
[[noreturn]] void pending(const char* name) {
    throw std::logic_error(std::string(name) + ": not available in this build");
}
}  // namespace

OutMatrix jov_correlation(const InMatrix&, const InMatrix&, double) { pending("jov_correlation"); }
nb::dict ccd_window(nb::list, int, int) { pending("ccd_window"); }

nb::tuple undirected_connection_key(int, bool) { pending("undirected_connection_key"); }
nb::tuple directed_connection_key(int) { pending("directed_connection_key"); }
OutMatrix accumulate_stanza(const InMatrix&, int, int, bool, bool) {
    pending("accumulate_stanza");
}

nb::dict orthogonal_svd(const InMatrix&, const InMatrix&, const StrList&) {
    pending("orthogonal_svd");
}
nb::dict complete_rotation(const InMatrix&, const InMatrix&, const StrList&) {
    pending("complete_rotation");
}
nb::dict means_rotation(const InMatrix&, nb::list) { pending("means_rotation"); }
nb::dict generalized_means_rotation(const InMatrix&, const InMatrix&, const InVector&,
                                    const IntList&, bool, int, const IntList&, bool,
                                    const InMatrix&, const InVector&, const IntList&, bool,
                                    int, int, int, double) {
    pending("generalized_means_rotation");
}

}  // namespace jov_py
