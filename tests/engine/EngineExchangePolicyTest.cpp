// The engine failure policy, status by status, over real HTTP against the engine stand-in and on
// the virtual clock, so that the 10, 30 and 60 second waits cost nothing and can be summed
// exactly. Also: one pending reason per failure episode across transmitters, the abort of a
// non-resilient transmitter, and retries that end once a worker is stopped or aborted.
#include "engine/SolrTransmitterThread.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/make_shared.hpp>

#include "platform/testing/LogCapture.h"
#include "platform/testing/PlatformSettings.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"

namespace {

using idxtest::EngineRoute;
using idxtest::EngineScript;
using idxtest::EngineStub;

// Settings section that holds nResilientScan and nResilientScanRetryCount; each table row writes
// into it after ResetPlatformSettings has cleared what the previous row set.
const char *const kSection = "FileSystemAgent";
// Abort reason left when a non-resilient transmitter gives up on 999 or 601 failures; the trailing
// blank is part of the text the rows compare.
const char *const kEngineDown =
    "Failed to push data to Index Engine. Please verify that the Index Engine is running. ";

// Text of the pending reason the job's callback must receive for a status, e.g. PendingText(592)
// ends in "Error Code[ 592 ]" with a blank inside each bracket.
std::string PendingText(uint32_t nStatus) {
    return "Failed to push data to Index Engine. Please verify that the Index Engine is "
           "running. Error Code[ " +
           std::to_string(nStatus) + " ]";
}

// Virtual seconds since llTicksBefore, at 10,000,000 ticks to a second: a 180 s wait moves Ticks()
// by 1,800,000,000 and gives 180. Integer division drops any part of a second, so the sums
// compared in the tables are whole waits only.
int64_t VirtualSeconds(int64_t llTicksBefore) {
    return (idxtest::VirtualClock::Ticks() - llTicksBefore) / 10000000;
}

class EngineExchangePolicyTest : public ::testing::Test {
protected:
    // g_bEventSent is process-wide and marks an open failure episode: the episode test shows a
    // report setting it and a success clearing it. Clearing it on entry and exit keeps one test's
    // episode out of the next.
    EngineExchangePolicyTest() : m_log(7) { g_bEventSent.store(false); }
    ~EngineExchangePolicyTest() override { g_bEventSent.store(false); }

