/*
 * Holds one process-wide plan, built on first use and guarded by its mutex, that FailAfter fills
 * and each ThrowPlannedThreadCreationFault call consumes. Reset zeroes the counts but keeps the
 * last fault kind.
 */
#include "platform/testing/ThreadCreation.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

namespace idxtest {

namespace {

struct CPlan {
    std::mutex lock;
    int nSucceeding = 0;
    int nFailing = 0;
    int nFailed = 0;
    EThreadCreationFault eFault = EThreadCreationFault::eSystemError;
};

CPlan &Plan() {
    static CPlan plan;
    return plan;
}

} // namespace

ThreadCreationFaults::ThreadCreationFaults() {
    Reset();
}

ThreadCreationFaults::~ThreadCreationFaults() {
    Reset();
}

void ThreadCreationFaults::FailAfter(int nSucceeding, int nFailing, EThreadCreationFault eFault) {
    CPlan &plan = Plan();
    std::lock_guard<std::mutex> guard(plan.lock);
    plan.nSucceeding = nSucceeding;
    plan.nFailing = nFailing;
    plan.eFault = eFault;
}

int ThreadCreationFaults::FailedCount() const {
    CPlan &plan = Plan();
    std::lock_guard<std::mutex> guard(plan.lock);
    return plan.nFailed;
}

void ThreadCreationFaults::Reset() {
    CPlan &plan = Plan();
    std::lock_guard<std::mutex> guard(plan.lock);
    plan.nSucceeding = 0;
    plan.nFailing = 0;
    plan.nFailed = 0;
}

void ThrowPlannedThreadCreationFault() {
    CPlan &plan = Plan();
    EThreadCreationFault eFault;
    {
        std::lock_guard<std::mutex> guard(plan.lock);
        // With no failures left the call returns without using up a success. For FailAfter(1, 2,
        // ...), the first call passes, the next two throw and raise nFailed to 2, and the fourth
        // passes.
        if (plan.nFailing == 0) {
            return;
        }
        if (plan.nSucceeding > 0) {
            --plan.nSucceeding;
            return;
        }
        --plan.nFailing;
        ++plan.nFailed;
        eFault = plan.eFault;
    }
    // The fault kind is copied under the lock, and the exception is thrown after the lock is
    // released.
    if (eFault == EThreadCreationFault::eSystemError) {
        throw std::system_error(EAGAIN, std::generic_category(), "planned thread creation fault");
    }
    throw std::bad_alloc();
}

} // namespace idxtest
