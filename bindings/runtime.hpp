// The runtime of a kernel call: the interpreter lock released while the
// kernel runs, the cancellation hook that answers signals, the slot that
// shares the cores with the BLAS, and the one translation of the kernels'
// exceptions into Python's.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

#include "bindings/arrays.hpp"
#include "libjov/cancel.hpp"

namespace jov_py {

namespace nb = nanobind;

// Held by a thread for the time of one kernel call. The BLAS runs every
// routine on the calling thread alone: the kernels' products and
// factorisations are small or medium-sized, and waking a pool of BLAS
// threads for them costs more than it saves (many times more on a loaded
// machine, and without bound when several calls each wake a full pool). At
// most as many calls run at once as the process may use cores; further calls
// wait for one to end, so the BLAS's table of calling threads cannot overflow
// however many Python threads call. A call may take idle cores for threads
// of its own (borrow_idle_cores); they count as calls until it ends.
class BlasCallScope {
public:
    BlasCallScope();
    ~BlasCallScope();
    BlasCallScope(const BlasCallScope&) = delete;
    BlasCallScope& operator=(const BlasCallScope&) = delete;

private:
    friend int borrow_idle_cores(int wanted);
    BlasCallScope* previous_;
    int borrowed_ = 0;
};

// Within a call's BlasCallScope on this thread: takes up to `wanted` more
// cores that no call holds, without waiting, and returns how many it took
// (none outside a scope). They are given back when the scope ends.
int borrow_idle_cores(int wanted);

// Called once when the module is loaded: notes the interpreter's main
// thread, where Python runs signal handlers, and registers the exception
// translator. The translator keeps an exception that a signal handler left
// set while a kernel ran (the signal comes first, whatever the kernel threw
// on its way out), turns jov::Cancelled into KeyboardInterrupt (should no
// handler have left one) and leaves everything else to the binding
// library's standard translation.
void init_runtime();

// The cancellation hook of a kernel call: on the main thread it takes the
// interpreter lock and runs the handlers of pending signals
// (PyErr_CheckSignals). A handler that raises, as the one for SIGINT does
// with KeyboardInterrupt, leaves its exception set for this thread and stops
// the kernel. Elsewhere no hook is needed.
jov::CancelHook signal_hook_for_this_thread();

// Runs one kernel call from a binding. The kernel works on the binding's
// own copies and touches no Python object, so the interpreter lock is
// released while it runs and other Python threads go on meanwhile. The lock
// is taken back before the result, or an exception, leaves this function.
// A signal whose handler raises stops the kernel at its next poll; its
// matrices are freed on the way out and the translator raises the handler's
// exception.
template <typename Kernel>
auto call_kernel(Kernel&& kernel) {
    using Result = std::decay_t<std::invoke_result_t<Kernel&>>;
    static_assert(!std::is_base_of_v<nb::handle, Result>,
                  "a kernel returns C++ values; Python objects are built after the call");
    jov::CancelScope scope(signal_hook_for_this_thread());
    nb::gil_scoped_release unlocked;
    BlasCallScope blas_threads;
    return kernel();
}

// call_kernel for a kernel that reads matrix arguments as
// transposed_view_of_array gives them, unchecked, and refuses their
// non-finite values itself on the way (the node-placement kernels see the
// line weights through their node weights and the points as they copy
// them, jov_svd its matrix in its working copy), without a scan of its own.
// The binding's checks (check_finite(first, first_name), then the same for
// `second`) run only when the kernel fails: a NaN or +-Inf value then gives
// the binding's message, as it did when the checks came first.
template <typename Kernel>
auto call_kernel_checking_after(const arma::mat& first, const char* first_name,
                                const arma::mat& second, const char* second_name, Kernel&& kernel) {
    try {
        return call_kernel(std::forward<Kernel>(kernel));
    } catch (const nb::python_error&) {
        throw;
    } catch (const jov::Cancelled&) {
        throw;
    } catch (...) {
        check_finite(first, first_name);
        check_finite(second, second_name);
        throw;
    }
}

// The same for one matrix argument.
template <typename Kernel>
auto call_kernel_checking_after(const arma::mat& matrix, const char* name, Kernel&& kernel) {
    return call_kernel_checking_after(matrix, name, arma::mat(), name,
                                      std::forward<Kernel>(kernel));
}

}  // namespace jov_py