    idxtest::PlatformSettingsScope m_settings;
    // Holding a VirtualClock for the whole fixture makes every wait in these tests virtual, so 10,
    // 30 and 60 s waits cost no real time and their sums are exact.
    idxtest::VirtualClock m_clock;
    idxtest::LogCapture m_log;
    EngineStub m_stub;
};

// One failing request, as the policy's table and settings decide it.
struct PolicyCase {
    const char *szName;
    uint32_t nStatus;
    // Whether the rig has an item marked queued; with none, 999 and 601 are final after one
    // request, as the two "before anything was queued" rows show.
    bool bItemsQueued;
    const char *szResilient;  // "nResilientScan", nullptr when absent
    const char *szRetryCount; // "nResilientScanRetryCount", nullptr when absent
    long long llMax;          // consecutive-failures threshold
    long long llMaxMem;       // out-of-memory retry limit
    int nFailures;            // failed answers before the stand-in answers well
    // Expected:
    size_t nAttempts;
    uint32_t nResultCode; // 0: success
    // Virtual seconds spent waiting between all attempts of the row, measured by VirtualSeconds
    // around the one PostItems2 call.
    int64_t llWaitSeconds;
    // Number of pending reasons the callback records; each must carry nStatus both as its number
    // and through PendingText.
    size_t nPendingReasons;
    // Times the callback's pending reason is withdrawn; 1 where a failure episode ends in a
    // success, 0 elsewhere.
    int nResets;
    std::string strAbortReason; // empty: not aborted
};

TEST_F(EngineExchangePolicyTest, EachStatusIsHandledAsItsRowSays) {
    // Failure count far above any attempt count in the table, so in those rows the stub never
    // recovers and the outcome comes from the policy alone.
    const int kAlways = 1000;
    // Reading a row: "601 waits 30 s below 3 x Max" has Max 2, so six attempts are made and the
    // five 30 s waits between them add up to 150 s; "999 waits 10 s below Max" has Max 3, three
    // attempts and two 10 s waits, 20 s. With a retry count of 3, four attempts and three waits
    // are made; "590 with a retry count" also makes three waits, yet they add up to 130 s.
    const std::vector<PolicyCase> vecCases = {
        // Never retried.
        {"400 is final at once", 400, true, nullptr, nullptr, 10, 10, kAlways, 1, 400, 0, 0, 0, ""},
        {"593 is final at once", 593, true, nullptr, nullptr, 10, 10, kAlways, 1, 774, 0, 0, 0, ""},
        {"595 is a success", 595, true, nullptr, nullptr, 10, 10, kAlways, 1, 0, 0, 0, 0, ""},
        {"unknown status", 503, true, nullptr, nullptr, 10, 10, kAlways, 1, 774, 0, 0, 0, ""},
        {"999 before anything was queued", 999, false, nullptr, nullptr, 10, 10, kAlways, 1, 774, 0,
         0, 0, ""},
        {"601 before anything was queued", 601, false, nullptr, nullptr, 10, 10, kAlways, 1, 774, 0,
         0, 0, ""},
        // Below-limit waits, then the abort of non-resilient mode.
        {"590 retried MaxMem+1 times", 590, false, "0", nullptr, 10, 2, kAlways, 4, 774, 180, 0, 0,
         "Index Engine ran out of memory. "},
        {"999 waits 10 s below Max", 999, true, "0", nullptr, 3, 10, kAlways, 3, 774, 20, 0, 0,
         kEngineDown},
        {"601 waits 30 s below 3 x Max", 601, true, "0", nullptr, 2, 10, kAlways, 6, 774, 150, 0, 0,
         kEngineDown},
        {"592 aborts at once", 592, true, "0", nullptr, 10, 10, kAlways, 1, 774, 0, 0, 0,
         "Index Engine ran out of disk space. "},
        {"597 aborts at once", 597, true, "0", nullptr, 10, 10, kAlways, 1, 774, 0, 0, 0,
         "Fleetserver is not reachable or services are down. "},
        // Resilient mode: one pending reason, 10 s waits, bounded by the retry count.
        {"999 with a retry count", 999, true, nullptr, "3", 1, 10, kAlways, 4, 774, 30, 1, 0, ""},
        {"590 with a retry count", 590, true, "1", "3", 10, 1, kAlways, 4, 774, 130, 1, 0, ""},
        {"592 counted only with a retry count", 592, true, nullptr, "2", 10, 10, kAlways, 3, 774,
         20, 1, 0, ""},
        {"594 counted only with a retry count", 594, true, nullptr, "2", 10, 10, kAlways, 3, 774,
         20, 1, 0, ""},
        {"596 counted only with a retry count", 596, true, nullptr, "2", 10, 10, kAlways, 3, 774,
         20, 1, 0, ""},
        {"597 counted only with a retry count, 10 s apart", 597, true, nullptr, "2", 10, 10,
         kAlways, 3, 774, 20, 1, 0, ""},
        {"597 without limit until the engine recovers", 597, true, nullptr, nullptr, 10, 10, 5, 6,
         0, 50, 1, 1, ""},
        {"592 without limit until the engine recovers", 592, true, "7", nullptr, 10, 10, 3, 4, 0,
         30, 1, 1, ""},
        {"999 episode: nine waits, then handled", 999, true, nullptr, nullptr, 10, 10, 12, 13, 0,
         120, 1, 1, ""},
    };

    // Each row starts from default settings, a cleared event flag, no scripts or logged requests
    // and a fresh rig with its own callback, so no row sees another's state.
    for (const PolicyCase &policy : vecCases) {
        SCOPED_TRACE(policy.szName);
        idxtest::ResetPlatformSettings();
        if (policy.szResilient) {
            idxtest::SetPlatformSetting(kSection, "nResilientScan", policy.szResilient);
        }
        if (policy.szRetryCount) {
            idxtest::SetPlatformSetting(kSection, "nResilientScanRetryCount", policy.szRetryCount);
        }
        g_bEventSent.store(false);
        m_stub.ClearScripts();
        m_stub.ClearRequests();

        idxtest::OneShotRig rig(m_stub);
        auto ptrCallback = boost::make_shared<idxtest::RecordingCallback>();
        rig.ptrOptions->SetCallback(ptrCallback);
        rig.ptrOptions->SetMaxConsecutiveFailuresThreshold(policy.llMax);
        rig.ptrOptions->SetMaxRetryOnMemoryFailures(policy.llMaxMem);
        // One queued item, the condition under which 999 and 601 failures may be retried at all.
        if (policy.bItemsQueued) {
            rig.MarkItemsQueued(1);
        }
        // Set the handle up first, so that only the request under test meets the scripts.
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // 999 is the status an empty answer is read as (the first answer case in
        // EngineExchangeTest), so it is produced by scripting empty 503 answers; any other status
        // is sent by the stub as the failure itself.
        if (policy.nStatus == 999) {
            EngineScript empty;
            empty.nCount = policy.nFailures;
            empty.nStatus = 503;
            m_stub.Script(EngineRoute::Update, empty);
        } else {
            m_stub.FailNext(EngineRoute::Update, policy.nFailures,
                            static_cast<int>(policy.nStatus));
        }

        // Ticks are taken just before the post, so only the waits of this one request are counted.
        const int64_t llTicks = idxtest::VirtualClock::Ticks();
        CKyError error = rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                                              CEngineExchange::kXmlHeaderLine);

        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), policy.nAttempts);
        if (policy.nResultCode == 0) {
            EXPECT_FALSE(error.IsError()) << error.AsString();
        } else {
            ASSERT_TRUE(error.IsError());
            // GetWin32 gives the error number the row expects: 400 for a 400, which is final at
            // once, and 774 for every other failure in the table.
            EXPECT_EQ(FXErrorUtil::GetWin32(error), policy.nResultCode);
        }
        EXPECT_EQ(VirtualSeconds(llTicks), policy.llWaitSeconds);

        const auto vecPending = ptrCallback->PendingReasons();
        ASSERT_EQ(vecPending.size(), policy.nPendingReasons);
        for (const auto &pending : vecPending) {
            // Every recorded pending reason carries the failing status as its number and inside
            // its text.
            EXPECT_EQ(pending.first, static_cast<long>(policy.nStatus));
            EXPECT_EQ(pending.second, PendingText(policy.nStatus));
        }
        EXPECT_EQ(ptrCallback->ResetCount(), policy.nResets);

        // An abort is expected exactly when the row names an abort reason.
        EXPECT_EQ(rig.ptrOptions->IsAborted(), !policy.strAbortReason.empty());
        // An abort's reason stays; otherwise a request that did not end well leaves its status
        // as the reason.
        const std::string strReason = rig.ptrState->GetSolrFailureReason();
        if (!policy.strAbortReason.empty()) {
            EXPECT_EQ(strReason, policy.strAbortReason);
        } else if (policy.nResultCode != 0 || policy.nStatus == 595) {
            EXPECT_EQ(strReason.rfind("Index Engine request failed, status=[" +
                                          std::to_string(policy.nStatus) + "]",
                                      0),
                      0u)
                << strReason;
        } else {
            EXPECT_EQ(strReason, "");
        }
        // The worker itself carries an error only when the transmitter was aborted.
        EXPECT_EQ(rig.ptrWorker->GetError().IsError(), !policy.strAbortReason.empty());
        // Every request that did not end well leaves the push-failed flag; 595 too.
        EXPECT_EQ(rig.ptrState->IfPushDataToSolrFailed(),
                  policy.nResultCode != 0 || policy.nStatus == 595);
    }
}

