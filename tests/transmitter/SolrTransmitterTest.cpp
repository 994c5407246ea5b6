#include "transmitter/SolrTransmitter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "foundation/FileData.h"
#include "foundation/Locks.h"
#include "platform/EventThread.h"
#include "platform/JobClients.h"
#include "platform/testing/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "tests/support/Waits.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterConfigurationBagId.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::CountFreeSlots;
using idxtest::Gate;
using idxtest::MakeTestItem;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;
using idxtest::TestTransmitterThread;
using idxtest::TestTransmitterThreadPtr;
using idxtest::WaitUntil;

namespace {

bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// A transmitter whose failures file goes to a folder of its own.
class SolrTransmitterTest : public ::testing::Test {
protected:
    boost::shared_ptr<TestSolrTransmitter>
    MakeTransmitter(eIDX_Transmitter_Type eType = eIDX_Transmitter_Solr) {
        auto ptrTransmitter = boost::make_shared<TestSolrTransmitter>(eType);
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path());
        return ptrTransmitter;
    }

    TempDir m_dir;
};

} // namespace

TEST_F(SolrTransmitterTest, SettersStoreTheirValuesBeforeStart) {
    auto ptrTransmitter = MakeTransmitter();
    CSolrTransmitterCallbackPtr ptrCallback = boost::make_shared<CSolrTransmitterCallback>();
    CBagPtr ptrBag = boost::make_shared<CBag>();

    EXPECT_FALSE(ptrTransmitter->SetMaxQueueSize(7).IsError());
    EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(3).IsError());
    EXPECT_FALSE(ptrTransmitter->SetCallback(ptrCallback).IsError());
    EXPECT_FALSE(ptrTransmitter->SetOptions(ptrBag).IsError());

    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    EXPECT_EQ(7, state.Config().m_nMaxQueueSize);
    EXPECT_EQ(3, state.Config().m_nTransmitterThreads);
    EXPECT_EQ(ptrCallback, state.m_ptrOptions->GetCallback());
    EXPECT_EQ(ptrBag, state.Config().m_ptrOptionsBag);
}

TEST_F(SolrTransmitterTest, SettersAreRefusedOnceStarted) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    CSolrTransmitterCallbackPtr ptrCallback = boost::make_shared<CSolrTransmitterCallback>();

    struct Case {
        const char *szMessage;
        CKyError error;
    };
    idxtest::LogCapture capture(0);
    const Case cases[] = {
        {"Queue size cannot be changed after transmitter has started",
         ptrTransmitter->SetMaxQueueSize(50)},
        {"Transmitter threads cannot be changed after transmitter has started",
         ptrTransmitter->SetNumberofTransmitterThreads(4)},
        {"Callback cannot be changed after transmitter has started",
         ptrTransmitter->SetCallback(ptrCallback)},
        {"Transmitter options cannot be changed after transmitter has started",
         ptrTransmitter->SetOptions(boost::make_shared<CBag>())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szMessage);
        EXPECT_TRUE(FXErrorUtil::IsWin32(c.error, 774));
        EXPECT_TRUE(HasText(c.error, c.szMessage));
    }
    // The queue-size line is written even for the refused call.
    EXPECT_EQ(1u, capture.CountAtLevel("Setting queue Size : [50]", 0));
    EXPECT_EQ(100, state.Config().m_nMaxQueueSize);
    EXPECT_EQ(1, state.Config().m_nTransmitterThreads);
    EXPECT_FALSE(state.m_ptrOptions->GetCallback());
    EXPECT_FALSE(state.Config().m_ptrOptionsBag);

    // Stopping does not make the transmitter unstarted for the setters.
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->SetMaxQueueSize(5), 774));
}

TEST_F(SolrTransmitterTest, QueueSizeBelowOneIsRefusedButZeroWorkersAreAllowed) {
    auto ptrTransmitter = MakeTransmitter();
    for (int nSize : {0, -1, -100}) {
        SCOPED_TRACE(nSize);
        EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->SetMaxQueueSize(nSize), 87));
        EXPECT_EQ(100, ptrTransmitter->State().Config().m_nMaxQueueSize);
    }
    EXPECT_FALSE(ptrTransmitter->SetMaxQueueSize(1).IsError());
    EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(0).IsError());
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(0, ptrTransmitter->FactoryCalls());
    EXPECT_EQ(1, CountFreeSlots(*ptrTransmitter->State().Queue().GetFreeSlotsForTest()));
}

// No worker would ever take a queued item, so every item would end in the failures file.
TEST_F(SolrTransmitterTest, NegativeWorkerCountIsRefused) {
    auto ptrTransmitter = MakeTransmitter();
    for (int nThreads : {-1, -2, -1000}) {
        SCOPED_TRACE(nThreads);
        CKyError error = ptrTransmitter->SetNumberofTransmitterThreads(nThreads);
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 87)) << error.AsString();
        EXPECT_TRUE(HasText(error, "[" + std::to_string(nThreads) + "]"));
        EXPECT_EQ(1, ptrTransmitter->State().Config().m_nTransmitterThreads);
    }
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(1, ptrTransmitter->FactoryCalls());
}

TEST_F(SolrTransmitterTest, StartWithDefaultsMakesOneStartedWorker) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());

    EXPECT_EQ(1, ptrTransmitter->FactoryCalls());
    auto vecWorkers = ptrTransmitter->Workers();
    ASSERT_EQ(1u, vecWorkers.size());
    EXPECT_EQ(1, vecWorkers[0]->StartCount());
    EXPECT_TRUE(vecWorkers[0]->IsRunning());
    EXPECT_EQ(100, CountFreeSlots(*ptrTransmitter->State().Queue().GetFreeSlotsForTest()));
}

TEST_F(SolrTransmitterTest, SecondStartWhileRunningChangesNothing) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetNumberofTransmitterThreads(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    boost::shared_ptr<TqSemaphore> ptrSemaphore =
        ptrTransmitter->State().Queue().GetFreeSlotsForTest();

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(2, ptrTransmitter->FactoryCalls());
    EXPECT_EQ(ptrSemaphore, ptrTransmitter->State().Queue().GetFreeSlotsForTest());
    for (const TestTransmitterThreadPtr &ptrWorker : ptrTransmitter->Workers()) {
        EXPECT_EQ(1, ptrWorker->StartCount());
    }
}

TEST_F(SolrTransmitterTest, StartAfterStopRunsTheWholeSequenceAgain) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    boost::shared_ptr<TqSemaphore> ptrFirstSemaphore =
        ptrTransmitter->State().Queue().GetFreeSlotsForTest();
    boost::weak_ptr<idxtest::TestTransmitterThread> weakFirst =
        ptrTransmitter->WeakWorkers().front();

    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    EXPECT_TRUE(weakFirst.expired());
    EXPECT_TRUE(ptrTransmitter->State().GetWorkers().empty());

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // Two starts, and the one-shot worker through which Stop sends the folder statistics.
    EXPECT_EQ(3, ptrTransmitter->FactoryCalls());
    // The queue keeps its slots: what was queued while it was stopped still holds its own.
    EXPECT_EQ(ptrFirstSemaphore, ptrTransmitter->State().Queue().GetFreeSlotsForTest());
    ASSERT_EQ(1u, ptrTransmitter->Workers().size());
    EXPECT_TRUE(ptrTransmitter->Workers()[0]->IsRunning());
}

TEST_F(SolrTransmitterTest, ZeroWorkersLeaveTheListEmptySoAnotherStartRunsAgain) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetNumberofTransmitterThreads(0);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    boost::shared_ptr<TqSemaphore> ptrFirst = ptrTransmitter->State().Queue().GetFreeSlotsForTest();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(ptrFirst, ptrTransmitter->State().Queue().GetFreeSlotsForTest());
}

