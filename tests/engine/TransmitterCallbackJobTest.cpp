// A job that aborts its transmitter from inside its own callbacks, against the engine stand-in: the
// library calls the job's code with no lock of its own held, so the job's Abort, waiting or not,
// returns from every callback and aborts, wherever the callback runs (a worker's start hook, a
// worker after its batch, the quit query of a queueing call or of a worker, the failure policy,
// the first post that succeeds after a failure, the job's final report). Nothing the job queued is
// lost, and every call refused after the abort answers 995.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "engine/EngineExchange.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/PlatformSettings.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waits.h"
#include "tests/support/engine/EngineStub.h"
#include "tests/support/engine/EngineWorkerRig.h"

namespace {

using idxtest::EngineRoute;
using idxtest::EngineStub;

enum class ECallback {
    eInitializeThread,
    eUpdateProgress,
    eIsQuitFlagSet,
    eSetJobPendingReason,
    eResetJobPendingReason,
    eUpdateAndLogJobStatistics
};

const char *CallbackName(ECallback eCallback) {
    switch (eCallback) {
    case ECallback::eInitializeThread:
        return "InitializeThread";
    case ECallback::eUpdateProgress:
        return "UpdateProgress";
    case ECallback::eIsQuitFlagSet:
        return "IsQuitFlagSet";
    case ECallback::eSetJobPendingReason:
        return "SetJobPendingReason";
    case ECallback::eResetJobPendingReason:
        return "ResetJobPendingReason";
    case ECallback::eUpdateAndLogJobStatistics:
        return "UpdateAndLogJobStatistics";
    }
    return "?";
}

// A job's callback that calls its transmitter's Abort from inside one of its operations, the first
// time that operation runs once the test has armed it.
class AbortingCallback : public CSolrTransmitterCallback {
public:
    AbortingCallback(ECallback eWhere, bool bWait) : m_eWhere(eWhere), m_bWait(bWait) {}

    void Arm(CSolrTransmitter *pTransmitter) { m_pTransmitter.store(pTransmitter); }
    // The Abort made from the callback has returned.
    bool Returned() const { return m_bReturned.load(); }

    CKyError InitializeThread() override {
        AbortIn(ECallback::eInitializeThread);
        return CKyError::Success();
    }
    CKyError UpdateProgress(long long, long long, long long) override {
        AbortIn(ECallback::eUpdateProgress);
        return CKyError::Success();
    }
    bool IsQuitFlagSet() override {
        AbortIn(ECallback::eIsQuitFlagSet);
        return false;
    }
    CKyError SetJobPendingReason(long, const std::string &) override {
        AbortIn(ECallback::eSetJobPendingReason);
        return CKyError::Success();
    }
    CKyError ResetJobPendingReason() override {
        AbortIn(ECallback::eResetJobPendingReason);
        return CKyError::Success();
    }
    CKyError UpdateAndLogJobStatistics() override {
        AbortIn(ECallback::eUpdateAndLogJobStatistics);
        return CKyError::Success();
    }

private:
    void AbortIn(ECallback eCallback) {
        if (eCallback != m_eWhere) {
            return;
        }
        CSolrTransmitter *pTransmitter = m_pTransmitter.exchange(nullptr);
        if (pTransmitter == nullptr) {
            return;
        }
        EXPECT_FALSE(pTransmitter->Abort(m_bWait).IsError());
        m_bReturned.store(true);
    }

    const ECallback m_eWhere;
    const bool m_bWait;
    std::atomic<CSolrTransmitter *> m_pTransmitter{nullptr};
    std::atomic<bool> m_bReturned{false};
};

// Runs fnJob on a thread of its own and waits for it: a job that hangs ends the test process with
// a failure at once (nothing could end the hung thread) instead of holding the suite until its
// time-out.
void RunBounded(const std::string &strWhat, std::function<void()> fnJob) {
    std::packaged_task<void()> task(std::move(fnJob));
    std::future<void> done = task.get_future();
    std::thread thread(std::move(task));
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        fprintf(stderr, "FAILED: %s did not end within 120 s: the job hangs\n", strWhat.c_str());
        fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    thread.join();
    done.get();
}

class TransmitterCallbackJobTest : public ::testing::Test {
protected:
    TransmitterCallbackJobTest() : m_log(0) { g_bEventSent.store(false); }
    ~TransmitterCallbackJobTest() override {
        m_stub.ClearScripts();
        m_stub.ReleaseStalls();
        g_bEventSent.store(false);
    }

