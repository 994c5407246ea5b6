/*
 * Tests the lock, semaphore and event primitives of Locks.h: thread ids, the recursive
 * FXCriticalSection and its recorded owner, the auto_lock guard, TqCriticalSection with its scoped
 * lock, TqSemaphore counts and timeouts, and TqEvent in its two reset modes. Whether a lock is
 * held is always probed from a second thread through OnOtherThread, because a recursive lock
 * admits its own holder. Timing checks read the steady clock with wide margins, while the
 * hour-long wait runs on VirtualClock so it ends without real time passing. Each semaphore starts
 * at a count of zero, so a test sees only its own releases.
 */
#include "foundation/Locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/SyncHandles.h"
#include "platform/testing/VirtualClock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated by duration_cast, used for loose bounds such as at least 45 after
// a 50 ms wait or under 1000 for an answer that should come at once.
int64_t MillisecondsSince(Clock::time_point tpStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count();
}

// Runs fn on another thread and gives its result.
template <class Fn> auto OnOtherThread(Fn fn) {
    // std::launch::async forces a new thread and get() blocks until fn returns, so fn runs on a
    // thread that holds no lock of the caller's; an exception from fn is rethrown here.
    return std::async(std::launch::async, fn).get();
}

// Counts the calls an auto_lock makes on its resource.
class CCountingResource : public FXLockableResource {
public:
    bool TryLock() override { return true; }
    // TryLock() answers true without counting, so the counters record only the Lock and Unlock
    // calls the guard makes.
    bool TryLock(CTimeInterval interval) override { return FXLockableResource::TryLock(interval); }
    void Lock() override { ++m_nLocks; }
    void Unlock() override { ++m_nUnlocks; }

    // Read after the guard's scope has ended, so they include what its destructor did.
    int m_nLocks = 0;
    int m_nUnlocks = 0;
};

TEST(LocksTest, ThreadIdIsStablePerThreadAndTheLowBitsOfPthreadSelf) {
    const uint32_t nId = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), nId);
    EXPECT_EQ(FXThread::GetCurrentThreadId(), nId);
    // pthread_self is widened to 64 bits and then cut to its low 32, the value the id must equal.
    EXPECT_EQ(nId, static_cast<uint32_t>(static_cast<uint64_t>(pthread_self())));
    const uint32_t nOther = OnOtherThread([] { return FXThread::GetCurrentThreadId(); });
    // The other thread runs while this one is alive, so its id must differ.
    EXPECT_NE(nOther, nId);
}

TEST(LocksTest, CriticalSectionIsRecursiveAndOwnerClearsAtFirstUnlock) {
    FXCriticalSection cs;
    EXPECT_EQ(cs.GetLockOwner(), 0u);
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());
    EXPECT_EQ(cs.GetLockOwner(), GetCurrentThreadId());
    // The nested Lock and the TryLock both succeed for the holder, but another thread is refused.
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryLock(); }));

    cs.Unlock();
    // Still held once more, but the owner already reads 0.
    EXPECT_EQ(cs.GetLockOwner(), 0u);
    // After one of the two unlocks the lock is still held, whatever the owner reads.
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryLock(); }));

    cs.Unlock();
    // The other thread releases what it took so that no finished thread is left holding cs.
    EXPECT_TRUE(OnOtherThread([&] {
        const bool bTaken = cs.TryLock();
        if (bTaken) {
            cs.Unlock();
        }
        return bTaken;
    }));
}

TEST(LocksTest, TryLockWithLongIntervalOnHeldLockAnswersFalseAtOnce) {
    FXCriticalSection cs;
    auto_lock guard(&cs);
    const auto tpStart = Clock::now();
    // The 30 s timed try must fail without waiting; the 1000 ms bound shows it did not sleep out
    // the interval.
    EXPECT_FALSE(OnOtherThread([&] { return cs.TryLock(CTimeInterval::FromSeconds(30)); }));
    EXPECT_LT(MillisecondsSince(tpStart), 1000);
}

TEST(LocksTest, LockWaitsForTheHolderAndRecordsTheNewOwner) {
    FXCriticalSection cs;
    cs.Lock();
    std::atomic<bool> bTaken{false};
    std::atomic<uint32_t> nWaiterId{0};
    std::thread waiter([&] {
        // Stored before Lock, so the check inside compares the owner with the waiter's own id.
        nWaiterId = GetCurrentThreadId();
        cs.Lock();
        bTaken = true;
        EXPECT_EQ(cs.GetLockOwner(), nWaiterId.load());
        cs.Unlock();
    });
    // 30 ms lets the waiter reach Lock; bTaken still false shows it is blocked while this thread
    // holds cs.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(bTaken.load());
    cs.Unlock();
    waiter.join();
    EXPECT_TRUE(bTaken.load());
}