// Whatever a failed Start made goes with it: the transmitter is as it was before that Start.
void ExpectAsBeforeStart(TestSolrTransmitter &transmitter) {
    EXPECT_TRUE(transmitter.State().GetWorkers().empty());
    for (const TestTransmitterThreadPtr &ptrWorker : transmitter.Workers()) {
        EXPECT_FALSE(ptrWorker->IsRunning());
    }
    EXPECT_FALSE(transmitter.State().Life().IsQueueCreated());
    CKyError queued = transmitter.AddToQueue(MakeTestItem("/refused"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(queued, 774));
    EXPECT_TRUE(HasText(queued, "Transmitter was not started"));
    EXPECT_FALSE(transmitter.SetMaxQueueSize(8).IsError());
}

TEST_F(SolrTransmitterTest,
       FailedWorkerAllocationStopsTheWorkersMadeSoFarAndTheNextStartRunsAgain) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetNumberofTransmitterThreads(3);
    ptrTransmitter->FailFactoryAfter(2);

    CKyError error = ptrTransmitter->Start();
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 14));
    EXPECT_EQ(3, ptrTransmitter->FactoryCalls());
    ExpectAsBeforeStart(*ptrTransmitter);

    // The next Start runs the whole start again, and fails again while the factory does.
    EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->Start(), 14));
    EXPECT_EQ(4, ptrTransmitter->FactoryCalls());
    ExpectAsBeforeStart(*ptrTransmitter);

    ptrTransmitter->FailFactoryAfter(-1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(3u, ptrTransmitter->State().GetWorkers().size());
    EXPECT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/accepted")).IsError());
}

TEST_F(SolrTransmitterTest, FailuresFileThatCannotBeOpenedFailsStartUntilTheFolderExists) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir / "no-such-folder");
    idxtest::LogCapture capture(0);

    CKyError error = ptrTransmitter->Start();
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(HasText(error, "Failed to open solr failures file [" + (m_dir / "no-such-folder") +
                                   "/SolrScanFailures.tqf] for writing: the transmitter does "
                                   "not start, since items that fail could not be listed"));
    // The log says why too.
    EXPECT_EQ(1u, capture.CountAtLevel("Failed to open solr failures file [" +
                                           (m_dir / "no-such-folder") +
                                           "/SolrScanFailures.tqf] for writing, error=",
                                       -1));
    EXPECT_EQ("Failed to open solr failures file. ", ptrTransmitter->GetSolrFailureReason());
    // Its worker was launched, and is gone with the start.
    EXPECT_EQ(1, ptrTransmitter->FactoryCalls());
    EXPECT_TRUE(ptrTransmitter->Workers().empty());
    ExpectAsBeforeStart(*ptrTransmitter);

    EXPECT_TRUE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(2, ptrTransmitter->FactoryCalls());

    ASSERT_FALSE(FXFile::CreateDirectory(m_dir / "no-such-folder", false).IsError());
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_TRUE(ptrTransmitter->State().IsSolrFailuresFileOpenForTest());
    EXPECT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/accepted")).IsError());
}

TEST_F(SolrTransmitterTest, BackupPhaseStartReportsEarlierFailures) {
    m_dir.WriteFile("SolrBackupFailures.tqf", "/a\n/b\n");
    m_dir.WriteFile("scan_Failures.tqf", "/c\n");
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().m_ptrOptions->SetScanPhase(false);

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(3, ptrTransmitter->GetFailedItemCount());
    EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
}

TEST_F(SolrTransmitterTest, DisabledFailureLoggingStartsWithoutAFile) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->State().m_ptrOptions->SetDisableFailureLogging(true);
    ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir / "no-such-folder");
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    EXPECT_EQ(1u, capture.CountAtLevel("Failure logging is disabled.", 0));
    EXPECT_EQ("", ptrTransmitter->GetSolrFailureReason());
}

TEST_F(SolrTransmitterTest, AbortBeforeStartDoesNothing) {
    auto ptrTransmitter = MakeTransmitter();
    EXPECT_FALSE(ptrTransmitter->Abort(true).IsError());
    EXPECT_FALSE(ptrTransmitter->IsAborted());
}

TEST_F(SolrTransmitterTest, AbortEmptiesTheQueueGivingBackOneSlotPerItem) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetNumberofTransmitterThreads(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    for (const TestTransmitterThreadPtr &ptrWorker : ptrTransmitter->Workers()) {
        ptrWorker->SetPaused(true);
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/q")).IsError());
    }
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    EXPECT_EQ(70, CountFreeSlots(*state.Queue().GetFreeSlotsForTest()));

    EXPECT_FALSE(ptrTransmitter->Abort(false).IsError());
    EXPECT_TRUE(ptrTransmitter->IsAborted());
    EXPECT_EQ(0u, state.GetQueueLength());
    EXPECT_EQ(100, CountFreeSlots(*state.Queue().GetFreeSlotsForTest()));
    // Workers already stopped are asked again without harm.
    EXPECT_FALSE(ptrTransmitter->Abort(true).IsError());
    for (const TestTransmitterThreadPtr &ptrWorker : ptrTransmitter->Workers()) {
        EXPECT_FALSE(ptrWorker->IsRunning());
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(ptrTransmitter->AddToQueue(MakeTestItem("/late")), 995));
}

TEST_F(SolrTransmitterTest, AbortWakesAJobThreadBlockedOnAFullQueue) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetMaxQueueSize(2);
    ptrTransmitter->SetNumberofTransmitterThreads(0);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // As if a worker served the queue without taking anything: the callers wait for a slot.
    ptrTransmitter->State().Queue().SetWorkers(1);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/1")).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/2")).IsError());

    std::vector<std::thread> vecBlocked;
    std::vector<CKyError> vecResults(3);
    for (int i = 0; i < 3; ++i) {
        vecBlocked.emplace_back(
            [&, i] { vecResults[i] = ptrTransmitter->AddToQueue(MakeTestItem("/blocked")); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(2u, ptrTransmitter->State().GetQueueLength());

    EXPECT_FALSE(ptrTransmitter->Abort(true).IsError());
    for (auto &thread : vecBlocked) {
        thread.join();
    }
    for (const CKyError &result : vecResults) {
        EXPECT_TRUE(FXErrorUtil::IsWin32(result, 995));
    }
    EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
}

TEST_F(SolrTransmitterTest, WorkersDrainWhatIsQueued) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetMaxQueueSize(3);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    for (int i = 0; i < 20; ++i) {
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/d" + std::to_string(i))).IsError());
    }
    TestTransmitterThreadPtr ptrWorker = ptrTransmitter->Workers().at(0);
    ASSERT_TRUE(ptrWorker->WaitForTaken(20));
    std::vector<CItemPtr> vecTaken = ptrWorker->TakenItems();
    for (size_t i = 0; i < vecTaken.size(); ++i) {
        EXPECT_EQ("/d" + std::to_string(i), vecTaken[i]->GetPath());
    }
}

TEST_F(SolrTransmitterTest, FailureReasonOfAnAbortingWorkerComesBackIntact) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    TestTransmitterThreadPtr ptrWorker = ptrTransmitter->Workers().at(0);
    const std::string strReason = "disk 100% full: %s %n %d";
    ptrWorker->AbortOnNextEvent(FXErrorUtil::ErrorWin32(FXLOC, 995), strReason);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/x")).IsError());

    ASSERT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(5)));
    EXPECT_EQ(strReason, ptrTransmitter->GetSolrFailureReason());
    EXPECT_TRUE(ptrTransmitter->IsAborted());
}

