#pragma once
// Stall watchdog of the sound-card input (PulseAudio, ALSA and JACK). A source can stop
// delivering without any error (a sink unloaded, a device unplugged, a sound server that ended,
// a suspended source), and since the capture callbacks
// drive the whole recording chain, that would silently stop the recording. The monitor notices
// missing callbacks, reports the stall, and the input is closed and re-opened on the main
// thread, every 10 s until it works again. RecMixer and the encoder on it stay in place, so the
// file in progress goes on once audio flows again.
//
// Wiring: InstallInputMonitor() registers start/stop/tick with the input layer, so that
// OpenInput starts the monitor (2000 ms), CloseInput stops it and every captured block
// refreshes LastInputTick. The recorder connects SetStallHooks (level word,
// ReportError), the start-up connects SetAppClosingFlag(&AppClosing).

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

#include "support/nq_thread.h"

// GetTickCount64 time of the last capture block; 0 = no block yet since the program started.
// A latest-value slot: the capture thread stores, the monitor loads, nobody waits.
extern std::atomic<std::uint64_t> LastInputTick;

// Watches LastInputTick; reports a stall once, starts a re-initialisation and ends itself.
class TInputMonitorThrd : public TNqThread {
public:
    // Created suspended; Start it. Not free-on-terminate: owned through InputMonitor.
    explicit TInputMonitorThrd(int Timeout);

protected:
    void Execute() override;

private:
    int FTimeout;  // ms without a block after which the input counts as stalled
};

// Waits FDelay ms, then runs ReinitInput on the main thread and waits for it. Free-on-terminate.
class TReinitThread : public TNqThread {
public:
    // Created suspended; Start it and forget it.
    explicit TReinitThread(int DelayMS);
    ~TReinitThread() override;

protected:
    void Execute() override;

private:
    int FDelay;
};

// The running monitor, or nullptr. Main thread only.
extern TInputMonitorThrd* InputMonitor;

// Main thread. Stops any monitor, then starts a new one. Does not block beyond StopInputMonitor.
void StartInputMonitor(int TimeoutMs);
// Main thread (never the monitor itself). Returns once the monitor no longer runs; blocks for
// at most one poll interval (300 ms).
void StopInputMonitor();
// Main thread. Closes and re-opens the input and adds SourceChan to RecMixer again; on an
// EAudioException logs the failure (the first of a run only) and schedules the next attempt. Does nothing once the
// application is closing. Blocks while the sound server answers.
void ReinitInput();
// Capture thread, per block: LastInputTick := now. No allocation, no lock.
void InputTick();

namespace qv::recording {

inline constexpr int kInputStallTimeoutMs = 2000;  // what OpenInput asks for
inline constexpr int kMonitorPollMs = 300;
inline constexpr int kReinitFirstDelayMs = 50;
inline constexpr int kReinitRetryDelayMs = 10000;
inline constexpr std::uint64_t kStallPushAheadMs = 60000;

// Main thread, input closed. Registers start/stop/tick with the input layer.
void InstallInputMonitor();

// What a stall does beyond the log: ResetLevel sets the recorder's level word to 0 under its
// lock; ReportError hands the text to the event log on the main thread. Called on the monitor
// thread, one after the other, never nested. Empty functions restore the defaults (no level
// reset; the event sink). ReopenInput opens the input again with the run's settings
// (OpenInput with them), on the main thread from ReinitInput; empty opens nothing. Any thread;
// takes effect for the next stall.
void SetStallHooks(std::function<void()> ResetLevel, std::function<void(const QString&)> ReportError,
                   std::function<void()> ReopenInput = {});

// The process's "application is closing" flag (AppClosing of the start-up). Until set, a flag
// of this module is used, which only SetAppClosing below changes. Main thread, once at start-up.
void SetAppClosingFlag(const std::atomic<bool>* Flag);
// Sets the module's own flag (used while no external flag is installed). Any thread.
void SetAppClosing(bool Closing);
bool AppClosingSet();  // any thread

// Tests may shorten the waits; 0 or less restores the default. Any thread, next use.
void SetReinitRetryDelay(int Ms);
// Clock of the monitor and of InputTick; nullptr restores GetTickCount64. Any thread.
void SetMonitorClock(std::uint64_t (*Now)());

// How many times ReinitInput has tried so far (a failure is logged only the first time in a
// row). Main thread.
int ReinitAttempts();

// Re-initialisation threads that have not finished yet. Any thread.
int PendingReinitThreads();
// Main thread: stops the monitor, terminates the pending re-initialisation threads (none of them
// acts afterwards) and waits up to TimeoutMs for them to end, running queued main-thread calls
// meanwhile. Returns whether none is left. For program end (after AppClosing is set) and tests.
bool CancelPendingReinit(int TimeoutMs);

}  // namespace qv::recording
