// The state one transmitter shares with everything that works for it, in groups that each have
// one owner:
// - the configuration fixed at Start (CTransmitterConfiguration and the option record): written
//   on the job's thread before any worker starts, by the facade's setters and the option-bag
//   translation, and read by everybody afterwards without a lock;
// - the abort state (CAbortState): the one answer to "aborted?" and "quit flag?";
// - the bounded item queue (CSolrItemQueue), which keeps its list, slots, lock and event to
//   itself;
// - the worker set: the list and its lock, which only the facade changes;
// - the failure ledger: the push-failed flag, the failure reason, the failures file and the
//   failed count, each behind its lock and reached only through the calls below;
// - the facade's run state and the job thread's collect values, touched on the job's thread only;
// - the queue and end-of-job timers, made with the state and each locking itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "foundation/HandleOwners.h"
#include "foundation/KyError.h"
#include "foundation/Locks.h"
#include "platform/Bag.h"
#include "platform/Clock.h"
#include "platform/Item.h"
#include "transmitter/AbortState.h"
#include "transmitter/SolrItemQueue.h"
#include "transmitter/TransmitterOptions.h"
#include "transmitter/TransmitterTypes.h"

class FXEvent;
class TqSemaphore;
class TQBkpJobClient;
class CStubbingFilterInterface;
class CSolrPeriodicCommitThread;

// The configuration fixed at Start, besides the option record. The facade's setters and the
// option-bag translation write it on the job's thread before any worker starts
// (CSolrTransmitterPrivate::SetUp); afterwards everybody reads it without a lock
// (CSolrTransmitterPrivate::Config).
struct CTransmitterConfiguration {
    CBagPtr m_ptrOptionsBag;
    int32_t m_nMaxQueueSize = 100;
    uint32_t m_nQueueTimeoutInMins = 15;
    int32_t m_nTransmitterThreads = 1;
    bool m_bDataConfiguredFromBag = false;
    std::vector<std::string> m_vecFieldsToPush;
    bool m_bSendPartialData = false;
    TQBkpJobClient *m_pBackupJobClient = nullptr; // not owned
    int32_t m_nDisableSolrPerfThread = 0;
};

// What the facade keeps between its calls, on the job's thread only: the periodic commit thread
// of a live-crawl job, whether the folder statistics went to the engine, and the collect values
// the queueing calls give each item. (The transmitter's phase is the queue's:
// CSolrItemQueue::Life.)
struct CTransmitterRunState {
    boost::shared_ptr<CSolrPeriodicCommitThread> m_ptrPeriodicCommitThread;
    bool m_bFolderStatsSent = false;
    uint32_t m_nCollectID = 0xFFFFFFFFu;
    int64_t m_llCollectOffset = -1;
    // Called by the end-of-job wait between its read of the queue's length and its look at the
    // loss of the workers, for tests.
    std::function<void()> m_fnLengthReadForTest;
};

// The timers of the queueing calls and the end of the job, made with the state and kept as long
// as it lives; each counts under its own lock. Tests may replace one before the job starts.
struct CTransmitterTimers {
    boost::shared_ptr<CTimeCounter> m_ptrCollectSecurityInfoTimer;
    boost::shared_ptr<CTimeCounter> m_ptrQueueFullWaitTimer;
    boost::shared_ptr<CTimeCounter> m_ptrGetQueuedItemsTimer;
    boost::shared_ptr<CTimeCounter> m_ptrAdditionalPropertiesTimer;
    boost::shared_ptr<CTimeCounter> m_ptrGuidGenerationTimer;
};

// The failures file's lock: the recursive lock, which can tell a test each time it is let go for
// good (SetReleasedHookForTest), that is whenever another thread could take it and read the
// failed count and the list.
class IDX_CAPABILITY("mutex") CFailuresFileLock : public FXCriticalSection {
public:
    using FXCriticalSection::TryLock;
    bool TryLock() IDX_TRY_ACQUIRE(true) override {
        if (!FXCriticalSection::TryLock()) {
            return false;
        }
        ++m_nDepth;
        return true;
    }
    void Lock() IDX_ACQUIRE() override {
        FXCriticalSection::Lock();
        ++m_nDepth;
    }
    void Unlock() IDX_RELEASE() override {
        std::function<void()> fnReleased;
        if (--m_nDepth == 0 && m_fnReleasedForTest) {
            fnReleased = m_fnReleasedForTest;
        }
        FXCriticalSection::Unlock();
        if (fnReleased) {
            fnReleased();
        }
    }
    // Runs fnHook on the releasing thread right after each release that leaves the lock free;
    // the lock is held by the caller. Empty to end the calls.
    void SetReleasedHookForTest(std::function<void()> fnHook) {
        m_fnReleasedForTest = std::move(fnHook);
    }

private:
    // Both are touched only by the thread that holds the lock.
    int m_nDepth = 0;
    std::function<void()> m_fnReleasedForTest;
};