TEST_F(SolrTransmitterTest, QueriesAndSwitchesWriteTheSharedState) {
    auto ptrTransmitter = MakeTransmitter();
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    TQBkpJobClient backupJobClient;

    ptrTransmitter->SetBackupJobClient(&backupJobClient);
    ptrTransmitter->PopulateFieldsToPush({"DocumentType", "SecurityInfo"});
    ptrTransmitter->SendPartialData(true);
    ptrTransmitter->SetCollectID(12);
    ptrTransmitter->SetOffset(4096);
    state.m_ptrOptions->SetIsNasClient(true);
    state.SetPushDataToSolrFailed(true);

    EXPECT_EQ(&backupJobClient, state.Config().m_pBackupJobClient);
    EXPECT_EQ((std::vector<std::string>{"DocumentType", "SecurityInfo"}),
              state.Config().m_vecFieldsToPush);
    EXPECT_TRUE(state.Config().m_bSendPartialData);
    EXPECT_EQ(12u, state.RunState().m_nCollectID);
    EXPECT_EQ(4096, state.RunState().m_llCollectOffset);
    EXPECT_TRUE(ptrTransmitter->IsNasClient());
    EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_EQ(0, ptrTransmitter->GetFailedItemCount());
}

TEST_F(SolrTransmitterTest, EndOfJobOperationsOnATransmitterThatNeverStarted) {
    auto ptrTransmitter = MakeTransmitter();
    CKyError wait = ptrTransmitter->WaitForQueueToEmpty();
    CKyError stop = ptrTransmitter->Stop();
    EXPECT_TRUE(FXErrorUtil::IsWin32(wait, 774));
    EXPECT_TRUE(HasText(wait, "Transmitter was not started"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(stop, 774));
    EXPECT_TRUE(HasText(stop, "Transmitter was not started"));
    EXPECT_FALSE(ptrTransmitter->Commit().IsError());
}

TEST_F(SolrTransmitterTest, DestroyingATransmitterThatNeverStartedLogsNoError) {
    for (eIDX_Transmitter_Type eType : {eIDX_Transmitter_Solr, eIDX_Transmitter_LiveCrawl}) {
        SCOPED_TRACE(eType);
        idxtest::LogCapture capture(0);
        { CSolrTransmitter transmitter(eType); }
        { MakeTransmitter(eType); }
        for (const idxtest::CapturedLogLine &line : capture.Lines()) {
            EXPECT_NE(line.nLevel, -1) << line.strText;
        }
    }
}

TEST_F(SolrTransmitterTest, StopJoinsTheWorkersAndClosesTheFailuresFile) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetNumberofTransmitterThreads(3);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    ASSERT_FALSE(state.AddItemToSolrFailures({"/failed"}).IsError());

    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    EXPECT_TRUE(state.GetWorkers().empty());
    for (const auto &weakWorker : ptrTransmitter->WeakWorkers()) {
        EXPECT_TRUE(weakWorker.expired());
    }
    EXPECT_FALSE(state.IsSolrFailuresFileOpenForTest());
    EXPECT_EQ("/failed\n", idxtest::ReadWholeFile(m_dir / "SolrScanFailures.tqf"));
    // A second Stop has nothing left to stop.
    EXPECT_FALSE(ptrTransmitter->Stop().IsError());
}

TEST_F(SolrTransmitterTest, DestroyingARunningTransmitterReleasesWorkersAndState) {
    boost::weak_ptr<CSolrTransmitterPrivate> weakState;
    std::vector<boost::weak_ptr<idxtest::TestTransmitterThread>> vecWeakWorkers;
    {
        auto ptrTransmitter = MakeTransmitter();
        ptrTransmitter->SetNumberofTransmitterThreads(4);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/pending")).IsError());
        weakState = ptrTransmitter->StatePtr();
        vecWeakWorkers = ptrTransmitter->WeakWorkers();
    }
    EXPECT_TRUE(weakState.expired());
    for (const auto &weakWorker : vecWeakWorkers) {
        EXPECT_TRUE(weakWorker.expired());
    }
}

namespace {

// A transmitter whose worker factory can be made to run out of memory, and a job callback whose
// quit query can be made to throw: what the exported operations meet when allocation fails or the
// job's own code throws.
class ThrowingFactoryTransmitter : public TestSolrTransmitter {
public:
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        if (m_bThrow) {
            throw std::bad_alloc();
        }
        return TestSolrTransmitter::GetIdxTransmitterThreadObj();
    }
    bool m_bThrow = false;
};

class ThrowingQuitQueryCallback : public CSolrTransmitterCallback {
public:
    bool IsQuitFlagSet() override {
        if (m_bThrow) {
            throw std::runtime_error("job manager connection reset");
        }
        return false;
    }
    std::atomic<bool> m_bThrow{false};
};

} // namespace

TEST_F(SolrTransmitterTest, ExceptionsInsideAnOperationComeBackAsItsError) {
    struct Case {
        const char *szName;
        bool bStart;     // started (and one item queued) before the operation
        bool bFactory;   // the factory throws std::bad_alloc
        bool bQuitQuery; // the job's quit query throws
        std::function<CKyError(CSolrTransmitter &)> fnCall;
        uint32_t nError;
        const char *szText;
    };
    const Case cases[] = {
        {"Start, no memory for a worker", false, true, false,
         [](CSolrTransmitter &t) { return t.Start(); }, 14, ""},
        {"Commit, no memory for its worker", true, true, false,
         [](CSolrTransmitter &t) { return t.Commit(); }, 14, ""},
        {"Stop, no memory for the folder statistics", true, true, false,
         [](CSolrTransmitter &t) { return t.Stop(); }, 14, ""},
        {"wait, quit query throws", true, false, true,
         [](CSolrTransmitter &t) { return t.WaitForQueueToEmpty(); }, 1359,
         "job manager connection reset"},
        {"queueing, quit query throws", true, false, true,
         [](CSolrTransmitter &t) {
             return t.BuildAndAddToQueue(MakeTestItem("/q"), 1, 0, false, false,
                                         CAnalyticsItemAddInfoPtr());
         },
         1359, "job manager connection reset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        auto ptrTransmitter = boost::make_shared<ThrowingFactoryTransmitter>();
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path());
        auto ptrCallback = boost::make_shared<ThrowingQuitQueryCallback>();
        ptrTransmitter->SetCallback(ptrCallback);
        if (c.bStart) {
            ASSERT_FALSE(ptrTransmitter->Start().IsError());
            ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/queued")).IsError());
        }
        ptrTransmitter->m_bThrow = c.bFactory;
        ptrCallback->m_bThrow = c.bQuitQuery;

        CKyError error;
        EXPECT_NO_THROW(error = c.fnCall(*ptrTransmitter));
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, c.nError)) << error.AsString();
        EXPECT_TRUE(HasText(error, c.szText)) << error.AsString();

        ptrTransmitter->m_bThrow = false;
        ptrCallback->m_bThrow = false;
    }
}

