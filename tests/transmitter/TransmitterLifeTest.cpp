// The transmitter's life (transmitter/TransmitterLife.h): the record's transitions, and the
// transmitter's starts, stops, aborts and worker ends that drive them, with workers that end on
// their own, thread creations that fail, and the reason the job is told.
#include "transmitter/TransmitterLife.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
#include "tests/support/Waits.h"
#include "transmitter/AbortState.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::EThreadCreationFault;
using idxtest::Gate;
using idxtest::MakeTestItem;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;
using idxtest::TestTransmitterThread;
using idxtest::WaitUntil;

namespace {

typedef ETransmitterPhase EPhase;

bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// How a worker's start hook ends its thread: not at all, on its own (the hook throws), or by
// aborting the transmitter (AbortThread, as a worker that cannot work does).
enum class EStartEnd { eNone, eOnItsOwn, eByAnAbort };

// A worker on the base's loop that the test can end on its own (its look before a batch throws,
// as an exception out of a worker's loop outside a batch would), hold in its start hook, end in
// its start hook, and hold in the middle of a batch.
class LifeWorker : public TestTransmitterThread {
public:
    // What the end of a job asks of the workers it makes for one request: how many commits and
    // folder statistics were asked for, and whether the folder statistics fail.
    struct CEndRequests {
        std::atomic<int> nCommits{0};
        std::atomic<int> nFolderStats{0};
        std::atomic<bool> bFolderStatsFail{false};
    };

    LifeWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<Gate> ptrStartGate,
               std::shared_ptr<Gate> ptrBatchGate, EStartEnd eStartEnd,
               std::shared_ptr<CEndRequests> ptrEndRequests)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions),
          m_ptrStartGate(std::move(ptrStartGate)), m_ptrBatchGate(std::move(ptrBatchGate)),
          m_eStartEnd(eStartEnd), m_ptrEndRequests(std::move(ptrEndRequests)) {}

    CKyError SendCommit() override {
        ++m_ptrEndRequests->nCommits;
        return CKyError::Success();
    }
    CKyError SendComputeFolderStats() override {
        ++m_ptrEndRequests->nFolderStats;
        if (m_ptrEndRequests->bFolderStatsFail.load()) {
            return FXErrorUtil::ErrorWin32(FXLOC, 14, "no worker for the folder statistics");
        }
        return CKyError::Success();
    }
    ~LifeWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        if (m_ptrStartGate) {
            EXPECT_TRUE(m_ptrStartGate->Pass());
        }
        TestTransmitterThread::OnStart();
        if (m_eStartEnd == EStartEnd::eOnItsOwn) {
            throw std::runtime_error("the worker's start hook failed");
        }
        if (m_eStartEnd == EStartEnd::eByAnAbort) {
            AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "the worker could not start");
        }
    }
    // The Start asks the first worker this once every start hook has run: a worker whose start
    // hook ends it has then ended before the Start goes on, so that the Start sees it ended.
    int GetBatchSize() override {
        if (m_eStartEnd != EStartEnd::eNone) {
            EXPECT_TRUE(WaitForStop(CTimeInterval::FromSeconds(30)));
        }
        return TestTransmitterThread::GetBatchSize();
    }
    void OnEvent() override {
        if (!m_bPaused.load()) {
            CIdxTransmitterThread::OnEvent();
        }
    }
    // While paused the worker wakes but takes nothing.
    void Pause() { m_bPaused.store(true); }
    // Runs after each Stop of the worker has returned, on the thread that stopped it (an Abort's,
    // a Stop's), before that goes on. Set while no Stop runs.
    std::function<void()> m_fnAfterStop;
    CKyError Stop(bool bWait) override {
        const CKyError error = TestTransmitterThread::Stop(bWait);
        if (m_fnAfterStop) {
            m_fnAfterStop();
        }
        return error;
    }
    CKyError ProcessBatch(CItemBatch &batch) override {
        if (m_ptrBatchGate) {
            EXPECT_TRUE(m_ptrBatchGate->Pass());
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
    const EStartEnd m_eStartEnd;
    const std::shared_ptr<CEndRequests> m_ptrEndRequests;
    std::atomic<bool> m_bEnd{false};
    std::atomic<bool> m_bPaused{false};
};

typedef boost::shared_ptr<LifeWorker> LifeWorkerPtr;

class LifeTransmitter : public TestSolrTransmitter {
public:
    explicit LifeTransmitter(eIDX_Transmitter_Type eType = eIDX_Transmitter_Solr)
        : TestSolrTransmitter(eType) {}
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        LifeWorkerPtr ptrWorker =
            boost::make_shared<LifeWorker>(m_ptrSolrTransmitterPrivate, m_ptrStartGate,
                                           m_ptrBatchGate, m_eStartEnd, m_ptrEndRequests);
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
    CTransmitterLife &Life() { return State().Life(); }

    // Set before Start: the workers made wait at these gates.
    std::shared_ptr<Gate> m_ptrStartGate;
    std::shared_ptr<Gate> m_ptrBatchGate;
    // The workers made take nothing.
    bool m_bPausedWorkers = false;
    // How the start hooks of the workers made end them.
    EStartEnd m_eStartEnd = EStartEnd::eNone;
    // What the end of the job asked of the workers made.
    const std::shared_ptr<LifeWorker::CEndRequests> m_ptrEndRequests =
        std::make_shared<LifeWorker::CEndRequests>();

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

    // Starts one worker and holds it in its first batch: one item held, one queued behind it.
    static void StartWithABatchHeld(LifeTransmitter &transmitter, LifeWorkerPtr &ptrWorker) {
        transmitter.m_ptrBatchGate = std::make_shared<Gate>();
        ASSERT_FALSE(transmitter.Start().IsError());
        ptrWorker = transmitter.Made()[0];
        Queue(transmitter, "/held", 2);
        ASSERT_TRUE(transmitter.m_ptrBatchGate->WaitForWaiter());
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

// The record alone: each sequence of transitions leaves the phase and the count given, what an
// earlier start's worker does changes nothing, and an abort (read from the abort state) makes the
// workers' ends lose nothing but changes neither a stopped transmitter nor lost workers.
TEST(TransmitterLifeRecordTest, TransitionsLeaveThePhaseAndTheCountTheySay) {
    struct Case {
        const char *szCase;
        std::function<void(CTransmitterLife &, CAbortState &)> fnSteps;
        EPhase ePhase;
        int nLive;
        // Transitions that left no worker alive where one was, each of which wakes the callers
        // waiting for a slot.
        int nWakes;
    };
    // A start of nWorkers that succeeded; its generation.
    const auto Started = [](CTransmitterLife &life, int nWorkers) {
        const uint64_t ullGen = life.BeginStart().ullGeneration;
        for (int i = 0; i < nWorkers; ++i) {
            life.WorkerLaunched(ullGen);
        }
        EXPECT_FALSE(life.StartSucceeded());
        return ullGen;
    };
    const Case cases[] = {
        {"new", [](CTransmitterLife &, CAbortState &) {}, EPhase::eNotStarted, 0, 0},
        {"two launched, started", [&](CTransmitterLife &life, CAbortState &) { Started(life, 2); },
         EPhase::eRunning, 2, 0},
        {"one of two ends on its own",
         [&](CTransmitterLife &life, CAbortState &) {
             EXPECT_FALSE(life.WorkerEnded(Started(life, 2)));
         },
         EPhase::eRunning, 1, 0},
        {"the last ends on its own",
         [&](CTransmitterLife &life, CAbortState &) {
             EXPECT_TRUE(life.WorkerEnded(Started(life, 1)));
         },
         EPhase::eWorkersLost, 0, 1},
        {"the last ends after an abort",
         [&](CTransmitterLife &life, CAbortState &abort) {
             const uint64_t ullGen = Started(life, 1);
             abort.SetAborted(true);
             EXPECT_FALSE(life.WorkerEnded(ullGen));
         },
         EPhase::eAborted, 0, 1},
        {"a first start that failed",
         [](CTransmitterLife &life, CAbortState &) {
             const uint64_t ullGen = life.BeginStart().ullGeneration;
             life.WorkerLaunched(ullGen);
             life.WorkerLaunched(ullGen);
             life.StartFailed();
             EXPECT_TRUE(life.DidLastStartFail());
             EXPECT_FALSE(life.HasAStartSucceeded());
             EXPECT_FALSE(life.IsQueueCreated());
             EXPECT_TRUE(life.BeginStart().bAfterFailedStart);
             life.StartFailed();
         },
         EPhase::eNotStarted, 0, 1},
        {"a start that failed after a stop",
         [&](CTransmitterLife &life, CAbortState &) {
             Started(life, 1);
             life.BeginStop();
             life.Stopped();
             const uint64_t ullGen = life.BeginStart().ullGeneration;
             life.WorkerLaunched(ullGen);
             life.StartFailed();
             EXPECT_TRUE(life.DidLastStartFail());
             EXPECT_TRUE(life.HasAStartSucceeded());
             EXPECT_TRUE(life.IsQueueCreated());
             EXPECT_FALSE(life.AreWorkersListed());
         },
         EPhase::eStopped, 0, 2},
        {"the stop ends the workers: their ends lose nothing",
         [&](CTransmitterLife &life, CAbortState &) {
             const uint64_t ullGen = Started(life, 1);
             life.BeginStop();
             EXPECT_FALSE(life.WorkerEnded(ullGen));
             life.Stopped();
         },
         EPhase::eStopped, 0, 1},
        {"a worker of the start before a restart ends late",
         [&](CTransmitterLife &life, CAbortState &) {
             const uint64_t ullFirst = Started(life, 1);
             life.BeginStop();
             life.Stopped();
             const uint64_t ullSecond = Started(life, 1);
             EXPECT_NE(ullFirst, ullSecond);
             EXPECT_FALSE(life.WorkerEnded(ullFirst));
         },
         EPhase::eRunning, 1, 1},
        {"every worker ended on its own while the start ran",
         [](CTransmitterLife &life, CAbortState &) {
             const uint64_t ullGen = life.BeginStart().ullGeneration;
             life.WorkerLaunched(ullGen);
             EXPECT_FALSE(life.WorkerEnded(ullGen));
             EXPECT_TRUE(life.StartSucceeded());
         },
         EPhase::eWorkersLost, 0, 1},
        {"every worker ended by an abort while the start ran",
         [](CTransmitterLife &life, CAbortState &abort) {
             const uint64_t ullGen = life.BeginStart().ullGeneration;
             life.WorkerLaunched(ullGen);
             abort.SetAborted(true);
             EXPECT_FALSE(life.WorkerEnded(ullGen));
             EXPECT_FALSE(life.StartSucceeded());
         },
         EPhase::eAborted, 0, 1},
        {"an abort after a stop",
         [&](CTransmitterLife &life, CAbortState &abort) {
             Started(life, 1);
             life.BeginStop();
             life.Stopped();
             abort.SetAborted(true);
             EXPECT_TRUE(life.IsStopped());
         },
         EPhase::eStopped, 0, 1},
        {"an abort after the workers are lost",
         [&](CTransmitterLife &life, CAbortState &abort) {
             EXPECT_TRUE(life.WorkerEnded(Started(life, 1)));
             abort.SetAborted(true);
             EXPECT_TRUE(life.AreWorkersListed());
         },
         EPhase::eWorkersLost, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        FXSpinningCriticalSection lock;
        CAbortState abort;
        int nWakes = 0;
        CTransmitterLife life(lock, abort, [&nWakes] { ++nWakes; });
        c.fnSteps(life, abort);
        EXPECT_EQ(c.ePhase, life.GetPhase()) << TransmitterPhaseName(life.GetPhase());
        EXPECT_EQ(c.nLive, life.GetLiveWorkers());
        EXPECT_EQ(c.ePhase == EPhase::eWorkersLost, life.AreWorkersLost());
        EXPECT_EQ(c.nWakes, nWakes);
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
        ASSERT_TRUE(ptrTransmitter->State().Life().IsQueueCreated());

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

// A caller blocked on the full queue of a first Start is given a slot while that Start still runs
// (the test takes an item as a worker would), and is held right before it decides whether it
// appends while the Start fails (its failures list cannot be opened) and removes the queue, and in
// the second case while the next Start makes a new queue and fills it. Let go, the caller is
// refused as not started: its slot is one of the removed queue's, which the queue keeps for the
// callers that may still hold one (the caller gives it back there), and its item goes into no
// later queue, which never holds more than its size.
TEST_F(TransmitterLifeTest, ACallerGivenASlotOfTheQueueAFailedFirstStartRemovedIsRefused) {
    for (const bool bNextStart : {false, true}) {
        SCOPED_TRACE(bNextStart ? "the next Start has made its queue" : "no Start since");
        TempDir dir;
        auto ptrTransmitter = MakeTransmitter(1, 1);
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(dir / "later");
        ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
        CSolrTransmitterPrivate &state = ptrTransmitter->State();
        CSolrItemQueue &queue = state.Queue();
        auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
        ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/first")).IsError());

        Gate decide;
        queue.SetSlotWaitEndedHookForTest([&](bool bTaken) {
            if (bTaken) {
                EXPECT_TRUE(decide.Pass());
            }
        });
        auto calling = std::async(
            std::launch::async, [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/late")); });
        EXPECT_TRUE(WaitUntil([&] {
            return queue.GetFreeSlotsForTest()->GetWaitersForTest() == 1;
        })) << "the caller did not wait for a slot";
        const std::list<CItemPtr> lstTaken = idxtest::TakeQueued(state, 1);
        EXPECT_EQ(1u, lstTaken.size());
        ASSERT_TRUE(decide.WaitForWaiter()) << "the caller was not given the slot";

        ptrTransmitter->m_ptrStartGate->Open();
        EXPECT_TRUE(starting.get().IsError());
        EXPECT_FALSE(state.Life().IsQueueCreated());
        if (bNextStart) {
            ASSERT_FALSE(FXFile::CreateDirectory(dir / "later", false).IsError());
            ptrTransmitter->m_ptrStartGate.reset();
            ptrTransmitter->m_bPausedWorkers = true;
            ASSERT_FALSE(ptrTransmitter->Start().IsError());
            ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/next")).IsError());
        }
        decide.Open();
        ASSERT_EQ(std::future_status::ready, calling.wait_for(std::chrono::seconds(60)));
        const CKyError refused = calling.get();
        queue.SetSlotWaitEndedHookForTest(nullptr);

        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 774)) << refused.AsString();
        EXPECT_EQ(bNextStart ? 1u : 0u, state.GetQueueLength());
        if (bNextStart) {
            EXPECT_EQ(0, idxtest::CountFreeSlots(*queue.GetFreeSlotsForTest()));
            EXPECT_FALSE(ptrTransmitter->Stop().IsError());
            EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
        }
    }
}

// Callers blocked on a full queue while a restart fails (its second worker's thread cannot be
// made; the first, which takes nothing, is ended by the failed start, and nothing is removed, so
// no slot comes back) are each refused for want of workers instead of waiting for ever: the end of
// the last worker wakes every one of them once it has published that none is left. What was
// queued stays for the next Start.
TEST_F(TransmitterLifeTest, CallersBlockedOnAFullQueueWhileARestartFailsAllReturn) {
    const int kCallers = 3;
    auto ptrTransmitter = MakeTransmitter(2, 2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    Queue(*ptrTransmitter, "/stopped", 2);

    ptrTransmitter->m_bPausedWorkers = true;
    ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
    m_faults.FailAfter(1, 1, EThreadCreationFault::eOtherException);
    auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
    ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
    std::vector<std::future<CKyError>> vecBlocked;
    for (int i = 0; i < kCallers; ++i) {
        vecBlocked.push_back(std::async(std::launch::async, [&, i] {
            return ptrTransmitter->AddToQueue(MakeTestItem("/blocked" + std::to_string(i)));
        }));
    }
    const bool bBlocked = WaitUntil([&] {
        return ptrTransmitter->State().Queue().GetFreeSlotsForTest()->GetWaitersForTest() ==
               kCallers;
    });
    ptrTransmitter->m_ptrStartGate->Open();
    EXPECT_TRUE(bBlocked) << "the calls did not all wait for a slot";
    EXPECT_TRUE(starting.get().IsError());
    bool bAllReturned = true;
    for (std::future<CKyError> &blocked : vecBlocked) {
        if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            bAllReturned = false;
            break;
        }
        const CKyError refused = blocked.get();
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 1359)) << refused.AsString();
    }
    if (!bAllReturned) {
        // Frees the callers left waiting, so that the test ends.
        ptrTransmitter->Abort(true);
        FAIL() << "a waiting call did not return after the restart failed";
    }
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
        LifeWorkerPtr ptrWorker;
        ASSERT_NO_FATAL_FAILURE(StartWithABatchHeld(*ptrTransmitter, ptrWorker));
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

// An abort after a Stop, or after the workers are lost, changes neither phase: the Stop that
// follows the first is the second end of a job (no second performance pass), and the end-of-job
// wait after the second still says that no worker is left.
TEST_F(TransmitterLifeTest, AnAbortAfterAStopOrAfterTheLossChangesNeitherPhase) {
    {
        SCOPED_TRACE("stopped, then aborted");
        auto ptrTransmitter = MakeTransmitter(1);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->Stop().IsError());
        ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
        EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());
        idxtest::LogCapture capture(1);
        EXPECT_FALSE(ptrTransmitter->Stop().IsError());
        EXPECT_EQ(0u, capture.Count("Cumulative stats for threads"));
        EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());
    }
    {
        SCOPED_TRACE("workers lost, then aborted");
        auto ptrTransmitter = MakeTransmitter(1);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ptrTransmitter->Made()[0]->EndOnItsOwn();
        ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->Life().AreWorkersLost(); }));
        ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
        EXPECT_EQ(EPhase::eWorkersLost, ptrTransmitter->Life().GetPhase());
        EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->WaitForQueueToEmpty(), 1359));
    }
}

