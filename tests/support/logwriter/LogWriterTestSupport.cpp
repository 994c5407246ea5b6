/*
 * Builds the items, callback and helpers that the index-log tests use. Plain walk items get their
 * answers set field by field, and deleted items also carry an analytics record marked deleted.
 * Live-crawl items are made from a zeroed stat buffer and carry a live-crawl interface, with a
 * cloud record or without one. JobProgressCallback keeps its counts under one mutex because
 * workers report from their own threads, and the test reads copies. WaitUntil polls a condition
 * against a steady-clock deadline, and the header readers copy raw bytes from an offset.
 */
#include "tests/support/logwriter/LogWriterTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/make_shared.hpp>

#include "foundation/FileData.h"
#include "platform/ItemLookup.h"
#include "tests/support/TempDir.h"

namespace idxtest {

namespace {

// Only the modification time read throws; every other answer is inherited from the file-system
// item.
class ThrowingFileSystemItem : public CFindFirstItem {
public:
    using CFindFirstItem::CFindFirstItem;
    CTimeStamp GetModificationTime() const override { throw std::runtime_error("item refused"); }
};

// The creation time is always left clear, and the parent path is set only when one is given, so an
// empty one keeps the item's own.
void ApplySpec(CItem &item, const FileItemSpec &spec) {
    item.SetPath(spec.strPath);
    if (!spec.strParentPath.empty()) {
        item.SetParentPath(spec.strParentPath);
    }
    item.SetFolder(spec.bFolder);
    item.SetSize(spec.ullSize);
    item.SetAttributes(spec.nAttributes);
    item.SetTimes(CTimeStamp(), FromUnixTime(spec.llModified), FromUnixTime(spec.llAccessed),
                  FromUnixTime(spec.llChanged));
}

// The agent's record is counted by the ledger when one is given.
CItemPtr BuildLiveCrawlItem(const LiveCrawlItemSpec &spec, AgentRecordLedger *pLedger) {
    // Only st_mode is filled in, as folder or regular file; the size and the times come from the
    // spec through the Set calls below, not from the status.
    struct stat status;
    memset(&status, 0, sizeof(status));
    status.st_mode = spec.bFolder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    FXFile::CFileData fileData(spec.strPath, FXFile::CFileData::eParentAndName, &status);
    boost::shared_ptr<CFindFirstItem> ptrItem =
        spec.bTimesThrow
            ? boost::make_shared<ThrowingFileSystemItem>(CBagPtr(), spec.strPath, spec.strPath,
                                                         fileData)
            : boost::make_shared<CFindFirstItem>(CBagPtr(), spec.strPath, spec.strPath, fileData);
    ptrItem->SetSize(spec.ullSize);
    ptrItem->SetTimes(CTimeStamp(), FromUnixTime(spec.llModified), CTimeStamp(),
                      FromUnixTime(spec.llChanged));
    // Stays empty when no cloud record is wanted, so the live-crawl interface then gets none.
    std::unique_ptr<CNMessageBase> ptrCloud;
    if (spec.bWithCloudRecord) {
        const std::string strText = "cloud:" + spec.strPath;
        if (pLedger != nullptr) {
            ptrCloud = pLedger->MakeRecord(strText);
        } else {
            ptrCloud = std::make_unique<IdxMetadata::CloudIdxMetadata>();
            ptrCloud->setstring(1, 1, strText);
        }
    }
    ptrItem->AddInterface(EItemInterfaceId::eLiveCrawl,
                          new CLiveCrawlInterface(spec.bDeleted, spec.eAgentType,
                                                  std::move(ptrCloud), spec.ullOffset,
                                                  spec.nCollectFileId));
    return ptrItem;
}

} // namespace

// Zero maps to a clear stamp rather than to the epoch. Otherwise each second is ten million ticks
// past the epoch's tick count, so 2 seconds gives kUnixEpochTicks + 20000000.
CTimeStamp FromUnixTime(int64_t llSeconds) {
    if (llSeconds == 0) {
        return CTimeStamp();
    }
    return CTimeStamp(llSeconds * 10000000LL + CTimeStamp::kUnixEpochTicks);
}

CItemPtr MakeFileItem(const FileItemSpec &spec) {
    CItemPtr ptrItem = boost::make_shared<CItem>();
    ApplySpec(*ptrItem, spec);
    return ptrItem;
}

CItemPtr MakeDeletedItem(const FileItemSpec &spec) {
    CItemPtr ptrItem = MakeFileItem(spec);
    // The analytics interface is built around the item and marked deleted before the item is given
    // it.
    auto *pAnalytics = new CAnalyticsItemUnix(ptrItem);
    pAnalytics->SetItemDeleted(true);
    ptrItem->AddInterface(EItemInterfaceId::eAnalytics, pAnalytics);
    return ptrItem;
}

CItemPtr MakeLiveCrawlItem(const LiveCrawlItemSpec &spec) {
    return BuildLiveCrawlItem(spec, nullptr);
}

CItemPtr MakeLiveCrawlItem(const LiveCrawlItemSpec &spec, AgentRecordLedger &ledger) {
    return BuildLiveCrawlItem(spec, &ledger);
}

// The call is counted before the failure check, so a refused initialization still shows in
// InitializeThreadCalls.
CKyError JobProgressCallback::InitializeThread() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_nInitializeCalls;
    if (m_bFailInitialize) {
        return FXErrorUtil::ErrorWin32(FXLOC, 5, "the job refused the thread");
    }
    return CKyError::Success();
}

