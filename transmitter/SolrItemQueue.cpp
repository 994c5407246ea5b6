#include "transmitter/SolrItemQueue.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include <boost/make_shared.hpp>

#include "foundation/Accessors.h"
#include "foundation/ErrorCodes.h"
#include "foundation/MakeSharedNothrow.h"
#include "platform/EventThread.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/TransmitterOptions.h"

CSolrItemQueue::CSolrItemQueue(CTransmitterOptionsPtr ptrOptions)
    : m_ptrOptions(std::move(ptrOptions)), m_ptrItemQueuedEvent(boost::make_shared<FXEvent>(0u)) {}

CSolrItemQueue::~CSolrItemQueue() = default;

CKyError CSolrItemQueue::Create(int32_t nCapacity) {
    if (nCapacity < 1) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Queue size must be at least 1, given [%d]", nCapacity);
    }
    boost::shared_ptr<TqSemaphore> ptrSlots = boost::make_shared_nothrow<TqSemaphore>(nCapacity);
    if (!ptrSlots) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    auto_lock lock(&m_lock, true);
    try {
        m_vecSlotsMade.push_back(ptrSlots);
    } catch (...) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    m_pFreeSlots.store(ptrSlots.get(), std::memory_order_release);
    return CKyError::Success();
}

bool CSolrItemQueue::IsCreated() const {
    return m_pFreeSlots.load(std::memory_order_acquire) != nullptr;
}

boost::shared_ptr<TqSemaphore> CSolrItemQueue::GetFreeSlotsForTest() const {
    auto_lock lock(&m_lock, true);
    return m_vecSlotsMade.empty() ? boost::shared_ptr<TqSemaphore>() : m_vecSlotsMade.back();
}

void CSolrItemQueue::SetItemsQueuedForTest(int64_t llItemsQueued) {
    CSpinningMutexLock stage(m_stageLock);
    m_llItemsQueued = llItemsQueued;
}

void CSolrItemQueue::ReleaseSlots(TqSemaphore *pSlots, size_t nSlots) {
    if (pSlots == nullptr || nSlots == 0) {
        return;
    }
    try {
        while (nSlots > 0) {
            const size_t nNow = std::min<size_t>(nSlots, INT32_MAX);
            pSlots->release(static_cast<int32_t>(nNow));
            nSlots -= nNow;
        }
    } catch (TqException &e) {
        IDX_LOG(3, "Exception occurred : %s", e.getMessage());
    } catch (...) {
        IDX_LOG(3, "Unknown exception occurred in release semaphore function");
    }
}