TEST(LocksTest, AutoLockReleasesOnlyWhatItTook) {
    // How the guard is made: at once, by the flag of the two-argument form (which the thread-safety
    // analysis counts as held whatever it says, so only a flag known at run time can be false),
    // or deferred with std::defer_lock.
    enum EMade { eNow, eFlagTrue, eFlagFalse, eDeferred };
    struct Case {
        const char *szName;
        EMade eMade;
        int nExtraLocks;
        int nExtraUnlocks;
        int nLocks;
        int nUnlocks;
    };
    // nExtraLocks and nExtraUnlocks are guard calls made inside the scope, nLocks and nUnlocks the
    // counts the resource must show afterwards; in the third row the constructor locks once, the
    // extra Lock adds nothing, the first Unlock releases, and the second Unlock and the scope end
    // add nothing, giving 1 and 1.
    const Case cases[] = {
        {"lock now, release at scope end", eNow, 0, 0, 1, 1},
        {"lock now, Unlock, then scope end", eNow, 0, 1, 1, 1},
        {"lock now, Lock again, Unlock twice", eNow, 1, 2, 1, 1},
        {"flag true", eFlagTrue, 0, 0, 1, 1},
        {"flag false, never locked", eFlagFalse, 0, 1, 0, 0},
        {"flag false, locked later", eFlagFalse, 2, 0, 1, 1},
        {"deferred, never locked", eDeferred, 0, 1, 0, 0},
        {"deferred, locked later", eDeferred, 2, 0, 1, 1},
    };
    for (const Case &c : cases) {
        CCountingResource resource;
        {
            // std::optional lets each case choose a constructor inside one scope, and its
            // destruction at the closing brace releases the guard before the counts are read.
            std::optional<auto_lock> guard;
            switch (c.eMade) {
            case eNow:
                guard.emplace(&resource);
                break;
            case eFlagTrue:
            case eFlagFalse: {
                const bool bLockNow = c.eMade == eFlagTrue;
                guard.emplace(&resource, bLockNow);
                break;
            }
            case eDeferred:
                guard.emplace(&resource, std::defer_lock);
                break;
            }
            // Only eNow and eFlagTrue lock at construction; both deferred forms start unlocked.
            EXPECT_EQ(guard->IsLocked(), c.eMade == eNow || c.eMade == eFlagTrue) << c.szName;
            for (int i = 0; i < c.nExtraLocks; ++i) {
                guard->Lock();
            }
            for (int i = 0; i < c.nExtraUnlocks; ++i) {
                guard->Unlock();
            }
        }
        EXPECT_EQ(resource.m_nLocks, c.nLocks) << c.szName;
        EXPECT_EQ(resource.m_nUnlocks, c.nUnlocks) << c.szName;
    }
}

TEST(LocksTest, AutoLockOnNullResourceDoesNothing) {
    // With no resource, Lock leaves IsLocked false and Unlock and the destructor must do nothing.
    auto_lock guard(nullptr);
    EXPECT_FALSE(guard.IsLocked());
    guard.Lock();
    EXPECT_FALSE(guard.IsLocked());
    guard.Unlock();
}

TEST(LocksTest, AutoLockHoldsARealLockForItsScope) {
    FXCriticalSection cs;
    {
        auto_lock guard(&cs);
        EXPECT_FALSE(OnOtherThread([&] { return cs.TryLock(); }));
    }
    EXPECT_TRUE(OnOtherThread([&] {
        // The deferred guard takes nothing, so a successful TryLock shows that the first guard's
        // scope end released cs.
        auto_lock guard(&cs, std::defer_lock);
        const bool bTaken = cs.TryLock();
        if (bTaken) {
            cs.Unlock();
        }
        return bTaken;
    }));
}

TEST(LocksTest, TqCriticalSectionLockHoldsForItsScopeAndIgnoresNull) {
    TqCriticalSection section;
    auto tryFromOtherThread = [&] {
        return OnOtherThread([&] {
            // enter(false) answers at once, so a held section makes it return false rather than
            // block the test.
            const bool bEntered = section.enter(false);
            if (bEntered) {
                section.leave();
            }
            return bEntered;
        });
    };
    {
        TqCriticalSectionLock guard(&section);
        // Recursive for its holder.
        EXPECT_TRUE(section.enter(false));
        section.leave();
        EXPECT_FALSE(tryFromOtherThread());
    }
    EXPECT_TRUE(tryFromOtherThread());
    // Built and destroyed on nullptr; the test only needs this to do nothing.
    TqCriticalSectionLock nothing(nullptr);
}

TEST(LocksTest, SemaphoreCountsReleasesAndTimesOut) {
    TqSemaphore semaphore(0);
    auto tpStart = Clock::now();
    // With a count of zero the 50 ms wait times out; 45 allows for a coarse timer.
    EXPECT_FALSE(semaphore.wait(50));
    EXPECT_GE(MillisecondsSince(tpStart), 45);

    // release(2) adds two counts, so two waits return at once and a third times out.
    semaphore.release(2);
    tpStart = Clock::now();
    EXPECT_TRUE(semaphore.wait(5000));
    EXPECT_TRUE(semaphore.wait(5000));
    EXPECT_LT(MillisecondsSince(tpStart), 1000);
    EXPECT_FALSE(semaphore.wait(30));

    // Releases of 0 or less change nothing.
    semaphore.release(0);
    semaphore.release(-3);
    // wait(0) checks the count without blocking; the count is still zero.
    EXPECT_FALSE(semaphore.wait(0));
}

