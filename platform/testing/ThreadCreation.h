// Test control: makes the creation of event threads fail (CAlertableEventThread::Start and
// Launch), as a system out of threads or memory would, so that a test can see what a start does
// when its second worker's thread cannot be made. Never used by the library itself.
//
// An idxtest::ThreadCreationFaults instance clears the plan when it is made and again when it goes
// out of scope.
#pragma once

#include "foundation/Export.h"

namespace idxtest {

// How a planned creation fails: as the standard library says it (std::system_error with EAGAIN),
// or with another exception (std::bad_alloc), which a creation may throw as well.
enum class EThreadCreationFault { eSystemError, eOtherException };

class IDX_EXPORT ThreadCreationFaults {
public:
    ThreadCreationFaults();
    ~ThreadCreationFaults();
    ThreadCreationFaults(const ThreadCreationFaults &) = delete;
    ThreadCreationFaults &operator=(const ThreadCreationFaults &) = delete;

    // From now on, nSucceeding creations succeed and the nFailing after them fail as eFault says;
    // the ones after those succeed again.
    void FailAfter(int nSucceeding, int nFailing, EThreadCreationFault eFault);
    // Creations that failed as planned so far.
    int FailedCount() const;

    static void Reset();
};

// For the event threads (platform/EventThread.cpp): throws when the plan says that this creation
// fails; otherwise does nothing.
void ThrowPlannedThreadCreationFault();

} // namespace idxtest
