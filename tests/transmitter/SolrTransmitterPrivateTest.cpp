/*
 * Unit tests for the shared state behind the Solr transmitter: its bounded item queue, its
 * refusals before start, on abort and when the quit query throws, oldest-first batch taking, and
 * the rules that decide which failure reason is kept. Most tests build a started state with
 * MakeStartedState and fill it through AddToQueue, from the test thread or from std::async tasks.
 * They drain it with idxtest::TakeQueued or CItemBatch, then check the queue length, the running
 * items-queued count and the free slots that CountFreeSlots reads from the queue's semaphore.
 * Blocked calls are told apart from finished ones by waiting on their futures with short and long
 * timeouts.
 */
#include "transmitter/SolrTransmitterPrivate.h"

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

#include "foundation/Locks.h"
#include "platform/EventThread.h"
#include "platform/testing/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestTransmitter.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::CountFreeSlots;
using idxtest::MakeTestItem;

namespace {

// A shared state with a free-slot semaphore of the given capacity, as Start leaves it, served by
// one worker (the test's threads play it).
CSolrTransmitterPrivatePtr MakeStartedState(int nCapacity) {
    // The state is built with a null first argument and configured directly, so no Start call is
    // needed.
    CSolrTransmitterPrivatePtr ptrState =
        boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_Solr);
    // The configured maximum and the semaphore capacity get the same value, so the configuration
    // and the queue agree on the limit.
    ptrState->SetUp().m_nMaxQueueSize = nCapacity;
    ptrState->Queue().Create(nCapacity);
    // One worker is declared, and the tests' own threads take items in its place.
    ptrState->Queue().SetWorkers(1);
    return ptrState;
}

// Short real wait used only to see that a blocked call has not completed.
constexpr auto kBlockedCheck = std::chrono::milliseconds(50);
// A call that must finish gets up to five seconds, far above kBlockedCheck, so only a call that
// stays blocked fails a test.
constexpr auto kCompletes = std::chrono::seconds(5);

// Waits (for real, polling every millisecond) until the predicate holds; false after kCompletes.
template <typename TPredicate> bool WaitUntil(TPredicate predicate) {
    // The deadline uses the steady clock, so changes to the wall clock cannot cut the wait short
    // or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + kCompletes;
    // The predicate is checked before the deadline, so one that already holds returns true at once
    // without sleeping.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// A state that was never started must show these defaults and already own its options, its
// item-queued event and all five timers.
TEST(SolrTransmitterPrivateTest, NewStateHoldsTheDocumentedDefaults) {
    CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
    EXPECT_FALSE(state.IfPushDataToSolrFailed());
    EXPECT_EQ(4294967295u, state.RunState().m_nCollectID);
    EXPECT_EQ(-1, state.RunState().m_llCollectOffset);
    EXPECT_EQ(15u, state.Config().m_nQueueTimeoutInMins);
    EXPECT_EQ(100, state.Config().m_nMaxQueueSize);
    EXPECT_EQ(1, state.Config().m_nTransmitterThreads);
    EXPECT_EQ(0, state.Config().m_nDisableSolrPerfThread);
    EXPECT_EQ("", state.GetSolrFailureReason());
    EXPECT_FALSE(state.Life().IsQueueCreated());
    EXPECT_FALSE(state.IsDataConfiguredFromBag());
    EXPECT_TRUE(state.m_ptrOptions);
    EXPECT_TRUE(state.GetItemQueuedEvent());
    // The state hands out the same event object the queue holds, so a wait on either one sees the
    // same sets.
    EXPECT_EQ(state.Queue().GetItemQueuedEvent(), state.GetItemQueuedEvent());
    EXPECT_TRUE(state.Timers().m_ptrCollectSecurityInfoTimer);
    EXPECT_TRUE(state.Timers().m_ptrQueueFullWaitTimer);
    EXPECT_TRUE(state.Timers().m_ptrGetQueuedItemsTimer);
    EXPECT_TRUE(state.Timers().m_ptrAdditionalPropertiesTimer);
    // Made with the state, which outlives the index-log workers that count it.
    EXPECT_TRUE(state.Timers().m_ptrGuidGenerationTimer);
    EXPECT_EQ(0, state.GetItemsQueued());
    EXPECT_EQ(0, state.GetFailedItemCount());
}

// Before the queue exists, AddToQueue must return a Win32-coded error whose text says the
// transmitter was not started, and it must count nothing.
TEST(SolrTransmitterPrivateTest, QueueingBeforeStartIsRefusedWithoutTouchingTheQueue) {
    CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
    CKyError error = state.AddToQueue(MakeTestItem("/a"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 774));
    EXPECT_NE(std::string::npos, error.AsString().find("Transmitter was not started"));
    EXPECT_EQ(0u, state.GetQueueLength());
    EXPECT_EQ(0, state.GetItemsQueued());
}

// With capacity 3 and three items queued, a fourth caller blocks. Taking the oldest item (/f0)
// lets it in, so the length goes back to 3 and four items are counted in all.
TEST(SolrTransmitterPrivateTest, CallBeyondCapacityBlocksUntilOneItemIsTaken) {
    const int nCapacity = 3;
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(nCapacity);
    for (int i = 0; i < nCapacity; ++i) {
        ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/f" + std::to_string(i))).IsError());
    }

    auto blocked = std::async(std::launch::async,
                              [&] { return ptrState->AddToQueue(MakeTestItem("/extra")); });
    // The 50 ms wait only shows the call has not finished yet, not that it never would.
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(kBlockedCheck));
    EXPECT_EQ(3u, ptrState->GetQueueLength());

    std::list<CItemPtr> lstTaken = idxtest::TakeQueued(*ptrState, 1);
    ASSERT_EQ(1u, lstTaken.size());
    EXPECT_EQ("/f0", lstTaken.front()->GetPath());

    ASSERT_EQ(std::future_status::ready, blocked.wait_for(kCompletes));
    EXPECT_FALSE(blocked.get().IsError());
    EXPECT_EQ(3u, ptrState->GetQueueLength());
    EXPECT_EQ(4, ptrState->GetItemsQueued());
}

