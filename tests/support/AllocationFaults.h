// Running out of memory on request, for tests of what a failed allocation leaves behind: the
// global operator new is replaced by one that throws std::bad_alloc when the calling thread has
// armed it, and otherwise allocates with malloc (libstdc++'s operator delete frees with free).
// The sanitizer builds own operator new, so there no fault can be made (AllocationFaultsWork).
#pragma once

namespace idxtest {

// Whether this build can make an allocation fail on request: false in the AddressSanitizer and
// ThreadSanitizer builds, whose runtimes replace operator new themselves.
bool AllocationFaultsWork();

// For its scope, the next allocation made with operator new on this thread throws
// std::bad_alloc; one allocation only, those after it succeed. Other threads are not affected.
class CFailingAllocation {
public:
    CFailingAllocation();
    ~CFailingAllocation();
    CFailingAllocation(const CFailingAllocation &) = delete;
    CFailingAllocation &operator=(const CFailingAllocation &) = delete;

    // Whether the armed allocation was asked for (and failed) yet.
    bool Fired() const;
};

// From now on, the next allocation made with operator new on this thread throws std::bad_alloc,
// one only, with no scope to end it: for a hook that runs inside the code under test (a log
// observer, say) and returns before the allocation it means to fail.
void FailNextAllocationOnThisThread();

} // namespace idxtest
