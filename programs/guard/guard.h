#pragma once
// quorvel_guard: watches a logger and restarts it when it hangs, vanishes or reports a fatal
// error (watch mode), or ends a logger and starts it again, optionally after running an
// installer (restart mode).
//
// Watch mode: quorvel_guard <logger pid> <logger executable> [<data folder>]. Every PeriodMs the
// guard asks the logger's socket (SocketPath) for its health, waiting at most TimeoutMs. A reply
// other than "HEALTH 1", or a logger that is gone (its pidfd says the process ended), restarts it
// at once; a logger that does not answer is restarted after more than FailureLimit unanswered
// pings in a row. A logger that lives while its socket is missing or refuses connections does not
// answer: only the pidfd tells "gone". The restart kills the old logger (SIGKILL: a hung main
// thread cannot close in order) and starts "<logger executable> +?wdog_resume <guard pid>", waits
// at most IdleWaitMs for its socket to accept a connection and then SettleMs before pinging it. A
// guard started with the id of a process that is not that logger ends without touching anything.
// A restart that fails ("Unable to restart Quorvel": the program cannot be started, or the new
// logger ends before its socket ever accepted) is tried again after the next period; the
// first failure of a series reaches a person (guard_report.h: standard error, a desktop
// notification, and the data folder's report file when the data folder was given).
//
// Restart mode: quorvel_guard --restart <pid> <logger executable>, or --restart_reinstall with the
// data folder as a fourth argument, or any other first argument beginning with "--restart". A
// logger that cannot be started is reported the same way.
//
// The guard is single-threaded and has no event loop; messages that would be error boxes go to
// stderr (it links no widgets).

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <cstdint>

namespace qv::guard {

// The defaults are the protocol's. Tests shorten them through the environment variable
// kTimingVariable: "name=ms" pairs separated by commas, names as below in lower case
// ("period=100,timeout=200,limit=3,idle=5000,settle=200,grace=300,exit=2000,pause=10,installer=5000").
struct TGuardTiming {
    int PeriodMs = 1500;
    int TimeoutMs = 1000;
    int FailureLimit = 20;
    int IdleWaitMs = 20000;
    int SettleMs = 20000;
    int GraceMs = 2000;
    int ExitWaitMs = 10000;
    int InstallerPauseMs = 100;
    int InstallerWaitMs = 360000;
};

inline constexpr char kTimingVariable[] = "QUORVEL_GUARD_TIMING";
inline constexpr char kResumeMarker[] = "+?wdog_resume";

// The defaults with what Text overrides; unknown names and bad numbers are ignored.
TGuardTiming ParseTiming(const QString& Text);
TGuardTiming TimingFromEnvironment();

// Where the logger with this pid serves its socket (the same rule as the logger's: the 0700
// folder $XDG_RUNTIME_DIR/quorvel/, else /tmp/quorvel-<uid>/).
QString SocketPath(pid_t Pid);

enum class TPingResult {
    Healthy,    // "HEALTH 1"
    Unhealthy,  // "HEALTH <n>" with n != 1: the logger wants a restart
    NoAnswer,   // connected, but no usable reply in time (a hung or stalled logger)
    Gone,       // no socket, connection refused (the watch loop asks the pidfd whether it ended)
};

// Blocks at most about TimeoutMs.
TPingResult PingLogger(pid_t Pid, int TimeoutMs);
// True when the logger's socket accepts a connection (the logger is ready for input).
bool LoggerAccepts(pid_t Pid);

// The program: chooses the mode from Args (without the program name) and returns the exit status.
int RunGuard(const QStringList& Args);

}  // namespace qv::guard
