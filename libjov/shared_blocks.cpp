#include "libjov/shared_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include <pthread.h>

#include "libjov/cancel.hpp"

namespace jov {

namespace {

// The stop flag of the call that a helper thread works for, which its
// polls ask.
thread_local const std::atomic<bool>* helper_stop = nullptr;

bool helper_stop_requested() {
    return helper_stop->load(std::memory_order_relaxed);
}

// How long a thread spins while it waits for the others before it sleeps
// between looks: they usually come within a block's time, sooner than a
// sleeping thread is woken.
constexpr std::chrono::microseconds kSpinWait{500};
constexpr std::chrono::microseconds kSleepStep{50};

// The stack of a helper thread: its work needs little, and a small stack is
// set up and given back quicker than the default one.
constexpr std::size_t kHelperStack = std::size_t(256) << 10;

// A helper thread's work: (*run)(index).
struct HelperTask {
    const std::function<void(std::size_t)>* run;
    std::size_t index;
};

void* run_helper(void* task) {
    const HelperTask t = *static_cast<const HelperTask*>(task);
    (*t.run)(t.index);
    return nullptr;
}

bool start_detached(HelperTask& task, std::size_t stack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_t id;
    const bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                         (stack == 0 || pthread_attr_setstacksize(&attr, stack) == 0) &&
                         pthread_create(&id, &attr, &run_helper, &task) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

// Starts a detached thread for `task` (false if none can be started). It
// is not joined: the thread's last step touches nothing of the call's, so
// the call may end while the thread ends, which takes as long as its start.
bool start_helper(HelperTask& task) {
    // A process whose thread-local storage does not fit the small stack
    // gives its threads the default one.
    return start_detached(task, kHelperStack) || start_detached(task, 0);
}

// Waits until `ready()` or `stop`, calling `poll()` on the way.
template <typename Ready, typename Poll>
void wait_until(const Ready& ready, const std::atomic<bool>& stop, const Poll& poll) {
    const auto spin_end = std::chrono::steady_clock::now() + kSpinWait;
    while (!ready() && !stop) {
        poll();
        if (std::chrono::steady_clock::now() > spin_end)
            std::this_thread::sleep_for(kSleepStep);
    }
}

}  // namespace

void share_blocks(std::size_t helpers, const std::vector<SharedPart>& parts) {
    const std::size_t count = parts.size();
    const std::unique_ptr<std::atomic<std::size_t>[]> next(new std::atomic<std::size_t>[count]);
    const std::unique_ptr<std::atomic<std::size_t>[]> done(new std::atomic<std::size_t>[count]);
    for (std::size_t p = 0; p < count; ++p)
        next[p] = done[p] = 0;
    // Parts whose blocks the threads may take: the caller's thread opens
    // each after the one before has been done and its `then` has run.
    std::atomic<std::size_t> open{std::min<std::size_t>(count, 1)};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> failures(helpers);
    // Helpers started and not yet ended.
    std::atomic<std::size_t> running{0};
    const auto take_blocks = [&](std::size_t p, std::size_t thread) {
        for (std::size_t b; !stop && (b = next[p]++) < parts[p].blocks; ++done[p])
            parts[p].work(b, thread);
    };
    const std::function<void(std::size_t)> helper = [&](std::size_t h) {
        try {
            helper_stop = &stop;
            CancelScope polls(&helper_stop_requested);
            for (std::size_t p = 0; p < count && !stop; ++p) {
                wait_until([&] { return open > p; }, stop, [] {});
                take_blocks(p, h + 1);
            }
        } catch (const Cancelled&) {
        } catch (...) {
            failures[h] = std::current_exception();
            stop = true;
        }
        // The helper's last touch of the call.
        --running;
    };
    std::vector<HelperTask> tasks(helpers);
    for (std::size_t h = 0; h < helpers; ++h) {
        tasks[h] = {&helper, h};
        ++running;
        if (!start_helper(tasks[h])) {
            --running;
            break;
        }
    }
    const auto end_helpers = [&] {
        wait_until([&] { return running == 0; }, std::atomic<bool>{false}, [] {});
    };
    try {
        for (std::size_t p = 0; p < count && !stop; ++p) {
            take_blocks(p, 0);
            wait_until([&] { return done[p] == parts[p].blocks; }, stop, [] { poll_cancel(); });
            if (stop)
                break;
            if (parts[p].then)
                parts[p].then();
            ++open;
        }
        wait_until([&] { return running == 0; }, stop, [] { poll_cancel(); });
    } catch (...) {
        stop = true;
        end_helpers();
        throw;
    }
    end_helpers();
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

}  // namespace jov
