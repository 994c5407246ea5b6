// The item queue's batches: which appends wake a worker, what a worker may take (a full batch,
// a partial batch once it has lingered or been flushed, never more than its limit), what the
// linger wait tells a worker, and the end-of-job wait's wake-ups. Where a partial batch must be
// seen held back, the linger is made an hour long, so that no assertion depends on how fast the
// machine runs.
#include "transmitter/SolrItemQueue.h"

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "platform/EventThread.h"
#include "platform/testing/VirtualClock.h"
#include "tests/support/TestTransmitter.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

using idxtest::CountFreeSlots;
using idxtest::MakeTestItem;

namespace {

constexpr uint32_t kHourMs = 3600u * 1000u;

// Waits (for real, polling every millisecond) until the predicate holds; false after 5 s.
template <typename TPredicate> bool WaitUntil(TPredicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class SolrItemQueueTest : public ::testing::Test {
protected:
    // A queue of the given capacity whose batches hold nBatch items.
    void Make(int nCapacity, int nBatch, uint32_t nLingerMs = kHourMs) {
        // The transmitter's own queue: items leave it only into a batch, which needs the state.
        m_ptrState = boost::make_shared<CSolrTransmitterPrivate>(nullptr, eIDX_Transmitter_Solr);
        m_ptrQueue = &m_ptrState->Queue();
        ASSERT_FALSE(m_ptrQueue->Create(nCapacity).IsError());
        // Served by workers of that batch size (this thread plays them).
        m_ptrQueue->SetBatchSize(nBatch);
        m_ptrQueue->SetWorkers(1);
        m_ptrQueue->SetLingerForTest(nLingerMs);
        // This thread has not looked at the event yet; it starts from here.
        m_ptrQueue->GetItemQueuedEvent()->WaitForSet(0);
    }

    void AddItems(int nFirst, int nCount) {
        for (int i = nFirst; i < nFirst + nCount; ++i) {
            ASSERT_FALSE(m_ptrQueue->Add(MakeTestItem("/b/" + std::to_string(i))).IsError());
        }
    }

    // Takes a ready batch as a worker does (or, bReadyOnly false, the oldest items whether
    // ready or not), settles its items as sent and answers their paths.
    std::vector<std::string> TakeBatch(int nMaxItems, bool bReadyOnly = true) {
        CItemBatch batch(*m_ptrState);
        if (bReadyOnly) {
            batch.TakeBatchFromQueue(nMaxItems);
        } else {
            batch.TakeFromQueue(nMaxItems);
        }
        std::vector<std::string> vecPaths;
        for (const CItemPtr &ptrItem : batch.GetItems()) {
            vecPaths.push_back(ptrItem->GetPath());
        }
        batch.SentAll();
        return vecPaths;
    }

    static std::vector<std::string> Paths(int nFirst, int nCount) {
        std::vector<std::string> vecPaths;
        for (int i = nFirst; i < nFirst + nCount; ++i) {
            vecPaths.push_back("/b/" + std::to_string(i));
        }
        return vecPaths;
    }

    // True when the item-queued event was set since this thread last looked.
    bool EventWasSet() { return m_ptrQueue->GetItemQueuedEvent()->WaitForSet(0) == 0; }

    CSolrTransmitterPrivatePtr m_ptrState;
    CSolrItemQueue *m_ptrQueue = nullptr;
};

} // namespace

// Rule 2 of the queue's liveness: the items behind a batch are never left to the request of the
// worker that took it. A take that leaves items queued wakes a worker for them, whether they are
// published (a second batch) or still staged (the append that staged them found a full batch
// published and woke nobody), unless a worker watches the linger.
TEST_F(SolrItemQueueTest, ATakeThatLeavesItemsWakesAWorkerUnlessOneWatches) {
    Make(100, 5);
    AddItems(0, 5);
    EXPECT_TRUE(EventWasSet());
    // Behind a published full batch: staged, no wake.
    AddItems(5, 1);
    EXPECT_FALSE(EventWasSet());
    EXPECT_EQ(Paths(0, 5), TakeBatch(5));
    EXPECT_TRUE(EventWasSet());
    // A take that leaves the queue empty wakes nobody.
    m_ptrQueue->Flush();
    EventWasSet();
    EXPECT_EQ(Paths(5, 1), TakeBatch(5));
    EXPECT_FALSE(EventWasSet());

    // Two full batches: the take of the first leaves the second published.
    AddItems(6, 10);
    EventWasSet();
    EXPECT_EQ(Paths(6, 5), TakeBatch(5));
    EXPECT_TRUE(EventWasSet());
    EXPECT_EQ(Paths(11, 5), TakeBatch(5));
    EXPECT_FALSE(EventWasSet());

    // While a worker watches the linger, what a take leaves is the watcher's.
    AddItems(16, 1);
    CSolrItemQueue::CLingerWatch watch(*m_ptrQueue);
    EXPECT_GT(watch.LeftMs(5), 0u);
    AddItems(17, 5);
    EventWasSet();
    EXPECT_EQ(Paths(16, 5), TakeBatch(5));
    EXPECT_FALSE(EventWasSet());
}

TEST_F(SolrItemQueueTest, AWorkerIsWokenByTheFirstItemAndByEachFullBatchOnly) {
    Make(100, 5);
    std::vector<bool> vecWoken;
    for (int i = 0; i < 11; ++i) {
        AddItems(i, 1);
        vecWoken.push_back(EventWasSet());
    }
    // Lengths 1, 5 and 10.
    const std::vector<bool> vecExpected = {true,  false, false, false, true, false,
                                           false, false, false, true,  false};
    EXPECT_EQ(vecExpected, vecWoken);
}

TEST_F(SolrItemQueueTest, WhileAWorkerWatchesTheLingerOnlyASecondFullBatchWakesAnother) {
    Make(100, 5);
    {
        CSolrItemQueue::CLingerWatch watch(*m_ptrQueue);
        // Nothing queued: nothing to watch.
        EXPECT_EQ(TQ_INFINITE, watch.LeftMs(5));
        EXPECT_FALSE(watch.IsWatching());

        AddItems(0, 2);
        EXPECT_TRUE(EventWasSet());
        EXPECT_GT(watch.LeftMs(5), 0u);
        EXPECT_TRUE(watch.IsWatching());
        EXPECT_EQ(1, m_ptrQueue->GetLingerWatchersForTest());
        // Asking again while the batch is still partial keeps one watch, not two.
        watch.LeftMs(5);
        EXPECT_EQ(1, m_ptrQueue->GetLingerWatchersForTest());

        // Another worker takes the queued items; the next item starts an empty queue and wakes a
        // worker as always, but the full batch it starts wakes nobody: the watcher's wait ends by
        // the linger, and then it finds the batch ready. The full batch behind it wakes a worker.
        TakeBatch(5, false);
        AddItems(2, 1);
        EXPECT_TRUE(EventWasSet());
        AddItems(3, 4);
        EXPECT_FALSE(EventWasSet());
        AddItems(7, 5);
        EXPECT_TRUE(EventWasSet());

        // A ready batch ends the watch: with nobody watching, the next full batch and the next
        // item to start an empty queue wake a worker again.
        EXPECT_EQ(0u, watch.LeftMs(5));
        EXPECT_FALSE(watch.IsWatching());
        EXPECT_EQ(0, m_ptrQueue->GetLingerWatchersForTest());
        EXPECT_EQ(Paths(2, 5), TakeBatch(5));
        EXPECT_EQ(Paths(7, 5), TakeBatch(5));
        AddItems(12, 5);
        EXPECT_TRUE(EventWasSet());
        EXPECT_EQ(Paths(12, 5), TakeBatch(5));
        AddItems(17, 1);
        EXPECT_TRUE(EventWasSet());

        // Watching again, until the wait ends for another reason (a stop) below.
        EXPECT_GT(watch.LeftMs(5), 0u);
        EXPECT_TRUE(watch.IsWatching());
    }
    // The watch ended with the wait.
    EXPECT_EQ(0, m_ptrQueue->GetLingerWatchersForTest());
    TakeBatch(5, false);
    AddItems(18, 1);
    EXPECT_TRUE(EventWasSet());
}

// A queue that holds less than two batches never has a second full batch to wake a worker for:
// a job about to wait for a slot wakes one for the batch the watcher would take only at the end of
// its linger.
TEST_F(SolrItemQueueTest, AJobAboutToWaitForASlotWakesAWorkerForAPublishedBatch) {
    Make(5, 5);
    CSolrItemQueue::CLingerWatch watch(*m_ptrQueue);
    AddItems(0, 1);
    EXPECT_TRUE(EventWasSet());
    EXPECT_GT(watch.LeftMs(5), 0u);
    AddItems(1, 4);
    EXPECT_FALSE(EventWasSet());

    std::thread blocked([&] { AddItems(5, 1); });
    TqSemaphore &slots = *m_ptrQueue->GetFreeSlotsForTest();
    EXPECT_TRUE(WaitUntil([&] { return slots.GetWaitersForTest() == 1; }));
    EXPECT_TRUE(EventWasSet());
    EXPECT_EQ(Paths(0, 5), TakeBatch(5));
    blocked.join();
    EXPECT_EQ(1u, m_ptrQueue->GetLength());
}

// The appends publish the items to the workers a batch at a time: what an append has not
// published yet is still queued in every sense, and a worker that takes a full batch without
// looking at it leaves the next append to wake a worker as for an empty queue.
TEST_F(SolrItemQueueTest, ItemsNotYetPublishedAreCountedRemovedInOrderAndWakeAWorker) {
    Make(100, 5);
    AddItems(0, 5);
    EXPECT_TRUE(EventWasSet());
    EXPECT_EQ(Paths(0, 5), TakeBatch(5));
    // The take emptied the queue: the next item starts it again.
    AddItems(5, 1);
    EXPECT_TRUE(EventWasSet());

    // One full batch published, two items behind it not yet.
    AddItems(6, 6);
    EXPECT_EQ(7u, m_ptrQueue->GetLength());
    EXPECT_EQ(93, CountFreeSlots(*m_ptrQueue->GetFreeSlotsForTest()));
    EXPECT_EQ(12, m_ptrQueue->GetItemsQueued());
    {
        CItemBatch batch(*m_ptrState);
        batch.RemoveAllFromQueue("removed by the test");
        std::vector<std::string> vecRemoved;
        for (const CItemPtr &ptrItem : batch.GetItems()) {
            vecRemoved.push_back(ptrItem->GetPath());
        }
        EXPECT_EQ(Paths(5, 7), vecRemoved);
    }
    EXPECT_EQ(0u, m_ptrQueue->GetLength());
    EXPECT_EQ(100, CountFreeSlots(*m_ptrQueue->GetFreeSlotsForTest()));
    EXPECT_EQ(TQ_INFINITE, m_ptrQueue->GetLingerLeftMs(5));
}

TEST_F(SolrItemQueueTest, APartialBatchIsHeldBackUntilItFillsAndABatchNeverExceedsTheLimit) {
    Make(100, 5);
    AddItems(0, 3);
    EXPECT_TRUE(TakeBatch(5).empty());
    EXPECT_EQ(3u, m_ptrQueue->GetLength());
    const uint32_t nLeft = m_ptrQueue->GetLingerLeftMs(5);
    EXPECT_GT(nLeft, 0u);
    EXPECT_LE(nLeft, kHourMs);

    AddItems(3, 9);
    EXPECT_EQ(Paths(0, 5), TakeBatch(5));
    EXPECT_EQ(Paths(5, 5), TakeBatch(5));
    // Two items left, younger than the linger.
    EXPECT_TRUE(TakeBatch(5).empty());
    EXPECT_EQ(2u, m_ptrQueue->GetLength());
    // Every slot of a taken item is back; the two queued ones are still taken.
    EXPECT_EQ(98, CountFreeSlots(*m_ptrQueue->GetFreeSlotsForTest()));
    // A caller with a smaller limit finds a full batch of its own.
    EXPECT_EQ(Paths(10, 1), TakeBatch(1));
    EXPECT_TRUE(TakeBatch(0).empty());
    EXPECT_TRUE(TakeBatch(-3).empty());
}

TEST_F(SolrItemQueueTest, AFlushMakesWhatIsQueuedReadyAtOnceButNotWhatComesLater) {
    Make(100, 20);
    AddItems(0, 7);
    EventWasSet();

    m_ptrQueue->Flush();
    EXPECT_TRUE(EventWasSet());
    EXPECT_EQ(0u, m_ptrQueue->GetLingerLeftMs(20));
    AddItems(7, 3);
    // The flushed items go in one batch, which takes the later ones along up to the limit.
    EXPECT_EQ(Paths(0, 5), TakeBatch(5));
    EXPECT_EQ(Paths(5, 5), TakeBatch(5));

    AddItems(10, 2);
    EXPECT_GT(m_ptrQueue->GetLingerLeftMs(5), 0u);
    EXPECT_EQ(0u, m_ptrQueue->GetLingerLeftMs(2));
    EXPECT_TRUE(TakeBatch(5).empty());

    // A flush of an empty queue wakes nobody.
    m_ptrQueue->Flush();
    EXPECT_EQ(Paths(10, 2), TakeBatch(5));
    EventWasSet();
    m_ptrQueue->Flush();
    EXPECT_FALSE(EventWasSet());
    EXPECT_EQ(TQ_INFINITE, m_ptrQueue->GetLingerLeftMs(5));
}

TEST_F(SolrItemQueueTest, APartialBatchIsTakenOnceItHasLingeredWhateverTheVirtualClockDoes) {
    // The linger is measured on the real clock: a virtual clock that nobody advances must not
    // keep the item queued.
    idxtest::VirtualClock clock;
    Make(10, 20, CSolrItemQueue::kLingerMilliseconds);
    AddItems(0, 1);
    ASSERT_TRUE(WaitUntil([&] { return m_ptrQueue->GetLingerLeftMs(20) == 0; }));
    EXPECT_EQ(Paths(0, 1), TakeBatch(20));
    EXPECT_EQ(TQ_INFINITE, m_ptrQueue->GetLingerLeftMs(5));
}

TEST_F(SolrItemQueueTest, TakingOrRemovingItemsWakesTheEndOfJobWaitAndAppendingDoesNot) {
    Make(100, 5);
    CWakeableSleep &sleep = m_ptrQueue->GetActivitySleep();
    struct Case {
        const char *szName;
        std::function<void(CSolrItemQueue &)> fnChange;
        bool bWakes;
    };
    const Case cases[] = {
        {"append", [](CSolrItemQueue &queue) { queue.Add(MakeTestItem("/w")); }, false},
        {"young partial batch held back", [this](CSolrItemQueue &) { TakeBatch(5); }, false},
        {"take", [this](CSolrItemQueue &) { TakeBatch(1, false); }, true},
        {"remove all",
         [this](CSolrItemQueue &queue) {
             queue.Add(MakeTestItem("/r"));
             m_ptrState->ClearQueuedItems("removed by the test");
         },
         true},
        {"a worker goes idle", [](CSolrItemQueue &queue) { queue.NoteWorkerIdle(); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        const uint64_t ullMark = sleep.GetMark();
        c.fnChange(*m_ptrQueue);
        EXPECT_EQ(c.bWakes, sleep.GetMark() != ullMark);
    }
}

// Items a worker settled are freed by the appends that come after, one each, oldest first, by the
// appending thread; a stop frees the rest; and beyond the bound the returning thread frees them.
TEST_F(SolrItemQueueTest, SettledItemsAreFreedOneByEachLaterAppendAndTheRestAtTheRelease) {
    Make(100, 5);
    AddItems(0, 3);
    CSettledItems lstSettled;
    {
        CItemBatch batch(*m_ptrState, lstSettled);
        batch.TakeFromQueue(3);
        batch.SentAll();
    }
    std::vector<boost::weak_ptr<CItem>> vecWeak(lstSettled.begin(), lstSettled.end());
    m_ptrQueue->ReturnSettled(lstSettled);
    EXPECT_TRUE(lstSettled.empty());
    EXPECT_EQ(3u, m_ptrQueue->GetSettledLengthForTest());
    for (const auto &weakItem : vecWeak) {
        EXPECT_FALSE(weakItem.expired());
    }

    // An append on another thread frees the oldest one, and the new item is queued in its place.
    std::thread appender([&] { AddItems(10, 1); });
    appender.join();
    EXPECT_TRUE(vecWeak[0].expired());
    EXPECT_FALSE(vecWeak[1].expired());
    EXPECT_EQ(2u, m_ptrQueue->GetSettledLengthForTest());
    m_ptrQueue->Flush();
    EXPECT_EQ(Paths(10, 1), TakeBatch(5));

    m_ptrQueue->ReleaseSettled();
    EXPECT_EQ(0u, m_ptrQueue->GetSettledLengthForTest());
    for (const auto &weakItem : vecWeak) {
        EXPECT_TRUE(weakItem.expired());
    }

    // Filled to the bound, the queue takes no more: the returning thread frees them at once.
    CSettledItems lstMany;
    for (size_t i = 0; i < CItemRecycler::kMaxSettledItems; ++i) {
        lstMany.push_back(MakeTestItem("/s"));
    }
    m_ptrQueue->ReturnSettled(lstMany);
    EXPECT_EQ(CItemRecycler::kMaxSettledItems, m_ptrQueue->GetSettledLengthForTest());
    CItemPtr ptrOneMore = MakeTestItem("/over");
    const boost::weak_ptr<CItem> weakOneMore = ptrOneMore;
    CSettledItems lstOneMore;
    lstOneMore.push_back(std::move(ptrOneMore));
    m_ptrQueue->ReturnSettled(lstOneMore);
    EXPECT_TRUE(lstOneMore.empty());
    EXPECT_TRUE(weakOneMore.expired());
    EXPECT_EQ(CItemRecycler::kMaxSettledItems, m_ptrQueue->GetSettledLengthForTest());
}

// The queue's invariants are checked after each of its operations in the sanitizer builds: a
// slot given back twice (more free slots and items than the queue holds) ends the process at the
// queue's next operation, with the invariant named, instead of letting a job thread append past
// the bound. Release builds compile the checks to nothing.
TEST_F(SolrItemQueueTest, ABrokenInvariantEndsTheProcessInTheCheckedBuilds) {
#ifdef IDX_CHECK_INVARIANTS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Make(4, 2);
    AddItems(0, 1);
    EXPECT_DEATH(
        {
            m_ptrQueue->GetFreeSlotsForTest()->release(1);
            AddItems(1, 1);
        },
        "Item queue invariant broken: free slots \\+ queued <= capacity");
#else
    GTEST_SKIP() << "the invariants are checked in the Sanitize and Thread builds";
#endif
}
