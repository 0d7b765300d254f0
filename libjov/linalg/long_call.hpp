// LAPACK calls too long to wait for without answering a cancellation.
//
// A single LAPACK routine cannot be asked to stop. A call that is long by
// its size runs on a worker thread instead, while the calling thread polls
// for cancellation; if the poll stops the calling kernel, the routine is
// left to finish on the worker, which then frees what it owns. There is one
// worker: a long call that finds it busy (with a call that an earlier,
// stopped kernel left there) waits for it, polling meanwhile. At process
// exit the worker's last call is waited for, so that nothing it uses is torn
// down under it.
#pragma once

#include <functional>

namespace jov {

// Calls that take fewer floating-point operations than this run on the
// calling thread: some milliseconds on one core.
inline constexpr double kLongCallWork = double(1 << 27);

// Runs `task`, whose work is about `work` floating-point operations, to
// its end and rethrows what it threw. On the calling thread when the call
// is short or the thread has no cancellation hook (no poll could stop it);
// otherwise on the worker, with the calling thread polling. A poll that
// asks to stop throws Cancelled at once and the task goes on to its end on
// the worker: so `task` must own everything that it reads and writes (hold
// its matrices by shared_ptr, say, and the caller reads its results through
// another copy of that pointer once this returns).
void run_long_call(std::function<void()> task, double work);

}  // namespace jov
