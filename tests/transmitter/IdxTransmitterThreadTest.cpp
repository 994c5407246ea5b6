/*
 * Tests the base transmitter worker through TestTransmitterThread workers over one shared state
 * whose queue has ten slots. The tests cover a new worker's idle state, how its first error is
 * kept, and what an abort does to the state and the queue. They also cover how started workers
 * wake on queued items and drain them, the timed wait, and how a commit request is placed, taken
 * and dropped. Every worker a test starts is stopped with Stop(true) before the test ends.
 */
#include "transmitter/IdxTransmitterThread.h"

#include <chrono>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "foundation/Locks.h"
#include "platform/testing/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::CountFreeSlots;
using idxtest::MakeTestItem;
using idxtest::TestTransmitterThread;
using idxtest::TestTransmitterThreadPtr;

namespace {

class IdxTransmitterThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue's ten slots are what the abort test later counts as free again.
        m_ptrState = boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_Solr);
        m_ptrState->Queue().Create(10);
        // The tests' workers serve it: a full queue waits for them.
        m_ptrState->Queue().SetWorkers(1);
    }

    // Each worker gets the state and the very options pointer it holds, which the idle test
    // compares by pointer.
    TestTransmitterThreadPtr MakeWorker() {
        return boost::make_shared<TestTransmitterThread>(m_ptrState, m_ptrState->m_ptrOptions);
    }

    // Paths run /q0, /q1, ...; an ASSERT that fails here returns from this helper only, and the
    // calling test goes on.
    void Queue(int nItems) {
        for (int i = 0; i < nItems; ++i) {
            ASSERT_FALSE(m_ptrState->AddToQueue(MakeTestItem("/q" + std::to_string(i))).IsError());
        }
    }

    CSolrTransmitterPrivatePtr m_ptrState;
};

// A worker that runs the base's loop on ready batches of four and waits out the linger between
// them, as an index-engine worker does.
class LingeringWorker : public TestTransmitterThread {
public:
    using TestTransmitterThread::TestTransmitterThread;
    // Stopping here, while the whole object still exists, keeps the running thread from calling
    // overrides of an object being destroyed.
    ~LingeringWorker() override { StopBeforeDestruction(); }
    // Four matches the batch size that the linger test sets on the queue.
    int GetBatchSize() override { return 4; }
    uint32_t WaitForEvent() override { return WaitForEventOrLinger(4); }
    // Dispatches straight to CIdxTransmitterThread::OnEvent, so the base's take loop handles each
    // wake-up.
    void OnEvent() override { CIdxTransmitterThread::OnEvent(); }
};

} // namespace

// One item, then four more: the first four go as a full batch, and the fifth, left behind it
// alone, is taken once it has lingered, with nothing queued after it and no flush.
TEST_F(IdxTransmitterThreadTest, AnItemBehindATakenBatchIsTakenOnceItHasLingeredWithoutAFlush) {
    CSolrItemQueue &queue = m_ptrState->Queue();
    queue.SetBatchSize(4);
    // With batches of 4 and a 300 ms linger, /first and /more0 to /more2 fill one batch, and
    // /more3 is taken only after it has waited 300 ms; the 30 s wait leaves ample room.
    queue.SetLingerForTest(300);
    auto ptrWorker = boost::make_shared<LingeringWorker>(m_ptrState, m_ptrState->m_ptrOptions);
    ASSERT_FALSE(ptrWorker->Start().IsError());

    ASSERT_FALSE(m_ptrState->AddToQueue(MakeTestItem("/first")).IsError());
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(m_ptrState->AddToQueue(MakeTestItem("/more" + std::to_string(i))).IsError());
    }
    EXPECT_TRUE(ptrWorker->WaitForTaken(5, 30000));
    EXPECT_EQ(5u, ptrWorker->TakenItems().size());
    ptrWorker->Stop(true);
}

TEST_F(IdxTransmitterThreadTest, NewWorkerIsIdleWithoutErrorAndSharesTheOptions) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    EXPECT_TRUE(ptrWorker->IsTransmitterIdle());
    EXPECT_FALSE(ptrWorker->GetError().IsError());
    EXPECT_EQ(m_ptrState->m_ptrOptions, ptrWorker->GetTransmitterOptions());
    // A worker that was never started still answers the folder-statistics request without an
    // error.
    EXPECT_FALSE(ptrWorker->SendComputeFolderStats().IsError());
    EXPECT_FALSE(ptrWorker->IsRunning());
    EXPECT_EQ(0, ptrWorker->StartCount());
}