// Workers that all end because of an abort while the Start runs were ended by it: the
// transmitter is aborted, not without workers. No error line says that they ended on their own,
// the end-of-job wait does not say that no worker is left, and a call is refused as aborted.
TEST_F(TransmitterLifeTest, WorkersEndedByAnAbortWhileTheStartRunsAreNotLost) {
    auto ptrTransmitter = MakeTransmitter(1);
    ptrTransmitter->m_eStartEnd = EStartEnd::eByAnAbort;
    idxtest::LogCapture capture(0);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(0, ptrTransmitter->Life().GetLiveWorkers());
    EXPECT_EQ(EPhase::eAborted, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(0u, capture.Count("ended on its own"));
    const CKyError wait = ptrTransmitter->WaitForQueueToEmpty();
    EXPECT_FALSE(FXErrorUtil::IsWin32(wait, 1359)) << wait.AsString();
    const CKyError late = ptrTransmitter->AddToQueue(MakeTestItem("/late"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(late, 995)) << late.AsString();
    EXPECT_EQ("the worker could not start", ptrTransmitter->GetSolrFailureReason());
}

// Workers that all end on their own while a restart runs leave nothing for the Stop: what was
// queued while the transmitter was stopped is listed as soon as the Start ends, with the loss's
// reason.
TEST_F(TransmitterLifeTest, WhatWasQueuedWhileStoppedIsListedOnceTheRestartsWorkersAllEnd) {
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    Queue(*ptrTransmitter, "/stopped", 3);

    ptrTransmitter->m_eStartEnd = EStartEnd::eOnItsOwn;
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(EPhase::eWorkersLost, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
    EXPECT_EQ(3, ptrTransmitter->GetFailedItemCount());
    EXPECT_EQ("no transmitter thread is left to send them", ptrTransmitter->GetSolrFailureReason());
}

// A Start that fails after a worker of its own aborted the transmitter leaves no abort behind:
// the next Start runs, and its worker takes what is queued.
TEST_F(TransmitterLifeTest, AnAbortMadeByAFailedStartsWorkerDoesNotHoldTheNextStart) {
    auto ptrTransmitter = MakeTransmitter(2);
    ptrTransmitter->m_eStartEnd = EStartEnd::eByAnAbort;
    m_faults.FailAfter(1, 1, EThreadCreationFault::eOtherException);
    EXPECT_TRUE(ptrTransmitter->Start().IsError());
    m_faults.Reset();
    ptrTransmitter->m_eStartEnd = EStartEnd::eNone;
    EXPECT_FALSE(ptrTransmitter->IsAborted());

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(EPhase::eRunning, ptrTransmitter->Life().GetPhase());
    Queue(*ptrTransmitter, "/next", 2);
    EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
    EXPECT_EQ(2u, Taken(*ptrTransmitter));
    EXPECT_FALSE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_EQ("", ptrTransmitter->GetSolrFailureReason());
}

// A good Start after a failed one keeps the items the failed one failed: here the failures of
// earlier attempts that its list found. The count stays, and the flag with it, with their reason.
TEST_F(TransmitterLifeTest, AGoodStartKeepsTheFlagOfTheFailuresAFailedStartCounted) {
    m_dir.WriteFile("SolrBackupFailures.tqf", "/a\n/b\n");
    LifeTransmitter transmitter(eIDX_Transmitter_LogWriter);
    transmitter.State().m_ptrOptions->SetSubClientDir(m_dir.Path());
    transmitter.State().m_ptrOptions->SetScanPhase(false);
    // An index-log worker that aborts in its start hook fails the Start, once its list is open.
    transmitter.m_eStartEnd = EStartEnd::eByAnAbort;
    ASSERT_TRUE(transmitter.Start().IsError());
    EXPECT_EQ(2, transmitter.GetFailedItemCount());

    transmitter.m_eStartEnd = EStartEnd::eNone;
    ASSERT_FALSE(transmitter.Start().IsError());
    EXPECT_EQ(2, transmitter.GetFailedItemCount());
    EXPECT_TRUE(transmitter.IfPushDataToSolrFailed());
    EXPECT_EQ("2 items failed in earlier attempts of the job", transmitter.GetSolrFailureReason());
}

// The end-of-job wait looks at the loss of the workers after it read the queue's length: when the
// last worker ends on its own between the two, and its end lists what was queued, the wait still
// returns 1359 rather than success.
TEST_F(TransmitterLifeTest, TheEndOfJobWaitLooksAtTheLossAfterTheLength) {
    auto ptrTransmitter = MakeTransmitter(1);
    LifeWorkerPtr ptrWorker;
    ASSERT_NO_FATAL_FAILURE(StartWithABatchHeld(*ptrTransmitter, ptrWorker));

    bool bEnded = false;
    ptrTransmitter->State().RunState().m_fnLengthReadForTest = [&] {
        if (bEnded) {
            return;
        }
        bEnded = true;
        ptrWorker->EndOnItsOwn();
        ptrTransmitter->m_ptrBatchGate->Open();
        EXPECT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(30)));
        EXPECT_TRUE(ptrTransmitter->Life().AreWorkersLost());
        EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
    };
    const CKyError result = ptrTransmitter->WaitForQueueToEmpty();
    ptrTransmitter->State().RunState().m_fnLengthReadForTest = nullptr;
    EXPECT_TRUE(bEnded);
    EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1359)) << result.AsString();
}