CKyError CSolrItemQueue::Add(CItemPtr ptrItem, CTimeCounter *pWaitTimer, CItemPtr *pSettled) {
    TqSemaphore *const pSlots = m_pFreeSlots.load(std::memory_order_acquire);
    if (pSlots == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Transmitter was not started");
    }
    // The abort test asks the job's own callback, which may throw like any outside code.
    try {
        if (m_ptrOptions->IsAborted()) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eOperationAborted);
        }
    } catch (...) {
        return ErrorFromCaughtException(FXLOC);
    }

    const size_t nBatch =
        static_cast<size_t>(std::max(1, m_ptrOptions->GetMaxItemsPerTransaction()));
    bool bWaited = false;
    if (!pSlots->try_wait()) {
        // A full queue wakes a worker for a published batch before the job waits: a lone batch
        // that the append did not wake anyone for (a worker watches the linger) would otherwise
        // hold the job up for the linger, and every batch of a queue that holds less than two
        // would.
        if (m_nPublished.load(std::memory_order_acquire) >= nBatch) {
            m_ptrItemQueuedEvent->SetOne();
        }
        // Only a wait for a slot is timed: while the queue has room, queueing reads no clock.
        CAutoTimeCounter waitTimer(pWaitTimer);
        pSlots->wait();
        bWaited = true;
    } else if (pWaitTimer != nullptr) {
        // Every call is still one sample of the queue-full wait, of no time.
        *pWaitTimer += CTimeInterval();
    }
    // After a wait the job is asked again, outside the lock: it may have quit meanwhile. Without
    // one, it was asked a moment ago, and the abort flag is still tested under the lock below.
    bool bAborted = false;
    if (bWaited) {
        try {
            bAborted = m_ptrOptions->IsAborted();
        } catch (...) {
            // Nothing was appended: the slot taken above goes back, or the queue would be one
            // slot smaller for good.
            ReleaseSlots(pSlots, 1);
            return ErrorFromCaughtException(FXLOC);
        }
    }

    // Read outside the lock: the lock is held only for the append.
    const CLingerClock::time_point tpNow = CLingerClock::now();
    size_t nLength = 0;
    bool bWake = false;
    // The settled item whose list node the new item takes: freed on return, after the lock.
    CItemPtr ptrSettled;
    try {
        CSpinningMutexLock stage(m_stageLock);
        // An abort sets its flag before it removes what is queued, under this lock: an append
        // that comes after the removal sees the flag here and is refused, so nothing is left in
        // the queue behind an abort.
        if (bAborted || m_ptrOptions->IsAbortFlagSet()) {
            // The abort gave back one slot per item it removed, which may be fewer than the
            // callers blocked here. Passing the slot on wakes the next blocked caller, which
            // sees the abort in turn, so every one of them is refused instead of left waiting.
            ReleaseSlots(pSlots, 1);
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eOperationAborted);
        }
        m_vecStagedAt.push_back(tpNow);
        if (!m_lstSpare.empty()) {
            // Nothing here can throw: the node moves, the pointers are swapped and copied.
            ptrSettled.swap(m_lstSpare.front());
            m_lstSpare.front() = std::move(ptrItem);
            m_lstStaged.splice(m_lstStaged.end(), m_lstSpare, m_lstSpare.begin());
        } else {
            try {
                m_lstStaged.push_back(std::move(ptrItem));
            } catch (...) {
                m_vecStagedAt.pop_back();
                throw;
            }
        }
        // The item is queued: nothing below throws.
        ++m_llItemsQueued;
        ++m_ullAppended;
        const size_t nStaged = m_lstStaged.size();
        // A worker that takes a full batch meanwhile may leave fewer published: this append then
        // counts too many, as if it had come just before the take, and that worker looks at the
        // staged items before it waits again.
        const size_t nPublished = m_nPublished.load(std::memory_order_acquire);
        nLength = nStaged + nPublished;
        // An idle worker is woken when this item starts an empty queue and no worker is watching
        // the linger already: the woken worker finds a partial batch, holds it back and waits
        // out its linger (CLingerWatch), so that some worker always has the oldest item in view.
        // Workers drain every ready batch before they wait again, and a worker that is busy sees
        // a set at its next wait, so every item is taken. Waking every idle worker for every
        // item instead makes them race each other for batches of one item. While a full batch
        // is published already, the staged items wait for a full batch of their own: the
        // workers have work, and look at the staged items before they wait.
        //
        // A published full batch wakes an idle worker when no worker watches the linger, or
        // when a second full batch waits behind it. A lone full batch is left to the watcher,
        // whose wait ends by the linger of the oldest item at the latest, and to a busy worker,
        // which takes it when it comes back for more, as it does when the workers keep up with
        // the job: a wake-up costs the job's thread and the woken worker a system call each,
        // and one per batch was most of what the workers cost beyond their requests. The
        // watcher is not the one woken (FXEvent::SetOne passes over limited waits).
        if (nStaged >= nBatch || (nPublished < nBatch && nLength >= nBatch)) {
            bool bGathered = false;
            try {
                auto_lock lock(&m_lock, true);
                GatherLocked();
                bGathered = true;
            } catch (...) {
                // Only the lock can fail: the items stay staged, for the woken worker to gather.
            }
            bWake = !bGathered || m_nLingerWatchers == 0 ||
                    m_nPublished.load(std::memory_order_acquire) >= 2 * nBatch;
        } else {
            bWake = nLength == 1 && m_nLingerWatchers == 0;
        }
    } catch (...) {
        // Nothing was appended (the abort test or the append threw): the slot taken above goes
        // back, or the queue would be one slot smaller for good and, once no slot is left, every
        // later caller would wait forever with nothing that could wake it.
        ReleaseSlots(pSlots, 1);
        return ErrorFromCaughtException(FXLOC);
    }

    IDX_LOG(7, "%lld items in queue", static_cast<long long>(nLength));
    if (bWake) {
        m_ptrItemQueuedEvent->SetOne();
    }
    if (pSettled != nullptr) {
        *pSettled = std::move(ptrSettled);
    }
    return CKyError::Success();
}

void CSolrItemQueue::GatherLocked() {
    if (!m_lstStaged.empty()) {
        try {
            // An insertion at the end of a deque that fails leaves it as it was.
            m_dqQueuedAt.insert(m_dqQueuedAt.end(), m_vecStagedAt.begin(), m_vecStagedAt.end());
        } catch (...) {
            IDX_LOG_ERROR("No memory to publish %llu queued items; they wait for the next look",
                          static_cast<unsigned long long>(m_lstStaged.size()));
            return;
        }
        m_lstItems.splice(m_lstItems.end(), m_lstStaged);
        m_vecStagedAt.clear();
        m_nPublished.store(m_lstItems.size(), std::memory_order_release);
    }
    PassSettledOnLocked();
}