// Once abort is set, AddToQueue must refuse at once even with no free slot, instead of waiting for
// a slot that never comes.
TEST(SolrTransmitterPrivateTest, AbortedQueueRefusesAtOnceAndCountsNothing) {
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(2);
    ptrState->m_ptrOptions->SetAborted(true);
    // Even with no free slot left, the refusal does not wait for one.
    ptrState->Queue().GetFreeSlotsForTest()->wait();
    ptrState->Queue().GetFreeSlotsForTest()->wait();

    CKyError error = ptrState->AddToQueue(MakeTestItem("/a"));
    EXPECT_TRUE(FXErrorUtil::IsWin32(error, 995));
    EXPECT_EQ(0, ptrState->GetItemsQueued());
    EXPECT_EQ(0u, ptrState->GetQueueLength());
}

TEST(SolrTransmitterPrivateTest, EveryCallerBlockedOnAFullQueueIsRefusedWhenItIsAborted) {
    // One queued item frees one slot; three callers are waiting for it.
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(1);
    ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/first")).IsError());

    std::vector<std::future<CKyError>> vecBlocked;
    for (int i = 0; i < 3; ++i) {
        vecBlocked.push_back(std::async(std::launch::async, [&, i] {
            return ptrState->AddToQueue(MakeTestItem("/blocked" + std::to_string(i)));
        }));
    }
    for (auto &blocked : vecBlocked) {
        // A 10 ms wait is enough to see that each caller is still waiting.
        EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(10)));
    }

    // Abort is set before the clear. The cleared item frees one slot, and every woken caller must
    // see the abort and refuse rather than take it, so the queue ends empty and only /first is
    // counted.
    ptrState->m_ptrOptions->SetAborted(true);
    ASSERT_FALSE(ptrState->ClearQueuedItems().IsError());

    for (auto &blocked : vecBlocked) {
        ASSERT_EQ(std::future_status::ready, blocked.wait_for(kCompletes));
        EXPECT_TRUE(FXErrorUtil::IsWin32(blocked.get(), 995));
    }
    EXPECT_EQ(0u, ptrState->GetQueueLength());
    EXPECT_EQ(1, ptrState->GetItemsQueued());
}

namespace {

// A job callback whose quit query throws on its nth call (counted from 1) and answers "go on"
// otherwise.
class ThrowingQuitQuery : public CSolrTransmitterCallback {
public:
    explicit ThrowingQuitQuery(int nThrowOnCall) : m_nThrowOnCall(nThrowOnCall) {}
    // The counter is raised before the compare, so with nThrowOnCall 1 the very first query
    // throws. It is atomic because the queries come from async tasks.
    bool IsQuitFlagSet() override {
        if (++m_nCalls == m_nThrowOnCall) {
            throw std::runtime_error("quit query lost its connection");
        }
        return false;
    }

private:
    const int m_nThrowOnCall;
    std::atomic<int> m_nCalls{0};
};

} // namespace

