// The transmitter's life in one record: its phase, the workers it lists and the worker threads
// alive now, the generation of the start that launched them, and what its starts came to, under
// the item queue's lock and changed only by the named transitions below. Nothing else keeps a
// flag, a count or a list of its own to answer the questions below.
//
// Phases and the transitions between them (Start and Stop run on the job's thread; a worker's end
// runs on the worker's own thread):
//
//   not started --BeginStart--> starting --StartSucceeded--> running
//   starting --StartFailed--> not started, or stopped once a start has succeeded
//   running --BeginStop--> stopping --Stopped--> stopped --BeginStart--> starting
//   running --WorkerEnded (the last, nobody ending them, not aborted)--> workers lost
//   workers lost --BeginStop--> stopping
//
// Aborted is not a phase of its own making: "aborted?" is answered by the abort state alone
// (transmitter/AbortState.h, whoever set it: the job's Abort, a worker, the job's quit flag or
// abort event), and the record reads it there. A starting or running transmitter whose abort
// state is set is in the aborted phase (GetPhase); a stopped one, or one whose workers were lost
// before the abort, stays what it was. An abort makes the workers' ends that follow it the
// transmitter's doing: neither the last worker's end (WorkerEnded) nor a start whose workers have
// all ended by then (StartSucceeded) makes the workers lost.
//
// Where each question is answered:
// - started in the sense of "the queue exists" (the setters, Abort, the end of a job, the
//   queueing calls): IsQueueCreated, any phase but not started;
// - started in the sense of "a Start has begun, whatever it came to" (the job's Abort, which
//   stays from then on): HasAStartBegun, under the lock;
// - started in the sense of "workers are listed" (a second Start succeeds at once; the end-of-job
//   wait gives up when none is): AreWorkersListed;
// - running or lost (the appends, the end-of-job wait): GetLiveWorkers, AreWorkersLost;
// - stopped, and what the starts came to (the end of a job): IsStopped, DidLastStartFail,
//   HasAStartSucceeded;
// - whether the start that launched a worker fell short (failed, or has not ended), so that the
//   worker's end does not do what only a clean run does: DidStartFallShort;
// - a restart (the queue's slots and the configuration are kept): IsQueueCreated, read by Start
//   before BeginStart and passed on to the queue's Create;
// - not started (774, the appends): IsQueueCreated, through its mirror;
// - aborted, and by whom (the job, or a worker of which start): the abort state (above).
//
// State that answers narrower questions of its own stays with its owner, and answers none of
// those above: the queue's slot pointer (tested as a pointer before it is used, and whether a slot
// taken belongs to the queue of now), the failures file's path (where the list this transmitter
// began is, which a first start that failed after opening it has begun too), a worker's idle flag
// and its stop request, the run state's folder statistics sent, and the periodic-commit thread's
// own flags.
//
// Live workers: a worker counts from just before its launch (WorkerLaunched), so that a caller on
// a full queue waits while the start hooks run, until its thread has ended (WorkerEnded),
// whatever ended it. A launch that fails fails its Start, whose StartFailed sets the count to 0.
// Each start advances the generation, and the end of a worker of an earlier generation changes
// nothing: Stopped and StartFailed have joined every listed worker and set the count to 0, so that
// no worker of a failed start, nor one that outlived its stop, can leave it one too high or take
// it below the workers of a later start.
//
// Who reads what: the appends and the queueing calls read the phase and the count through mirrors
// that each transition publishes under the lock (they take no lock for them); everything else
// reads the record under the lock. A transition that leaves workers lost or stopped publishes it
// before the caller removes what is queued, so that an append that finds its slot gone finds the
// new phase too; one that leaves no worker alive where one was wakes the callers waiting for a
// slot (fnNoWorkerLeft) once it has published that, so that none waits for a slot that nobody
// will give back.
//
// Invariants, checked after every transition in the Sanitize and Thread builds (a broken one is
// logged and ends the process): the count is never below 0 nor above the workers listed (but for
// the tests' SetRunningForTest, which lists none); it is 0
// in the not started, stopped and workers lost phases; no worker is listed while not started or
// stopped; the mirrors equal the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/Locks.h"

class CAbortState;

enum class ETransmitterPhase : int {
    eNotStarted,
    eStarting,
    eRunning,
    eStopping,
    eStopped,
    eWorkersLost,
    eAborted,
};

// The phase's name, for the log and the invariant checks.
const char *TransmitterPhaseName(ETransmitterPhase ePhase);

class CTransmitterLife {
public:
    // The record lives under the lock given (the item queue's) and reads the abort state given.
    // fnNoWorkerLeft is called, with the lock held, by every transition that leaves no worker
    // alive where one was: the item queue wakes its callers waiting for a slot with it, so that
    // each sees that none will come (it must not take the lock nor wait).
    CTransmitterLife(FXSpinningCriticalSection &lock, const CAbortState &abortState,
                     std::function<void()> fnNoWorkerLeft)
        : m_lock(lock), m_abortState(abortState), m_fnNoWorkerLeft(std::move(fnNoWorkerLeft)) {}
    CTransmitterLife(const CTransmitterLife &) = delete;
    CTransmitterLife &operator=(const CTransmitterLife &) = delete;

