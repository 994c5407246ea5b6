#include "transmitter/SolrTransmitterPrivate.h"

#include <unistd.h>

#include <algorithm>

#include <boost/make_shared.hpp>

#include "foundation/Accessors.h"
#include "foundation/ErrorCodes.h"
#include "platform/EventThread.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/TransmitterAssembly.h"
#include "transmitter/TransmitterOptions.h"

CSolrTransmitterPrivate::CSolrTransmitterPrivate(CSolrTransmitter *pTransmitter,
                                                 eIDX_Transmitter_Type eType)
    // Everything made here is used without a test for emptiness by the workers and the facade,
    // so an allocation failure must end the construction (it throws) rather than leave a record
    // with holes in it.
    : m_ptrOptions(boost::make_shared<CTransmitterOptions>()), m_pTransmitter(pTransmitter),
      m_eTransmitterType(eType), m_queue(m_ptrOptions), m_bPushDataToSolrFailed(false),
      m_eReasonKind(eNoReason), m_llFailedItemCount(0), m_fnTruncate(::ftruncate),
      m_fnSync(::fsync), m_fnClose(::fclose) {
    m_timers.m_ptrCollectSecurityInfoTimer =
        boost::make_shared<CTimeCounter>("CollectSecurityInfo");
    m_timers.m_ptrQueueFullWaitTimer =
        boost::make_shared<CTimeCounter>("AddToQueue Queue-full wait");
    m_timers.m_ptrGetQueuedItemsTimer = boost::make_shared<CTimeCounter>("GetQueuedItems");
    m_timers.m_ptrAdditionalPropertiesTimer =
        boost::make_shared<CTimeCounter>("Additionalproperties");
    // Counted by the index-log workers, which live shorter than the job's end that reads it.
    m_timers.m_ptrGuidGenerationTimer = boost::make_shared<CTimeCounter>("Guid generation");
}

CSolrTransmitterPrivate::~CSolrTransmitterPrivate() = default;

CKyError CSolrTransmitterPrivate::AddToQueue(CItemPtr ptrItem, CItemPtr *pSettled) {
    return WithAbortReason(
        m_queue.Add(std::move(ptrItem), m_timers.m_ptrQueueFullWaitTimer.get(), pSettled));
}

CKyError CSolrTransmitterPrivate::NotStartedRefusal() {
    return WithAbortReason(m_queue.NotStartedRefusal());
}

CKyError CSolrTransmitterPrivate::QueueingRefusal(const CKyError &error) {
    if (!error.IsError() || FXErrorUtil::IsWin32(error, EIdxError::eOperationAborted)) {
        // A 995 of the queue's carries the abort's reason already (WithAbortReason).
        return error;
    }
    try {
        if (Abort().IsAborted(CAbortState::eNotAbortedLogged)) {
            return AbortedError(FXLOC);
        }
    } catch (...) {
        // No memory for the 995: the refusal as it was.
    }
    return error;
}

CKyError CSolrTransmitterPrivate::WithAbortReason(CKyError error) {
    if (error.IsError() && FXErrorUtil::IsWin32(error, EIdxError::eOperationAborted)) {
        // The queue knows that the transmitter was aborted, the ledger knows why.
        return AbortedError(FXLOC);
    }
    return error;
}

void CSolrTransmitterPrivate::NoteWorkerThreadEnded(uint64_t ullGeneration) {
    const bool bLost = m_queue.Life().WorkerEnded(ullGeneration);
    // The end-of-job wait may be waiting for this very worker.
    m_queue.NoteWorkerIdle();
    if (bLost) {
        NoteWorkersLost();
    }
}

void CSolrTransmitterPrivate::NoteWorkersLost() {
    IDX_LOG_ERROR("The last transmitter thread has ended on its own: nothing queued can be sent, "
                  "every queueing call is refused from now on");
    ClearQueuedItems("no transmitter thread is left to send them");
}

CKyError CSolrTransmitterPrivate::ClearQueuedItems(const std::string &strReason) {
    {
        auto_lock lock(&m_lockFailuresFile, true);
        if (m_bStartListAwaited) {
            if (m_strRemovalAwaitingList.empty()) {
                m_strRemovalAwaitingList = strReason;
            }
            // Nothing is removed, so no slot comes back: the callers waiting for one look at the
            // abort instead.
            m_queue.WakeSlotWaiters();
            return CKyError::Success();
        }
    }
    // The batch fails and records what it removed when it ends.
    CItemBatch batch(*this);
    batch.RemoveAllFromQueue(strReason);
    return CKyError::Success();
}