TEST(SolrTransmitterPrivateTest, AnAbortTestThatThrowsIsAnErrorAndLeavesNoSlotTaken) {
    // The queue asks the job's quit query (through the abort test) before it waits for a slot,
    // and again after a wait: the job may have quit meanwhile.
    struct Case {
        const char *szName;
        bool bWaits;
        int nThrowOnCall;
    };
    // The after-the-wait case throws on call 3. /first asks once, and the refused call asks a
    // second time before it waits. Its third query, made after it wakes, is the one that throws.
    for (const Case &c : {Case{"before the wait", false, 1}, Case{"after the wait", true, 3}}) {
        SCOPED_TRACE(c.szName);
        CSolrTransmitterPrivatePtr ptrState = MakeStartedState(1);
        ptrState->m_ptrOptions->SetCallback(boost::make_shared<ThrowingQuitQuery>(c.nThrowOnCall));
        // The test keeps a reference to the semaphore so it can count free slots and, if needed,
        // release one.
        TqSemaphore &slots = *ptrState->Queue().GetFreeSlotsForTest();
        if (c.bWaits) {
            // The first item takes the only slot (the query's first call), so the next call asks
            // (its second) and waits until the first is taken.
            ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/first")).IsError());
        }

        auto refused = std::async(std::launch::async,
                                  [&] { return ptrState->AddToQueue(MakeTestItem("/refused")); });
        if (c.bWaits) {
            // The test waits until the refused call really sits on the semaphore, so taking /first
            // afterwards tests the query made after the wait, not the one before it.
            EXPECT_TRUE(WaitUntil([&] { return slots.GetWaitersForTest() == 1; }))
                << "the second call did not wait for the slot";
            // Taking /first through a batch and marking it sent frees its slot and wakes the
            // waiting call.
            CItemBatch batch(*ptrState);
            batch.TakeFromQueue(1);
            batch.SentAll();
        }
        CKyError error;
        // The quit query's exception must come back as an error value (1359, carrying the thrown
        // text), not escape through the future.
        EXPECT_NO_THROW(error = refused.get());
        EXPECT_TRUE(FXErrorUtil::IsWin32(error, 1359));
        EXPECT_NE(std::string::npos, error.AsString().find("quit query lost its connection"));
        EXPECT_EQ(0u, ptrState->GetQueueLength());
        // Only /first counts, in the waiting case; the refused item is never counted.
        EXPECT_EQ(c.bWaits ? 1 : 0, ptrState->GetItemsQueued());

        // The only slot is free again: the next item goes in without waiting.
        EXPECT_EQ(1, CountFreeSlots(slots));
        auto next = std::async(std::launch::async,
                               [&] { return ptrState->AddToQueue(MakeTestItem("/next")); });
        // If /next blocks, releasing one slot lets its task end, so next.get() and the future's
        // destructor cannot hang the test.
        if (next.wait_for(kCompletes) != std::future_status::ready) {
            slots.release(1); // let the blocked call end
            ADD_FAILURE() << "the queue lost its only slot";
        }
        EXPECT_FALSE(next.get().IsError());
        EXPECT_EQ(1u, ptrState->GetQueueLength());
    }
}

TEST(SolrTransmitterPrivateTest, ABatchTakesAtMostTheLimitOldestFirst) {
    struct Case {
        int nMaxItems;
        size_t nExpectedTaken;
    };
    // Limits 0 and -4 take nothing, 2 takes the two oldest, 5 takes all, and 50 is capped by the
    // five items queued.
    const Case cases[] = {{0, 0}, {-4, 0}, {2, 2}, {5, 5}, {50, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nMaxItems);
        CSolrTransmitterPrivatePtr ptrState = MakeStartedState(5);
        for (int i = 0; i < 5; ++i) {
            ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/i" + std::to_string(i))).IsError());
        }
        // Precondition: all five slots are taken before the batch.
        ASSERT_EQ(0, CountFreeSlots(*ptrState->Queue().GetFreeSlotsForTest()));

        std::list<CItemPtr> lstTaken = idxtest::TakeQueued(*ptrState, c.nMaxItems);

        ASSERT_EQ(c.nExpectedTaken, lstTaken.size());
        int nIndex = 0;
        for (const CItemPtr &ptrItem : lstTaken) {
            EXPECT_EQ("/i" + std::to_string(nIndex++), ptrItem->GetPath());
        }
        EXPECT_EQ(5u - c.nExpectedTaken, ptrState->GetQueueLength());
        // Each taken item gives back exactly one slot. For example, limit 2 leaves 3 queued and 2
        // slots free.
        EXPECT_EQ(static_cast<int>(c.nExpectedTaken),
                  CountFreeSlots(*ptrState->Queue().GetFreeSlotsForTest()));
    }
}

