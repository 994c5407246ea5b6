// The transmitter's life (transmitter/TransmitterLife.h): the record's transitions, and the
// transmitter's starts, stops, aborts and worker ends that drive them, with workers that end on
// their own, thread creations that fail, and the reason the job is told.
#include "transmitter/TransmitterLife.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "foundation/FileData.h"
#include "platform/EventThread.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ThreadCreation.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::EThreadCreationFault;
using idxtest::MakeTestItem;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;
using idxtest::TestTransmitterThread;

namespace {

typedef ETransmitterPhase EPhase;

bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// Waits (for real, polling every millisecond, at most 30 s) until the predicate holds.
bool WaitUntil(const std::function<bool()> &fnPredicate) {
    for (int i = 0; i < 30000; ++i) {
        if (fnPredicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fnPredicate();
}

// A gate that threads wait at until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_nWaiting;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_bOpen; });
        --m_nWaiting;
    }
    bool WaitForWaiter() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_nWaiting > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    int m_nWaiting = 0;
};

// A worker on the base's loop that the test can end on its own (its look before a batch throws,
// as an exception out of a worker's loop outside a batch would), hold in its start hook, and hold
// in the middle of a batch.
class LifeWorker : public TestTransmitterThread {
public:
    LifeWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<Gate> ptrStartGate,
               std::shared_ptr<Gate> ptrBatchGate)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions),
          m_ptrStartGate(std::move(ptrStartGate)), m_ptrBatchGate(std::move(ptrBatchGate)) {}
    ~LifeWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        if (m_ptrStartGate) {
            m_ptrStartGate->Pass();
        }
        TestTransmitterThread::OnStart();
    }
    void OnEvent() override {
        if (!m_bPaused.load()) {
            CIdxTransmitterThread::OnEvent();
        }
    }
    // While paused the worker wakes but takes nothing.
    void Pause() { m_bPaused.store(true); }
    CKyError ProcessBatch(CItemBatch &batch) override {
        if (m_ptrBatchGate) {
            m_ptrBatchGate->Pass();
        }
        return TestTransmitterThread::ProcessBatch(batch);
    }

    // The worker's thread ends on its own at its next look before a batch.
    void EndOnItsOwn() {
        m_bEnd.store(true);
        GetEvent()->Set();
    }

protected:
    bool BeforeBatch() override {
        if (m_bEnd.load()) {
            throw std::runtime_error("the worker ended on its own");
        }
        return true;
    }

private:
    std::shared_ptr<Gate> m_ptrStartGate;
    std::shared_ptr<Gate> m_ptrBatchGate;
    std::atomic<bool> m_bEnd{false};
    std::atomic<bool> m_bPaused{false};
};

typedef boost::shared_ptr<LifeWorker> LifeWorkerPtr;

class LifeTransmitter : public TestSolrTransmitter {
public:
    explicit LifeTransmitter(eIDX_Transmitter_Type eType = eIDX_Transmitter_Solr)
        : TestSolrTransmitter(eType) {}
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        LifeWorkerPtr ptrWorker = boost::make_shared<LifeWorker>(m_ptrSolrTransmitterPrivate,
                                                                 m_ptrStartGate, m_ptrBatchGate);
        if (m_bPausedWorkers) {
            ptrWorker->Pause();
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecMade.push_back(ptrWorker);
        return ptrWorker;
    }
    // The workers made so far; the test holds them as long as it needs them.
    std::vector<LifeWorkerPtr> Made() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_vecMade;
    }
    CTransmitterLife &Life() { return State().Queue().Life(); }

    // Set before Start: the workers made wait at these gates.
    std::shared_ptr<Gate> m_ptrStartGate;
    std::shared_ptr<Gate> m_ptrBatchGate;
    // The workers made take nothing.
    bool m_bPausedWorkers = false;

private:
    std::mutex m_lock;
    std::vector<LifeWorkerPtr> m_vecMade;
};