class CSolrTransmitterPrivate {
public:
    CSolrTransmitterPrivate(CSolrTransmitter *pTransmitter, eIDX_Transmitter_Type eType);
    ~CSolrTransmitterPrivate();

    CSolrTransmitterPrivate(const CSolrTransmitterPrivate &) = delete;
    CSolrTransmitterPrivate &operator=(const CSolrTransmitterPrivate &) = delete;

    // The queue (see CSolrItemQueue). AddToQueue appends one item, waiting for a free slot. Items
    // leave it only into a batch (CItemBatch), which owns them until each is sent or failed.
    // pSettled, when given, receives the settled item the append would otherwise free.
    CKyError AddToQueue(CItemPtr ptrItem, CItemPtr *pSettled = nullptr);
    // The refusal of a queueing call that finds no queue (CSolrItemQueue::NotStartedRefusal):
    // 995 with the abort's reason once the transmitter is aborted, as AddToQueue's, 774
    // otherwise.
    CKyError NotStartedRefusal();
    // The way out of a queueing call that error refused, for whatever reason: 995 with the
    // abort's reason when the transmitter is aborted (by Abort, a worker, the job's quit flag or
    // its abort event: the job is asked, and a query that throws counts as "not aborted"),
    // error itself otherwise. Success passes unchanged.
    CKyError QueueingRefusal(const CKyError &error);
    // Empties the queue into a batch, giving back one slot per item removed. The removed items
    // were never sent: the batch records them as failed (failures file, failed count, push-failed
    // flag), with strReason in the log. While a Start that opens this transmitter's first list
    // runs and has not opened it yet (BeginStartList), the items would get no line: they stay
    // queued for that Start to remove once the list is open (EndStartList), and the callers
    // waiting for a slot are woken to be refused (the removals are an abort's).
    CKyError ClearQueuedItems(const std::string &strReason = "the transmitter was aborted");
    // A Start is about to make its queue and launch its workers; when no list was opened before,
    // removals wait for the one it opens (ClearQueuedItems). The job's thread, before the queue
    // can take an item.
    void BeginStartList();
    // The Start has opened its list, or has failed: removals are made at once again, and the one
    // that waited, if any, is made now with its reason.
    void EndStartList();
    size_t GetQueueLength() const { return m_queue.GetLength(); }
    // Items ever queued; never decreases.
    int64_t GetItemsQueued() const { return m_queue.GetItemsQueued(); }
    CSolrItemQueue &Queue() { return m_queue; }

    // The push-failed flag is set only together with its reason, under the lock that guards
    // both (the calls below that set it), so that whoever sees the flag finds its reason.
    bool IfPushDataToSolrFailed();
    // The flag alone, with no reason: for tests and for clearing it.
    void SetPushDataToSolrFailed(bool bFailed);
    // Items failed for strReason: sets the push-failed flag; the first reason given is what the
    // job is told when no failure reason is set (GetFailureReasonForJob).
    void NoteItemsFailed(const std::string &strReason);
    // An engine request failed for good (any request: an item post, a commit, a ping, ...): sets
    // the push-failed flag, and the request's reason unless a reason is set already: the first
    // failure is what the job is told, and a later one (the folder statistics' route that a stock
    // engine lacks, a request given up because of an abort) never hides it. When the job itself
    // stopped the transmitter (its quit flag, its abort event), the job's cause is noted first and
    // is the reason.
    void NoteFailedRequest(const std::string &strReason);
    // Called right after the push-failed flag is set, before its reason, with the lock that
    // guards both held, for a test whose reader must not see the flag without its reason
    // however long this takes. Empty to end the calls.
    void SetFlagSetHookForTest(std::function<void()> fnHook);

