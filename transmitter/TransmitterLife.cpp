/*
 * Keeps the transmitter's lifecycle: every transition takes the shared lock, changes the phase,
 * the live and listed worker counts or the generation, and ends with PublishLocked, which copies
 * the phase and live count into the atomic mirrors and wakes waiters when the last live worker
 * goes. The generation numbers each start, so that a worker of an earlier start that launches or
 * ends late is ignored. Whether the transmitter is aborted is never stored here: GetPhase,
 * StartSucceeded and WorkerEnded ask the abort state each time.
 */
#include "transmitter/TransmitterLife.h"

#include <cstdlib>

#include "platform/LogWriter.h"
#include "transmitter/AbortState.h"

const char *TransmitterPhaseName(ETransmitterPhase ePhase) {
    switch (ePhase) {
    case ETransmitterPhase::eNotStarted:
        return "not started";
    case ETransmitterPhase::eStarting:
        return "starting";
    case ETransmitterPhase::eRunning:
        return "running";
    case ETransmitterPhase::eStopping:
        return "stopping";
    case ETransmitterPhase::eStopped:
        return "stopped";
    case ETransmitterPhase::eWorkersLost:
        return "workers lost";
    case ETransmitterPhase::eAborted:
        return "aborted";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

CTransmitterLife::CStartBegun CTransmitterLife::BeginStart() {
    auto_lock lock(&m_lock, true);
    // The two generations differ only when the last start did not succeed: generation 2 with 1
    // succeeded gives true, and 0 with 0 before any start gives false.
    const bool bAfterFailedStart = m_ullGeneration != m_ullSucceededGeneration;
    const bool bStartedBefore = m_ullGeneration != 0;
    m_ePhase = ETransmitterPhase::eStarting;
    // The counts are reset before the generation is advanced, so that ends of the previous start's
    // workers, which carry the old generation, are ignored from here on.
    m_nLive = 0;
    m_nListed = 0;
    ++m_ullGeneration;
    PublishLocked();
    return CStartBegun{m_ullGeneration, bAfterFailedStart, bStartedBefore};
}

void CTransmitterLife::WorkerLaunched(uint64_t ullGeneration) {
    // The hook runs before the lock is taken, so that a test can let the worker's thread end
    // before it is counted.
    if (m_fnWorkerLaunchedForTest) {
        m_fnWorkerLaunchedForTest();
    }
    auto_lock lock(&m_lock, true);
    // A late call of an earlier generation, or one after the start has already ended, changes
    // nothing, so the counts cannot grow outside a start.
    if (ullGeneration == m_ullGeneration && m_ePhase == ETransmitterPhase::eStarting) {
        ++m_nLive;
        ++m_nListed;
        PublishLocked();
    }
}

bool CTransmitterLife::StartSucceeded() {
    auto_lock lock(&m_lock, true);
    // Workers that all ended while the start ran, because of an abort, were ended by it: the
    // transmitter is aborted, not without workers.
    const bool bLost = m_nListed > 0 && m_nLive == 0 && !IsAbortedLocked();
    m_ePhase = bLost ? ETransmitterPhase::eWorkersLost : ETransmitterPhase::eRunning;
    // The generation counts as succeeded even when its workers are lost, so DidLastStartFail turns
    // false.
    m_ullSucceededGeneration = m_ullGeneration;
    PublishLocked();
    return bLost;
}

void CTransmitterLife::StartFailed() {
    auto_lock lock(&m_lock, true);
    // A start can begin only while no worker is listed: before any start succeeded (not
    // started), or after a stop.
    m_ePhase = m_ullSucceededGeneration != 0 ? ETransmitterPhase::eStopped
                                             : ETransmitterPhase::eNotStarted;
    m_nLive = 0;
    m_nListed = 0;
    PublishLocked();
}

bool CTransmitterLife::WorkerEnded(uint64_t ullGeneration) {
    auto_lock lock(&m_lock, true);
    // An end of an earlier generation, or one with the count already at 0, returns false at once,
    // so the count never falls below 0.
    if (ullGeneration != m_ullGeneration || m_nLive == 0) {
        return false;
    }
    --m_nLive;
    // An abort ends the workers through the abort state (a worker's abort ends the others so):
    // the workers are not lost, the transmitter is aborted.
    const bool bLost =
        m_nLive == 0 && m_ePhase == ETransmitterPhase::eRunning && !IsAbortedLocked();
    if (bLost) {
        m_ePhase = ETransmitterPhase::eWorkersLost;
    }
    PublishLocked();
    return bLost;
}

void CTransmitterLife::BeginStop() {
    auto_lock lock(&m_lock, true);
    // A stop before any start leaves not started, so IsQueueCreated stays false.
    if (m_ePhase != ETransmitterPhase::eNotStarted) {
        m_ePhase = ETransmitterPhase::eStopping;
    }
    PublishLocked();
}

void CTransmitterLife::Stopped() {
    auto_lock lock(&m_lock, true);
    if (m_ePhase != ETransmitterPhase::eNotStarted) {
        m_ePhase = ETransmitterPhase::eStopped;
    }
    m_nLive = 0;
    m_nListed = 0;
    PublishLocked();
}

void CTransmitterLife::SetRunningForTest(int nWorkers) {
    auto_lock lock(&m_lock, true);
    m_ePhase = ETransmitterPhase::eRunning;
    // A negative count is taken as 0.
    m_nLive = nWorkers < 0 ? 0 : nWorkers;
    m_nListed = 0;
    PublishLocked();
}

ETransmitterPhase CTransmitterLife::GetPhase() const {
    auto_lock lock(&m_lock, true);
    // Only a starting or running transmitter reads as aborted; stopping, stopped or lost stays as
    // it is whatever the abort state says.
    if ((m_ePhase == ETransmitterPhase::eStarting || m_ePhase == ETransmitterPhase::eRunning) &&
        IsAbortedLocked()) {
        return ETransmitterPhase::eAborted;
    }
    return m_ePhase;
}

bool CTransmitterLife::HasAStartBegun() const {
    auto_lock lock(&m_lock, true);
    return m_ullGeneration != 0;
}

bool CTransmitterLife::AreWorkersListed() const {
    auto_lock lock(&m_lock, true);
    return m_nListed > 0;
}

bool CTransmitterLife::DidLastStartFail() const {
    auto_lock lock(&m_lock, true);
    return m_ullGeneration != m_ullSucceededGeneration;
}

bool CTransmitterLife::HasAStartSucceeded() const {
    auto_lock lock(&m_lock, true);
    return m_ullSucceededGeneration != 0;
}

bool CTransmitterLife::DidStartFallShort(uint64_t ullGeneration) const {
    auto_lock lock(&m_lock, true);
    // Generation 0 is never counted as falling short, whatever the record holds.
    return ullGeneration != 0 && ullGeneration != m_ullSucceededGeneration;
}

uint64_t CTransmitterLife::GetGeneration() const {
    auto_lock lock(&m_lock, true);
    return m_ullGeneration;
}

bool CTransmitterLife::IsAbortedLocked() const {
    return m_abortState.IsAbortFlagSet();
}

void CTransmitterLife::PublishLocked() {
    m_ePhaseMirror.store(m_ePhase, std::memory_order_release);
    // The exchange hands back the previous live count, so the callback fires only on a change from
    // above 0 to 0, with the lock held.
    const int nLiveBefore = m_nLiveMirror.exchange(m_nLive, std::memory_order_acq_rel);
    if (nLiveBefore > 0 && m_nLive == 0 && m_fnNoWorkerLeft) {
        m_fnNoWorkerLeft();
    }
#ifdef IDX_CHECK_INVARIANTS
    const char *szBroken = nullptr;
    // A record with no worker listed (SetRunningForTest) skips the upper bound on the live count.
    if (m_nLive < 0 || (m_nListed != 0 && m_nListed < m_nLive)) {
        szBroken = "no fewer than 0 live workers, and no more than are listed";
    } else if (m_nLive != 0 && (m_ePhase == ETransmitterPhase::eNotStarted ||
                                m_ePhase == ETransmitterPhase::eStopped ||
                                m_ePhase == ETransmitterPhase::eWorkersLost)) {
        szBroken = "no live worker while not started, stopped or with the workers lost";
    } else if (m_nListed != 0 && (m_ePhase == ETransmitterPhase::eNotStarted ||
                                  m_ePhase == ETransmitterPhase::eStopped)) {
        szBroken = "no worker listed while not started or stopped";
    } else if (m_ePhase == ETransmitterPhase::eAborted) {
        szBroken = "aborted is read from the abort state, never kept";
    } else if (m_ePhaseMirror.load() != m_ePhase || m_nLiveMirror.load() != m_nLive) {
        szBroken = "the mirrors equal the record";
    }
    if (szBroken == nullptr) {
        return;
    }
    IDX_LOG_ERROR("Transmitter life invariant broken: %s (phase %s, %d live of %d listed, "
                  "generation %llu)",
                  szBroken, TransmitterPhaseName(m_ePhase), m_nLive, m_nListed,
                  static_cast<unsigned long long>(m_ullGeneration));
    // Ends the process so that a broken record is not run on.
    std::abort();
#endif
}