// Items a job queues after the end of its job: while the queue has room they are taken and stay
// queued (no worker runs), a call that finds the queue full is refused at once with 1359, and the
// transmitter's end lists every item it took in the failures file, once.
TEST_F(SolrTransmitterTest, ItemsQueuedAfterTheEndAreListedAtTheEndAndAFullQueueRefusesAtOnce) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetMaxQueueSize(4);
    ptrTransmitter->SetNumberofTransmitterThreads(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/sent")).IsError());
    ASSERT_FALSE(ptrTransmitter->WaitAndCommit().IsError());

    std::vector<CKyError> vecResults(6);
    auto queueing = std::async(std::launch::async, [&] {
        for (size_t i = 0; i < vecResults.size(); ++i) {
            vecResults[i] = ptrTransmitter->AddToQueue(MakeTestItem("/late" + std::to_string(i)));
        }
    });
    if (queueing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // A call waits for a slot nobody frees: the abort lets it go, so that the test ends.
        ptrTransmitter->Abort(true);
        FAIL() << "a queueing call after the end of the job did not return";
    }
    for (size_t i = 0; i < vecResults.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 4) {
            EXPECT_FALSE(vecResults[i].IsError());
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(vecResults[i], 1359));
            EXPECT_TRUE(HasText(vecResults[i], "Cannot wait for queued items when no transmitter "
                                               "threads exist to process them"));
        }
    }
    EXPECT_EQ(4u, ptrTransmitter->State().GetQueueLength());

    const std::string strFailures = m_dir / "SolrScanFailures.tqf";
    ptrTransmitter.reset();
    EXPECT_EQ("/late0\n/late1\n/late2\n/late3\n", idxtest::ReadWholeFile(strFailures));
}

// A job thread that waits for a slot when the workers stop is refused as well, instead of
// waiting for ever; what the queue held goes to the failures file with the stop.
TEST_F(SolrTransmitterTest, ACallWaitingForASlotWhenTheWorkersStopIsRefused) {
    auto ptrTransmitter = MakeTransmitter();
    ptrTransmitter->SetMaxQueueSize(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ptrTransmitter->Workers()[0]->SetPaused(true);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/held0")).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/held1")).IsError());

    auto blocked = std::async(std::launch::async,
                              [&] { return ptrTransmitter->AddToQueue(MakeTestItem("/blocked")); });
    TqSemaphore &slots = *ptrTransmitter->State().Queue().GetFreeSlotsForTest();
    for (int i = 0; i < 30000 && slots.GetWaitersForTest() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1, slots.GetWaitersForTest());

    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ptrTransmitter->Abort(true);
        FAIL() << "the waiting call did not return after the stop";
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(blocked.get(), 1359));
    EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
    EXPECT_EQ("/held0\n/held1\n", idxtest::ReadWholeFile(m_dir / "SolrScanFailures.tqf"));
}

// A worker whose start hook waits for the test to let it go. With bThrowBeforeBatch it runs the
// base's loop, whose look before each batch waits for the test as well and then throws, as an
// exception out of a worker's loop outside a batch would.
class GatedWorker : public TestTransmitterThread {
public:
    GatedWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_future<void> started,
                std::shared_future<void> beforeBatch, bool bThrowBeforeBatch)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions), m_started(std::move(started)),
          m_beforeBatch(std::move(beforeBatch)), m_bThrowBeforeBatch(bThrowBeforeBatch) {}
    ~GatedWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        m_started.wait();
        TestTransmitterThread::OnStart();
    }
    void OnEvent() override {
        if (m_bThrowBeforeBatch) {
            CIdxTransmitterThread::OnEvent();
        } else {
            TestTransmitterThread::OnEvent();
        }
    }
    bool IsInBeforeBatch() const { return m_bInBeforeBatch.load(); }

protected:
    bool BeforeBatch() override {
        m_bInBeforeBatch.store(true);
        m_beforeBatch.wait();
        throw std::runtime_error("no batch today");
    }

private:
    std::shared_future<void> m_started;
    std::shared_future<void> m_beforeBatch;
    const bool m_bThrowBeforeBatch;
    std::atomic<bool> m_bInBeforeBatch{false};
};

class GatedTransmitter : public TestSolrTransmitter {
public:
    explicit GatedTransmitter(bool bThrowBeforeBatch) : m_bThrowBeforeBatch(bThrowBeforeBatch) {}
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        m_ptrWorker = boost::make_shared<GatedWorker>(
            m_ptrSolrTransmitterPrivate, m_started.get_future().share(),
            m_beforeBatch.get_future().share(), m_bThrowBeforeBatch);
        m_ptrWorker->SetPaused(m_bPausedWorker);
        return m_ptrWorker;
    }
    const bool m_bThrowBeforeBatch;
    // The worker wakes but takes nothing (set before Start).
    bool m_bPausedWorker = false;
    std::promise<void> m_started;
    std::promise<void> m_beforeBatch;
    boost::shared_ptr<GatedWorker> m_ptrWorker;
};

