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
#include "transmitter/TransmitterOptions.h"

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
