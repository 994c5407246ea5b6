// The transmitter's one bounded item queue: the items in the order they were queued, a
// semaphore that counts the free slots, the locks over them and the one item-queued event every
// worker waits on.
//
// The job's threads append (waiting while the queue is full), the workers take batches (never
// waiting), and an abort or a stop removes what is left. An item leaves the queue only into a
// batch (CItemBatch, the only caller of the takes and the removal), taken or removed, and either
// way its slot goes back at once (one release per batch). The batch owns what it holds: it
// settles what it took and fails what was removed. The queue's lists hold queued items only;
// settled items travel back to the queueing thread beside them (transmitter/ItemRecycler.h).
// The append and its refusals are in SolrItemQueueAppend.cpp, the takes, the removal and the
// linger in SolrItemQueue.cpp, the invariant checks in SolrItemQueueChecks.cpp.
//
// Invariants, checked at the end of every append, take, gather and removal in the Sanitize and
// Thread builds (CheckInvariants; nothing in Release; SolrItemQueueTest,
// ABrokenInvariantEndsTheProcessInTheCheckedBuilds):
// - appended - taken - removed = staged + published;
// - free slots + queued <= capacity (a slot is taken before its item is appended and given back
//   after it leaves), and the free slots never fall below 0;
// - each list of queueing times is as long as its list of items;
// - the published count that appends read without the queue lock equals the published list's
//   length;
// - the transmitter's life (TransmitterLife.h, under the queue lock), checked after each of its
//   transitions: the phase it keeps is one of not started, starting, running, stopping, stopped,
//   workers lost (aborted is read from the abort state, never kept); the live workers are never
//   below 0 nor above the workers listed, and are 0 while not started, stopped or lost; no worker
//   is listed while not started or stopped; the mirrors the appends read equal the record.
//
// Two lists, two locks. An append takes its slot, then puts the item at the end of the staged
// list under the staging lock, which a worker takes only when a published full batch is not
// enough for it; once the staged and the published items make a full batch, the append moves the
// staged ones to the end of the published list under the queue lock as well (a gather), and wakes
// a worker. The workers take from the published list under the queue lock alone while it holds a
// full batch; whenever a worker, a flush, a removal or a count needs more than that, it takes the
// staging lock first and gathers, so that what it sees is the whole queue in order. A staged item
// is queued in every sense: its slot is taken, it is counted, a flush makes it ready, a removal
// removes it, and its linger runs from its append. Lock order: staging, then queue.
//
// Batches. An engine request costs about the same for one item as for a full batch, so the
// workers wait for full batches: a partial batch is held back until its oldest item has waited a
// short linger, or until a flush (the end of a job, a stop, an abort, a commit) makes what is
// queued at that moment ready at once. A batch holds the batch size of the workers the queue
// serves (SetBatchSize): MaxItemsPerTransaction for index-engine workers, 1 for index-log writers.
//
// Liveness: while any worker is idle, no queued item waits longer than the linger (plus the time
// the system takes to run the woken thread). What guarantees it, each with the test that holds
// it (in tests/transmitter/SolrItemQueueTest.cpp unless another file is named):
// 1. An append wakes one idle worker when it starts an empty queue, and when it completes a full
//    batch, unless a worker watches the linger and no full batch waits before it: that lone batch
//    is the watcher's, whose wait ends by the linger at the latest
//    (AWorkerIsWokenByTheFirstItemAndByEachFullBatchOnly,
//    WhileAWorkerWatchesTheLingerOnlyASecondFullBatchWakesAnother).
// 2. A take that leaves items queued wakes one idle worker unless one watches the linger, so that
//    the items behind a batch never wait for the request of the worker that took it
//    (ATakeThatLeavesItemsWakesAWorkerUnlessOneWatches; end to end, tests/engine/ZeroLossTest.cpp,
//    AnItemQueuedBehindAHeldBatchIsPostedByAnotherWorker).
// 3. A worker drains: each pass takes ready batches until none is left, and only then waits,
//    after one more look at the queue: for the linger of a partial batch (CLingerWatch), or
//    without limit while the queue is empty (tests/transmitter/IdxTransmitterThreadTest.cpp,
//    AnItemBehindATakenBatchIsTakenOnceItHasLingeredWithoutAFlush).
// 4. A worker that watches the linger looks again when its wait ends, which is no later than the
//    oldest item's linger, and takes the batch once it is ready
//    (APartialBatchIsTakenOnceItHasLingeredWhateverTheVirtualClockDoes).
// 5. A set of the event wakes a worker that waits without a time limit before one that watches
//    the linger, which keeps its watch (tests/platform/EventThreadTest.cpp,
//    SetOneWakesAThreadWaitingWithoutALimitBeforeOneWithALimit).
// 6. A pass that ends before its last look at the queue (a live-crawl worker's commit request that
//    fails) sets the event again while items wait (tests/logwriter/
//    IdxLogWriterLiveCrawlThreadTest.cpp, ItemsQueuedBeforeAFailedCommitAreSentBeforeTheNextCycle).
// 7. A job about to wait for a free slot wakes a worker for a published full batch, which rule 1
//    may have left to the watcher (AJobAboutToWaitForASlotWakesAWorkerForAPublishedBatch).
// 8. A flush wakes a worker for what it made ready
//    (AFlushMakesWhatIsQueuedReadyAtOnceButNotWhatComesLater).
// 9. No caller waits for a slot while no worker is live: an append that would wait then is
//    refused, and one that waits is refused once none is left, whichever transition of the life
//    left none (a stop, the loss of the workers, a failed start or restart:
//    tests/transmitter/TransmitterLifeTest.cpp, ACallerBlockedOnAFullQueueWhileAStartFailsReturns,
//    CallersBlockedOnAFullQueueWhileARestartFailsAllReturn).
// A thread that was busy when the event was set sees that set at its next wait, so no wake is
// lost to a worker that was not waiting.
//
// Workers. The transmitter's life (its phase and its live workers, transmitter/TransmitterLife.h)
// is kept here, under the queue lock, since the appends and the removals depend on it: a worker
// counts as serving the queue from its launch until its thread ends, whatever ends it. It is the
// one place every question of the transmitter's state is answered (TransmitterLife.h lists them):
// whether the queue exists and whether workers are listed (the two meanings of "started"), and
// whether the workers run or are lost; "aborted?" is the abort state's (AbortState.h), which the
// life reads. With no
// worker serving it (stopped, or a transmitter of no workers), the queue still takes items while
// it has room: they stay queued for a later Start, or the transmitter's end lists them as failed.
// An append that would have to wait for a slot then would wait for ever: it is refused at once
// with 1359 (NoWorkersError), and so is one that was waiting when the last worker stopped. When
// the last worker of a running transmitter ends on its own (the phase becomes workers lost), every
// append is refused with 1359 until a new start, and what is still queued is listed, which gives
// the waiting callers their slots back so that each wakes and is refused; every transition that
// leaves no worker alive also wakes the waiting callers (WakeSlotWaiters), which look at the live
// workers and are refused, also when nothing gives a slot back. A transmitter that is aborted
// refuses each of them with 995 instead (RefusedError): an abort sets its flag before it ends the
// workers, so a caller woken by their end is told of the abort. Every transition that
// makes the appends refuse publishes the phase before the caller removes what is queued: an
// append that finds its slot given back by the removal finds the phase under the staging lock.
// The invariants of the life are checked after each transition in the same builds as these.
//
// Removal. A Start that fails removes the queue it made (Remove): what is queued is taken out and
// its slots given back, and the queue is not created any more, so that an append is refused with
// 774 "Transmitter was not started" as before any Start (995 once the job aborted, by the one
// rule, NotStartedRefusal); an append that took its slot before the removal finds it under the
// staging lock and is refused the same way. The next Create makes new
// slots; the removed ones are kept for the callers that may still hold them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "foundation/KyError.h"
#include "foundation/Locks.h"
#include "platform/Clock.h"
#include "platform/Item.h"
#include "transmitter/ItemLists.h"
#include "transmitter/ItemRecycler.h"
#include "transmitter/TransmitterLife.h"
#include "transmitter/TransmitterTypes.h"

