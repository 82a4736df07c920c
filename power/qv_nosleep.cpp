/*
 * Keeps the system from sleeping while recording: TSleepBlocker owns at most one TNoSleepThread,
 * whose Execute holds a logind "sleep:idle" inhibitor descriptor and wakes every FTimeout seconds
 * to request it again. Stop and the destructor set signalled_ under eventLock_, notify, then join,
 * so the thread leaves its wait at once instead of after the period. The lock lives on Execute's
 * stack and is released when the thread ends.
 */
#include "qv_nosleep.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <chrono>

namespace {

// Holds a logind "sleep:idle" inhibitor lock as long as the descriptor stays open.
class InhibitorLock {
public:
    ~InhibitorLock() { release(); }
    bool held() const { return fd_ >= 0; }
    void acquire() {
        if (held()) return;
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) return;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep:idle") << QStringLiteral("Quorvel") << QStringLiteral("Recording in progress")
             << QStringLiteral("block");
        // Waits at most 5000 ms; an error reply or no arguments leaves fd_ at -1, so the next
        // period tries again.
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
        const auto ufd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
        // The duplicate, made close-on-exec, keeps the lock independent of ufd and out of started
        // programs.
        if (ufd.isValid()) fd_ = ::fcntl(ufd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

TNoSleepThread::TNoSleepThread(int ATimeout) : TNqThread(true), FTimeout(ATimeout) {}

// Same steps as Stop, so a running thread is woken and joined before its members are destroyed.
TNoSleepThread::~TNoSleepThread() {
    Terminate();
    {
        std::lock_guard<std::mutex> g(eventLock_);
        signalled_ = true;
    }
    event_.notify_all();
    WaitFor();
}

void TNoSleepThread::Execute() {
    InhibitorLock lock;
    do {
        {
            std::unique_lock<std::mutex> g(eventLock_);
            // The predicate makes a wake-up sent before the wait still count; the first lock is
            // requested only after one period or a wake-up.
            event_.wait_for(g, std::chrono::seconds(FTimeout), [this] { return signalled_; });
            signalled_ = false;
        }
        if (Terminated()) break;
        // Counts every pass, even when the lock is already held and acquire returns at once.
        requests_.fetch_add(1);
        lock.acquire();
    } while (!Terminated());
}

void TNoSleepThread::Stop() {
    Terminate();
    {
        std::lock_guard<std::mutex> g(eventLock_);
        signalled_ = true;
    }
    event_.notify_all();
    WaitFor();
}

void TSleepBlocker::Start(int Minutes) {
    Stop();
    // FTimeout is in seconds: 1 minute gives 60.
    thread_ = std::make_unique<TNoSleepThread>(Minutes * 60);
    thread_->Start();
}

void TSleepBlocker::Stop() {
    if (!thread_) return;
    thread_->Stop();
    thread_.reset();
}
