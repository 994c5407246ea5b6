// Agent records of live-crawl items that count how often each is freed, so that a test can hold
// the library to freeing every record exactly once, whatever becomes of its item; a count also
// holds where no leak checker runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/MessageRecords.h"

namespace idxtest {

class AgentRecordLedger {
public:
    AgentRecordLedger();
    ~AgentRecordLedger();
    AgentRecordLedger(const AgentRecordLedger &) = delete;
    AgentRecordLedger &operator=(const AgentRecordLedger &) = delete;

    // A new cloud agent's record (IdxMetadata::CloudIdxMetadata) holding strText at index 1,
    // tag 1, whose frees this ledger counts. It may outlive the ledger.
    std::unique_ptr<CNMessageBase> MakeRecord(const std::string &strText = std::string());
    // How often each record made so far was freed, in the order they were made.
    std::vector<int> FreeCounts() const;

    // Shared by the ledger and its records.
    struct Counts;

private:
    std::shared_ptr<Counts> m_ptrCounts;
};

} // namespace idxtest