TEST_F(EngineExchangePolicyTest, WaitsAreLoggedWithTheirLengthsAndCounts) {
    idxtest::OneShotRig rig(m_stub);
    rig.MarkItemsQueued(1);
    // With Max 1 and non-resilient mode, 601 waits while failures stay below 3 x 1: the first two
    // failures wait 30 s each and the third reaches the limit, which the three scripted failures
    // below make happen.
    rig.ptrOptions->SetMaxConsecutiveFailuresThreshold(1);
    idxtest::SetPlatformSetting(kSection, "nResilientScan", "0");
    ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
    m_stub.FailNext(EngineRoute::Update, 3, 601);

    rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                         CEngineExchange::kXmlHeaderLine);

    // Each wait is logged at level 1 with its length and the failure count so far; the line that
    // the limit was reached is logged at level 0.
    EXPECT_EQ(m_log.CountAtLevel("Thread going to sleep for 30 seconds while waiting for server "
                                 "to start responding, current consecutive failures=1",
                                 1),
              1u);
    EXPECT_EQ(m_log.CountAtLevel("current consecutive failures=2", 1), 1u);
    EXPECT_EQ(m_log.CountAtLevel("Consecutive post request failures have reached the "
                                 "MaxConsecutiveFailure[1]",
                                 0),
              1u);

    // The empty-answer line has a blank after "failures=".
    idxtest::OneShotRig second(m_stub);
    second.MarkItemsQueued(1);
    ASSERT_FALSE(second.ptrWorker->Exchange().InitializeCurlObject().IsError());
    // One empty answer under default settings: one 10 s wait, then the stub answers well and the
    // post succeeds.
    m_stub.DropNext(EngineRoute::Update, 1);
    EXPECT_FALSE(second.ptrWorker->Exchange()
                     .PostItems2(m_stub.UpdateUrl(), "<commit />", CEngineExchange::kXmlHeaderLine)
                     .IsError());
    EXPECT_EQ(m_log.CountAtLevel("Thread going to sleep for 10 seconds while waiting for server "
                                 "to start responding, current consecutive failures= 1",
                                 1),
              1u);
}

