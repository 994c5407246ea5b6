/*
 * The test worker's OnEvent copies its pause and abort controls under m_lock. It then either
 * aborts, or drains the queue through ProcessBatch in batches of 3 until a batch comes back empty,
 * and finally counts the event. Every counter and the taken list share m_lock and m_cv, and each
 * change notifies m_cv, so WaitForTaken and WaitForEvents wake on it. The transmitter's factory
 * counts its calls, builds workers on its own shared state and keeps only weak references to them.
 */
#include "tests/support/TestTransmitter.h"

#include <chrono>

#include <boost/make_shared.hpp>

#include "transmitter/ItemBatch.h"
#include "transmitter/TransmitterOptions.h"

namespace idxtest {

TestTransmitterThread::TestTransmitterThread(CSolrTransmitterPrivatePtr ptrState,
                                             CTransmitterOptionsPtr ptrOptions)
    : CIdxTransmitterThread(ptrState, ptrOptions) {}

TestTransmitterThread::~TestTransmitterThread() {
    // Called in this destructor's body, before m_lock, m_cv and the other members of this class
    // are destroyed.
    StopBeforeDestruction();
}

void TestTransmitterThread::OnStart() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_nStarts;
}

void TestTransmitterThread::OnEvent() {
    // SetIdle(false) here and SetIdle(true) at the end bracket the whole pass, the abort path
    // included.
    SetIdle(false);
    bool bAbort = false;
    bool bPaused = false;
    CKyError abortError;
    std::string strReason;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bAbort = m_bAbortNext;
        m_bAbortNext = false;
        bPaused = m_bPaused;
        abortError = m_abortError;
        strReason = m_strAbortReason;
    }
    if (bAbort) {
        AbortThread(abortError, strReason);
    } else if (!bPaused) {
        // With 7 items queued, batches of 3, 3 and 1 are processed, and the empty fourth batch
        // ends the loop.
        for (;;) {
            CItemBatch batch(*m_ptrSolrTransmitterPrivate);
            batch.TakeFromQueue(3);
            if (batch.IsEmpty()) {
                break;
            }
            ProcessBatch(batch);
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_nEvents;
    }
    // The notification comes after the lock is released; WaitForEvents then sees the new count.
    m_cv.notify_all();
    SetIdle(true);
}

CKyError TestTransmitterThread::ProcessBatch(CItemBatch &batch) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Items are recorded before SentAll, so a test woken by WaitForTaken may run before the
        // batch is settled.
        m_vecTaken.insert(m_vecTaken.end(), batch.GetItems().begin(), batch.GetItems().end());
    }
    m_cv.notify_all();
    batch.SentAll();
    return CKyError::Success();
}

void TestTransmitterThread::OnTimeout() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_nTimeouts;
    }
    m_cv.notify_all();
}

void TestTransmitterThread::SetPaused(bool bPaused) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bPaused = bPaused;
}

void TestTransmitterThread::AbortOnNextEvent(const CKyError &error, const std::string &strReason) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bAbortNext = true;
    m_abortError = error;
    m_strAbortReason = strReason;
}

std::vector<CItemPtr> TestTransmitterThread::TakenItems() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecTaken;
}

bool TestTransmitterThread::WaitForTaken(size_t nCount, int nMilliseconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is checked first and on every wake-up; the call returns false only if it still
    // fails when the time runs out.
    return m_cv.wait_for(guard, std::chrono::milliseconds(nMilliseconds),
                         [&] { return m_vecTaken.size() >= nCount; });
}

bool TestTransmitterThread::WaitForEvents(int nCount, int nMilliseconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_cv.wait_for(guard, std::chrono::milliseconds(nMilliseconds),
                         [&] { return m_nEvents >= nCount; });
}

int TestTransmitterThread::StartCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nStarts;
}

int TestTransmitterThread::EventCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nEvents;
}

int TestTransmitterThread::TimeoutCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nTimeouts;
}

std::list<CItemPtr> TakeQueued(CSolrTransmitterPrivate &state, int nMaxItems) {
    CItemBatch batch(state);
    batch.TakeFromQueue(nMaxItems);
    // The items are copied out before SentAll settles the batch.
    std::list<CItemPtr> lstTaken(batch.GetItems());
    batch.SentAll();
    return lstTaken;
}

IIdxTransmitterThreadPtr TestSolrTransmitter::GetIdxTransmitterThreadObj() {
    ++m_nFactoryCalls;
    // With FailFactoryAfter(2), the first two calls make workers and every later call gets an
    // empty pointer; the default -1 never fails. A failing call is still counted.
    if (m_nFailAfter >= 0 && m_nFactoryCalls > m_nFailAfter) {
        return IIdxTransmitterThreadPtr();
    }
    TestTransmitterThreadPtr ptrWorker = boost::make_shared<TestTransmitterThread>(
        m_ptrSolrTransmitterPrivate, m_ptrSolrTransmitterPrivate->m_ptrOptions);
    // Only a weak pointer is kept, so this list does not lengthen a worker's life.
    m_vecWorkers.push_back(ptrWorker);
    return ptrWorker;
}

std::vector<TestTransmitterThreadPtr> TestSolrTransmitter::Workers() {
    std::vector<TestTransmitterThreadPtr> vecWorkers;
    for (const auto &weakWorker : m_vecWorkers) {
        if (TestTransmitterThreadPtr ptrWorker = weakWorker.lock()) {
            vecWorkers.push_back(ptrWorker);
        }
    }
    return vecWorkers;
}

CItemPtr MakeTestItem(const std::string &strPath) {
    CItemPtr ptrItem = boost::make_shared<CItem>();
    ptrItem->SetPath(strPath);
    return ptrItem;
}

int CountFreeSlots(TqSemaphore &semaphore) {
    int nFree = 0;
    // Each zero-timeout wait that succeeds takes one slot, and the loop stops at the first that
    // would block. The release then gives every taken slot back, so the count is exact only if no
    // other thread uses the semaphore meanwhile.
    while (semaphore.wait(static_cast<uint64_t>(0))) {
        ++nFree;
    }
    semaphore.release(nFree);
    return nFree;
}

} // namespace idxtest