    // The failure reason as it was given (below); empty when none was.
    std::string GetSolrFailureReason() const;
    // What the job is told: the failure reason, or, when none was given while the push-failed
    // flag is set, why the first items were recorded as failed ("the job aborted the
    // transmitter", "queued after the transmitter stopped", ...): whenever the flag is set, the
    // job learns why.
    std::string GetFailureReasonForJob();
    // A reason given outright (a live-crawl worker's failure). It replaces any reason but an
    // incomplete failures list's.
    void SetSolrFailureReason(const std::string &strReason);
    // The reason of a worker's own abort, under NoteFailedRequest's rule (the job's cause first,
    // then the first failure); it does not set the push-failed flag.
    void SetAbortReason(const std::string &strReason);
    // Why a step of a Start failed (its failures list could not be opened), under the same rule;
    // a cause of an abort that the job gives later (its Abort after that Start) replaces it: the
    // Start's own error return tells the job why it failed. It does not set the push-failed flag,
    // and the next Start takes it back with the rest of the failed Start (NoteStartBegins).
    void NoteStartFailure(const std::string &strReason);
    // The failures list could not be kept whole: this reason replaces any other (an incomplete
    // list matters more than which request failed or why the transmitter aborted), and the
    // first one stays.
    void SetListIncompleteReason(const std::string &strReason);
    // Why the transmitter was aborted (the job's Abort, its quit flag, the queue time-out): the
    // first one stays, and is the failure reason unless one was given before it (a worker's
    // abort, a request that failed before the abort; a failed Start's step is no such reason,
    // NoteStartFailure); what the workers report because of it does not replace it. A queueing
    // call refused after the abort says it.
    void NoteAbortCause(const std::string &strCause);
    // NoteAbortCause with the job's own cause (its quit flag, its abort event) when the abort
    // state holds one: the job stopped the transmitter itself.
    void NoteJobCause();
    // A Start begins (bAfterFailedStart: the one before it failed). What the job is told of
    // failures (the flag, the reasons, the abort's cause) is noted as it is, for the starts that
    // follow; after a failed start, what was noted when the first of the failed starts began is put
    // back instead, so that nothing the failed starts told the job is left, and whatever fails
    // from now on belongs to this start. What items the failed starts failed stays (the flag and
    // the first items' reason with them, since the count never goes down), and so do a list made
    // incomplete (its reason stays until the transmitter ends) and the job's own abort, with its
    // cause. The job's thread, before any worker is launched.
    void NoteStartBegins(bool bAfterFailedStart);
    // 995, "the transmitter was aborted", with the failure reason or the abort's cause when one
    // is known; a cause of the job's own that only the abort state holds yet is noted first.
    CKyError AbortedError(const FXCodeLocation &location);

    CSolrTransmitterCallbackPtr GetCallback();
    boost::shared_ptr<FXEvent> GetItemQueuedEvent();
    bool IsDataConfiguredFromBag() const;

    // A copy of the worker list, taken under its lock (the facade changes the list itself).
    std::list<IIdxTransmitterThreadPtr> GetWorkers() const;

    // The transmitter's life (transmitter/TransmitterLife.h): whether it is started (its queue
    // exists, workers are listed), running, stopped or lost. Everybody asks it there.
    CTransmitterLife &Life() { return m_queue.Life(); }
    const CTransmitterLife &Life() const { return m_queue.Life(); }

    // A worker's thread has ended (its thread-end hook), one launched by the start of the given
    // generation (CTransmitterLife). When it was the last of a running transmitter and nobody
    // ended the workers, they are lost (NoteWorkersLost).
    void NoteWorkerThreadEnded(uint64_t ullGeneration);
    // The workers are lost: the log says so at error level and what is still queued is recorded
    // as failed, which wakes every caller waiting for a slot to be refused.
    void NoteWorkersLost();

