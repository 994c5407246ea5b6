// The transmitter's life in one record: its phase, the worker threads alive now and the
// generation of the start that launched them, under the item queue's lock and changed only by the
// named transitions below. Nothing else keeps a flag or a count of its own for any of them.
//
// Phases and the transitions between them (Start, Stop and Abort run on the job's thread under
// the worker-list lock; a worker's end runs on the worker's own thread):
//
//   not started --BeginStart--> starting --StartSucceeded--> running
//   starting --StartFailed--> the phase before BeginStart (not started, stopped, workers lost)
//   running --BeginStop--> stopping --Stopped--> stopped --BeginStart--> starting
//   running --WorkerEnded (the last, nobody ending them, no abort)--> workers lost
//   any phase but not started --Aborted--> aborted --BeginStop--> stopping
//
// Live workers: a worker counts from just before its launch (WorkerLaunched), so that a caller on
// a full queue waits while the start hooks run, until its thread has ended (WorkerEnded) or its
// launch failed (WorkerLaunchFailed), whatever failed or threw. Each start advances the
// generation, and a count or an end of a worker of an earlier generation changes nothing: Stopped
// and StartFailed have joined every listed worker and set the count to 0, so that no worker of a
// failed start, nor one that outlived its stop, can leave it one too high or take it below the
// workers of a later start.
//
// Who reads what: the appends read the phase and the count through mirrors that each transition
// publishes under the lock (the appends take no lock for them); everything else reads the record
// under the lock. A transition that leaves workers lost or stopped publishes it before the caller
// removes what is queued, so that an append that finds its slot gone finds the new phase too.
//
// Invariants, checked after every transition in the Sanitize and Thread builds (a broken one is
// logged and ends the process): the count is never below 0; it is 0 in the not started, stopped
// and workers lost phases; the mirrors equal the record.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Locks.h"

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
    // The record lives under the lock given (the item queue's).
    explicit CTransmitterLife(FXSpinningCriticalSection &lock) : m_lock(lock) {}
    CTransmitterLife(const CTransmitterLife &) = delete;
    CTransmitterLife &operator=(const CTransmitterLife &) = delete;

    // A Start begins: a new generation, no worker counted yet. Returns the generation.
    uint64_t BeginStart();
    // A worker of this generation is about to be launched: it counts from now on.
    void WorkerLaunched(uint64_t ullGeneration);
    // Its launch failed or threw: it never made a thread that could end.
    void WorkerLaunchFailed(uint64_t ullGeneration);
    // The start succeeded: running. True when every worker it launched has ended already (on its
    // own): the workers are then lost, and the caller lists what is queued.
    bool StartSucceeded();
    // The start failed: its workers were ended; the phase is again the one before it, no worker
    // counts.
    void StartFailed();
    // A worker's thread has ended. True when it was the last of a running transmitter and nobody
    // ended the workers (no stop, no abort: bAbortFlag is the transmitter's abort flag): the
    // workers are lost, and the caller lists what is queued.
    bool WorkerEnded(uint64_t ullGeneration, bool bAbortFlag);
    // Stop ends the workers: their ends lose nothing.
    void BeginStop();
    // Stop has ended and joined every worker: stopped, no worker counts.
    void Stopped();
    // The job's Abort: the workers' ends that follow lose nothing.
    void Aborted();
    // For tests and benchmarks that drive the queue without launching workers: running with
    // nWorkers (at least 0) counted.
    void SetRunningForTest(int nWorkers);

    ETransmitterPhase GetPhase() const;
    // Whether the transmitter was stopped and not started again since (stopped, or a Start after
    // it failed).
    bool IsStopped() const { return GetPhase() == ETransmitterPhase::eStopped; }
    // Whether the last Start failed: the end of that transmitter posts nothing to the engine.
    bool DidLastStartFail() const;
    // The mirrors the appends read without the lock.
    int GetLiveWorkers() const { return m_nLiveMirror.load(std::memory_order_acquire); }
    bool AreWorkersLost() const {
        return m_ePhaseMirror.load(std::memory_order_acquire) == ETransmitterPhase::eWorkersLost;
    }
    uint64_t GetGeneration() const;

private:
    // Publishes the mirrors and checks the invariants; every transition ends with it.
    void PublishLocked() IDX_REQUIRES(m_lock);

    FXSpinningCriticalSection &m_lock;
    ETransmitterPhase m_ePhase IDX_GUARDED_BY(m_lock) = ETransmitterPhase::eNotStarted;
    // The phase BeginStart found, which a failed start goes back to.
    ETransmitterPhase m_ePhaseBeforeStart IDX_GUARDED_BY(m_lock) = ETransmitterPhase::eNotStarted;
    int m_nLive IDX_GUARDED_BY(m_lock) = 0;
    // Workers the running start launched; a start with none has nothing to lose.
    int m_nLaunched IDX_GUARDED_BY(m_lock) = 0;
    uint64_t m_ullGeneration IDX_GUARDED_BY(m_lock) = 0;
    bool m_bLastStartFailed IDX_GUARDED_BY(m_lock) = false;
    std::atomic<ETransmitterPhase> m_ePhaseMirror{ETransmitterPhase::eNotStarted};
    std::atomic<int> m_nLiveMirror{0};
};
