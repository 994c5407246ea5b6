/*
 * A transmitter worker that turns each file-system item of a batch into an index command, sends it
 * over its own indexing connection and records, per collect file, the offset of the last item
 * sent. OnStart builds the connection and a zeroed offset table, and sets m_bInitialized only when
 * both succeed; ProcessBatch fails whole batches otherwise. Before each batch a pending commit
 * request is answered: restart info is updated, then the requester's shared offset table is raised
 * to this worker's offsets under the requester's lock. OnStop answers any request left over as not
 * committed, reports backup done and drops the connection.
 */
#include "logwriter/IdxLogWriterLiveCrawlThread.h"

#include <memory>
#include <new>
#include <vector>

#include "foundation/ErrorCodes.h"
#include "foundation/Locks.h"
#include "foundation/MakeSharedNothrow.h"
#include "logwriter/IdxLogWriterCommon.h"
#include "platform/IndexRecords.h"
#include "platform/ItemLookup.h"
#include "platform/LogWriter.h"
#include "platform/ObjectGuid.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrTransmitterPrivate.h"

namespace {

// Texts of the three start failures; each is logged, kept in m_strStartFailure and handed to the
// transmitter as its failure reason.
const char kNoConnectionObject[] = "Index connection object instantiation failed";
const char kNoConnection[] = "Index connection instantiation failed";
const char kNoOffsets[] = "Collect file offset array initialization failed";

// Records and fields of the index command: (index, tag, record-class hash, field hash).
const uint32_t kCommandClass = 0x30181DEE;
const uint32_t kItemRecordClass = 0x30097750;
const uint32_t kFileRecordClass = 0x3027C980;
// Values for the command's operation field: delete when the live-crawl interface reports the item
// deleted, add otherwise.
const int64_t kOperationAdd = 0;
const int64_t kOperationDelete = 2;

} // namespace

// m_strStartFailure begins with a text of its own, so a batch or commit rejected before OnStart
// ran still has a reason to report.
CIdxLogWriterThreadLiveCrawl::CIdxLogWriterThreadLiveCrawl(
    CSolrTransmitterPrivatePtr ptrSolrTransmitterPrivate, CTransmitterOptionsPtr ptrOptions)
    : CIdxTransmitterThread(ptrSolrTransmitterPrivate, ptrOptions), m_nItemsSent(0),
      m_nItemsFailed(0), m_bInitialized(false), m_bConnectionInitialized(false), m_nSentReported(0),
      m_nFailedReported(0), m_strStartFailure("the transmitter thread has not started") {}

// The offset table is freed only after StopBeforeDestruction returns; OnStart may have left it
// null, and delete[] of null does nothing.
CIdxLogWriterThreadLiveCrawl::~CIdxLogWriterThreadLiveCrawl() {
    StopBeforeDestruction();
    delete[] m_pllCollectFileOffsets;
    m_pllCollectFileOffsets = nullptr;
}

void CIdxLogWriterThreadLiveCrawl::OnStart() {
    // Cleared first: each early return below leaves it false, so ProcessBatch fails its batches
    // and a commit request is answered not committed.
    m_bInitialized = false;
    m_ptrIdxConnection = boost::make_shared_nothrow<IndexingConnection>();
    if (!m_ptrIdxConnection) {
        IDX_LOG_ERROR("%s", kNoConnectionObject);
        m_strStartFailure = kNoConnectionObject;
        m_ptrSolrTransmitterPrivate->SetSolrFailureReason(kNoConnectionObject);
        return;
    }

    const CTransmitterOptions &options = *m_ptrOptions;
    if (idxlogwriter::InitializeIndexConnection(*m_ptrIdxConnection, options) != 0) {
        IDX_LOG_ERROR("Index connection initialization failed");
        m_strStartFailure = kNoConnection;
        m_ptrSolrTransmitterPrivate->SetSolrFailureReason(kNoConnection);
        return;
    }
    // Set before the table is allocated, so OnStop still sends backupDone on a working connection
    // even when the table could not be had.
    m_bConnectionInitialized = true;

    // A maximum of 0 makes no table and still counts as a good start; commits then copy no
    // offsets. With 3, the table holds 3 zeros and slot i belongs to collect file i+1.
    const uint32_t nMaxCollectFileId = options.GetMaxCollectFileID();
    if (nMaxCollectFileId != 0) {
        // Value-initialised: every collect file starts at offset 0.
        m_pllCollectFileOffsets = new (std::nothrow) uint64_t[nMaxCollectFileId]();
        if (m_pllCollectFileOffsets == nullptr) {
            IDX_LOG_ERROR("%s", kNoOffsets);
            m_strStartFailure = kNoOffsets;
            m_ptrSolrTransmitterPrivate->SetSolrFailureReason(kNoOffsets);
            return;
        }
    }
    m_bInitialized = true;
    // Only a full start initialises the item process; OnStop uninitialises it in every case.
    m_liveCrawlItemProcess.Initialize();
}

