// Failures-file members of CSolrTransmitterPrivate: opening (and counting the earlier failures
// of a backup phase), appending the names of items that failed, syncing, closing. The lines
// themselves are written by SolrFailuresFileLines.cpp.
//
// The file is the job's dead-letter list and must outlive the process that writes it: each call
// that records names flushes them to the file before it returns, and the file is synced to the
// disk at Stop and before a commit or a restart position.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "foundation/ErrorCodes.h"
#include "foundation/FileData.h"
#include "foundation/HandleOwners.h"
#include "foundation/StringHelpers.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterOptions.h"

namespace {

const char kScanFailuresFile[] = "SolrScanFailures.tqf";
const char kBackupFailuresFile[] = "SolrBackupFailures.tqf";
const char kScanPhaseFailuresFile[] = "scan_Failures.tqf";
const int kCountBufferSize = 65536;

// The earlier attempt may have been cut off in the middle of a line: a name appended after it
// must start a line of its own rather than be joined to the cut one. The stream is open in "a+",
// so it may be read anywhere while every write still goes to the end. The line break is flushed
// at once: between two calls of the ledger the stream's buffer holds nothing, so that a write
// that fails knows what it put in the file (WriteLinesLocked).
// True when it changed the file; bUnended is set when the line break could not be written, so
// that the next line written ends the cut one first.
bool EndLastLine(FILE *pFile, const std::string &strPath, bool &bUnended) {
    bUnended = false;
    if (fseek(pFile, -1, SEEK_END) != 0) {
        return false; // an empty file has no last line
    }
    int nLast = fgetc(pFile);
    // Between a read and a write the stream must be positioned again.
    if (fseek(pFile, 0, SEEK_END) != 0 || nLast == EOF || nLast == '\n') {
        return false;
    }
    if (fputc('\n', pFile) == EOF || fflush(pFile) != 0) {
        const int nError = errno;
        __fpurge(pFile);
        clearerr(pFile);
        IDX_LOG_ERROR("Failed to end the last line of solr failures file [%s], error=%d (%s)",
                      strPath.c_str(), nError, strerror(nError));
        bUnended = true;
        return false;
    }
    return true;
}

// Puts what was written to pFile (flushed already) on the disk with fnSync (fsync): 0, or the
// errno of the failure.
int PutOnDisk(FILE *pFile, int (*fnSync)(int)) {
    return fnSync(fileno(pFile)) != 0 ? errno : 0;
}

// Whether strPath names a file with something in it.
bool HasContent(const std::string &strPath) {
    struct stat status;
    return stat(strPath.c_str(), &status) == 0 && status.st_size > 0;
}

} // namespace