// What the end of a job posts follows what the starts came to: after a run whose folder
// statistics failed, a Stop and a restart that failed, the folder statistics are not asked again
// and the commit is; a transmitter whose only start failed, while another thread queued items,
// sent nothing and posts nothing.
TEST_F(TransmitterLifeTest, TheEndOfAJobPostsWhatItsStartsCameTo) {
    {
        SCOPED_TRACE("a run, folder statistics that fail, a restart that fails");
        auto ptrTransmitter = MakeTransmitter(1);
        ptrTransmitter->State().m_ptrOptions->SetPushOnlyMetaData(true);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        Queue(*ptrTransmitter, "/run", 2);
        EXPECT_FALSE(ptrTransmitter->WaitForQueueToEmpty().IsError());
        ptrTransmitter->m_ptrEndRequests->bFolderStatsFail.store(true);
        EXPECT_TRUE(ptrTransmitter->Stop().IsError());
        EXPECT_EQ(1, ptrTransmitter->m_ptrEndRequests->nFolderStats.load());

        m_faults.FailAfter(0, 1, EThreadCreationFault::eOtherException);
        EXPECT_TRUE(ptrTransmitter->Start().IsError());
        m_faults.Reset();
        EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_EQ(1, ptrTransmitter->m_ptrEndRequests->nFolderStats.load());
        EXPECT_EQ(1, ptrTransmitter->m_ptrEndRequests->nCommits.load());
    }
    {
        SCOPED_TRACE("a first start that fails while another thread queues");
        auto ptrTransmitter = MakeTransmitter(2);
        ptrTransmitter->State().m_ptrOptions->SetPushOnlyMetaData(true);
        ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
        m_faults.FailAfter(1, 1, EThreadCreationFault::eOtherException);
        auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
        ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
        Queue(*ptrTransmitter, "/during", 2);
        ptrTransmitter->m_ptrStartGate->Open();
        EXPECT_TRUE(starting.get().IsError());
        m_faults.Reset();
        EXPECT_EQ(2, ptrTransmitter->State().GetItemsQueued());
        EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_EQ(0, ptrTransmitter->m_ptrEndRequests->nFolderStats.load());
        EXPECT_EQ(0, ptrTransmitter->m_ptrEndRequests->nCommits.load());
    }
}

