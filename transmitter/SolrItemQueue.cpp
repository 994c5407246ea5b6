#include "transmitter/SolrItemQueue.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>

#include <boost/make_shared.hpp>

#include "foundation/Accessors.h"
#include "foundation/ErrorCodes.h"
#include "foundation/MakeSharedNothrow.h"
#include "platform/EventThread.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/TransmitterOptions.h"

CKyError CSolrItemQueue::NoWorkersError(const FXCodeLocation &location) {
    return FXErrorUtil::ErrorWin32(
        location, EIdxError::eQuitOrNoWorkers,
        "Cannot wait for queued items when no transmitter threads exist to process them");
}

CKyError CSolrItemQueue::AbortedError(const FXCodeLocation &location) {
    return FXErrorUtil::ErrorWin32(location, EIdxError::eOperationAborted,
                                   "the transmitter was aborted");
}

CKyError CSolrItemQueue::NotStartedError(const FXCodeLocation &location) {
    return FXErrorUtil::ErrorWin32(location, EIdxError::eGeneralFailure,
                                   "Transmitter was not started");
}

CKyError CSolrItemQueue::RefusedError(ERefusal eRefusal) const {
    // An aborted transmitter refuses with 995 wherever the refusal is decided: an abort ends the
    // workers (and may remove the queue) after it has set the flag, so a caller refused for what
    // the abort did is told of the abort.
    if (m_ptrOptions->IsAbortFlagSet()) {
        return AbortedError(FXLOC);
    }
    return eRefusal == ERefusal::eNotStarted ? NotStartedError(FXLOC) : NoWorkersError(FXLOC);
}

CSolrItemQueue::CSolrItemQueue(CTransmitterOptionsPtr ptrOptions)
    : m_ptrOptions(std::move(ptrOptions)), m_ptrItemQueuedEvent(boost::make_shared<FXEvent>(0u)),
      m_life(m_lock, *m_ptrOptions->m_pAbortState, [this] { WakeSlotWaiters(); }) {}

CSolrItemQueue::~CSolrItemQueue() = default;

CKyError CSolrItemQueue::Create(int32_t nCapacity, bool bRestart) {
    if (nCapacity < 1) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Queue size must be at least 1, given [%d]", nCapacity);
    }
    // What a stopped transmitter still holds keeps its slots: a fresh semaphore would count them
    // free a second time. (Only the slots that a restart finds are its; none means none to keep.)
    if (bRestart && m_pFreeSlots.load(std::memory_order_acquire) != nullptr) {
        return CKyError::Success();
    }
    boost::shared_ptr<TqSemaphore> ptrSlots = boost::make_shared_nothrow<TqSemaphore>(nCapacity);
    if (!ptrSlots) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    CBothLocks locks(*this);
    m_ptrFreeSlots = ptrSlots;
    m_nCapacity = nCapacity;
    m_pFreeSlots.store(ptrSlots.get(), std::memory_order_release);
    return CKyError::Success();
}

void CSolrItemQueue::SetBatchSize(int nBatchSize) {
    m_nBatchSize.store(static_cast<size_t>(std::max(1, nBatchSize)));
}

