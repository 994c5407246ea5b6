/*
 * Exercises the alertable event thread and the shared event it waits on. CProbeThread overrides
 * every hook to append its name to a CHookLog, count events, timeouts, stops and waits, and flag
 * two hooks that run at once. The log is shared so it can be read after the probe is gone. CGate
 * parks a hook until the test opens it, so a test can act while the worker is busy. WaitUntil
 * polls for states that other threads reach. The tests cover start and stop order, Set versus
 * SetOne, real and virtual clock timeouts, launch sequencing, exceptions and the raw thread
 * wrapper.
 */
#include "platform/EventThread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/VirtualClock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls a condition until it holds or a generous deadline passes.
bool WaitUntil(const std::function<bool()> &fnCondition, int nMilliseconds = 10000) {
    // Polls each millisecond against the steady clock, so changes to the wall clock do not move
    // the deadline. Returns false only if the condition still fails once the deadline has passed.
    const auto tpEnd = Clock::now() + std::chrono::milliseconds(nMilliseconds);
    while (!fnCondition()) {
        if (Clock::now() > tpEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void SleepMs(int nMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds));
}

// What a probe thread did; shared so that it outlives the thread object.
struct CHookLog {
    // The mutex guards only m_vecHooks. The counters and flags are atomics because the test thread
    // reads them while the worker runs.
    std::mutex m_lock;
    std::vector<std::string> m_vecHooks;
    std::atomic<int> m_nEvents{0};
    std::atomic<int> m_nTimeouts{0};
    std::atomic<int> m_nStops{0};
    std::atomic<int> m_nWaits{0};
    // True only while the base WaitForEvent is in progress. Tests use it to know a worker is
    // parked before they set its event.
    std::atomic<bool> m_bWaiting{false};
    // Enter swaps m_bInHook to true. If it was already true, another hook had not yet left, so
    // m_bOverlap is raised.
    std::atomic<bool> m_bInHook{false};
    std::atomic<bool> m_bOverlap{false};
    // Written by the worker in OnStart. Read by the test only after Start has returned, which
    // happens after OnStart has run.
    std::thread::id m_idStartThread;

    std::vector<std::string> Hooks() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_vecHooks;
    }
};

// An event thread that records its hooks and runs optional test code inside them.
class CProbeThread : public CAlertableEventThread {
public:
    CProbeThread() = default;
    explicit CProbeThread(boost::shared_ptr<FXEvent> &ptrEvent) : CAlertableEventThread(ptrEvent) {}
    // Stops the thread while the probe's std::function members still exist. A stop left to the
    // base destructor would run after those members are already destroyed.
    ~CProbeThread() override { StopBeforeDestruction(); }

    // A test copies this shared_ptr to keep reading the log after the probe is destroyed.
    std::shared_ptr<CHookLog> m_ptrLog = std::make_shared<CHookLog>();
    std::function<void()> m_fnOnStart;
    std::function<void()> m_fnOnEvent;
    std::function<void()> m_fnOnTimeout;

    // Counts each wait and brackets it with m_bWaiting, passing the base result through unchanged.
    uint32_t WaitForEvent() override {
        ++m_ptrLog->m_nWaits;
        m_ptrLog->m_bWaiting = true;
        const uint32_t nResult = CAlertableEventThread::WaitForEvent();
        m_ptrLog->m_bWaiting = false;
        return nResult;
    }
    void OnStart() override {
        Enter("OnStart");
        m_ptrLog->m_idStartThread = std::this_thread::get_id();
        Call(m_fnOnStart);
        Leave();
    }
    void OnRun() override {
        Enter("OnRun");
        Leave();
    }
    void OnEvent() override {
        Enter("OnEvent");
        ++m_ptrLog->m_nEvents;
        Call(m_fnOnEvent);
        Leave();
    }
    void OnTimeout() override {
        Enter("OnTimeout");
        ++m_ptrLog->m_nTimeouts;
        Call(m_fnOnTimeout);
        Leave();
    }
    void OnStop() override {
        Enter("OnStop");
        ++m_ptrLog->m_nStops;
        Leave();
    }

private:
    // exchange returns the previous flag, so entering a hook before the last one left marks an
    // overlap. The push is under the lock because Hooks copies the vector from the test thread.
    void Enter(const char *szHook) {
        if (m_ptrLog->m_bInHook.exchange(true)) {
            m_ptrLog->m_bOverlap = true;
        }
        std::lock_guard<std::mutex> guard(m_ptrLog->m_lock);
        m_ptrLog->m_vecHooks.push_back(szHook);
    }
    void Leave() { m_ptrLog->m_bInHook = false; }
    static void Call(const std::function<void()> &fn) {
        if (fn) {
            fn();
        }
    }
};

