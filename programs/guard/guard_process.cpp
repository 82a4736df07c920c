/*
 * Gives the guard process handles based on pidfds and a way to start programs without a shell.
 * ReadProcessInfo parses /proc/<pid>/stat and /proc/<pid>/exe. Adopt opens a pidfd for a number
 * from outside and only then checks that information with the caller's predicate, such as
 * IsLoggerProcess, while FromChild takes a pidfd straight away for a child just spawned. Ended,
 * WaitEnded, Kill and Reap then act through the held descriptor alone, so they keep reaching the
 * pinned process even after its number is reused.
 */
#include "guard_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qv::guard {

namespace {

int openPidfd(pid_t pid) {
    if (pid <= 0) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

QString readLink(const QByteArray& path) {
    char buffer[4096];
    // One byte is held back and the length comes from n, because readlink does not add a
    // terminator.
    const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return QFile::decodeName(QByteArray(buffer, static_cast<qsizetype>(n)));
}

}  // namespace

std::optional<TProcessInfo> ReadProcessInfo(pid_t Pid) {
    if (Pid <= 0) return std::nullopt;
    const QByteArray base = "/proc/" + QByteArray::number(Pid);
    QFile stat(QFile::decodeName(base + "/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may hold blanks and parentheses: fields count from the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // After the name: state is field 3, so starttime (field 22) is index 22 - 3.
    if (fields.size() <= 19) return std::nullopt;
    bool ok = false;
    TProcessInfo info;
    info.StartTicks = fields[19].toULongLong(&ok);
    if (!ok) return std::nullopt;
    info.Exe = readLink(base + "/exe");
    if (info.Exe.isEmpty()) return std::nullopt;  // a kernel thread, a zombie or another user's
    return info;
}

TProcessRef::~TProcessRef() { Reset(); }

TProcessRef::TProcessRef(TProcessRef&& Other) noexcept
    : fd_(std::exchange(Other.fd_, -1)), pid_(std::exchange(Other.pid_, 0)) {}

TProcessRef& TProcessRef::operator=(TProcessRef&& Other) noexcept {
    if (this != &Other) {
        // Any pidfd this object holds is closed before it takes over Other's; the self-check keeps
        // a self-move from closing its own descriptor.
        Reset();
        fd_ = std::exchange(Other.fd_, -1);
        pid_ = std::exchange(Other.pid_, 0);
    }
    return *this;
}

void TProcessRef::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = 0;
}

TProcessRef TProcessRef::FromChild(pid_t Pid) {
    TProcessRef r;
    r.fd_ = openPidfd(Pid);
    if (r.fd_ >= 0) {
        ::fcntl(r.fd_, F_SETFD, FD_CLOEXEC);
        r.pid_ = Pid;
    }
    return r;
}

TProcessRef TProcessRef::Adopt(pid_t Pid, const std::function<bool(const TProcessInfo&)>& Expected) {
    TProcessRef r = FromChild(Pid);
    if (!r.Valid()) return r;
    // The /proc read comes only after the pidfd is open: a number reused before the open is
    // checked as the stranger it now names, and Expected rejects it.
    const std::optional<TProcessInfo> info = ReadProcessInfo(Pid);
    // Still alive after the check: the /proc entry read was that of the process the pidfd holds.
    if (!info || !Expected(*info) || r.Ended()) r.Reset();
    return r;
}

bool TProcessRef::Ended() const { return WaitEnded(0); }

bool TProcessRef::WaitEnded(int Ms) const {
    // An invalid reference counts as ended, so Ended is true after Reset or after a refused pidfd.
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        // A pidfd polls readable once its process has ended; Ms 0 returns at once.
        n = ::poll(&p, 1, Ms);
    } while (n < 0 && errno == EINTR);
    // A timeout, and any error other than EINTR, both give false (not ended).
    return n > 0;
}

bool TProcessRef::Kill() const {
    if (fd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
}

QString TProcessRef::Reap() const {
    if (fd_ < 0) return {};
    siginfo_t info{};
    // P_PIDFD: only this process, and only when it is our child.
    if (::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return {};
    // si_pid 0 under WNOHANG means the child has not ended yet. For any other si_code (killed or
    // dumped), si_status holds the signal number.
    if (info.si_code == CLD_EXITED) return QStringLiteral("exit status %1").arg(info.si_status);
    return QStringLiteral("signal %1").arg(info.si_status);
}

bool IsLoggerProcess(const TProcessInfo& Info, const QString& LoggerExePath) {
    // canonicalFilePath is empty when the file no longer exists, so a removed logger program
    // matches no process. A running logger whose file was replaced shows " (deleted)" in Exe and
    // does not match either.
    const QString expected = QFileInfo(LoggerExePath).canonicalFilePath();
    if (expected.isEmpty() || Info.Exe != expected) return false;
    const std::optional<TProcessInfo> self = ReadProcessInfo(::getpid());
    // Equal start ticks pass, because a logger that spawned the guard within the same clock tick
    // shares its start time. If the guard cannot read its own /proc entry, the process is
    // rejected.
    return self && Info.StartTicks <= self->StartTicks;
}

TSpawnResult SpawnProgram(const QString& Program, const QStringList& Args, const QString& Cwd) {
    // strings owns the bytes that argv points into, so it must not change until posix_spawn
    // returns.
    std::vector<std::string> strings;
    strings.push_back(QFile::encodeName(Program).toStdString());
    for (const QString& a : Args) strings.push_back(a.toLocal8Bit().toStdString());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray dir = QFile::encodeName(Cwd);
    if (!Cwd.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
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

    TSpawnResult result;
    // argv[0] is used as the path with no PATH search. rc is the error number itself, because
    // posix_spawn returns it rather than setting errno; a missing program gives ENOENT (code 2).
    const int rc = ::posix_spawn(&result.Pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.Pid = -1;
        result.Error = rc;
    }
    return result;
}

QString SystemErrorText(int Code) {
    return QStringLiteral("System Error.  Code: %1.\n%2").arg(Code).arg(QString::fromLocal8Bit(std::strerror(Code)));
}

void ReapChildren() {
    int status = 0;
    // Loops until waitpid returns 0 (only live children are left) or -1 (no children at all).
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

}  // namespace qv::guard