    // Failures file (SolrFailuresFile.cpp).
    // Opens the list for a Start; bStartedBefore (the life's answer: a start began before this
    // one) makes it go on with the list an earlier start opened.
    CKyError OpenSolrFailuresFile(bool bStartedBefore = false);
    static int64_t CountLines(const std::string &strPath);
    // Writes one line per name and flushes the lines to the file before it returns, so that a
    // host killed later keeps them; once Stop has closed the file, the lines are appended to it
    // and synced. A write that fails (a full disk) leaves the file at the end of its last whole
    // line, never in the middle of a name, and makes the list incomplete. With failure logging
    // disabled nothing is written, but the names still count as failed items.
    CKyError AddItemToSolrFailures(const std::vector<std::string> &vecItems);
    // The name a failed item is listed under: its path, or in a virtual-machine or
    // collaboration-site job the fully qualified name its record carries. The item is the job's
    // object and may throw when asked; then the item cannot be listed: false, and the log says
    // so; the caller counts it (NoteFailedWithoutLine), and the items failed with it are still
    // listed.
    bool GetFailureName(const CItem &item, std::string &strName);
    // Items that will not be indexed, by the names they are listed under: in one step under the
    // list's lock it counts them first (before anything that may throw), sets the push-failed
    // flag and writes and flushes the names to the failures file (a failed write is logged and
    // makes the list incomplete), so that whoever reads the count finds their lines; then it
    // logs how many and why. The first reason given is what the job is told when no failure
    // reason is set (GetFailureReasonForJob).
    void RecordItemsAsFailed(const std::vector<std::string> &vecNames,
                             const std::string &strReason);
    // Items failed that get no line in the failures file (strWhy says why: a name that could
    // not be read, names that could not be recorded): they count with the other failures, and
    // the job learns that the list lacks them (in the same step as the count). Every item settled
    // as failed is counted once, here or by the calls above, whatever becomes of its line.
    void NoteFailedWithoutLine(size_t nItems, const std::string &strWhy);
    // Puts what was written on the disk (fsync), so that it outlives the machine as well: at
    // Stop, and before a commit or a restart position lets a later attempt start after the
    // items listed. Nothing to do while the file is not open, and no fsync while nothing was
    // written (nor an earlier list emptied, nor its last line ended) since the last one.
    void SyncSolrFailuresFile();
    // The fsyncs made, for tests.
    int GetFailuresSyncsForTest();
    // Whether the file is open now (between Start and Stop), for tests.
    bool IsSolrFailuresFileOpenForTest();
    // What cuts the file back after a write that failed (ftruncate by default), for tests that
    // make it fail.
    using FnTruncate = int (*)(int nFd, off_t llLength);
    void SetFailuresTruncateForTest(FnTruncate fnTruncate);
    // What puts the file on the disk (fsync by default), for tests that look at what reached the
    // disk when the file was synced.
    using FnSync = int (*)(int nFd);
    void SetFailuresSyncForTest(FnSync fnSync);
    // What closes the file's stream (fclose by default), for tests that make the close fail as a
    // full disk does.
    using FnClose = int (*)(FILE *pFile);
    void SetFailuresCloseForTest(FnClose fnClose);
    // Syncs and closes the file.
    void CloseSolrFailuresFile();
    // Called by RecordItemsAsFailed as soon as the count it raised can be read, for a test that
    // reads the count and the list there. Empty to end the calls.
    void SetCountRaisedHookForTest(std::function<void()> fnHook);
    // Called on any thread right after it lets go of the failures file's lock (after it is free
    // again), for a test that looks at the count and the list whenever another thread could.
    // Empty to end the calls.
    void SetFailuresLockReleasedHookForTest(std::function<void()> fnHook);
    // Failures recorded, whether or not their lines could be written (see
    // SetListIncompleteReason), with the earlier failures counted when the file was opened.
    int64_t GetFailedItemCount();

    // Translates the option bag, when one was given, into the option record and the
    // configuration, with the translation startup/ passes in (transmitter/TransmitterAssembly.h,
    // startup/OptionBagTranslation.cpp). The job's thread, before any worker starts.
    CKyError ConfigureFromBag();

