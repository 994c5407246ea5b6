// CSolrTransmitterInit: the start-up of an index-engine job, from the job's settings to a
// started transmitter. How the settings are resolved from the management server is in
// SolrTransmitterInitManagement.cpp, the configuration cache in SolrTransmitterConfigCache.cpp.
#include "startup/SolrTransmitterInit.h"

#include <new>

#include "foundation/Accessors.h"
#include "foundation/ErrorCodes.h"
#include "foundation/MakeSharedNothrow.h"
#include "foundation/StringHelpers.h"
#include "platform/JobClients.h"
#include "platform/LogWriter.h"
#include "platform/PlatformInfo.h"
#include "platform/TQPIBase.h"
#include "startup/DataSourceQuery.h"
#include "startup/PlatformCountSetting.h"
#include "startup/SolrTransmitterConfigCache.h"
#include "startup/SolrTransmitterInitSettings.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/SolrTransmitter.h"
#include "transmitter/TransmitterCallback.h"
#include "transmitter/TransmitterConfigurationBagId.h"

namespace {

// Shortens the option-bag identifiers that StartUp writes into the transmitter's bag below.
typedef SXTransmitterConfigurationBagId BagId;

using solr_transmitter_init::kSection;
// Text for the operator when the engine check reports the engine down and the transmitter has no
// reason of its own. The trailing space is part of the text.
const char kEngineDownReason[] =
    "Failed to send data to Index Engine. Please verify that the Index Engine is running. ";
// Fallback text for the operator when clearing the data source for a re-analysis fails and the
// transmitter gives no reason of its own.
const char kClearFailedReason[] = "Failed to clear the data source from Index Engine. ";

// Why a started transmitter failed the start-up, for the job: its own reason (the failed
// request's), or szFallback when it has none. Read before the transmitter is aborted, whose
// reason would replace a failed request's.
std::string StartUpFailureReason(CSolrTransmitter &transmitter, const char *szFallback) {
    const std::string strReason = transmitter.GetSolrFailureReason();
    // An empty reason falls back. For example, a transmitter reason of "" with kEngineDownReason
    // gives the engine-down text, while any non-empty reason is returned as it stands.
    return strReason.empty() ? std::string(szFallback) : strReason;
}

} // namespace

// Defaults until a setter or a start-up changes them: first attempt, scan phase, only metadata
// pushed, items but no content pushed in the scan. The getters report these before any start-up.
// The cache name is later joined onto the subclient folder.
CSolrTransmitterInit::CSolrTransmitterInit()
    : m_bReanalyze(false), m_nAttemptNumber(1), m_bPushOnlyMetaData(true), m_bIsScanPhase(true),
      m_bPushContentInScan(false), m_bPushItemsInScan(true), m_bDisableFailureLogging(false),
      m_bEnableMonitoring(false), m_bPushMonitoredEventsToAuditCore(false),
      m_bForceDisableContentPush(false), m_sCacheFileName("FSSolrTransmitter_config.tqf") {}

CSolrTransmitterInit::~CSolrTransmitterInit() {}

CKyError CSolrTransmitterInit::InitializeIdxTransmitter(CBagPtr, TQJobCtrlClient *,
                                                        TQBkpJobClient *,
                                                        CSolrTransmitterCallbackPtr) {
    // Every bag-driven start-up is refused here; only InitializeSolrTransmitter starts a
    // transmitter in this class.
    return NotThisFamily(FXLOC);
}

std::string CSolrTransmitterInit::GetSolrInitFailureReason() {
    // Filled only by a failed start-up that recorded a reason. A successful StartUp does not clear
    // it, so an older reason stays readable.
    return m_sSolrInitFailureReason;
}

CKyError CSolrTransmitterInit::GetTransmitterObj(CSolrTransmitterPtr &ptrTransmitter) {
    // make_shared_nothrow is expected to give null on failure, but a bad_alloc is caught as well.
    // Both routes then leave the out-parameter null and end in the same not-enough-memory error.
    try {
        ptrTransmitter = boost::make_shared_nothrow<CSolrTransmitter>();
    } catch (const std::bad_alloc &) {
        ptrTransmitter.reset();
    }
    if (!ptrTransmitter) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    return CKyError::Success();
}

void CSolrTransmitterInit::SetAccessToken(boost::shared_ptr<FXAccessToken> ptrAccessToken) {
    m_ptrAccessToken = ptrAccessToken;
}

void CSolrTransmitterInit::SetSolrTransmitterInstance(CSolrTransmitterPtr ptrTransmitter) {
    // Lets the job replace or clear the transmitter that a successful StartUp keeps.
    m_ptrTransmitter = ptrTransmitter;
}