class TransmitterLifeTest : public ::testing::Test {
protected:
    std::unique_ptr<LifeTransmitter> MakeTransmitter(int nWorkers = 1, int nQueueSize = 100) {
        auto ptrTransmitter = std::make_unique<LifeTransmitter>();
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path());
        EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(nWorkers).IsError());
        EXPECT_FALSE(ptrTransmitter->SetMaxQueueSize(nQueueSize).IsError());
        return ptrTransmitter;
    }

    // Queues nItems named prefix0, prefix1, ...; all must be accepted.
    static void Queue(LifeTransmitter &transmitter, const std::string &strPrefix, int nItems) {
        for (int i = 0; i < nItems; ++i) {
            ASSERT_FALSE(
                transmitter.AddToQueue(MakeTestItem(strPrefix + std::to_string(i))).IsError());
        }
    }

    // Items the workers took, over all workers made.
    static size_t Taken(LifeTransmitter &transmitter) {
        size_t nTaken = 0;
        for (const LifeWorkerPtr &ptrWorker : transmitter.Made()) {
            nTaken += ptrWorker->TakenItems().size();
        }
        return nTaken;
    }

    TempDir m_dir;
    idxtest::ThreadCreationFaults m_faults;
};

} // namespace

// The record alone: each sequence of transitions leaves the phase and the count given, and what
// an earlier start's worker does changes nothing.
TEST(TransmitterLifeRecordTest, TransitionsLeaveThePhaseAndTheCountTheySay) {
    struct Case {
        const char *szCase;
        std::function<void(CTransmitterLife &)> fnSteps;
        EPhase ePhase;
        int nLive;
    };
    const Case cases[] = {
        {"new", [](CTransmitterLife &) {}, EPhase::eNotStarted, 0},
        {"two launched, started",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.WorkerLaunched(ullGen);
             EXPECT_FALSE(life.StartSucceeded());
         },
         EPhase::eRunning, 2},
        {"one of two ends on its own",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             EXPECT_FALSE(life.WorkerEnded(ullGen, false));
         },
         EPhase::eRunning, 1},
        {"the last ends on its own",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             EXPECT_TRUE(life.WorkerEnded(ullGen, false));
         },
         EPhase::eWorkersLost, 0},
        {"the last ends after an abort of a worker",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             EXPECT_FALSE(life.WorkerEnded(ullGen, true));
         },
         EPhase::eAborted, 0},
        {"a launch that failed, then a start that failed",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.WorkerLaunched(ullGen);
             life.WorkerLaunchFailed(ullGen);
             life.StartFailed();
             EXPECT_TRUE(life.DidLastStartFail());
         },
         EPhase::eNotStarted, 0},
        {"a start that failed after a stop",
         [](CTransmitterLife &life) {
             uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             life.BeginStop();
             life.Stopped();
             ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartFailed();
         },
         EPhase::eStopped, 0},
        {"the stop ends the workers: their ends lose nothing",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             life.BeginStop();
             EXPECT_FALSE(life.WorkerEnded(ullGen, false));
             life.Stopped();
         },
         EPhase::eStopped, 0},
        {"a worker of the start before a restart ends late",
         [](CTransmitterLife &life) {
             const uint64_t ullFirst = life.BeginStart();
             life.WorkerLaunched(ullFirst);
             life.StartSucceeded();
             life.BeginStop();
             life.Stopped();
             const uint64_t ullSecond = life.BeginStart();
             EXPECT_NE(ullFirst, ullSecond);
             life.WorkerLaunched(ullSecond);
             life.StartSucceeded();
             EXPECT_FALSE(life.WorkerEnded(ullFirst, false));
             life.WorkerLaunchFailed(ullFirst);
         },
         EPhase::eRunning, 1},
        {"the job's abort, then the ends",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             life.StartSucceeded();
             life.Aborted();
             EXPECT_FALSE(life.WorkerEnded(ullGen, true));
         },
         EPhase::eAborted, 0},
        {"every worker ended while the start ran",
         [](CTransmitterLife &life) {
             const uint64_t ullGen = life.BeginStart();
             life.WorkerLaunched(ullGen);
             EXPECT_FALSE(life.WorkerEnded(ullGen, false));
             EXPECT_TRUE(life.StartSucceeded());
         },
         EPhase::eWorkersLost, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        FXSpinningCriticalSection lock;
        CTransmitterLife life(lock);
        c.fnSteps(life);
        EXPECT_EQ(c.ePhase, life.GetPhase()) << TransmitterPhaseName(life.GetPhase());
        EXPECT_EQ(c.nLive, life.GetLiveWorkers());
        EXPECT_EQ(c.ePhase == EPhase::eWorkersLost, life.AreWorkersLost());
    }
}

