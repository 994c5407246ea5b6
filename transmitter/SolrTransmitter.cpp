#include "transmitter/SolrTransmitter.h"

#include <algorithm>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "foundation/ErrorCodes.h"
#include "foundation/Locks.h"
#include "foundation/MakeSharedNothrow.h"
#include "platform/EventThread.h"
#include "platform/LogWriter.h"
#include "transmitter/ExceptionBoundary.h"
#include "transmitter/IdxTransmitterThread.h"
#include "transmitter/ItemBatch.h"
#include "transmitter/SolrPerformanceLogThread.h"
#include "transmitter/SolrPeriodicCommitThread.h"
#include "transmitter/SolrTransmitterPrivate.h"
#include "transmitter/TransmitterAssembly.h"
#include "transmitter/TransmitterOptions.h"

namespace {

// A worker that could not start has refused the job: 995, with the worker's own reason (the text
// is the message itself, never a format). Whatever errno the job's thread last saw has nothing
// to do with it; a reason that an errno caused says so itself.
CKyError WorkerStartFailure(const FXCodeLocation &location, const std::string &strReason) {
    return strReason.empty() ? FXErrorUtil::ErrorWin32(location, EIdxError::eOperationAborted)
                             : FXErrorUtil::ErrorWin32(location, EIdxError::eOperationAborted, "%s",
                                                       strReason.c_str());
}

} // namespace

CSolrTransmitter::CSolrTransmitter(eIDX_Transmitter_Type eType)
    : m_ptrSolrTransmitterPrivate(boost::make_shared<CSolrTransmitterPrivate>(this, eType)) {}

CSolrTransmitter::~CSolrTransmitter() {
    // A destructor must not throw (the process would end): whatever escapes the last pass is
    // dropped, and the members are released all the same.
    try {
        // The end of a job once more, on this class's own operations: a derived class is
        // already gone at this point. A transmitter that never started has nothing to end: the
        // pass would only log that it was not started, as errors where nothing failed.
        if (m_ptrSolrTransmitterPrivate->Life().IsQueueCreated()) {
            CKyError error = CSolrTransmitter::WaitForQueueToEmpty();
            if (error.IsError()) {
                IDX_LOG_ERROR("WaitForQueueToEmpty failed, error=%s", error.AsString().c_str());
            }
            error = CSolrTransmitter::Stop();
            if (error.IsError()) {
                IDX_LOG_ERROR("Stop failed, error=%s", error.AsString().c_str());
            }
            error = CSolrTransmitter::Commit();
            if (error.IsError()) {
                IDX_LOG_ERROR("Commit failed, error=%s", error.AsString().c_str());
            }
        }
        // Stop empties the worker list on every path that has workers; this makes sure of it,
        // since a listed worker would keep the shared state (and its own thread) alive after we
        // are gone.
        StopAndReleaseWorkers();
    } catch (...) {
    }

    m_ptrHSMLowLevelCtx.reset();
    m_ptrSolrTransmitterPrivate.reset();
    m_ptrPerformanceLogThread.reset();
}

void CSolrTransmitter::StopAndReleaseWorkers() {
    if (!m_ptrSolrTransmitterPrivate) {
        return;
    }
    EndWorkers(eEndForStop, true);
    std::list<IIdxTransmitterThreadPtr> lstWorkers;
    {
        auto_lock lock(&m_ptrSolrTransmitterPrivate->m_lockWorkers, true);
        lstWorkers.swap(m_ptrSolrTransmitterPrivate->m_lstWorkers);
    }
    // Released outside the lock: a worker's destructor may run here.
    lstWorkers.clear();
}