class FXEvent;

class CSolrItemQueue {
public:
    // The size of a cache line, which the members' groups below are aligned to.
    static constexpr size_t kCacheLineSize = 64;
    // How long the oldest item of a partial batch waits for the batch to fill before a worker
    // takes it anyway. It is measured on the steady real clock, never on the platform clock: a
    // test that runs on the virtual clock and never advances it must not leave an item waiting
    // for ever, and a few milliseconds are not worth a virtual step.
    static constexpr uint32_t kLingerMilliseconds = 5;
    // Error 1359: no worker runs to take what is queued (the end-of-job wait's as well).
    static CKyError NoWorkersError(const FXCodeLocation &location);
    // Error 995: the transmitter was aborted.
    static CKyError AbortedError(const FXCodeLocation &location);
    // Error 774 "Transmitter was not started": no queue (before Start, after a failed one).
    static CKyError NotStartedError(const FXCodeLocation &location);
    // The refusal of a queueing call that finds no queue, by the append's one rule: 995 once the
    // transmitter is aborted, 774 (NotStartedError) otherwise. Every queueing form that looks
    // for the queue before it makes its item refuses with this, as the append does.
    CKyError NotStartedRefusal() const { return RefusedError(ERefusal::eNotStarted); }

    // The option record gives the abort test; the queue has no slots until Create.
    explicit CSolrItemQueue(CTransmitterOptionsPtr ptrOptions);
    ~CSolrItemQueue();
    CSolrItemQueue(const CSolrItemQueue &) = delete;
    CSolrItemQueue &operator=(const CSolrItemQueue &) = delete;

