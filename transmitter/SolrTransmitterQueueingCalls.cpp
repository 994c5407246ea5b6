// The facade's queueing calls (CSolrTransmitter::AddToQueue and the BuildAndAddToQueue family):
// every form turns its input into one item, marks it and hands it to the bounded queue of the
// shared state. The path forms look the item up (transmitter/QueuedPathLookup.h) and detect stubs
// (SolrTransmitterStubFilters.cpp).
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "foundation/ErrorCodes.h"
#include "foundation/FileData.h"
#include "foundation/MakeSharedNothrow.h"
#include "platform/ItemLookup.h"
#include "platform/LogWriter.h"
#include "platform/StubQueries.h"
#include "platform/XHSMLowLevel.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/ItemRecycler.h"
#include "transmitter/QueuedPathLookup.h"
#include "transmitter/SolrTransmitter.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterConfigurationBagId.h"
#include "transmitter/TransmitterOptions.h"

using QueuedPathLookup::kErrorCodeKey;
using QueuedPathLookup::LookUpItemToQueue;
using QueuedPathLookup::LookupPath;

namespace {

// The application GUID as one shared text: each thread that queues keeps the one it made last
// and makes another only when the option changes, so that the records of a job share it.
// The text is handed out by reference, valid until the thread's next call: a record that holds
// it already takes no count of it again.
const boost::shared_ptr<const std::string> &SharedAppGUID(const std::string &strGUID) {
    // One pointer per thread: a thread that queues many records with the same GUID text makes one
    // shared string and hands every record the same one.
    thread_local boost::shared_ptr<const std::string> t_ptrGUID;
    // An empty GUID gives every record this empty pointer, not a pointer to an empty text.
    static const boost::shared_ptr<const std::string> s_ptrNoGUID;
    if (strGUID.empty()) {
        return s_ptrNoGUID;
    }
    // Compares the text, not the pointer: the new string is made only when the option's value
    // differs from the one this thread holds.
    if (!t_ptrGUID || *t_ptrGUID != strGUID) {
        t_ptrGUID = CAnalyticsItemInterface::MakeSharedGUID(strGUID);
    }
    return t_ptrGUID;
}

// Whether the stub filter (when there is one) passes the item over for archiving.
bool IsSkippedForArchiving(CStubbingFilterInterface *pStubFilter, const CItemPtr &ptrItem) {
    if (pStubFilter == nullptr) {
        return false;
    }
    std::string strReason;
    const bool bSkipped = pStubFilter->IsItemToBeSkipped(ptrItem, strReason);
    if (bSkipped) {
        IDX_LOG(7, "Reason=[%s]", strReason.c_str());
    }
    return bSkipped;
}

// Runs one queueing form: its result, or what it threw as an error (location: the form's). A call
// refused for a reason of its own (no item, a path the lookup refuses, no memory) is refused with
// 995 and the abort's reason instead when the transmitter is aborted: the abort is asked only
// here, on the way out of a refusal, so that an accepted item costs no question more.
template <typename FnForm>
CKyError QueueingForm(CSolrTransmitterPrivate &state, const FXCodeLocation &location,
                      FnForm fnForm) {
    CKyError error;
    try {
        // A result that is no error goes back untouched; only errors and exceptions reach
        // QueueingRefusal below.
        error = fnForm();
        if (!error.IsError()) {
            return error;
        }
    } catch (...) {
        // Any exception, whatever its type, becomes an error carrying the form's location, so none
        // leaves the facade.
        error = ErrorFromCaughtException(location);
    }
    return state.QueueingRefusal(error);
}

// The log lines of a queueing call that the queue refused; the error goes back with this place.
CKyError QueueRefused(CKyError error) {
    IDX_LOG_ERROR("Add to solr transmitter queue failed, error=%s", error.AsString().c_str());
    // The extra line is written only for an operation-aborted error, which the queue returns once
    // the transmitter has stopped.
    if (FXErrorUtil::IsWin32(error, EIdxError::eOperationAborted)) {
        IDX_LOG_ERROR("Aborting scan, solr transmitter has stopped");
    }
    return error.Push(FXLOC);
}

} // namespace

CKyError CSolrTransmitter::AddToQueue(CItemPtr ptrItem) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    // The lambda runs at once inside QueueingForm, so capturing ptrItem by reference and moving it
    // there hands the caller's item to the queue.
    return QueueingForm(state, FXLOC, [&] { return state.AddToQueue(std::move(ptrItem)); });
}

