#pragma once
// The no-sleep thread: keeps the system awake while the logger runs.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/nq_thread.h"

// Keeps the system from sleeping through a logind inhibitor lock, re-taken every period when it
// could not be had. Without a system bus nothing happens and nothing is reported.
class TNoSleepThread : public TNqThread {
public:
    explicit TNoSleepThread(int ATimeout);
    ~TNoSleepThread() override;
    // Main thread; blocks until the thread has ended (does not wait out the period).
    void Stop();
    // How many times the lock was requested; for tests.
    int Requests() const { return requests_.load(); }

protected:
    void Execute() override;

private:
    int FTimeout;  // seconds
    std::mutex eventLock_;
    std::condition_variable event_;
    bool signalled_ = false;
    std::atomic<int> requests_{0};
};

// Keeps the system awake while it is on: at most one no-sleep thread, which goes with it. Main
// thread only.
class TSleepBlocker {
public:
    TSleepBlocker() = default;
    ~TSleepBlocker() { Stop(); }
    TSleepBlocker(const TSleepBlocker&) = delete;
    TSleepBlocker& operator=(const TSleepBlocker&) = delete;

    // Re-takes the lock every Minutes; a running thread ends before the new one starts.
    void Start(int Minutes);
    void Stop();
    // The running thread, or null.
    TNoSleepThread* Thread() const { return thread_.get(); }

private:
    std::unique_ptr<TNoSleepThread> thread_;
};