// Holds a hook until the test opens it.
class CGate {
public:
    // Pass blocks until Open. Open may run only once, since a second set_value on the promise
    // throws.
    void Pass() { m_future.wait(); }
    void Open() { m_promise.set_value(); }

private:
    std::promise<void> m_promise;
    // m_promise is declared first, so it is built before this initializer calls get_future on it.
    std::shared_future<void> m_future = m_promise.get_future().share();
};

// The 30 ms sleep in OnStart shows Start returns only after the hook: bStartDone must already be
// true. A running thread refuses both Start and StartSynchronously.
TEST(EventThreadTest, StartReturnsAfterOnStartRanOnTheNewThread) {
    CProbeThread thread;
    std::atomic<bool> bStartDone{false};
    thread.m_fnOnStart = [&] {
        SleepMs(30);
        bStartDone = true;
    };
    ASSERT_FALSE(thread.Start().IsError());
    EXPECT_TRUE(bStartDone.load());
    EXPECT_NE(thread.m_ptrLog->m_idStartThread, std::this_thread::get_id());
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Start().IsError());
    EXPECT_TRUE(thread.StartSynchronously().IsError());
    EXPECT_FALSE(thread.Stop(true).IsError());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(EventThreadTest, OneSetWakesEveryWaitingWorkerAndEachSetIsSeen) {
    const int kWorkers = 4;
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    std::vector<std::unique_ptr<CProbeThread>> vecWorkers;
    for (int i = 0; i < kWorkers; ++i) {
        vecWorkers.push_back(std::make_unique<CProbeThread>(ptrEvent));
        ASSERT_FALSE(vecWorkers.back()->Start().IsError());
    }
    // Holds when every worker has handled at least nEvents events and is parked in its wait again.
    auto allWaitingAfter = [&](int nEvents) {
        return WaitUntil([&] {
            for (auto &ptrWorker : vecWorkers) {
                if (ptrWorker->m_ptrLog->m_nEvents < nEvents || !ptrWorker->m_ptrLog->m_bWaiting) {
                    return false;
                }
            }
            return true;
        });
    };
    ASSERT_TRUE(allWaitingAfter(0));

    ptrEvent->Set();
    EXPECT_TRUE(allWaitingAfter(1));

    // One Set per worker, made at once: every worker wakes.
    for (int i = 0; i < kWorkers; ++i) {
        ptrEvent->Set();
    }
    // Sets made back to back may be seen as one by a worker. So each worker has at least two
    // events and at most one per Set, 1 + 4 = 5 in all.
    EXPECT_TRUE(allWaitingAfter(2));
    for (auto &ptrWorker : vecWorkers) {
        EXPECT_LE(ptrWorker->m_ptrLog->m_nEvents.load(), 1 + kWorkers);
        EXPECT_FALSE(ptrWorker->Stop(true).IsError());
    }
}

TEST(EventThreadTest, SetOneWakesOneWaitingThreadAndIsSeenByABusyOne) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    const int kWorkers = 3;
    std::vector<std::unique_ptr<CProbeThread>> vecWorkers;
    for (int i = 0; i < kWorkers; ++i) {
        vecWorkers.push_back(std::make_unique<CProbeThread>(ptrEvent));
        ASSERT_FALSE(vecWorkers.back()->Start().IsError());
    }
    auto totalEvents = [&] {
        int nTotal = 0;
        for (auto &ptrWorker : vecWorkers) {
            nTotal += ptrWorker->m_ptrLog->m_nEvents.load();
        }
        return nTotal;
    };
    ASSERT_TRUE(WaitUntil([&] {
        for (auto &ptrWorker : vecWorkers) {
            if (!ptrWorker->m_ptrLog->m_bWaiting) {
                return false;
            }
        }
        return true;
    }));

    // SetOne must wake exactly one of the three parked workers. The 20 ms pause checks that no
    // second worker wakes late.
    ptrEvent->SetOne();
    EXPECT_TRUE(WaitUntil([&] { return totalEvents() == 1; }));
    SleepMs(20);
    EXPECT_EQ(1, totalEvents());

    // A thread that was not woken still sees the set when it waits again after another wake.
    for (int i = 0; i < kWorkers; ++i) {
        ptrEvent->SetOne();
    }
    // Each of the three further SetOne calls adds an event somewhere, so the total reaches at
    // least 4.
    EXPECT_TRUE(WaitUntil([&] { return totalEvents() >= 1 + kWorkers; }));
    for (auto &ptrWorker : vecWorkers) {
        EXPECT_FALSE(ptrWorker->Stop(true).IsError());
    }
}

