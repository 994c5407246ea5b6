// The abort state of one transmitter: the one place that answers "is the transmitter aborted?"
// and "is the job's quit flag set?" for the facade, the queue, the workers, the senders and the
// end-of-job steps.
//
// The abort is sticky: once on it stays on. It is turned on by an abort (the facade's Abort, a
// worker's AbortThread) or by the test itself when the job's quit flag or its abort event says
// stop. It knows who aborted: the job (its Abort, its quit flag, its abort event), or a worker of
// a given start. A start that fails takes back an abort that its own workers alone made, so that
// the next start is not refused for it; the job's abort, made at any moment, stays. Once on, the
// answer is one atomic read: no lock, no copy of a shared pointer. While it is off, the full test
// asks the job with no lock held: the job's answer is its own code, which may call back into the
// transmitter (its Abort, from inside its quit query) or take its time, and neither may find a
// lock of ours held meanwhile. Only the record of who aborted is made under the lock.
//
// Who may touch what: the job callback and the abort event are given on the job's thread before
// any worker starts (the option record's SetCallback and the option-bag translation) and only read
// afterwards; SetAborted and the tests are for every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "foundation/Locks.h"
#include "transmitter/TransmitterCallback.h"

class FXEvent;

class CAbortState {
public:
    CAbortState() = default;
    CAbortState(const CAbortState &) = delete;
    CAbortState &operator=(const CAbortState &) = delete;

    // What an exception of the job's quit query (the job's own code) makes of the full test's
    // answer: passed on to the caller (which turns it into its error), or taken as "not aborted"
    // (the next test asks again), logged at error level ("Abort test failed, error=...") or not.
    // A worker's loop and the plug-in's abort check take it as "not aborted": left to the thread
    // framework it would end the worker without a word and leave the queue undrained.
    enum EJobFault { ePassOn, eNotAbortedLogged, eNotAbortedQuiet };

    // "Aborted?": the flag; while it is off, the job's quit flag and then its abort event (tested
    // without waiting), either of which turns the flag on.
    bool IsAborted(EJobFault eFault = ePassOn);
    // "Aborted?" without asking the job: the flag alone, for a test made many times a second.
    bool IsAbortFlagSet() const noexcept { return m_bAborted.load(std::memory_order_acquire); }
    // "Quit flag?": true only when a job callback is given and it reports the job's quit flag.
    // Changes nothing and takes no lock.
    bool IsQuitFlagSet() const;

    // The job aborts: the facade's Abort.
    void SetAbortedByJob();
    // A worker of the start of generation ullGeneration aborts (CTransmitterLife numbers the
    // starts from 1; 0 for a worker no start launched).
    void SetAbortedByWorker(uint64_t ullGeneration);
    // The start of generation ullGeneration failed, and its workers have ended: the abort goes
    // off when the workers of that start alone made it.
    void TakeBackWorkersAbort(uint64_t ullGeneration);
    // Whether the job aborted (its Abort, its quit flag, its abort event).
    bool IsAbortedByJob() const;
    // Whether the job's Abort was made (SetAbortedByJob), not counting its quit flag and its abort
    // event: a Start launches no further worker once it was (see CSolrTransmitter::Abort).
    bool IsJobsAbortMade() const noexcept {
        return m_bJobsAbortMade.load(std::memory_order_acquire);
    }
    // For tests: on as the job's abort, or off whoever made it.
    void SetAborted(bool bAborted);
    // For tests: called on the aborting thread right after the job's abort (SetAbortedByJob) has
    // turned the flag on, with no lock held, so that a test sees what a thread that finds the flag
    // there finds. Set before the abort; empty to end the calls.
    void SetJobAbortedHookForTest(std::function<void()> fnHook) {
        m_fnJobAbortedForTest = std::move(fnHook);
    }
    // Why the test itself turned the flag on: "the job's quit flag is set" or "the job's abort
    // event is set"; null when it did not (an abort made it, or it is off).
    const char *GetJobCause() const noexcept { return m_pszJobCause.load(); }

    // Before any worker starts (see the top of this file).
    void SetCallback(const CSolrTransmitterCallbackPtr &ptrCallback) {
        m_ptrCallback = ptrCallback;
    }
    void SetAbortEvent(const boost::shared_ptr<FXEvent> &ptrAbortEvent) {
        m_ptrAbortEvent = ptrAbortEvent;
    }

private:
    bool AskJob();

    // The flag and the lock lie on lines of their own (two apart, beyond the neighbour line a
    // processor fetches along): the queueing calls take the lock for every item they queue,
    // while the workers read the flag many times for every request they send. On one line, each
    // take would pull the line out of the workers' caches and each of their reads would fetch it
    // back.
    alignas(128) std::atomic<bool> m_bAborted{false};
    // Guards who aborted; taken by every change of the flag, and by the full test once the job
    // has answered "stop" (never while the job is asked).
    alignas(128) mutable CSpinningMutex m_lockAskJob;
    std::atomic<const char *> m_pszJobCause{nullptr};
    std::atomic<bool> m_bJobsAbortMade{false};
    // Who turned the flag on: the job, and the earliest start whose worker did (0: no worker).
    bool m_bByJob IDX_GUARDED_BY(m_lockAskJob) = false;
    uint64_t m_ullWorkersStart IDX_GUARDED_BY(m_lockAskJob) = 0;
    bool m_bByWorker IDX_GUARDED_BY(m_lockAskJob) = false;
    CSolrTransmitterCallbackPtr m_ptrCallback;
    boost::shared_ptr<FXEvent> m_ptrAbortEvent;
    // A test's hook (SetJobAbortedHookForTest).
    std::function<void()> m_fnJobAbortedForTest;
};
