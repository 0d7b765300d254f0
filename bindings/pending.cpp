// Functions of the table whose kernels are not built yet.
#include <stdexcept>

#include "bindings/functions.hpp"

namespace jov_py {

namespace {
// nanobind turns std::logic_error into a Python RuntimeError, here with a text such as
// "node_positions: not available in this build". [[noreturn]] lets the functions below end without
// a return statement although they have a result type.
[[noreturn]] void pending(const char* name) {
    throw std::logic_error(std::string(name) + ": not available in this build");
}
}  // namespace

// These functions have the same signatures as those in bindings/nodes.cpp, so a build may link one
// of the two files, not both. They keep the module's table complete: importing works, and the
// error comes when one is called.
nb::dict node_positions(const InMatrix&, const InMatrix&, int) { pending("node_positions"); }
nb::dict directed_node_positions(const InMatrix&, const InMatrix&, int, double) {
    pending("directed_node_positions");
}
nb::dict directed_node_positions_combine_pairs(const InMatrix&, const InMatrix&, int, double) {
    pending("directed_node_positions_combine_pairs");
}
nb::dict move_nodes_to_unit_circle(const InMatrix&, const InMatrix&, int, int,
                                   const std::string&, bool, double) {
    pending("move_nodes_to_unit_circle");
}
OutMatrix node_weights_by_key(const InMatrix&, const IntList&, const IntList&, int, double) {
    pending("node_weights_by_key");
}
nb::dict node_positions_by_key(const InMatrix&, const InMatrix&, int, const IntList&,
                               const IntList&, int, double) {
    pending("node_positions_by_key");
}
OutMatrix node_centroids_by_key(const InMatrix&, const InMatrix&, const IntList&,
                                const IntList&, double) {
    pending("node_centroids_by_key");
}
nb::dict move_nodes_to_unit_circle_by_key(const InMatrix&, const InMatrix&, int, int,
                                          const std::string&, const IntList&, const IntList&,
                                          double) {
    pending("move_nodes_to_unit_circle_by_key");
}

}  // namespace jov_py