TEST(LocksTest, SemaphoreWaitWithoutLimitEndsAtRelease) {
    TqSemaphore semaphore(0);
    std::atomic<bool> bTaken{false};
    std::thread waiter([&] {
        semaphore.wait();
        bTaken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bTaken.load());
    semaphore.release(1);
    waiter.join();
    EXPECT_TRUE(bTaken.load());
}

TEST(LocksTest, SemaphoreWaitOfAnHourEndsWhenTheVirtualClockPassesIt) {
    idxtest::VirtualClock clock;
    TqSemaphore semaphore(0);
    // 3600000 ms is one hour of virtual time; wait answers false at its timeout.
    auto result = std::async(std::launch::async, [&] { return semaphore.wait(3600000); });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Advancing past the deadline must end the wait within 10 real seconds, with false for the
    // timeout.
    idxtest::VirtualClock::Advance(3600000);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

// Polls a condition until it holds or a generous deadline passes.
template <class Condition> bool WaitUntil(Condition bCondition) {
    // A 10 s deadline keeps a lost wakeup from hanging the test, polling every millisecond.
    const auto tpEnd = Clock::now() + std::chrono::seconds(10);
    while (!bCondition()) {
        if (Clock::now() > tpEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each release of one count ends one blocked wait, whichever it is, and no release is lost while
// several threads wait.
TEST(LocksTest, SemaphoreReleasesOfOneEndOneBlockedWaitEach) {
    TqSemaphore semaphore(0);
    std::atomic<int> nTaken{0};
    std::vector<std::thread> vecWaiters;
    for (int i = 0; i < 3; ++i) {
        vecWaiters.emplace_back([&] {
            semaphore.wait();
            ++nTaken;
        });
    }
    // One release at a time, each awaited, so a release that woke nobody or woke two threads would
    // show.
    for (int i = 1; i <= 3; ++i) {
        semaphore.release(1);
        EXPECT_TRUE(WaitUntil([&] { return nTaken.load() >= i; })) << i;
    }
    for (std::thread &waiter : vecWaiters) {
        waiter.join();
    }
    EXPECT_EQ(3, nTaken.load());
    // All three counts were consumed, none left over.
    EXPECT_FALSE(semaphore.wait(0));
}

// Sets of an event that is already set count as one; an auto-reset set ends one blocked wait,
// and the next set the next one.
TEST(LocksTest, EventSetsOfASetEventCountAsOneAndEachEndsOneWait) {
    // true makes the event auto-reset: two sets before any wait leave one signal, the first
    // wait(0) returns 0 and the second TQ_WAIT_TIMEOUT.
    TqEvent event(true);
    event.set();
    event.set();
    EXPECT_EQ(event.wait(0), 0u);
    EXPECT_EQ(event.wait(0), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));

    std::atomic<int> nWoken{0};
    std::vector<std::thread> vecWaiters;
    for (int i = 0; i < 2; ++i) {
        vecWaiters.emplace_back([&] {
            if (event.wait(60000) == 0) {
                ++nWoken;
            }
        });
    }
    // Each set must wake exactly one of the two waiters, whose 60 s waits would otherwise end them
    // unwoken.
    event.set();
    EXPECT_TRUE(WaitUntil([&] { return nWoken.load() >= 1; }));
    event.set();
    EXPECT_TRUE(WaitUntil([&] { return nWoken.load() >= 2; }));
    for (std::thread &waiter : vecWaiters) {
        waiter.join();
    }
    EXPECT_EQ(2, nWoken.load());
    EXPECT_EQ(event.wait(0), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));
}

TEST(LocksTest, EventSetEndsAPendingWaitAndIsKeptUntilAWaitSeesIt) {
    TqEvent event(true);
    auto tpStart = Clock::now();
    EXPECT_EQ(event.wait(30), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));
    EXPECT_GE(MillisecondsSince(tpStart), 25);

    auto result = std::async(std::launch::async, [&] { return event.wait(60000); });
    // 10 ms lets the waiter start first; if it has not, the kept set still makes its wait return
    // 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tpStart = Clock::now();
    event.set();
    EXPECT_EQ(result.get(), 0u);
    EXPECT_LT(MillisecondsSince(tpStart), 1000);

    // A set with nobody waiting is kept for the next wait, which consumes it.
    event.set();
    EXPECT_EQ(event.wait(0), 0u);
    EXPECT_EQ(event.wait(0), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));
}

TEST(LocksTest, ManualResetEventStaysSet) {
    TqEvent event(false);
    event.set();
    EXPECT_EQ(event.wait(0), 0u);
    // Manual reset: the event stays set, so every wait returns 0.
    EXPECT_EQ(event.wait(0), 0u);
}

} // namespace
