#include "qv_crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "qv_guard_link.h"
#include "qv_init.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_thread.h"
#include "support/nq_utils.h"

namespace {

pid_t gMainTid = 0;
int gFatalPipe[2] = {-1, -1};
char gReportDir[4096];
char gFatalMessage[512];
std::terminate_handler gPreviousTerminate = nullptr;
// The stored IsWatchdog of the run's settings, read on the fatal path (any thread, a signal
// handler); null before InstallCrashHandlers and after ForgetCrashSettings.
std::atomic<const bool*> gWatchdogSetting{nullptr};

// When a fatal error on a worker thread was seen (CLOCK_MONOTONIC ms, 0: none). The main thread
// then writes its event-log lines and drops the health; should it never get to that, the health
// the guard is answered drops anyway after kFatalGraceMs.
std::atomic<int64_t> gFatalSinceMs{0};
constexpr int64_t kFatalGraceMs = 5000;
// How long the event log's writer is given to store the lines of a fatal error before the guard
// may end the process.
constexpr int kFlushMs = 2000;

int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// After a fatal error's event-log lines were reported (any thread): once they are on disk the
// health drops to 0 and the guard's next ping ends and restarts the process. Dropping it first
// let the guard kill the process while the log's writer still held the lines.
void restartWanted() {
    int64_t none = 0;
    gFatalSinceMs.compare_exchange_strong(none, monotonicMs());
    auto drop = [] {
        qv::events::flush(kFlushMs);
        GuardHealth.store(0);
    };
    if (IsMainThread())
        drop();
    else
        QueueToMainThread(drop);  // after the lines this thread queued to it
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

QString threadDescription() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return QStringLiteral("%1 (%2%3)")
        .arg(QString::fromLocal8Bit(name))
        .arg(currentTid())
        .arg(currentTid() == gMainTid ? QStringLiteral(", main thread") : QString());
}

QString demangle(const char* mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && d ? d : mangled);
    std::free(d);
    // The hook compares plain class names: drop namespaces.
    const qsizetype colon = out.lastIndexOf(QStringLiteral("::"));
    return colon >= 0 ? out.mid(colon + 2) : out;
}

[[noreturn]] void parkThread() {
    for (;;) ::pause();
}

// Writes what a fatal signal leaves behind. Only async-signal-safe calls (and snprintf on fixed
// buffers, which glibc runs without locks for these formats).
void writeSignalReport(int sig, const siginfo_t* info, const char* className) {
    const time_t now = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char path[4200];
    std::snprintf(path, sizeof path, "%sbugreport_%04d%02d%02d-%02d%02d%02d.txt", gReportDir, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    char text[1024];
    const int n =
        std::snprintf(text, sizeof text,
                      "Exception class: %s\nMessage: %s\nThread: %s (%d%s)\nSignal: %d, address %p\n\nBacktrace:\n",
                      className, gFatalMessage, name, static_cast<int>(currentTid()),
                      currentTid() == gMainTid ? ", main thread" : "", sig, info ? info->si_addr : nullptr);
    if (n > 0 && ::write(fd, text, static_cast<size_t>(n)) < 0) {
    }
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
}

// A restart after a fatal error needs a guard that is actually watching: with the setting on but
// no guard (or a resume marker naming a process that is no guard), a parked thread (or a health
// of 0 nobody asks for) would leave a logger that records nothing and never comes back.
bool guardWatching() {
    const bool* watchdog = gWatchdogSetting.load();
    return watchdog != nullptr && *watchdog && GuardLinked();
}

void fatalSignalHandler(int sig, siginfo_t* info, void*) {
    static std::atomic<bool> busy{false};
    if (busy.exchange(true)) parkThread();  // a second crash while the first is reported
    const char* className = "EExternalException";
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
            className = "EAccessViolation";
            break;
        case SIGILL:
            className = "EPrivilege";
            break;
        case SIGFPE:
            className = "EDivByZero";
            break;
        default:
            break;
    }
    std::snprintf(gFatalMessage, sizeof gFatalMessage, "%s at address %p (signal %d)",
                  sig == SIGSEGV || sig == SIGBUS ? "Access violation" : "Fatal processor exception",
                  info ? info->si_addr : nullptr, sig);
    writeSignalReport(sig, info, className);
    const bool fatalClass = sig == SIGSEGV || sig == SIGBUS;
    if (fatalClass && guardWatching()) {
        if (currentTid() == gMainTid) {
            GuardHealth.store(0);
            ::_exit(70);  // the guard restarts a vanished logger
        }
        // The main thread reports it, then drops the health (restartWanted).
        int64_t none = 0;
        gFatalSinceMs.compare_exchange_strong(none, monotonicMs());
        const char b = 1;
        if (::write(gFatalPipe[1], &b, 1) < 0) {
        }
        busy.store(false);
        parkThread();
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void onTerminate() {
    std::exception_ptr e = std::current_exception();
    if (e && HandleUncaughtException(e) && currentTid() != gMainTid) parkThread();
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

void workerExceptionHook(std::exception_ptr e) { HandleUncaughtException(e); }

}  // namespace

TExceptionInfo DescribeException(std::exception_ptr E) {
    TExceptionInfo info;
    try {
        std::rethrow_exception(E);
    } catch (const std::bad_alloc& ex) {
        info.ClassName = QStringLiteral("EOutOfMemory");
        info.Message = QStringLiteral("Out of memory");
    } catch (const std::exception& ex) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        info.ClassName = t ? demangle(t->name()) : QStringLiteral("Exception");
        info.Message = QString::fromUtf8(ex.what());
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        info.ClassName = t ? demangle(t->name()) : QStringLiteral("Exception");
        info.Message = QStringLiteral("Unknown exception");
    }
    return info;
}

void OnFatalException(const TExceptionInfo& E, bool& Handled) {
    static const QStringList kFatal = {QStringLiteral("EAccessViolation"), QStringLiteral("EOutOfMemory"),
                                       QStringLiteral("EOutOfResources"), QStringLiteral("EInvalidPointer")};
    if (!kFatal.contains(E.ClassName)) return;
    Handled = true;
    const QString message = E.Message;
    const bool watchdog = guardWatching();
    qv::events::report(message);
    if (!watchdog) {
        Handled = false;
        return;
    }
    qv::events::report(QStringLiteral("Program will be restarted bacause of fatal error."));
    restartWanted();
}

QString BuildBugReport(const TExceptionInfo& E) {
    QString report =
        QStringLiteral("Exception class: %1\nMessage: %2\nThread: %3\nDate: %4\nVersion: %5\n\nBacktrace:\n")
            .arg(E.ClassName, E.Message, threadDescription(), QDateTime::currentDateTime().toString(Qt::ISODate),
                 GetFileVersionString(QString()));
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, depth);
    for (int i = 0; symbols && i < depth; ++i) report += QString::fromLocal8Bit(symbols[i]) + QLatin1Char('\n');
    std::free(symbols);
    return report;
}