    // What BeginStart found.
    struct CStartBegun {
        uint64_t ullGeneration;
        // The start before this one failed.
        bool bAfterFailedStart;
        // A start began before this one, whatever it came to.
        bool bStartedBefore;
    };
    // A Start begins: a new generation, no worker counted yet.
    CStartBegun BeginStart();
    // A worker of this generation is listed and about to be launched: it counts from now on.
    void WorkerLaunched(uint64_t ullGeneration);
    // Called by WorkerLaunched before it counts the worker, on the starting thread, for a test
    // that must see what the count comes to when a worker's thread ends before it is counted.
    // Set before the Start; empty to end the calls.
    void SetWorkerLaunchedHookForTest(std::function<void()> fnHook) {
        m_fnWorkerLaunchedForTest = std::move(fnHook);
    }
    // The start succeeded: running. True when every worker it launched has ended already on its
    // own (not by an abort): the workers are then lost, and the caller lists what is queued.
    bool StartSucceeded();
    // The start failed: its workers were ended and are no longer listed; the phase is again the
    // one before it, and no worker counts.
    void StartFailed();
    // A worker's thread has ended. True when it was the last of a running transmitter and nobody
    // ended the workers (no stop, no abort): the workers are lost, and the caller lists what is
    // queued.
    bool WorkerEnded(uint64_t ullGeneration);
    // Stop ends the workers: their ends lose nothing.
    void BeginStop();
    // Stop has ended and joined every worker and no longer lists them: stopped, no worker counts.
    void Stopped();
    // For tests and benchmarks that drive the queue without launching workers: running with
    // nWorkers (at least 0) counted live and none listed (the test takes the items itself, and
    // the end of its job finds no worker to wait for).
    void SetRunningForTest(int nWorkers);

    ETransmitterPhase GetPhase() const;
    // Whether the queue exists: from the first Start (its begin) on, unless that failed.
    bool IsQueueCreated() const {
        return m_ePhaseMirror.load(std::memory_order_acquire) != ETransmitterPhase::eNotStarted;
    }
    // Whether any Start has begun, whatever it came to, read under the lock that BeginStart
    // takes: from then on the job's Abort stays, also after a first Start that failed.
    bool HasAStartBegun() const;
    // Whether workers are listed: from a Start that listed some until the Stop that ends them,
    // also once they are lost or aborted.
    bool AreWorkersListed() const;
    // Whether the transmitter was stopped and not started again since (stopped, or a Start after
    // it failed).
    bool IsStopped() const { return GetPhase() == ETransmitterPhase::eStopped; }
    // Whether the last Start failed.
    bool DidLastStartFail() const;
    // Whether any Start of this transmitter succeeded: before that it never sent anything.
    bool HasAStartSucceeded() const;
    // Whether the start of generation ullGeneration fell short: it failed, or it has not ended
    // (a worker that ends while its start runs, and one that a failed start ends, both ask
    // before the start's end). A later start begins only once every worker of this one has been
    // joined, so the last start that succeeded is the only one whose workers ran clean. A
    // worker that no start launched (generation 0, driven by hand) has no start to fall short.
    bool DidStartFallShort(uint64_t ullGeneration) const;
    // The mirrors the appends read without the lock.
    int GetLiveWorkers() const { return m_nLiveMirror.load(std::memory_order_acquire); }
    bool AreWorkersLost() const {
        return m_ePhaseMirror.load(std::memory_order_acquire) == ETransmitterPhase::eWorkersLost;
    }
    uint64_t GetGeneration() const;

private:
    bool IsAbortedLocked() const IDX_REQUIRES(m_lock);
    // Publishes the mirrors and checks the invariants; every transition ends with it.
    void PublishLocked() IDX_REQUIRES(m_lock);

    FXSpinningCriticalSection &m_lock;
    const CAbortState &m_abortState;
    const std::function<void()> m_fnNoWorkerLeft;
    // The phase as the transitions left it (never aborted: see the top of this file).
    ETransmitterPhase m_ePhase IDX_GUARDED_BY(m_lock) = ETransmitterPhase::eNotStarted;
    int m_nLive IDX_GUARDED_BY(m_lock) = 0;
    // Workers the running start listed; a start with none has nothing to lose.
    int m_nListed IDX_GUARDED_BY(m_lock) = 0;
    // The generation of the last start, and of the last start that succeeded (0: none did); they
    // differ from a start's begin until it succeeds, and for good after a start that failed.
    uint64_t m_ullGeneration IDX_GUARDED_BY(m_lock) = 0;
    uint64_t m_ullSucceededGeneration IDX_GUARDED_BY(m_lock) = 0;
    std::atomic<ETransmitterPhase> m_ePhaseMirror{ETransmitterPhase::eNotStarted};
    std::atomic<int> m_nLiveMirror{0};
    // A test's hook (SetWorkerLaunchedHookForTest), after the mirrors that every append reads.
    std::function<void()> m_fnWorkerLaunchedForTest;
};
