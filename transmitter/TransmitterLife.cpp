#include "transmitter/TransmitterLife.h"

#include <cstdlib>

#include "platform/LogWriter.h"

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
    return "unknown";
}

uint64_t CTransmitterLife::BeginStart() {
    auto_lock lock(&m_lock, true);
    m_ePhaseBeforeStart = m_ePhase;
    m_ePhase = ETransmitterPhase::eStarting;
    m_nLive = 0;
    m_nLaunched = 0;
    ++m_ullGeneration;
    PublishLocked();
    return m_ullGeneration;
}

void CTransmitterLife::WorkerLaunched(uint64_t ullGeneration) {
    auto_lock lock(&m_lock, true);
    if (ullGeneration == m_ullGeneration && m_ePhase == ETransmitterPhase::eStarting) {
        ++m_nLive;
        ++m_nLaunched;
        PublishLocked();
    }
}

void CTransmitterLife::WorkerLaunchFailed(uint64_t ullGeneration) {
    auto_lock lock(&m_lock, true);
    if (ullGeneration == m_ullGeneration && m_nLive > 0) {
        --m_nLive;
        --m_nLaunched;
        PublishLocked();
    }
}

bool CTransmitterLife::StartSucceeded() {
    auto_lock lock(&m_lock, true);
    const bool bLost = m_nLaunched > 0 && m_nLive == 0;
    m_ePhase = bLost ? ETransmitterPhase::eWorkersLost : ETransmitterPhase::eRunning;
    m_bLastStartFailed = false;
    PublishLocked();
    return bLost;
}

void CTransmitterLife::StartFailed() {
    auto_lock lock(&m_lock, true);
    m_ePhase = m_ePhaseBeforeStart;
    m_bLastStartFailed = true;
    m_nLive = 0;
    m_nLaunched = 0;
    PublishLocked();
}

bool CTransmitterLife::WorkerEnded(uint64_t ullGeneration, bool bAbortFlag) {
    auto_lock lock(&m_lock, true);
    if (ullGeneration != m_ullGeneration || m_nLive == 0) {
        return false;
    }
    --m_nLive;
    bool bLost = false;
    if (m_nLive == 0 && m_ePhase == ETransmitterPhase::eRunning) {
        // An abort of a worker ends the others through the abort flag: the workers are not
        // lost, the transmitter is aborted.
        bLost = !bAbortFlag;
        m_ePhase = bLost ? ETransmitterPhase::eWorkersLost : ETransmitterPhase::eAborted;
    }
    PublishLocked();
    return bLost;
}

void CTransmitterLife::BeginStop() {
    auto_lock lock(&m_lock, true);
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
    m_nLaunched = 0;
    PublishLocked();
}

void CTransmitterLife::Aborted() {
    auto_lock lock(&m_lock, true);
    if (m_ePhase != ETransmitterPhase::eNotStarted) {
        m_ePhase = ETransmitterPhase::eAborted;
    }
    PublishLocked();
}

void CTransmitterLife::SetRunningForTest(int nWorkers) {
    auto_lock lock(&m_lock, true);
    m_ePhase = ETransmitterPhase::eRunning;
    m_nLive = nWorkers < 0 ? 0 : nWorkers;
    m_nLaunched = m_nLive;
    PublishLocked();
}

ETransmitterPhase CTransmitterLife::GetPhase() const {
    auto_lock lock(&m_lock, true);
    return m_ePhase;
}

bool CTransmitterLife::DidLastStartFail() const {
    auto_lock lock(&m_lock, true);
    return m_bLastStartFailed;
}

uint64_t CTransmitterLife::GetGeneration() const {
    auto_lock lock(&m_lock, true);
    return m_ullGeneration;
}

void CTransmitterLife::PublishLocked() {
    m_ePhaseMirror.store(m_ePhase, std::memory_order_release);
    m_nLiveMirror.store(m_nLive, std::memory_order_release);
#ifdef IDX_CHECK_INVARIANTS
    const char *szBroken = nullptr;
    if (m_nLive < 0 || m_nLaunched < m_nLive) {
        szBroken = "no fewer than 0 live workers, and no more than were launched";
    } else if (m_nLive != 0 && (m_ePhase == ETransmitterPhase::eNotStarted ||
                                m_ePhase == ETransmitterPhase::eStopped ||
                                m_ePhase == ETransmitterPhase::eWorkersLost)) {
        szBroken = "no live worker while not started, stopped or with the workers lost";
    } else if (m_ePhaseMirror.load() != m_ePhase || m_nLiveMirror.load() != m_nLive) {
        szBroken = "the mirrors equal the record";
    }
    if (szBroken == nullptr) {
        return;
    }
    IDX_LOG_ERROR("Transmitter life invariant broken: %s (phase %s, %d live of %d launched, "
                  "generation %llu)",
                  szBroken, TransmitterPhaseName(m_ePhase), m_nLive, m_nLaunched,
                  static_cast<unsigned long long>(m_ullGeneration));
    std::abort();
#endif
}