CKyError CSolrTransmitterPrivate::OpenSolrFailuresFile(bool bStartedBefore) {
    if (m_ptrOptions->IsDisableFailureLogging()) {
        IDX_LOG(0, "Failure logging is disabled.");
        return CKyError::Success();
    }
    // A Start after an earlier one (a restart after a Stop, or a start after a failed one) goes on
    // with the list this transmitter began: emptying it again (the scan phase's list) would lose
    // the lines of the items that failed before, and they are counted already. The path says
    // where that list is; an earlier start that failed before it opened one left none.
    bool bOpenedBefore = false;
    CKyError reopenError;
    std::string strOpenedPath;
    {
        auto_lock lock(&m_lockFailuresFile, true);
        bOpenedBefore = bStartedBefore && !m_strFailuresPath.empty();
        if (bOpenedBefore && m_fpSolrFailures.get() == nullptr) {
            reopenError = FXFile::tqfopen(m_fpSolrFailures, m_strFailuresPath, "a");
            strOpenedPath = m_strFailuresPath;
        }
    }
    if (reopenError.IsError()) {
        NoteStartFailure("Failed to open solr failures file. ");
        return reopenError.Push(FXLOC, "Failed to open solr failures file [%s] again",
                                strOpenedPath.c_str());
    }
    if (bOpenedBefore) {
        return CKyError::Success();
    }

    const std::string &strFolder = m_ptrOptions->GetSubClientDir();
    int64_t llEarlierFailures = 0;
    std::string strMode;
    std::string strPath = strFolder;

    if (m_ptrOptions->IsScanPhase()) {
        // The scan phase starts its list afresh; nothing found in the folder counts.
        strMode = "wb";
        FXPath::Append(strPath, kScanFailuresFile, 0);
    } else {
        // The backup phase adds to the list of the earlier attempt, and both that list and the
        // scan phase's list are failures the job must still report.
        strMode = "a+";
        FXPath::Append(strPath, kBackupFailuresFile, 0);
        if (FXFile::Exists(strPath)) {
            llEarlierFailures += CountLines(strPath);
        }
        // A scan phase that failed nothing leaves no list: that is no error to report.
        std::string strScanList = strFolder;
        FXPath::Append(strScanList, kScanPhaseFailuresFile, 0);
        if (FXFile::Exists(strScanList)) {
            llEarlierFailures += CountLines(strScanList);
        }
    }

    // Without a subclient folder the file lands in the process's working folder, where nobody
    // would look for it: say where it is.
    if (strPath.empty() || strPath[0] != '/') {
        std::error_code ec;
        std::filesystem::path pathAbsolute = std::filesystem::absolute(strPath, ec);
        IDX_LOG(
            0,
            "Subclient folder [%s] is not an absolute path, the solr failures file goes under the "
            "working folder: [%s]",
            strFolder.c_str(), ec ? strPath.c_str() : pathAbsolute.c_str());
    }

    // Opening changes the file's content only when it empties an earlier list; what is in the
    // file then has to reach the disk at the next sync, as everything written later does.
    bool bChanged = m_ptrOptions->IsScanPhase() && HasContent(strPath);
    auto_fileptr fpOpened;
    CKyError error = FXFile::tqfopen(fpOpened, strPath, strMode.c_str());
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to open solr failures file [%s] for writing, error=%s",
                      strPath.c_str(), error.AsString().c_str());
        NoteStartFailure("Failed to open solr failures file. ");
        return error.Push(FXLOC,
                          "Failed to open solr failures file [%s] for writing: the transmitter "
                          "does not start, since items that fail could not be listed",
                          strPath.c_str());
    }

    bool bUnended = false;
    if (!m_ptrOptions->IsScanPhase()) {
        bChanged = EndLastLine(fpOpened.get(), strPath, bUnended);
    }

    {
        auto_lock lock(&m_lockFailuresFile, true);
        m_fpSolrFailures.reset(fpOpened.get());
        fpOpened.__set(nullptr);
        m_strFailuresPath = strPath;
        m_bFailuresUnsynced = bChanged;
        m_bUnendedLine = bUnended;
        // Added to what was counted before (items failed while Start ran): the count never goes
        // down.
        m_llFailedItemCount += llEarlierFailures;
    }
    if (llEarlierFailures != 0) {
        NoteItemsFailed(std::to_string(llEarlierFailures) +
                        " items failed in earlier attempts of the job");
    }
    return CKyError::Success();
}

int64_t CSolrTransmitterPrivate::CountLines(const std::string &strPath) {
    auto_fileptr fpFile;
    CKyError error = FXFile::tqfopen(fpFile, strPath, "r");
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to open file to count lines, FileName=[%s], error=%s",
                      strPath.c_str(), error.AsString().c_str());
        return 0;
    }

    auto_ptr_array<char> buffer(new (std::nothrow) char[kCountBufferSize]);
    if (!buffer.is_valid()) {
        IDX_LOG_ERROR("Failed to allocate memory for buffer");
        return 0;
    }

    // One count per read: a line longer than the buffer counts once per started piece, which
    // keeps the memory bounded whatever the file holds.
    int64_t llLines = 0;
    while (fgets(buffer.get(), kCountBufferSize, fpFile.get()) != nullptr) {
        ++llLines;
    }
    IDX_LOG(0, "Lines in file [%s]=%lld", strPath.c_str(), static_cast<long long>(llLines));
    return llLines;
}

CKyError CSolrTransmitterPrivate::AddItemToSolrFailures(const std::vector<std::string> &vecItems) {
    auto_lock lock(&m_lockFailuresFile, true);
    // Failures are counted, not lines: whatever becomes of the lines below, the job learns how
    // many items failed.
    m_llFailedItemCount += static_cast<int64_t>(vecItems.size());
    return ListFailedItemsLocked(vecItems);
}

