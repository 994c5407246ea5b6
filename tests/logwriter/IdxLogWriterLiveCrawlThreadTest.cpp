// The live-crawl worker against the stand-in index server: the index command of each item, the
// offsets per collect file, its answers to the periodic commit, what happens to an item the
// index server or the agent's handler refuses or that throws while it is sent, and a worker whose
// start-up failed.
#include "logwriter/IdxLogWriterLiveCrawlThread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "platform/JobClients.h"
#include "platform/ObjectGuid.h"
#include "platform/testing/IndexServer.h"
#include "platform/testing/JobManager.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/PlatformSettings.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/logwriter/LogWriterTestSupport.h"
#include "transmitter/SolrPeriodicCommitThread.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::IndexServerCall;
using idxtest::LiveCrawlItemSpec;
using idxtest::LogWriterTransmitter;
using idxtest::WaitUntil;

namespace {

// Matches by substring of the error's full text, so a reason wrapped in a longer message with
// codes or prefixes still counts.
bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

class IdxLogWriterLiveCrawlThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The periodic thread never runs a cycle of its own unless a test lets its interval pass:
        // the tests run cycles themselves.
        idxtest::SetPlatformSetting("FileSystemAgent", "nSolrCommitIntervalMS", "4294967295");
    }

    // The option numbers set here are the ones the initialize call is later checked against. The
    // default of 3 collect files gives the three-entry restart strings the tests expect, and 0
    // gives a table with no entries. EXPECT_ rather than ASSERT_ is used because gtest's ASSERT_
    // macros only work in functions returning void.
    std::unique_ptr<LogWriterTransmitter> MakeTransmitter(int nWorkers,
                                                          uint32_t nMaxCollectFileId = 3) {
        auto ptrTransmitter = std::make_unique<LogWriterTransmitter>(eIDX_Transmitter_LiveCrawl);
        CTransmitterOptions &options = ptrTransmitter->Options();
        options.SetSubClientDir(m_dir.Path());
        options.SetFleetId(2);
        options.SetApplicationNumber(7);
        options.SetAppType(33);
        options.SetBackupType(1);
        options.SetJobToken("job-token");
        options.SetIndexingServerMangledName("idx-mangled");
        options.SetIndexingServerClientName("idx-client");
        options.SetIndexingConnectionFlags(0x100);
        options.SetMaxCollectFileID(nMaxCollectFileId);
        // The job client is a fixture member held by address; each test's transmitter is a local
        // of the test body and is gone before the fixture is.
        ptrTransmitter->SetBackupJobClient(&m_client);
        EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(nWorkers).IsError());
        // Takes whatever m_ptrCallback holds at this moment, so a test that swaps in a new
        // callback before calling this counts progress afresh.
        EXPECT_FALSE(ptrTransmitter->SetCallback(m_ptrCallback).IsError());
        return ptrTransmitter;
    }

    // Queues the items and waits until the index server has seen nCommands commands.
    void QueueAndWait(LogWriterTransmitter &transmitter, const std::vector<CItemPtr> &vecItems,
                      size_t nCommands) {
        for (const CItemPtr &ptrItem : vecItems) {
            // An ASSERT_ failure here only leaves this helper; the calling test runs on, so a
            // failed queue shows up as a later mismatch too.
            ASSERT_FALSE(transmitter.AddToQueue(ptrItem).IsError());
        }
        // The send count is cumulative over the server's whole life, hence ">=": a second call in
        // the same test passes the total so far, e.g. 2 after a first call that waited for 1.
        ASSERT_TRUE(WaitUntil([&] {
            return m_server.CallsNamed("sendFileInfoV2").size() >= nCommands &&
                   transmitter.State().GetQueueLength() == 0;
        }));
    }

    // One commit cycle, run by the transmitter's own periodic commit object.
    static CKyError Cycle(LogWriterTransmitter &transmitter) {
        // Runs the commit synchronously on the test's thread. Since SetUp pushes the interval out
        // of reach, this is the only way a cycle happens in most tests.
        return transmitter.State()
            .RunState()
            .m_ptrPeriodicCommitThread->CommitItemsAndUpdateRestartSttring();
    }

    // Declared first, so it is the last member to be destroyed, after the transmitter's
    // collaborators.
    idxtest::PlatformSettingsScope m_settings;
    idxtest::TempDir m_dir;
    idxtest::IndexServer m_server;
    idxtest::JobManager m_job;
    idxtest::VirtualClock m_clock;
    TQBkpJobClient m_client;
    // A default member initializer, so each fixture gets its own callback with zero totals.
    boost::shared_ptr<idxtest::JobProgressCallback> m_ptrCallback =
        boost::make_shared<idxtest::JobProgressCallback>();
};

} // namespace

