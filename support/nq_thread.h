#pragma once
// Worker thread base classes. Every background thread of the logger derives from TNqThread or is an
// anonymous thread made by TNqThread::CreateAnonymousThread.
//
// Semantics kept from the thread model the rest of the code relies on: a thread is constructed
// suspended, started once with Start, polls Terminated in its Execute loop, can be waited for with
// WaitFor, and may free itself after Execute (FreeOnTerminate).

#include <QString>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

// Called on a worker thread with an exception that escaped its Execute. The process installs its
// crash reporter here; without one the program terminates. When the hook returns, the thread ends.
using TThreadExceptionHook = void (*)(std::exception_ptr);
void SetThreadExceptionHook(TThreadExceptionHook Hook);

// Raised by a failing Start: the thread was already started, has finished or is not ours.
class EThread : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TThreadEx {
public:
    explicit TThreadEx(bool CreateSuspended);
    virtual ~TThreadEx();
    TThreadEx(const TThreadEx&) = delete;
    TThreadEx& operator=(const TThreadEx&) = delete;

    // Any thread. Resumes a suspended thread; raises EThread in every other case.
    void StartPlatform();
    // Any thread, never blocks: sets the flag Execute polls.
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    // Any thread but the thread itself; blocks until Execute has returned.
    void WaitFor();
    // Set before Start; the object deletes itself after Execute returns and must not be touched.
    bool FreeOnTerminate = false;

    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    bool Started() const { return started_.load(std::memory_order_acquire); }
    bool ExternalThread() const { return false; }
    unsigned long Handle() const { return handle_.load(std::memory_order_acquire); }

    // Names the calling thread for debuggers (the kernel keeps the first 15 characters).
    static void NameThreadForDebugging(const QString& Name);

protected:
    virtual void Execute() = 0;

private:
    void run();

    std::thread thread_;
    // Held while Start stores thread_; a thread that frees itself waits for it first.
    std::mutex startLock_;
    std::mutex waitLock_;
    std::condition_variable waitCond_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
    std::atomic<unsigned long> handle_{0};
};

class TNqThread : public TThreadEx {
public:
    explicit TNqThread(bool CreateSuspended);

    // Any thread. Starts the thread; a refused start raises EThread with
    // "Thread start failed (F=%d Ex=%d LE=%d H=%d SP=%d ST=%d)".
    void Start();

    // Returns a suspended thread that runs Proc once and frees itself; start it and forget it.
    static TThreadEx* CreateAnonymousThread(std::function<void()> Proc);

protected:
    bool FWasCreatedSuspended;
};

// Finishes AThread (Terminate, WaitFor, delete) on its own thread, then frees itself.
class TThreadTerminator : public TNqThread {
public:
    explicit TThreadTerminator(TThreadEx* AThread);
    // Called on the terminator's thread once AThread has been freed (set before Start).
    std::function<void()> OnDone;

protected:
    void Execute() override;

private:
    TThreadEx* FThread;
};
