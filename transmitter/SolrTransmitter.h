// The transmitter object a job drives: configured by four setters, started, fed items through its
// bounded queue, then drained, stopped and committed.
//
// The object holds almost nothing itself: its state is CSolrTransmitterPrivate, shared with every
// worker. The virtual operations are the points a host (or a test) may replace; in particular
// GetIdxTransmitterThreadObj decides which worker class serves the transmitter type. What is
// thrown inside an operation (an allocation, the job's own callback, a replaced factory) comes
// back as its error value, never as an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "foundation/Export.h"
#include "foundation/KyError.h"
#include "platform/Bag.h"
#include "platform/Item.h"
#include "transmitter/TransmitterTypes.h"

class CAlertableEventThread;
class CXHSMLowLevelCtx;
class TQBkpJobClient;
class CAnalyticsItemAddInfo;
class CAnalyticsItemUnix;
class CStubbingFilterInterface;
typedef boost::shared_ptr<CAnalyticsItemAddInfo> CAnalyticsItemAddInfoPtr;

class IDX_EXPORT CSolrTransmitter {
public:
    explicit CSolrTransmitter(eIDX_Transmitter_Type eType = eIDX_Transmitter_Solr);
    // Runs the end of a job once more (wait, stop, commit; errors only logged) and makes sure no
    // worker thread outlives the object.
    virtual ~CSolrTransmitter();

    CSolrTransmitter(const CSolrTransmitter &) = delete;
    CSolrTransmitter &operator=(const CSolrTransmitter &) = delete;

    // Runs the option-bag translation, makes the free-slot semaphore and the workers, opens the
    // failures file and starts the performance log thread. Success at once while workers exist.
    // A Start that fails leaves the transmitter as it was before it: the workers it launched are
    // stopped and joined, and a queue it made is removed (a queueing call is refused with 774, or
    // 995 once the job aborted, and the setters work again; a restart after Stop keeps what was
    // queued meanwhile), while the failure reason stays; the next Start runs the whole start
    // again. None of its workers finishes a web-service task: it ran no job. A restart keeps the
    // configuration the first Start translated. A transmitter whose last Start failed posts
    // nothing to the engine at its end (no folder statistics, no commit).
    virtual CKyError Start();

    // End of a job.
    virtual CKyError WaitForQueueToEmpty();
    virtual CKyError Commit();
    virtual CKyError Stop();

    // Sets the abort flag, stops every worker and empties the queue so that a blocked queueing
    // call wakes and is refused with 995, and every queueing form is from then on. Nothing
    // happens before the first Start begins; from its begin on the abort stays, however that
    // Start ends and whenever the Abort comes, with "the job aborted the transmitter" as its
    // cause. bFlag true waits until every worker has ended, false returns at once; neither
    // waits for a Start that runs meanwhile (it launches no further worker and ends as an
    // aborted one), and the job may call it from inside any of its callbacks. Made on a
    // worker's own thread (a callback) it does not wait for the workers, whatever bFlag says.
    virtual CKyError Abort(bool bFlag);

    // Queues a ready item unchanged.
    virtual CKyError AddToQueue(CItemPtr ptrItem);

    // One-shot engine requests, on a worker made for the call and never started
    // (transmitter/SolrTransmitterEngineRequests.cpp, as is IsSolrEngineRunning; GetRestartString
    // is defined with the engine worker, engine/SolrTransmitterRestart.cpp).
    virtual CKyError ClearDataSource(const std::string &strDataSource);
    virtual CKyError PruneAuditSource(const std::string &strEventTime, const std::string &strAppId);
    virtual CKyError SyncAuditAndMainSource(int32_t nEventBits, const std::string &strAppId);

    virtual bool IfPushDataToSolrFailed();
    virtual std::string GetSolrFailureReason();
    // An engine that does not answer the ping is 1168 "Solr ping request to server failed,
    // URL[...], error=...", naming the URL asked and the reason the exchange gave.
    virtual CKyError IsSolrEngineRunning(bool &bRunning);
    virtual CKyError WaitAndCommit();

    // A new, unstarted worker of the class the transmitter type selects; empty when it cannot be
    // made. It asks the worker factory that startup/ passes in (transmitter/TransmitterAssembly.h,
    // logwriter/TransmitterWorkerFactory.cpp).
    virtual IIdxTransmitterThreadPtr GetIdxTransmitterThreadObj();

    // Not owned; allowed at any time.
    virtual void SetBackupJobClient(TQBkpJobClient *pBackupJobClient);

    // Setters, refused with 774 once Start has made the free-slot semaphore. A queue size below 1
    // and a negative worker count are refused with 87.
    CKyError SetMaxQueueSize(int nMaxQueueSize);
    CKyError SetNumberofTransmitterThreads(int nThreads);
    CKyError SetCallback(CSolrTransmitterCallbackPtr ptrCallback);
    CKyError SetOptions(CBagPtr ptrOptionsBag);

    // Queueing family. The item form attaches an analytics record with the given values; the
    // path forms look the item up first (a leading "UNC-NT_" stands for a network path).
    CKyError BuildAndAddToQueue(CItemPtr ptrItem, unsigned int nCollectId,
                                long long llCollectOffset, bool bSkippedForArchiving, bool bIsStub,
                                CAnalyticsItemAddInfoPtr ptrAddInfo);
    CKyError BuildAndAddToQueue(const std::string &strPath, unsigned int nCollectId,
                                long long llCollectOffset, bool bIsStub, bool bSelectedForAccess);
    CKyError BuildAndAddToQueue(const std::string &strItemPath, const std::string &strParentPath,
                                unsigned int nCollectId, long long llCollectOffset, bool bIsStub,
                                bool bSelectedForAccess);
    CKyError BuildAndAddToQueue(const std::string &strPath, CAnalyticsItemAddInfoPtr ptrAddInfo,
                                bool bSelectedForAccess);
    CKyError BuildAndAddToQueue(const std::string &strPath, const std::string &strContentId,
                                const std::string &strItemURL);
    CKyError BuildAndAddDeletedItemsToQueue(const std::string &strPath);
    CKyError InitializeStubFilters(const std::string &strPath);