TEST_F(IdxTransmitterThreadTest, FirstErrorStaysAndGetErrorIsAnIndependentCopy) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    // A success does not count as an error, so it neither sets the stored error nor keeps a later
    // one out.
    ptrWorker->SetError(CKyError::Success());
    EXPECT_FALSE(ptrWorker->GetError().IsError());

    ptrWorker->SetError(FXErrorUtil::ErrorWin32(FXLOC, 5, "first"));
    ptrWorker->SetError(FXErrorUtil::ErrorWin32(FXLOC, 6, "second"));
    // The second error was dropped, so the copy holds code 5, from the first.
    CKyError copy = ptrWorker->GetError();
    EXPECT_EQ(5u, FXErrorUtil::GetWin32(copy));

    // Adding to the copy must not show in the worker's stored error.
    copy.Push(FXLOC, "added to the copy only");
    EXPECT_EQ(std::string::npos, ptrWorker->GetError().AsString().find("added to the copy only"));
}

TEST_F(IdxTransmitterThreadTest, AbortThreadMarksTheTransmitterAndEmptiesTheQueue) {
    idxtest::TempDir dir;
    // The failures file is opened in the temporary directory set here.
    m_ptrState->m_ptrOptions->SetSubClientDir(dir.Path());
    ASSERT_FALSE(m_ptrState->OpenSolrFailuresFile().IsError());
    Queue(4);
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    idxtest::LogCapture capture(1);

    CKyError error = FXErrorUtil::ErrorWin32(FXLOC, 995, "quit seen");
    EXPECT_FALSE(ptrWorker->AbortThread(error, "engine is gone").IsError());

    EXPECT_EQ(995u, FXErrorUtil::GetWin32(ptrWorker->GetError()));
    EXPECT_EQ("engine is gone", m_ptrState->GetSolrFailureReason());
    EXPECT_TRUE(m_ptrState->m_ptrOptions->IsAborted());
    EXPECT_TRUE(ptrWorker->IsStopRequested());
    EXPECT_EQ(0u, m_ptrState->GetQueueLength());
    // Every one of the ten slots is free again after the abort.
    EXPECT_EQ(10, CountFreeSlots(*m_ptrState->Queue().GetFreeSlotsForTest()));
    EXPECT_EQ(1u,
              capture.CountAtLevel("Aborting solr transmission, error: " + error.AsString(), 1));
    // The four items were never sent: they count as failed, with the abort's reason logged.
    EXPECT_EQ(4, m_ptrState->GetFailedItemCount());
    EXPECT_TRUE(m_ptrState->IfPushDataToSolrFailed());
    EXPECT_TRUE(capture.Contains("4 items not indexed, recorded as failed, reason=[a transmitter "
                                 "thread aborted, error=" +
                                 error.AsString() + ", reason=engine is gone]"));
    // A blocked job thread would now be refused.
    EXPECT_TRUE(FXErrorUtil::IsWin32(m_ptrState->AddToQueue(MakeTestItem("/late")), 995));
}

TEST_F(IdxTransmitterThreadTest, SecondAbortOfTheSameWorkerChangesNothing) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    ptrWorker->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "first reason");
    // Capture starts after the first abort, so only what the second call logs is seen.
    idxtest::LogCapture capture(1);

    EXPECT_FALSE(ptrWorker->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 774), "second").IsError());
    EXPECT_EQ(995u, FXErrorUtil::GetWin32(ptrWorker->GetError()));
    EXPECT_EQ("first reason", m_ptrState->GetSolrFailureReason());
    EXPECT_FALSE(capture.Contains("Aborting solr transmission"));
}

TEST_F(IdxTransmitterThreadTest, AbortAfterAnotherWorkerAbortedStillStopsThisOne) {
    TestTransmitterThreadPtr ptrFirst = MakeWorker();
    TestTransmitterThreadPtr ptrSecond = MakeWorker();
    ptrFirst->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "first reason");

    // The failure reason lives in the shared state, but the error and the stop request belong to
    // each worker.
    EXPECT_FALSE(ptrSecond->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 774), "later").IsError());
    EXPECT_EQ(774u, FXErrorUtil::GetWin32(ptrSecond->GetError()));
    EXPECT_TRUE(ptrSecond->IsStopRequested());
    // The first reason given stays.
    EXPECT_EQ("first reason", m_ptrState->GetSolrFailureReason());
}