CKyError CSolrTransmitter::BuildAndAddToQueue(CItemPtr ptrItem, unsigned int nCollectId,
                                              long long llCollectOffset, bool bSkippedForArchiving,
                                              bool bIsStub, CAnalyticsItemAddInfoPtr ptrAddInfo) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    return QueueingForm(state, FXLOC, [&]() -> CKyError {
        // The start is checked before the item, so a call before Start is refused the way an
        // append is, even when no item is given.
        if (!state.Life().IsQueueCreated()) {
            return state.NotStartedRefusal();
        }
        if (!ptrItem) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                           "No item given to queue");
        }
        // An absent value leaves 0: the item did not fail.
        uint32_t nErrorCode = 0;
        ptrItem->GetItemBag()->Read(kErrorCodeKey, nErrorCode, CBag::eReadOptional);
        // The error code read from the bag decides in QueueWithAnalytics whether the record is
        // marked failed.
        return QueueWithAnalytics(std::move(ptrItem), nErrorCode, nCollectId, llCollectOffset,
                                  bSkippedForArchiving, bIsStub, std::move(ptrAddInfo));
    });
}

CKyError CSolrTransmitter::QueueWithAnalytics(CItemPtr ptrItem, uint32_t nErrorCode,
                                              unsigned int nCollectId, long long llCollectOffset,
                                              bool bSkippedForArchiving, bool bIsStub,
                                              CAnalyticsItemAddInfoPtr ptrAddInfo,
                                              std::unique_ptr<CAnalyticsItemUnix> ptrRecord,
                                              CItemPtr *pSettled) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    const CTransmitterOptions &options = *state.m_ptrOptions;

    // A record handed in (QueuePath's recycled one) is reused for this item instead of allocating
    // a new one.
    std::unique_ptr<CAnalyticsItemUnix> ptrAnalytics = std::move(ptrRecord);
    if (ptrAnalytics) {
        ptrAnalytics->Reuse(ptrItem);
    } else {
        // The nothrow new yields null instead of throwing; the item is then not queued and the
        // caller gets not enough memory.
        ptrAnalytics.reset(new (std::nothrow) CAnalyticsItemUnix(ptrItem));
        if (!ptrAnalytics) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
        }
    }

    const bool bCollectOwner = options.IsCollectOwnerInfo();
    const bool bCollectSecurity = options.IsCollectSecurityInfo();
    CKyError error = ptrAnalytics->SetSecurityInformation(bCollectOwner, bCollectSecurity);
    // Failing to set the security information is logged only: the item is still processed and
    // queued, and the error is overwritten below.
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to set security information of analytics object, path=[%s], "
                      "error=%s",
                      ptrItem->GetPath().c_str(), error.AsString().c_str());
    }
    if (bCollectOwner || bCollectSecurity) {
        // Timed only when something is read: the timer measures reading the information.
        CAutoTimeCounter timer(state.Timers().m_ptrCollectSecurityInfoTimer.get());
        error = ptrAnalytics->ProcessSecurityInformation();
    } else {
        error = ptrAnalytics->ProcessSecurityInformation();
    }
    // A failure here is logged too and does not stop the item from being queued.
    if (error.IsError()) {
        IDX_LOG_ERROR("Failed to process information of analytics object, path=[%s], error=%s",
                      ptrItem->GetPath().c_str(), error.AsString().c_str());
    }

    ptrAnalytics->SetAppGUID(SharedAppGUID(options.GetAppGUID()));
    ptrAnalytics->SetCollectID(nCollectId);
    ptrAnalytics->SetCollectOffset(llCollectOffset);
    ptrAnalytics->SetSkippedForArchiving(bSkippedForArchiving);
    ptrAnalytics->SetIsStub(bIsStub);
    // Only a nonzero code marks the record failed; a zero code sets neither the flag nor the code.
    if (nErrorCode != 0) {
        ptrAnalytics->SetItemFailed(true);
        ptrAnalytics->SetErrorCode(nErrorCode);
    }
    // The document builder reads the additional information from the analytics record, so it
    // travels there.
    if (ptrAddInfo) {
        ptrAnalytics->SetAdditionalInfo(std::move(ptrAddInfo));
    }
    // release hands the record to the item, so from here on the item owns it and ptrAnalytics is
    // empty.
    ptrItem->AddInterface(EItemInterfaceId::eAnalytics, ptrAnalytics.release());

    IDX_LOG(6, "Adding file to queue, ItemName=[%s], CollectId=[%d], CollectOffset=[%lld]",
            ptrItem->GetFullyQualifiedItemName().c_str(), static_cast<int>(nCollectId),
            llCollectOffset);

    // When the caller gives pSettled it is passed on to the queue; QueuePath keeps what comes back
    // there for reuse.
    error = state.AddToQueue(std::move(ptrItem), pSettled);
    if (error.IsError()) {
        return QueueRefused(error);
    }
    return CKyError::Success();
}