TEST_F(IdxLogWriterLiveCrawlThreadTest, EachItemBecomesOneIndexCommand) {
    auto ptrTransmitter = MakeTransmitter(1);
    // Start brings up one worker and opens its connection, which is why "initialize" leads the
    // call list below.
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // The live-crawl worker does not tell the job it started.
    EXPECT_EQ(0, m_ptrCallback->InitializeThreadCalls());
    QueueAndWait(
        *ptrTransmitter,
        {idxtest::MakeLiveCrawlItem({"/lc/f.txt", 1, 10, false, false, 42, 1700000123, 1700000456}),
         idxtest::MakeLiveCrawlItem({"/lc/dir", 1, 20, false, true}),
         idxtest::MakeLiveCrawlItem({"/lc/gone.txt", 2, 30, true})},
        3);
    // The cycle adds the updateRestartInfo call, and Stop adds backupDone, giving the six calls on
    // connection 1.
    ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
    ptrTransmitter->Stop();

    EXPECT_EQ((std::vector<std::string>{"initialize", "sendFileInfoV2", "sendFileInfoV2",
                                        "sendFileInfoV2", "updateRestartInfo", "backupDone"}),
              m_server.CallNames(1));
    const std::vector<IndexServerCall> vecCalls = m_server.Calls(1);
    // Fleet id, application number, app type, backup type and connection flags arrive in the order
    // MakeTransmitter set them.
    EXPECT_EQ((std::vector<uint64_t>{2, 7, 33, 1, 0x100}), vecCalls[0].vecNumbers);
    EXPECT_EQ(0u, vecCalls[4].vecNumbers[0]);
    EXPECT_EQ(1u, vecCalls[5].vecNumbers[0]);

    struct Expected {
        const char *szName;
        int64_t llOperation;
        int64_t llModified;
        int64_t llSize;
        bool bFolder;
    };
    const Expected expected[] = {{"/lc/f.txt", 0, 1700000123, 42, false},
                                 {"/lc/dir", 0, 0, 0, true},
                                 {"/lc/gone.txt", 2, 0, 0, false}};
    // Index 0 of the calls is initialize, so item i's command is call 1 + i.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].szName);
        const IndexServerCall &call = vecCalls[1 + i];
        ASSERT_TRUE(call.ptrRecord && call.ptrDbInfo);
        const CNMessageBase &command = *call.ptrRecord;
        EXPECT_EQ(48, command.GetFamily());
        EXPECT_EQ(216, command.GetType());
        EXPECT_EQ(expected[i].llOperation, command.getint64(1));
        const CNMessageBase *pItemRecord = command.getObject(2, 2);
        ASSERT_NE(nullptr, pItemRecord);
        const CNMessageBase *pFile = pItemRecord->getObject(1, 1);
        const CNMessageBase *pMetadata = pItemRecord->getObject(3, 3);
        ASSERT_TRUE(pFile && pMetadata);
        EXPECT_EQ(expected[i].szName, pFile->getstring(12, 12));
        std::string strObjectGuid;
        // The same path-derived guid is expected in two fields of the file record.
        GetObjectGuid(expected[i].szName, false, '/', strObjectGuid);
        EXPECT_EQ(strObjectGuid, pFile->getstring(16, 28));
        EXPECT_EQ(strObjectGuid, pFile->getstring(14, 20));
        EXPECT_FALSE(pFile->getstring(17, 32).empty());
        // The folder and the deleted item both report 0 for time and size, whatever their specs
        // held.
        EXPECT_EQ(expected[i].llModified, pFile->getint64(6));
        EXPECT_EQ(expected[i].llSize, pFile->getint64(1));
        EXPECT_EQ(expected[i].bFolder, pFile->isSet(9));
        // The agent's handler put the cloud record into the item metadata.
        const CNMessageBase *pCloud = pMetadata->getObject(69, 69);
        ASSERT_NE(nullptr, pCloud);
        EXPECT_EQ(std::string("cloud:") + expected[i].szName, pCloud->getstring(1, 1));
        // The database information goes empty.
        EXPECT_FALSE(call.ptrDbInfo->isSet(1));
        EXPECT_EQ(0, call.ptrDbInfo->GetType());
    }
    // Each of the three items counts once, folder and deleted item included.
    EXPECT_EQ(3, m_ptrCallback->Totals().llItems);
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, ACycleMergesTheWorkersOffsetsIntoTheRestartString) {
    // With two workers the items are split between two connections, and the cycle must gather
    // offsets from both.
    auto ptrTransmitter = MakeTransmitter(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // Collect file 2 is never touched; ids 0 and 4 lie outside the table and store nothing.
    QueueAndWait(*ptrTransmitter,
                 {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 4096}),
                  idxtest::MakeLiveCrawlItem({"/lc/b", 3, 1200}),
                  idxtest::MakeLiveCrawlItem({"/lc/c", 0, 9999}),
                  idxtest::MakeLiveCrawlItem({"/lc/d", 4, 8888})},
                 4);

    ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
    EXPECT_EQ("-o 1|4096@2|0@3|1200", m_job.Snapshot().strRestartString);
    std::string strRestart;
    // The transmitter hands out the same text it gave the job.
    EXPECT_FALSE(ptrTransmitter->GetRestartString(3, strRestart).IsError());
    EXPECT_EQ("-o 1|4096@2|0@3|1200", strRestart);
    // One restart update per worker, so two for two connections.
    EXPECT_EQ(2u, m_server.CallsNamed("updateRestartInfo").size());
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, AWorkerKeepsTheOffsetOfTheLastItemItSentEvenWhenSmaller) {
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // Both items use collect file 1, first at offset 500 and then at 300; the slot ends at 300,
    // the later item's offset, and not the larger 500.
    QueueAndWait(*ptrTransmitter,
                 {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 500}),
                  idxtest::MakeLiveCrawlItem({"/lc/b", 1, 300})},
                 2);
    ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
    EXPECT_EQ("-o 1|300@2|0@3|0", m_job.Snapshot().strRestartString);
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, EveryWorkerCommitsOncePerCycleIdleOnesIncluded) {
    auto ptrTransmitter = MakeTransmitter(3);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // No item is ever queued, yet after cycle n each of the three connections shows n restart
    // updates, so idle workers answer every request too.
    for (size_t nCycle = 1; nCycle <= 3; ++nCycle) {
        SCOPED_TRACE(nCycle);
        ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
        for (int nConnection = 1; nConnection <= 3; ++nConnection) {
            size_t nCommits = 0;
            for (const std::string &strName : m_server.CallNames(nConnection)) {
                // Adds one for each matching name, since true converts to 1.
                nCommits += strName == "updateRestartInfo";
            }
            EXPECT_EQ(nCycle, nCommits) << nConnection;
        }
        EXPECT_EQ("-o 1|0@2|0@3|0", m_job.Snapshot().strRestartString);
    }
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, AFailedCommitWritesNoRestartStringAndTheNextCycleMovesOn) {
    // A restart string already on the job shows whether a failed cycle overwrites it.
    m_job.SetRestartString("-o 1|1@2|0@3|0");
    auto ptrTransmitter = MakeTransmitter(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // Item a leaves offset 70 in slot 1 before the commit fails.
    QueueAndWait(*ptrTransmitter, {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 70})}, 1);
    m_server.FailCall("updateRestartInfo", 2);
    idxtest::LogCapture capture(0);

    CKyError error = Cycle(*ptrTransmitter);
    EXPECT_TRUE(HasText(error, "Commit failed")) << error.AsString();
    // The job keeps "1|1" from before; nothing of the failed cycle reaches it.
    EXPECT_EQ("-o 1|1@2|0@3|0", m_job.Snapshot().strRestartString);
    ASSERT_TRUE(WaitUntil([&] {
        return ptrTransmitter->GetSolrFailureReason().find("Failed to commit IDX-Log") !=
               std::string::npos;
    }));
    EXPECT_EQ(1u, capture.Count("Commit items failure ["));
    // The worker is not aborted: the next item goes out and the next cycle commits.
    EXPECT_FALSE(ptrTransmitter->IsAborted());
    QueueAndWait(*ptrTransmitter, {idxtest::MakeLiveCrawlItem({"/lc/b", 2, 80})}, 2);
    EXPECT_FALSE(Cycle(*ptrTransmitter).IsError());
    // The 70 kept by the worker through the failed cycle is merged now, alongside b's 80 in slot
    // 2.
    EXPECT_EQ("-o 1|70@2|80@3|0", m_job.Snapshot().strRestartString);
    ptrTransmitter->Stop();
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, WithoutCollectFilesItemsGoOutAndCommitsMergeNothing) {
    // A maximum collect file id of 0 gives a table with no slots.
    auto ptrTransmitter = MakeTransmitter(1, 0);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    QueueAndWait(*ptrTransmitter, {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 50})}, 1);
    ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
    // The worker still answers the commit with a restart update even though there is nothing to
    // merge.
    EXPECT_EQ(1u, m_server.CallsNamed("updateRestartInfo").size());
    EXPECT_EQ("", m_job.Snapshot().strRestartString);
    ASSERT_FALSE(ptrTransmitter->Stop().IsError());
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, EachRequestGetsOneReplyWhateverItHolds) {
    struct Case {
        const char *szName;
        bool bLock;
        size_t nTableSize;
        bool bFails;
    };
    // A table of size 2 does not match the 3 collect files and goes back untouched without a
    // failure; a table of the right size without its lock makes the worker flag the request as
    // failed.
    const Case cases[] = {
        {"a table of another size is left alone", true, 2, false},
        {"a request without its lock is refused", false, 3, true},
    };
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // The queued item gives the worker an offset of 50 in slot 1, so an unchanged table of 7s
    // shows it wrote nothing.
    QueueAndWait(*ptrTransmitter, {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 50})}, 1);
    IIdxTransmitterThreadPtr ptrWorker = ptrTransmitter->State().GetWorkers().front();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::LogCapture capture(0);
        _CommitParams request;
        request.m_bCommitRequested = true;
        // The semaphore starts at zero, so it can only be taken after the worker posts its reply.
        request.m_ptrReplySemaphore = boost::make_shared<TqSemaphore>(0);
        request.m_ptrCollectFileOffsets =
            boost::make_shared<std::vector<uint64_t>>(c.nTableSize, 7);
        if (c.bLock) {
            request.m_ptrOffsetsLock = boost::make_shared<FXCriticalSection>();
        }
        request.m_ptrCommitFailed = boost::make_shared<std::atomic<bool>>(false);
        ptrWorker->SetCommitFlag(request);
        // Wakes the worker so it sees the placed request without waiting for an item.
        ptrTransmitter->State().GetItemQueuedEvent()->Set();

        // One reply, and only one.
        EXPECT_TRUE(request.m_ptrReplySemaphore->wait(uint64_t(10000)));
        // A second, zero-length wait must fail; a double post would let it through.
        EXPECT_FALSE(request.m_ptrReplySemaphore->wait(uint64_t(0)));
        EXPECT_EQ(c.bFails, request.m_ptrCommitFailed->load());
        EXPECT_EQ(std::vector<uint64_t>(c.nTableSize, 7), *request.m_ptrCollectFileOffsets);
        // The worker clears the request flag in both cases, so a stale request is not answered
        // twice.
        EXPECT_FALSE(ptrWorker->GetCommitParams().m_bCommitRequested);
        if (c.bFails) {
            ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Commit items failure ["); }));
            EXPECT_TRUE(capture.Contains("Invalid Commit parameters found"));
        }
    }
    ptrTransmitter->Stop();
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, ARefusedItemIsRecordedAsFailedAndTheNextOneGoesOn) {
    struct Case {
        const char *szName;
        LiveCrawlItemSpec spec;
        bool bFailSend;
        const char *szText;
    };
    const Case cases[] = {
        {"index server refuses", {"/lc/refused", 1, 900}, true, "Failed to add metadata"},
        {"agent without a handler",
         {"/lc/agent0", 1, 900, false, false, 0, 0, 0, LIVECRAWL_AGENT_NONE},
         false,
         "Populate item failed [Agent type - 0]"},
        {"cloud item without its record",
         {"/lc/norecord", 1, 900, false, false, 0, 0, 0, LIVECRAWL_AGENT_CLOUD_ITEM, false},
         false,
         "[Error] NULL interface "},
        // The exception comes while the item is held, between the worker taking it and settling
        // it.
        {"the item throws while its command is built",
         {"/lc/throws", 1, 900, false, false, 0, 0, 0, LIVECRAWL_AGENT_CLOUD_ITEM, true, true},
         false,
         "Unexpected exception: item refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        // Each case gets a fresh server state and callback, so send counts, progress totals and
        // failures never carry over between cases.
        idxtest::IndexServer::Reset();
        m_ptrCallback = boost::make_shared<idxtest::JobProgressCallback>();
        auto ptrTransmitter = MakeTransmitter(1);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        if (c.bFailSend) {
            // Scripted after Start, so initialize on the new connection is not affected.
            m_server.FailCall("sendFileInfoV2", 2);
        }
        idxtest::LogCapture capture(0);
        QueueAndWait(*ptrTransmitter,
                     {idxtest::MakeLiveCrawlItem({"/lc/first", 1, 100}),
                      idxtest::MakeLiveCrawlItem(c.spec),
                      idxtest::MakeLiveCrawlItem({"/lc/last", 3, 300})},
                     c.bFailSend ? 3 : 2);
        // Waiting for the three progress reports ensures the failure has been settled before the
        // checks.
        ASSERT_TRUE(WaitUntil([&] { return m_ptrCallback->ProgressReports().size() == 3; }));

        EXPECT_FALSE(ptrTransmitter->IsAborted());
        // The item failure is recorded on the transmitter without aborting it, and last goes out
        // after it.
        EXPECT_TRUE(ptrTransmitter->IfPushDataToSolrFailed());
        EXPECT_NE(std::string::npos, ptrTransmitter->GetSolrFailureReason().find(c.szText))
            << ptrTransmitter->GetSolrFailureReason();
        EXPECT_EQ(1u, capture.Count("Send item to index-server failed, error="));
        EXPECT_EQ(1u, capture.Count("items not indexed, recorded as failed"));
        EXPECT_EQ(1u, capture.Count(std::string("first item=[") + c.spec.strPath + "]"));
        // Progress goes out as increments: 3 items, 2 sent, 1 failed.
        const auto totals = m_ptrCallback->Totals();
        EXPECT_EQ(3, totals.llItems);
        // As the comment above says, this total counts items sent, 2 here, not a byte size.
        EXPECT_EQ(2, totals.llBytes);
        EXPECT_EQ(1, totals.llFailed);
        // The refused item's offset is not recorded.
        ASSERT_FALSE(Cycle(*ptrTransmitter).IsError());
        // The refused item's 900 in collect file 1 never replaced first's 100; last put 300 in
        // slot 3.
        EXPECT_EQ("-o 1|100@2|0@3|300", m_job.Snapshot().strRestartString);
        ptrTransmitter->Stop();
        EXPECT_EQ(std::vector<std::string>{c.spec.strPath},
                  idxtest::FileLines(m_dir / "SolrScanFailures.tqf"));
        EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    }
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, ItemsThatCannotBeIndexedAreNeverCountedAsSent) {
    auto ptrTransmitter = MakeTransmitter(1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // A plain item of the walk is no file-system item; a file-system item without its live-crawl
    // record has nothing to index by. The root is passed over without a word.
    idxtest::LogCapture capture(0);
    // Built with the plain-file helper, without any live-crawl record.
    CItemPtr ptrPlain = idxtest::MakeFileItem({"/lc/plain"});
    CItemPtr ptrNoRecord = idxtest::MakeLiveCrawlItem({"/lc/norecord"});
    // Gives this file-system item a null live-crawl record, leaving nothing to index by.
    ptrNoRecord->AddInterface(EItemInterfaceId::eLiveCrawl, nullptr);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(ptrPlain).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(ptrNoRecord).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({"/"})).IsError());
    // The root is one of the three progress reports, yet the totals below count only the two
    // others.
    ASSERT_TRUE(WaitUntil([&] { return m_ptrCallback->ProgressReports().size() == 3; }));

    EXPECT_TRUE(capture.Contains("Item [/lc/plain] is not a file-system item"));
    EXPECT_TRUE(capture.Contains("Item doesnt have Live crawl interface"));
    const auto totals = m_ptrCallback->Totals();
    EXPECT_EQ(2, totals.llItems);
    EXPECT_EQ(0, totals.llBytes);
    EXPECT_EQ(2, totals.llFailed);
    EXPECT_TRUE(m_server.CallsNamed("sendFileInfoV2").empty());
    ptrTransmitter->Stop();
    // The failures file keeps the queue order and leaves the root out.
    EXPECT_EQ((std::vector<std::string>{"/lc/plain", "/lc/norecord"}),
              idxtest::FileLines(m_dir / "SolrScanFailures.tqf"));
}

