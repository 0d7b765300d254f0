#include "libjov/linalg/long_call.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "libjov/cancel.hpp"

namespace jov {

namespace detail {

// Where the worker runs each task: a function of its own, not inlined, so
// that a profiler can name the work done on the worker thread.
[[gnu::noinline]] void run_task_on_worker(const std::function<void()>& task) {
    task();
}

}  // namespace detail

namespace {

// How often a caller that waits for the worker polls for cancellation.
constexpr std::chrono::milliseconds kPollStep{10};

struct Worker {
    std::mutex lock;
    std::condition_variable task_given;
    std::condition_variable task_done;
    std::function<void()> task;  // the task being run, empty when idle
    std::uint64_t given = 0;     // tasks handed over, and finished
    std::uint64_t finished = 0;
    bool started = false;
};

// The worker's state is never destroyed: a worker thread still running at
// exit must not find it gone. A forked child has no worker thread, so it
// starts from a fresh state (the parent's, with a lock that a thread of
// the parent may hold, is kept but no longer used).
Worker* worker_state = new Worker;
Worker* forked_away = nullptr;

void after_fork_in_child() {
    forked_away = worker_state;
    worker_state = new Worker;
}

void run_tasks(Worker* w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->task_given.wait(hold, [&] { return w->finished < w->given; });
        std::function<void()> task = std::move(w->task);
        hold.unlock();
        detail::run_task_on_worker(task);
        task = nullptr;  // frees what the task owned, outside the lock
        hold.lock();
        ++w->finished;
        w->task_done.notify_all();
    }
}

// At exit, the worker's last task is waited for.
void wait_for_worker_at_exit() {
    Worker* w = worker_state;
    std::unique_lock<std::mutex> hold(w->lock);
    w->task_done.wait(hold, [&] { return w->finished == w->given; });
}

// Waits, polling for cancellation, until `done` holds.
template <typename Done>
void wait_polling(Worker& w, std::unique_lock<std::mutex>& hold, Done done) {
    while (!w.task_done.wait_for(hold, kPollStep, done)) {
        hold.unlock();
        poll_cancel_after_call();
        hold.lock();
    }
}

}  // namespace

void run_long_call(std::function<void()> task, double work) {
    if (work < kLongCallWork || !cancel_hook_installed()) {
        task();
        return;
    }
    auto failure = std::make_shared<std::exception_ptr>();
    Worker& w = *worker_state;
    std::unique_lock<std::mutex> hold(w.lock);
    wait_polling(w, hold, [&] { return w.finished == w.given; });
    if (!w.started) {
        try {
            std::thread(run_tasks, &w).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the call runs here, unpolled.
            hold.unlock();
            task();
            return;
        }
        static std::once_flag hooks;
        std::call_once(hooks, [] {
            std::atexit(wait_for_worker_at_exit);
            pthread_atfork(nullptr, nullptr, after_fork_in_child);
        });
        w.started = true;
    }
    w.task = [task = std::move(task), failure] {
        try {
            task();
        } catch (...) {
            *failure = std::current_exception();
        }
    };
    const std::uint64_t ticket = ++w.given;
    w.task_given.notify_one();
    wait_polling(w, hold, [&] { return w.finished >= ticket; });
    if (*failure)
        std::rethrow_exception(*failure);
}

}  // namespace jov