// Taking 10 from an empty queue of capacity 4 returns nothing and leaves exactly 4 slots free, so
// no slot is released for an item that was not taken.
TEST(SolrTransmitterPrivateTest, ABatchTakingFromAnEmptyQueueStaysEmpty) {
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(4);
    EXPECT_TRUE(idxtest::TakeQueued(*ptrState, 10).empty());
    EXPECT_EQ(4, CountFreeSlots(*ptrState->Queue().GetFreeSlotsForTest()));
}

// Capacities stay at 10 for 0, 1 and 7 items. After the clear, exactly 10 slots must be free, so
// any over-release would show, while the items-queued total is not lowered.
TEST(SolrTransmitterPrivateTest, ClearQueuedItemsGivesBackExactlyOneSlotPerItem) {
    for (int nQueued : {0, 1, 7}) {
        SCOPED_TRACE(nQueued);
        CSolrTransmitterPrivatePtr ptrState = MakeStartedState(10);
        for (int i = 0; i < nQueued; ++i) {
            ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/c")).IsError());
        }
        ASSERT_FALSE(ptrState->ClearQueuedItems().IsError());
        EXPECT_EQ(0u, ptrState->GetQueueLength());
        EXPECT_EQ(10, CountFreeSlots(*ptrState->Queue().GetFreeSlotsForTest()));
        EXPECT_EQ(nQueued, ptrState->GetItemsQueued());
    }
}

TEST(SolrTransmitterPrivateTest, EveryAppendSetsTheItemQueuedEventAndLogsTheLength) {
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(10);
    boost::shared_ptr<FXEvent> ptrEvent = ptrState->GetItemQueuedEvent();
    // This thread has seen nothing yet: a first wait would see earlier sets too, so take them.
    ptrEvent->WaitForSet(0);

    // The log is captured at level 7, and each append must log the queue length it leaves behind.
    idxtest::LogCapture capture(7);
    ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/x")).IsError());
    // A zero result means a set was seen since this thread's last wait. The second wait at once is
    // nonzero because nothing was set in between.
    EXPECT_EQ(0u, ptrEvent->WaitForSet(0));
    EXPECT_NE(0u, ptrEvent->WaitForSet(0));
    ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/y")).IsError());
    EXPECT_EQ(1u, capture.CountAtLevel("1 items in queue", 7));
    EXPECT_EQ(1u, capture.CountAtLevel("2 items in queue", 7));
}

// Each AddToQueue adds one sample to the queue-full wait timer even when no wait happened, and
// each TakeQueued adds one to the get timer.
TEST(SolrTransmitterPrivateTest, QueueTimersGainOneSamplePerCall) {
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(3);
    ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/a")).IsError());
    ASSERT_FALSE(ptrState->AddToQueue(MakeTestItem("/b")).IsError());
    EXPECT_EQ(2u, ptrState->Timers().m_ptrQueueFullWaitTimer->GetTotalSamples());
    idxtest::TakeQueued(*ptrState, 1);
    idxtest::TakeQueued(*ptrState, 1);
    EXPECT_EQ(2u, ptrState->Timers().m_ptrGetQueuedItemsTimer->GetTotalSamples());
}

// The second set replaces the first, and a text with percent signs comes back unchanged, so the
// reason is never used as a format.
TEST(SolrTransmitterPrivateTest, FailureReasonIsReplacedAndKeptVerbatim) {
    CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
    state.SetSolrFailureReason("first");
    state.SetSolrFailureReason("100% failed %s %n");
    EXPECT_EQ("100% failed %s %n", state.GetSolrFailureReason());
}