// A wait that ends by its time-out leaves the waiting threads as they were, wherever it stood
// among them: the sets made afterwards end each of the others.
TEST(EventThreadTest, WaitThatTimesOutAmongOthersLeavesThemWaiting) {
    FXEvent event(0);
    std::atomic<int> nSeen{0};
    std::vector<std::thread> vecLong;
    std::vector<std::thread> vecShort;
    // Each round starts one unlimited waiter and one 20 ms waiter, so timed-out waits sit among
    // the unlimited ones. All short waiters are joined before the first SetOne.
    for (int i = 0; i < 3; ++i) {
        vecLong.emplace_back([&] {
            if (event.WaitForSetReal(TQ_INFINITE) == TQ_WAIT_OBJECT_0) {
                ++nSeen;
            }
        });
        vecShort.emplace_back(
            [&] { EXPECT_EQ(static_cast<uint32_t>(TQ_WAIT_TIMEOUT), event.WaitForSetReal(20)); });
    }
    for (std::thread &waiter : vecShort) {
        waiter.join();
    }
    // After each SetOne the count of woken unlimited waiters must reach i. That shows no timed-out
    // wait took a set meant for a live waiter.
    for (int i = 1; i <= 3; ++i) {
        event.SetOne();
        EXPECT_TRUE(WaitUntil([&] { return nSeen.load() >= i; })) << i;
    }
    for (std::thread &waiter : vecLong) {
        waiter.join();
    }
    EXPECT_EQ(3, nSeen.load());
}

// A thread that waits for a time of its own looks by itself when the time runs out: SetOne passes
// it over for one that waits without a limit, even one that began to wait before it, and wakes it
// only when no such thread waits.
TEST(EventThreadTest, SetOneWakesAThreadWaitingWithoutALimitBeforeOneWithALimit) {
    const uint32_t kHourMs = 3600u * 1000u;
    FXEvent event(0);
    std::atomic<int> nUnlimitedSeen{0};
    std::atomic<int> nLimitedSeen{0};
    // Polls CountWaitersForTest until exactly nLimited waiters with a time limit and nUnlimited
    // without one are registered.
    auto waiting = [&](int nLimited, int nUnlimited) {
        return WaitUntil([&] {
            int nNowLimited = 0;
            int nNowUnlimited = 0;
            event.CountWaitersForTest(nNowLimited, nNowUnlimited);
            return nNowLimited == nLimited && nNowUnlimited == nUnlimited;
        });
    };
    std::thread unlimited([&] {
        if (event.WaitForSetReal(TQ_INFINITE) == TQ_WAIT_OBJECT_0) {
            ++nUnlimitedSeen;
        }
    });
    EXPECT_TRUE(waiting(0, 1));
    // Begins to wait last: the thread a SetOne would wake were it not for its limit.
    std::thread limited([&] {
        if (event.WaitForSetReal(kHourMs) == TQ_WAIT_OBJECT_0) {
            ++nLimitedSeen;
        }
    });
    EXPECT_TRUE(waiting(1, 1));

    // The unlimited waiter gets this SetOne even though the limited one began waiting later.
    // waiting(1, 0) then shows the limited one is still registered.
    event.SetOne();
    EXPECT_TRUE(WaitUntil([&] { return nUnlimitedSeen.load() == 1; }));
    EXPECT_TRUE(waiting(1, 0));
    EXPECT_EQ(0, nLimitedSeen.load());

    // With no unlimited waiter left, this SetOne goes to the limited waiter.
    event.SetOne();
    EXPECT_TRUE(WaitUntil([&] { return nLimitedSeen.load() == 1; }));
    // Whatever went wrong above, neither thread is left waiting.
    event.Set();
    unlimited.join();
    limited.join();
}

