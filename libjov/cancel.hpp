// Cooperative cancellation of long kernel calls.
//
// The long loops of the kernels (rows, lags, folds, penalty paths, sweeps)
// call poll_cancel() once per step of work. Every so many calls it reads
// the clock, and at most every kPollInterval it asks the hook that the
// caller installed for this thread whether to stop; if so it throws
// Cancelled, which unwinds the kernel and frees its matrices on the way.
// How many calls pass between two clock reads adapts to the loop: it
// doubles while reads come much more often than the interval (short steps)
// and drops at once when one came later (long steps, such as one solve per
// step), so that a loop of either kind is asked in time and the clock costs
// little. The library knows nothing of who installs the hook: the Python
// module installs one that looks for a pending signal. Without a hook,
// polling costs a counter.
#pragma once

#include <chrono>
#include <exception>

namespace jov {

// Thrown by poll_cancel() when the hook asks to stop.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// Returns true when the running call should stop.
using CancelHook = bool (*)();

// The most calls of poll_cancel() between two clock reads.
inline constexpr int kPollStride = 1024;
inline constexpr std::chrono::milliseconds kPollInterval{2};

namespace detail {

struct CancelState {
    CancelHook hook = nullptr;
    int countdown = kPollStride;
    int stride = 1;  // calls between two clock reads, with a hook
    std::chrono::steady_clock::time_point last_read{};
    std::chrono::steady_clock::time_point next_ask{};
};

inline thread_local CancelState cancel_state;

void ask_cancel_hook();  // the slow path: clock, hook, throw

// Where a countdown ends: a call out of line in both cases, so that the
// polls of a call can be counted from outside (one call per stride).
void countdown_ended();

}  // namespace detail

// Installs `hook` for the calling thread while it lives; the previous hook
// comes back afterwards, so calls can nest.
struct CancelScope {
    explicit CancelScope(CancelHook hook) : previous(detail::cancel_state.hook) {
        detail::CancelState& state = detail::cancel_state;
        state.hook = hook;
        state.countdown = 1;  // ask at the first poll
        state.stride = 1;
        state.last_read = {};
        state.next_ask = {};
    }
    ~CancelScope() { detail::cancel_state.hook = previous; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    CancelHook previous;
};

// Whether the calling thread has a hook, that is, whether polling can stop
// it at all.
inline bool cancel_hook_installed() {
    return detail::cancel_state.hook != nullptr;
}

// Call once per step of a long loop.
inline void poll_cancel() {
    detail::CancelState& state = detail::cancel_state;
    if (--state.countdown > 0)
        return;
    detail::countdown_ended();
}

// Call once per step of a loop whose steps are each sizeable work (a BLAS
// or LAPACK routine, a solve, a fold, a lambda of a path, a conversation):
// reads the clock every time, since one step's length says nothing about
// the next one's, nor about the steps of the loop before (poll_cancel()'s
// stride, grown on short steps, would let up to kPollStride long steps
// pass unasked), and asks the hook as poll_cancel() does. Without a hook
// it does nothing.
inline void poll_cancel_after_call() {
    if (detail::cancel_state.hook != nullptr)
        detail::ask_cancel_hook();
}

// poll_cancel() for code that an exception must not leave: true when the
// hook asks to stop. The caller then throws Cancelled once out of that code.
inline bool cancel_requested() noexcept {
    try {
        poll_cancel();
    } catch (const Cancelled&) {
        return true;
    }
    return false;
}

}  // namespace jov