// The first failure is what the job is told: a later failed request (the folder statistics' 404
// after a batch's 400) and a worker's abort that follows do not hide it.
TEST(SolrTransmitterPrivateTest, TheFirstFailuresReasonStandsWhateverFailsAfterIt) {
    // Each step picks one of three setters, and szAfter is the reason expected right after that
    // step.
    enum ESetter { eFailedRequest, eAbort, eOther };
    struct Step {
        ESetter eSetter;
        const char *szReason;
        const char *szAfter;
    };
    const struct {
        const char *szName;
        std::vector<Step> vecSteps;
    } cases[] = {
        {"the first failed request is named",
         {{eFailedRequest, "400", "400"}, {eFailedRequest, "404", "400"}}},
        {"a worker's abort does not replace a failed request's reason",
         {{eFailedRequest, "404", "404"},
          {eAbort, "disk full", "404"},
          {eFailedRequest, "500", "404"}}},
        {"a worker's abort first stays, and a later request does not replace it",
         {{eAbort, "disk full", "disk full"},
          {eFailedRequest, "500", "disk full"},
          {eAbort, "later abort", "disk full"}}},
        {"a reason given otherwise stays",
         {{eOther, "no failures file", "no failures file"},
          {eFailedRequest, "404", "no failures file"},
          {eAbort, "disk full", "no failures file"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
        for (const Step &step : c.vecSteps) {
            if (step.eSetter == eFailedRequest) {
                state.NoteFailedRequest(step.szReason);
            } else if (step.eSetter == eAbort) {
                state.SetAbortReason(step.szReason);
            } else {
                state.SetSolrFailureReason(step.szReason);
            }
            EXPECT_EQ(step.szAfter, state.GetSolrFailureReason());
        }
    }
}

// Without a failure reason, the job is told why the first items failed, not the last.
TEST(SolrTransmitterPrivateTest, TheJobIsToldWhyTheFirstItemsFailed) {
    CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
    state.m_ptrOptions->SetDisableFailureLogging(true);
    state.RecordItemsAsFailed({"/a"}, "the engine refused them");
    state.RecordItemsAsFailed({"/b"}, "the transmitter stopped before they were sent");
    EXPECT_TRUE(state.IfPushDataToSolrFailed());
    // The explicit failure reason stays empty, while the job's reason comes from the first
    // RecordItemsAsFailed call, not the later one.
    EXPECT_EQ("", state.GetSolrFailureReason());
    EXPECT_EQ("the engine refused them", state.GetFailureReasonForJob());
}

TEST(SolrTransmitterPrivateTest, PushFailedFlagAndCallbackAccessors) {
    CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
    state.SetPushDataToSolrFailed(true);
    EXPECT_TRUE(state.IfPushDataToSolrFailed());

    // A state with no callback set in its options hands back an empty pointer.
    EXPECT_FALSE(state.GetCallback());
    CSolrTransmitterCallbackPtr ptrCallback = boost::make_shared<CSolrTransmitterCallback>();
    state.m_ptrOptions->SetCallback(ptrCallback);
    EXPECT_EQ(ptrCallback, state.GetCallback());
}

// Three producers add 200 items each, 600 in all, through a queue of capacity 4 that two consumers
// drain, taking up to 2 items at a time.
TEST(SolrTransmitterPrivateTest, ConcurrentProducersAndConsumersLoseNothing) {
    CSolrTransmitterPrivatePtr ptrState = MakeStartedState(4);
    const int nProducers = 3;
    const int nPerProducer = 200;
    std::atomic<int> nTaken{0};
    std::atomic<bool> bDone{false};

    std::vector<std::thread> vecConsumers;
    for (int c = 0; c < 2; ++c) {
        vecConsumers.emplace_back([&] {
            // Consumers keep going after bDone until the queue is empty, so items added just
            // before bDone is set are still taken. bDone is set only after all producers have
            // joined.
            while (!bDone.load() || ptrState->GetQueueLength() > 0) {
                const std::list<CItemPtr> lstItems = idxtest::TakeQueued(*ptrState, 2);
                nTaken += static_cast<int>(lstItems.size());
                if (lstItems.empty()) {
                    // On an empty take the consumer yields, so it does not starve producers of the
                    // CPU while it spins.
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<std::thread> vecProducers;
    for (int p = 0; p < nProducers; ++p) {
        vecProducers.emplace_back([&] {
            for (int i = 0; i < nPerProducer; ++i) {
                EXPECT_FALSE(ptrState->AddToQueue(MakeTestItem("/p")).IsError());
            }
        });
    }
    for (auto &producer : vecProducers) {
        producer.join();
    }
    bDone = true;
    for (auto &consumer : vecConsumers) {
        consumer.join();
    }
    EXPECT_EQ(nProducers * nPerProducer, nTaken.load());
    EXPECT_EQ(nProducers * nPerProducer, ptrState->GetItemsQueued());
    // All 4 slots are free at the end: every add took one slot, and every take gave one back.
    EXPECT_EQ(4, CountFreeSlots(*ptrState->Queue().GetFreeSlotsForTest()));
}

// Whoever sets the push-failed flag gives its reason with it: a reader that comes while the flag
// is being set (the hook holds the writer right after the flag, for a moment in which the reader
// may read) sees the flag only with its reason, whichever way the flag comes.
TEST(SolrTransmitterPrivateTest, AReaderNeverSeesThePushFailedFlagWithoutItsReason) {
    struct Case {
        const char *szName;
        std::function<void(CSolrTransmitterPrivate &, const idxtest::TempDir &)> fnFail;
    };
    const Case cases[] = {
        {"items recorded as failed",
         [](CSolrTransmitterPrivate &state, const idxtest::TempDir &dir) {
             // In the scan phase the failures file is opened in the temp directory before an item
             // is recorded as failed.
             state.m_ptrOptions->SetSubClientDir(dir.Path());
             state.m_ptrOptions->SetScanPhase(true);
             EXPECT_FALSE(state.OpenSolrFailuresFile().IsError());
             state.RecordItemsAsFailed({"/refused"}, "refused");
         }},
        {"a request failed for good",
         [](CSolrTransmitterPrivate &state, const idxtest::TempDir &) {
             state.NoteFailedRequest("the update request failed");
         }},
        {"a failures list that cannot be kept",
         [](CSolrTransmitterPrivate &state, const idxtest::TempDir &) {
             // No failures file was opened, so adding to the list fails, and that failure must
             // also set both the flag and its reason.
             EXPECT_TRUE(state.AddItemToSolrFailures({"/never"}).IsError());
         }},
        {"earlier failures found when the list is opened",
         [](CSolrTransmitterPrivate &state, const idxtest::TempDir &dir) {
             // A failures file with one entry exists before it is opened outside the scan phase.
             dir.WriteFile("SolrBackupFailures.tqf", "/b/1\n");
             state.m_ptrOptions->SetSubClientDir(dir.Path());
             state.m_ptrOptions->SetScanPhase(false);
             EXPECT_FALSE(state.OpenSolrFailuresFile().IsError());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        idxtest::TempDir dir;
        CSolrTransmitterPrivate state(nullptr, eIDX_Transmitter_Solr);
        std::mutex mutex;
        std::condition_variable changed;
        bool bGo = false;
        bool bRead = false;
        bool bFlag = false;
        std::string strReason;
        int nHookCalls = 0;
        // The reader waits for bGo, then reads the flag and the reason without the test mutex, so
        // it can run while the writer is still inside the hook.
        std::thread reader([&] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return bGo; });
            }
            const bool bFlagRead = state.IfPushDataToSolrFailed();
            const std::string strReasonRead = state.GetFailureReasonForJob();
            std::lock_guard<std::mutex> lock(mutex);
            bFlag = bFlagRead;
            strReason = strReasonRead;
            bRead = true;
            changed.notify_all();
        });
        state.SetFlagSetHookForTest([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // Only the first hook call opens the reader's moment; any later call returns at once.
            if (nHookCalls++ != 0) {
                return;
            }
            bGo = true;
            changed.notify_all();
            // The reader's moment: it reads now unless the writer's lock keeps it out until the
            // reason is set as well.
            changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return bRead; });
        });
        c.fnFail(state, dir);
        // The hook is removed and bGo is set again in case the hook never ran, so the reader
        // cannot wait forever and join returns.
        state.SetFlagSetHookForTest(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            bGo = true;
        }
        changed.notify_all();
        reader.join();

        // The hook must have run at least once, or the race window was never opened and the check
        // proves nothing.
        EXPECT_GE(nHookCalls, 1);
        EXPECT_TRUE(bFlag);
        EXPECT_FALSE(strReason.empty());
        EXPECT_TRUE(state.IfPushDataToSolrFailed());
    }
}