// Threads launched together run their start hooks one at a time and in the order they were
// launched, each once the one before it has ended, as one Start after another would; waiting
// for a launched thread returns after its hook, and for a thread never launched at once.
TEST(EventThreadTest, LaunchedThreadsRunTheirStartHooksOneAtATimeInLaunchOrder) {
    const int kThreads = 6;
    std::mutex lockOrder;
    std::vector<int> vecOrder;
    std::atomic<int> nInHook{0};
    std::atomic<bool> bOverlap{false};
    CStartSequence sequence;
    std::vector<std::unique_ptr<CProbeThread>> vecThreads;
    for (int i = 0; i < kThreads; ++i) {
        vecThreads.push_back(std::make_unique<CProbeThread>());
        // i is captured by value so each hook records its own index. A nonzero nInHook on entry
        // means another thread's hook is still running.
        vecThreads.back()->m_fnOnStart = [&, i] {
            if (nInHook.fetch_add(1) != 0) {
                bOverlap = true;
            }
            // Gives a later thread the time to run its hook too early, were it let.
            SleepMs(2);
            {
                std::lock_guard<std::mutex> guard(lockOrder);
                vecOrder.push_back(i);
            }
            nInHook.fetch_sub(1);
        };
    }
    for (auto &ptrThread : vecThreads) {
        EXPECT_FALSE(ptrThread->Launch(sequence).IsError());
    }
    for (int i = 0; i < kThreads; ++i) {
        // Once thread i has started, at least i + 1 hooks have recorded. So the wait returns only
        // after that thread's hook is done.
        vecThreads[i]->WaitUntilStarted();
        std::lock_guard<std::mutex> guard(lockOrder);
        EXPECT_GE(vecOrder.size(), static_cast<size_t>(i + 1));
    }
    EXPECT_FALSE(bOverlap.load());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), vecOrder);

    // A launched thread runs like a started one, and cannot be started again.
    vecThreads[2]->SetEvent();
    EXPECT_TRUE(WaitUntil([&] { return vecThreads[2]->m_ptrLog->m_nEvents == 1; }));
    EXPECT_TRUE(vecThreads[2]->Start().IsError());
    CProbeThread never;
    // Returns at once for a probe that was never launched.
    never.WaitUntilStarted();
    for (auto &ptrThread : vecThreads) {
        EXPECT_FALSE(ptrThread->Stop(true).IsError());
    }
}

TEST(EventThreadTest, SetWhileBusyIsSeenAtTheNextWait) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    CProbeThread worker(ptrEvent);
    CGate gate;
    std::atomic<bool> bInFirstEvent{false};
    // Only the first event blocks at the gate. The second Set arrives while the worker is inside
    // OnEvent and must appear as exactly one more event once it waits again.
    worker.m_fnOnEvent = [&] {
        if (worker.m_ptrLog->m_nEvents == 1) {
            bInFirstEvent = true;
            gate.Pass();
        }
    };
    ASSERT_FALSE(worker.Start().IsError());
    ptrEvent->Set();
    ASSERT_TRUE(WaitUntil([&] { return bInFirstEvent.load(); }));
    ptrEvent->Set();
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return worker.m_ptrLog->m_nEvents == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return worker.m_ptrLog->m_bWaiting.load(); }));
    // The pause checks that the busy-time Set was counted once and not replayed.
    SleepMs(20);
    EXPECT_EQ(worker.m_ptrLog->m_nEvents.load(), 2);
}

TEST(EventThreadTest, SetBeforeTheFirstWaitIsNotLost) {
    struct Case {
        const char *szName;
        bool bSetBeforeStart;
    };
    // One case sets the event before the thread exists and the other sets it from OnStart on the
    // worker. Both must lead to exactly one OnEvent.
    for (const Case &c : {Case{"set before Start", true}, Case{"set during OnStart", false}}) {
        boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
        CProbeThread worker(ptrEvent);
        if (c.bSetBeforeStart) {
            ptrEvent->Set();
        } else {
            worker.m_fnOnStart = [&] { ptrEvent->Set(); };
        }
        ASSERT_FALSE(worker.Start().IsError());
        EXPECT_TRUE(WaitUntil([&] { return worker.m_ptrLog->m_nEvents == 1; })) << c.szName;
    }
}

