/*
 * Keeps the logger process running from outside. In watch mode a Watcher pings the logger's Unix
 * socket every period, counts consecutive missing answers and restarts it after FailureLimit of
 * them, or at once when it reports ill health or its process has ended, starting it again with the
 * resume marker and this guard's pid. In restart mode it waits for or ends the old logger,
 * optionally runs the installer through pkexec, then starts the program. RunGuard picks the mode
 * from the first argument; timing comes from the environment through ParseTiming.
 */
#include "guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "guard_process.h"
#include "guard_report.h"

namespace qv::guard {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(int ms) {
    if (ms <= 0) return;
    // Splits ms into seconds and nanoseconds, e.g. 1500 → {1, 500000000}; nanosleep writes what is
    // left back into t, so an interrupted sleep resumes only for the remainder.
    timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// What would be a message box: caption and text on stderr.
void errorBox(const QString& text, const QString& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void note(const QString& text) {
    std::fprintf(stderr, "quorvel_guard: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The decimal number, or Fallback when Text is not one.
pid_t parsePid(const QString& text, pid_t fallback) {
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    // Negatives and values above the largest positive 32-bit number give the fallback.
    if (!ok || v < 0 || v > 0x7FFFFFFF) return fallback;
    return static_cast<pid_t>(v);
}

// Closes its descriptor when it goes out of scope, so each early return in ping closes the socket;
// copying is deleted so it is closed only once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

enum class Connect { Connected, Busy, Refused };

// Connects fd to the logger's socket; a full listen queue (EAGAIN) is retried until deadlineMs.
Connect connectLogger(int fd, pid_t pid, int64_t deadlineMs) {
    const QByteArray name = QFile::encodeName(SocketPath(pid));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the name plus a terminating zero, which the zeroed addr already supplies;
    // a name too long for it counts as nobody listening.
    if (name.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return Connect::Refused;
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Connect::Refused;  // ENOENT, ECONNREFUSED: nobody listens
        if (nowMs() >= deadlineMs) return Connect::Busy;
        sleepMs(10);
    }
    return Connect::Connected;
}

// One ping: "PING 0x8259\n" out, one reply line in.
TPingResult ping(pid_t pid, int timeoutMs) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return TPingResult::NoAnswer;
    // One deadline covers connecting, sending and receiving together; a negative timeout counts as
    // 0.
    const int64_t deadline = nowMs() + std::max(0, timeoutMs);
    const Connect c = connectLogger(fd.get(), pid, deadline);
    if (c == Connect::Refused) return TPingResult::Gone;
    if (c == Connect::Busy) return TPingResult::NoAnswer;

    static const char request[] = "PING 0x8259\n";
    const size_t length = sizeof request - 1;
    size_t sent = 0;
    std::string in;
    for (;;) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) return TPingResult::NoAnswer;
        // Polls for writing until the whole request is out, then for reading.
        pollfd p{fd.get(), static_cast<short>(sent < length ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return TPingResult::NoAnswer;
        if (sent < length) {
            const ssize_t w = ::send(fd.get(), request + sent, length - sent, MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (w <= 0) return TPingResult::NoAnswer;
            sent += static_cast<size_t>(w);
            continue;
        }
        char buffer[64];
        const ssize_t r = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) return TPingResult::NoAnswer;
        in.append(buffer, static_cast<size_t>(r));
        const size_t eol = in.find('\n');
        if (eol == std::string::npos) {
            // More than 64 bytes without a newline is taken as no valid answer.
            if (in.size() > 64) return TPingResult::NoAnswer;
            continue;
        }
        const QString line = QString::fromLatin1(in.substr(0, eol));
        // "HEALTH 1" is healthy and any other number unhealthy, e.g. "HEALTH 0"; text after
        // "HEALTH " that is not a number counts as no answer.
        if (!line.startsWith(QLatin1String("HEALTH "))) return TPingResult::NoAnswer;  // "STALLED"
        bool ok = false;
        const int health = line.mid(7).toInt(&ok);
        if (!ok) return TPingResult::NoAnswer;
        return health == 1 ? TPingResult::Healthy : TPingResult::Unhealthy;
    }
}

// ---------------------------------------------------------------------------------------------
// Watch mode

class Watcher {
public:
    // pid_ is read from logger_ after the move, which works because logger_ is declared, and so
    // initialized, before pid_.
    Watcher(const TGuardTiming& timing, TProcessRef logger, QString exe, QString dataDir)
        : timing_(timing),
          logger_(std::move(logger)),
          pid_(logger_.Pid()),
          exe_(std::move(exe)),
          dataDir_(std::move(dataDir)) {}

    [[noreturn]] void run() {
        // count holds the bad rounds in a row since the last good answer or attempt.
        int count = 0;
        for (;;) {
            sleepMs(timing_.PeriodMs);
            ReapChildren();
            // Only the pidfd says that the logger is gone: one that has ended is gone even while
            // its socket file lingers, and one that lives while its socket is missing or refuses
            // (a folder it could not use, a socket taken away) is not answering, counted as a
            // hang and never restarted at once.
            TPingResult r = logger_.Ended() ? TPingResult::Gone : ping(pid_, timing_.TimeoutMs);
            if (r == TPingResult::Gone && !logger_.Ended()) r = TPingResult::NoAnswer;
            bool bad = true;
            switch (r) {
                case TPingResult::Healthy:
                    bad = false;
                    break;
                case TPingResult::Unhealthy:
                case TPingResult::Gone:
                    // Setting count to the limit makes the increment below exceed it, so a restart
                    // follows in this same round; a missing answer needs FailureLimit + 1 rounds
                    // in a row, e.g. limit 3 restarts at the fourth.
                    count = timing_.FailureLimit;
                    break;
                case TPingResult::NoAnswer:
                    break;
            }
            if (!bad) {
                count = 0;
                continue;
            }
            if (++count <= timing_.FailureLimit) continue;
            // count starts again from 0 after each attempt, whether or not it succeeds.
            count = 0;
            try {
                restart(r);
                failing_ = false;
            } catch (const std::exception& e) {
                // The guard tries again after the next period; the person hears of the first
                // failure of a series only, not of every attempt.
                const QString text =
                    QStringLiteral("Unable to restart Quorvel. Error: ") + QString::fromLocal8Bit(e.what());
                if (!failing_) ReportRestartFailure(text, QStringLiteral("Quorvel Watchdog"), dataDir_);
                failing_ = true;
            }
        }
    }

private:
    void restart(TPingResult why) {
        const char* reason = why == TPingResult::Gone        ? "is gone"
                             : why == TPingResult::Unhealthy ? "reports a fatal error"
                                                             : "does not answer";
        note(QStringLiteral("the logger %1 %2: restarting it").arg(pid_).arg(QString::fromLatin1(reason)));
        // The old logger must be gone before the new one starts: while it lives it holds the data
        // folder's lock, and the new one would give up at once.
        if (logger_.Valid() && logger_.Kill()) logger_.WaitEnded(timing_.ExitWaitMs);
        logger_.Reap();
        // The new logger gets the resume marker and this guard's pid as its arguments.
        const TSpawnResult s = SpawnProgram(exe_, {QString::fromLatin1(kResumeMarker), QString::number(::getpid())});
        if (s.Pid < 0) throw std::runtime_error(SystemErrorText(s.Error).toLocal8Bit().toStdString());
        logger_ = TProcessRef::FromChild(s.Pid);
        pid_ = s.Pid;
        note(QStringLiteral("started the logger %1").arg(pid_));
        const int64_t deadline = nowMs() + timing_.IdleWaitMs;
        bool accepted = false;
        while (nowMs() < deadline && !(accepted = LoggerAccepts(pid_)) && !logger_.Ended()) sleepMs(50);
        // One that ended before it ever listened (a library missing after an update, a crash at
        // start) did not come back: a failed restart, tried again after the same pause as ever.
        if (!accepted && logger_.Ended()) {
            const QString how = logger_.Reap();
            sleepMs(timing_.SettleMs);
            throw std::runtime_error(QStringLiteral("the new logger ended at its start (%1)")
                                         .arg(how.isEmpty() ? QStringLiteral("unknown status") : how)
                                         .toLocal8Bit()
                                         .toStdString());
        }
        // A logger that still runs but never accepted within IdleWaitMs counts as restarted; the
        // next rounds' pings judge it.
        sleepMs(timing_.SettleMs);
    }

    TGuardTiming timing_;
    TProcessRef logger_;
    pid_t pid_;
    QString exe_;
    QString dataDir_;
    bool failing_ = false;  // the last restart failed
};

// Arguments: 0 the pid, 1 the program, 2 the data folder; a pid that is not a number falls back to
// 1, while pid 0 or no program ends quietly with 0.
int watchMode(const QStringList& args) {
    const QString exe = args.value(1);
    const pid_t pid = parsePid(args.value(0), 1);
    if (pid == 0 || exe.isEmpty()) return 0;
    TProcessRef logger = TProcessRef::Adopt(pid, [&exe](const TProcessInfo& i) { return IsLoggerProcess(i, exe); });
    if (!logger.Valid()) {
        note(QStringLiteral("process %1 is not the logger %2: nothing to watch").arg(pid).arg(exe));
        return 1;
    }
    note(QStringLiteral("watching the logger %1").arg(pid));
    // run never returns, so nothing follows it.
    Watcher(TimingFromEnvironment(), std::move(logger), exe, args.value(2)).run();
}

// ---------------------------------------------------------------------------------------------
// Restart mode

// pkexec asks for administrator rights; false when the installer or pkexec cannot be started.
bool runElevated(const QString& file, const QStringList& parameters, TProcessRef* process) {
    if (!QFileInfo(file).isFile()) return false;
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) return false;
    const TSpawnResult s = SpawnProgram(pkexec, QStringList{file} + parameters);
    if (s.Pid < 0) return false;
    if (process) *process = TProcessRef::FromChild(s.Pid);
    return true;
}

// Arguments: 0 the mode, 1 the pid, 2 the program, 3 the data folder for a reinstall.
int restartMode(const QStringList& args) {
    const TGuardTiming timing = TimingFromEnvironment();
    const QString mode = args.value(0);
    const pid_t pid = parsePid(args.value(1), 1);
    const QString exe = args.value(2);
    // Only the logger itself is waited for and ended: a number that now names another process
    // gives an invalid reference.
    TProcessRef logger = TProcessRef::Adopt(pid, [&exe](const TProcessInfo& i) { return IsLoggerProcess(i, exe); });
    if (mode == QLatin1String("--restart")) {
        // --restart gives the logger GraceMs to end by itself, kills it only if it did not, then
        // waits ExitWaitMs; any other mode only waits and never kills.
        if (logger.Valid() && !logger.WaitEnded(timing.GraceMs) && logger.Kill()) logger.WaitEnded(timing.ExitWaitMs);
    } else if (logger.Valid()) {
        logger.WaitEnded(timing.ExitWaitMs);
    }
    logger.Reset();
    sleepMs(timing.InstallerPauseMs);

    if (mode == QLatin1String("--restart_reinstall")) {
        QString dataDir = args.value(3);
        // E.g. "/data" becomes "/data/Temp/Quorvel_setup"; the installer runs silently into the
        // folder holding exe.
        if (!dataDir.endsWith(QLatin1Char('/'))) dataDir += QLatin1Char('/');
        const QString setup = dataDir + QStringLiteral("Temp/Quorvel_setup");
        const QString dir = QFileInfo(exe).absolutePath();
        TProcessRef installer;
        if (runElevated(setup, {QStringLiteral("/SILENT"), QStringLiteral("/DIR=") + dir}, &installer)) {
            installer.WaitEnded(timing.InstallerWaitMs);
            installer.Reap();
        } else {
            // Reported, but the program below is still started.
            errorBox(QStringLiteral("Unable to start installer."), QStringLiteral("Update"));
        }
    }

    const TSpawnResult s = SpawnProgram(exe, {});
    if (s.Pid < 0) {
        // Only the reinstall names the data folder; otherwise the report has no file.
        ReportRestartFailure(QStringLiteral("Unable to restart %1 (%2)").arg(exe, SystemErrorText(s.Error)),
                             QStringLiteral("Error"),
                             mode == QLatin1String("--restart_reinstall") ? args.value(3) : QString());
        return 1;
    }
    return 0;
}

}  // namespace

// E.g. "period=500, limit=3,x=1,timeout=-2" sets PeriodMs to 500 and FailureLimit to 3; unknown
// names, negative values and non-numbers leave the default, and everything after the first '=' is
// the value.
TGuardTiming ParseTiming(const QString& Text) {
    TGuardTiming t;
    for (const QString& pair : Text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = pair.section(QLatin1Char('='), 0, 0).trimmed();
        bool ok = false;
        const int v = pair.section(QLatin1Char('='), 1).trimmed().toInt(&ok);
        if (!ok || v < 0) continue;
        if (name == QLatin1String("period"))
            t.PeriodMs = v;
        else if (name == QLatin1String("timeout"))
            t.TimeoutMs = v;
        else if (name == QLatin1String("limit"))
            t.FailureLimit = v;
        else if (name == QLatin1String("idle"))
            t.IdleWaitMs = v;
        else if (name == QLatin1String("settle"))
            t.SettleMs = v;
        else if (name == QLatin1String("grace"))
            t.GraceMs = v;
        else if (name == QLatin1String("exit"))
            t.ExitWaitMs = v;
        else if (name == QLatin1String("pause"))
            t.InstallerPauseMs = v;
        else if (name == QLatin1String("installer"))
            t.InstallerWaitMs = v;
    }
    return t;
}

TGuardTiming TimingFromEnvironment() { return ParseTiming(qEnvironmentVariable(kTimingVariable)); }

// XDG_RUNTIME_DIR is used only when absolute: "/run/user/1000" with pid 42 gives
// "/run/user/1000/quorvel/TMainForm.42"; otherwise a per-user folder under /tmp is used.
QString SocketPath(pid_t Pid) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString dir;
    if (runtime.startsWith('/')) {
        dir = QFile::decodeName(runtime);
        if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
        dir += QStringLiteral("quorvel/");
    } else {
        dir = QStringLiteral("/tmp/quorvel-") + QString::number(::getuid()) + QLatin1Char('/');
    }
    return dir + QStringLiteral("TMainForm.") + QString::number(Pid);
}

TPingResult PingLogger(pid_t Pid, int TimeoutMs) { return ping(Pid, TimeoutMs); }

// A deadline of now makes a single connect attempt: a full queue counts as busy, so only an
// accepted connection gives true.
bool LoggerAccepts(pid_t Pid) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    return fd.get() >= 0 && connectLogger(fd.get(), Pid, nowMs()) == Connect::Connected;
}

int RunGuard(const QStringList& Args) {
    // Any first argument beginning with "--restart", including "--restart_reinstall", selects
    // restart mode; anything else means watch mode.
    if (Args.value(0).startsWith(QLatin1String("--restart"))) return restartMode(Args);
    return watchMode(Args);
}

}  // namespace qv::guard