// A worker whose thread cannot be made is not counted, whatever the creation threw: the failed
// Start leaves no worker counted, and after the next Start a lone worker's end on its own is the
// last, so that a call is refused instead of waiting for ever on a full queue.
TEST_F(TransmitterLifeTest, AThreadThatCannotBeMadeLeavesNoWorkerCountedWhateverItThrew) {
    for (EThreadCreationFault eFault :
         {EThreadCreationFault::eSystemError, EThreadCreationFault::eOtherException}) {
        SCOPED_TRACE(static_cast<int>(eFault));
        auto ptrTransmitter = MakeTransmitter(2, 1);
        m_faults.FailAfter(1, 1, eFault);
        CKyError error = ptrTransmitter->Start();
        EXPECT_TRUE(HasText(error, "Failed to create the event thread")) << error.AsString();
        EXPECT_EQ(1, m_faults.FailedCount());
        EXPECT_EQ(0, ptrTransmitter->Life().GetLiveWorkers());
        EXPECT_EQ(EPhase::eNotStarted, ptrTransmitter->Life().GetPhase());

        ASSERT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(1).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_EQ(1, ptrTransmitter->Life().GetLiveWorkers());
        LifeWorkerPtr ptrWorker = ptrTransmitter->Made().back();
        ptrWorker->EndOnItsOwn();
        ASSERT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(30)));
        EXPECT_EQ(0, ptrTransmitter->Life().GetLiveWorkers());
        EXPECT_EQ(EPhase::eWorkersLost, ptrTransmitter->Life().GetPhase());
        // Refused at once, room or not.
        EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(MakeTestItem("/a")), 1359));
        EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(MakeTestItem("/b")), 1359));
        m_faults.Reset();
    }
}

// Two workers, one ends on its own: the other goes on taking what is queued, the transmitter is
// not lost, and nothing is.
TEST_F(TransmitterLifeTest, OneOfTwoWorkersEndingOnItsOwnLeavesTheOtherToSendEverything) {
    auto ptrTransmitter = MakeTransmitter(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    std::vector<LifeWorkerPtr> vecWorkers = ptrTransmitter->Made();
    ASSERT_EQ(2u, vecWorkers.size());
    vecWorkers[0]->EndOnItsOwn();
    ASSERT_TRUE(vecWorkers[0]->WaitForStop(CTimeInterval::FromSeconds(30)));
    EXPECT_EQ(1, ptrTransmitter->Life().GetLiveWorkers());
    EXPECT_EQ(EPhase::eRunning, ptrTransmitter->Life().GetPhase());

    const size_t nBefore = Taken(*ptrTransmitter);
    Queue(*ptrTransmitter, "/two", 20);
    EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    EXPECT_EQ(nBefore + 20, Taken(*ptrTransmitter));
    EXPECT_TRUE(HasText(ptrTransmitter->Stop(), "the worker ended on its own"));
    EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
    EXPECT_FALSE(ptrTransmitter->IfPushDataToSolrFailed());
}

// Workers lost, then Stop, then a Start that works: the new worker counts and sends, nothing of
// the loss refuses the calls any more.
TEST_F(TransmitterLifeTest, AfterTheWorkersAreLostAStopAndAStartWorkAgain) {
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ptrTransmitter->Made()[0]->EndOnItsOwn();
    ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->Life().AreWorkersLost(); }));
    EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->WaitForQueueToEmpty(), 1359));
    EXPECT_TRUE(HasText(ptrTransmitter->Stop(), "the worker ended on its own"));
    EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(EPhase::eRunning, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(1, ptrTransmitter->Life().GetLiveWorkers());
    Queue(*ptrTransmitter, "/again", 5);
    EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    EXPECT_TRUE(ptrTransmitter->Made().back()->WaitForTaken(5));
    EXPECT_FALSE(ptrTransmitter->Stop().IsError());
    EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
}

