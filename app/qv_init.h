#pragma once
// Start-up pieces of the logger process: the single-instance lock and the process-wide flags.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

// 1 from process start; 0 after a fatal error. The watchdog link answers the guard with it.
extern std::atomic<int32_t> GuardHealth;
// Process id of the running guard program, 0 when none.
extern std::atomic<int64_t> GuardProcessId;

// The data folder's single-instance lock. Main thread.
class TInstanceLock {
public:
    TInstanceLock() = default;
    // Closes the lock file (the file stays on disk).
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // Takes DataDir/~tmp with an exclusive lock that lives as long as this object, and writes this
    // process's id into it (decimal, then a line feed). False: another process works on the same
    // data folder ("Quorvel is already running." has been shown) and start-up must end. Any other
    // failure runs on without a lock.
    bool Acquire();

private:
    int fd_ = -1;
};

// Main thread, once the application object exists: SIGTERM, SIGINT and SIGHUP call OnSignal on
// the main thread (through a pipe, so the handler itself only writes one byte).
void InstallCloseSignals(std::function<void(int Signal)> OnSignal);

// Main thread, at start, before the chain is built: the Internet stream reader gets the setting
// SourceURL and LimitStreamRate and the default player settings (the controller starts it for
// its recorder's input, which the reader pulls and tells its positions), and the system settings
// file (stream/system_settings.h) gives the stream requests their user agent.
void InstallStreamSource();
