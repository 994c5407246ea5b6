// The transmitter's one bounded item queue: the items in the order they were queued, a
// semaphore that counts the free slots, the locks over them and the one item-queued event every
// worker waits on.
//
// The job's threads append (waiting while the queue is full), the workers take batches (never
// waiting), and an abort or a stop removes what is left. An item leaves the queue only into a
// batch (CItemBatch, the only caller of the takes and the removal), taken or removed, and either
// way its slot goes back at once (one release per batch), so free slots plus queued items never
// exceed the capacity. The batch owns what it holds: it settles what it took and fails what was
// removed.
//
// Two lists, two locks. An append takes its slot, then puts the item at the end of the staged
// list under the staging lock, which a worker takes only when a published full batch is not
// enough for it; once the staged and the published items make a full batch, the append moves the
// staged ones to the end of the published list under the queue lock as well, and wakes a worker.
// The workers take from the published list under the queue lock alone while it holds a full batch;
// whenever a worker, a flush, a removal or a count needs more than that, it takes the staging lock
// first and moves what is staged to the published list (Gather), so that what it sees is the whole
// queue in order. A staged item is queued in every sense: its slot is taken, it is counted, a flush
// makes it ready, a removal removes it, and its linger runs from its append. So the job's thread
// takes the lock that the workers' takes hold once per batch, not once per item, and meets a
// worker on the staging lock only when that worker looks at the whole queue. Lock order: staging,
// then queue.
//
// Settled items. A worker hands the items it has settled back to the queue (ReturnSettled),
// still in the list nodes that held them; they reach the staging side with the next publication
// or gather, and each append there puts the new item in the node of the oldest of them, and frees
// that one or hands it to its caller (a path-queueing call makes its next item in it again). The
// items are then freed or reused by the thread that queued them, in the memory it took them from,
// instead of being freed by the workers, whose frees of another thread's memory all queue on that
// thread's heap lock; and an append in the steady state allocates no list node. A stop frees what
// is left of them (ReleaseSettled).
//
// Batches. An engine request costs about the same for one item as for a full batch, so the
// workers wait for full batches: an idle worker is woken when a full batch has gathered, and a
// partial batch is held back until its oldest item has waited a short linger (TakeBatch,
// GetLingerLeftMs). While a worker watches the linger, a lone full batch wakes nobody: the
// watcher takes it by the linger at the latest, and a busy worker sooner when it comes back; the
// next full batch behind it wakes a worker. The end of a job, a stop, an abort and a commit flush
// the queue: what it holds at that moment is taken at once, without the linger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "foundation/KyError.h"
#include "foundation/Locks.h"
#include "platform/Clock.h"
#include "platform/Item.h"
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
    // The most settled items kept waiting for appends, on each side (returned, and passed on to
    // the appends): in the steady state an append frees one for every item a worker settles, so
    // this is reached only when the job stops queueing.
    static constexpr size_t kMaxSettledItems = 4096;

    // The option record gives the abort test and the batch size; the queue has no slots until
    // Create.
    explicit CSolrItemQueue(CTransmitterOptionsPtr ptrOptions);
    ~CSolrItemQueue();
    CSolrItemQueue(const CSolrItemQueue &) = delete;
    CSolrItemQueue &operator=(const CSolrItemQueue &) = delete;

    // Makes a fresh free-slot semaphore of nCapacity slots (at least 1); a restart of the
    // transmitter replaces it. 14 when it cannot be made.
    CKyError Create(int32_t nCapacity);
    // True once Create has run; stays true. Takes no lock.
    bool IsCreated() const;

    // Appends one item, waiting without limit for a free slot; the staging lock is taken once,
    // and the queue lock only by the append that completes a batch. It wakes an idle worker when
    // the item starts an empty queue and no worker watches the linger, and when it completes a
    // full batch that no worker watches or that a full batch waits before.
    // 995 once the transmitter is aborted (the job is asked before the wait and again after
    // one, and the abort flag is tested again under the lock); 774 "Transmitter
    // was not started" before Create. An exception inside (the job's quit query, the append) comes
    // back as an error, with the slot it had taken given back. pWaitTimer, when given, measures
    // the wait for a slot, before which a published full batch wakes a worker. pSettled, when
    // given, receives the settled item that the append would free (empty when there is none),
    // for the caller to reuse or free.
    CKyError Add(CItemPtr ptrItem, CTimeCounter *pWaitTimer = nullptr,
                 CItemPtr *pSettled = nullptr);
    // Takes the settled items of lstSettled (which it empties) for the appends to free. Beyond
    // kMaxSettledItems waiting, they are freed here instead.
    void ReturnSettled(std::list<CItemPtr> &lstSettled);
    // Frees every settled item still waiting, on the calling thread.
    void ReleaseSettled();
    // Settled items waiting to be freed, for tests.
    size_t GetSettledLengthForTest() const;
    // Makes everything queued now ready to be taken at once and wakes a worker for it.
    void Flush();
    // For a worker taking batches of nMaxItems: TQ_INFINITE while the queue is empty; 0 when a
    // batch is ready (see TakeBatch); otherwise the milliseconds until the oldest item has
    // lingered.
    uint32_t GetLingerLeftMs(int nMaxItems);
    // One wait of a worker that waits out the linger. While some worker watches the linger of the
    // oldest item, an item that starts an empty queue wakes nobody: the watcher's wait ends no
    // later than the new item's linger (its oldest item came first), and it looks again.
    class CLingerWatch {
    public:
        explicit CLingerWatch(CSolrItemQueue &queue) : m_queue(queue) {}
        // Ends the watch, however the wait ends (a ready batch, a stop, a time-out, an
        // exception), or the next item to start an empty queue would wake nobody.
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
    int GetLingerWatchersForTest() const;

    size_t GetLength() const;
    bool IsEmpty() const { return GetLength() == 0; }
    // Items ever appended; never decreases.
    int64_t GetItemsQueued() const;
    boost::shared_ptr<FXEvent> GetItemQueuedEvent() const { return m_ptrItemQueuedEvent; }
    // The lock over the published list. The periodic commit thread holds it while it places its
    // requests, so that no worker is in the middle of taking items meanwhile; nothing else
    // outside the queue takes it, and nothing that holds it may call into the queue.
    FXLockableResource *GetLock() const { return &m_lock; }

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

private:
    typedef std::chrono::steady_clock CLingerClock;

    // Items leave the queue only into a batch, which owns them from then on: the takes and the
    // removal are the batch's (CItemBatch), and nothing else can reach them.
    friend class CItemBatch;

    // Moves at most nMaxItems of the oldest items into lstItems (emptied first), staged ones
    // included, and gives their slots back in one release. Never waits, never holds anything back.
    void Take(std::list<CItemPtr> &lstItems, int nMaxItems);
    // As Take, but only a batch that is ready: nMaxItems items are waiting, or the oldest has
    // waited the linger, or it was queued before the last flush. Otherwise lstItems stays empty
    // and the caller waits (GetLingerLeftMs tells it how long). A full batch published is taken
    // under the queue lock alone; anything less is looked for in the whole queue. Under the same
    // lock, it takes the settled items of *pSettled as ReturnSettled does, when given, and tells
    // in *pLeftEmpty whether it found the whole queue empty after the call, so that a worker going
    // on to wait needs no further look.
    void TakeBatch(std::list<CItemPtr> &lstItems, int nMaxItems,
                   std::list<CItemPtr> *pSettled = nullptr, bool *pLeftEmpty = nullptr);
    // Removes every queued item into lstRemoved (emptied first), giving back their slots.
    void RemoveAll(std::list<CItemPtr> &lstRemoved);

    // Gives back nSlots free slots; a failure of the platform's semaphore is logged, never thrown.
    void ReleaseSlots(TqSemaphore *pSlots, size_t nSlots);
    // Moves the settled items of lstSettled to the returned ones, unless that would make more than
    // kMaxSettledItems; the queue lock is held. lstSettled keeps what was not taken.
    void ReturnSettledLocked(std::list<CItemPtr> &lstSettled) IDX_REQUIRES(m_lock);
    // The same, straight to the appends' side, after the ones returned earlier; both locks are
    // held.
    void ReturnSpareLocked(std::list<CItemPtr> &lstSettled) IDX_REQUIRES(m_stageLock, m_lock);
    // Passes the returned settled items on to the appends, unless that would make more than
    // kMaxSettledItems there; both locks are held.
    void PassSettledOnLocked() IDX_REQUIRES(m_stageLock, m_lock);
    // Moves every staged item, with its time, to the end of the published list, and passes the
    // returned settled items on to the appends; both locks are held. Nothing moves when the times
    // cannot be stored: the items stay staged, queued as they were, for a later gather.
    void GatherLocked() IDX_REQUIRES(m_stageLock, m_lock);
    // Moves at most nMaxItems of the oldest items into lstItems; the queue lock is held.
    void TakeLocked(std::list<CItemPtr> &lstItems, int nMaxItems) IDX_REQUIRES(m_lock);
    // The time until the queued batch is ready for a taker of nMaxItems, zero when it is; the
    // queue lock is held and the queue is not empty.
    CLingerClock::duration LingerLeftLocked(int nMaxItems) const IDX_REQUIRES(m_lock);
    // GetLingerLeftMs with the queue lock held.
    uint32_t LingerLeftMsLocked(int nMaxItems) const IDX_REQUIRES(m_lock);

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
    // the workers' lines away from them.

    // Read by everyone, written only by Create (and the tests' linger).
    const CTransmitterOptionsPtr m_ptrOptions;
    const boost::shared_ptr<FXEvent> m_ptrItemQueuedEvent;
    // The current free-slot semaphore, read without the lock by every queueing call. Create
    // replaces it (on the job's thread while no queueing call runs), and every semaphore ever
    // made is kept until the queue goes, so a caller still waiting on a replaced one never finds
    // it gone.
    std::atomic<TqSemaphore *> m_pFreeSlots{nullptr};
    std::atomic<uint32_t> m_nLingerMs{kLingerMilliseconds};

    // The staging side. Taken before m_lock, never after it; never taken twice by one thread,
    // nor by anything outside the queue, so it is the plainest lock that spins before it sleeps:
    // the job's thread takes it for every item.
    alignas(kCacheLineSize) mutable CSpinningMutex m_stageLock;
    // Items appended since the last publication or gather, oldest first; every one of them is
    // younger than every published item.
    std::list<CItemPtr> m_lstStaged IDX_GUARDED_BY(m_stageLock);
    // Settled items in their list nodes, oldest first, passed on to the appends, which free them
    // one each (or hand them to their caller) and reuse their nodes.
    std::list<CItemPtr> m_lstSpare IDX_GUARDED_BY(m_stageLock);
    // When each staged item was appended, in the same order as its list.
    std::vector<CLingerClock::time_point> m_vecStagedAt IDX_GUARDED_BY(m_stageLock);
    int64_t m_llItemsQueued IDX_GUARDED_BY(m_stageLock) = 0;
    // Items ever appended; the oldest queued item is number m_ullLeft (queue side).
    uint64_t m_ullAppended IDX_GUARDED_BY(m_stageLock) = 0;
    // Workers waiting out the linger of a partial batch (CLingerWatch). Under the staging lock,
    // so that an append sees a watch begun or ended by a worker's last look at the whole queue.
    int m_nLingerWatchers IDX_GUARDED_BY(m_stageLock) = 0;

    // The queue side.
    alignas(kCacheLineSize) mutable FXSpinningCriticalSection m_lock;
    std::vector<boost::shared_ptr<TqSemaphore>> m_vecSlotsMade IDX_GUARDED_BY(m_lock);
    // The published items, oldest first, and their number, which an append reads without the
    // queue lock to tell whether it completes a batch and whether it starts an empty queue.
    std::list<CItemPtr> m_lstItems IDX_GUARDED_BY(m_lock);
    std::atomic<size_t> m_nPublished{0};
    // Settled items returned by the workers, in their list nodes, oldest first, until they are
    // passed on to the staging side.
    std::list<CItemPtr> m_lstSettled IDX_GUARDED_BY(m_lock);
    // When each published item was appended, in the same order as its list.
    std::deque<CLingerClock::time_point> m_dqQueuedAt IDX_GUARDED_BY(m_lock);
    // Items ever taken or removed: the oldest queued item is number m_ullLeft.
    uint64_t m_ullLeft IDX_GUARDED_BY(m_lock) = 0;
    // Items numbered below this were queued before the last flush.
    uint64_t m_ullFlushedUpTo IDX_GUARDED_BY(m_lock) = 0;
    CWakeableSleep m_activitySleep;
};

// Hands the settled items left in a list back to the queue when the scope ends
// (CSolrItemQueue::ReturnSettled), whichever way it ends.
class CSettledItemsReturn {
public:
    CSettledItemsReturn(CSolrItemQueue &queue, std::list<CItemPtr> &lstSettled)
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
    std::list<CItemPtr> &m_lstSettled;
};