CKyError CSolrTransmitter::BuildAndAddToQueue(const std::string &strPath, unsigned int nCollectId,
                                              long long llCollectOffset, bool bIsStub,
                                              bool bSelectedForAccess) {
    // The one-path form uses the item's path as its parent path as well.
    return BuildAndAddToQueue(strPath, strPath, nCollectId, llCollectOffset, bIsStub,
                              bSelectedForAccess);
}

CKyError CSolrTransmitter::BuildAndAddToQueue(const std::string &strItemPath,
                                              const std::string &strParentPath,
                                              unsigned int nCollectId, long long llCollectOffset,
                                              bool bIsStub, bool bSelectedForAccess) {
    return QueueingForm(*m_ptrSolrTransmitterPrivate, FXLOC, [&] {
        // The caller's stub flag is passed by address, so QueuePath takes it as given and does not
        // ask the stub driver.
        return QueuePath(strItemPath, strParentPath, true, nCollectId, llCollectOffset, &bIsStub,
                         bSelectedForAccess, CAnalyticsItemAddInfoPtr());
    });
}

CKyError CSolrTransmitter::BuildAndAddToQueue(const std::string &strPath,
                                              CAnalyticsItemAddInfoPtr ptrAddInfo,
                                              bool bSelectedForAccess) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    return QueueingForm(state, FXLOC, [&] {
        const CTransmitterRunState &runState = state.RunState();
        // This form takes the collect id and offset from the run state and passes no stub flag, so
        // QueuePath asks the stub driver.
        return QueuePath(strPath, strPath, false, runState.m_nCollectID, runState.m_llCollectOffset,
                         nullptr, bSelectedForAccess, std::move(ptrAddInfo));
    });
}

CKyError CSolrTransmitter::QueuePath(const std::string &strItemPath,
                                     const std::string &strParentPath, bool bTwoPaths,
                                     unsigned int nCollectId, long long llCollectOffset,
                                     const bool *pIsStub, bool bSelectedForAccess,
                                     CAnalyticsItemAddInfoPtr ptrAddInfo) {
    CStubbingFilterInterface *pStubFilter = nullptr;
    // Also refuses calls made before the start; the first call sets the filter up from
    // strParentPath.
    CKyError stubError = GetStubFilter(strParentPath, pStubFilter);
    if (stubError.IsError()) {
        return stubError;
    }

    // Takes an item and a record kept by an earlier call, so that the lookup and
    // QueueWithAnalytics can reuse them.
    CItemRecycler::CReusable reusable = CItemRecycler::TakeKept();
    CItemPtr ptrItem;
    uint32_t nErrorCode = 0;
    CKyError error = LookUpItemToQueue(strItemPath, strParentPath, bTwoPaths, ptrItem, nErrorCode,
                                       std::move(reusable.ptrItem));
    // With no error and no item, nothing is queued and the call still succeeds, since QueueingForm
    // returns a non-error result as it is.
    if (error.IsError() || !ptrItem) {
        return error;
    }

    // The filter is asked before the item is moved into QueueWithAnalytics, while ptrItem is still
    // valid here.
    const bool bSkippedForArchiving = IsSkippedForArchiving(pStubFilter, ptrItem);
    ptrItem->SetSelectedForAccess(bSelectedForAccess);
    // The caller's flag wins; without one the stub driver decides, and that answers false when
    // there is no driver context.
    const bool bIsStub = pIsStub != nullptr ? *pIsStub : IsStubByDriver(strItemPath);

    CItemPtr ptrSettled;
    error = QueueWithAnalytics(std::move(ptrItem), nErrorCode, nCollectId, llCollectOffset,
                               bSkippedForArchiving, bIsStub, std::move(ptrAddInfo),
                               std::move(reusable.ptrRecord), &ptrSettled);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    // Only an item that was queued is kept for the next call; after a refusal nothing is kept.
    CItemRecycler::KeepForReuse(std::move(ptrSettled));
    return CKyError::Success();
}

bool CSolrTransmitter::IsStubByDriver(const std::string &strPath) {
    // The context exists only when InitializeStubFilters found the driver loaded, so without it no
    // path counts as a stub.
    if (!m_ptrHSMLowLevelCtx) {
        return false;
    }
    std::string strScratch;
    // strLookup may refer to strScratch, so strScratch must stay alive while strLookup is used.
    const std::string &strLookup = LookupPath(strPath, false, strScratch);
    CXHSMLowLevel *pLowLevel = m_ptrHSMLowLevelCtx->getByFileName(strLookup);
    if (pLowLevel == nullptr) {
        return false;
    }
    // A negative answer is a failure: it is logged and counted as not a stub, and only a positive
    // answer makes the item a stub.
    const int nStub = pLowLevel->IsStub(strLookup);
    if (nStub < 0) {
        IDX_LOG(0, "Failed to identify if item is a stub, item=%s, error= %s", strLookup.c_str(),
                pLowLevel->getLastError().c_str());
        return false;
    }
    return nStub > 0;
}

