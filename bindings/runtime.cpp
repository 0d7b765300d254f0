#include "bindings/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "libjov/cancel.hpp"
#include "libjov/linalg/lapack.hpp"

namespace jov_py {

namespace {

// How often a call that waits for a slot polls for cancellation.
constexpr std::chrono::milliseconds kPollStep{10};

int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

struct Calls {
    std::mutex lock;
    std::condition_variable slot_free;
    int running = 0;
    const int slots = usable_cores();

    Calls() { jov::lapack::set_blas_threads(1); }
};

Calls& calls() {
    static Calls state;
    return state;
}

// The innermost scope of this thread's call.
thread_local BlasCallScope* current_scope = nullptr;

}  // namespace

BlasCallScope::BlasCallScope() {
    Calls& c = calls();
    std::unique_lock<std::mutex> hold(c.lock);
    if (!jov::cancel_hook_installed()) {
        c.slot_free.wait(hold, [&] { return c.running < c.slots; });
    } else {
        // A call that can be cancelled wakes up now and then to poll. The
        // lock is released meanwhile, since the hook may wait for the
        // interpreter lock and the calls that end must not wait for that. A
        // slot freed while this thread polls is seen at its next wake-up.
        while (!c.slot_free.wait_for(hold, kPollStep, [&] { return c.running < c.slots; })) {
            hold.unlock();
            jov::poll_cancel_after_call();
            hold.lock();
        }
    }
    ++c.running;
    previous_ = current_scope;
    current_scope = this;
}

int borrow_idle_cores(int wanted) {
    BlasCallScope* scope = current_scope;
    if (scope == nullptr || wanted <= 0)
        return 0;
    Calls& c = calls();
    std::lock_guard<std::mutex> hold(c.lock);
    const int taken = std::max(0, std::min(wanted, c.slots - c.running));
    c.running += taken;
    scope->borrowed_ += taken;
    return taken;
}

BlasCallScope::~BlasCallScope() {
    current_scope = previous_;
    Calls& c = calls();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.running -= 1 + borrowed_;
    }
    if (borrowed_ > 0)
        c.slot_free.notify_all();
    else
        c.slot_free.notify_one();
}

namespace {

// The interpreter's main thread, where it runs signal handlers.
unsigned long main_thread_ident = 0;

bool python_signal_raised() {
    nb::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

void translate_exception(const std::exception_ptr& exception, void*) {
    // An exception that a signal handler left set while the kernel ran
    // comes first: the kernel stopped for it, whatever it threw on its way
    // out (a check of its own made on the way, a cancellation).
    if (PyErr_Occurred())
        return;
    try {
        std::rethrow_exception(exception);
    } catch (const jov::Cancelled&) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

void init_runtime() {
    main_thread_ident = nb::cast<unsigned long>(
        nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    static std::once_flag registered;
    std::call_once(registered, [] { nb::register_exception_translator(&translate_exception); });
}

jov::CancelHook signal_hook_for_this_thread() {
    return PyThread_get_thread_ident() == main_thread_ident ? &python_signal_raised : nullptr;
}

}  // namespace jov_py
