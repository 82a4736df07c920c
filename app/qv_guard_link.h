#pragma once
// The logger's side of the guard program (programs/guard/): starting it once per logger process,
// recognising a logger the guard started, and ending the guard at an orderly close.
//
// The guard is signalled only through a pidfd held since it was started here, or since it was
// recognised at start-up as the guard that started this logger (its executable is quorvel_guard
// or the update's copy quorvel_guard_c, and it started before this process). A process id from the
// command line that names anything else is recorded (TGuardLink::ProcessId) but never signalled.

#include <QString>
#include <QStringList>
#include <cstdint>

class TLoggerSettings;

inline constexpr char kWatchdogResumeMarker[] = "+?wdog_resume";
// In the data folder: what the guard could not do (a restart that failed), one line each,
// "yyyy-MM-dd hh:mm:ss <text>"; the guard writes it (programs/guard/guard_report.h), the next
// logger reads and removes it.
inline constexpr char kGuardReportFile[] = "guard_report.txt";
inline constexpr int kMaxGuardReportBytes = 16384;

// The guard this logger holds: the process object owns one (app/qv_process.h) and hands it to its
// session; the main window starts and ends the guard through the session (the desktop program
// only: the headless one starts no guard, a service has systemd). Main thread only; the crash path
// reads only GuardLinked below. Going, it closes its pidfd and signals nothing.
class TGuardLink {
public:
    TGuardLink() = default;
    ~TGuardLink();
    TGuardLink(const TGuardLink&) = delete;
    TGuardLink& operator=(const TGuardLink&) = delete;

    // Once, from the main window's start-up (WM_START_GUARD). Arguments: the command line without
    // the program name.
    //  - "+?wdog_resume <pid>": started by a guard; ProcessId := pid (0 when not a number),
    //    no second guard, whatever IsWatchdog says.
    //  - else, with IsWatchdog on: starts ProgramDir + "quorvel_guard" with this process's id,
    //    executable path and data folder (posix_spawn, current directory ProgramDir). A failure is
    //    the event-log line "Watchdog error: System Error.  Code: <n>. <text>"; the logger runs on
    //    without a guard.
    // The guard reaches the logger through its local socket alone. When no connection can be made
    // to it (it could not be opened), the watchdog is off, said in one event-log line: no guard is
    // started, and the guard that started this logger is ended.
    // Settings: IsWatchdog and the program and data folders.
    void Start(const QStringList& Arguments, const TLoggerSettings& Settings);

    // The last step of the orderly close. Kills the guard (SIGKILL) when one is held and collects
    // it; errors are ignored. ProcessId keeps its value.
    void Terminate();

    // Process id of the guard program: the one started here or named by the resume marker; 0
    // when none.
    int64_t ProcessId() const { return processId_; }

private:
    // The held guard's pidfd; -1 when none.
    int fd_ = -1;
    int64_t processId_ = 0;
};

// Main thread, once the event log exists. The lines of the guard's report file as event-log lines
// ("Watchdog error at <time>: <text>", control characters blanked, at most 20); the file (in the
// data folder DataDir) is removed. Empty when there is none.
QStringList TakeGuardReport(const QString& DataDir);

// Any thread, async-signal-safe. A guard is known to watch this logger: started here, or the one
// that started it. The crash handler parks a thread for a restart only then.
bool GuardLinked();
// Any thread. For a process watched by something that TGuardLink::Start does not know (the crash tests'
// parent plays the guard): the crash handler then acts as with a guard. Signals nothing.
void SetGuardLinked(bool Linked);