// A caller blocked on a full queue while a Start fails (its second worker's thread cannot be
// made, while the first waits in its start hook) returns, and every item it or the others queued
// is either sent or listed; the failed Start leaves no worker counted.
TEST_F(TransmitterLifeTest, ACallerBlockedOnAFullQueueWhileAStartFailsReturns) {
    for (EThreadCreationFault eFault :
         {EThreadCreationFault::eSystemError, EThreadCreationFault::eOtherException}) {
        SCOPED_TRACE(static_cast<int>(eFault));
        auto ptrTransmitter = MakeTransmitter(2, 2);
        ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
        m_faults.FailAfter(1, 1, eFault);
        auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
        ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
        ASSERT_TRUE(ptrTransmitter->State().IsQueueCreated());

        std::atomic<int> nAccepted{0};
        auto queueing = std::async(std::launch::async, [&] {
            CKyError last;
            for (int i = 0; i < 3; ++i) {
                last = ptrTransmitter->AddToQueue(MakeTestItem("/s" + std::to_string(i)));
                if (last.IsError()) {
                    break;
                }
                ++nAccepted;
            }
            return last;
        });
        const bool bBlocked = WaitUntil([&] {
            boost::shared_ptr<TqSemaphore> ptrSlots =
                ptrTransmitter->State().Queue().GetFreeSlotsForTest();
            return ptrSlots && ptrSlots->GetWaitersForTest() == 1;
        });
        ptrTransmitter->m_ptrStartGate->Open();
        EXPECT_TRUE(bBlocked) << "the third call did not wait for a slot";
        EXPECT_TRUE(starting.get().IsError());
        ASSERT_EQ(std::future_status::ready, queueing.wait_for(std::chrono::seconds(30)));
        const CKyError last = queueing.get();
        // Queued (the first worker started and took items before the start ended it), refused for
        // want of workers (woken once the start had ended it), or refused as not started (woken
        // by the removal of the queue).
        EXPECT_TRUE(!last.IsError() || FXErrorUtil::IsWin32(last, 1359) ||
                    FXErrorUtil::IsWin32(last, 774))
            << last.AsString();

        EXPECT_EQ(0, ptrTransmitter->Life().GetLiveWorkers());
        EXPECT_EQ(EPhase::eNotStarted, ptrTransmitter->Life().GetPhase());
        EXPECT_EQ(static_cast<int64_t>(nAccepted.load()),
                  static_cast<int64_t>(Taken(*ptrTransmitter)) +
                      ptrTransmitter->GetFailedItemCount());
        m_faults.Reset();
    }
}