// False only after a failed commit has been logged and set as the failure reason; true also when
// no request was waiting.
bool CIdxLogWriterThreadLiveCrawl::BeforeBatch() {
    // A request placed on this worker is answered before it takes its next item.
    CKyError error = CheckAndProcessCommitFlag();
    if (error.IsError()) {
        IDX_LOG_ERROR("Commit items failure [%s]", error.AsString().c_str());
        m_ptrSolrTransmitterPrivate->SetSolrFailureReason(error.AsString());
        return false;
    }
    return true;
}

// Answers true after logging the error and setting it as the failure reason; the string argument
// is left unchanged.
bool CIdxLogWriterThreadLiveCrawl::OnBatchError(const CKyError &error, std::string &) {
    IDX_LOG_ERROR("ProcessItems failed, error=%s", error.AsString().c_str());
    m_ptrSolrTransmitterPrivate->SetSolrFailureReason(error.AsString());
    return true;
}

CKyError CIdxLogWriterThreadLiveCrawl::CheckAndProcessCommitFlag() {
    // Taken and dropped in one step: this is the one answer the request gets.
    const _CommitParams request = TakeCommitParams();
    if (!request.m_bCommitRequested) {
        return CKyError::Success();
    }
    // Every way out replies once; a worker that did not commit says so first, so that the cycle
    // writes no restart string past items that are not durable.
    auto reply = [&](bool bCommitted) {
        if (!bCommitted && request.m_ptrCommitFailed) {
            request.m_ptrCommitFailed->store(true);
        }
        if (request.m_ptrReplySemaphore) {
            request.m_ptrReplySemaphore->release(1);
        }
    };

    // A request without its semaphore, lock or table cannot be served; reply still sets whichever
    // of flag and semaphore it has.
    if (!request.m_ptrReplySemaphore || !request.m_ptrOffsetsLock ||
        !request.m_ptrCollectFileOffsets) {
        reply(false);
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Invalid Commit parameters found");
    }
    // Also reached after a failed start; the error carries the start failure text.
    if (!m_bInitialized || !m_ptrIdxConnection) {
        reply(false);
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to commit IDX-Log, the index connection is not "
                                       "initialized: %s",
                                       m_strStartFailure.c_str());
    }
    // Restart info is updated before any offset is published, so a requester told committed sees
    // only offsets of items the connection has already taken.
    if (m_ptrIdxConnection->updateRestartInfo(0) != 0) {
        reply(false);
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to commit IDX-Log");
    }

    const uint32_t nMaxCollectFileId = m_ptrOptions->GetMaxCollectFileID();
    std::vector<uint64_t> &vecTable = *request.m_ptrCollectFileOffsets;
    // Offsets are merged only when the requester's table has exactly one slot per collect file;
    // otherwise none is copied, yet the reply still says committed.
    if (nMaxCollectFileId != 0 && m_pllCollectFileOffsets != nullptr &&
        vecTable.size() == nMaxCollectFileId) {
        // A constant true passes the diagnose_if check; the requester's lock is held for the whole
        // merge.
        auto_lock lock(request.m_ptrOffsetsLock.get(), true);
        for (uint32_t i = 0; i < nMaxCollectFileId; ++i) {
            // Each slot keeps the larger offset: table {10, 50} merged with this worker's {30, 20}
            // becomes {30, 50}, so workers sharing one table leave each slot at the furthest
            // offset any reached.
            if (m_pllCollectFileOffsets[i] > vecTable[i]) {
                vecTable[i] = m_pllCollectFileOffsets[i];
            }
        }
    }
    reply(true);
    return CKyError::Success();
}