    // Makes the free-slot semaphore of nCapacity slots (at least 1). A restart of the transmitter
    // (bRestart: the life's answer before the start began) keeps the one made first, with the
    // slots of what is still queued taken. 14 when it cannot be made.
    CKyError Create(int32_t nCapacity, bool bRestart = false);
    // The workers the queue serves (see the top of this file). How many items a batch of theirs
    // holds, which is what a full batch is (1 until it is set).
    void SetBatchSize(int nBatchSize);
    // The transmitter's life (transmitter/TransmitterLife.h), under the queue lock.
    CTransmitterLife &Life() { return m_life; }
    const CTransmitterLife &Life() const { return m_life; }
    // Counts nWorkers running, for tests and benchmarks that drive the queue without launching
    // workers.
    void SetWorkers(int nWorkers) { m_life.SetRunningForTest(nWorkers); }
    size_t GetBatchSizeForTest() const { return m_nBatchSize.load(); }

    // Appends one item, waiting without limit for a free slot; the staging lock is taken once,
    // and the queue lock only by the append that completes a batch. It wakes a worker as the
    // liveness rule above says.
    // 995 "the transmitter was aborted" once the transmitter is aborted, wherever the refusal is
    // decided (the job is asked before the wait and again after one, and the abort flag is tested
    // again under the lock and before any other refusal); otherwise 1359 when it would wait for a
    // slot while no worker runs, or once the workers are lost, and 774 "Transmitter was not
    // started" before a start creates the queue (the life's answer) and after a removal. An
    // exception inside (the job's quit query, the append) comes back as an error, with the slot it
    // had taken given back. pWaitTimer, when given, measures the wait for a slot. pSettled, when
    // given, receives the settled item that the append would free (empty when there is none), for
    // the caller to reuse or free.
    CKyError Add(CItemPtr ptrItem, CTimeCounter *pWaitTimer = nullptr,
                 CItemPtr *pSettled = nullptr);
    // Takes the settled items of lstSettled (which it empties) for the appends to free. Beyond
    // CItemRecycler::kMaxSettledItems waiting, they are freed here instead.
    void ReturnSettled(CSettledItems &lstSettled);
    // Frees every settled item still waiting, on the calling thread.
    void ReleaseSettled();
    // Settled items waiting to be freed, for tests.
    size_t GetSettledLengthForTest() const;
    // Makes everything queued now ready to be taken at once and wakes a worker for it.
    void Flush();
    // Wakes the callers waiting for a slot to look again at the live workers and at the abort
    // flag: the life's transitions call it, with the queue lock held, when they leave no worker
    // alive, and an abort that removes nothing (its removal waits for the list) calls it after
    // it has set its flag. It takes no lock of the queue.
    void WakeSlotWaiters();
    // For a worker taking batches of nMaxItems: TQ_INFINITE while the queue is empty; 0 when a
    // batch is ready (see TakeBatch); otherwise the milliseconds until the oldest item has
    // lingered.
    uint32_t GetLingerLeftMs(int nMaxItems);
    // One wait of a worker that waits out the linger (rule 4 above).
    class CLingerWatch {
    public:
        explicit CLingerWatch(CSolrItemQueue &queue) : m_queue(queue) {}
        // Ends the watch, however the wait ends (a ready batch, a stop, a time-out, an
        // exception), or a lone full batch would be left to a watcher that is gone.
        ~CLingerWatch();
        CLingerWatch(const CLingerWatch &) = delete;
        CLingerWatch &operator=(const CLingerWatch &) = delete;