// Job threads blocked on a full queue when the job aborts are each refused with 995, also those
// that the end of the last worker wakes before the abort gives any slot back: the worker's stop
// holds the abort there until every waiter has left its wait, with no slot to take.
TEST_F(TransmitterLifeTest, CallersBlockedOnAFullQueueAreEachRefusedWith995WhenTheJobAborts) {
    const int kCallers = 3;
    auto ptrTransmitter = MakeTransmitter(1, 2);
    ptrTransmitter->m_bPausedWorkers = true;
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    Queue(*ptrTransmitter, "/full", 2);
    const boost::shared_ptr<TqSemaphore> ptrSlots =
        ptrTransmitter->State().Queue().GetFreeSlotsForTest();
    std::vector<std::future<CKyError>> vecBlocked;
    for (int i = 0; i < kCallers; ++i) {
        vecBlocked.push_back(std::async(std::launch::async, [&, i] {
            return ptrTransmitter->AddToQueue(MakeTestItem("/blocked" + std::to_string(i)));
        }));
    }
    ASSERT_TRUE(WaitUntil([&] { return ptrSlots->GetWaitersForTest() == kCallers; }));
    bool bWokenWithoutSlots = false;
    ptrTransmitter->Made()[0]->m_fnAfterStop = [&] {
        bWokenWithoutSlots = WaitUntil([&] { return ptrSlots->GetWaitersForTest() == 0; });
    };

    ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
    ptrTransmitter->Made()[0]->m_fnAfterStop = nullptr;
    EXPECT_TRUE(bWokenWithoutSlots);
    for (std::future<CKyError> &blocked : vecBlocked) {
        ASSERT_EQ(std::future_status::ready, blocked.wait_for(std::chrono::seconds(30)));
        const CKyError refused = blocked.get();
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
    }
    EXPECT_TRUE(ptrTransmitter->IsAborted());
    EXPECT_EQ(2, ptrTransmitter->GetFailedItemCount());
}