// A caller blocked on a full queue while a restart fails (its second worker's thread cannot be
// made; the first, which takes nothing, is ended by the failed start, and nothing is removed) is
// refused for want of workers instead of waiting for ever; what was queued stays for the next
// Start.
TEST_F(TransmitterLifeTest, ACallerBlockedOnAFullQueueWhileARestartFailsReturns) {
    auto ptrTransmitter = MakeTransmitter(2, 2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    Queue(*ptrTransmitter, "/stopped", 2);

    ptrTransmitter->m_bPausedWorkers = true;
    ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
    m_faults.FailAfter(1, 1, EThreadCreationFault::eOtherException);
    auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
    ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
    auto blocked = std::async(std::launch::async,
                              [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/blocked")); });
    const bool bBlocked = WaitUntil([&] {
        return ptrTransmitter->State().Queue().GetFreeSlotsForTest()->GetWaitersForTest() == 1;
    });
    ptrTransmitter->m_ptrStartGate->Open();
    EXPECT_TRUE(bBlocked) << "the call did not wait for a slot";
    EXPECT_TRUE(starting.get().IsError());
    if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ptrTransmitter->Abort(true);
        FAIL() << "the waiting call did not return after the restart failed";
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(blocked.get(), 1359));
    EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(2u, ptrTransmitter->State().GetQueueLength());
}

// A restart that fails after a Stop leaves the transmitter stopped, with what was queued after
// the Stop still queued and no worker counted; the next Start sends it, and the job is told of no
// failure.
TEST_F(TransmitterLifeTest, ARestartThatFailsAfterAStopLeavesItStoppedAndTheNextOneSends) {
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    Queue(*ptrTransmitter, "/between", 3);

    m_faults.FailAfter(0, 1, EThreadCreationFault::eOtherException);
    EXPECT_TRUE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(0, ptrTransmitter->Life().GetLiveWorkers());
    EXPECT_EQ(3u, ptrTransmitter->State().GetQueueLength());
    // No worker would take a fourth item once the queue is full; while it has room it takes it.
    Queue(*ptrTransmitter, "/after-failure", 1);

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_TRUE(ptrTransmitter->Made().back()->WaitForTaken(4));
    EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
    EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
    EXPECT_FALSE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_EQ("", ptrTransmitter->GetSolrFailureReason());
}

// A Start that succeeds starts afresh: after a failed Start (the failures file could not be
// opened) and a good one, a clean job reports no reason and no failure, and a live-crawl
// transmitter's Stop does not return the failed Start's error.
TEST_F(TransmitterLifeTest, AGoodStartLeavesNothingOfAFailedOne) {
    for (eIDX_Transmitter_Type eType : {eIDX_Transmitter_Solr, eIDX_Transmitter_LiveCrawl}) {
        SCOPED_TRACE(eType);
        TempDir dir;
        LifeTransmitter transmitter(eType);
        transmitter.State().m_ptrOptions->SetSubClientDir(dir / "later");
        ASSERT_TRUE(transmitter.Start().IsError());
        EXPECT_EQ("Failed to open solr failures file. ", transmitter.GetSolrFailureReason());

        ASSERT_FALSE(FXFile::CreateDirectory(dir / "later", false).IsError());
        ASSERT_FALSE(transmitter.Start().IsError());
        EXPECT_EQ("", transmitter.GetSolrFailureReason());
        EXPECT_FALSE(transmitter.IfPushDataToSolrFailed());
        ASSERT_FALSE(transmitter.AddToQueue(MakeTestItem("/clean")).IsError());
        EXPECT_FALSE(transmitter.WaitForQueueToEmpty().IsError());
        const CKyError stop = transmitter.Stop();
        EXPECT_FALSE(stop.IsError()) << stop.AsString();
        EXPECT_EQ("", transmitter.GetSolrFailureReason());
        EXPECT_FALSE(transmitter.IfPushDataToSolrFailed());
        EXPECT_EQ(0, transmitter.GetFailedItemCount());
    }
}

// Once the workers are lost the end-of-job wait returns 1359, whatever the queue's length when
// it looks: also when the last worker's end has just listed what was queued while the wait was
// looking. The wait runs while the worker ends, many times over.
TEST_F(TransmitterLifeTest, TheEndOfJobWaitReturns1359OnceTheWorkersAreLost) {
    for (int nRound = 0; nRound < 100; ++nRound) {
        SCOPED_TRACE(nRound);
        auto ptrTransmitter = MakeTransmitter(1);
        ptrTransmitter->m_ptrBatchGate = std::make_shared<Gate>();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        LifeWorkerPtr ptrWorker = ptrTransmitter->Made()[0];
        // One item held in a batch, one queued behind it.
        Queue(*ptrTransmitter, "/held", 2);
        ASSERT_TRUE(ptrTransmitter->m_ptrBatchGate->WaitForWaiter());
        ptrWorker->EndOnItsOwn();

        auto waiting =
            std::async(std::launch::async, [&] { return ptrTransmitter->WaitForQueueToEmpty(); });
        ptrTransmitter->m_ptrBatchGate->Open();
        const CKyError result = waiting.get();
        EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1359)) << result.AsString();
        ASSERT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(30)));
        EXPECT_TRUE(ptrTransmitter->Life().AreWorkersLost());
        if (!FXErrorUtil::IsWin32(result, 1359)) {
            break;
        }
    }
}

namespace {

// A job callback whose quit flag the test sets.
class QuitFlagCallback : public CSolrTransmitterCallback {
public:
    bool IsQuitFlagSet() override { return m_bQuit.load(); }
    std::atomic<bool> m_bQuit{false};
};

} // namespace