TEST_F(IdxTransmitterThreadTest, AbortWithAnEmptyReasonLeavesTheReasonAlone) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    // An empty reason leaves the state's reason as it was, whether that is empty or holds text.
    ptrWorker->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "");
    EXPECT_EQ("", m_ptrState->GetSolrFailureReason());

    m_ptrState->SetSolrFailureReason("kept");
    TestTransmitterThreadPtr ptrOther = MakeWorker();
    ptrOther->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995), "");
    EXPECT_EQ("kept", m_ptrState->GetSolrFailureReason());
}

TEST_F(IdxTransmitterThreadTest, StartedWorkersAllWakeOnTheSharedEventAndDrainTheQueue) {
    TestTransmitterThreadPtr ptrFirst = MakeWorker();
    TestTransmitterThreadPtr ptrSecond = MakeWorker();
    ASSERT_FALSE(ptrFirst->Start().IsError());
    ASSERT_FALSE(ptrSecond->Start().IsError());
    EXPECT_EQ(1, ptrFirst->StartCount());

    // Up to 500 polls of 5 ms, about 2.5 s, for the single item.
    Queue(1);
    // One queued item wakes one idle worker, which takes it.
    for (int i = 0; i < 500 && ptrFirst->TakenItems().size() + ptrSecond->TakenItems().size() < 1;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(1u, ptrFirst->TakenItems().size() + ptrSecond->TakenItems().size());

    // Six more make seven in all, split between the two workers in any way.
    Queue(6);
    for (int i = 0; i < 500 && ptrFirst->TakenItems().size() + ptrSecond->TakenItems().size() < 7;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(7u, ptrFirst->TakenItems().size() + ptrSecond->TakenItems().size());
    EXPECT_EQ(0u, m_ptrState->GetQueueLength());

    // Both workers are asked to stop before either one is waited for.
    ptrFirst->InternalStop();
    ptrSecond->InternalStop();
    ptrFirst->Stop(true);
    ptrSecond->Stop(true);
    EXPECT_FALSE(ptrFirst->IsRunning());
    EXPECT_TRUE(ptrFirst->IsTransmitterIdle());
}

TEST_F(IdxTransmitterThreadTest, BurstsWithPausesBetweenThemLeaveNoItemBehind) {
    // Each item wakes at most one idle worker; items that a busy worker does not see woken for
    // must still be taken, whatever the timing of the workers' return to their wait.
    std::vector<TestTransmitterThreadPtr> vecWorkers;
    for (int i = 0; i < 4; ++i) {
        vecWorkers.push_back(MakeWorker());
        ASSERT_FALSE(vecWorkers.back()->Start().IsError());
    }
    auto taken = [&] {
        size_t nTaken = 0;
        for (const auto &ptrWorker : vecWorkers) {
            nTaken += ptrWorker->TakenItems().size();
        }
        return nTaken;
    };
    size_t nQueued = 0;
    for (int nBurst = 0; nBurst < 200; ++nBurst) {
        // Bursts cycle through 1 to 7 items, so 200 bursts queue 28 cycles of 28 items plus
        // 1+2+3+4, 794 in all. With ten slots, Queue waits whenever all of them are in use.
        const int nItems = 1 + nBurst % 7;
        Queue(nItems);
        nQueued += static_cast<size_t>(nItems);
        // A yield on every third burst varies when the workers get back to their wait.
        if (nBurst % 3 == 0) {
            std::this_thread::yield();
        }
    }
    for (int i = 0; i < 2000 && taken() < nQueued; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(nQueued, taken());
    EXPECT_EQ(0u, m_ptrState->GetQueueLength());
    for (const auto &ptrWorker : vecWorkers) {
        ptrWorker->InternalStop();
        ptrWorker->Stop(true);
    }
}

TEST_F(IdxTransmitterThreadTest, WaitMarksTheWorkerIdleAndHonoursTheTimeOut) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    // The worker starts out marked busy, so the idle answer below must come from its wait.
    ptrWorker->SetIdle(false);
    // With nothing queued, a 20 ms timeout makes each wait end by timing out; the test waits for
    // two of them.
    ptrWorker->SetTimeout(CTimeInterval::FromMilliseconds(20));
    idxtest::LogCapture capture(5);
    ASSERT_FALSE(ptrWorker->Start().IsError());

    for (int i = 0; i < 500 && ptrWorker->TimeoutCount() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(ptrWorker->TimeoutCount(), 2);
    EXPECT_TRUE(ptrWorker->IsTransmitterIdle());
    EXPECT_GE(capture.CountAtLevel("Recieved signal on WaitForEvent", 5), 2u);
    ptrWorker->Stop(true);
}

TEST_F(IdxTransmitterThreadTest, AbortFromTheWorkersOwnHookEndsItsLoop) {
    // The item the abort removes is listed: with no list open, its reason would be the list's.
    idxtest::TempDir dir;
    m_ptrState->m_ptrOptions->SetSubClientDir(dir.Path());
    ASSERT_FALSE(m_ptrState->OpenSolrFailuresFile().IsError());
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    // Set up before the start, the abort fires on the first event the worker handles.
    ptrWorker->AbortOnNextEvent(FXErrorUtil::ErrorWin32(FXLOC, 995), "from the hook");
    ASSERT_FALSE(ptrWorker->Start().IsError());
    // One item: the wake-up it causes aborts the transmitter, so a second would be refused.
    Queue(1);

    EXPECT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(5)));
    EXPECT_EQ("from the hook", m_ptrState->GetSolrFailureReason());
    EXPECT_TRUE(m_ptrState->m_ptrOptions->IsAborted());
    EXPECT_EQ(0u, m_ptrState->GetQueueLength());
    ptrWorker->Stop(true);
    // The abort came before any take: the worker took nothing, and the abort removed the queued
    // item.
    EXPECT_TRUE(ptrWorker->TakenItems().empty());
}

TEST_F(IdxTransmitterThreadTest, CommitRequestIsPlacedReadAndDropped) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    EXPECT_FALSE(ptrWorker->GetCommitParams().m_bCommitRequested);

    _CommitParams params;
    params.m_bCommitRequested = true;
    params.m_ptrReplySemaphore = boost::make_shared<TqSemaphore>(0);
    params.m_ptrCollectFileOffsets = boost::make_shared<std::vector<uint64_t>>(3, 0);
    params.m_ptrOffsetsLock = boost::make_shared<FXCriticalSection>();
    ptrWorker->SetCommitFlag(params);

    // The request keeps the cycle's objects alive after the asker dropped them.
    boost::weak_ptr<TqSemaphore> weakSemaphore = params.m_ptrReplySemaphore;
    // Resetting the asker's copy drops its references, so only the worker's copy keeps the
    // semaphore alive.
    params = _CommitParams();
    EXPECT_FALSE(weakSemaphore.expired());

    _CommitParams placed = ptrWorker->GetCommitParams();
    EXPECT_TRUE(placed.m_bCommitRequested);
    ASSERT_TRUE(placed.m_ptrCollectFileOffsets);
    EXPECT_EQ(3u, placed.m_ptrCollectFileOffsets->size());
    // The copy read back also holds the semaphore, so it is reset before the expiry check below.
    placed = _CommitParams();

    ptrWorker->ClearCommitFlag();
    EXPECT_FALSE(ptrWorker->GetCommitParams().m_bCommitRequested);
    // Clearing dropped the last reference, so the semaphore is gone.
    EXPECT_TRUE(weakSemaphore.expired());
}