// Waits until a caller blocks for a free slot of the queue.
bool WaitForSlotWaiter(CSolrItemQueue &queue) {
    for (int i = 0; i < 30000; ++i) {
        boost::shared_ptr<TqSemaphore> ptrSlots = queue.GetFreeSlotsForTest();
        if (ptrSlots && ptrSlots->GetWaitersForTest() == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The queue counts a worker from its launch: a job thread that finds the queue full while
// Start still waits in the workers' start hooks (the job's InitializeThread runs there) waits
// for a slot, and gets one once the hook has returned and the worker drains the queue.
TEST_F(SolrTransmitterTest, ACallOnAFullQueueWhileStartRunsTheStartHooksWaitsAndCompletes) {
    GatedTransmitter transmitter(false);
    transmitter.State().m_ptrOptions->SetSubClientDir(m_dir.Path());
    ASSERT_FALSE(transmitter.SetMaxQueueSize(2).IsError());
    auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
    // The calls wait for the queue's slots, which the Start makes a moment after it begins.
    for (int i = 0; i < 30000 && !transmitter.State().Queue().GetFreeSlotsForTest(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(transmitter.State().Queue().GetFreeSlotsForTest());

    auto queueing = std::async(std::launch::async, [&] {
        std::vector<CKyError> vecResults;
        for (int i = 0; i < 3; ++i) {
            vecResults.push_back(transmitter.AddToQueue(MakeTestItem("/q" + std::to_string(i))));
        }
        return vecResults;
    });
    const bool bWaited = WaitForSlotWaiter(transmitter.State().Queue());
    transmitter.m_started.set_value();
    transmitter.m_beforeBatch.set_value();
    EXPECT_TRUE(bWaited) << "the third call did not wait for a slot";
    EXPECT_FALSE(starting.get().IsError());
    ASSERT_EQ(std::future_status::ready, queueing.wait_for(std::chrono::seconds(30)));
    for (const CKyError &result : queueing.get()) {
        EXPECT_FALSE(result.IsError()) << result.AsString();
    }
    EXPECT_TRUE(transmitter.m_ptrWorker->WaitForTaken(3));
}

// What another of the job's threads queues while a Start runs that then fails goes with the
// queue the start removes: each item is counted failed, none is left in a queue nobody serves,
// and the job learns that their lines are missing (the failures file could not be opened).
TEST_F(SolrTransmitterTest, ItemsQueuedDuringAStartThatFailsAreCountedFailedWithTheQueue) {
    GatedTransmitter transmitter(false);
    transmitter.m_bPausedWorker = true;
    transmitter.State().m_ptrOptions->SetSubClientDir(m_dir / "no-such-folder");
    auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
    // The Start begins (a queueing call is then refused with 774 no more) a moment before it
    // makes the queue's slots: the calls wait for the slots.
    for (int i = 0; i < 30000 && !transmitter.State().Queue().GetFreeSlotsForTest(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool bCreated = transmitter.State().Queue().GetFreeSlotsForTest() != nullptr;
    std::vector<CKyError> vecQueued;
    if (bCreated) {
        for (int i = 0; i < 3; ++i) {
            vecQueued.push_back(transmitter.AddToQueue(MakeTestItem("/s" + std::to_string(i))));
        }
    }
    transmitter.m_started.set_value();
    transmitter.m_beforeBatch.set_value();
    ASSERT_TRUE(bCreated);
    EXPECT_TRUE(starting.get().IsError());

    for (const CKyError &result : vecQueued) {
        EXPECT_FALSE(result.IsError()) << result.AsString();
    }
    EXPECT_TRUE(transmitter.m_ptrWorker->TakenItems().empty());
    EXPECT_EQ(3, transmitter.GetFailedItemCount());
    EXPECT_TRUE(transmitter.IfPushDataToSolrFailed());
    EXPECT_NE(std::string::npos,
              transmitter.GetSolrFailureReason().find("lines of failed items may be missing"));
    EXPECT_EQ(0u, transmitter.State().GetQueueLength());
    EXPECT_TRUE(FXErrorUtil::IsWin32(transmitter.AddToQueue(MakeTestItem("/after")), 774));
}

// A worker whose thread ends on its own (here an exception out of its look before a batch)
// stops counting: once the last one has ended, a call waiting for a slot is refused with 1359
// instead of waiting for ever, so is every later call, the end-of-job wait returns 1359 at once,
// and the items left queued are listed in the failures file.
TEST_F(SolrTransmitterTest, AWorkerThatEndsOnItsOwnLeavesNoCallWaitingAndItsItemsListed) {
    GatedTransmitter transmitter(true);
    transmitter.State().m_ptrOptions->SetSubClientDir(m_dir.Path());
    ASSERT_FALSE(transmitter.SetMaxQueueSize(2).IsError());
    transmitter.m_started.set_value();
    ASSERT_FALSE(transmitter.Start().IsError());
    idxtest::LogCapture capture(0);

    ASSERT_FALSE(transmitter.AddToQueue(MakeTestItem("/held0")).IsError());
    for (int i = 0; i < 30000 && !transmitter.m_ptrWorker->IsInBeforeBatch(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(transmitter.m_ptrWorker->IsInBeforeBatch());
    ASSERT_FALSE(transmitter.AddToQueue(MakeTestItem("/held1")).IsError());
    auto blocked = std::async(std::launch::async,
                              [&] { return transmitter.AddToQueue(MakeTestItem("/blocked")); });
    ASSERT_TRUE(WaitForSlotWaiter(transmitter.State().Queue()));

    transmitter.m_beforeBatch.set_value();
    if (blocked.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        transmitter.Abort(true);
        FAIL() << "the waiting call did not return after the worker ended";
    }
    EXPECT_TRUE(FXErrorUtil::IsWin32(blocked.get(), 1359));
    EXPECT_TRUE(FXErrorUtil::IsWin32(transmitter.AddToQueue(MakeTestItem("/later")), 1359));
    EXPECT_TRUE(FXErrorUtil::IsWin32(transmitter.WaitForQueueToEmpty(), 1359));
    EXPECT_EQ(1u, capture.CountAtLevel("A transmitter thread ended on its own", -1));
    EXPECT_TRUE(HasText(transmitter.m_ptrWorker->GetError(), "no batch today"));

    EXPECT_TRUE(HasText(transmitter.Stop(), "no batch today"));
    EXPECT_EQ("/held0\n/held1\n", idxtest::ReadWholeFile(m_dir / "SolrScanFailures.tqf"));
    EXPECT_EQ(2, transmitter.GetFailedItemCount());
    EXPECT_EQ("no transmitter thread is left to send them", transmitter.GetSolrFailureReason());
}

// A restart writes nothing that a job thread queueing after the stop reads (the abort test asks
// the job's callback and its abort event), nor what the workers and the performance log thread
// read: it keeps the configuration of the first start. ThreadSanitizer reports any such write.
TEST_F(SolrTransmitterTest, AStartAfterAStopWhileAnotherThreadQueuesKeepsTheConfiguration) {
    auto ptrTransmitter = MakeTransmitter();
    typedef SXTransmitterConfigurationBagId BagId;
    CBagPtr ptrBag = boost::make_shared<CBag>();
    // The engine's addresses the translation requires, empty: the end of the job posts nothing.
    for (const char *szKey : {BagId::idUpdateUrl, BagId::idBaseSolrUrl, BagId::idCompleteSolrUrl,
                              BagId::idAuditSolrUrl}) {
        ptrBag->Write(szKey, std::string());
    }
    ptrBag->Write(BagId::idSubClientDir, m_dir.Path());
    ptrBag->WriteAny(BagId::idAbortEvent, boost::make_shared<FXEvent>(0u));
    ASSERT_FALSE(ptrTransmitter->SetOptions(ptrBag).IsError());
    ASSERT_FALSE(
        ptrTransmitter->SetCallback(boost::make_shared<CSolrTransmitterCallback>()).IsError());
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());

    std::atomic<bool> bQueueing{true};
    std::atomic<int> nCalls{0};
    auto queueing = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100000 && (bQueueing.load() || i < 50); ++i) {
            const CKyError error =
                ptrTransmitter->AddToQueue(MakeTestItem("/r" + std::to_string(i)));
            EXPECT_TRUE(!error.IsError() || FXErrorUtil::IsWin32(error, 1359)) << error.AsString();
            ++nCalls;
        }
    });
    while (nCalls.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(ptrTransmitter->Start().IsError());
    bQueueing.store(false);
    queueing.get();
    EXPECT_EQ(m_dir.Path(), ptrTransmitter->State().m_ptrOptions->GetSubClientDir());
    EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
}

// Whenever the push-failed flag is set, the failure reason says why, also when no request
// failed: the job aborted the transmitter, or items were queued after it stopped. A call refused
// after an abort says that the transmitter was aborted, and why.
TEST_F(SolrTransmitterTest, TheJobIsToldWhyItemsFailedAndWhyACallIsRefusedAfterAnAbort) {
    {
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ptrTransmitter->Workers()[0]->SetPaused(true);
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/held")).IsError());
        ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());

        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_EQ("the job aborted the transmitter", ptrTransmitter->GetSolrFailureReason());
        CKyError refused = ptrTransmitter->AddToQueue(MakeTestItem("/refused"));
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995));
        EXPECT_TRUE(HasText(
            refused, "the transmitter was aborted, reason=[the job aborted the transmitter]"))
            << refused.AsString();
    }
    {
        // A worker's abort gives its own reason.
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ptrTransmitter->Workers()[0]->AbortThread(FXErrorUtil::ErrorWin32(FXLOC, 995),
                                                  "the engine is gone");
        CKyError refused = ptrTransmitter->AddToQueue(MakeTestItem("/refused"));
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995));
        EXPECT_TRUE(HasText(refused, "the transmitter was aborted, reason=[the engine is gone]"))
            << refused.AsString();
    }
    {
        auto ptrTransmitter = MakeTransmitter();
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_FALSE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_EQ("", ptrTransmitter->GetSolrFailureReason());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/late")).IsError());
        ASSERT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_EQ("queued after the transmitter stopped", ptrTransmitter->GetSolrFailureReason());
    }
}

// The job's Abort notes its cause before its flag goes up, so that whoever finds the flag finds
// the cause: a call refused there says why, and a request given up because of the abort (as a
// worker notes it once the flag is up) does not become the reason the job is told. The hook runs
// on the aborting thread right after the flag went up.
TEST_F(SolrTransmitterTest, WhoeverFindsTheJobsAbortFindsItsCause) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    bool bFlagFound = false;
    CKyError refused;
    state.Abort().SetJobAbortedHookForTest([&] {
        bFlagFound = state.Abort().IsAbortFlagSet();
        refused = ptrTransmitter->AddToQueue(MakeTestItem("/refused"));
        state.NoteFailedRequest("the request was given up, the transmitter is aborted");
    });
    ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
    state.Abort().SetJobAbortedHookForTest(nullptr);

    EXPECT_TRUE(bFlagFound);
    EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
    EXPECT_TRUE(HasText(refused, "the transmitter was aborted, reason=[the job aborted the "
                                 "transmitter]"))
        << refused.AsString();
    EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
    EXPECT_EQ("the job aborted the transmitter", ptrTransmitter->GetSolrFailureReason());
}