TEST_F(EngineExchangePolicyTest, OnePendingReasonPerEpisodeAcrossTransmitters) {
    // A retry count of 1 gives each post one retry, so two scripted 592 failures make a post fail.
    idxtest::SetPlatformSetting(kSection, "nResilientScanRetryCount", "1");
    idxtest::OneShotRig first(m_stub);
    idxtest::OneShotRig second(m_stub);
    auto ptrFirstCallback = boost::make_shared<idxtest::RecordingCallback>();
    auto ptrSecondCallback = boost::make_shared<idxtest::RecordingCallback>();
    first.ptrOptions->SetCallback(ptrFirstCallback);
    second.ptrOptions->SetCallback(ptrSecondCallback);
    ASSERT_FALSE(first.ptrWorker->Exchange().InitializeCurlObject().IsError());
    ASSERT_FALSE(second.ptrWorker->Exchange().InitializeCurlObject().IsError());
    auto post = [this](idxtest::OneShotRig &rig) {
        return rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                                    CEngineExchange::kXmlHeaderLine);
    };

    // The first transmitter's failure starts the episode: one report, one retry, then given up.
    m_stub.FailNext(EngineRoute::Update, 2, 592);
    // Reported on the first transmitter's callback, and the process-wide flag now marks the
    // episode open.
    EXPECT_TRUE(post(first).IsError());
    EXPECT_EQ(ptrFirstCallback->PendingReasons().size(), 1u);
    EXPECT_TRUE(g_bEventSent.load());

    // The other transmitter fails within the same episode: no second report.
    m_stub.FailNext(EngineRoute::Update, 2, 592);
    EXPECT_TRUE(post(second).IsError());
    // The open episode, shared through g_bEventSent, keeps the second transmitter from reporting
    // again.
    EXPECT_TRUE(ptrSecondCallback->PendingReasons().empty());

    // Its next successful post ends the episode and withdraws the reason through its own job.
    EXPECT_FALSE(post(second).IsError());
    EXPECT_EQ(ptrSecondCallback->ResetCount(), 1);
    // Only the callback of the transmitter whose post succeeded sees the withdrawal; the first
    // transmitter's callback sees none.
    EXPECT_EQ(ptrFirstCallback->ResetCount(), 0);
    EXPECT_FALSE(g_bEventSent.load());

    // A new failure is a new episode: reported again.
    m_stub.FailNext(EngineRoute::Update, 1, 592);
    EXPECT_TRUE(post(first).IsError());
    // The first callback now holds two reasons, one for each episode.
    EXPECT_EQ(ptrFirstCallback->PendingReasons().size(), 2u);
}

TEST_F(EngineExchangePolicyTest, NoRetryOnceTheWorkerIsStoppedOrTheTransmitterAborted) {
    // One way to end retries before the post, with the number of pending reasons expected from it.
    struct StopCase {
        const char *szName;
        bool bAbort;
        const char *szResilient;
        size_t nPendingReasons;
    };
    const std::vector<StopCase> vecCases = {
        {"stop requested, below the limit", false, nullptr, 0},
        {"aborted, resilient: reported, not retried", true, nullptr, 1},
        {"aborted, non-resilient", true, "0", 0},
    };
    for (const StopCase &stop : vecCases) {
        SCOPED_TRACE(stop.szName);
        idxtest::ResetPlatformSettings();
        if (stop.szResilient) {
            idxtest::SetPlatformSetting(kSection, "nResilientScan", stop.szResilient);
        }
        g_bEventSent.store(false);
        m_stub.ClearScripts();
        m_stub.ClearRequests();
        idxtest::OneShotRig rig(m_stub);
        auto ptrCallback = boost::make_shared<idxtest::RecordingCallback>();
        rig.ptrOptions->SetCallback(ptrCallback);
        rig.MarkItemsQueued(1);
        ASSERT_FALSE(rig.ptrWorker->Exchange().InitializeCurlObject().IsError());
        // The abort or stop is set before the post, so the very first failure meets it.
        if (stop.bAbort) {
            rig.ptrOptions->SetAborted(true);
        } else {
            rig.ptrWorker->InternalStop();
        }
        // 1000 empty answers: without the stop or abort the policy would keep retrying them, so a
        // single request proves that it did not.
        m_stub.DropNext(EngineRoute::Update, 1000);

        const int64_t llTicks = idxtest::VirtualClock::Ticks();
        CKyError error = rig.ptrWorker->Exchange().PostItems2(m_stub.UpdateUrl(), "<commit />",
                                                              CEngineExchange::kXmlHeaderLine);

        ASSERT_TRUE(error.IsError());
        EXPECT_EQ(FXErrorUtil::GetWin32(error), 774u);
        EXPECT_EQ(m_stub.Requests(EngineRoute::Update).size(), 1u);
        // No wait was taken: zero virtual seconds passed.
        EXPECT_EQ(VirtualSeconds(llTicks), 0);
        EXPECT_EQ(ptrCallback->PendingReasons().size(), stop.nPendingReasons);
    }
}

} // namespace
