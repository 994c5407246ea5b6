// The append of the item queue (CSolrItemQueue::Add), through the transmitter's AddToQueue: the
// slot it takes goes back when the append itself fails, a caller whose wait for a slot ends
// without one gives none back, and a caller that appends while the job's Abort removes what is
// queued is refused rather than left behind the removal. Each race is opened with the queue's and
// the failures list's test hooks, and held there on conditions, never on time.
#include "transmitter/SolrItemQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/AllocationFaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "tests/support/Waits.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::CountFreeSlots;
using idxtest::Gate;
using idxtest::MakeTestItem;
using idxtest::TempDir;
using idxtest::TestSolrTransmitter;
using idxtest::TestTransmitterThread;
using idxtest::WaitUntil;

namespace {

// Bounds the wait for a caller or an Abort that the test has released; only a broken append
// takes that long.
constexpr std::chrono::seconds kReturns(60);

bool HasText(const CKyError &error, const std::string &strText) {
    return error.AsString().find(strText) != std::string::npos;
}

// A worker on the test worker's loop whose batch work first waits at a gate, when one is given,
// and whose report of its counters first runs a step of the test, when one is given: Stop asks
// for that report once every worker has ended and before it lists what is still queued.
class HeldWorker : public TestTransmitterThread {
public:
    HeldWorker(CSolrTransmitterPrivatePtr ptrState, std::shared_ptr<Gate> ptrBatchGate,
               std::function<void()> fnAtCounters)
        : TestTransmitterThread(ptrState, ptrState->m_ptrOptions),
          m_ptrBatchGate(std::move(ptrBatchGate)), m_fnAtCounters(std::move(fnAtCounters)) {}
    ~HeldWorker() override { StopBeforeDestruction(); }

    CKyError ProcessBatch(CItemBatch &batch) override {
        if (m_ptrBatchGate) {
            EXPECT_TRUE(m_ptrBatchGate->Pass());
        }
        return TestTransmitterThread::ProcessBatch(batch);
    }
    CKyError LogPerformanceCounters() override {
        if (m_fnAtCounters) {
            m_fnAtCounters();
        }
        return CKyError::Success();
    }

private:
    const std::shared_ptr<Gate> m_ptrBatchGate;
    const std::function<void()> m_fnAtCounters;
};

typedef boost::shared_ptr<HeldWorker> HeldWorkerPtr;

// Runs a step once: at Run, or when the scope ends.
class CAtScopeEnd {
public:
    explicit CAtScopeEnd(std::function<void()> fnStep) : m_fnStep(std::move(fnStep)) {}
    ~CAtScopeEnd() { Run(); }
    CAtScopeEnd(const CAtScopeEnd &) = delete;
    CAtScopeEnd &operator=(const CAtScopeEnd &) = delete;

    void Run() {
        if (m_fnStep) {
            std::function<void()> fnStep = std::move(m_fnStep);
            m_fnStep = nullptr;
            fnStep();
        }
    }

private:
    std::function<void()> m_fnStep;
};

class HeldTransmitter : public TestSolrTransmitter {
public:
    IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj() override {
        HeldWorkerPtr ptrWorker = boost::make_shared<HeldWorker>(m_ptrSolrTransmitterPrivate,
                                                                 m_ptrBatchGate, m_fnAtCounters);
        std::lock_guard<std::mutex> guard(m_lock);
        m_vecMade.push_back(ptrWorker);
        return ptrWorker;
    }
    // The workers made so far.
    std::vector<HeldWorkerPtr> Made() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_vecMade;
    }

    // Set before Start: what the workers made are given.
    std::shared_ptr<Gate> m_ptrBatchGate;
    std::function<void()> m_fnAtCounters;

private:
    std::mutex m_lock;
    std::vector<HeldWorkerPtr> m_vecMade;
};

class SolrItemQueueAppendTest : public ::testing::Test {
protected:
    std::unique_ptr<HeldTransmitter> MakeTransmitter(int nWorkers, int nQueueSize) {
        auto ptrTransmitter = std::make_unique<HeldTransmitter>();
        ptrTransmitter->State().m_ptrOptions->SetSubClientDir(m_dir.Path());
        EXPECT_FALSE(ptrTransmitter->SetNumberofTransmitterThreads(nWorkers).IsError());
        EXPECT_FALSE(ptrTransmitter->SetMaxQueueSize(nQueueSize).IsError());
        return ptrTransmitter;
    }

    TempDir m_dir;
};

} // namespace