TEST_F(IdxTransmitterThreadTest, TakingTheCommitRequestDropsItInTheSameStep) {
    TestTransmitterThreadPtr ptrWorker = MakeWorker();
    EXPECT_FALSE(ptrWorker->TakeCommitParams().m_bCommitRequested);

    _CommitParams first;
    first.m_bCommitRequested = true;
    first.m_ptrReplySemaphore = boost::make_shared<TqSemaphore>(0);
    ptrWorker->SetCommitFlag(first);
    // The take returns the placed request and clears it in the same call.
    _CommitParams taken = ptrWorker->TakeCommitParams();
    EXPECT_TRUE(taken.m_bCommitRequested);
    EXPECT_EQ(first.m_ptrReplySemaphore, taken.m_ptrReplySemaphore);
    EXPECT_FALSE(ptrWorker->GetCommitParams().m_bCommitRequested);

    // A request placed while the taken one is being answered waits for the next pass.
    _CommitParams second = first;
    // A fresh semaphore tells the second request apart from the first.
    second.m_ptrReplySemaphore = boost::make_shared<TqSemaphore>(0);
    ptrWorker->SetCommitFlag(second);
    EXPECT_EQ(second.m_ptrReplySemaphore, ptrWorker->TakeCommitParams().m_ptrReplySemaphore);
    EXPECT_FALSE(ptrWorker->TakeCommitParams().m_bCommitRequested);
}