CKyError CSolrTransmitterInit::GenerateAccessToken(Subclient *) {
    // Sets nothing and never fails. When no token came through SetAccessToken, the callback is
    // therefore built with an empty token pointer.
    return CKyError::Success();
}

CKyError CSolrTransmitterInit::InitializeSolrTransmitter(ApplicationIdPtr ptrApplicationId,
                                                         const std::string &strSubclientDir,
                                                         TQJobCtrlClient *pJobCtrlClient,
                                                         TQBkpJobClient *pBkpJobClient,
                                                         bool bUseCache, bool bSaveCache) {
    // Wraps StartUp so that no exception leaves this call. A thrown exception becomes an error via
    // ErrorFromCaughtException, and a returned error gains this location.
    try {
        CKyError error = StartUp(ptrApplicationId, strSubclientDir, pJobCtrlClient, pBkpJobClient,
                                 bUseCache, bSaveCache);
        return error.IsError() ? error.Push(FXLOC) : error;
    } catch (...) {
        return ErrorFromCaughtException(FXLOC);
    }
}

CKyError CSolrTransmitterInit::StartUp(ApplicationIdPtr ptrApplicationId,
                                       const std::string &strSubclientDir,
                                       TQJobCtrlClient *pJobCtrlClient,
                                       TQBkpJobClient *pBkpJobClient, bool bUseCache,
                                       bool bSaveCache) {
    // Both arguments are checked before the cache file or the platform settings are touched, so a
    // null one fails with no other effect.
    if (!ptrApplicationId) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Invalid argument: the application is null");
    }
    if (pJobCtrlClient == nullptr) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Invalid argument: the job-control client is null");
    }
    TQPlatformInfo platformInfo;
    CKyError error;

    // The settings: from the cache file when the job asks and it reads, else from the
    // management server.
    std::string strCacheFile = strSubclientDir;
    // The cache sits in the subclient folder. For example, folder D gives D joined with
    // FSSolrTransmitter_config.tqf.
    FXPath::Append(strCacheFile, m_sCacheFileName, 0);
    FSSolrTransmitterConfigCacheParams params;
    bool bFromCache = false;
    if (bUseCache) {
        // A failed read may have filled some records already, so params is reset whole. The
        // settings then come from the management server as if no cache had been asked for.
        if (InitializeFromCache(strCacheFile, params).IsError()) {
            IDX_LOG_ERROR("InitializeFromCache failed for  Fetching from HQ");
            params = FSSolrTransmitterConfigCacheParams();
        } else {
            bFromCache = true;
        }
    }

    // Built under the physical machine's job-results folder. It is used only when the settings are
    // resolved from the management server; a cached record keeps the folder it was saved with.
    std::string strMonitorDir =
        TQPI_CommClient().getJobResultsDirectory(platformInfo.getPhysicalMachine());
    FXPath::Append(strMonitorDir, "Monitor", 0);

    // These lookups happen after the cache read but before either path uses client or subclient,
    // so a missing one fails both paths alike.
    TQClient *pClient = ptrApplicationId->getClient(nullptr);
    if (pClient == nullptr) {
        IDX_LOG_ERROR("pClient is NULL; Not proceeding with Analytics job");
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to get TQClient object");
    }
    Subclient *pSubclient = ptrApplicationId->getSubclient(nullptr);
    if (pSubclient == nullptr) {
        IDX_LOG_ERROR("pSubclient is NULL; Not proceeding with Analytics job");
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Failed to get Subclient object");
    }

    if (bFromCache) {
        // On the cache path this function copies only these four flags into the members.
        m_bCollectOwnerInfo = params.m_bCollectOwnerInfo;
        m_bCollectSecurityInfo = params.m_bCollectSecurityInfo;
        m_bEnableMonitoring = params.m_bEnableMonitoring;
        m_bPushOnlyMetaData = params.m_bPushOnlyMetaData;
    } else {
        error = ResolveFromManagementServer(*pClient, *pSubclient, strMonitorDir, params);
        if (error.IsError()) {
            return error.Push(FXLOC);
        }
    }
    // What the job says of this run wins over any record: a cache saved in the scan phase must
    // not make the backup phase write the scan phase's failures file (emptying it), leave its
    // own list unwritten and drop the collect fields the restart position is read from.
    params.m_bIsScanPhase = m_bIsScanPhase;
    params.m_bIsDisableFailureLogging = m_bDisableFailureLogging;
    // Taken from this call on both paths, so the bag always names the folder this job was given,
    // not the one stored in the cache.
    params.m_strSubClientDir = strSubclientDir;

    // Scan-phase decisions. The bag's push-only-metadata value is fixed here, before the
    // monitored-events job overrides what the getters report.
    uint32_t nPushContentInScan = 0;
    // A nonzero nPushContentInScan turns content push during the scan on; zero turns it off. When
    // the setting is absent the member keeps its value.
    if (platformInfo.getNumber(kSection, "nPushContentInScan", &nPushContentInScan)) {
        m_bPushContentInScan = nPushContentInScan != 0;
    }
    // Worked example: metadata-only false with content-in-scan 0 leaves items-in-scan false.
    // Content-in-scan 1 forces items-in-scan true whatever the metadata flag said.
    if (!m_bPushOnlyMetaData) {
        m_bPushItemsInScan = false;
    }
    if (m_bPushContentInScan) {
        m_bPushItemsInScan = true;
    }
    // Fixed before the audit override clears m_bIsScanPhase. For example, scan phase with
    // content-in-scan off writes true into the bag even for a monitored-events job.
    const bool bBagPushOnlyMetaData = m_bIsScanPhase && !m_bPushContentInScan;
    // This changes only the members the getters report. params.m_bIsScanPhase was copied above, so
    // the bag keeps the job's scan phase.
    if (m_bPushMonitoredEventsToAuditCore) {
        m_bPushOnlyMetaData = true;
        m_bPushItemsInScan = false;
        m_bPushContentInScan = false;
        m_bIsScanPhase = false;
    }

    unsigned long ulItemCountUpdateInterval = 1000;
    // 1000 stays when the setting is absent. The value reaches the job callback as its item-count
    // update interval.
    platformInfo.getNumber(kSection, "nItemCountUpdateInterval", &ulItemCountUpdateInterval);
    IDX_LOG(0, "Transmitter item count update interval is %lu ", ulItemCountUpdateInterval);

    if (!m_ptrAccessToken) {
        // A failed generation is only logged and the start-up carries on with whatever token
        // pointer is held.
        error = GenerateAccessToken(pSubclient);
        if (error.IsError()) {
            IDX_LOG_ERROR("Failed to generate access token, error=%s", error.AsString().c_str());
        }
    }

    boost::shared_ptr<CTransmitterCallback> ptrCallback =
        boost::make_shared_nothrow<CTransmitterCallback>(
            m_ptrAccessToken, pJobCtrlClient, pBkpJobClient,
            static_cast<long long>(ulItemCountUpdateInterval));
    if (!ptrCallback) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    // The audit callback is passed on only when one is held.
    if (m_ptrAckCallback) {
        ptrCallback->SetAuditCallback(m_ptrAckCallback);
    }

    CSolrTransmitterPtr ptrTransmitter;
    error = GetTransmitterObj(ptrTransmitter);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    // Callback, queue size and thread count are set before SetOptions and Start. 10000 and 15 are
    // the fallbacks handed to ReadCountSetting. Any failure here ends the start-up before the
    // transmitter is kept.
    error = ptrTransmitter->SetCallback(ptrCallback);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    error = ptrTransmitter->SetMaxQueueSize(
        ReadCountSetting(platformInfo, kSection, "nMaxQueueSize", 10000));
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    error = ptrTransmitter->SetNumberofTransmitterThreads(
        ReadCountSetting(platformInfo, kSection, "nTransmitterThreads", 15));
    if (error.IsError()) {
        return error.Push(FXLOC);
    }

    unsigned long ulUseDynamicTppm = 1;
    // 1 is the default when the setting is absent; any nonzero value is written to the bag as
    // true.
    platformInfo.getNumber(kSection, "UseDynamicTppm", &ulUseDynamicTppm);
    IDX_LOG(0, "UseDynamicTppm [%lu] ", ulUseDynamicTppm);

    CBagPtr ptrBag = boost::make_shared_nothrow<CBag>();
    if (!ptrBag) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
    }
    CBag &bag = *ptrBag;
    // Most entries come from params, so a cached run and a resolved run fill the bag alike.
    // Exceptions: the push-only-metadata entry is bBagPushOnlyMetaData, the auditing entry is the
    // job's flag, and version retention and port 20000 are fixed.
    bag.Write(BagId::idJobId, pJobCtrlClient->GetJobID());
    bag.Write(BagId::idClientId, static_cast<unsigned long long>(params.m_nClientId));
    bag.Write(BagId::idCollectSecurityInfo, params.m_bCollectSecurityInfo);
    bag.Write(BagId::idCollectOwnerInfo, params.m_bCollectOwnerInfo);
    bag.Write(BagId::idRetainVersion, true);
    bag.Write(BagId::idAppGUID, params.m_strAppGUID);
    bag.Write(BagId::idAppId, params.m_nAppId);
    bag.Write(BagId::idServerPort, 20000);
    bag.Write(BagId::idUpdateUrl, params.m_strUpdateUrl);
    bag.Write(BagId::idCompleteSolrUrl, params.m_strCompleteSolrUrl);
    bag.Write(BagId::idCompleteSolrExtractUrl, params.m_strCompleteSolrExtractUrl);
    bag.Write(BagId::idMaxFileSizePushContents, params.m_llMaxFileSizePushContents);
    bag.Write(BagId::idMinFileSizePushContents, params.m_llMinFileSizePushContents);
    bag.Write(BagId::idPushOnlyMetaData, bBagPushOnlyMetaData);
    bag.Write(BagId::idIncludeFilters, params.m_strIncludeFilters);
    bag.Write(BagId::idSubClientDir, params.m_strSubClientDir);
    bag.Write(BagId::idClientName, params.m_strClientName);
    bag.Write(BagId::idSolrClientName, params.m_strSolrClientName);
    bag.Write(BagId::idBaseSolrUrl, params.m_strBaseSolrUrl);
    bag.Write(BagId::idIsScanPhase, params.m_bIsScanPhase);
    bag.Write(BagId::idPushMetaDataWithCRC, params.m_bPushMetaDataWithCRC);
    bag.Write(BagId::idOptimizeContentPush, params.m_bOptimizeContentPush);
    bag.Write(BagId::idIsCloudMode, params.m_bIsCloudMode);
    bag.Write(BagId::idIsDisableFailureLogging, params.m_bIsDisableFailureLogging);
    bag.Write(BagId::idMonitorJobResultsDir, params.m_strMonitorJobResultsDir);
    bag.Write(BagId::idIsPreserveAccessTime, params.m_bIsPreserveAccessTime);
    bag.Write(BagId::idIsNasClient, params.m_bIsNasClient);
    bag.Write(BagId::idEnableMonitoring, params.m_bEnableMonitoring);
    bag.Write(BagId::idAuditSolrUrl, params.m_strAuditSolrUrl);
    bag.Write(BagId::idUseDynamicTppm, ulUseDynamicTppm != 0);
    bag.Write(BagId::idAuditingContext, m_bPushMonitoredEventsToAuditCore);
    // The bag is handed over whole; an option the transmitter rejects ends the start-up before any
    // cache save.
    error = ptrTransmitter->SetOptions(ptrBag);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }

    if (bSaveCache) {
        // Saved after the options are accepted and before Start, so a run whose engine then fails
        // still leaves a cache for the next run.
        SaveToCache(strCacheFile, params); // a cache that cannot be saved costs only a query
    }

    // A transmitter that fails here is dropped with the local pointer and not aborted. Its failure
    // reason is read first so the job can show it.
    error = ptrTransmitter->Start();
    if (error.IsError()) {
        m_sSolrInitFailureReason = ptrTransmitter->GetSolrFailureReason();
        IDX_LOG_ERROR("Solr start failed, error=%s", error.AsString().c_str());
        return error.Push(FXLOC);
    }

    // A transmitter dropped from here on has started: it is aborted first, so that its end posts
    // nothing (no folder statistics, no commit) to an engine that has just failed the start-up
    // and may hold each request for as long as the job's idle limit.
    bool bRunning = false;
    // A down engine records a reason at once, but only an error from the check itself ends the
    // start-up. For example, bRunning false with a successful call carries on to the clearing
    // step.
    error = ptrTransmitter->IsSolrEngineRunning(bRunning);
    if (!bRunning) {
        m_sSolrInitFailureReason = StartUpFailureReason(*ptrTransmitter, kEngineDownReason);
    }
    if (error.IsError()) {
        ptrTransmitter->Abort(true);
        return error.Push(FXLOC);
    }

    // Only the first attempt clears, so a later attempt of the same job keeps what earlier
    // attempts pushed.
    if (m_bReanalyze && m_nAttemptNumber == 1) {
        IDX_LOG(0, "Clearing data source as reanalyze option is selected");
        error = ptrTransmitter->ClearDataSource(std::string());
        if (error.IsError()) {
            // A re-analysis over documents that were not cleared would keep the old ones.
            m_sSolrInitFailureReason = StartUpFailureReason(*ptrTransmitter, kClearFailedReason);
            ptrTransmitter->Abort(true);
            return error.Push(FXLOC);
        }
    }

    // The kept transmitter is replaced only here, on full success; every failure above leaves the
    // previous one in place.
    m_ptrTransmitter = ptrTransmitter;
    return CKyError::Success();
}
