#pragma once
// Crash reports and the fatal-error hook.
//
// Uncaught exceptions (any thread, and exceptions reaching the event loop) and fatal signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write bugreport_yyyymmdd-hhnnss.txt in the data folder with the
// exception class, its message, the thread and a backtrace. OnFatalException decides whether the
// guard restarts the process: for the fatal classes with the watchdog on, GuardHealth drops to 0
// once the event log has stored the lines that say so.

#include <QString>
#include <cstdint>
#include <exception>

class TLoggerSettings;

struct TExceptionInfo {
    QString ClassName;
    QString Message;
};

// The class name the fatal-error hook sees for an exception (EOutOfMemory for std::bad_alloc,
// EAccessViolation for invalid memory access, else the exception's own type name).
TExceptionInfo DescribeException(std::exception_ptr E);

// Any thread. Handled is set when the process is to be restarted by the guard; the two event-log
// lines are handed to the main thread.
void OnFatalException(const TExceptionInfo& E, bool& Handled);
// Any thread; every error is swallowed. Report is the full text (class, message, thread, trace).
void SaveBugReport(const TExceptionInfo& E, const QString& Report);
// The full report text for an exception raised on the calling thread.
QString BuildBugReport(const TExceptionInfo& E);

// What happens after an exception nobody caught (see the .cpp): report, fatal hook, then either
// the thread parks (watchdog restart pending), the program shows the error, or it ends.
// Returns true when the caller may continue (event loop), false when the thread must stop.
bool HandleUncaughtException(std::exception_ptr E);

// Main thread, once at start: terminate handler, signal handlers, and the hook for exceptions
// that escape worker threads. The reports go to Settings' data folder; the fatal hook reads its
// IsWatchdog until ForgetCrashSettings.
void InstallCrashHandlers(const TLoggerSettings& Settings);
// The health the guard is answered (any thread, the socket's): GuardHealth, or 0 when a fatal
// error on a worker thread was not reported by the main thread within a few seconds (a main
// thread that is stuck as well).
int32_t GuardHealthNow();

// Main thread, before Settings go: the fatal hook acts as with the watchdog off from now on.
void ForgetCrashSettings();