    // The configuration fixed at Start (see CTransmitterConfiguration): read by everybody.
    const CTransmitterConfiguration &Config() const { return m_config; }
    // The same, to write: the facade's setters and the option-bag translation, on the job's
    // thread before any worker starts.
    CTransmitterConfiguration &SetUp() { return m_config; }
    // The transmitter's type, given at construction.
    eIDX_Transmitter_Type GetTransmitterType() const { return m_eTransmitterType; }
    // The abort state: "aborted?" and "quit flag?" for everybody.
    CAbortState &Abort() const { return *m_ptrOptions->m_pAbortState; }
    // The facade's run state and collect values: the job's thread only.
    CTransmitterRunState &RunState() { return m_runState; }
    CTransmitterTimers &Timers() { return m_timers; }
    const CTransmitterTimers &Timers() const { return m_timers; }
    // The engine's route, as the first worker (or one-shot request) that set its handle up
    // decided it from the engine's ping URL: -1 until then, 0 for the direct connection, 1 for
    // the dynamic-TPPM route. Every later one takes it without asking the engine again, so that
    // an engine that takes connections and never answers costs one wait, not one per worker.
    // Any worker, atomically.
    std::atomic<int> &EngineRoute() { return m_nEngineRoute; }

    // The option record (configuration fixed at Start, read without a lock; its abort questions
    // are the abort state's). Made with the state, never replaced.
    const CTransmitterOptionsPtr m_ptrOptions;

private:
    // The facade lists the workers under the worker-list lock, and starts, stops and aborts them
    // from a copy (the lock is held for no wait and no code of the job's); it sets the stub
    // filter up once under its lock. A performance pass copies the worker list under the
    // worker-list lock and sums the workers from its copy.
    friend class CSolrTransmitter;
    friend class CSolrPerformanceLogThread;

    CSolrTransmitter *const m_pTransmitter; // not owned
    const eIDX_Transmitter_Type m_eTransmitterType;
    CTransmitterConfiguration m_config;
    CTransmitterRunState m_runState;
    CTransmitterTimers m_timers;
    std::atomic<int> m_nEngineRoute{-1};

    // The worker set: the facade changes the list; anybody may copy it (GetWorkers). Held only to
    // read or change the list (and by Start and IsSolrEngineRunning while they translate the
    // option bag), never while a worker is waited for or the job's code runs.
    mutable FXCriticalSection m_lockWorkers;
    std::list<IIdxTransmitterThreadPtr> m_lstWorkers IDX_GUARDED_BY(m_lockWorkers);
    // The stub filter: the facade's queueing calls set it up once.
    FXCriticalSection m_lockStubFilters;
    boost::shared_ptr<CStubbingFilterInterface> m_ptrStubFilter IDX_GUARDED_BY(m_lockStubFilters);
    // The filter once it is set up (null until then), taken by the queueing calls without the
    // lock; it is set under the lock, after the filter has been initialised.
    std::atomic<CStubbingFilterInterface *> m_pStubFilterReady{nullptr};
    // The queue: after the option record, whose abort flag and batch size it reads.
    CSolrItemQueue m_queue;
    // The failure ledger: reached only through the calls above. The push-failed flag, the
    // reasons and their kinds are set and read together, under one lock, so that nobody sees the
    // flag without its reason; the failures file and the count have a lock of their own, taken
    // before this one where both are needed.
    mutable FXCriticalSection m_lockFailureReason;
    bool m_bPushDataToSolrFailed IDX_GUARDED_BY(m_lockFailureReason);
    std::function<void()> m_fnFlagSetForTest IDX_GUARDED_BY(m_lockFailureReason);
    std::string m_strSolrFailureReason IDX_GUARDED_BY(m_lockFailureReason);
    // What gave the reason, which decides what may replace it: each setter replaces the kinds up
    // to one of its own (ReplaceReason).
    enum EReasonKind {
        eNoReason,
        eFailedStart,
        eFailedRequest,
        eGivenReason,
        eListIncomplete,
        eLastLineCut
    };
    EReasonKind m_eReasonKind IDX_GUARDED_BY(m_lockFailureReason);
    // Why the first items were recorded as failed, and the cause of an abort (see
    // GetFailureReasonForJob and NoteAbortCause).
    std::string m_strFirstItemsFailedReason IDX_GUARDED_BY(m_lockFailureReason);
    std::string m_strAbortCause IDX_GUARDED_BY(m_lockFailureReason);
    // What the job was told of failures when the first of the latest failed starts began.
    struct CFailureNotes {
        bool bPushFailed = false;
        int64_t llFailedItems = 0;
        std::string strReason;
        EReasonKind eKind = eNoReason;
        std::string strFirstItemsFailed;
        std::string strAbortCause;
    };
    CFailureNotes m_notesBeforeStart IDX_GUARDED_BY(m_lockFailureReason);
    mutable CFailuresFileLock m_lockFailuresFile;
    auto_fileptr m_fpSolrFailures IDX_GUARDED_BY(m_lockFailuresFile);
    // The file's path once it was opened: lines recorded after it was closed are appended to it,
    // and a later start goes on with it (OpenSolrFailuresFile).
    std::string m_strFailuresPath IDX_GUARDED_BY(m_lockFailuresFile);
    int64_t m_llFailedItemCount IDX_GUARDED_BY(m_lockFailuresFile);
    // Whether the file holds something that the disk may not have yet.
    bool m_bFailuresUnsynced IDX_GUARDED_BY(m_lockFailuresFile) = false;
    int m_nFailuresSyncs IDX_GUARDED_BY(m_lockFailuresFile) = 0;
    FnTruncate m_fnTruncate IDX_GUARDED_BY(m_lockFailuresFile);
    FnSync m_fnSync IDX_GUARDED_BY(m_lockFailuresFile);
    FnClose m_fnClose IDX_GUARDED_BY(m_lockFailuresFile);
    // A Start that opens the first list runs and has not opened it (BeginStartList), and the
    // reason of the removal that waits for it (empty when none waits).
    bool m_bStartListAwaited IDX_GUARDED_BY(m_lockFailuresFile) = false;
    std::string m_strRemovalAwaitingList IDX_GUARDED_BY(m_lockFailuresFile);
    std::function<void()> m_fnCountRaisedForTest IDX_GUARDED_BY(m_lockFailuresFile);
    // Whether the file's last line lacks its line break (an earlier attempt cut off, or a cut
    // back that failed): the next line written ends it first.
    bool m_bUnendedLine IDX_GUARDED_BY(m_lockFailuresFile) = false;