boost::shared_ptr<TqSemaphore> CSolrItemQueue::GetFreeSlotsForTest() const {
    auto_lock lock(&m_lock, true);
    return m_ptrFreeSlots;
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
    // Read before the slots: a queue that exists has them from its start's Create on.
    if (!m_life.IsQueueCreated()) {
        return RefusedError(ERefusal::eNotStarted);
    }
    TqSemaphore *const pSlots = m_pFreeSlots.load(std::memory_order_acquire);
    if (pSlots == nullptr) {
        // The start that creates the queue has not made its slots yet.
        return RefusedError(ERefusal::eNotStarted);
    }
    // The abort test asks the job's own callback, which may throw like any outside code.
    try {
        if (m_ptrOptions->IsAborted()) {
            return AbortedError(FXLOC);
        }
    } catch (...) {
        return ErrorFromCaughtException(FXLOC);
    }
    if (m_life.AreWorkersLost()) {
        return RefusedError(ERefusal::eNoWorkers);
    }

    bool bWaited = false;
    if (!pSlots->try_wait()) {
        // With no worker to take an item, a full queue never has room again.
        if (m_life.GetLiveWorkers() == 0) {
            return RefusedError(ERefusal::eNoWorkers);
        }
        // A full batch published that nobody was woken for (a worker watches the linger) is
        // taken now, not at the end of the linger: the job would wait that long for each slot
        // (rule 7).
        if (m_nPublished.load(std::memory_order_acquire) >= m_nBatchSize.load()) {
            m_ptrItemQueuedEvent->SetOne();
        }
        // Only a wait for a slot is timed: while the queue has room, queueing reads no clock.
        CAutoTimeCounter waitTimer(pWaitTimer);
        // A slot given back ends the wait, and so does the transition that leaves no worker
        // (a stop, the loss of the workers, a failed start or restart), which wakes every waiter
        // (WakeSlotWaiters): with nobody left to take items, no slot may ever come back.
        const bool bSlotTaken = pSlots->wait_unless(
            [this] { return m_life.GetLiveWorkers() == 0 || m_life.AreWorkersLost(); });
        if (m_fnSlotWaitEndedForTest) {
            m_fnSlotWaitEndedForTest(bSlotTaken);
        }
        if (!bSlotTaken) {
            return RefusedError(ERefusal::eNoWorkers);
        }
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
    const size_t nBatch = m_nBatchSize.load(std::memory_order_relaxed);
    size_t nLength = 0;
    bool bWake = false;
    // The settled item whose list node the new item takes: freed on return, after the lock.
    CItemPtr ptrSettled;
    try {
        CSpinningMutexLock stage(m_stageLock);
        // An abort sets its flag before it removes what is queued, under this lock: an append
        // that comes after the removal sees the flag here and is refused, so nothing is left in
        // the queue behind an abort. The same holds for the stop of the last worker, which comes
        // before the stop removes what is queued: a caller that waited for a slot is refused
        // rather than left to fill the queue again with nobody to empty it.
        // The same holds for workers lost on their own, whose last end lists what is queued
        // after it has said so, and for a queue removed by a failed Start: the slot taken
        // belongs to slots that are not the queue's any more.
        const bool bAbort = bAborted || m_ptrOptions->IsAbortFlagSet();
        const bool bRemoved = m_pFreeSlots.load(std::memory_order_acquire) != pSlots;
        const bool bNoWorkers =
            m_life.AreWorkersLost() || (bWaited && m_life.GetLiveWorkers() == 0);
        if (bAbort || bRemoved || bNoWorkers) {
            // The removal gave back one slot per item it removed, which may be fewer than the
            // callers blocked here. Passing the slot on wakes the next blocked caller, which
            // is refused in turn, so that none of them is left waiting.
            ReleaseSlots(pSlots, 1);
            if (bAbort) {
                return AbortedError(FXLOC);
            }
            return RefusedError(bRemoved ? ERefusal::eNotStarted : ERefusal::eNoWorkers);
        }
        m_vecStagedAt.push_back(tpNow);
        try {
            m_spare.Append(ptrItem, m_lstStaged, ptrSettled);
        } catch (...) {
            m_vecStagedAt.pop_back();
            throw;
        }
        // The item is queued: nothing below throws.
        ++m_llItemsQueued;
        ++m_ullAppended;
        const size_t nStaged = m_lstStaged.size();
        // A worker that takes a full batch meanwhile may leave fewer published: this append then
        // counts too many, as if it had come just before that take, and the take looks at the
        // staged items after it (rule 2).
        const size_t nPublished = m_nPublished.load(std::memory_order_acquire);
        nLength = nStaged + nPublished;
        if (nStaged >= nBatch || (nPublished < nBatch && nLength >= nBatch)) {
            // A full batch: published, and a worker woken for it (rule 1).
            bool bGathered = false;
            try {
                auto_lock lock(&m_lock, true);
                GatherLocked();
                bGathered = true;
            } catch (...) {
                // Only the lock can fail: the items stay staged, for the woken worker to gather.
            }
            // While a worker watches the linger, a lone full batch is left to it: its wait ends
            // by the linger of the oldest item at the latest, and a busy worker takes the batch
            // sooner when it comes back for more. The full batch behind it wakes a worker.
            bWake = !bGathered || m_nLingerWatchers.load() == 0 ||
                    m_nPublished.load(std::memory_order_acquire) >= 2 * nBatch;
        } else {
            // The first item of an empty queue: a worker is woken to watch its linger (rule 1).
            bWake = nLength == 1;
        }
    } catch (...) {
        // Nothing was appended (the abort test or the append threw): the slot taken above goes
        // back, or the queue would be one slot smaller for good and, once no slot is left, every
        // later caller would wait forever with nothing that could wake it.
        ReleaseSlots(pSlots, 1);
        return ErrorFromCaughtException(FXLOC);
    }
    CheckInvariants();

    IDX_LOG(7, "%lld items in queue", static_cast<long long>(nLength));
    if (bWake) {
        m_ptrItemQueuedEvent->SetOne();
    }
    if (pSettled != nullptr) {
        *pSettled = std::move(ptrSettled);
    }
    return CKyError::Success();
}

void CSolrItemQueue::WakeSlotWaiters() {
    // The callers of a removed queue wait on its own slots, which the removal gave back.
    if (TqSemaphore *pSlots = m_pFreeSlots.load(std::memory_order_acquire)) {
        pSlots->wake_waiters();
    }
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
        m_lstStaged.MoveAllTo(m_lstItems);
        m_vecStagedAt.clear();
        m_nPublished.store(m_lstItems.size(), std::memory_order_release);
    }
    m_spare.PassOnFrom(m_returned);
}