// A job that stops the transmitter itself, by its abort event or its quit flag, is told why by the
// first call refused for it, also when the job's thread found it out before any worker looked.
TEST_F(SolrTransmitterTest, ACallRefusedBecauseTheJobStoppedTheTransmitterSaysWhy) {
    class QuittingJob : public CSolrTransmitterCallback {
    public:
        std::atomic<bool> bQuit{false};
        bool IsQuitFlagSet() override { return bQuit.load(); }
    };
    for (const bool bByEvent : {true, false}) {
        const std::string strCause =
            bByEvent ? "the job's abort event is set" : "the job's quit flag is set";
        SCOPED_TRACE(strCause);
        auto ptrTransmitter = MakeTransmitter();
        auto ptrJob = boost::make_shared<QuittingJob>();
        auto ptrAbortEvent = boost::make_shared<FXEvent>();
        ptrTransmitter->State().m_ptrOptions->SetAbortEvent(ptrAbortEvent);
        ASSERT_FALSE(ptrTransmitter->SetCallback(ptrJob).IsError());
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/sent")).IsError());
        ASSERT_TRUE(ptrTransmitter->Workers()[0]->WaitForTaken(1));

        if (bByEvent) {
            ptrAbortEvent->Set();
        } else {
            ptrJob->bQuit = true;
        }
        CKyError refused = ptrTransmitter->AddToQueue(MakeTestItem("/refused"));

        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
        EXPECT_TRUE(HasText(refused, "the transmitter was aborted, reason=[" + strCause + "]"))
            << refused.AsString();
        EXPECT_EQ(strCause, ptrTransmitter->GetSolrFailureReason());
        EXPECT_TRUE(ptrTransmitter->IsAborted());
    }
}

// A Start after a Stop sends what was queued in between.
TEST_F(SolrTransmitterTest, AStartAfterAStopSendsWhatWasQueuedMeanwhile) {
    auto ptrTransmitter = MakeTransmitter();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/between0")).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/between1")).IsError());

    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_EQ(1u, ptrTransmitter->Workers().size());
    EXPECT_TRUE(ptrTransmitter->Workers()[0]->WaitForTaken(2, 30000));
    ASSERT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
    EXPECT_EQ(0, ptrTransmitter->State().GetFailedItemCount());
}

namespace {

// What a steered worker's start hook does once it may go on.
enum class EStartHook { eReturns, eThrows };
// What a steered worker does with a batch: sends it at once; or holds its first batch until it is
// asked to stop and then sends it, or fails it and aborts the transmitter (as a worker whose
// engine went away while it was stopped does).
enum class EBatch { eSend, eHoldThenSend, eHoldThenAbort };

// A worker on the base's loop whose start hook and batches the test steers.
class SteeredWorker : public TestTransmitterThread {
public:
    SteeredWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<Gate> ptrStartArrived,
                  std::shared_ptr<Gate> ptrStartOpen, EStartHook eStart, EBatch eBatch,
                  std::shared_ptr<Gate> ptrBatchHeld)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions),
          m_ptrStartArrived(std::move(ptrStartArrived)), m_ptrStartOpen(std::move(ptrStartOpen)),
          m_eStart(eStart), m_eBatch(eBatch), m_ptrBatchHeld(std::move(ptrBatchHeld)) {}
    ~SteeredWorker() override { StopBeforeDestruction(); }

    void OnStart() override {
        if (m_ptrStartOpen) {
            m_ptrStartArrived->Open();
            EXPECT_TRUE(m_ptrStartOpen->Pass());
        }
        TestTransmitterThread::OnStart();
        if (m_eStart == EStartHook::eThrows) {
            throw std::runtime_error("the worker's start hook failed");
        }
    }
    // The Start asks the first worker this once every start hook has run: a worker whose start
    // hook ends it has ended by then, so that the Start finds it ended.
    int GetBatchSize() override {
        if (m_eStart == EStartHook::eThrows) {
            EXPECT_TRUE(WaitForStop(CTimeInterval::FromSeconds(30)));
        }
        return TestTransmitterThread::GetBatchSize();
    }
    void OnEvent() override { CIdxTransmitterThread::OnEvent(); }
    CKyError ProcessBatch(CItemBatch &batch) override {
        if (m_eBatch != EBatch::eSend && !m_bHeldOnce) {
            m_bHeldOnce = true;
            m_ptrBatchHeld->Open();
            EXPECT_TRUE(WaitUntil([this] { return IsStopRequested(); }));
            if (m_eBatch == EBatch::eHoldThenAbort) {
                return FXErrorUtil::ErrorWin32(FXLOC, 995, "the engine went away");
            }
        }
        return TestTransmitterThread::ProcessBatch(batch);
    }
    bool OnBatchError(const CKyError &, std::string &strAbortReason) override {
        strAbortReason = "the engine went away";
        return true;
    }

private:
    const std::shared_ptr<Gate> m_ptrStartArrived;
    const std::shared_ptr<Gate> m_ptrStartOpen;
    const EStartHook m_eStart;
    const EBatch m_eBatch;
    const std::shared_ptr<Gate> m_ptrBatchHeld;
    // The worker's own thread only.
    bool m_bHeldOnce = false;
};

typedef boost::shared_ptr<SteeredWorker> SteeredWorkerPtr;

// A transmitter whose workers are steered workers made as its members say when the factory is
// asked (on the starting thread; set them before the Start). One call of the factory can be made
// to fail a Start: it runs the test's hook first, then makes no worker.
class SteeredTransmitter : public TestSolrTransmitter {
public:
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        const int nCall = ++m_nCalls;
        if (m_fnOnCall) {
            m_fnOnCall(nCall);
        }
        if (nCall == m_nFailingCall) {
            if (m_fnBeforeFailing) {
                m_fnBeforeFailing();
            }
            return IIdxTransmitterThreadPtr();
        }
        SteeredWorkerPtr ptrWorker =
            boost::make_shared<SteeredWorker>(m_ptrSolrTransmitterPrivate, m_ptrStartArrived,
                                              m_ptrStartOpen, m_eStart, m_eBatch, m_ptrBatchHeld);
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecMade.push_back(ptrWorker);
        return ptrWorker;
    }
    std::vector<SteeredWorkerPtr> Made() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_vecMade;
    }
    // Items the workers took and sent, over every worker made, by name.
    std::multiset<std::string> Sent() {
        std::multiset<std::string> setSent;
        for (const SteeredWorkerPtr &ptrWorker : Made()) {
            for (const CItemPtr &ptrItem : ptrWorker->TakenItems()) {
                setSent.insert(ptrItem->GetPath());
            }
        }
        return setSent;
    }
    int Calls() const { return m_nCalls; }

    // With both set, the start hooks of the workers made tell the first and wait for the second.
    std::shared_ptr<Gate> m_ptrStartArrived;
    std::shared_ptr<Gate> m_ptrStartOpen;
    EStartHook m_eStart = EStartHook::eReturns;
    EBatch m_eBatch = EBatch::eSend;
    // Set when a worker made holds its first batch (EBatch).
    std::shared_ptr<Gate> m_ptrBatchHeld = std::make_shared<Gate>();
    // The factory's call (counted from 1 over the transmitter's life) that makes no worker; 0 for
    // none.
    int m_nFailingCall = 0;
    std::function<void()> m_fnBeforeFailing;
    // Called with the number of each call of the factory, before it makes anything.
    std::function<void(int)> m_fnOnCall;

