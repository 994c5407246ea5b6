// Test control: while an instance lives, CTimeStamp::Now reads a virtual clock that only
// KYSLEEP_InTeRnAl and Advance move, so that waits of seconds or minutes cost nothing.
#pragma once

#include <cstdint>

#include "foundation/Export.h"

namespace idxtest {

class IDX_EXPORT VirtualClock {
public:
    VirtualClock();
    ~VirtualClock();
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    static void Advance(uint32_t nMilliseconds);
    static int64_t Ticks();
};

// While an instance lives (beside a VirtualClock), a wakeable sleep (CWakeableSleep,
// platform/Clock.h) on the virtual clock does not move the clock itself: it waits until it is
// woken or until Advance has moved the clock to its end. Only a wake can then end such a sleep
// before the test moves the clock, so a test tells a wait ended by a wake from one ended by its
// time-out.
class IDX_EXPORT HeldWakeableSleeps {
public:
    HeldWakeableSleeps();
    ~HeldWakeableSleeps();
    HeldWakeableSleeps(const HeldWakeableSleeps &) = delete;
    HeldWakeableSleeps &operator=(const HeldWakeableSleeps &) = delete;
};

} // namespace idxtest
