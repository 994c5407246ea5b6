// The item queue's invariants (the top of transmitter/SolrItemQueue.h), checked in the Sanitize
// and Thread builds; Release compiles them to nothing.
#include "transmitter/SolrItemQueue.h"

#include <cstdlib>

#include "platform/LogWriter.h"

#ifdef IDX_CHECK_INVARIANTS

// Takes both of the queue's locks so that no append or take changes the lists while they are
// compared.
void CSolrItemQueue::CheckInvariants() const {
    CBothLocks locks(*this);
    CheckInvariantsLocked();
}

// The caller holds both locks; only the first broken rule found is named, then logged and the
// process aborted.
void CSolrItemQueue::CheckInvariantsLocked() const {
    const size_t nStaged = m_lstStaged.size();
    const size_t nPublished = m_lstItems.size();
    const uint64_t ullQueued = nStaged + nPublished;
    const char *szBroken = nullptr;
    // For example, 10 appended and 7 left means 3 queued, such as 2 staged and 1 published.
    if (m_ullAppended - m_ullLeft != ullQueued) {
        szBroken = "appended - taken - removed = staged + published";
    } else if (m_vecStagedAt.size() != nStaged || m_dqQueuedAt.size() != nPublished) {
        szBroken = "each list of queueing times is as long as its list of items";
    } else if (m_nPublished.load() != nPublished) {
        szBroken = "the published count equals the published list's length";
    } else if (m_nLingerWatchers.load() < 0) {
        szBroken = "no fewer than 0 workers watch the linger";
    } else if (m_ptrFreeSlots) {
        const int64_t llFree = m_ptrFreeSlots->GetCountForChecks();
        if (llFree < 0 || llFree + static_cast<int64_t>(ullQueued) > m_nCapacity) {
            szBroken = "free slots + queued <= capacity";
        }
    }
    if (szBroken == nullptr) {
        return;
    }
    IDX_LOG_ERROR("Item queue invariant broken: %s (appended %llu, left %llu, staged %zu with %zu "
                  "times, published %zu with %zu times and a count of %zu, capacity %d)",
                  szBroken, static_cast<unsigned long long>(m_ullAppended),
                  static_cast<unsigned long long>(m_ullLeft), nStaged, m_vecStagedAt.size(),
                  nPublished, m_dqQueuedAt.size(), m_nPublished.load(), m_nCapacity);
    std::abort();
}

#endif