void CSolrTransmitterPrivate::BeginStartList() {
    auto_lock lock(&m_lockFailuresFile, true);
    m_bStartListAwaited = m_strFailuresPath.empty() && !m_ptrOptions->IsDisableFailureLogging();
    m_strRemovalAwaitingList.clear();
}

void CSolrTransmitterPrivate::EndStartList() {
    std::string strReason;
    {
        auto_lock lock(&m_lockFailuresFile, true);
        m_bStartListAwaited = false;
        strReason.swap(m_strRemovalAwaitingList);
    }
    if (!strReason.empty()) {
        ClearQueuedItems(strReason);
    }
}

bool CSolrTransmitterPrivate::IfPushDataToSolrFailed() {
    auto_lock lock(&m_lockFailureReason, true);
    return m_bPushDataToSolrFailed;
}

void CSolrTransmitterPrivate::SetPushDataToSolrFailed(bool bFailed) {
    auto_lock lock(&m_lockFailureReason, true);
    if (bFailed) {
        SetPushFailedLocked();
    } else {
        m_bPushDataToSolrFailed = false;
    }
}

void CSolrTransmitterPrivate::SetPushFailedLocked() {
    m_bPushDataToSolrFailed = true;
    if (m_fnFlagSetForTest) {
        m_fnFlagSetForTest();
    }
}

void CSolrTransmitterPrivate::SetFlagSetHookForTest(std::function<void()> fnHook) {
    auto_lock lock(&m_lockFailureReason, true);
    m_fnFlagSetForTest = std::move(fnHook);
}

void CSolrTransmitterPrivate::NoteItemsFailed(const std::string &strReason) {
    auto_lock lock(&m_lockFailureReason, true);
    SetPushFailedLocked();
    if (m_strFirstItemsFailedReason.empty()) {
        m_strFirstItemsFailedReason = strReason;
    }
}

void CSolrTransmitterPrivate::NoteFailedRequest(const std::string &strReason) {
    NoteFirstFailure(strReason, eFailedRequest, true);
}

void CSolrTransmitterPrivate::NoteFirstFailure(const std::string &strReason, EReasonKind eKind,
                                               bool bSetsFlag) {
    // The job's own cause of an abort first: what fails because of it is not why.
    NoteJobCause();
    ReplaceReason(strReason, eKind, eNoReason, bSetsFlag);
}

std::string CSolrTransmitterPrivate::GetSolrFailureReason() const {
    auto_lock lock(&m_lockFailureReason, true);
    return m_strSolrFailureReason;
}

std::string CSolrTransmitterPrivate::GetFailureReasonForJob() {
    auto_lock lock(&m_lockFailureReason, true);
    if (!m_strSolrFailureReason.empty() || !m_bPushDataToSolrFailed) {
        return m_strSolrFailureReason;
    }
    return m_strFirstItemsFailedReason;
}

void CSolrTransmitterPrivate::SetSolrFailureReason(const std::string &strReason) {
    ReplaceReason(strReason, eGivenReason, eGivenReason);
}

void CSolrTransmitterPrivate::SetAbortReason(const std::string &strReason) {
    NoteFirstFailure(strReason, eGivenReason, false);
}

void CSolrTransmitterPrivate::NoteStartFailure(const std::string &strReason) {
    NoteFirstFailure(strReason, eFailedStart, false);
}

void CSolrTransmitterPrivate::SetListIncompleteReason(const std::string &strReason) {
    ReplaceReason(strReason, eListIncomplete, eGivenReason);
}

void CSolrTransmitterPrivate::ReplaceReason(const std::string &strReason, EReasonKind eKind,
                                            EReasonKind eReplacesUpTo, bool bSetsFlag) {
    auto_lock lock(&m_lockFailureReason, true);
    if (bSetsFlag) {
        SetPushFailedLocked();
    }
    if (m_eReasonKind <= eReplacesUpTo) {
        m_strSolrFailureReason = strReason;
        m_eReasonKind = eKind;
    }
}

void CSolrTransmitterPrivate::NoteAbortCause(const std::string &strCause) {
    {
        auto_lock lock(&m_lockFailureReason, true);
        if (!m_strAbortCause.empty()) {
            return;
        }
        m_strAbortCause = strCause;
    }
    // The cause is the reason when none was given before it: what the workers report because of
    // the abort (a request given up, their own abort, the items it failed) comes after it and
    // does not replace it. A request that failed before the abort keeps its reason; a failed
    // Start's step does not (its error return told the job).
    ReplaceReason(strCause, eGivenReason, eFailedStart);
}