CKyError JobProgressCallback::UpdateProgress(long long llItemsIndexed,
                                             long long llUnCompressedBytes,
                                             long long llFailedItems) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Each report is kept on its own, in arrival order; Totals adds them up later.
    m_vecProgress.push_back(Progress{llItemsIndexed, llUnCompressedBytes, llFailedItems});
    return CKyError::Success();
}

void JobProgressCallback::FailInitializeThread(bool bFail) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bFailInitialize = bFail;
}

// Returns a copy taken under the lock, so the test can read it while workers keep reporting.
std::vector<JobProgressCallback::Progress> JobProgressCallback::ProgressReports() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecProgress;
}

int JobProgressCallback::InitializeThreadCalls() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nInitializeCalls;
}

// With no reports every sum is zero; reports of 3 and 4 items give 7.
JobProgressCallback::Progress JobProgressCallback::Totals() {
    std::lock_guard<std::mutex> guard(m_lock);
    Progress totals{0, 0, 0};
    for (const Progress &progress : m_vecProgress) {
        totals.llItems += progress.llItems;
        totals.llBytes += progress.llBytes;
        totals.llFailed += progress.llFailed;
    }
    return totals;
}

// Checks the condition before each 2 ms sleep. Once the deadline has passed it asks fnDone one
// last time, so a condition that turned true during the final sleep still counts.
bool WaitUntil(const std::function<bool()> &fnDone, int nMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return fnDone();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint32_t HeaderU32(const CXFileHeader &header, size_t nOffset) {
    uint32_t nValue = 0;
    // memcpy reads host-order bytes from any offset without an aligned typed load; nOffset plus
    // the value's size must lie within the header.
    memcpy(&nValue, reinterpret_cast<const uint8_t *>(&header) + nOffset, sizeof(nValue));
    return nValue;
}

uint64_t HeaderU64(const CXFileHeader &header, size_t nOffset) {
    uint64_t ullValue = 0;
    memcpy(&ullValue, reinterpret_cast<const uint8_t *>(&header) + nOffset, sizeof(ullValue));
    return ullValue;
}

std::vector<std::string> FileLines(const std::string &strPath) {
    std::vector<std::string> vecLines;
    // Splits on '\n' only: "a\nb\n" gives "a" and "b", and any text after the last '\n' is not
    // returned.
    const std::string strContent = ReadWholeFile(strPath);
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strContent.find('\n', nStart)) != std::string::npos;
         nStart = nEnd + 1) {
        vecLines.push_back(strContent.substr(nStart, nEnd - nStart));
    }
    return vecLines;
}

} // namespace idxtest