TEST(EventThreadTest, StopTrueJoinsAndNoHookRunsAfterIt) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    CProbeThread worker(ptrEvent);
    // A 2 ms timeout makes OnTimeout frequent, so the stop meets a worker that is looping through
    // hooks.
    worker.SetTimeout(CTimeInterval::FromMilliseconds(2));
    ASSERT_FALSE(worker.Start().IsError());
    ptrEvent->Set();
    ASSERT_TRUE(WaitUntil(
        [&] { return worker.m_ptrLog->m_nEvents >= 1 && worker.m_ptrLog->m_nTimeouts >= 2; }));

    // Stop(true) returns only after the join. The hooks then start with OnStart and OnRun and end
    // with one OnStop, none overlap, and a clear-interval WaitForStop succeeds at once.
    EXPECT_FALSE(worker.Stop(true).IsError());
    const std::vector<std::string> vecHooks = worker.m_ptrLog->Hooks();
    ASSERT_GE(vecHooks.size(), 4u);
    EXPECT_EQ(vecHooks[0], "OnStart");
    EXPECT_EQ(vecHooks[1], "OnRun");
    EXPECT_EQ(vecHooks.back(), "OnStop");
    EXPECT_EQ(worker.m_ptrLog->m_nStops.load(), 1);
    EXPECT_FALSE(worker.m_ptrLog->m_bOverlap.load());
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_TRUE(worker.WaitForStop(CTimeInterval()));

    // Neither the shared event nor SetEvent may run a hook after the stop. The hook count is
    // compared again after 30 ms.
    ptrEvent->Set();
    worker.SetEvent();
    SleepMs(30);
    EXPECT_EQ(worker.m_ptrLog->Hooks().size(), vecHooks.size());
}

TEST(EventThreadTest, StopFalseOnlyRequestsTheStop) {
    CProbeThread worker;
    CGate gate;
    std::atomic<bool> bInEvent{false};
    // The event hook blocks at the gate, so Stop(false) is called while the thread is inside
    // OnEvent.
    worker.m_fnOnEvent = [&] {
        bInEvent = true;
        gate.Pass();
    };
    ASSERT_FALSE(worker.Start().IsError());
    worker.SetEvent();
    ASSERT_TRUE(WaitUntil([&] { return bInEvent.load(); }));

    // Stop(false) returns without joining. The thread still runs, OnStop has not run, and a 20 ms
    // WaitForStop fails until the gate opens.
    EXPECT_FALSE(worker.Stop(false).IsError());
    EXPECT_TRUE(worker.IsStopRequested());
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_FALSE(worker.WaitForStop(CTimeInterval::FromMilliseconds(20)));
    EXPECT_EQ(worker.m_ptrLog->m_nStops.load(), 0);

    gate.Open();
    EXPECT_TRUE(worker.WaitForStop(CTimeInterval::FromSeconds(10)));
    EXPECT_EQ(worker.m_ptrLog->m_nStops.load(), 1);
    EXPECT_EQ(worker.m_ptrLog->m_nEvents.load(), 1);
}

TEST(EventThreadTest, StopFromTheThreadsOwnHookEndsItWithoutJoiningItself) {
    struct Case {
        const char *szName;
        std::function<void(CProbeThread &)> fnArrange;
        int nWaits;
    };
    // nWaits counts the waits made before the stop takes effect. InternalStop in OnStart ends the
    // thread before any wait. The other two cases stop from a hook reached after one wait.
    const Case cases[] = {
        {"InternalStop in OnStart",
         [](CProbeThread &t) { t.m_fnOnStart = [&t] { t.InternalStop(); }; }, 0},
        {"Stop(true) in OnEvent",
         [](CProbeThread &t) {
             // Stop(true) here runs on the worker itself, so it must end the thread without
             // joining its own thread.
             t.m_fnOnEvent = [&t] { EXPECT_FALSE(t.Stop(true).IsError()); };
             t.m_fnOnStart = [&t] { t.SetEvent(); };
         },
         1},
        {"Stop(false) in OnTimeout",
         [](CProbeThread &t) {
             t.SetTimeout(CTimeInterval::FromMilliseconds(5));
             t.m_fnOnTimeout = [&t] { t.Stop(false); };
         },
         1},
    };
    for (const Case &c : cases) {
        CProbeThread thread;
        c.fnArrange(thread);
        ASSERT_FALSE(thread.Start().IsError()) << c.szName;
        EXPECT_TRUE(thread.WaitForStop(CTimeInterval::FromSeconds(10))) << c.szName;
        EXPECT_EQ(thread.m_ptrLog->m_nStops.load(), 1) << c.szName;
        EXPECT_EQ(thread.m_ptrLog->m_nWaits.load(), c.nWaits) << c.szName;
        // A further Stop(true) after the thread has ended still reports no error.
        EXPECT_FALSE(thread.Stop(true).IsError()) << c.szName;
    }
}