// An agent's record that no handler takes over goes with its item: the root, passed over, and
// an item of an agent without a handler each free theirs once, as the handler frees the one it
// takes.
TEST_F(IdxLogWriterLiveCrawlThreadTest, AnAgentRecordNoHandlerTookIsFreedOnceWithItsItem) {
    // Outlives the inner block, so the counts are read after the transmitter and its items are
    // destroyed.
    idxtest::AgentRecordLedger ledger;
    {
        auto ptrTransmitter = MakeTransmitter(1);
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        LiveCrawlItemSpec noHandler{"/lc/agent0"};
        noHandler.eAgentType = LIVECRAWL_AGENT_NONE;
        QueueAndWait(*ptrTransmitter,
                     {idxtest::MakeLiveCrawlItem({"/"}, ledger),
                      idxtest::MakeLiveCrawlItem(noHandler, ledger),
                      idxtest::MakeLiveCrawlItem({"/lc/sent"}, ledger)},
                     1);
        ASSERT_TRUE(WaitUntil([&] { return m_ptrCallback->ProgressReports().size() == 3; }));
        ptrTransmitter->Stop();
        EXPECT_EQ(std::vector<std::string>{"/lc/agent0"},
                  idxtest::FileLines(m_dir / "SolrScanFailures.tqf"));
    }
    // Each of the three records was freed exactly once: the root's, the refused item's, and the
    // sent item's, freed by its handler.
    EXPECT_EQ((std::vector<int>{1, 1, 1}), ledger.FreeCounts());
}