void SaveBugReport(const TExceptionInfo& /*E*/, const QString& Report) {
    try {
        const QString fn = QFile::decodeName(gReportDir) + QStringLiteral("bugreport_") +
                           QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                           QStringLiteral(".txt");
        QFile f(fn);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        f.write(Report.toUtf8());
    } catch (...) {
    }
}

bool HandleUncaughtException(std::exception_ptr E) {
    const TExceptionInfo info = DescribeException(E);
    SaveBugReport(info, BuildBugReport(info));
    bool handled = false;
    OnFatalException(info, handled);
    const bool onMain = currentTid() == gMainTid;
    if (handled) {
        if (!onMain) parkThread();  // the guard ends the process; this thread cannot go on
        return true;
    }
    MyMessageBox(QStringLiteral("%1: %2").arg(info.ClassName, info.Message), QStringLiteral("Quorvel"), MB_ICONERROR);
    return onMain;
}

void InstallCrashHandlers(const TLoggerSettings& Settings) {
    gMainTid = currentTid();
    gWatchdogSetting.store(&Settings.Ini().IsWatchdog);
    const QByteArray dir = QFile::encodeName(Settings.DataDir());
    std::snprintf(gReportDir, sizeof gReportDir, "%s", dir.constData());
    std::strcpy(gFatalMessage, "");
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler

    if (gFatalPipe[0] < 0 && ::pipe2(gFatalPipe, O_CLOEXEC | O_NONBLOCK) == 0 && QCoreApplication::instance()) {
        auto* n = new QSocketNotifier(gFatalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(n, &QSocketNotifier::activated, n, [] {
            char b[16];
            while (::read(gFatalPipe[0], b, sizeof b) > 0) {
            }
            qv::events::report(QString::fromLocal8Bit(gFatalMessage));
            qv::events::report(QStringLiteral("Program will be restarted bacause of fatal error."));
            restartWanted();
        });
    }

    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = fatalSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);

    gPreviousTerminate = std::set_terminate(onTerminate);
    SetThreadExceptionHook(workerExceptionHook);
}

int32_t GuardHealthNow() {
    if (GuardHealth.load() == 0) return 0;
    const int64_t since = gFatalSinceMs.load();
    return since != 0 && monotonicMs() - since > kFatalGraceMs ? 0 : GuardHealth.load();
}

void ForgetCrashSettings() { gWatchdogSetting.store(nullptr); }