    CKyError GetRestartString(int nCollectIds, std::string &strRestartString);

    // Queries and switches; none depends on Start.
    bool IsAborted();
    int64_t GetFailedItemCount();
    bool IsNasClient();
    void PopulateFieldsToPush(const std::vector<std::string> &vecFields);
    void SendPartialData(bool bSendPartialData);
    void SetCollectID(uint32_t nCollectId);
    void SetOffset(int64_t llOffset);

protected:
    CKyError InitializePeriodicCommitThread();

    boost::shared_ptr<CAlertableEventThread> m_ptrPerformanceLogThread;
    CSolrTransmitterPrivatePtr m_ptrSolrTransmitterPrivate;
    boost::shared_ptr<CXHSMLowLevelCtx> m_ptrHSMLowLevelCtx;

private:
    // Why the workers end (EndWorkers): the transition of the transmitter's life that comes with
    // it.
    enum EEndWorkers { eEndForStop, eEndForAbort, eEndForFailedStart };

    // Start's work: StartSteps, and UndoStart when they fail; a start that succeeds leaves nothing
    // of one that failed before it. No lock is held while the workers' start hooks (the job's
    // InitializeThread among them) run: the job may abort from inside them.
    CKyError BringUp();
    // Translation (not on a restart), queue, workers (of the start's generation; none is launched
    // once the job's Abort was made), failures file (going on with an earlier start's when one
    // began before) or periodic commit thread, performance log thread (the one it replaces is
    // handed out, to end once the start is over).
    CKyError StartSteps(bool bRestart, uint64_t ullGeneration, bool bStartedBefore,
                        boost::shared_ptr<CAlertableEventThread> &ptrReplacedPerformanceLogThread);
    // Leaves the transmitter as a failed start found it: stops and joins the workers it listed
    // (BringUp releases them) and gives back the phase before it, removes the
    // queue it made and lists what was in it, closes the failures file, and forgets the engine's
    // route and an abort that its own workers made (ullGeneration: the failed start's).
    void UndoStart(bool bRestart, uint64_t ullGeneration);
    // Stops (and joins) every listed worker and empties the list; the workers hold the shared
    // state, so this is what lets it go.
    void StopAndReleaseWorkers();
    // The one end of the listed workers, for every reason: the life's transition into the end
    // (stopping), every worker asked to stop and then each waited for (bWait), then, for a stop
    // or a failed start, the periodic commit thread, and once all have ended the transition out
    // of it (stopped, the phase before a failed start). The abort of the job ends the workers
    // only (the abort state says why their ends lose nothing); its Stop ends the rest. The
    // workers are ended from a copy of the list, with no lock held; the list stays as it is.
    // Asked on a worker's own thread (the job's code in a callback) it does not wait, whatever
    // bWait says: that worker ends once it returns, and the others may wait for it.
    void EndWorkers(EEndWorkers eWhy, bool bWait);
    // The stub filter of the path-queueing forms, set up from the first path they are given.
    // The filter stays as long as the shared state.
    CKyError GetStubFilter(const std::string &strPath, CStubbingFilterInterface *&pFilter);
    // The path forms' work: the stub filter, set up from strParentPath; the lookup
    // (QueuedPathLookup::LookUpItemToQueue, with bTwoPaths), made in the settled item this thread
    // kept when it can (CItemRecycler); the stub mark, *pIsStub or else the stub driver's answer
    // for strItemPath; and the queueing with the analytics record, whose settled item this thread
    // keeps for its next path.
    CKyError QueuePath(const std::string &strItemPath, const std::string &strParentPath,
                       bool bTwoPaths, unsigned int nCollectId, long long llCollectOffset,
                       const bool *pIsStub, bool bSelectedForAccess,
                       CAnalyticsItemAddInfoPtr ptrAddInfo);
    // The content-id form's work and the deleted-item form's (BuildAndAddToQueue,
    // BuildAndAddDeletedItemsToQueue), run as queueing forms.
    CKyError QueueContentId(const std::string &strPath, const std::string &strContentId,
                            const std::string &strItemURL);
    CKyError QueueDeletedItem(const std::string &strPath);
    // Whether the stub driver, when it is loaded, reports strPath as a stub.
    bool IsStubByDriver(const std::string &strPath);
    // The item form's work once its caller has checked the queue and the item: attaches the
    // analytics record, marked failed with nErrorCode when that is not 0, and queues the item.
    // The record is ptrRecord made again when one is given (CAnalyticsItemUnix::Reuse), else a
    // new one. pSettled, when given, receives the settled item the append hands back
    // (CSolrItemQueue::Add).
    CKyError QueueWithAnalytics(CItemPtr ptrItem, uint32_t nErrorCode, unsigned int nCollectId,
                                long long llCollectOffset, bool bSkippedForArchiving, bool bIsStub,
                                CAnalyticsItemAddInfoPtr ptrAddInfo,
                                std::unique_ptr<CAnalyticsItemUnix> ptrRecord = nullptr,
                                CItemPtr *pSettled = nullptr);
};