// A caller that was given a slot after its wait, but finds no live worker by the time it appends
// (the job stopped the transmitter meanwhile), is refused: it does not append into a queue that
// nobody empties. The wait's hook holds the caller, once it has its slot, until the Stop has
// ended the worker.
TEST_F(TransmitterLifeTest, ACallerGivenASlotOnceNoWorkerIsLeftIsRefused) {
    auto ptrTransmitter = MakeTransmitter(1, 1);
    LifeWorkerPtr ptrWorker;
    // One item held in the worker's batch, one queued behind it, which fills the queue.
    ASSERT_NO_FATAL_FAILURE(StartWithABatchHeld(*ptrTransmitter, ptrWorker));
    CSolrItemQueue &queue = ptrTransmitter->State().Queue();
    std::atomic<bool> bSlotTaken{false};
    std::future<CKyError> stopping;
    queue.SetSlotWaitEndedHookForTest([&](bool bTaken) {
        bSlotTaken.store(bTaken);
        if (bTaken) {
            stopping = std::async(std::launch::async, [&] { return ptrTransmitter->Stop(); });
            EXPECT_TRUE(WaitUntil([&] { return ptrTransmitter->Life().GetLiveWorkers() == 0; }));
        }
    });
    auto blocked = std::async(std::launch::async,
                              [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/late")); });
    ASSERT_TRUE(WaitUntil([&] { return queue.GetFreeSlotsForTest()->GetWaitersForTest() == 1; }));

    // The worker goes on to take the item behind its batch, which gives the caller its slot.
    ptrTransmitter->m_ptrBatchGate->Open();
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(std::chrono::seconds(30)));
    const CKyError refused = blocked.get();
    queue.SetSlotWaitEndedHookForTest(nullptr);
    ASSERT_TRUE(bSlotTaken.load());
    EXPECT_FALSE(stopping.get().IsError());
    EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 1359)) << refused.AsString();
    EXPECT_EQ(EPhase::eStopped, ptrTransmitter->Life().GetPhase());
    EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
    EXPECT_EQ(2u, Taken(*ptrTransmitter));
}

