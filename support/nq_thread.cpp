/*
 * TThreadEx runs Execute on a std::thread created by StartPlatform, never at construction. run
 * publishes finished_ under waitLock_ for WaitFor, and a FreeOnTerminate object then deletes
 * itself; startLock_ makes that deletion wait until StartPlatform has stored thread_. TNqThread
 * wraps a failed start in a diagnostic message. TThreadTerminator terminates, waits for and
 * deletes another thread on its own thread.
 */
#include "nq_thread.h"

#include <pthread.h>

#include <cerrno>

namespace {
std::atomic<TThreadExceptionHook> gThreadExceptionHook{nullptr};
}

void SetThreadExceptionHook(TThreadExceptionHook Hook) { gThreadExceptionHook.store(Hook); }

TThreadEx::TThreadEx(bool /*CreateSuspended*/) {}

TThreadEx::~TThreadEx() {
    // A thread deleting itself from run must detach, since it cannot join itself; from any other
    // thread the destructor stops the thread and blocks until Execute returns.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // a FreeOnTerminate thread deleting itself
        else {
            Terminate();
            thread_.join();
        }
    }
}

void TThreadEx::StartPlatform() {
    // The exchange lets only the first call through; a second call, or one after the thread has
    // finished, raises EThread.
    if (started_.exchange(true, std::memory_order_acq_rel) || finished_.load())
        throw EThread("Cannot call Start on a running or terminated thread");
    std::lock_guard<std::mutex> g(startLock_);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // After a failed create the started flag is cleared, so WaitFor returns at once.
        started_.store(false);
        throw EThread("Thread creation error");
    }
}

void TThreadEx::run() {
    handle_.store(static_cast<unsigned long>(pthread_self()), std::memory_order_release);
    try {
        Execute();
    } catch (...) {
        // A worker's uncaught exception is a program fault: the crash reporter gets it.
        if (TThreadExceptionHook hook = gThreadExceptionHook.load())
            hook(std::current_exception());
        else
            std::terminate();
    }
    // FreeOnTerminate is read before finished_ is published; after that, a WaitFor caller such as
    // TThreadTerminator may go on to delete the object.
    const bool selfFree = FreeOnTerminate;
    {
        std::lock_guard<std::mutex> g(waitLock_);
        finished_.store(true, std::memory_order_release);
    }
    waitCond_.notify_all();
    if (selfFree) {
        { std::lock_guard<std::mutex> g(startLock_); }  // Start has finished storing thread_
        delete this;
    }
}

void TThreadEx::WaitFor() {
    if (!started_.load()) return;
    std::unique_lock<std::mutex> g(waitLock_);
    waitCond_.wait(g, [this] { return finished_.load(std::memory_order_acquire); });
    g.unlock();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThreadEx::NameThreadForDebugging(const QString& Name) {
    const QByteArray n = Name.left(15).toUtf8();
    pthread_setname_np(pthread_self(), n.constData());
}

TNqThread::TNqThread(bool CreateSuspended) : TThreadEx(CreateSuspended), FWasCreatedSuspended(CreateSuspended) {}

void TNqThread::Start() {
    try {
        StartPlatform();
    } catch (const EThread&) {
        // errno is read before the message is built, while it still holds the value left by the
        // failed start.
        const int le = errno;
        throw EThread(QStringLiteral("Thread start failed (F=%1 Ex=%2 LE=%3 H=%4 SP=%5 ST=%6)")
                          .arg(Finished() ? 1 : 0)
                          .arg(ExternalThread() ? 1 : 0)
                          .arg(le)
                          .arg(Handle())
                          .arg(FWasCreatedSuspended ? 1 : 0)
                          .arg(Started() ? 1 : 0)
                          .toStdString());
    }
}

namespace {
class TAnonymousThread : public TThreadEx {
public:
    explicit TAnonymousThread(std::function<void()> proc) : TThreadEx(true), proc_(std::move(proc)) {
        // It frees itself from construction on, so the pointer must not be used after Start.
        FreeOnTerminate = true;
    }

protected:
    void Execute() override { proc_(); }

private:
    std::function<void()> proc_;
};
}  // namespace

TThreadEx* TNqThread::CreateAnonymousThread(std::function<void()> Proc) {
    return new TAnonymousThread(std::move(Proc));
}

TThreadTerminator::TThreadTerminator(TThreadEx* AThread) : TNqThread(true), FThread(AThread) { FreeOnTerminate = true; }

void TThreadTerminator::Execute() {
    NameThreadForDebugging(QStringLiteral("ThreadBackgroundTerminate"));
    if (FThread) {
        FThread->Terminate();
        FThread->WaitFor();
        delete FThread;
        FThread = nullptr;
    }
    if (OnDone) OnDone();
}