void CSolrTransmitterPrivate::NoteJobCause() {
    if (const char *pszCause = Abort().GetJobCause()) {
        NoteAbortCause(pszCause);
    }
}

void CSolrTransmitterPrivate::NoteStartBegins(bool bAfterFailedStart) {
    // Read before the ledger's lock: the list's lock comes first where both are taken.
    const int64_t llFailedItems = GetFailedItemCount();
    const bool bJobAborted = Abort().IsAbortedByJob();
    auto_lock lock(&m_lockFailureReason, true);
    CFailureNotes &notes = m_notesBeforeStart;
    if (!bAfterFailedStart) {
        notes.bPushFailed = m_bPushDataToSolrFailed;
        notes.llFailedItems = llFailedItems;
        notes.strReason = m_strSolrFailureReason;
        notes.eKind = m_eReasonKind;
        notes.strFirstItemsFailed = m_strFirstItemsFailedReason;
        notes.strAbortCause = m_strAbortCause;
        return;
    }
    // Items that a failed start listed (what was queued while it ran, the earlier failures its
    // list found) stay failed: the flag and the first items' reason stay with them, since the
    // count never goes down. The flag and its reason go back in one step: a reader sees both of
    // the failed start's or both of the earlier state's, never a flag without its reason.
    const bool bItemsFailedSince = llFailedItems != notes.llFailedItems;
    if (!bItemsFailedSince) {
        m_bPushDataToSolrFailed = notes.bPushFailed;
        m_strFirstItemsFailedReason = notes.strFirstItemsFailed;
    }
    // An incomplete list stays until the transmitter ends: the lines it lacks stay missing.
    if (m_eReasonKind < eListIncomplete) {
        m_strSolrFailureReason = notes.strReason;
        m_eReasonKind = notes.eKind;
    }
    // The job's abort stays with its cause, whenever it was made (NoteAbortCause's rule).
    const std::string strJobAbortCause = bJobAborted ? m_strAbortCause : std::string();
    m_strAbortCause = notes.strAbortCause;
    if (m_strAbortCause.empty() && !strJobAbortCause.empty()) {
        m_strAbortCause = strJobAbortCause;
        if (m_eReasonKind == eNoReason) {
            m_strSolrFailureReason = strJobAbortCause;
            m_eReasonKind = eGivenReason;
        }
    }
}

CKyError CSolrTransmitterPrivate::AbortedError(const FXCodeLocation &location) {
    // The job's thread may have found the job's own stop (its quit flag, its abort event) before
    // any worker looked: only the abort state knows that cause yet.
    NoteJobCause();
    std::string strWhy;
    {
        auto_lock lock(&m_lockFailureReason, true);
        strWhy = m_strSolrFailureReason.empty() ? m_strAbortCause : m_strSolrFailureReason;
    }
    if (strWhy.empty()) {
        return CSolrItemQueue::AbortedError(location);
    }
    return FXErrorUtil::ErrorWin32(location, EIdxError::eOperationAborted,
                                   "the transmitter was aborted, reason=[%s]", strWhy.c_str());
}

CSolrTransmitterCallbackPtr CSolrTransmitterPrivate::GetCallback() {
    return m_ptrOptions->GetCallback();
}

boost::shared_ptr<FXEvent> CSolrTransmitterPrivate::GetItemQueuedEvent() {
    return m_queue.GetItemQueuedEvent();
}

std::list<IIdxTransmitterThreadPtr> CSolrTransmitterPrivate::GetWorkers() const {
    auto_lock lock(&m_lockWorkers, true);
    return m_lstWorkers;
}

CKyError CSolrTransmitterPrivate::ConfigureFromBag() {
    if (!m_config.m_ptrOptionsBag) {
        return CKyError::Success();
    }
    FnTranslateOptionBag fnTranslate = GetTransmitterAssembly().fnTranslateOptionBag;
    if (!fnTranslate) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "The transmitter was given no option-bag translation");
    }
    return fnTranslate(*m_config.m_ptrOptionsBag, m_eTransmitterType, *m_ptrOptions, m_config);
}

bool CSolrTransmitterPrivate::IsDataConfiguredFromBag() const {
    return m_config.m_bDataConfiguredFromBag;
}