void CSolrItemQueue::TakeLocked(CQueuedItems &lstItems, int nMaxItems) {
    if (nMaxItems <= 0 || m_lstItems.empty()) {
        return;
    }
    // The nodes move: nothing is allocated or copied, so nothing here can throw between taking
    // the items and giving their slots back.
    const size_t nTaken = m_lstItems.MoveFrontTo(lstItems, static_cast<size_t>(nMaxItems));
    m_nPublished.store(m_lstItems.size(), std::memory_order_release);
    m_dqQueuedAt.erase(m_dqQueuedAt.begin(),
                       m_dqQueuedAt.begin() + static_cast<std::ptrdiff_t>(nTaken));
    m_ullLeft += nTaken;
    ReleaseSlots(m_pFreeSlots.load(std::memory_order_acquire), nTaken);
}

void CSolrItemQueue::Take(CQueuedItems &lstItems, int nMaxItems) {
    lstItems.clear();
    bool bHandOff = false;
    {
        CBothLocks locks(*this);
        GatherLocked();
        TakeLocked(lstItems, nMaxItems);
        bHandOff = !lstItems.empty() && IsHandOffDue(m_lstItems.size() + m_lstStaged.size());
        CheckInvariantsLocked();
    }
    if (bHandOff) {
        m_ptrItemQueuedEvent->SetOne();
    }
    if (!lstItems.empty()) {
        m_activitySleep.Wake();
    }
}

void CSolrItemQueue::TakeBatch(CQueuedItems &lstItems, int nMaxItems, CSettledItems *pSettled) {
    lstItems.clear();
    bool bHandOff = false;
    if (nMaxItems > 0 &&
        m_nPublished.load(std::memory_order_acquire) >= static_cast<size_t>(nMaxItems)) {
        // A full batch is published: taken under the queue lock alone, the appends go on.
        bool bPublishedEmptied = false;
        {
            auto_lock lock(&m_lock, true);
            if (pSettled != nullptr) {
                m_returned.TakeBack(*pSettled);
            }
            if (m_lstItems.size() >= static_cast<size_t>(nMaxItems)) {
                TakeLocked(lstItems, nMaxItems);
                bHandOff = IsHandOffDue(m_lstItems.size());
                bPublishedEmptied = m_lstItems.empty();
            }
        }
        if (bPublishedEmptied) {
            // The items staged behind the batch are left too. Looked at under the staging lock,
            // after the take: an append that staged an item before this look is seen here, and
            // one after it reads the published count this take left and wakes a worker for the
            // item that starts the queue again (rule 1).
            CSpinningMutexLock stage(m_stageLock);
            bHandOff = IsHandOffDue(m_lstStaged.size());
        }
        if (!lstItems.empty()) {
            CheckInvariants();
        }
    }
    if (lstItems.empty()) {
        // Anything less needs the whole queue in view.
        CBothLocks locks(*this);
        if (pSettled != nullptr) {
            m_spare.PassOnFrom(m_returned);
            m_spare.TakeBack(*pSettled);
        }
        GatherLocked();
        if (nMaxItems > 0 && !m_lstItems.empty() &&
            LingerLeftLocked(nMaxItems) == CLingerClock::duration::zero()) {
            TakeLocked(lstItems, nMaxItems);
        }
        bHandOff = !lstItems.empty() && IsHandOffDue(m_lstItems.size() + m_lstStaged.size());
        CheckInvariantsLocked();
    }
    // Beyond the bound, the settled items are freed here, after the lock.
    if (pSettled != nullptr) {
        pSettled->clear();
    }
    if (bHandOff) {
        m_ptrItemQueuedEvent->SetOne();
    }
    if (!lstItems.empty()) {
        m_activitySleep.Wake();
    }
}