void CSolrTransmitter::EndWorkers(EEndWorkers eWhy, bool bWait) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    CTransmitterLife &life = state.Life();
    // Before the first worker is asked: their ends are the transmitter's doing, not a loss of the
    // workers. A failed start is still starting, and an abort has set the abort state already:
    // neither loses anything either.
    if (eWhy == eEndForStop) {
        life.BeginStop();
    }
    // The workers are ended from a copy of the list, with no lock held: while a worker ends, the
    // job's code may run on its thread (its callbacks) and call back into the transmitter.
    const std::list<IIdxTransmitterThreadPtr> lstWorkers = state.GetWorkers();
    // A worker cannot wait for its own end. Nor can it wait for the others: a later worker's
    // start hook waits for the one before it, and two workers that abort at once would each wait
    // for the other. Asked on a worker's thread, the end asks every worker to stop and returns.
    if (bWait && std::any_of(lstWorkers.begin(), lstWorkers.end(),
                             [](const IIdxTransmitterThreadPtr &ptrWorker) {
                                 return ptrWorker->IsCallingThread();
                             })) {
        bWait = false;
    }
    // Every worker is asked before any is waited for, so that they end together and the end
    // costs about the longest worker's end rather than the sum of them.
    for (const IIdxTransmitterThreadPtr &ptrWorker : lstWorkers) {
        ptrWorker->InternalStop();
    }
    for (const IIdxTransmitterThreadPtr &ptrWorker : lstWorkers) {
        ptrWorker->Stop(bWait);
    }
    if (eWhy == eEndForAbort) {
        return;
    }
    // The periodic commit thread of a live crawl asks the workers for their offsets: it ends
    // after them, so that a cycle still waiting for their replies is abandoned, and this returns
    // once the thread has quit.
    if (state.RunState().m_ptrPeriodicCommitThread) {
        state.RunState().m_ptrPeriodicCommitThread->Uninitialize();
    }
    // Every listed worker has ended: none counts any more, also one whose end could not be told.
    // Before the caller empties the queue, so that a job thread that waits for a slot, and is
    // woken by the removal, is refused instead of filling the queue again.
    if (eWhy == eEndForStop) {
        life.Stopped();
    } else {
        life.StartFailed();
    }
}

CKyError CSolrTransmitter::Start() {
    CKyError error = BringUp();
    if (error.IsError()) {
        IDX_LOG_ERROR("Start failed, the transmitter is left as it was before it, error=%s",
                      error.AsString().c_str());
    }
    return error;
}

CKyError CSolrTransmitter::BringUp() try {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    // Released at the end: a performance log thread that a new one replaces (its pass may be
    // waiting for the worker-list lock), and the workers of a start that failed.
    boost::shared_ptr<CAlertableEventThread> ptrReplacedPerformanceLogThread;
    std::list<IIdxTransmitterThreadPtr> lstUndone;

    // Under the worker-list lock, which IsSolrEngineRunning takes to translate the option bag
    // before any Start: from the begin on, the queue exists and it leaves the translation to the
    // Start (StartSteps takes the lock again while it translates).
    bool bRestart = false;
    CTransmitterLife::CStartBegun begun{0, false, false};
    {
        auto_lock lock(&state.m_lockWorkers, true);
        if (state.Life().AreWorkersListed()) {
            return CKyError::Success();
        }
        // What a start that fails leaves as it found.
        bRestart = state.Life().IsQueueCreated();
        begun = state.Life().BeginStart();
    }
    // Before any worker is launched: whatever fails from here on is this start's.
    state.NoteStartBegins(begun.bAfterFailedStart);
    const uint64_t ullGeneration = begun.ullGeneration;

    CKyError error;
    try {
        error = StartSteps(bRestart, ullGeneration, begun.bStartedBefore,
                           ptrReplacedPerformanceLogThread);
    } catch (...) {
        error = ErrorFromCaughtException(FXLOC);
    }
    if (error.IsError()) {
        UndoStart(bRestart, ullGeneration);
        auto_lock lock(&state.m_lockWorkers, true);
        lstUndone.swap(state.m_lstWorkers);
        return error;
    }
    if (state.Life().StartSucceeded()) {
        // Every worker ended on its own while the start ran.
        state.NoteWorkersLost();
    }
    return error;
} catch (...) {
    return ErrorFromCaughtException(FXLOC);
}