// Items that an abort removes from the queue never reach the handler: each one's agent record is
// freed once with it, as is the record of the item the worker was sending meanwhile.
TEST_F(IdxLogWriterLiveCrawlThreadTest, AnAbortFreesTheAgentRecordOfEveryItemItRemoves) {
    idxtest::AgentRecordLedger ledger;
    std::mutex lock;
    std::condition_variable changed;
    bool bHeld = false;
    bool bReleased = false;
    // Setting the flag twice is harmless, so both the explicit call below and the exit guard can
    // run it.
    auto release = [&] {
        std::lock_guard<std::mutex> guard(lock);
        bReleased = true;
        changed.notify_all();
    };
    // The worker is held in the index server with the first item, so that the others stay
    // queued until the abort removes them.
    m_server.SetObserver([&](const IndexServerCall &call) {
        if (call.strCall != "sendFileInfoV2") {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        bHeld = true;
        changed.notify_all();
        // The 60-second cap keeps the worker from hanging forever if the test thread never
        // releases it.
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return bReleased; });
    });
    {
        auto ptrTransmitter = MakeTransmitter(1);
        // Whatever way the test leaves, the worker is let go before the transmitter waits for it.
        std::shared_ptr<void> releaseOnExit(nullptr, [&](void *) { release(); });
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(
            ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({"/lc/held"}, ledger)).IsError());
        {
            std::unique_lock<std::mutex> guard(lock);
            // Once bHeld is set the worker is inside the send for /lc/held and cannot take any of
            // the five items queued next.
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return bHeld; }));
        }
        std::vector<std::string> vecQueued;
        for (int i = 0; i < 5; ++i) {
            vecQueued.push_back("/lc/queued" + std::to_string(i));
            ASSERT_FALSE(
                ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({vecQueued.back()}, ledger))
                    .IsError());
        }
        // The queue must be empty straight after Abort returns, before the held worker is let go.
        ASSERT_FALSE(ptrTransmitter->Abort(false).IsError());
        EXPECT_EQ(0, ptrTransmitter->State().GetQueueLength());
        release();
        ptrTransmitter->Stop();
        // Only the held item ever reached the server; the aborted items went to the failures file
        // in queue order.
        EXPECT_EQ(1u, m_server.CallsNamed("sendFileInfoV2").size());
        EXPECT_EQ(vecQueued, idxtest::FileLines(m_dir / "SolrScanFailures.tqf"));
    }
    m_server.SetObserver(nullptr);
    // Six records, the held item plus five queued, each freed once; the observer is cleared first
    // so no later send can block.
    EXPECT_EQ(std::vector<int>(6, 1), ledger.FreeCounts());
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, AWorkerWhoseStartFailedNeverUsesItsConnection) {
    struct Case {
        const char *szName;
        // Scripts the server's failure before the transmitter is built.
        std::function<void(idxtest::IndexServer &)> fnScript;
        const char *szReason;
        std::vector<std::string> vecCalls;
    };
    const Case cases[] = {
        {"no connection object",
         [](idxtest::IndexServer &s) { s.FailConnection(); },
         "Index connection object instantiation failed",
         {}},
        {"initialize refused",
         [](idxtest::IndexServer &s) { s.FailCall("initialize"); },
         "Index connection instantiation failed",
         {"initialize"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::IndexServer::Reset();
        c.fnScript(m_server);
        auto ptrTransmitter = MakeTransmitter(1);
        idxtest::LogCapture capture(0);

        // Whatever the job's thread last saw in errno is no part of the worker's failure.
        errno = EEXIST;
        CKyError error = ptrTransmitter->Start();
        // Both cases report the same code, 995; only the reason text tells them apart.
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 995)) << error.AsString();
        EXPECT_TRUE(HasText(error, c.szReason)) << error.AsString();
        EXPECT_FALSE(HasText(error, "errno")) << error.AsString();
        EXPECT_EQ(c.szReason, ptrTransmitter->GetSolrFailureReason());

        // The transmitter is left as before the start: its worker and its periodic commit
        // thread have ended, no restart string was written, and an item is refused as before
        // any start.
        EXPECT_FALSE(ptrTransmitter->State().RunState().m_ptrPeriodicCommitThread->IsRunning());
        EXPECT_EQ("", m_job.Snapshot().strRestartString);
        EXPECT_TRUE(FXErrorUtil::IsWin32(
            ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({"/lc/a"})), 774));
        // No backup-done flag on a connection that did not initialise.
        EXPECT_EQ(c.vecCalls, m_server.CallNames(1));

        // Once the index server takes connections, the next Start runs the whole start again,
        // although the failure reason still holds the first one's, and an item goes out.
        idxtest::IndexServer::Reset();
        // Resetting the server ends the scripted failure, so the same transmitter now starts
        // fully.
        ASSERT_FALSE(ptrTransmitter->Start().IsError());
        ASSERT_FALSE(ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({"/lc/b"})).IsError());
        ASSERT_TRUE(WaitUntil([&] { return m_server.CallsNamed("sendFileInfoV2").size() == 1; }));
        ptrTransmitter->Stop();
        // The item went out and nothing was recorded as failed.
        EXPECT_TRUE(idxtest::FileLines(m_dir / "SolrScanFailures.tqf").empty());
    }
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, StoppingWhileACycleWaitsAbandonsItAtOnce) {
    // A 60-second interval lets the periodic thread run cycles once the virtual clock passes it.
    idxtest::SetPlatformSetting("FileSystemAgent", "nSolrCommitIntervalMS", "60000");
    auto ptrTransmitter = MakeTransmitter(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    // The job aborts: the workers are gone, so the next cycle waits for answers that never come.
    ASSERT_FALSE(ptrTransmitter->Abort(true).IsError());
    idxtest::LogCapture capture(3);
    // Up to 2000 rounds of advancing the clock by 60 seconds, with 5 ms of real time each for the
    // periodic thread to run, until it logs that it is waiting.
    for (int i = 0; i < 2000 && !capture.Contains("Commit items waiting flush to complete"); ++i) {
        idxtest::VirtualClock::Advance(60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(capture.Contains("Commit items waiting flush to complete"));

    // Stop must wake the waiting cycle at once: the abandon line appears, no timeout is logged,
    // and no restart string is written.
    ptrTransmitter->Stop();
    EXPECT_FALSE(ptrTransmitter->State().RunState().m_ptrPeriodicCommitThread->IsRunning());
    EXPECT_TRUE(capture.Contains("Commit abandoned, the transmitter is stopping"));
    EXPECT_FALSE(capture.Contains("Commit Timeout"));
    EXPECT_EQ("", m_job.Snapshot().strRestartString);
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, ThePeriodicThreadGivesTheJobItsRestartString) {
    idxtest::SetPlatformSetting("FileSystemAgent", "nSolrCommitIntervalMS", "60000");
    auto ptrTransmitter = MakeTransmitter(2);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    QueueAndWait(*ptrTransmitter,
                 {idxtest::MakeLiveCrawlItem({"/lc/a", 1, 4096}),
                  idxtest::MakeLiveCrawlItem({"/lc/b", 3, 1200})},
                 2);
    // The same advance-and-sleep loop, ended as soon as the periodic thread has written a restart
    // string.
    for (int i = 0; i < 2000 && m_job.Snapshot().strRestartString.empty(); ++i) {
        idxtest::VirtualClock::Advance(60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The periodic thread merges both workers' offsets just as a manual cycle does.
    EXPECT_EQ("-o 1|4096@2|0@3|1200", m_job.Snapshot().strRestartString);
    std::string strRestart;
    EXPECT_FALSE(ptrTransmitter->GetRestartString(3, strRestart).IsError());
    EXPECT_EQ("-o 1|4096@2|0@3|1200", strRestart);
    // WaitAndCommit ends each connection with backupDone.
    EXPECT_FALSE(ptrTransmitter->WaitAndCommit().IsError());
    for (int nConnection = 1; nConnection <= 2; ++nConnection) {
        EXPECT_EQ("backupDone", m_server.CallNames(nConnection).back());
    }
}

TEST_F(IdxLogWriterLiveCrawlThreadTest, EngineRequestsAnswerWithoutARequest) {
    // A state built without a transmitter and a worker that is never started or connected.
    auto ptrState =
        boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_LiveCrawl);
    CIdxLogWriterThreadLiveCrawl worker(ptrState, ptrState->m_ptrOptions);
    idxtest::LogCapture capture(7);

    EXPECT_FALSE(worker.SendCommit().IsError());
    EXPECT_FALSE(worker.IsIdxEngineRunning());
    // Ping fails with code 1168, and the delete and prune calls with code 50, without logging
    // anything.
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.PingIdxEngine(), 1168));
    EXPECT_FALSE(worker.LogPerformanceCounters().IsError());
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.SendDeleteDataSourceContent("ds"), 50));
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.PruneAuditCore("t", "1"), 50));
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(FXErrorUtil::IsWin32(worker.SyncAuditAndMainCore(1, "1"), 50));
    // Only the sync call logs, once, "Not supported" at level -1.
    EXPECT_EQ(1u, capture.CountAtLevel("Not supported", -1));
    EXPECT_FALSE(worker.IsInitialized());
    // None of these calls opened a connection to the index server.
    EXPECT_EQ(0, m_server.ConnectionsMade());
}

