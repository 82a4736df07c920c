#include "qv_guard_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qv_init.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "watchdog/qv_watchdog.h"

extern char** environ;

namespace {

// A guard is held (or known to watch, SetGuardLinked): read by the crash path, any thread.
std::atomic<bool> gLinked{false};

int openPidfd(pid_t pid) {
    if (pid <= 0) return -1;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

bool ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Start time after boot in clock ticks (field 22 of /proc/<pid>/stat).
std::optional<unsigned long long> startTicks(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    bool ok = false;
    const unsigned long long v = fields.value(19).toULongLong(&ok);
    return ok ? std::optional(v) : std::nullopt;
}

// The guard that started this logger: a quorvel_guard executable that started before us.
bool isOurGuard(pid_t pid) {
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    const QString name = QFileInfo(exe).fileName();
    if (name != QLatin1String("quorvel_guard") && name != QLatin1String("quorvel_guard_c")) return false;
    const auto theirs = startTicks(pid);
    const auto ours = startTicks(::getpid());
    return theirs && ours && *theirs <= *ours;
}

// The guard finds this logger through its local socket only: without it, the guard could not
// tell a healthy logger from a hung one. True when a connection can be made, as the guard makes it.
bool guardCanReach() {
    return qv::watchdog::PingLoggerEx(::getpid(), 1000).Status != qv::watchdog::PingStatus::NoLogger;
}

void reportNoSocket() {
    qv::events::report(
        QStringLiteral("The watchdog is off: the guard cannot reach this logger without its local "
                       "socket, and would take a healthy logger for a dead one."));
}

// One line of the guard's report, fit for the event log: no control characters, not endless.
QString reportLine(const QByteArray& raw) {
    QString line = QString::fromUtf8(raw);
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    line = line.trimmed();
    if (line.size() > 500) line = line.left(500) + QStringLiteral("...");
    return line;
}

}  // namespace

bool GuardLinked() { return gLinked.load(std::memory_order_relaxed); }

void SetGuardLinked(bool Linked) { gLinked.store(Linked, std::memory_order_relaxed); }

TGuardLink::~TGuardLink() {
    if (fd_ >= 0) ::close(fd_);
}

void TGuardLink::Start(const QStringList& Arguments, const TLoggerSettings& Settings) {
    if (Arguments.value(0) == QLatin1String(kWatchdogResumeMarker)) {
        bool ok = false;
        const qlonglong pid = Arguments.value(1).toLongLong(&ok);
        processId_ = ok && pid > 0 && pid <= 0x7FFFFFFF ? pid : 0;
        const int fd = openPidfd(static_cast<pid_t>(processId_));
        // Checked while the pidfd pins the process; still alive afterwards, so it was this one.
        if (fd >= 0 && isOurGuard(static_cast<pid_t>(processId_)) && !ended(fd)) {
            fd_ = fd;
            gLinked.store(true);
            // The guard that started this logger could not reach it, and would restart it again
            // and again: it is ended, and the logger runs on without one.
            if (!guardCanReach()) {
                reportNoSocket();
                Terminate();
            }
        } else if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    if (!Settings.Ini().IsWatchdog) return;
    if (!guardCanReach()) {
        reportNoSocket();
        return;
    }

    const std::string guard = QFile::encodeName(Settings.ProgramDir() + QStringLiteral("quorvel_guard")).toStdString();
    const std::string self = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    std::string pid = std::to_string(::getpid());
    std::string guardArg = guard;
    std::string selfArg = self;
    // The data folder: where the guard leaves the report of a restart that failed.
    std::string dataArg = QFile::encodeName(Settings.DataDir()).toStdString();
    char* argv[] = {guardArg.data(), pid.data(), selfArg.data(), dataArg.data(), nullptr};
    const QByteArray dir = QFile::encodeName(Settings.ProgramDir());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    // The guard outlives this process: it must hold none of its descriptors (an encoder's input
    // pipe kept open would keep that encoder from finishing its file when the logger dies).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, guard.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        qv::events::report(QStringLiteral("Watchdog error: System Error.  Code: %1. %2")
                               .arg(rc)
                               .arg(QString::fromLocal8Bit(std::strerror(rc))));
        return;
    }
    processId_ = child;
    // Our child, not yet collected by anyone: the pidfd is that of the guard just started.
    fd_ = openPidfd(child);
    gLinked.store(fd_ >= 0);
}

void TGuardLink::Terminate() {
    if (fd_ < 0) return;
    gLinked.store(false);
    if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 1000);
        siginfo_t info{};
        // Collects the guard when it is our child (started here); nothing otherwise.
        ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
    }
    ::close(fd_);
    fd_ = -1;
}

QStringList TakeGuardReport(const QString& DataDir) {
    QFile file(DataDir + QString::fromLatin1(kGuardReportFile));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // No more than the guard ever writes.
    const QByteArray text = file.read(kMaxGuardReportBytes);
    file.close();
    file.remove();
    QStringList out;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = reportLine(raw);
        if (line.isEmpty()) continue;
        // "yyyy-MM-dd hh:mm:ss <text>"
        out << (line.size() > 20 && line.at(19) == QLatin1Char(' ')
                    ? QStringLiteral("Watchdog error at %1: %2").arg(line.left(19), line.mid(20))
                    : QStringLiteral("Watchdog error: ") + line);
        if (out.size() >= 20) break;
    }
    return out;
}