private:
    int m_nCalls = 0;
    std::mutex m_lock;
    std::vector<SteeredWorkerPtr> m_vecMade;
};

// A job whose quit query (never set) runs the test's hook on the thread that asks it.
class HookedQuitQuery : public CSolrTransmitterCallback {
public:
    bool IsQuitFlagSet() override {
        if (m_fnAsked) {
            m_fnAsked();
        }
        return false;
    }
    // Set before the Start.
    std::function<void()> m_fnAsked;
};

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string &strText) {
    std::vector<std::string> vecLines;
    std::istringstream stream(strText);
    for (std::string strLine; std::getline(stream, strLine);) {
        vecLines.push_back(strLine);
    }
    return vecLines;
}

} // namespace

// A worker counts as serving the queue from before its launch, whatever ends its thread: one whose
// start hook throws leaves the Start with its workers lost and no worker counted, also when its
// thread has ended before the Start goes on past its launch (the count waits here until every
// worker launched by then has ended). A caller on the full queue is then refused with 1359 at
// once rather than left waiting; one that waits for a slot while the start hook runs is refused
// once the worker has ended; what was queued meanwhile is listed.
TEST_F(SolrTransmitterTest, AWorkerCountsFromBeforeItsLaunchSoOneThatEndsAtOnceLeavesNoneRunning) {
    for (const bool bCallerWaitsInTheHook : {false, true}) {
        SCOPED_TRACE(bCallerWaitsInTheHook ? "a caller waits for a slot while the hook runs"
                                           : "the hook ends the worker at once");
        TempDir dir;
        SteeredTransmitter transmitter;
        transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
        ASSERT_FALSE(transmitter.SetMaxQueueSize(1).IsError());
        transmitter.m_eStart = EStartHook::eThrows;
        if (bCallerWaitsInTheHook) {
            transmitter.m_ptrStartArrived = std::make_shared<Gate>();
            transmitter.m_ptrStartOpen = std::make_shared<Gate>();
        }
        transmitter.State().Life().SetWorkerLaunchedHookForTest([&transmitter] {
            for (const SteeredWorkerPtr &ptrWorker : transmitter.Made()) {
                EXPECT_TRUE(ptrWorker->WaitForStop(CTimeInterval::FromSeconds(30)));
            }
        });

        auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
        int nAccepted = 0;
        std::future<CKyError> waiting;
        if (bCallerWaitsInTheHook) {
            EXPECT_TRUE(transmitter.m_ptrStartArrived->Pass());
            // Fills the queue; the next call waits for a slot while the worker counts.
            ASSERT_FALSE(transmitter.AddToQueue(MakeTestItem("/during0")).IsError());
            ++nAccepted;
            waiting = std::async(std::launch::async,
                                 [&] { return transmitter.AddToQueue(MakeTestItem("/during1")); });
            EXPECT_TRUE(WaitForSlotWaiter(transmitter.State().Queue()))
                << "the call did not wait for a slot while the start hook ran";
            transmitter.m_ptrStartOpen->Open();
        }
        EXPECT_FALSE(starting.get().IsError());
        transmitter.State().Life().SetWorkerLaunchedHookForTest(nullptr);
        EXPECT_EQ(ETransmitterPhase::eWorkersLost, transmitter.State().Life().GetPhase())
            << TransmitterPhaseName(transmitter.State().Life().GetPhase());
        EXPECT_EQ(0, transmitter.State().Life().GetLiveWorkers());

        // Queue room or not, a caller is refused: nobody would take its item.
        auto later = std::async(std::launch::async, [&] {
            std::vector<CKyError> vecResults;
            for (int i = 0; i < 2; ++i) {
                vecResults.push_back(
                    transmitter.AddToQueue(MakeTestItem("/later" + std::to_string(i))));
            }
            return vecResults;
        });
        if (later.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
            (waiting.valid() &&
             waiting.wait_for(std::chrono::seconds(30)) != std::future_status::ready)) {
            transmitter.Abort(true);
            ADD_FAILURE() << "a call was left waiting for a slot that no worker gives back";
        }
        if (waiting.valid()) {
            const CKyError result = waiting.get();
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1359)) << result.AsString();
        }
        for (const CKyError &result : later.get()) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, 1359)) << result.AsString();
            nAccepted += result.IsError() ? 0 : 1;
        }
        EXPECT_EQ(0u, transmitter.State().GetQueueLength());
        EXPECT_EQ(nAccepted, static_cast<int64_t>(transmitter.Sent().size()) +
                                 transmitter.GetFailedItemCount());
    }
}

// A Start that fails ends its workers before it undoes the rest: a worker of it that holds a
// batch when the Start fails, with more queued behind it, ends its batch (sent, or failed with an
// abort of its own) while the queue and the failures list are still there. Every item queued is
// sent or listed, the lines of what a restart's worker failed are in the list, and the worker's
// abort is taken back with the rest of the failed start: the next Start sends.
TEST_F(SolrTransmitterTest, AFailedStartEndsItsWorkersBeforeItUndoesTheRest) {
    struct Case {
        const char *szCase;
        // The Start that fails comes after a good one and a Stop (the failures list exists).
        bool bRestart;
        EBatch eBatch;
    };
    const Case cases[] = {
        {"first start, the batch sent", false, EBatch::eHoldThenSend},
        {"first start, the batch failed with an abort", false, EBatch::eHoldThenAbort},
        {"restart, the batch sent", true, EBatch::eHoldThenSend},
        {"restart, the batch failed with an abort", true, EBatch::eHoldThenAbort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szCase);
        TempDir dir;
        SteeredTransmitter transmitter;
        transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
        ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
        if (c.bRestart) {
            ASSERT_FALSE(transmitter.Start().IsError());
            ASSERT_FALSE(transmitter.Stop().IsError());
        }
        // The first worker of the failing start waits in its start hook until the items are
        // queued; the second is never made: the factory waits until the first holds its batch.
        transmitter.m_eBatch = c.eBatch;
        transmitter.m_ptrStartArrived = std::make_shared<Gate>();
        transmitter.m_ptrStartOpen = std::make_shared<Gate>();
        transmitter.m_nFailingCall = transmitter.Calls() + 2;
        transmitter.m_fnBeforeFailing = [&] { EXPECT_TRUE(transmitter.m_ptrBatchHeld->Pass()); };
        auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
        EXPECT_TRUE(transmitter.m_ptrStartArrived->Pass());
        std::vector<std::string> vecQueued;
        for (int i = 0; i < 4; ++i) {
            vecQueued.push_back("/f" + std::to_string(i));
            const CKyError queued = transmitter.AddToQueue(MakeTestItem(vecQueued.back()));
            EXPECT_FALSE(queued.IsError()) << queued.AsString();
        }
        transmitter.m_ptrStartOpen->Open();
        EXPECT_TRUE(starting.get().IsError());

        EXPECT_FALSE(transmitter.IsAborted());
        EXPECT_EQ(c.bRestart ? ETransmitterPhase::eStopped : ETransmitterPhase::eNotStarted,
                  transmitter.State().Life().GetPhase())
            << TransmitterPhaseName(transmitter.State().Life().GetPhase());
        // A restart keeps what is still queued for the next Start; a first start leaves none.
        const size_t nKept = transmitter.State().GetQueueLength();
        if (!c.bRestart) {
            EXPECT_EQ(0u, nKept);
        }
        const std::multiset<std::string> setSent = transmitter.Sent();
        EXPECT_EQ(static_cast<int64_t>(vecQueued.size()),
                  static_cast<int64_t>(setSent.size() + nKept) + transmitter.GetFailedItemCount());
        if (c.bRestart) {
            // Every item failed has its line, and no item is both sent and listed.
            std::vector<std::string> vecLines =
                Lines(idxtest::ReadWholeFile(dir / "SolrScanFailures.tqf"));
            EXPECT_EQ(static_cast<size_t>(transmitter.GetFailedItemCount()), vecLines.size());
            for (const std::string &strLine : vecLines) {
                EXPECT_EQ(0u, setSent.count(strLine)) << strLine;
            }
        }

        transmitter.m_eBatch = EBatch::eSend;
        transmitter.m_ptrStartArrived.reset();
        transmitter.m_ptrStartOpen.reset();
        transmitter.m_nFailingCall = 0;
        ASSERT_FALSE(transmitter.Start().IsError());
        const CKyError next = transmitter.AddToQueue(MakeTestItem("/next"));
        EXPECT_FALSE(next.IsError()) << next.AsString();
        EXPECT_FALSE(transmitter.WaitForQueueToEmpty().IsError());
        EXPECT_EQ(1u, transmitter.Sent().count("/next"));
        EXPECT_FALSE(transmitter.Stop().IsError());
        EXPECT_EQ(static_cast<int64_t>(vecQueued.size() + 1),
                  static_cast<int64_t>(transmitter.Sent().size()) +
                      transmitter.GetFailedItemCount());
    }
}

