#include "transmitter/ItemBatch.h"

#include <utility>

#include "platform/Clock.h"
#include "platform/LogWriter.h"
#include "transmitter/SolrTransmitterPrivate.h"

CItemBatch::CItemBatch(CSolrTransmitterPrivate &state, std::string strReason)
    : m_state(state), m_strReason(std::move(strReason)), m_llSent(0), m_llFailed(0) {}

CItemBatch::CItemBatch(CSolrTransmitterPrivate &state, CSettledItems &lstSettled)
    : CItemBatch(state) {
    m_pSettledOut = &lstSettled;
}

CItemBatch::~CItemBatch() {
    // Every held item becomes a failed name: counted before the names leave the batch, so that a
    // failure to record them still says how many were lost.
    const size_t nToRecord = m_vecFailedNames.size() + m_lstHeld.size();
    try {
        FailHeldAndRecord();
        if (m_pSettledOut != nullptr) {
            m_lstSettled.MoveAllTo(*m_pSettledOut);
        } else {
            m_state.Queue().ReturnSettled(m_lstSettled);
        }
    } catch (...) {
        // Only a lack of memory throws here (for a name's copy or a line of the log). What never
        // reached the ledger is counted now: the names still waiting and the items still held
        // (the ledger counts the names it is given before anything that may throw). The job
        // learns that the list lacks them, and the log says how many were not recorded.
        try {
            m_state.NoteFailedWithoutLine(m_vecFailedNames.size() + m_lstHeld.size(),
                                          "failed items could not be recorded");
            IDX_LOG_ERROR("Failed to record %zu failed items", nToRecord);
        } catch (...) {
        }
    }
}

void CItemBatch::TakeFromQueue(int nMaxItems) {
    if (!m_lstHeld.empty()) {
        return;
    }
    CAutoTimeCounter timer(m_state.Timers().m_ptrGetQueuedItemsTimer.get());
    m_state.Queue().Take(m_lstHeld, nMaxItems);
}

void CItemBatch::TakeBatchFromQueue(int nMaxItems) {
    if (!m_lstHeld.empty()) {
        return;
    }
    CAutoTimeCounter timer(m_state.Timers().m_ptrGetQueuedItemsTimer.get());
    m_state.Queue().TakeBatch(m_lstHeld, nMaxItems, m_pSettledOut);
}

void CItemBatch::RemoveAllFromQueue(const std::string &strReason) {
    if (!m_lstHeld.empty()) {
        return;
    }
    m_strReason = strReason;
    m_state.Queue().RemoveAll(m_lstHeld);
}

void CItemBatch::RemoveQueue(const std::string &strReason) {
    if (!m_lstHeld.empty()) {
        return;
    }
    m_strReason = strReason;
    m_state.Queue().Remove(m_lstHeld);
}

void CItemBatch::Add(const CItemPtr &ptrItem) {
    m_lstHeld.push_back(ptrItem);
}

void CItemBatch::SettleFront() {
    m_lstSettled.SettleFront(m_lstHeld);
}

void CItemBatch::SentFront() {
    SettleFront();
    ++m_llSent;
}

void CItemBatch::FailFrontSilently() {
    const CItemPtr &ptrItem = m_lstHeld.front();
    // An item that cannot give its name is failed without one, never with the rest of the
    // batch; it is counted at once, after it is settled, so that nothing counts it again.
    std::string strName;
    const bool bNamed = ptrItem && m_state.GetFailureName(*ptrItem, strName);
    if (bNamed) {
        m_vecFailedNames.push_back(std::move(strName));
    }
    SettleFront();
    ++m_llFailed;
    if (!bNamed) {
        m_state.NoteFailedWithoutLine(1, ptrItem ? "an item's path could not be read"
                                                 : "an empty item was queued");
    }
}

void CItemBatch::NoteFailureReason(const std::string &strReason) {
    // Names wait together under one reason: a new reason writes the waiting ones first, so that
    // the log gives every failed item its own reason.
    if (!m_vecFailedNames.empty() && strReason != m_strFailedReason) {
        RecordFailures();
    }
    m_strFailedReason = strReason;
}

void CItemBatch::FailFront(const std::string &strReason) {
    NoteFailureReason(strReason);
    FailFrontSilently();
}

void CItemBatch::FailHandedOver(const std::string &strName, const std::string &strReason) {
    NoteFailureReason(strReason);
    m_vecFailedNames.push_back(strName);
    ++m_llFailed;
}

void CItemBatch::MoveFrontTo(CItemBatch &other) {
    // The node moves: nothing is allocated, so the item is always held by one of the two.
    m_lstHeld.MoveFrontTo(other.m_lstHeld);
}

void CItemBatch::SentAll() {
    m_llSent += static_cast<int64_t>(m_lstHeld.size());
    m_lstSettled.SettleAll(m_lstHeld);
}

void CItemBatch::FailAll(const std::string &strReason) {
    if (m_lstHeld.empty()) {
        return;
    }
    NoteFailureReason(strReason);
    m_vecFailedNames.reserve(m_vecFailedNames.size() + m_lstHeld.size());
    while (!m_lstHeld.empty()) {
        FailFrontSilently();
    }
}

void CItemBatch::RecordFailures() {
    if (m_vecFailedNames.empty()) {
        return;
    }
    std::vector<std::string> vecNames;
    vecNames.swap(m_vecFailedNames);
    m_state.RecordItemsAsFailed(vecNames, m_strFailedReason);
}

void CItemBatch::FailHeldAndRecord() {
    FailAll(m_strReason);
    RecordFailures();
}
