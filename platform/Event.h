// The framework's broadcast event (FXEvent): what the event threads wait on, and the job's abort
// event that a host hands the transmitter in its option bag (key AbortEvent:Transmitter): once the
// host sets it, the transmitter aborts. A host makes one with boost::make_shared<FXEvent>() and
// sets it with Set(), from any thread.
//
// Self-contained, so that a host built against the installed headers can make the event. The
// event threads that wait on it are in platform/EventThread.h, which is not installed; the event's
// code is theirs (EventThread.cpp), since a wait of an event thread ends when that thread is asked
// to stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/Export.h"

class CAlertableEventThread;

// Broadcast event. Each thread keeps its own view of it: a Set wakes every thread that waits on
// it, and a thread that was busy when the event was set sees that Set at its next wait (several
// Sets seen at once count as one). A thread that never waited before sees every earlier Set.
class IDX_EXPORT FXEvent {
public:
    // The flags are kept for the owner; no value changes the behaviour.
    explicit FXEvent(unsigned int nFlags = 0);
    FXEvent(const FXEvent &) = delete;
    FXEvent &operator=(const FXEvent &) = delete;

    void Set();
    // Sets the event but wakes at most one waiting thread, the one that began to wait last among
    // those that wait without a time limit (the last to begin a limited wait when every waiter
    // has a limit): the others see the set when they are woken, when their time runs out or when
    // they wait again. For an event that many interchangeable consumers wait on (the item queue),
    // so that each set wakes one idle consumer instead of all of them, the one most recently at
    // work, and leaves a consumer that waits for a time of its own (a worker watching a batch's
    // linger) to its watch.
    void SetOne();

    // TQ_WAIT_OBJECT_0 (0) when the event was set since this thread last saw it set;
    // TQ_WAIT_TIMEOUT when the time ran out; TQ_WAIT_IO_COMPLETION when the calling event
    // thread was asked to stop (the values are in platform/SyncHandles.h). TQ_INFINITE
    // (0xFFFFFFFF) waits without limit, 0 only tests.
    uint32_t WaitForSet(uint32_t nMilliseconds);
    // The same, but a limited wait is measured on the steady real clock whatever the platform
    // clock does: for waits of a few milliseconds that must end on time even while a test holds
    // a virtual clock still.
    uint32_t WaitForSetReal(uint32_t nMilliseconds);

    unsigned int GetFlags() const { return m_nFlags; }
    // Threads blocked in a wait now, with and without a time limit, for tests.
    void CountWaitersForTest(int &nLimited, int &nUnlimited);

private:
    friend class CAlertableEventThread;
    // A thread blocked in WaitForSet. Each has a condition of its own, and a set marks the ones it
    // wakes before it notifies them: which thread a set wakes never depends on how the system
    // shares one condition's notifications among several waiters.
    // Waiters live on their threads' stacks and are linked in place, so a wait allocates nothing.
    struct CWaiter {
        std::condition_variable cv;
        bool bWoken = false;
        // The wait has a time limit.
        bool bLimited = false;
        CWaiter *pPrev = nullptr;
        CWaiter *pNext = nullptr;
    };

    void AppendWaiter(CWaiter *pWaiter);
    void UnlinkWaiter(CWaiter *pWaiter);

    // Wakes the waiters so that a thread asked to stop leaves its wait; sets nothing.
    void Alert();
    uint32_t Wait(uint32_t nMilliseconds, bool bRealClock);

    const unsigned int m_nFlags;
    std::mutex m_lock;
    uint64_t m_ullGeneration = 0;
    // The generation each waiting thread (by its process-unique serial) has seen.
    std::unordered_map<uint64_t, uint64_t> m_mapSeen;
    // The blocked threads not woken yet, the longest waiting first.
    CWaiter *m_pFirstWaiter = nullptr;
    CWaiter *m_pLastWaiter = nullptr;
};
