#pragma once
// The guard's own process routines: starting a program without a shell, and holding on to a
// process so that it is signalled only while it is the very process that was meant.
//
// Process ids are reused. A number read from a command line may belong to another program by the
// time it is signalled, and a process that was started long ago may be gone with its id given to a
// stranger. A TProcessRef therefore holds a pidfd: opened from the child of our own spawn, or
// opened for a number from outside and then checked through /proc (executable, start time) while
// the pidfd already pins the process. Every signal goes through the pidfd, never through the
// number, so it can only reach the process that passed the check.
//
// Any thread; nothing here keeps global state.

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

namespace qv::guard {

// What /proc says about a running process.
struct TProcessInfo {
    QString Exe;              // target of /proc/<pid>/exe; " (deleted)" when the file was replaced
    uint64_t StartTicks = 0;  // start time after boot in clock ticks (field 22 of /proc/<pid>/stat)
};

// Nothing when the process does not exist or cannot be inspected (another user's).
std::optional<TProcessInfo> ReadProcessInfo(pid_t Pid);

// Owns one pidfd. Move-only.
class TProcessRef {
public:
    TProcessRef() = default;
    ~TProcessRef();
    TProcessRef(TProcessRef&& Other) noexcept;
    TProcessRef& operator=(TProcessRef&& Other) noexcept;
    TProcessRef(const TProcessRef&) = delete;
    TProcessRef& operator=(const TProcessRef&) = delete;

    // The child just started by our own spawn (it cannot have been reaped yet: nothing waits for
    // it before this call). Invalid when the kernel refuses a pidfd.
    static TProcessRef FromChild(pid_t Pid);
    // A process known only by its number: valid when it exists and Expected accepts what /proc
    // says about it. The check runs after the pidfd is open, and the pidfd must still be alive
    // afterwards, so the information checked is that of the process the pidfd holds.
    static TProcessRef Adopt(pid_t Pid, const std::function<bool(const TProcessInfo&)>& Expected);

    bool Valid() const { return fd_ >= 0; }
    pid_t Pid() const { return pid_; }
    // The process has ended (or the reference is invalid).
    bool Ended() const;
    // Blocks at most Ms for the process to end; true when it has ended.
    bool WaitEnded(int Ms) const;
    // SIGKILL through the pidfd; false when invalid or the signal could not be sent.
    bool Kill() const;
    // Collects our own child's exit status after it ended (no zombie stays behind); does nothing
    // for a process that is not our child. The result says how it ended: "exit status <n>" or
    // "signal <n>"; empty when nothing was collected.
    QString Reap() const;
    void Reset();

private:
    int fd_ = -1;
    pid_t pid_ = 0;
};

// The check the guard makes of a logger it did not start itself: its executable is LoggerExePath
// (both resolved) and it started no later than this process (the logger starts the guard).
bool IsLoggerProcess(const TProcessInfo& Info, const QString& LoggerExePath);

struct TSpawnResult {
    pid_t Pid = -1;
    int Error = 0;  // errno of the failed start; 0 on success
};

// Starts Program with Args (argv[0] is Program) through posix_spawn: no shell, this process's
// environment, Cwd as the current directory when not empty, default signal dispositions and an
// empty signal mask, every descriptor but 0-2 closed.
TSpawnResult SpawnProgram(const QString& Program, const QStringList& Args, const QString& Cwd = {});

// "System Error.  Code: <code>.\n<strerror text>" on one line per part.
QString SystemErrorText(int Code);

// Collects every ended child without blocking.
void ReapChildren();

}  // namespace qv::guard
