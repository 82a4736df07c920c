#pragma once
// Stall watchdog of the sound-card input (PulseAudio, ALSA and JACK). A source can stop
// delivering without any error (a sink unloaded, a device unplugged, a sound server that ended,
// a suspended source), and since the capture callbacks
// drive the whole recording chain, that would silently stop the recording. The monitor notices
// missing callbacks, reports the stall, and the input is closed and re-opened on the main
// thread, every 10 s until it works again. RecMixer and the encoder on it stay in place, so the
// file in progress goes on once audio flows again.
//
// Wiring: the watchdog is the input's watch (TCaptureInput's IInputWatch), owned beside the input
// by the recorder: the input's Open starts the monitor (2000 ms), its Close stops it and every
// captured block refreshes the watchdog's last tick. What a stall does beyond the log (the
// recorder's level word, its ReportError) and what follows a re-open (the recorder binding the
// new source) are constructor parameters, as is the process's "application is closing" flag.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "input/audio_input.h"
#include "support/nq_thread.h"

namespace qv::recording {

inline constexpr int kInputStallTimeoutMs = 2000;  // what the input's Open asks for
inline constexpr int kMonitorPollMs = 300;
inline constexpr int kReinitFirstDelayMs = 50;
inline constexpr int kReinitRetryDelayMs = 10000;
inline constexpr std::uint64_t kStallPushAheadMs = 60000;

// What a stall does beyond the log: ResetLevel sets the recorder's level word to 0; ReportError
// hands the text to the event log on the main thread (empty: the event sink). Both are called on
// the monitor thread, one after the other, never nested. Rebind follows a successful re-open on
// the main thread (the recorder binds its capture feed to the new source channel).
struct TStallHooks {
    std::function<void()> ResetLevel;
    std::function<void(const QString&)> ReportError;
    std::function<void()> Rebind;
};

class TInputWatchdog;

// Watches the watchdog's last tick; reports a stall once, starts a re-initialisation and ends
// itself.
class TInputMonitorThrd : public TNqThread {
public:
    // Created suspended; Start it. Not free-on-terminate: owned by its watchdog.
    TInputMonitorThrd(TInputWatchdog& Watchdog, int Timeout);

protected:
    void Execute() override;

private:
    TInputWatchdog& FWatchdog;
    int FTimeout;  // ms without a block after which the input counts as stalled
};

// Waits FDelay ms, then runs the watchdog's Reinit on the main thread and waits for it.
// Free-on-terminate; once terminated (by its watchdog's CancelPendingReinit) it no longer touches
// the watchdog.
class TReinitThread : public TNqThread {
public:
    // Created suspended; Start it and forget it.
    TReinitThread(TInputWatchdog& Watchdog, int DelayMS);
    ~TReinitThread() override;
    // The watchdog that scheduled this thread. Any thread.
    const TInputWatchdog* Watchdog() const { return &FWatchdog; }

protected:
    void Execute() override;

private:
    TInputWatchdog& FWatchdog;
    const std::atomic<bool>& FClosing;
    int FDelay;
};

// The watchdog of one input. Main thread except where noted.
class TInputWatchdog : public qv::input::IInputWatch {
public:
    // Input is re-opened on a stall; Closing is the process's "application is closing" flag (null:
    // a flag of this watchdog that only SetClosing changes). Input and Closing outlive the
    // watchdog; Input may be built after it (only a stall uses it).
    TInputWatchdog(TCaptureInput& Input, const std::atomic<bool>* Closing, TStallHooks Hooks);
    // Stops the monitor and cancels the pending re-initialisations (waits up to 15 s for them).
    ~TInputWatchdog();
    TInputWatchdog(const TInputWatchdog&) = delete;
    TInputWatchdog& operator=(const TInputWatchdog&) = delete;

    // IInputWatch. Start stops any monitor, then starts a new one. Stop returns once the monitor
    // no longer runs; blocks for at most one poll interval (300 ms); never on the monitor itself.
    // Tick: capture thread, per block: the last tick := now. No allocation, no lock.
    void Start(int TimeoutMs) override;
    void Stop() override;
    void Tick() noexcept override;

    // A monitor runs.
    bool Running() const { return monitor_ != nullptr; }
    // GetTickCount64 time of the last capture block; 0 = no block yet. A latest-value slot: the
    // capture thread stores, the monitor loads, nobody waits. Any thread.
    std::atomic<std::uint64_t>& LastTick() { return lastTick_; }

    // Closes and re-opens the input and adds SourceChan to RecMixer again, then Rebind; on an
    // EAudioException logs the failure (the first of a run only) and schedules the next attempt.
    // Does nothing once the application is closing. Blocks while the sound server answers.
    void Reinit();
    // Schedules a re-initialisation in DelayMs.
    void ScheduleReinit(int DelayMs);

    // The closing flag in use. Any thread.
    const std::atomic<bool>& ClosingFlag() const { return *closing_; }
    bool ClosingSet() const { return closing_->load(std::memory_order_acquire); }
    // Sets the watchdog's own flag (used when no flag was given). Any thread.
    void SetClosing(bool Closing) { ownClosing_.store(Closing, std::memory_order_release); }

    // Tests may shorten the waits; 0 or less restores the default. Any thread, next use.
    void SetReinitRetryDelay(int Ms) { retryDelayMs_.store(Ms > 0 ? Ms : kReinitRetryDelayMs); }
    // Clock of the monitor and of Tick; nullptr restores GetTickCount64. Any thread.
    void SetClock(std::uint64_t (*Now)());
    std::uint64_t Now() const;

    // How many times Reinit has tried so far (a failure is logged only the first time in a row).
    int ReinitAttempts() const { return reinitAttempts_; }
    // Re-initialisation threads of this watchdog that have not finished yet. Any thread.
    int PendingReinitThreads() const;
    // Stops the monitor, terminates the pending re-initialisation threads (none of them acts
    // afterwards) and waits up to TimeoutMs for them to end, running queued main-thread calls
    // meanwhile. Returns whether none is left. For program end (after the closing flag is set),
    // the destructor and tests.
    bool CancelPendingReinit(int TimeoutMs);

private:
    friend class TInputMonitorThrd;
    friend class TReinitThread;
    // On the monitor thread: the level reset and the report.
    void StallActions(const QString& Text);
    void StartReinitThread(int DelayMs);

    TCaptureInput& input_;
    std::atomic<bool> ownClosing_{false};
    const std::atomic<bool>* closing_;
    TStallHooks hooks_;
    std::atomic<std::uint64_t> lastTick_{0};
    std::atomic<std::uint64_t (*)()> now_;
    std::atomic<int> retryDelayMs_{kReinitRetryDelayMs};
    int reinitAttempts_ = 0;
    // Whether the current run of failures has been logged (once; then the next success). A new
    // stall (monitor thread) starts a new run.
    std::atomic<bool> failureLogged_{false};
    // The running monitor, or null. Main thread.
    std::unique_ptr<TInputMonitorThrd> monitor_;
};

}  // namespace qv::recording