CKyError CSolrTransmitter::BuildAndAddToQueue(const std::string &strPath,
                                              const std::string &strContentId,
                                              const std::string &strItemURL) {
    return QueueingForm(*m_ptrSolrTransmitterPrivate, FXLOC,
                        [&] { return QueueContentId(strPath, strContentId, strItemURL); });
}

CKyError CSolrTransmitter::QueueContentId(const std::string &strPath,
                                          const std::string &strContentId,
                                          const std::string &strItemURL) {
    // The same refusal before the start as the other forms, checked before the path is looked up.
    if (!m_ptrSolrTransmitterPrivate->Life().IsQueueCreated()) {
        return m_ptrSolrTransmitterPrivate->NotStartedRefusal();
    }

    std::string strScratch;
    const std::string &strLookup = LookupPath(strPath, false, strScratch);

    CItemPtr ptrItem;
    CBasicPathEnumerator enumerator;
    // The looked-up path serves as both the item path and the parent path of the enumeration.
    CKyError error = enumerator.GetItemByPath(strLookup, strLookup, ptrItem);
    if (error.IsError() || !ptrItem) {
        if (error.IsError()) {
            IDX_LOG_ERROR("Failed to get item by path, ItemName=[%s], error=%s", strPath.c_str(),
                          error.AsString().c_str());
        }
        // An error that still produced an item goes back as it is; no item, with or without an
        // error, becomes a general failure naming the caller's path.
        if (ptrItem) {
            return error;
        }
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to obtain item, ItemName=[%s]", strPath.c_str());
    }

    CBagPtr ptrBag = ptrItem->GetItemBag();
    // The content id and URL travel in the item's bag; this form attaches no analytics record.
    ptrBag->Write(SXTransmitterConfigurationBagId::idIsContentId, strContentId);
    ptrBag->Write(SXTransmitterConfigurationBagId::idIsItemURL, strItemURL);
    ptrItem->SetSelectedForAccess(false);

    IDX_LOG(6, "Adding file to queue, ItemName=[%s]", ptrItem->GetFullyQualifiedItemName().c_str());

    // Goes through the public AddToQueue, so the queue's refusal passes through QueueingForm there
    // before QueueRefused logs it.
    error = AddToQueue(ptrItem);
    if (error.IsError()) {
        return QueueRefused(error);
    }
    return CKyError::Success();
}

CKyError CSolrTransmitter::BuildAndAddDeletedItemsToQueue(const std::string &strPath) {
    return QueueingForm(*m_ptrSolrTransmitterPrivate, FXLOC,
                        [&] { return QueueDeletedItem(strPath); });
}

CKyError CSolrTransmitter::QueueDeletedItem(const std::string &strPath) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (!state.Life().IsQueueCreated()) {
        return state.NotStartedRefusal();
    }

    // The item no longer exists: every size, time and attribute is 0.
    struct stat zeroStatus;
    // All fields zeroed, so the file data built from it carries zero sizes, times and attributes.
    memset(&zeroStatus, 0, sizeof(zeroStatus));
    FXFile::CFileData fileData(strPath, FXFile::CFileData::eParentAndName, &zeroStatus);

    // make_shared_nothrow yields null instead of throwing; the item is built with an empty bag.
    boost::shared_ptr<CFindFirstItem> ptrItem =
        boost::make_shared_nothrow<CFindFirstItem>(CBagPtr(), strPath, std::move(fileData));
    if (!ptrItem) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    std::unique_ptr<CAnalyticsItemUnix> ptrAnalytics(new (std::nothrow)
                                                         CAnalyticsItemUnix(ptrItem));
    if (!ptrAnalytics) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    // A deleted record gets only the deleted flag and the GUID: no collect id, offset, stub or
    // failure marks.
    ptrAnalytics->SetItemDeleted(true);
    ptrAnalytics->SetAppGUID(SharedAppGUID(state.m_ptrOptions->GetAppGUID()));
    ptrItem->AddInterface(EItemInterfaceId::eAnalytics, ptrAnalytics.release());

    // The public AddToQueue applies the same abort substitution as every other refusal.
    CKyError error = AddToQueue(ptrItem);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    return CKyError::Success();
}
