#include "qv_inputmonitor.h"

#include <QCoreApplication>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "audio/engine.h"
#include "input/audio_input.h"
#include "qv_recording.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

std::atomic<std::uint64_t> LastInputTick{0};
TInputMonitorThrd* InputMonitor = nullptr;

namespace {

std::atomic<bool> gOwnClosing{false};
std::atomic<const std::atomic<bool>*> gClosingFlag{&gOwnClosing};
std::atomic<int> gRetryDelayMs{qv::recording::kReinitRetryDelayMs};
// Main thread: attempts of ReinitInput so far, and whether the current run of failures has been
// logged (it is, once; then the next success).
int gReinitAttempts = 0;
std::atomic<bool> gReinitFailureLogged{false};  // a new stall (monitor thread) starts a new run

std::uint64_t DefaultNow() { return GetTickCount64(); }
std::atomic<std::uint64_t (*)()> gNow{&DefaultNow};

std::mutex gHooksLock;
std::function<void()> gResetLevel;
std::function<void(const QString&)> gReportError;
std::function<void()> gReopenInput;

// Pending re-initialisation threads. A thread leaves the set before it is freed, so Terminate
// on a member under the lock never touches a freed object. Never destroyed: a thread may still
// wake up while the process runs its exit handlers.
struct TReinitRegistry {
    std::mutex Lock;
    std::condition_variable Gone;
    std::set<TReinitThread*> Threads;
};
TReinitRegistry& Reinits() {
    static auto* r = new TReinitRegistry;
    return *r;
}

std::uint64_t Now() { return gNow.load(std::memory_order_acquire)(); }

// Sleeps Ms in slices of at most one monitor period, so that Terminate (and program end) never
// waits longer than that. Longer slices would delay a stop; shorter ones cost a wake-up each
// (20 ms slices made the idle monitor one of the logger's busiest threads).
template <typename Stop>
void SleepUnless(int Ms, Stop stop) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + milliseconds(Ms);
    while (!stop()) {
        const auto left = until - steady_clock::now();
        if (left <= milliseconds::zero()) return;
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(left, milliseconds(qv::recording::kMonitorPollMs)));
    }
}

void StallActions(const QString& Text) {
    std::function<void()> reset;
    std::function<void(const QString&)> report;
    {
        std::lock_guard<std::mutex> g(gHooksLock);
        reset = gResetLevel;
        report = gReportError;
    }
    // The level word first, so meters and the silence alarm see silence at once.
    if (reset) reset();
    if (report)
        report(Text);
    else
        qv::events::report(Text);
}

void ForgetReinitThread(TReinitThread* T) {
    TReinitRegistry& r = Reinits();
    {
        std::lock_guard<std::mutex> g(r.Lock);
        r.Threads.erase(T);
    }
    r.Gone.notify_all();
}

