#include "tests/support/AllocationFaults.h"

#include <cstdlib>
#include <new>

// The sanitizer runtimes define operator new themselves; a second definition would not be theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IDX_TEST_REPLACES_OPERATOR_NEW 0
#else
#define IDX_TEST_REPLACES_OPERATOR_NEW 1
#endif

namespace {

// Plain flags, constant-initialised: operator new reads them on every thread, also before any
// dynamic initialisation of that thread has run.
thread_local bool t_bArmed = false;
thread_local bool t_bFired = false;

} // namespace

#if IDX_TEST_REPLACES_OPERATOR_NEW
// The array and nothrow forms call this one.
void *operator new(std::size_t nSize) {
    if (t_bArmed) {
        t_bArmed = false;
        t_bFired = true;
        throw std::bad_alloc();
    }
    for (;;) {
        if (void *pMemory = std::malloc(nSize == 0 ? 1 : nSize)) {
            return pMemory;
        }
        std::new_handler fnHandler = std::get_new_handler();
        if (fnHandler == nullptr) {
            throw std::bad_alloc();
        }
        fnHandler();
    }
}
#endif

namespace idxtest {

bool AllocationFaultsWork() {
    return IDX_TEST_REPLACES_OPERATOR_NEW != 0;
}

CFailingAllocation::CFailingAllocation() {
    t_bArmed = true;
    t_bFired = false;
}

CFailingAllocation::~CFailingAllocation() {
    t_bArmed = false;
}

void FailNextAllocationOnThisThread() {
    t_bArmed = true;
    t_bFired = false;
}

bool CFailingAllocation::Fired() const {
    return t_bFired;
}

} // namespace idxtest