        // GetLingerLeftMs for a worker that waits out what it answers: with a finite, non-zero
        // answer it watches the linger, with any other it does not.
        uint32_t LeftMs(int nMaxItems);
        bool IsWatching() const { return m_bWatching; }

    private:
        CSolrItemQueue &m_queue;
        bool m_bWatching = false;
    };
    // Workers watching the linger now, for tests.
    int GetLingerWatchersForTest() const { return m_nLingerWatchers.load(); }

    size_t GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }
    // Items ever appended; never decreases.
    int64_t GetItemsQueued() const;
    boost::shared_ptr<FXEvent> GetItemQueuedEvent() const { return m_ptrItemQueuedEvent; }

    // The end-of-job wait sleeps on this between its looks at the queue and the workers. Taking
    // or removing items wakes it, and so does a worker that goes idle (NoteWorkerIdle); appending
    // does not, as the wait has nothing to do until the queue drains.
    CWakeableSleep &GetActivitySleep() { return m_activitySleep; }
    void NoteWorkerIdle() { m_activitySleep.Wake(); }

    // The free-slot semaphore, for tests that count slots; null before Create.
    boost::shared_ptr<TqSemaphore> GetFreeSlotsForTest() const;
    // Sets the appended-items count, for tests that drive a worker without queueing.
    void SetItemsQueuedForTest(int64_t llItemsQueued);
    // Replaces the linger, for tests that must see a partial batch held back whatever the
    // machine's speed.
    void SetLingerForTest(uint32_t nMilliseconds) { m_nLingerMs.store(nMilliseconds); }
    // Called by an append whose wait for a slot has ended, for a test that opens the window of a
    // race there: without a slot (false) before it decides anything, so that the test sees every
    // waiter woken before a slot comes back; with one (true) once it has asked the job again,
    // right before it decides under the staging lock whether it appends. Set before the appends;
    // empty to end the calls.
    void SetSlotWaitEndedHookForTest(std::function<void(bool)> fnHook) {
        m_fnSlotWaitEndedForTest = std::move(fnHook);
    }