CKyError CIdxLogWriterThreadLiveCrawl::ProcessBatch(CItemBatch &batch) {
    // Every item of the batch is failed with one error that also names the start failure.
    if (!m_bInitialized) {
        CKyError error = FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                                 "Live-Crawl module intialization failed");
        error.Push(FXLOC, "%s", m_strStartFailure.c_str());
        batch.FailAll(error.AsString());
        return error;
    }

    // Each pass answers the front item as sent or failed, so NextIndexItem moves on until it
    // returns null.
    while (const CItemPtr ptrItem = idxlogwriter::NextIndexItem(batch)) {
        CKyError error;
        try {
            error = SendInfoToIndex(ptrItem);
        } catch (...) {
            error = ErrorFromCaughtException(FXLOC);
        }
        if (error.IsError()) {
            IDX_LOG_ERROR("Send item to index-server failed, error=%s", error.AsString().c_str());
            ++m_nItemsFailed;
            m_ptrSolrTransmitterPrivate->SetSolrFailureReason(error.AsString());
            batch.FailFront(error.AsString());
        } else {
            ++m_nItemsSent;
            batch.SentFront();
        }
    }

    // Only this batch is reported: with 120 sent in all and 100 reported before, 20 is reported,
    // then the reported counters catch up. The batch answers success even when items failed.
    const uint64_t ullSent = m_nItemsSent - m_nSentReported;
    const uint64_t ullFailed = m_nItemsFailed - m_nFailedReported;
    idxlogwriter::ReportProgress(*m_ptrOptions, static_cast<long long>(ullSent + ullFailed),
                                 static_cast<long long>(ullSent),
                                 static_cast<long long>(ullFailed));
    m_nSentReported = m_nItemsSent;
    m_nFailedReported = m_nItemsFailed;
    return CKyError::Success();
}

CKyError CIdxLogWriterThreadLiveCrawl::SendInfoToIndex(const CItemPtr &ptrItem) {
    Indexing::IdxCommand command;
    // Only items of the file system have what a command carries; anything else cannot be
    // indexed, and says so rather than counting as sent.
    if (dynamic_cast<CFindFirstItem *>(ptrItem.get()) == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Item [%s] is not a file-system item",
                                       ptrItem->GetPath().c_str());
    }
    CLiveCrawlInterface *pLiveCrawl =
        dynamic_cast<CLiveCrawlInterface *>(ptrItem->GetInterface(EItemInterfaceId::eLiveCrawl));
    if (pLiveCrawl == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Item doesnt have Live crawl interface");
    }

    // Each accessor gives the slot of a nested record: the item record under the command, then the
    // file and metadata records under it; a null anywhere stops the item before any field is
    // written.
    CNMessageBase **ppItemRecord =
        command.getObjectAccessor(true, true, 2, 2, kCommandClass, 0x00317B13, 48, 168);
    CNMessageBase *pItemRecord = ppItemRecord != nullptr ? *ppItemRecord : nullptr;
    CNMessageBase **ppFile =
        pItemRecord != nullptr
            ? pItemRecord->getObjectAccessor(true, true, 1, 1, kItemRecordClass, 0x0085CD80, 48, 44)
            : nullptr;
    CNMessageBase **ppMetadata =
        pItemRecord != nullptr
            ? pItemRecord->getObjectAccessor(true, true, 3, 3, kItemRecordClass, 0x001EEF4F,
                                             IdxMetadata::IdxMetaData::kFamily,
                                             IdxMetadata::IdxMetaData::kType)
            : nullptr;
    CNMessageBase *pFile = ppFile != nullptr ? *ppFile : nullptr;
    CNMessageBase *pMetadata = ppMetadata != nullptr ? *ppMetadata : nullptr;
    if (pFile == nullptr || pMetadata == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Index command object is invalid");
    }

    command.setint64(1, 1, pLiveCrawl->IsItemDeleted() ? kOperationDelete : kOperationAdd,
                     kCommandClass, 0x00B25794);
    const std::string &strName = ptrItem->GetFullyQualifiedItemName();
    pFile->setstring(12, 12, strName, kFileRecordClass, 0x00346425);
    std::string strObjectGuid;
    // The object GUID is derived from the name with '/' as separator and written into two fields
    // of the file record.
    GetObjectGuid(strName, false, '/', strObjectGuid);
    pFile->setstring(16, 28, strObjectGuid, kFileRecordClass, 0x00C85AA2);
    pFile->setstring(14, 20, strObjectGuid, kFileRecordClass, 0x0090F668);
    const int64_t llModificationTime = ptrItem->GetModificationTime().AsUnixTime();
    const int64_t llChangeTime = ptrItem->GetChangeTime().AsUnixTime();
    std::string strVersionGuid;
    // The version GUID is built from the name, both times and the size.
    GetVersionGuid(strName, std::string(), llModificationTime, llChangeTime, ptrItem->GetSize(), 0,
                   false, '/', strVersionGuid, 0);
    pFile->setstring(17, 32, strVersionGuid, kFileRecordClass, 0x000CFB81);
    pFile->setint64(6, 6, llModificationTime, kFileRecordClass, 0x00C5C916);
    pFile->setint64(1, 1, static_cast<int64_t>(ptrItem->GetSize()), kFileRecordClass, 0x0035E001);
    // Only folders get this field; for files it stays unset.
    if (ptrItem->IsFolder()) {
        pFile->setint64(9, 9, 1, kFileRecordClass, 0x00CFEE87);
    }

    // The agent's record leaves the item only for its handler; one the handler did not take
    // over goes back to the item, which frees it when the item ends.
    const LiveCrawlAgentType eAgentType = pLiveCrawl->GetAgentType();
    std::unique_ptr<CNMessageBase> ptrAgentInstance = pLiveCrawl->takeInterfaceInstance();
    CKyError error = m_liveCrawlItemProcess.PopulateItem(eAgentType, ptrAgentInstance, pMetadata);
    if (ptrAgentInstance) {
        pLiveCrawl->setInterfaceInstance(std::move(ptrAgentInstance));
    }
    if (error.IsError()) {
        return error.Push(FXLOC, "Populate item failed [Agent type - %u]",
                          static_cast<uint32_t>(eAgentType));
    }

    IdxMetadata::IdxDbInfo dbInfo;
    // The serialised command is logged only when level 3 is on, and then at error level.
    if (g_ptrLogWriter && g_ptrLogWriter->IsLevelOn(3)) {
        std::string strXml;
        command.serialize(strXml, false);
        IDX_LOG_ERROR("sending idxCommand XML (%u)[%s]", static_cast<uint32_t>(eAgentType),
                      strXml.c_str());
    }
    // dbInfo is passed default-constructed.
    if (m_ptrIdxConnection->sendFileInfoV2(dbInfo, command) != 0) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure, "Failed to add metadata");
    }

    // The last item sent for a collect file gives its offset, even when smaller. An id outside
    // the table has no entry: nothing is stored for it.
    const uint32_t nCollectFileId = pLiveCrawl->GetCollectFileId();
    // Collect file ids start at 1: id 3 with a maximum of 3 writes slot 2, while id 0 or 4 writes
    // nothing.
    if (m_pllCollectFileOffsets != nullptr && nCollectFileId >= 1 &&
        nCollectFileId <= m_ptrOptions->GetMaxCollectFileID()) {
        m_pllCollectFileOffsets[nCollectFileId - 1] = pLiveCrawl->GetCollectFileOffset();
    }
    return CKyError::Success();
}