TEST(EventThreadTest, NeverStartedThreadStartsNothingAndWaitsForNothing) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    std::shared_ptr<CHookLog> ptrLog;
    const auto tpStart = Clock::now();
    {
        // This probe never starts. Set, InternalStop and both Stops must return at once, with no
        // hook and no wait. The 1000 ms bound catches a stop that blocks.
        CProbeThread worker(ptrEvent);
        ptrLog = worker.m_ptrLog;
        ptrEvent->Set();
        worker.InternalStop();
        EXPECT_FALSE(worker.IsRunning());
        EXPECT_TRUE(worker.WaitForStop(CTimeInterval()));
        EXPECT_FALSE(worker.Stop(false).IsError());
        EXPECT_FALSE(worker.Stop(true).IsError());
    }
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count(),
              1000);
    EXPECT_TRUE(ptrLog->Hooks().empty());
    EXPECT_EQ(ptrLog->m_nWaits.load(), 0);
}

TEST(EventThreadTest, DestroyingARunningThreadStopsAndJoinsIt) {
    auto ptrWorker = std::make_unique<CProbeThread>();
    std::shared_ptr<CHookLog> ptrLog = ptrWorker->m_ptrLog;
    ASSERT_FALSE(ptrWorker->Start().IsError());
    ASSERT_TRUE(WaitUntil([&] { return ptrLog->m_bWaiting.load(); }));
    // Destroying the running probe stops and joins it before the log is read, so OnStop is already
    // the last hook.
    ptrWorker.reset();
    EXPECT_EQ(ptrLog->m_nStops.load(), 1);
    EXPECT_EQ(ptrLog->Hooks().back(), "OnStop");
}

TEST(EventThreadTest, TimeoutRunsOnTimeoutAndAClearIntervalWaitsWithoutLimit) {
    CProbeThread timed;
    timed.SetTimeout(CTimeInterval::FromMilliseconds(10));
    EXPECT_EQ(timed.GetTimeout().AsMilliseconds(), 10);
    CProbeThread untimed;
    // A default-built probe has a clear timeout, which means it waits without a limit and never
    // runs OnTimeout.
    EXPECT_TRUE(untimed.GetTimeout().IsClear());
    ASSERT_FALSE(timed.Start().IsError());
    ASSERT_FALSE(untimed.Start().IsError());

    EXPECT_TRUE(WaitUntil([&] { return timed.m_ptrLog->m_nTimeouts >= 3; }));
    EXPECT_EQ(timed.m_ptrLog->m_nEvents.load(), 0);
    // The untimed thread may not have reached its first wait yet, however long the timed one ran.
    ASSERT_TRUE(WaitUntil([&] { return untimed.m_ptrLog->m_bWaiting.load(); }));
    EXPECT_EQ(untimed.m_ptrLog->m_nTimeouts.load(), 0);
    EXPECT_EQ(untimed.m_ptrLog->m_nWaits.load(), 1);

    untimed.SetEvent();
    EXPECT_TRUE(WaitUntil([&] { return untimed.m_ptrLog->m_nEvents == 1; }));
    EXPECT_EQ(untimed.m_ptrLog->m_nTimeouts.load(), 0);
}