private:
    typedef std::chrono::steady_clock CLingerClock;

    // Items leave the queue only into a batch, which owns them from then on: the takes and the
    // removal are the batch's (CItemBatch), and nothing else can reach them.
    friend class CItemBatch;

    // Why an append is refused when the transmitter is not aborted: 774 or 1359 (RefusedError).
    enum class ERefusal { eNotStarted, eNoWorkers };
    // The refusal of an append: 995 once the transmitter is aborted, whatever else refused it.
    CKyError RefusedError(ERefusal eRefusal) const;

    // Moves at most nMaxItems of the oldest items into lstItems (emptied first), staged ones
    // included, and gives their slots back in one release. Never waits, never holds anything back.
    void Take(CQueuedItems &lstItems, int nMaxItems);
    // As Take, but only a batch that is ready: nMaxItems items are waiting, or the oldest has
    // waited the linger, or it was queued before the last flush. Otherwise lstItems stays empty
    // and the caller waits (GetLingerLeftMs tells it how long). A full batch published is taken
    // under the queue lock alone; anything less is looked for in the whole queue. Under the same
    // lock, it takes the settled items of *pSettled as ReturnSettled does, when given.
    void TakeBatch(CQueuedItems &lstItems, int nMaxItems, CSettledItems *pSettled = nullptr);
    // Removes every queued item into lstRemoved (emptied first), giving back their slots.
    void RemoveAll(CQueuedItems &lstRemoved);
    // RemoveAll, and the queue is not created any more (see the top of this file).
    void Remove(CQueuedItems &lstRemoved);
    // RemoveAll's work, both locks held.
    void RemoveAllLocked(CQueuedItems &lstRemoved) IDX_REQUIRES(m_stageLock, m_lock);

    // Gives back nSlots free slots; a failure of the platform's semaphore is logged, never thrown.
    static void ReleaseSlots(TqSemaphore *pSlots, size_t nSlots);
    // Moves every staged item, with its time, to the end of the published list, and passes the
    // returned settled items on to the appends; both locks are held. Nothing moves when the times
    // cannot be stored: the items stay staged, queued as they were, for a later gather.
    void GatherLocked() IDX_REQUIRES(m_stageLock, m_lock);
    // Moves at most nMaxItems of the oldest published items into lstItems; the queue lock is held.
    void TakeLocked(CQueuedItems &lstItems, int nMaxItems) IDX_REQUIRES(m_lock);
    // Whether a take that left nLeft items queued wakes a worker for them (rule 2).
    bool IsHandOffDue(size_t nLeft) const { return nLeft != 0 && m_nLingerWatchers.load() == 0; }
    // The time until the queued batch is ready for a taker of nMaxItems, zero when it is; the
    // queue lock is held and the queue is not empty.
    CLingerClock::duration LingerLeftLocked(int nMaxItems) const IDX_REQUIRES(m_lock);
    // GetLingerLeftMs with the queue lock held.
    uint32_t LingerLeftMsLocked(int nMaxItems) const IDX_REQUIRES(m_lock);
    // The invariants above, in the Sanitize and Thread builds; a broken one is logged and ends
    // the process. The first takes both locks; the second is for a caller that holds them.
#ifdef IDX_CHECK_INVARIANTS
    void CheckInvariants() const;
    void CheckInvariantsLocked() const IDX_REQUIRES(m_stageLock, m_lock);
#else
    void CheckInvariants() const {}
    void CheckInvariantsLocked() const IDX_REQUIRES(m_stageLock, m_lock) {}