// A commit request whose restart update fails ends the worker's pass before it takes anything;
// the items queued before it are sent all the same, long before the next cycle. The worker here
// starts with the items queued and the request placed, so that its first wait sees every set at
// once, as a worker woken by the first of them sees the others when they come before it runs.
TEST_F(IdxLogWriterLiveCrawlThreadTest, ItemsQueuedBeforeAFailedCommitAreSentBeforeTheNextCycle) {
    // With zero workers the transmitter starts without a running worker, leaving the items below
    // queued until one runs.
    auto ptrTransmitter = MakeTransmitter(0);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    for (const char *szPath : {"/lc/a", "/lc/b", "/lc/c"}) {
        ASSERT_FALSE(
            ptrTransmitter->AddToQueue(idxtest::MakeLiveCrawlItem({szPath, 1, 10})).IsError());
    }
    // The worker is taken from the transmitter but only started after the items and the request
    // are in place.
    IIdxTransmitterThreadPtr ptrWorker = ptrTransmitter->GetIdxTransmitterThreadObj();
    ASSERT_TRUE(ptrWorker);
    _CommitParams request;
    request.m_bCommitRequested = true;
    request.m_ptrReplySemaphore = boost::make_shared<TqSemaphore>(0);
    request.m_ptrCollectFileOffsets = boost::make_shared<std::vector<uint64_t>>(3, 0);
    request.m_ptrOffsetsLock = boost::make_shared<FXCriticalSection>();
    request.m_ptrCommitFailed = boost::make_shared<std::atomic<bool>>(false);
    ptrWorker->SetCommitFlag(request);
    // The restart update fails, so this commit request ends the worker's pass before it takes an
    // item.
    m_server.FailCall("updateRestartInfo", 1);

    ASSERT_FALSE(ptrWorker->Start().IsError());
    EXPECT_TRUE(request.m_ptrReplySemaphore->wait(static_cast<uint64_t>(30000)));
    // The reply still comes, with the failed flag set.
    EXPECT_TRUE(request.m_ptrCommitFailed->load());
    EXPECT_TRUE(
        WaitUntil([&] { return m_server.CallsNamed("sendFileInfoV2").size() == 3; }, 30000));
    // The worker was started by hand here, so it is stopped by hand before the transmitter stops.
    ptrWorker->InternalStop();
    ptrWorker->Stop(true);
    EXPECT_EQ(0u, ptrTransmitter->State().GetQueueLength());
    ptrTransmitter->Stop();
}