// On the virtual clock the 90 s timeout does not pass in real time, so 30 ms of real time bring no
// timeout. Advancing by 90000, the timeout's length in milliseconds, brings exactly one.
TEST(EventThreadTest, LongTimeoutPassesOnTheVirtualClock) {
    idxtest::VirtualClock clock;
    CProbeThread thread;
    thread.SetTimeout(CTimeInterval::FromSeconds(90));
    ASSERT_FALSE(thread.Start().IsError());
    ASSERT_TRUE(WaitUntil([&] { return thread.m_ptrLog->m_bWaiting.load(); }));
    SleepMs(30);
    EXPECT_EQ(thread.m_ptrLog->m_nTimeouts.load(), 0);
    idxtest::VirtualClock::Advance(90000);
    EXPECT_TRUE(WaitUntil([&] { return thread.m_ptrLog->m_nTimeouts == 1; }));
    EXPECT_FALSE(thread.Stop(true).IsError());
}

TEST(EventThreadTest, StoppingOneWorkerLeavesTheOthersWaiting) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    CProbeThread stopped(ptrEvent);
    CProbeThread other(ptrEvent);
    ASSERT_FALSE(stopped.Start().IsError());
    ASSERT_FALSE(other.Start().IsError());
    ASSERT_TRUE(WaitUntil(
        [&] { return stopped.m_ptrLog->m_bWaiting.load() && other.m_ptrLog->m_bWaiting.load(); }));

    // Stopping one worker that shares the event must not wake the other. The other keeps its two
    // hooks and one wait, and a later Set reaches only it.
    EXPECT_FALSE(stopped.Stop(true).IsError());
    EXPECT_EQ(stopped.m_ptrLog->m_nStops.load(), 1);
    SleepMs(20);
    EXPECT_EQ(other.m_ptrLog->Hooks().size(), 2u); // OnStart, OnRun
    EXPECT_EQ(other.m_ptrLog->m_nWaits.load(), 1);

    ptrEvent->Set();
    EXPECT_TRUE(WaitUntil([&] { return other.m_ptrLog->m_nEvents == 1; }));
    EXPECT_EQ(stopped.m_ptrLog->m_nEvents.load(), 0);
}

TEST(EventThreadTest, StartSynchronouslyRunsTheWholeLifeOnTheCaller) {
    CProbeThread thread;
    // The event is set before StartSynchronously, so the first wait returns at once and OnEvent
    // stops the thread. The call returns after OnStop, with every hook on the calling thread.
    thread.m_fnOnEvent = [&] { thread.InternalStop(); };
    thread.SetEvent();
    EXPECT_FALSE(thread.StartSynchronously().IsError());
    EXPECT_EQ(thread.m_ptrLog->m_idStartThread, std::this_thread::get_id());
    EXPECT_EQ(thread.m_ptrLog->Hooks(),
              (std::vector<std::string>{"OnStart", "OnRun", "OnEvent", "OnStop"}));
    EXPECT_TRUE(thread.WaitForStop(CTimeInterval()));
}

TEST(EventThreadTest, ExceptionInAHookIsLoggedAndEndsTheThreadThroughOnStop) {
    idxtest::LogCapture capture;
    CProbeThread thread;
    // The exception leaves OnEvent. The thread still ends through a single OnStop, and the message
    // is logged exactly once.
    thread.m_fnOnEvent = [] { throw std::runtime_error("broken batch"); };
    ASSERT_FALSE(thread.Start().IsError());
    thread.SetEvent();
    EXPECT_TRUE(thread.WaitForStop(CTimeInterval::FromSeconds(10)));
    EXPECT_EQ(thread.m_ptrLog->m_nStops.load(), 1);
    EXPECT_EQ(capture.CountAtLevel("broken batch", -1), 1u);
}

TEST(EventThreadTest, EventWaitSeesEachSetOncePerThread) {
    FXEvent event(0);
    auto tpStart = Clock::now();
    // With no Set the wait times out. The 25 ms floor leaves room for timer granularity against
    // the 30 ms asked.
    EXPECT_EQ(event.WaitForSet(30), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tpStart).count(),
              25);

    // Two Sets made before this thread waits count once for it: the first wait returns 0 and the
    // next times out.
    event.Set();
    event.Set();
    EXPECT_EQ(event.WaitForSet(0), 0u);
    EXPECT_EQ(event.WaitForSet(0), static_cast<uint32_t>(TQ_WAIT_TIMEOUT));
    // Another thread has its own view and still sees the Sets.
    EXPECT_EQ(std::async(std::launch::async, [&] { return event.WaitForSet(0); }).get(), 0u);

    // Another thread's infinite wait is ended by a Set made about 10 ms later.
    auto result = std::async(std::launch::async, [&] { return event.WaitForSet(TQ_INFINITE); });
    SleepMs(10);
    event.Set();
    EXPECT_EQ(result.get(), 0u);
}

