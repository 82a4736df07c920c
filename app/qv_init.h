#pragma once
// Start-up pieces of the logger process: the single-instance lock and the process-wide flags.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

struct TSystemSettings;

// 1 from process start; 0 after a fatal error. The watchdog link answers the guard with it.
extern std::atomic<int32_t> GuardHealth;

// The data folder's single-instance lock. Main thread.
class TInstanceLock {
public:
    TInstanceLock() = default;
    // Closes the lock file (the file stays on disk).
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // Takes DataDir/~tmp (DataDir: the data folder) with an exclusive lock that lives as long as this object, and
    // writes this process's id into it (decimal, then a line feed). False: another process works on the same data
    // folder ("Quorvel is already running." has been shown) and start-up must end. Any other failure runs on without a
    // lock.
    bool Acquire(const QString& DataDir);

private:
    int fd_ = -1;
};

// Main thread, once the application object exists: SIGTERM, SIGINT and SIGHUP call OnSignal on
// the main thread (through a pipe, so the handler itself only writes one byte).
void InstallCloseSignals(std::function<void(int Signal)> OnSignal);

// Main thread, at start: the system settings file shared by every instance (stream/system_settings.h,
// IniSystemSettings at its default path), read once. The process set-up keeps the values in the
// run's settings (TLoggerSettings::System), which hand the user agent to the stream source and the
// mail service URL and CA file to the mail channel; no library reads the file itself.
TSystemSettings ReadSystemSettings();
