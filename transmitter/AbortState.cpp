#include "transmitter/AbortState.h"

#include "platform/EventThread.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"

bool CAbortState::IsQuitFlagSet() const {
    return m_ptrCallback && m_ptrCallback->IsQuitFlagSet();
}

bool CAbortState::AskJob() {
    // The job's quit flag first, then its abort event; neither is asked once the flag is on.
    // Only a set event counts; a failed test is taken as not set. The job is asked with no lock
    // held: its own code may abort the transmitter from inside the query.
    if (IsAbortFlagSet()) {
        return true;
    }
    const char *pszCause = nullptr;
    if (IsQuitFlagSet()) {
        pszCause = "the job's quit flag is set";
    } else if (m_ptrAbortEvent && m_ptrAbortEvent->WaitForSet(0) == 0) {
        pszCause = "the job's abort event is set";
    }
    if (pszCause == nullptr) {
        // The job may have aborted meanwhile, from inside its answer or on another thread.
        return IsAbortFlagSet();
    }
    CSpinningMutexLock lock(m_lockAskJob);
    // An abort made while the job was asked has said who aborted: it stays as it was made.
    if (m_bAborted.load(std::memory_order_acquire)) {
        return true;
    }
    m_pszJobCause.store(pszCause);
    m_bByJob = true;
    m_bAborted.store(true, std::memory_order_release);
    return true;
}

bool CAbortState::IsAborted(EJobFault eFault) {
    if (IsAbortFlagSet()) {
        return true;
    }
    if (eFault == ePassOn) {
        return AskJob();
    }
    try {
        return AskJob();
    } catch (...) {
        if (eFault == eNotAbortedLogged) {
            CKyError error = ErrorFromCaughtException(FXLOC);
            IDX_LOG_ERROR("Abort test failed, error=%s", error.AsString().c_str());
        }
        return false;
    }
}

void CAbortState::SetAbortedByJob() {
    {
        CSpinningMutexLock lock(m_lockAskJob);
        m_bByJob = true;
        m_bJobsAbortMade.store(true, std::memory_order_release);
        m_bAborted.store(true, std::memory_order_release);
    }
    if (m_fnJobAbortedForTest) {
        m_fnJobAbortedForTest();
    }
}

void CAbortState::SetAbortedByWorker(uint64_t ullGeneration) {
    CSpinningMutexLock lock(m_lockAskJob);
    if (!m_bByWorker || ullGeneration < m_ullWorkersStart) {
        m_ullWorkersStart = ullGeneration;
    }
    m_bByWorker = true;
    m_bAborted.store(true, std::memory_order_release);
}

void CAbortState::TakeBackWorkersAbort(uint64_t ullGeneration) {
    CSpinningMutexLock lock(m_lockAskJob);
    // The earliest start whose worker aborted is this one: every worker that aborted was its.
    if (m_bByJob || !m_bByWorker || m_ullWorkersStart != ullGeneration) {
        return;
    }
    m_bByWorker = false;
    m_ullWorkersStart = 0;
    m_bAborted.store(false, std::memory_order_release);
}

bool CAbortState::IsAbortedByJob() const {
    CSpinningMutexLock lock(m_lockAskJob);
    return m_bByJob;
}

void CAbortState::SetAborted(bool bAborted) {
    CSpinningMutexLock lock(m_lockAskJob);
    m_bByJob = bAborted;
    m_bByWorker = false;
    m_ullWorkersStart = 0;
    if (!bAborted) {
        m_pszJobCause.store(nullptr);
        m_bJobsAbortMade.store(false);
    }
    m_bAborted.store(bAborted, std::memory_order_release);
}