    // error, or AbortedError (995 with the abort's reason) when error is a 995 of the queue's.
    CKyError WithAbortReason(CKyError error);
    // The one rule of a failure's reason (NoteFailedRequest, SetAbortReason, NoteStartFailure):
    // the job's own cause of an abort first (NoteJobCause), then the first failure, of kind
    // eKind; with bSetsFlag, the push-failed flag in the same step.
    void NoteFirstFailure(const std::string &strReason, EReasonKind eKind, bool bSetsFlag);
    // Sets the failure reason, of kind eKind, when the reason now is of a kind up to
    // eReplacesUpTo; with bSetsFlag, sets the push-failed flag in the same step.
    void ReplaceReason(const std::string &strReason, EReasonKind eKind, EReasonKind eReplacesUpTo,
                       bool bSetsFlag = false);
    // Sets the push-failed flag (and calls the test's hook).
    void SetPushFailedLocked() IDX_REQUIRES(m_lockFailureReason);
    // SyncSolrFailuresFile's work.
    void SyncLocked() IDX_REQUIRES(m_lockFailuresFile);
    // Closes the stream fpFile holds (nLines of this call's lines in it, 0 when unknown).
    void CloseLocked(auto_fileptr &fpFile, size_t nLines) IDX_REQUIRES(m_lockFailuresFile);
    // Writes one line per name to the open stream pFile and flushes them. A write that fails
    // leaves the file at the end of its last whole line (it cuts off what reached the file of
    // the line it failed in) and makes the list incomplete.
    // AddItemToSolrFailures without the count: writes the names, or says why it could not.
    CKyError ListFailedItemsLocked(const std::vector<std::string> &vecItems)
        IDX_REQUIRES(m_lockFailuresFile);
    void WriteLinesLocked(FILE *pFile, const std::vector<std::string> &vecItems)
        IDX_REQUIRES(m_lockFailuresFile);
    // A part of the list failed (szWhat: "could not be flushed", ...; nError the errno, 0 for
    // none; nItems the failed items whose lines may be missing, 0 when unknown): logs it with the
    // file's name and the system's text, sets the push-failed flag and the list's reason, which
    // says so when the file could not be cut back to its last whole line (bLastLineCut).
    void NoteListIncompleteLocked(const char *szWhat, int nError, size_t nItems,
                                  bool bLastLineCut = false) IDX_REQUIRES(m_lockFailuresFile);
};
