/*
 * Counts how often each record made by MakeRecord is destroyed. Each record takes the next slot of
 * a shared vector when it is made, and raises that slot under the shared mutex in its destructor,
 * so FreeCounts shows 0 for a live record and 1 after one free. The ledger and its records share
 * Counts through shared_ptr, so a record destroyed after the ledger still has a vector to count
 * into.
 */
#include "tests/support/AgentRecordLedger.h"

#include <mutex>

#include "platform/IndexRecords.h"

namespace idxtest {

// Records are freed on whatever thread lets their item go.
struct AgentRecordLedger::Counts {
    mutable std::mutex lock;
    // One entry per record made, indexed in the order they were made, and guarded by lock.
    std::vector<int> vecFrees;
};

namespace {

class CountedCloudRecord : public IdxMetadata::CloudIdxMetadata {
public:
    CountedCloudRecord(std::shared_ptr<AgentRecordLedger::Counts> ptrCounts, size_t nIndex)
        : m_ptrCounts(std::move(ptrCounts)), m_nIndex(nIndex) {}
    ~CountedCloudRecord() override {
        std::lock_guard<std::mutex> guard(m_ptrCounts->lock);
        ++m_ptrCounts->vecFrees[m_nIndex];
    }

private:
    std::shared_ptr<AgentRecordLedger::Counts> m_ptrCounts;
    size_t m_nIndex;
};

} // namespace

AgentRecordLedger::AgentRecordLedger() : m_ptrCounts(std::make_shared<Counts>()) {}

AgentRecordLedger::~AgentRecordLedger() = default;

std::unique_ptr<CNMessageBase> AgentRecordLedger::MakeRecord(const std::string &strText) {
    size_t nIndex = 0;
    {
        std::lock_guard<std::mutex> guard(m_ptrCounts->lock);
        // The index is read and its slot appended under one lock, so two threads making records at
        // once get distinct slots; the third record made gets index 2.
        nIndex = m_ptrCounts->vecFrees.size();
        m_ptrCounts->vecFrees.push_back(0);
    }
    auto ptrRecord = std::make_unique<CountedCloudRecord>(m_ptrCounts, nIndex);
    if (!strText.empty()) {
        ptrRecord->setstring(1, 1, strText);
    }
    return ptrRecord;
}

std::vector<int> AgentRecordLedger::FreeCounts() const {
    std::lock_guard<std::mutex> guard(m_ptrCounts->lock);
    // Returns a copy taken under the lock: a snapshot that later frees do not change.
    return m_ptrCounts->vecFrees;
}

} // namespace idxtest