// One table of what the job is told after each cause of failure: the cause of an abort is the
// reason (what the workers report because of it does not replace it), a worker's loss and the
// failures of an earlier attempt say so, and the first reason given is kept.
TEST_F(TransmitterLifeTest, TheJobIsToldTheCauseOfEachFailure) {
    struct Case {
        const char *szCase;
        int nQueueTimeoutMinutes;
        // Runs on a started transmitter of one worker held in its first batch (two items queued,
        // one held); the batch gate is opened afterwards.
        std::function<void(LifeTransmitter &, QuitFlagCallback &)> fnCause;
        const char *szReason;
    };
    const Case cases[] = {
        {"the queue time-out", 1,
         [](LifeTransmitter &transmitter, QuitFlagCallback &) {
             idxtest::VirtualClock clock;
             auto waiting =
                 std::async(std::launch::async, [&] { return transmitter.WaitForQueueToEmpty(); });
             // The time-out aborts the transmitter, whose end waits for the batch held.
             EXPECT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             transmitter.m_ptrBatchGate->Open();
             EXPECT_TRUE(FXErrorUtil::IsWin32(waiting.get(), 258));
         },
         "the queue did not drain within its time-out, nTransmitterQueueTimeoutInMins=[1]"},
        {"the job's quit flag, seen by the worker", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &callback) {
             callback.m_bQuit.store(true);
             transmitter.m_ptrBatchGate->Open();
             EXPECT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             EXPECT_TRUE(transmitter.Made()[0]->WaitForStop(CTimeInterval::FromSeconds(30)));
         },
         "the job's quit flag is set"},
        {"the job's quit flag, seen by the end-of-job wait", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &callback) {
             callback.m_bQuit.store(true);
             auto waiting =
                 std::async(std::launch::async, [&] { return transmitter.WaitForQueueToEmpty(); });
             EXPECT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             transmitter.m_ptrBatchGate->Open();
             EXPECT_TRUE(FXErrorUtil::IsWin32(waiting.get(), 1359));
         },
         "the job's quit flag is set"},
        {"the job's Abort while a batch is held", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &) {
             auto aborting =
                 std::async(std::launch::async, [&] { return transmitter.Abort(true); });
             EXPECT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             transmitter.m_ptrBatchGate->Open();
             EXPECT_FALSE(aborting.get().IsError());
         },
         "the job aborted the transmitter"},
        {"the workers lost", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &) {
             transmitter.Made()[0]->EndOnItsOwn();
             transmitter.m_ptrBatchGate->Open();
             EXPECT_TRUE(WaitUntil([&] { return transmitter.Life().AreWorkersLost(); }));
         },
         "no transmitter thread is left to send them"},
        {"a worker's abort first, then the job's Abort", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &) {
             transmitter.Made()[0]->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995),
                                                "the engine refused the job");
             transmitter.m_ptrBatchGate->Open();
             EXPECT_FALSE(transmitter.Abort(true).IsError());
         },
         "the engine refused the job"},
        {"a request failed before the job's Abort", 15,
         [](LifeTransmitter &transmitter, QuitFlagCallback &) {
             // As the engine exchange marks a request that failed for good.
             transmitter.State().SetPushDataToSolrFailed(true);
             transmitter.State().SetFailedRequestReason("Index Engine request failed, first");
             auto aborting =
                 std::async(std::launch::async, [&] { return transmitter.Abort(true); });
             EXPECT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             transmitter.m_ptrBatchGate->Open();
             EXPECT_FALSE(aborting.get().IsError());
             transmitter.State().SetFailedRequestReason("Index Engine request given up");
         },
         "Index Engine request failed, first"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        auto ptrTransmitter = MakeTransmitter(1);
        auto ptrCallback = boost::make_shared<QuitFlagCallback>();
        ASSERT_FALSE(ptrTransmitter->SetCallback(ptrCallback).IsError());
        ptrTransmitter->m_ptrBatchGate = std::make_shared<Gate>();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ptrTransmitter->State().SetUp().m_nQueueTimeoutInMins = c.nQueueTimeoutMinutes;
        Queue(*ptrTransmitter, "/r", 2);
        ASSERT_TRUE(ptrTransmitter->m_ptrBatchGate->WaitForWaiter());

        c.fnCause(*ptrTransmitter, *ptrCallback);
        ptrTransmitter->m_ptrBatchGate->Open();
        ptrTransmitter->Stop();
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_EQ(c.szReason, ptrTransmitter->GetSolrFailureReason());
        // Nothing is lost: what the worker did not send is listed.
        EXPECT_EQ(2, static_cast<int64_t>(Taken(*ptrTransmitter)) +
                         ptrTransmitter->GetFailedItemCount());
    }
    // The failures of an earlier attempt, counted when the list is opened, say so as well.
    m_dir.WriteFile("SolrBackupFailures.tqf", "/a\n/b\n");
    auto ptrTransmitter = MakeTransmitter(1);
    ptrTransmitter->State().m_ptrOptions->SetScanPhase(false);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_NE("", ptrTransmitter->GetSolrFailureReason());
}