void CIdxLogWriterThreadLiveCrawl::OnStop() {
    // A request still held gets its one reply: no commit follows, so the cycle writes nothing.
    const _CommitParams request = TakeCommitParams();
    if (request.m_bCommitRequested) {
        if (request.m_ptrCommitFailed) {
            request.m_ptrCommitFailed->store(true);
        }
        if (request.m_ptrReplySemaphore) {
            request.m_ptrReplySemaphore->release(1);
        }
    }

    // A connection that never initialised is not used.
    if (m_ptrIdxConnection && m_bConnectionInitialized) {
        if (m_ptrIdxConnection->backupDone(1) != 0) {
            m_ptrSolrTransmitterPrivate->SetSolrFailureReason("Index item commit process failed");
            IDX_LOG_ERROR("Failed to send backup status ");
        }
    }
    // Dropped, and the flag cleared, whatever backupDone answered.
    m_ptrIdxConnection.reset();
    m_bConnectionInitialized = false;
    m_liveCrawlItemProcess.Uninitialize();
    CIdxTransmitterThread::OnStop();
}

// Commits of this worker happen in CheckAndProcessCommitFlag; this sends nothing and answers
// success.
CKyError CIdxLogWriterThreadLiveCrawl::SendCommit() {
    return CKyError::Success();
}

// Always false for this worker.
bool CIdxLogWriterThreadLiveCrawl::IsIdxEngineRunning() {
    return false;
}

CKyError CIdxLogWriterThreadLiveCrawl::LogPerformanceCounters() {
    return CKyError::Success();
}

CKyError CIdxLogWriterThreadLiveCrawl::SendDeleteDataSourceContent(const std::string &) {
    return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotSupported, "Not supported");
}

CKyError CIdxLogWriterThreadLiveCrawl::PruneAuditCore(const std::string &, const std::string &) {
    return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotSupported, "Not supported");
}

// The only one of the three unsupported operations that also logs.
CKyError CIdxLogWriterThreadLiveCrawl::SyncAuditAndMainCore(int32_t, const std::string &) {
    IDX_LOG_ERROR("Not supported");
    return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotSupported, "Not supported");
}