void CSolrItemQueue::RemoveAll(CQueuedItems &lstRemoved) {
    lstRemoved.clear();
    {
        CBothLocks locks(*this);
        RemoveAllLocked(lstRemoved);
        CheckInvariantsLocked();
    }
    m_activitySleep.Wake();
}

void CSolrItemQueue::Remove(CQueuedItems &lstRemoved) {
    lstRemoved.clear();
    {
        CBothLocks locks(*this);
        RemoveAllLocked(lstRemoved);
        if (m_ptrFreeSlots) {
            // Kept: a caller that read the slots before this may still wait on them or give one
            // back.
            m_vecRemovedSlots.push_back(m_ptrFreeSlots);
            m_ptrFreeSlots.reset();
        }
        m_nCapacity = 0;
        m_pFreeSlots.store(nullptr, std::memory_order_release);
        CheckInvariantsLocked();
    }
    m_activitySleep.Wake();
}

void CSolrItemQueue::RemoveAllLocked(CQueuedItems &lstRemoved) {
    const size_t nRemoved = m_lstItems.size() + m_lstStaged.size();
    if (nRemoved == 0) {
        return;
    }
    // Published first, then staged: the order they were queued in.
    m_lstItems.MoveAllTo(lstRemoved);
    m_lstStaged.MoveAllTo(lstRemoved);
    m_nPublished.store(0, std::memory_order_release);
    m_dqQueuedAt.clear();
    m_vecStagedAt.clear();
    m_ullLeft += nRemoved;
    ReleaseSlots(m_pFreeSlots.load(std::memory_order_acquire), nRemoved);
}

void CSolrItemQueue::ReturnSettled(CSettledItems &lstSettled) {
    if (lstSettled.empty()) {
        return;
    }
    {
        CBothLocks locks(*this);
        m_spare.PassOnFrom(m_returned);
        m_spare.TakeBack(lstSettled);
    }
    lstSettled.clear();
}

void CSolrItemQueue::ReleaseSettled() {
    CSettledItems lstReleased;
    {
        CBothLocks locks(*this);
        m_returned.ReleaseInto(lstReleased);
        m_spare.ReleaseInto(lstReleased);
    }
}

size_t CSolrItemQueue::GetSettledLengthForTest() const {
    CBothLocks locks(*this);
    return m_returned.size() + m_spare.size();
}

void CSolrItemQueue::Flush() {
    bool bWake = false;
    {
        CBothLocks locks(*this);
        GatherLocked();
        m_ullFlushedUpTo = m_ullAppended;
        bWake = !m_lstItems.empty() || !m_lstStaged.empty();
        CheckInvariantsLocked();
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
    CheckInvariantsLocked();
    return LingerLeftMsLocked(nMaxItems);
}

uint32_t CSolrItemQueue::CLingerWatch::LeftMs(int nMaxItems) {
    CBothLocks locks(m_queue);
    m_queue.GatherLocked();
    m_queue.CheckInvariantsLocked();
    const uint32_t nLeftMs = m_queue.LingerLeftMsLocked(nMaxItems);
    const bool bWatching = nLeftMs != 0 && nLeftMs != TQ_INFINITE;
    if (bWatching != m_bWatching) {
        m_queue.m_nLingerWatchers.fetch_add(bWatching ? 1 : -1);
        m_bWatching = bWatching;
    }
    return nLeftMs;
}

CSolrItemQueue::CLingerWatch::~CLingerWatch() {
    if (!m_bWatching) {
        return;
    }
    try {
        CBothLocks locks(m_queue);
        m_queue.m_nLingerWatchers.fetch_sub(1);
    } catch (...) {
        IDX_LOG_ERROR("Failed to end a worker's watch of the queue's linger");
    }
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