#endif

    // Both locks for a scope, taken in their order: what needs the whole queue in view.
    class IDX_SCOPED_CAPABILITY CBothLocks {
    public:
        explicit CBothLocks(const CSolrItemQueue &queue)
            IDX_ACQUIRE(queue.m_stageLock, queue.m_lock)
            : m_stage(queue.m_stageLock), m_queue(&queue.m_lock) {}
        ~CBothLocks() IDX_RELEASE() {}
        CBothLocks(const CBothLocks &) = delete;
        CBothLocks &operator=(const CBothLocks &) = delete;

    private:
        CSpinningMutexLock m_stage;
        auto_lock m_queue;
    };

    // The members lie in three groups of cache lines by who writes them: what is only read once
    // the queue runs; the staging side, which the job's thread writes for every item; the queue
    // side, which the workers write for every batch. Side by side, each batch a worker took would
    // take the lines of the next appends away from the job's thread, and each append would take
    // the workers' lines away from them. The transmitter's life comes last, on a line of its own.

    // Read by everyone, written only by Create and Remove (and the tests' linger).
    const CTransmitterOptionsPtr m_ptrOptions;
    const boost::shared_ptr<FXEvent> m_ptrItemQueuedEvent;
    // The free-slot semaphore, read without the lock by every queueing call; made by Create,
    // null again after a removal. Set and cleared with both locks held, so that an append that
    // finds it unchanged under the staging lock appends to the queue its slot belongs to.
    std::atomic<TqSemaphore *> m_pFreeSlots{nullptr};
    boost::shared_ptr<TqSemaphore> m_ptrFreeSlots IDX_GUARDED_BY(m_lock);
    // The semaphores of removed queues, kept for the callers that may still wait on them.
    std::vector<boost::shared_ptr<TqSemaphore>> m_vecRemovedSlots IDX_GUARDED_BY(m_lock);
    int32_t m_nCapacity IDX_GUARDED_BY(m_lock) = 0;
    std::atomic<uint32_t> m_nLingerMs{kLingerMilliseconds};
    std::atomic<size_t> m_nBatchSize{1};

    // The staging side. Taken before m_lock, never after it; never taken twice by one thread,
    // nor by anything outside the queue, so it is the plainest lock that spins before it sleeps:
    // the job's thread takes it for every item.
    alignas(kCacheLineSize) mutable CSpinningMutex m_stageLock;
    // Items appended since the last gather, oldest first; every one of them is younger than every
    // published item.
    CQueuedItems m_lstStaged IDX_GUARDED_BY(m_stageLock);
    // Settled items whose nodes the appends take over (CItemRecycler).
    CItemRecycler::CSpare m_spare IDX_GUARDED_BY(m_stageLock);
    // When each staged item was appended, in the same order as its list.
    std::vector<CLingerClock::time_point> m_vecStagedAt IDX_GUARDED_BY(m_stageLock);
    int64_t m_llItemsQueued IDX_GUARDED_BY(m_stageLock) = 0;
    // Items ever appended; the oldest queued item is number m_ullLeft (queue side).
    uint64_t m_ullAppended IDX_GUARDED_BY(m_stageLock) = 0;
    // Workers waiting out the linger of a partial batch (CLingerWatch). Changed with both locks
    // held, so that an append (under the staging lock) and a take (under the queue lock) each see
    // a watch begun or ended by a worker's last look at the whole queue; read under either.
    std::atomic<int> m_nLingerWatchers{0};

    // The queue side.
    alignas(kCacheLineSize) mutable FXSpinningCriticalSection m_lock;
    // The published items, oldest first, and their number, which an append reads without the
    // queue lock to tell whether it completes a batch and whether it starts an empty queue.
    CQueuedItems m_lstItems IDX_GUARDED_BY(m_lock);
    std::atomic<size_t> m_nPublished{0};
    // Settled items the workers handed back, until a gather passes them on (CItemRecycler).
    CItemRecycler::CReturned m_returned IDX_GUARDED_BY(m_lock);
    // When each published item was appended, in the same order as its list.
    std::deque<CLingerClock::time_point> m_dqQueuedAt IDX_GUARDED_BY(m_lock);
    // Items ever taken or removed: the oldest queued item is number m_ullLeft.
    uint64_t m_ullLeft IDX_GUARDED_BY(m_lock) = 0;
    // Items numbered below this were queued before the last flush.
    uint64_t m_ullFlushedUpTo IDX_GUARDED_BY(m_lock) = 0;
    CWakeableSleep m_activitySleep;

    // The transmitter's life: under m_lock and written only by its transitions; every append reads
    // its mirrors without the lock. It comes after the three groups, on a line of its own, so that
    // the lines of the staging and queue sides stay where they are whatever the record holds: in
    // the first group it would take that group to a third line and move each of their lines by
    // one, which changes the neighbour line a processor fetches along with each of them. It reads
    // the option record's abort state.
    alignas(kCacheLineSize) CTransmitterLife m_life;

    // A test's hook (SetSlotWaitEndedHookForTest), last, so that it moves none of the lines above.
    std::function<void(bool)> m_fnSlotWaitEndedForTest;
};

// Hands the settled items left in a list back to the queue when the scope ends
// (CSolrItemQueue::ReturnSettled), whichever way it ends.
class CSettledItemsReturn {
public:
    CSettledItemsReturn(CSolrItemQueue &queue, CSettledItems &lstSettled)
        : m_queue(queue), m_lstSettled(lstSettled) {}
    ~CSettledItemsReturn() {
        try {
            m_queue.ReturnSettled(m_lstSettled);
        } catch (...) {
            // Only the lock can fail: the list frees the items where it is.
        }
    }
    CSettledItemsReturn(const CSettledItemsReturn &) = delete;
    CSettledItemsReturn &operator=(const CSettledItemsReturn &) = delete;

private:
    CSolrItemQueue &m_queue;
    CSettledItems &m_lstSettled;
};