// The job's Abort, made from another thread while a Start runs (its worker held in its start
// hook), stays when that Start fails because its failures list cannot be opened: the transmitter
// is aborted, and a queueing call is refused with 995, after a first Start and after a restart.
// The next Start keeps the abort and its cause.
TEST_F(TransmitterLifeTest, AnAbortMadeWhileAStartFailsStays) {
    for (bool bRestart : {false, true}) {
        SCOPED_TRACE(bRestart ? "a restart" : "a first start");
        TempDir dir;
        auto ptrTransmitter = std::make_unique<LifeTransmitter>();
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(dir / "list");
        if (bRestart) {
            ASSERT_FALSE(FXFile::CreateDirectory(dir / "list", false).IsError());
            ASSERT_FALSE(ptrTransmitter->Start().IsError());
            ASSERT_FALSE(ptrTransmitter->Stop().IsError());
            // The list that the restart opens again is gone.
            ASSERT_FALSE(FXFile::RemoveDirectoryTree(dir / "list").IsError());
        }
        ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
        auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
        ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
        auto aborting = std::async(std::launch::async, [&] { return ptrTransmitter->Abort(true); });
        ASSERT_TRUE(WaitUntil([&] { return ptrTransmitter->IsAborted(); }));
        ptrTransmitter->m_ptrStartGate->Open();
        EXPECT_TRUE(starting.get().IsError());
        EXPECT_FALSE(aborting.get().IsError());

        EXPECT_TRUE(ptrTransmitter->IsAborted());
        const CKyError refused = ptrTransmitter->AddToQueue(MakeTestItem("/after"));
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();

        ptrTransmitter->m_ptrStartGate.reset();
        ASSERT_FALSE(FXFile::CreateDirectory(dir / "list", false).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_TRUE(ptrTransmitter->IsAborted());
        EXPECT_EQ("the job aborted the transmitter", ptrTransmitter->GetSolrFailureReason());
    }
}

// Items queued by another job thread while a Start fails because its failures list cannot be
// opened are counted without lines, and the job is told that the list is incomplete: a later good
// Start does not put that away.
TEST_F(TransmitterLifeTest, AGoodStartKeepsTheIncompleteListOfAFailedOne) {
    TempDir dir;
    auto ptrTransmitter = std::make_unique<LifeTransmitter>();
    ptrTransmitter->State().m_ptrOptions->SetSubClientDir(dir / "later");
    // The worker takes nothing: the item stays queued until the failed Start removes it.
    ptrTransmitter->m_bPausedWorkers = true;
    ptrTransmitter->m_ptrStartGate = std::make_shared<Gate>();
    auto starting = std::async(std::launch::async, [&] { return ptrTransmitter->Start(); });
    ASSERT_TRUE(ptrTransmitter->m_ptrStartGate->WaitForWaiter());
    auto queueing = std::async(std::launch::async,
                               [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/during")); });
    ASSERT_FALSE(queueing.get().IsError());
    ptrTransmitter->m_ptrStartGate->Open();
    ASSERT_TRUE(starting.get().IsError());
    EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    const std::string strIncomplete = ptrTransmitter->GetSolrFailureReason();
    EXPECT_NE(std::string::npos, strIncomplete.find("may be missing from it")) << strIncomplete;

    ptrTransmitter->m_ptrStartGate.reset();
    ptrTransmitter->m_bPausedWorkers = false;
    ASSERT_FALSE(FXFile::CreateDirectory(dir / "later", false).IsError());
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_EQ(strIncomplete, ptrTransmitter->GetSolrFailureReason());
    EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
    EXPECT_EQ(strIncomplete, ptrTransmitter->GetSolrFailureReason());
}

namespace {

// Every queueing form, each of which an aborted transmitter refuses with 995 (strFile: a file
// the path forms can look up).
std::vector<std::pair<const char *, std::function<CKyError()>>>
QueueingForms(CSolrTransmitter &transmitter, const std::string &strFile) {
    return {
        {"plain", [&] { return transmitter.AddToQueue(MakeTestItem("/p")); }},
        {"item",
         [&] {
             return transmitter.BuildAndAddToQueue(MakeTestItem("/i"), 1, 0, false, false,
                                                   CAnalyticsItemAddInfoPtr());
         }},
        {"one path", [&] { return transmitter.BuildAndAddToQueue(strFile, 1, 0, false, false); }},
        {"item and parent path",
         [&] { return transmitter.BuildAndAddToQueue(strFile, strFile, 1, 0, false, false); }},
        {"path with additional information",
         [&] {
             return transmitter.BuildAndAddToQueue(strFile, CAnalyticsItemAddInfoPtr(), false);
         }},
        {"content id", [&] { return transmitter.BuildAndAddToQueue(strFile, "c", "u"); }},
        {"deleted", [&] { return transmitter.BuildAndAddDeletedItemsToQueue("/gone"); }},
    };
}

} // namespace

// The job's Abort after a first Start that failed (its failures list cannot be opened) stays,
// whether it comes once that Start has returned or while the Start ends, at the moment it has
// ended its workers and removed its queue (the hook: the failed Start's last release of the
// failures list's lock, once it is not started any more). The job's cause is the reason, not the
// failed list's (the Start's error said that), every queueing form is refused with 995 naming
// it, and a later good Start keeps it.
TEST_F(TransmitterLifeTest, TheJobsAbortAfterAFailedFirstStartStays) {
    for (bool bWhileTheStartEnds : {false, true}) {
        SCOPED_TRACE(bWhileTheStartEnds ? "while the failed Start ends"
                                        : "after the failed Start returned");
        TempDir dir;
        const std::string strFile = dir.WriteFile("f", "1");
        auto ptrTransmitter = std::make_unique<LifeTransmitter>();
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(dir / "list");
        std::atomic<bool> bAbortMade{false};
        std::future<CKyError> aborting;
        bool bAbortDecided = false;
        if (bWhileTheStartEnds) {
            ptrTransmitter->State().SetFailuresLockReleasedHookForTest([&] {
                if (ptrTransmitter->Life().GetGeneration() == 0 ||
                    ptrTransmitter->Life().GetPhase() != EPhase::eNotStarted ||
                    bAbortMade.exchange(true)) {
                    return;
                }
                aborting =
                    std::async(std::launch::async, [&] { return ptrTransmitter->Abort(true); });
                // The Abort has made its decision once it has set the flag (it then waits for
                // the Start to let go of the worker list), or once it has returned.
                bAbortDecided = WaitUntil([&] {
                    return ptrTransmitter->State().Abort().IsAbortFlagSet() ||
                           aborting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                });
            });
        }
        const CKyError failed = ptrTransmitter->Start();
        ASSERT_TRUE(HasText(failed, "Failed to open solr failures file")) << failed.AsString();
        if (bWhileTheStartEnds) {
            ptrTransmitter->State().SetFailuresLockReleasedHookForTest(nullptr);
            ASSERT_TRUE(bAbortMade.load());
            EXPECT_TRUE(bAbortDecided);
            EXPECT_FALSE(aborting.get().IsError());
        } else {
            ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
        }

        EXPECT_TRUE(ptrTransmitter->IsAborted());
        EXPECT_EQ("the job aborted the transmitter", ptrTransmitter->GetSolrFailureReason());
        for (const auto &form : QueueingForms(*ptrTransmitter, strFile)) {
            SCOPED_TRACE(form.first);
            const CKyError refused = form.second();
            EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
            EXPECT_TRUE(HasText(refused, "the job aborted the transmitter")) << refused.AsString();
        }
        EXPECT_EQ(0, ptrTransmitter->State().GetItemsQueued());

        ASSERT_FALSE(FXFile::CreateDirectory(dir / "list", false).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        EXPECT_TRUE(ptrTransmitter->IsAborted());
        EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(MakeTestItem("/later")), 995));
        EXPECT_EQ("the job aborted the transmitter", ptrTransmitter->GetSolrFailureReason());
    }
}

// A Start that fails takes back the aborts of its own workers only: an abort of the job's (its
// quit flag, seen while the Start ran; its Abort, made while a worker of the Start aborted too)
// and an abort of a worker of an earlier start stay. Each failed Start here has a first worker
// that aborts the transmitter in its start hook and a second whose thread cannot be made; the
// job's quit flag is down again once the Start has failed, so that only the abort state can say
// that the transmitter is aborted.
TEST_F(TransmitterLifeTest, AFailedStartTakesBackOnlyTheAbortsOfItsOwnWorkers) {
    struct Case {
        const char *szCase;
        // Runs the Start that fails, on a transmitter of two workers.
        std::function<void(LifeTransmitter &, QuitFlagCallback &)> fnFailedStart;
        const char *szReason;
    };
    const auto FailStart = [this](LifeTransmitter &transmitter) {
        transmitter.m_eStartEnd = EStartEnd::eByAnAbort;
        m_faults.FailAfter(1, 1, EThreadCreationFault::eOtherException);
        const CKyError error = transmitter.Start();
        m_faults.Reset();
        transmitter.m_eStartEnd = EStartEnd::eNone;
        EXPECT_TRUE(HasText(error, "Failed to create the event thread")) << error.AsString();
    };
    const Case cases[] = {
        {"the job's quit flag, seen while the Start ran",
         [&](LifeTransmitter &transmitter, QuitFlagCallback &callback) {
             callback.m_bQuit.store(true);
             FailStart(transmitter);
             callback.m_bQuit.store(false);
         },
         "the job's quit flag is set"},
        {"the job's Abort while the Start ran, whose worker aborted as well",
         [&](LifeTransmitter &transmitter, QuitFlagCallback &) {
             transmitter.m_ptrStartGate = std::make_shared<Gate>();
             auto starting = std::async(std::launch::async, [&] { FailStart(transmitter); });
             ASSERT_TRUE(transmitter.m_ptrStartGate->WaitForWaiter());
             // The second worker's thread could not be made before the Abort comes: once the job
             // has aborted, a Start launches no further worker.
             ASSERT_TRUE(WaitUntil([&] { return m_faults.FailedCount() == 1; }));
             auto aborting =
                 std::async(std::launch::async, [&] { return transmitter.Abort(true); });
             ASSERT_TRUE(WaitUntil([&] { return transmitter.IsAborted(); }));
             transmitter.m_ptrStartGate->Open();
             starting.get();
             EXPECT_FALSE(aborting.get().IsError());
         },
         "the job aborted the transmitter"},
        {"a worker of a good Start before a Stop, then a restart",
         [&](LifeTransmitter &transmitter, QuitFlagCallback &) {
             ASSERT_FALSE(transmitter.Start().IsError());
             transmitter.Made()[0]->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995),
                                                "the engine refused the job");
             transmitter.Stop();
             FailStart(transmitter);
         },
         "the engine refused the job"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        auto ptrTransmitter = MakeTransmitter(2);
        auto ptrCallback = boost::make_shared<QuitFlagCallback>();
        ASSERT_FALSE(ptrTransmitter->SetCallback(ptrCallback).IsError());
        c.fnFailedStart(*ptrTransmitter, *ptrCallback);
        ASSERT_FALSE(ptrCallback->m_bQuit.load());

        EXPECT_TRUE(ptrTransmitter->IsAborted());
        const CKyError refused = ptrTransmitter->AddToQueue(MakeTestItem("/after"));
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
        EXPECT_EQ(c.szReason, ptrTransmitter->GetSolrFailureReason());
    }
}