void StartReinitThread(int DelayMs) {
    auto* t = new TReinitThread(DelayMs);
    // Held across Start: the thread cannot end (and free itself) before Start has finished
    // storing its handle, because it takes this lock on its way out.
    std::lock_guard<std::mutex> g(Reinits().Lock);
    t->Start();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TInputMonitorThrd::TInputMonitorThrd(int Timeout) : TNqThread(true), FTimeout(Timeout) {}

void TInputMonitorThrd::Execute() {
    NameThreadForDebugging(QStringLiteral("InputMonitorThrd"));
    while (!Terminated()) {
        const std::uint64_t t = LastInputTick.load(std::memory_order_relaxed);
        const std::uint64_t now = Now();
        // Signed difference: a stamp in the future (pushed ahead after a stall) is no stall.
        if (t != 0 && static_cast<std::int64_t>(now - t) > FTimeout && !Terminated() &&
            !qv::recording::AppClosingSet()) {
            gReinitFailureLogged.store(false);
            // The stamp is pushed ahead before the report goes out, so whoever sees the report
            // (through the main thread's queue) also sees the stamp.
            LastInputTick.store(now + qv::recording::kStallPushAheadMs, std::memory_order_release);
            StallActions(QStringLiteral("Input device stalled. Attempt to reinit device."));
            StartReinitThread(qv::recording::kReinitFirstDelayMs);
            // The monitor started by the re-opened input takes over.
            Terminate();
        }
        SleepUnless(qv::recording::kMonitorPollMs, [this] { return Terminated(); });
    }
}

TReinitThread::TReinitThread(int DelayMS) : TNqThread(true), FDelay(DelayMS) {
    FreeOnTerminate = true;
    std::lock_guard<std::mutex> g(Reinits().Lock);
    Reinits().Threads.insert(this);
}

TReinitThread::~TReinitThread() { ForgetReinitThread(this); }

void TReinitThread::Execute() {
    NameThreadForDebugging(QStringLiteral("ReinitThread"));
    SleepUnless(FDelay, [this] { return Terminated() || qv::recording::AppClosingSet(); });
    std::exception_ptr failure;
    if (!Terminated() && !qv::recording::AppClosingSet() && QCoreApplication::instance() != nullptr &&
        !QCoreApplication::closingDown()) {
        RunInMainThread([this, &failure] {
            // Terminated by CancelPendingReinit while this call was queued.
            if (Terminated()) return;
            try {
                ReinitInput();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    }
    ForgetReinitThread(this);
    // Anything but an audio failure is a fault: raised again here, it ends this thread and goes
    // to the thread exception hook; no further attempt is made.
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------

void StartInputMonitor(int TimeoutMs) {
    StopInputMonitor();
    InputMonitor = new TInputMonitorThrd(TimeoutMs);
    InputMonitor->Start();
}

void StopInputMonitor() {
    if (InputMonitor == nullptr) return;
    TInputMonitorThrd* m = InputMonitor;
    InputMonitor = nullptr;
    m->Terminate();
    m->WaitFor();
    delete m;
}

void ReinitInput() {
    if (qv::recording::AppClosingSet()) return;
    ++gReinitAttempts;
    try {
        CloseInput(true);
        std::function<void()> reopen;
        {
            std::lock_guard<std::mutex> g(gHooksLock);
            reopen = gReopenInput;
        }
        if (reopen) reopen();
        qv::audio::mixerAddChannel(RecMixer.load(), SourceChan.load(),
                                   qv::audio::kMixerChanDownmix | qv::audio::kMixerChanLimit);
        CheckBass(201);
        qv::recording::TRecorder::rebindCapture();
        gReinitFailureLogged.store(false);
        qv::events::report(QStringLiteral("Input restarted successfully."));
    } catch (const EAudioException& e) {
        // A device that stays away is tried every 10 s, for hours: the log says so once.
        if (!gReinitFailureLogged.exchange(true))
            qv::events::report(
                QStringLiteral("Failed to reinit device (%1), trying again in 10 seconds.").arg(e.Message()));
        StartReinitThread(gRetryDelayMs.load());
    }
}

void InputTick() { LastInputTick.store(Now(), std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------

namespace qv::recording {

void InstallInputMonitor() {
    TInputMonitorHooks hooks;
    hooks.Start = &StartInputMonitor;
    hooks.Stop = &StopInputMonitor;
    hooks.Tick = &InputTick;
    SetInputMonitorHooks(hooks);
}

void SetStallHooks(std::function<void()> ResetLevel, std::function<void(const QString&)> ReportError,
                   std::function<void()> ReopenInput) {
    std::lock_guard<std::mutex> g(gHooksLock);
    gResetLevel = std::move(ResetLevel);
    gReportError = std::move(ReportError);
    gReopenInput = std::move(ReopenInput);
}

void SetAppClosingFlag(const std::atomic<bool>* Flag) {
    gClosingFlag.store(Flag != nullptr ? Flag : &gOwnClosing, std::memory_order_release);
}

void SetAppClosing(bool Closing) { gOwnClosing.store(Closing, std::memory_order_release); }

bool AppClosingSet() { return gClosingFlag.load(std::memory_order_acquire)->load(std::memory_order_acquire); }

void SetReinitRetryDelay(int Ms) { gRetryDelayMs.store(Ms > 0 ? Ms : kReinitRetryDelayMs); }

void SetMonitorClock(std::uint64_t (*NowProc)()) { gNow.store(NowProc != nullptr ? NowProc : &DefaultNow); }

int ReinitAttempts() { return gReinitAttempts; }

int PendingReinitThreads() {
    std::lock_guard<std::mutex> g(Reinits().Lock);
    return static_cast<int>(Reinits().Threads.size());
}

bool CancelPendingReinit(int TimeoutMs) {
    // A monitor left running could report a stall meanwhile and start a new attempt.
    StopInputMonitor();
    TReinitRegistry& r = Reinits();
    {
        std::lock_guard<std::mutex> g(r.Lock);
        for (TReinitThread* t : r.Threads) t->Terminate();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // A thread may be waiting for this thread to run its (now empty) synchronised call.
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
        std::unique_lock<std::mutex> g(r.Lock);
        if (r.Threads.empty()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        r.Gone.wait_for(g, std::chrono::milliseconds(10));
    }
}

}  // namespace qv::recording