// Sleeps before counting, so the count is right only if join waited for the function to finish.
void *RecordArgument(void *pArgument) {
    SleepMs(20);
    static_cast<std::atomic<int> *>(pArgument)->fetch_add(1);
    return nullptr;
}

TEST(EventThreadTest, RawThreadRunsItsFunctionAndIsJoined) {
    std::atomic<int> nRuns{0};
    {
        TqThread thread;
        // A null function gives EINVAL and a join before any create gives ESRCH. A create while a
        // thread exists gives EBUSY, and after a join the object can create again.
        EXPECT_EQ(thread.createThread(nullptr, &nRuns), EINVAL);
        EXPECT_EQ(thread.join(), ESRCH);
        ASSERT_EQ(thread.createThread(&RecordArgument, &nRuns), 0);
        EXPECT_TRUE(thread.isCreated());
        EXPECT_EQ(thread.createThread(&RecordArgument, &nRuns), EBUSY);
        EXPECT_EQ(thread.join(), 0);
        EXPECT_EQ(nRuns.load(), 1);
        EXPECT_EQ(thread.join(), ESRCH);
        ASSERT_EQ(thread.createThread(&RecordArgument, &nRuns), 0);
    }
    // The destructor joined the second thread.
    EXPECT_EQ(nRuns.load(), 2);
}

} // namespace

TEST(EventThreadTest, RealClockWaitEndsWhileTheVirtualClockStandsStill) {
    idxtest::VirtualClock clock;
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    const int64_t llTicks = idxtest::VirtualClock::Ticks();
    // Nothing moves the virtual clock here: a wait measured on it would never end.
    EXPECT_EQ(TQ_WAIT_TIMEOUT, ptrEvent->WaitForSetReal(2));
    EXPECT_EQ(llTicks, idxtest::VirtualClock::Ticks());
    ptrEvent->Set();
    // After a Set, an infinite real-clock wait returns TQ_WAIT_OBJECT_0 at once.
    EXPECT_EQ(TQ_WAIT_OBJECT_0, ptrEvent->WaitForSetReal(TQ_INFINITE));
}

TEST(EventThreadTest, RealClockWaitEndsAtASetAndAtAStop) {
    boost::shared_ptr<FXEvent> ptrEvent(new FXEvent(0));
    CProbeThread worker(ptrEvent);
    std::atomic<int> nInWait{0};
    // 0xFFFF marks a slot not yet written. Each OnEvent stores into the slot numbered by how many
    // hook waits began before it.
    std::atomic<uint32_t> arrResults[2] = {{0xFFFF}, {0xFFFF}};
    worker.m_fnOnEvent = [&] {
        const int nIndex = nInWait.load();
        nInWait = nIndex + 1;
        // An hour: only a set or the stop can end this wait.
        arrResults[nIndex] = ptrEvent->WaitForSetReal(3600u * 1000u);
    };
    ASSERT_FALSE(worker.Start().IsError());
    ptrEvent->Set();
    ASSERT_TRUE(WaitUntil([&] { return nInWait.load() == 1; }));
    ptrEvent->Set();
    // The second Set ends the hour-long wait inside the first OnEvent, which reports
    // TQ_WAIT_OBJECT_0.
    ASSERT_TRUE(WaitUntil([&] { return arrResults[0].load() != 0xFFFF; }));
    EXPECT_EQ(TQ_WAIT_OBJECT_0, arrResults[0].load());

    ptrEvent->Set();
    ASSERT_TRUE(WaitUntil([&] { return nInWait.load() == 2; }));
    // Stop(true) ends the second hook's hour-long wait, which reports TQ_WAIT_IO_COMPLETION rather
    // than a set.
    EXPECT_FALSE(worker.Stop(true).IsError());
    EXPECT_EQ(TQ_WAIT_IO_COMPLETION, arrResults[1].load());
}
