// The framework's event threads: a thread that runs hooks of a derived class when its event is
// set or a time-out passes (the broadcast event they wait on is in platform/Event.h), and a plain
// joinable thread.
//
// Contract of CAlertableEventThread:
// - Start() returns after OnStart() has run on the new thread; the hooks of one thread run on it
//   one at a time, in this order: OnStart, OnRun, then the loop (WaitForEvent, then OnEvent,
//   OnTimeout, OnAbandoned or OnCompletion after its result), and OnStop last.
// - A stop request (Stop, InternalStop) ends the loop at its next turn and ends a WaitForSet of
//   the thread on its own event at once; Stop(true) then waits until OnStop has returned, so no
//   hook runs after it. Called from the thread's own hook it only requests the stop.
// - A thread object that was never started starts nothing and its destructor waits for nothing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "foundation/Export.h"
#include "foundation/KyError.h"
#include "foundation/TimeValues.h"
#include "platform/Event.h"
#include "platform/SyncHandles.h"

// The start hooks of threads launched together (CAlertableEventThread::Launch) run one at a time,
// in the order the threads were launched, as Start would run them one start after another; but
// the launching thread makes every thread without waiting for the hook of the one before, and
// each hook starts as soon as the one before it has ended. The sequence must outlive the waits
// for the threads launched in it (WaitUntilStarted).
class IDX_EXPORT CStartSequence {
public:
    CStartSequence() = default;
    CStartSequence(const CStartSequence &) = delete;
    CStartSequence &operator=(const CStartSequence &) = delete;

private:
    friend class CAlertableEventThread;
    // The turn of the next thread launched.
    uint64_t TakeTurn();
    void WaitForTurn(uint64_t ullTurn);
    // The next turn may begin.
    void EndTurn();

    std::mutex m_lock;
    // One condition per turn taken, so that the end of a turn wakes only the thread whose turn
    // is next (a deque keeps its elements where they are as it grows).
    std::deque<std::condition_variable> m_dqTurns;
    uint64_t m_ullCurrentTurn = 0;
};

class IDX_EXPORT CAlertableEventThread {
public:
    // Waits on the given event, shared with other threads; an empty pointer gets an own event.
    explicit CAlertableEventThread(boost::shared_ptr<FXEvent> &ptrEvent);
    // Waits on an event of its own.
    CAlertableEventThread();
    // Stops the thread and waits for its end when it still runs (see StopBeforeDestruction).
    virtual ~CAlertableEventThread();
    CAlertableEventThread(const CAlertableEventThread &) = delete;
    CAlertableEventThread &operator=(const CAlertableEventThread &) = delete;

    // Starts the thread once; a second Start fails with error 1247.
    virtual CKyError Start();
    // Starts the thread once as Start does, but returns without waiting for its start hook, which
    // runs in its turn in the sequence (CStartSequence); WaitUntilStarted waits for it.
    CKyError Launch(CStartSequence &sequence);
    // Returns once the thread's start hook has run, or at once when the thread was not launched.
    void WaitUntilStarted();
    // Runs the thread's whole life (hooks and loop) on the calling thread and returns when the
    // loop has been stopped from a hook or another thread.
    virtual CKyError StartSynchronously();
    virtual CKyError Stop(bool bWait);
    // True when the thread has ended (or never started) within the interval; a clear interval
    // waits without limit. Never waits for the calling thread itself.
    virtual bool WaitForStop(CTimeInterval interval);
    // The loop: OnRun, then wait and dispatch until a stop is requested.
    virtual void Run();
    // Waits on the thread's event with the time-out; a derived override should wait on
    // GetEvent() so that a stop request ends its wait too.
    virtual uint32_t WaitForEvent();
    virtual void OnStart() {}
    virtual void OnRun() {}
    virtual void OnStop() {}
    virtual void OnEvent() {}
    virtual void OnCompletion() {}
    virtual void OnTimeout() {}
    virtual void OnAbandoned() {}
    // A clear (or negative) interval means no time-out; takes effect at the next wait.
    virtual void SetTimeout(CTimeInterval interval);
    // Asks the loop to end; an override may do its own work first and then call this one.
    virtual void InternalStop();

    CTimeInterval GetTimeout() const;
    // Sets the thread's event (the shared one, when shared): the next loop turn runs OnEvent.
    void SetEvent();

    bool IsStopRequested() const { return m_bStopRequested.load(); }
    // Whether the caller runs on this thread (in one of its hooks).
    bool IsCallingThread() const;
    // Started and OnStop not yet returned.
    bool IsRunning() const;

protected:
    const boost::shared_ptr<FXEvent> &GetEvent() const { return m_ptrEvent; }

    // The first statement of the destructor of a derived class whose hooks use its members:
    // stops the thread and waits for its end while those members still exist (the base
    // destructor does the same, but only after they are gone). Harmless when not running.
    void StopBeforeDestruction();

private:
    enum EState { eNotStarted, eStarting, eRunning, eEnded };

    // Makes the thread once; a launched one (pSequence set) runs its start hook in its turn.
    CKyError MakeThread(CStartSequence *pSequence);
    void ThreadMain();
    // The thread's hooks and loop; a launched thread's start hook ends its turn in pSequence.
    void RunLife(CStartSequence *pSequence);
    void RequestStop();
    void SetState(EState eState);
    uint32_t TimeoutMilliseconds() const;

    boost::shared_ptr<FXEvent> m_ptrEvent;
    std::atomic<int64_t> m_llTimeoutTicks{0};
    std::atomic<bool> m_bStopRequested{false};

    mutable std::mutex m_lockState;
    std::condition_variable m_cvState;
    EState m_eState = eNotStarted;
    // The sequence a launched thread's start hook waits its turn in; null for Start.
    CStartSequence *m_pStartSequence = nullptr;
    uint64_t m_ullStartTurn = 0;
    std::thread::id m_idThread;
    std::thread m_thread;
};

// A plain joinable thread that runs one function with one argument. Not thread-safe itself: one
// controlling thread creates and joins it.
class IDX_EXPORT TqThread {
public:
    typedef void *(*TqThreadEntry)(void *pArgument);

    TqThread() = default;
    // Joins a thread that was created and not joined (detaches it when called on that thread).
    ~TqThread();
    TqThread(const TqThread &) = delete;
    TqThread &operator=(const TqThread &) = delete;

    // 0 when the thread was started; EINVAL for a null function, EBUSY while an earlier thread
    // is not joined, or the error of the thread creation.
    int createThread(TqThreadEntry pfnEntry, void *pArgument);
    // Waits until the thread function has returned: 0, ESRCH when no thread is to be joined,
    // EDEADLK when called on the thread itself.
    int join();
    bool isCreated() const { return m_bCreated; }

private:
    pthread_t m_thread{};
    bool m_bCreated = false;
};