CKyError CSolrTransmitter::StartSteps(
    bool bRestart, uint64_t ullGeneration, bool bStartedBefore,
    boost::shared_ptr<CAlertableEventThread> &ptrReplacedPerformanceLogThread) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;

    // A restart keeps the configuration the first start translated: the option bag cannot have
    // changed since (SetOptions is refused while the queue exists), and the job's threads that
    // queue after a stop, and the performance log thread of the last start, read it meanwhile.
    // The lock keeps an IsSolrEngineRunning of another thread from reading the record while it is
    // written.
    if (!bRestart) {
        auto_lock lock(&state.m_lockWorkers, true);
        CKyError error = state.ConfigureFromBag();
        if (error.IsError()) {
            return error.Push(FXLOC);
        }
    }

    // Before the queue can take an item: what an abort removes from it while this start runs
    // waits for the list this start opens (CSolrTransmitterPrivate::BeginStartList).
    state.BeginStartList();
    CKyError error = state.Queue().Create(state.Config().m_nMaxQueueSize, bRestart);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }

    {
        // The workers start one after another, each start hook (with the job's InitializeThread)
        // once the one before it has ended, as each worker's own Start would run them; but each
        // worker's thread is made while the hooks before it run, not after the last has ended.
        CStartSequence sequence;
        // However the loop ends, every worker launched has started before the sequence goes.
        struct CLaunched {
            CSolrItemQueue &queue;
            std::vector<IIdxTransmitterThreadPtr> vecWorkers;
            ~CLaunched() {
                for (const IIdxTransmitterThreadPtr &ptrWorker : vecWorkers) {
                    ptrWorker->WaitUntilStarted();
                }
                if (!vecWorkers.empty()) {
                    queue.SetBatchSize(vecWorkers.front()->GetBatchSize());
                }
            }
        } launched{state.Queue(), {}};
        launched.vecWorkers.reserve(
            static_cast<size_t>(std::max(0, state.Config().m_nTransmitterThreads)));
        // A worker tells the shared state when its thread ends, whatever ends it; the state may
        // be gone by then (a worker the transmitter's own end could not join).
        const boost::weak_ptr<CSolrTransmitterPrivate> wpState = m_ptrSolrTransmitterPrivate;
        for (int32_t i = 0; i < state.Config().m_nTransmitterThreads; ++i) {
            IIdxTransmitterThreadPtr ptrWorker = GetIdxTransmitterThreadObj();
            if (!ptrWorker) {
                return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
            }
            ptrWorker->SetLaunch(ullGeneration, [wpState, ullGeneration] {
                if (CSolrTransmitterPrivatePtr ptrState = wpState.lock()) {
                    ptrState->NoteWorkerThreadEnded(ullGeneration);
                }
            });
            // Listed and launched in one step under the lock, which is held for no wait and no
            // code of the job's: the job's Abort, made while the start hooks run (on a worker's
            // thread among others), ends the workers it finds listed once it has been made, so a
            // worker is either found by it or not launched at all. The start then goes on with
            // the workers it has: the transmitter is aborted.
            auto_lock lock(&state.m_lockWorkers, true);
            if (state.Abort().IsJobsAbortMade()) {
                break;
            }
            state.m_lstWorkers.push_back(ptrWorker);
            launched.vecWorkers.push_back(ptrWorker);
            // Counted from before its thread exists: a job that queues while the start hooks
            // run waits for a slot instead of being refused for want of workers. A launch that
            // fails or throws fails the start, whose end leaves no worker counted.
            state.Life().WorkerLaunched(ullGeneration);
            error = ptrWorker->Launch(sequence);
            if (error.IsError()) {
                return error.Push(FXLOC);
            }
        }
    }

    // A live crawl keeps the list too: its workers fail items like any other (refused by the
    // index server, cleared at an abort or a stop), and an item failed with no list to go to
    // would be in no record at all.
    error = state.OpenSolrFailuresFile(bStartedBefore);
    if (error.IsError()) {
        return error.Push(FXLOC);
    }
    // What an abort removed from the queue while the list was not open yet is listed now.
    state.EndStartList();
    if (state.GetTransmitterType() != eIDX_Transmitter_LiveCrawl) {
        // An index-log worker that could not set up its connection has aborted the transmitter
        // in its start hook (which has run by now): the job learns of it here, with the reason.
        const bool bIndexLog = state.GetTransmitterType() >= eIDX_Transmitter_LogWriter &&
                               state.GetTransmitterType() <= eIDX_Transmitter_FSDirect;
        if (bIndexLog && state.Abort().IsAborted()) {
            return WorkerStartFailure(FXLOC, state.GetSolrFailureReason());
        }
    } else {
        error = InitializePeriodicCommitThread();
        if (error.IsError()) {
            return error.Push(FXLOC);
        }
        // A live-crawl worker whose start hook failed says why (the failure reason has it too,
        // but that may still hold the reason of an earlier start).
        for (const IIdxTransmitterThreadPtr &ptrWorker : state.GetWorkers()) {
            const std::string strReason = ptrWorker->GetStartFailure();
            if (!strReason.empty()) {
                return WorkerStartFailure(FXLOC, strReason);
            }
        }
    }

    // Made before the one of the last start is replaced: a start that fails here leaves that one.
    boost::shared_ptr<CAlertableEventThread> ptrPerformanceLogThread;
    if (state.Config().m_nDisableSolrPerfThread == 0) {
        ptrPerformanceLogThread =
            boost::make_shared_nothrow<CSolrPerformanceLogThread>(m_ptrSolrTransmitterPrivate);
        if (!ptrPerformanceLogThread) {
            return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eNotEnoughMemory);
        }
    }
    ptrReplacedPerformanceLogThread.swap(m_ptrPerformanceLogThread);
    m_ptrPerformanceLogThread = ptrPerformanceLogThread;
    if (m_ptrPerformanceLogThread) {
        m_ptrPerformanceLogThread->Start();
    }

    // What was queued while no worker ran (after a Stop) has waited already: it goes at once.
    state.Queue().Flush();
    return CKyError::Success();
}

