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
// however many Python threads call.
class BlasCallScope {
public:
    BlasCallScope();
    ~BlasCallScope();
    BlasCallScope(const BlasCallScope&) = delete;
    BlasCallScope& operator=(const BlasCallScope&) = delete;
};

}  // namespace jov_py
