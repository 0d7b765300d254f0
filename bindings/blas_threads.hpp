// How kernel calls share the cores with the BLAS.
#pragma once

namespace jov_py {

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

}  // namespace jov_py