void CSolrTransmitter::UndoStart(bool bRestart, uint64_t ullGeneration) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    // The workers this start launched end first: nothing is sent, settled or failed behind the
    // steps below. The phase is again the one before the start, with no worker counted.
    EndWorkers(eEndForFailedStart, true);
    // A removal that waited for the list this start did not open is made now, with whatever
    // list there is.
    state.EndStartList();

    if (!bRestart) {
        // The queue goes, as before any start: a queueing call is refused with 774 again and
        // the setters work. What another of the job's threads queued meanwhile is listed.
        CItemBatch batch(state);
        batch.RemoveQueue("the transmitter did not start");
    }
    // A restart keeps what was queued while stopped, for the end of the job to list, as before.
    state.CloseSolrFailuresFile();
    state.Queue().ReleaseSettled();
    // The next start asks the engine for its route again, and is not refused by an abort that
    // the workers of this one made; an abort of the job's (its Abort, made at any moment, its quit
    // flag, its abort event) stays.
    state.EngineRoute().store(-1);
    state.Abort().TakeBackWorkersAbort(ullGeneration);
}

CKyError CSolrTransmitter::Abort(bool bFlag) try {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    // Before any Start there is nothing to abort. From the begin of the first one on, the abort
    // stays however that Start ends: also once a first Start that failed has removed its queue,
    // whether it has returned yet or not (a Start that fails takes back its workers' aborts
    // only).
    if (!state.Life().HasAStartBegun()) {
        return CKyError::Success();
    }

    // Unless a worker or the end of the job said why first. Noted before the flag goes up: a
    // thread that finds the flag finds its cause.
    state.NoteAbortCause("the job aborted the transmitter");
    state.Abort().SetAbortedByJob();
    // A worker between batches finds what is queued ready at once; it sees the abort and
    // records its batch as failed instead of lingering over it.
    state.Queue().Flush();
    // No lock is held while the workers end: a Start that runs meanwhile launches no further
    // worker once this Abort is made (it ends the ones listed by then), and the job's code may
    // call it from a worker's own thread, where it does not wait (EndWorkers).
    EndWorkers(eEndForAbort, bFlag);

    // One slot back per item removed: a job thread blocked on the full queue wakes, sees the
    // abort flag set above and is refused. The removed items were never sent: they are
    // recorded as failed.
    state.ClearQueuedItems("the job aborted the transmitter");
    return CKyError::Success();
} catch (...) {
    return ErrorFromCaughtException(FXLOC);
}