CKyError CSolrTransmitterPrivate::ListFailedItemsLocked(const std::vector<std::string> &vecItems) {
    if (m_ptrOptions->IsDisableFailureLogging() || vecItems.empty()) {
        // The job keeps no list, but it still learns how many items failed.
        return CKyError::Success();
    }
    FILE *pFile = m_fpSolrFailures.get();
    // After Stop closed the file, what fails still has a line in it: items queued after the stop
    // and listed by the transmitter's end. Those lines are appended to the file opened again,
    // and put on the disk before it is closed, as Stop does with the lines before them.
    auto_fileptr fpReopened;
    if (pFile == nullptr && !m_strFailuresPath.empty()) {
        CKyError error = FXFile::tqfopen(fpReopened, m_strFailuresPath, "a");
        if (error.IsError()) {
            NoteListIncompleteLocked("could not be opened again", FXErrorUtil::GetErrNo(error),
                                     vecItems.size());
            return error.Push(FXLOC,
                              "Failed to open solr failures file [%s] again, %zu failed "
                              "items not recorded",
                              m_strFailuresPath.c_str(), vecItems.size());
        }
        pFile = fpReopened.get();
    }
    if (pFile == nullptr) {
        // Before Start opened the file (or when it could not): the names cannot be kept, and the
        // caller must learn that rather than believe them recorded.
        NoteListIncompleteLocked("is not open", 0, vecItems.size());
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Solr failures file is not open, %zu failed items not "
                                       "recorded",
                                       vecItems.size());
    }
    WriteLinesLocked(pFile, vecItems);
    if (fpReopened.get() != nullptr) {
        const int nSyncError = PutOnDisk(pFile, m_fnSync);
        if (nSyncError != 0) {
            NoteListIncompleteLocked("could not be synced to the disk", nSyncError,
                                     vecItems.size());
        } else {
            ++m_nFailuresSyncs;
        }
        CloseLocked(fpReopened, vecItems.size());
    }
    return CKyError::Success();
}

void CSolrTransmitterPrivate::SyncSolrFailuresFile() {
    auto_lock lock(&m_lockFailuresFile, true);
    SyncLocked();
}

void CSolrTransmitterPrivate::SyncLocked() {
    FILE *pFile = m_fpSolrFailures.get();
    if (pFile == nullptr) {
        return;
    }
    if (fflush(pFile) != 0) {
        NoteListIncompleteLocked("could not be flushed", errno, 0);
        return;
    }
    // A file this transmitter has not changed since its last sync has nothing to put on the
    // disk: a sync then waits for the file system's journal (tens of milliseconds on a busy
    // disk) for nothing.
    if (!m_bFailuresUnsynced) {
        return;
    }
    const int nSyncError = PutOnDisk(pFile, m_fnSync);
    if (nSyncError != 0) {
        NoteListIncompleteLocked("could not be synced to the disk", nSyncError, 0);
        return;
    }
    m_bFailuresUnsynced = false;
    ++m_nFailuresSyncs;
}

void CSolrTransmitterPrivate::CloseSolrFailuresFile() {
    auto_lock lock(&m_lockFailuresFile, true);
    SyncLocked();
    CloseLocked(m_fpSolrFailures, 0);
}

void CSolrTransmitterPrivate::CloseLocked(auto_fileptr &fpFile, size_t nLines) {
    FILE *pFile = fpFile.get();
    if (pFile == nullptr) {
        return;
    }
    fpFile.__set(nullptr);
    // The close writes what the stream still buffers: it can fail like a flush.
    if (m_fnClose(pFile) != 0) {
        NoteListIncompleteLocked("could not be closed", errno, nLines);
    }
}

void CSolrTransmitterPrivate::NoteListIncompleteLocked(const char *szWhat, int nError,
                                                       size_t nItems, bool bLastLineCut) {
    // "Solr failures file [path] could not be flushed (No space left on device)"
    std::string strWhat = "Solr failures file";
    if (!m_strFailuresPath.empty()) {
        strWhat += " [" + m_strFailuresPath + "]";
    }
    strWhat += " ";
    strWhat += szWhat;
    if (nError != 0) {
        strWhat += " (";
        strWhat += strerror(nError);
        strWhat += ")";
    }
    if (nItems != 0) {
        IDX_LOG_ERROR("%s: %zu failed items may be missing from it", strWhat.c_str(), nItems);
    } else {
        IDX_LOG_ERROR("%s: lines of failed items may be missing from it", strWhat.c_str());
    }
    if (bLastLineCut) {
        // What may be cut matters more than what may be missing: it replaces that reason.
        ReplaceReason(strWhat + ": lines of failed items may be missing from it, and its last line "
                                "may be cut",
                      eLastLineCut, eListIncomplete, true);
    } else {
        ReplaceReason(strWhat + ": lines of failed items may be missing from it", eListIncomplete,
                      eGivenReason, true);
    }
}

