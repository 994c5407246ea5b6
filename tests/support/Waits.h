// Waiting in a test for what other threads do: a poll of a condition, and a gate that threads
// wait at until the test opens it. Their bounds only keep a broken test from hanging; they are
// wide, so that a loaded machine passes, and never a measure of speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace idxtest {

// Waits (for real, polling every 2 ms) until the predicate holds; false after nMilliseconds.
template <typename TPredicate> bool WaitUntil(TPredicate predicate, int nMilliseconds = 60000) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A gate that threads wait at until the test opens it; once open it stays open.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bOpen = true;
        }
        m_cv.notify_all();
    }
    // Waits at the gate until it is open; false when it stayed shut for 60 s.
    bool Pass() {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_nWaiting;
        m_cv.notify_all();
        const bool bOpen =
            m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_bOpen; });
        --m_nWaiting;
        return bOpen;
    }
    // Waits until a thread waits at the gate; false when none came within 60 s.
    bool WaitForWaiter() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_nWaiting > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_bOpen = false;
    int m_nWaiting = 0;
};

} // namespace idxtest