void CSolrItemQueue::PassSettledOnLocked() {
    if (!m_lstSettled.empty() && m_lstSpare.size() + m_lstSettled.size() <= kMaxSettledItems) {
        m_lstSpare.splice(m_lstSpare.end(), m_lstSettled);
    }
}

void CSolrItemQueue::TakeLocked(std::list<CItemPtr> &lstItems, int nMaxItems) {
    if (nMaxItems <= 0 || m_lstItems.empty()) {
        return;
    }
    // Splicing moves the list nodes: nothing is allocated or copied, so nothing here can throw
    // between taking the items and giving their slots back.
    const size_t nMax = static_cast<size_t>(nMaxItems);
    size_t nTaken = m_lstItems.size();
    if (nTaken <= nMax) {
        // Everything published, as a worker woken for a full batch usually finds: the list moves
        // whole, without a walk over nodes that the appending thread wrote last.
        lstItems.splice(lstItems.end(), m_lstItems);
    } else if (nTaken - nMax < nMax) {
        // Less than two batches, as when the next batch gathered before a worker came for this
        // one: the list moves whole and the few items beyond the batch come back from its end.
        // Every node walked here is one the appending thread wrote last, fetched from that
        // thread's cache while the lock is held; the batch's own nodes are fetched later, ahead
        // of the walk that builds their documents.
        auto itKept = m_lstItems.end();
        std::advance(itKept, -static_cast<std::ptrdiff_t>(nTaken - nMax));
        lstItems.splice(lstItems.end(), m_lstItems);
        m_lstItems.splice(m_lstItems.end(), lstItems, itKept, lstItems.end());
        nTaken = nMax;
    } else {
        auto itEnd = m_lstItems.begin();
        std::advance(itEnd, nMaxItems);
        nTaken = nMax;
        lstItems.splice(lstItems.end(), m_lstItems, m_lstItems.begin(), itEnd);
    }
    m_nPublished.store(m_lstItems.size(), std::memory_order_release);
    m_dqQueuedAt.erase(m_dqQueuedAt.begin(),
                       m_dqQueuedAt.begin() + static_cast<std::ptrdiff_t>(nTaken));
    m_ullLeft += nTaken;
    ReleaseSlots(m_pFreeSlots.load(std::memory_order_acquire), nTaken);
}

void CSolrItemQueue::Take(std::list<CItemPtr> &lstItems, int nMaxItems) {
    lstItems.clear();
    {
        CBothLocks locks(*this);
        GatherLocked();
        TakeLocked(lstItems, nMaxItems);
    }
    if (!lstItems.empty()) {
        m_activitySleep.Wake();
    }
}

void CSolrItemQueue::TakeBatch(std::list<CItemPtr> &lstItems, int nMaxItems,
                               std::list<CItemPtr> *pSettled, bool *pLeftEmpty) {
    lstItems.clear();
    bool bLeftEmpty = false;
    if (nMaxItems > 0 &&
        m_nPublished.load(std::memory_order_acquire) >= static_cast<size_t>(nMaxItems)) {
        // A full batch is published: taken under the queue lock alone, the appends go on.
        auto_lock lock(&m_lock, true);
        if (pSettled != nullptr) {
            ReturnSettledLocked(*pSettled);
        }
        if (m_lstItems.size() >= static_cast<size_t>(nMaxItems)) {
            TakeLocked(lstItems, nMaxItems);
        }
    }
    if (lstItems.empty()) {
        // Anything less needs the whole queue in view.
        CBothLocks locks(*this);
        if (pSettled != nullptr) {
            ReturnSpareLocked(*pSettled);
        }
        GatherLocked();
        if (nMaxItems > 0 && !m_lstItems.empty() &&
            LingerLeftLocked(nMaxItems) == CLingerClock::duration::zero()) {
            TakeLocked(lstItems, nMaxItems);
        }
        bLeftEmpty = m_lstItems.empty() && m_lstStaged.empty();
    }
    if (pLeftEmpty != nullptr) {
        *pLeftEmpty = bLeftEmpty;
    }
    // Beyond the bound, the settled items are freed here, after the lock.
    if (pSettled != nullptr) {
        pSettled->clear();
    }
    if (!lstItems.empty()) {
        m_activitySleep.Wake();
    }
}

void CSolrItemQueue::RemoveAll(std::list<CItemPtr> &lstRemoved) {
    lstRemoved.clear();
    {
        CBothLocks locks(*this);
        const size_t nRemoved = m_lstItems.size() + m_lstStaged.size();
        if (nRemoved == 0) {
            return;
        }
        // Published first, then staged: the order they were queued in.
        lstRemoved.splice(lstRemoved.end(), m_lstItems);
        lstRemoved.splice(lstRemoved.end(), m_lstStaged);
        m_nPublished.store(0, std::memory_order_release);
        m_dqQueuedAt.clear();
        m_vecStagedAt.clear();
        m_ullLeft += nRemoved;
        ReleaseSlots(m_pFreeSlots.load(std::memory_order_acquire), nRemoved);
    }
    m_activitySleep.Wake();
}