bool CSolrTransmitterPrivate::IsSolrFailuresFileOpenForTest() {
    auto_lock lock(&m_lockFailuresFile, true);
    return m_fpSolrFailures.get() != nullptr;
}

void CSolrTransmitterPrivate::SetFailuresTruncateForTest(FnTruncate fnTruncate) {
    auto_lock lock(&m_lockFailuresFile, true);
    m_fnTruncate = fnTruncate;
}

void CSolrTransmitterPrivate::SetFailuresCloseForTest(FnClose fnClose) {
    auto_lock lock(&m_lockFailuresFile, true);
    m_fnClose = fnClose;
}

void CSolrTransmitterPrivate::SetFailuresSyncForTest(FnSync fnSync) {
    auto_lock lock(&m_lockFailuresFile, true);
    m_fnSync = fnSync;
}

int CSolrTransmitterPrivate::GetFailuresSyncsForTest() {
    auto_lock lock(&m_lockFailuresFile, true);
    return m_nFailuresSyncs;
}

int64_t CSolrTransmitterPrivate::GetFailedItemCount() {
    auto_lock lock(&m_lockFailuresFile, true);
    return m_llFailedItemCount;
}

bool CSolrTransmitterPrivate::GetFailureName(const CItem &item, std::string &strName) {
    // The web-service senders hand the plug-in each item under its fully qualified name, and the
    // plug-in reports failed records under that name: such a job lists every failed item under
    // it, whichever way the item failed, so that one item never has two names in the list.
    if (m_ptrOptions->IsVMContentIndexing() || m_ptrOptions->IsSPContentIndexing()) {
        try {
            strName = item.GetFullyQualifiedItemName();
            return true;
        } catch (...) {
            // No record could be made of it either: its path is the only name it has.
        }
    }
    try {
        strName = item.GetPath();
        return true;
    } catch (...) {
        CKyError error = ErrorFromCaughtException(FXLOC);
        IDX_LOG_ERROR("An item's path could not be read: it failed without a line in the failures "
                      "file, error=%s",
                      error.AsString().c_str());
        return false;
    }
}

void CSolrTransmitterPrivate::RecordItemsAsFailed(const std::vector<std::string> &vecNames,
                                                  const std::string &strReason) {
    if (vecNames.empty()) {
        return;
    }
    CKyError error;
    std::function<void()> fnCountRaised;
    {
        // One step: whoever reads the count finds the lines flushed, also a host that reads it
        // and is killed right after. Counted before anything that may throw (the reason's copy,
        // a line), so that a caller whose recording fails counts again only what it never
        // handed over.
        auto_lock lock(&m_lockFailuresFile, true);
        m_llFailedItemCount += static_cast<int64_t>(vecNames.size());
        NoteItemsFailed(strReason);
        error = ListFailedItemsLocked(vecNames);
        fnCountRaised = m_fnCountRaisedForTest;
    }
    // The count can be read from here on.
    if (fnCountRaised) {
        fnCountRaised();
    }
    // The reason and the first name go to the log; the names went to the failures file.
    IDX_LOG_ERROR("%zu items not indexed, recorded as failed, reason=[%s], first item=[%s]",
                  vecNames.size(), strReason.c_str(), vecNames.front().c_str());
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to add items to solr failures file, error=%s",
                      error.AsString().c_str());
    }
}

void CSolrTransmitterPrivate::SetCountRaisedHookForTest(std::function<void()> fnHook) {
    auto_lock lock(&m_lockFailuresFile, true);
    m_fnCountRaisedForTest = std::move(fnHook);
}

void CSolrTransmitterPrivate::SetFailuresLockReleasedHookForTest(std::function<void()> fnHook) {
    auto_lock lock(&m_lockFailuresFile, true);
    m_lockFailuresFile.SetReleasedHookForTest(std::move(fnHook));
}

void CSolrTransmitterPrivate::NoteFailedWithoutLine(size_t nItems, const std::string &strWhy) {
    // The count and what the job learns of the missing lines change in one step, as a recording
    // does.
    auto_lock lock(&m_lockFailuresFile, true);
    m_llFailedItemCount += static_cast<int64_t>(nItems);
    if (m_ptrOptions->IsDisableFailureLogging()) {
        // The job keeps no list: nothing is missing from it.
        NoteItemsFailed(strWhy);
        return;
    }
    ReplaceReason(strWhy + ": lines of failed items may be missing from the solr failures file",
                  eListIncomplete, eGivenReason, true);
}