// An append that cannot allocate (the list node or the queueing time of its item) is refused
// with 14 and queues nothing, and gives back the slot it took: with no worker to free a slot, a
// queue of one that lost it would refuse the next call with 1359 at once.
TEST_F(SolrItemQueueAppendTest, AnAppendThatRunsOutOfMemoryGivesItsSlotBack) {
    if (!idxtest::AllocationFaultsWork()) {
        GTEST_SKIP() << "this build's sanitizer runtime owns operator new: no allocation can be "
                        "made to fail on request";
    }
    auto ptrTransmitter = MakeTransmitter(0, 1);
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    CSolrTransmitterPrivate &state = ptrTransmitter->State();

    CItemPtr ptrItem = MakeTestItem("/no-memory");
    CKyError refused;
    bool bFired = false;
    {
        idxtest::CFailingAllocation fault;
        refused = ptrTransmitter->AddToQueue(ptrItem);
        bFired = fault.Fired();
    }
    ASSERT_TRUE(bFired) << "the call allocated nothing: " << refused.AsString();
    EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 14)) << refused.AsString();
    EXPECT_EQ(0u, state.GetQueueLength());
    EXPECT_EQ(0, state.GetItemsQueued());
    EXPECT_EQ(1, CountFreeSlots(*state.Queue().GetFreeSlotsForTest()));

    const CKyError accepted = ptrTransmitter->AddToQueue(MakeTestItem("/next"));
    EXPECT_FALSE(accepted.IsError()) << accepted.AsString();
    EXPECT_EQ(1u, state.GetQueueLength());
    EXPECT_EQ(1, state.GetItemsQueued());
    EXPECT_EQ(0, CountFreeSlots(*state.Queue().GetFreeSlotsForTest()));
}

// Three callers blocked on a full queue of two, whose only worker takes nothing, are woken by the
// Stop that ends it and refused with 1359, without a slot: none of them gives one back. Seen at
// Stop's report of the counters (the worker has ended, every caller has returned, nothing is
// listed yet): two queued, no slot free. After the Stop (which lists the two): two slots free,
// and the stopped queue takes two items and refuses the third at once, never holding more.
TEST_F(SolrItemQueueAppendTest, CallersWokenWithoutASlotGiveNoneBack) {
    // Before the transmitter, whose end runs the step below as well when the test stops early.
    std::atomic<int> nReturned{0};
    bool bAllReturned = false;
    int nFreeAtCounters = -1;
    size_t nQueuedAtCounters = 0;
    auto ptrTransmitter = MakeTransmitter(1, 2);
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    ptrTransmitter->m_fnAtCounters = [&, pState = &state] {
        bAllReturned = WaitUntil([&] { return nReturned.load() == 3; });
        nFreeAtCounters = CountFreeSlots(*pState->Queue().GetFreeSlotsForTest());
        nQueuedAtCounters = pState->GetQueueLength();
    };
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    ASSERT_EQ(1u, ptrTransmitter->Made().size());
    ptrTransmitter->Made()[0]->SetPaused(true);
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/queued0")).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/queued1")).IsError());

    std::vector<std::future<CKyError>> vecBlocked;
    for (int i = 0; i < 3; ++i) {
        vecBlocked.push_back(std::async(std::launch::async, [&, i] {
            const CKyError error =
                ptrTransmitter->AddToQueue(MakeTestItem("/blocked" + std::to_string(i)));
            ++nReturned;
            return error;
        }));
    }
    // Whatever this finds, the Stop below wakes the callers.
    EXPECT_TRUE(WaitUntil([&] {
        return state.Queue().GetFreeSlotsForTest()->GetWaitersForTest() == 3;
    })) << "the callers did not all wait for a slot";

    EXPECT_FALSE(ptrTransmitter->Stop().IsError());
    for (std::future<CKyError> &blocked : vecBlocked) {
        ASSERT_EQ(std::future_status::ready, blocked.wait_for(kReturns));
        const CKyError refused = blocked.get();
        EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 1359)) << refused.AsString();
    }
    EXPECT_TRUE(bAllReturned) << "a caller was still blocked once the worker had ended";
    EXPECT_EQ(0, nFreeAtCounters);
    EXPECT_EQ(2u, nQueuedAtCounters);

    EXPECT_EQ(0u, state.GetQueueLength());
    EXPECT_EQ(2, ptrTransmitter->GetFailedItemCount());
    EXPECT_EQ(2, CountFreeSlots(*state.Queue().GetFreeSlotsForTest()));
    EXPECT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/after0")).IsError());
    EXPECT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/after1")).IsError());
    const CKyError full = ptrTransmitter->AddToQueue(MakeTestItem("/after2"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(full, 1359)) << full.AsString();
    EXPECT_EQ(2u, state.GetQueueLength());
}