    idxtest::PlatformSettingsScope m_settings;
    idxtest::LogCapture m_log;
    EngineStub m_stub;
};

// The job's Abort, waiting and not, from each callback: it returns, the transmitter is aborted
// with the job's cause, every call refused from then on says 995, and each item a queueing call
// took is at the engine or in the failures list, not both. Two workers, so that the Abort on one
// worker's thread meets the other one too.
TEST_F(TransmitterCallbackJobTest, TheJobsAbortFromInsideEachCallbackReturnsAndAborts) {
    // The failure policy's waits before a retry are virtual.
    idxtest::VirtualClock clock;
    const int kItems = 24;
    for (ECallback eWhere :
         {ECallback::eInitializeThread, ECallback::eUpdateProgress, ECallback::eIsQuitFlagSet,
          ECallback::eSetJobPendingReason, ECallback::eResetJobPendingReason,
          ECallback::eUpdateAndLogJobStatistics}) {
        for (bool bWait : {true, false}) {
            const std::string strCase =
                std::string("Abort(") + (bWait ? "true" : "false") + ") in " + CallbackName(eWhere);
            SCOPED_TRACE(strCase);
            m_stub.ClearScripts();
            m_stub.ClearDocuments();
            g_bEventSent.store(false);
            if (eWhere == ECallback::eSetJobPendingReason) {
                // The engine fails its first post, which tells the job that it is down.
                m_stub.FailNext(EngineRoute::Update, 1000, 597);
            } else if (eWhere == ECallback::eResetJobPendingReason) {
                // It fails the first post, then takes the retry, which withdraws the reason.
                m_stub.FailNext(EngineRoute::Update, 1, 597);
            }
            idxtest::TempDir dir;
            auto ptrCallback = boost::make_shared<AbortingCallback>(eWhere, bWait);
            idxtest::EngineTransmitter transmitter;
            idxtest::PointOptionsAtStub(transmitter.Options(), m_stub);
            transmitter.Options().SetSubClientDir(dir.Path());
            transmitter.Options().SetMaxItemsPerTransaction(2);
            ASSERT_FALSE(transmitter.SetNumberofTransmitterThreads(2).IsError());
            ASSERT_FALSE(transmitter.SetMaxQueueSize(4).IsError());
            ASSERT_FALSE(transmitter.SetCallback(ptrCallback).IsError());
            // The quit query runs for every item queued: it is armed half-way through the job.
            if (eWhere != ECallback::eIsQuitFlagSet) {
                ptrCallback->Arm(&transmitter);
            }

            std::vector<std::string> vecAccepted;
            RunBounded(strCase, [&] {
                EXPECT_FALSE(transmitter.Start().IsError());
                for (int i = 0; i < kItems; ++i) {
                    if (eWhere == ECallback::eIsQuitFlagSet && i == kItems / 2) {
                        ptrCallback->Arm(&transmitter);
                    }
                    const std::string strFile =
                        dir.WriteFile("files/f" + std::to_string(i) + ".txt", "data");
                    const CKyError error =
                        transmitter.BuildAndAddToQueue(strFile, 1, i, false, true);
                    if (!error.IsError()) {
                        vecAccepted.push_back(strFile);
                    } else {
                        EXPECT_EQ(FXErrorUtil::GetWin32(error), 995u) << error.AsString();
                    }
                }
                // A worker's callback may come while the end of the job waits for the workers, and
                // the final report comes at its end.
                transmitter.WaitAndCommit();
                EXPECT_TRUE(idxtest::WaitUntil([&] { return ptrCallback->Returned(); }));
                const CKyError late =
                    transmitter.BuildAndAddToQueue(dir.Path(), 1, 99, false, true);
                EXPECT_EQ(FXErrorUtil::GetWin32(late), 995u) << late.AsString();
            });

            EXPECT_TRUE(ptrCallback->Returned());
            EXPECT_TRUE(transmitter.IsAborted());
            EXPECT_NE(transmitter.GetSolrFailureReason().find("the job aborted the transmitter"),
                      std::string::npos)
                << transmitter.GetSolrFailureReason();
            const std::vector<std::string> vecListed =
                idxtest::ReadLines(dir / "SolrBackupFailures.tqf");
            const std::set<std::string> setAccepted(vecAccepted.begin(), vecAccepted.end());
            for (const std::string &strListed : vecListed) {
                EXPECT_EQ(setAccepted.count(strListed), 1u) << strListed;
            }
            EXPECT_EQ(m_stub.DocumentCount() + vecListed.size(), vecAccepted.size());
            EXPECT_EQ(transmitter.GetFailedItemCount(), static_cast<int64_t>(vecListed.size()));
            m_stub.ClearScripts();
        }
    }
}

} // namespace