// An item queued while a first Start fails is sent, listed or refused, never left in the queue
// the failed Start removed: here the job's call asks the job's quit query after it found the
// queue and its slots, and goes on either before the Start fails (the item is queued, and listed
// with the queue) or once the queue is removed (refused as not started, as a slot of the removed
// queue was free to take).
TEST_F(SolrTransmitterTest, AnItemQueuedWhileAFirstStartFailsIsListedOrRefusedNeverLost) {
    for (const bool bBeforeTheFailure : {true, false}) {
        SCOPED_TRACE(bBeforeTheFailure ? "the call ends before the Start fails"
                                       : "the call goes on once the queue is removed");
        TempDir dir;
        SteeredTransmitter transmitter;
        transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
        ASSERT_FALSE(transmitter.SetMaxQueueSize(2).IsError());
        auto ptrJob = boost::make_shared<HookedQuitQuery>();
        ASSERT_FALSE(transmitter.SetCallback(ptrJob).IsError());
        // The Start fails at its only worker, once the job's call has gone as far as the case
        // says.
        Gate called;
        transmitter.m_nFailingCall = 1;
        transmitter.m_fnBeforeFailing = [&] { EXPECT_TRUE(called.Pass()); };
        if (!bBeforeTheFailure) {
            ptrJob->m_fnAsked = [&] {
                called.Open();
                EXPECT_TRUE(
                    WaitUntil([&] { return !transmitter.State().Queue().GetFreeSlotsForTest(); }));
            };
        }

        auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
        ASSERT_TRUE(WaitUntil(
            [&] { return transmitter.State().Queue().GetFreeSlotsForTest() != nullptr; }));
        const CKyError result = transmitter.AddToQueue(MakeTestItem("/during"));
        called.Open();
        EXPECT_TRUE(starting.get().IsError());

        if (bBeforeTheFailure) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsWin32(result, 774)) << result.AsString();
        }
        EXPECT_EQ(0u, transmitter.State().GetQueueLength());
        EXPECT_EQ(result.IsError() ? 0 : 1, static_cast<int64_t>(transmitter.Sent().size()) +
                                                transmitter.GetFailedItemCount());
        EXPECT_TRUE(FXErrorUtil::IsWin32(transmitter.AddToQueue(MakeTestItem("/after")), 774));
    }
}

// The job's Abort(false), made from another thread while a Start runs (its first worker's start
// hook held), returns at once: it waits neither for the hook nor for the Start, and a caller
// blocked on the full queue is refused with 995 meanwhile. The Start then ends as an aborted one
// and succeeds; every queueing call says 995, and the item queued while the hook ran, which the
// Abort removed before the Start had opened its list, is listed once it has.
TEST_F(SolrTransmitterTest, AbortWithoutWaitingReturnsAtOnceWhileAStartRuns) {
    TempDir dir;
    SteeredTransmitter transmitter;
    transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
    ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
    ASSERT_FALSE(transmitter.SetMaxQueueSize(1).IsError());
    transmitter.m_ptrStartArrived = std::make_shared<Gate>();
    transmitter.m_ptrStartOpen = std::make_shared<Gate>();

    auto starting = std::async(std::launch::async, [&] { return transmitter.Start(); });
    EXPECT_TRUE(transmitter.m_ptrStartArrived->Pass());
    ASSERT_FALSE(transmitter.AddToQueue(MakeTestItem("/during")).IsError());
    auto blocked =
        std::async(std::launch::async, [&] { return transmitter.AddToQueue(MakeTestItem("/b")); });
    EXPECT_TRUE(WaitForSlotWaiter(transmitter.State().Queue()));
    auto aborting = std::async(std::launch::async, [&] { return transmitter.Abort(false); });
    const bool bReturned = aborting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool bRefused = blocked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    transmitter.m_ptrStartOpen->Open();
    EXPECT_TRUE(bReturned) << "Abort(false) waited for the Start";
    EXPECT_FALSE(aborting.get().IsError());
    EXPECT_TRUE(bRefused) << "the blocked caller waited for the Start";
    EXPECT_TRUE(FXErrorUtil::IsWin32(blocked.get(), 995));

    EXPECT_FALSE(starting.get().IsError());
    EXPECT_TRUE(transmitter.IsAborted());
    const CKyError refused = transmitter.AddToQueue(MakeTestItem("/after"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
    EXPECT_NE(refused.AsString().find("the job aborted the transmitter"), std::string::npos)
        << refused.AsString();
    EXPECT_EQ(0u, transmitter.State().GetQueueLength());
    EXPECT_TRUE(transmitter.Sent().empty());
    EXPECT_FALSE(transmitter.Stop().IsError());
    EXPECT_EQ("/during\n", idxtest::ReadWholeFile(dir / "SolrScanFailures.tqf"));
    EXPECT_EQ(1, transmitter.GetFailedItemCount());
}

// The job's Abort(true), made from another thread while a Start of two workers is between their
// launches, ends the first worker and returns; the Start then launches no further worker, so that
// no worker of it runs on behind an Abort that has waited for the workers.
TEST_F(SolrTransmitterTest, AStartLaunchesNoFurtherWorkerOnceTheJobsAbortIsMade) {
    TempDir dir;
    SteeredTransmitter transmitter;
    transmitter.State().m_ptrOptions->SetSubClientDir(dir.Path());
    ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
    std::future<CKyError> aborting;
    transmitter.m_fnOnCall = [&](int nCall) {
        if (nCall != 2) {
            return;
        }
        aborting = std::async(std::launch::async, [&] { return transmitter.Abort(true); });
        EXPECT_TRUE(WaitUntil([&] {
            return aborting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
    };
    EXPECT_FALSE(transmitter.Start().IsError());
    EXPECT_FALSE(aborting.get().IsError());

    const std::vector<SteeredWorkerPtr> vecMade = transmitter.Made();
    ASSERT_EQ(2u, vecMade.size());
    EXPECT_EQ(1, vecMade[0]->StartCount());
    EXPECT_FALSE(vecMade[0]->IsRunning());
    EXPECT_EQ(0, vecMade[1]->StartCount());
    EXPECT_EQ(1u, transmitter.State().GetWorkers().size());
    EXPECT_TRUE(transmitter.IsAborted());
    EXPECT_TRUE(FXErrorUtil::IsWin32(transmitter.AddToQueue(MakeTestItem("/after")), 995));
    EXPECT_FALSE(transmitter.Stop().IsError());
}