void CSolrItemQueue::ReturnSettled(std::list<CItemPtr> &lstSettled) {
    if (lstSettled.empty()) {
        return;
    }
    {
        CBothLocks locks(*this);
        ReturnSpareLocked(lstSettled);
    }
    lstSettled.clear();
}

void CSolrItemQueue::ReturnSettledLocked(std::list<CItemPtr> &lstSettled) {
    if (m_lstSettled.size() + lstSettled.size() <= kMaxSettledItems) {
        m_lstSettled.splice(m_lstSettled.end(), lstSettled);
    }
}

void CSolrItemQueue::ReturnSpareLocked(std::list<CItemPtr> &lstSettled) {
    PassSettledOnLocked();
    if (m_lstSpare.size() + lstSettled.size() <= kMaxSettledItems) {
        m_lstSpare.splice(m_lstSpare.end(), lstSettled);
    }
}

void CSolrItemQueue::ReleaseSettled() {
    std::list<CItemPtr> lstSettled;
    std::list<CItemPtr> lstSpare;
    {
        CBothLocks locks(*this);
        lstSettled.swap(m_lstSettled);
        lstSpare.swap(m_lstSpare);
    }
}

size_t CSolrItemQueue::GetSettledLengthForTest() const {
    CBothLocks locks(*this);
    return m_lstSettled.size() + m_lstSpare.size();
}

void CSolrItemQueue::Flush() {
    bool bWake = false;
    {
        CBothLocks locks(*this);
        GatherLocked();
        m_ullFlushedUpTo = m_ullAppended;
        bWake = !m_lstItems.empty() || !m_lstStaged.empty();
    }
    // One worker is enough: it drains every ready batch before it waits again.
    if (bWake) {
        m_ptrItemQueuedEvent->SetOne();
    }
}

CSolrItemQueue::CLingerClock::duration CSolrItemQueue::LingerLeftLocked(int nMaxItems) const {
    if (m_lstItems.size() >= static_cast<size_t>(std::max(nMaxItems, 1)) ||
        m_ullLeft < m_ullFlushedUpTo) {
        return CLingerClock::duration::zero();
    }
    const CLingerClock::duration left = std::chrono::milliseconds(m_nLingerMs.load()) -
                                        (CLingerClock::now() - m_dqQueuedAt.front());
    return std::max(left, CLingerClock::duration::zero());
}

uint32_t CSolrItemQueue::GetLingerLeftMs(int nMaxItems) {
    CBothLocks locks(*this);
    GatherLocked();
    return LingerLeftMsLocked(nMaxItems);
}

uint32_t CSolrItemQueue::CLingerWatch::LeftMs(int nMaxItems) {
    CBothLocks locks(m_queue);
    m_queue.GatherLocked();
    const uint32_t nLeftMs = m_queue.LingerLeftMsLocked(nMaxItems);
    const bool bWatching = nLeftMs != 0 && nLeftMs != TQ_INFINITE;
    if (bWatching != m_bWatching) {
        m_queue.m_nLingerWatchers += bWatching ? 1 : -1;
        m_bWatching = bWatching;
    }
    return nLeftMs;
}

CSolrItemQueue::CLingerWatch::~CLingerWatch() {
    if (!m_bWatching) {
        return;
    }
    try {
        CSpinningMutexLock stage(m_queue.m_stageLock);
        --m_queue.m_nLingerWatchers;
    } catch (...) {
        IDX_LOG_ERROR("Failed to end a worker's watch of the queue's linger");
    }
}

int CSolrItemQueue::GetLingerWatchersForTest() const {
    CSpinningMutexLock stage(m_stageLock);
    return m_nLingerWatchers;
}

uint32_t CSolrItemQueue::LingerLeftMsLocked(int nMaxItems) const {
    if (m_lstItems.empty()) {
        return TQ_INFINITE;
    }
    // Rounded up, so that a wait of this length ends once the linger is over, not just before.
    const auto llLeftMs =
        std::chrono::ceil<std::chrono::milliseconds>(LingerLeftLocked(nMaxItems)).count();
    return static_cast<uint32_t>(std::min<int64_t>(llLeftMs, TQ_INFINITE - 1));
}

size_t CSolrItemQueue::GetLength() const {
    CBothLocks locks(*this);
    return m_lstItems.size() + m_lstStaged.size();
}

int64_t CSolrItemQueue::GetItemsQueued() const {
    CSpinningMutexLock stage(m_stageLock);
    return m_llItemsQueued;
}