CKyError CSolrTransmitter::SetMaxQueueSize(int nMaxQueueSize) {
    IDX_LOG(0, "Setting queue Size : [%d]", nMaxQueueSize);
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (state.Life().IsQueueCreated()) {
        return FXErrorUtil::ErrorWin32(
            FXLOC, EIdxError::eGeneralFailure,
            "Queue size cannot be changed after transmitter has started");
    }
    // A queue without a free slot could never take an item, and no abort could free the caller
    // blocked on it.
    if (nMaxQueueSize < 1) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Queue size must be at least 1, given [%d]", nMaxQueueSize);
    }
    state.SetUp().m_nMaxQueueSize = nMaxQueueSize;
    return CKyError::Success();
}

CKyError CSolrTransmitter::SetNumberofTransmitterThreads(int nThreads) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (state.Life().IsQueueCreated()) {
        return FXErrorUtil::ErrorWin32(
            FXLOC, EIdxError::eGeneralFailure,
            "Transmitter threads cannot be changed after transmitter has started");
    }
    // A negative count is no number of workers, only a mistake that would leave every queued
    // item to the failures file. 0 stays as it always was: Start makes no worker.
    if (nThreads < 0) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eInvalidParameter,
                                       "Transmitter threads must not be negative, given [%d]",
                                       nThreads);
    }
    state.SetUp().m_nTransmitterThreads = nThreads;
    return CKyError::Success();
}

CKyError CSolrTransmitter::SetCallback(CSolrTransmitterCallbackPtr ptrCallback) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (state.Life().IsQueueCreated()) {
        return FXErrorUtil::ErrorWin32(FXLOC, EIdxError::eGeneralFailure,
                                       "Callback cannot be changed after transmitter has started");
    }
    state.m_ptrOptions->SetCallback(ptrCallback);
    return CKyError::Success();
}

CKyError CSolrTransmitter::SetOptions(CBagPtr ptrOptionsBag) {
    CSolrTransmitterPrivate &state = *m_ptrSolrTransmitterPrivate;
    if (state.Life().IsQueueCreated()) {
        return FXErrorUtil::ErrorWin32(
            FXLOC, EIdxError::eGeneralFailure,
            "Transmitter options cannot be changed after transmitter has started");
    }
    state.SetUp().m_ptrOptionsBag = ptrOptionsBag;
    return CKyError::Success();
}

void CSolrTransmitter::SetBackupJobClient(TQBkpJobClient *pBackupJobClient) {
    m_ptrSolrTransmitterPrivate->SetUp().m_pBackupJobClient = pBackupJobClient;
}

IIdxTransmitterThreadPtr CSolrTransmitter::GetIdxTransmitterThreadObj() {
    FnMakeTransmitterWorker fnMake = GetTransmitterAssembly().fnMakeWorker;
    if (!fnMake) {
        IDX_LOG_ERROR("The transmitter was given no worker factory");
        return IIdxTransmitterThreadPtr();
    }
    return fnMake(m_ptrSolrTransmitterPrivate);
}

bool CSolrTransmitter::IsAborted() {
    return m_ptrSolrTransmitterPrivate->Abort().IsAborted();
}

bool CSolrTransmitter::IfPushDataToSolrFailed() {
    return m_ptrSolrTransmitterPrivate->IfPushDataToSolrFailed();
}

std::string CSolrTransmitter::GetSolrFailureReason() {
    return m_ptrSolrTransmitterPrivate->GetFailureReasonForJob();
}

int64_t CSolrTransmitter::GetFailedItemCount() {
    return m_ptrSolrTransmitterPrivate->GetFailedItemCount();
}

bool CSolrTransmitter::IsNasClient() {
    return m_ptrSolrTransmitterPrivate->m_ptrOptions->IsNasClient();
}

void CSolrTransmitter::PopulateFieldsToPush(const std::vector<std::string> &vecFields) {
    m_ptrSolrTransmitterPrivate->SetUp().m_vecFieldsToPush = vecFields;
}

void CSolrTransmitter::SendPartialData(bool bSendPartialData) {
    m_ptrSolrTransmitterPrivate->SetUp().m_bSendPartialData = bSendPartialData;
}

void CSolrTransmitter::SetCollectID(uint32_t nCollectId) {
    m_ptrSolrTransmitterPrivate->RunState().m_nCollectID = nCollectId;
}

void CSolrTransmitter::SetOffset(int64_t llOffset) {
    m_ptrSolrTransmitterPrivate->RunState().m_llCollectOffset = llOffset;
}
