// The append of the item queue (CSolrItemQueue::Add): a free slot, the decisions that refuse a
// caller (one rule: 995 once the transmitter is aborted, wherever the refusal is decided; 774 or
// 1359 otherwise), and the staging of the item with the wake of a worker (the liveness rule of
// SolrItemQueue.h). The takes, the removal and the linger are in SolrItemQueue.cpp.
#include "transmitter/SolrItemQueue.h"

#include "foundation/ErrorCodes.h"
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
    // the abort did is told of the abort. (The job's quit flag and its abort event are asked on
    // the way out of the queueing call, CSolrTransmitterPrivate::QueueingRefusal.)
    if (m_ptrOptions->IsAbortFlagSet()) {
        return AbortedError(FXLOC);
    }
    return eRefusal == ERefusal::eNotStarted ? NotStartedError(FXLOC) : NoWorkersError(FXLOC);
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
        // (WakeSlotWaiters): with nobody left to take items, no slot may ever come back. An abort
        // whose removal waits for the list of the Start that runs wakes them too.
        const bool bSlotTaken = pSlots->wait_unless([this] {
            return m_life.GetLiveWorkers() == 0 || m_life.AreWorkersLost() ||
                   m_ptrOptions->IsAbortFlagSet();
        });
        if (!bSlotTaken) {
            if (m_fnSlotWaitEndedForTest) {
                m_fnSlotWaitEndedForTest(false);
            }
            // No slot was taken: none goes back.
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
        if (m_fnSlotWaitEndedForTest) {
            m_fnSlotWaitEndedForTest(true);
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