// A caller given a slot after its wait, whose append comes after the job's Abort has removed
// what was queued, is refused with 995 (the abort flag is set before the removal, and the append
// tests it under the staging lock); appended behind the removal, its item would wait in a queue
// that no worker serves until the end of the job listed it. The slot comes from the test's own
// take, not from the removal, and the worker is held in its batch, so it is still live when the
// caller decides. The caller decides while the Abort is held at the list of what it removed, and
// the Abort goes on once the caller has returned. Every item ends taken, listed or refused.
TEST_F(SolrItemQueueAppendTest, AnAppendThatRacesTheAbortsRemovalIsRefused) {
    auto ptrTransmitter = MakeTransmitter(1, 2);
    ptrTransmitter->m_ptrBatchGate = std::make_shared<Gate>();
    ASSERT_FALSE(ptrTransmitter->Start().IsError());
    CSolrTransmitterPrivate &state = ptrTransmitter->State();
    CSolrItemQueue &queue = state.Queue();
    ASSERT_EQ(1u, ptrTransmitter->Made().size());
    HeldWorkerPtr ptrWorker = ptrTransmitter->Made()[0];

    // The worker holds /x in its batch; /y and /w fill the queue again.
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/x")).IsError());
    ASSERT_TRUE(ptrTransmitter->m_ptrBatchGate->WaitForWaiter());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/y")).IsError());
    ASSERT_FALSE(ptrTransmitter->AddToQueue(MakeTestItem("/w")).IsError());

    std::atomic<bool> bListed{false};
    std::atomic<bool> bCallerReturned{false};
    std::atomic<bool> bAbortReturned{false};
    // However the test ends: the hooks, which refer to the flags above, end before them, and the
    // worker's batch goes on.
    CAtScopeEnd end([&] {
        queue.SetSlotWaitEndedHookForTest(nullptr);
        state.SetCountRaisedHookForTest(nullptr);
        ptrTransmitter->m_ptrBatchGate->Open();
    });
    std::future<CKyError> aborting;
    state.SetCountRaisedHookForTest([&] {
        bListed.store(true);
        EXPECT_TRUE(WaitUntil([&] { return bCallerReturned.load(); }));
    });
    queue.SetSlotWaitEndedHookForTest([&](bool bTaken) {
        if (!bTaken) {
            return;
        }
        aborting = std::async(std::launch::async, [&] {
            const CKyError error = ptrTransmitter->Abort(false);
            bAbortReturned.store(true);
            return error;
        });
        EXPECT_TRUE(WaitUntil([&] { return bListed.load() || bAbortReturned.load(); }));
    });
    auto blocked = std::async(std::launch::async, [&] {
        const CKyError error = ptrTransmitter->AddToQueue(MakeTestItem("/z"));
        bCallerReturned.store(true);
        return error;
    });
    EXPECT_TRUE(WaitUntil([&] { return queue.GetFreeSlotsForTest()->GetWaitersForTest() == 1; }))
        << "the caller did not wait for a slot";

    // Taken as a worker takes it: its slot goes to the caller.
    const std::list<CItemPtr> lstTaken = idxtest::TakeQueued(state, 1);
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(kReturns));
    const CKyError refused = blocked.get();
    const size_t nQueuedAfterCaller = state.GetQueueLength();
    ASSERT_TRUE(aborting.valid()) << "the caller was not given a slot after its wait";
    ASSERT_EQ(std::future_status::ready, aborting.wait_for(kReturns));
    EXPECT_FALSE(aborting.get().IsError());
    end.Run();

    ASSERT_EQ(1u, lstTaken.size());
    EXPECT_EQ("/y", lstTaken.front()->GetPath());
    EXPECT_TRUE(bListed.load()) << "the Abort removed nothing";
    EXPECT_TRUE(FXErrorUtil::IsWin32(refused, 995)) << refused.AsString();
    EXPECT_TRUE(HasText(refused, "the job aborted the transmitter")) << refused.AsString();
    EXPECT_EQ(0u, nQueuedAfterCaller);

    // Stop joins the worker: what it took is final.
    EXPECT_FALSE(ptrTransmitter->Stop().IsError());
    ASSERT_EQ(1u, ptrWorker->TakenItems().size());
    EXPECT_EQ("/x", ptrWorker->TakenItems().front()->GetPath());
    EXPECT_EQ(1, ptrTransmitter->GetFailedItemCount());
    // A transmitter is in the scan phase unless its options say otherwise.
    EXPECT_EQ("/w\n", idxtest::ReadWholeFile(m_dir / "SolrScanFailures.tqf"));
    // /x and /y taken, /w listed, /z refused: each of the four once.
    EXPECT_EQ(4, static_cast<int64_t>(ptrWorker->TakenItems().size() + lstTaken.size()) +
                     ptrTransmitter->GetFailedItemCount() + (refused.IsError() ? 1 : 0));
}
