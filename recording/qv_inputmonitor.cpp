#include "qv_inputmonitor.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "audio/engine.h"
#include "input/audio_input.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

namespace {

using qv::recording::TReinitThread;

std::uint64_t DefaultNow() { return GetTickCount64(); }

// Pending re-initialisation threads of every watchdog. A thread leaves the set before it is
// freed, so Terminate on a member under the lock never touches a freed object. Never destroyed: a
// thread may still wake up while the process runs its exit handlers.
struct TReinitRegistry {
    std::mutex Lock;
    std::condition_variable Gone;
    std::set<TReinitThread*> Threads;
};
TReinitRegistry& Reinits() {
    static auto* r = new TReinitRegistry;
    return *r;
}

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

void ForgetReinitThread(TReinitThread* T) {
    TReinitRegistry& r = Reinits();
    {
        std::lock_guard<std::mutex> g(r.Lock);
        r.Threads.erase(T);
    }
    r.Gone.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace qv::recording {

TInputMonitorThrd::TInputMonitorThrd(TInputWatchdog& Watchdog, int Timeout)
    : TNqThread(true), FWatchdog(Watchdog), FTimeout(Timeout) {}

void TInputMonitorThrd::Execute() {
    NameThreadForDebugging(QStringLiteral("InputMonitorThrd"));
    while (!Terminated()) {
        const std::uint64_t t = FWatchdog.lastTick_.load(std::memory_order_relaxed);
        const std::uint64_t now = FWatchdog.Now();
        // Signed difference: a stamp in the future (pushed ahead after a stall) is no stall.
        if (t != 0 && static_cast<std::int64_t>(now - t) > FTimeout && !Terminated() && !FWatchdog.ClosingSet()) {
            FWatchdog.failureLogged_.store(false);
            // The stamp is pushed ahead before the report goes out, so whoever sees the report
            // (through the main thread's queue) also sees the stamp.
            FWatchdog.lastTick_.store(now + kStallPushAheadMs, std::memory_order_release);
            FWatchdog.StallActions(QStringLiteral("Input device stalled. Attempt to reinit device."));
            FWatchdog.StartReinitThread(kReinitFirstDelayMs);
            // The monitor started by the re-opened input takes over.
            Terminate();
        }
        SleepUnless(kMonitorPollMs, [this] { return Terminated(); });
    }
}

TReinitThread::TReinitThread(TInputWatchdog& Watchdog, int DelayMS)
    : TNqThread(true), FWatchdog(Watchdog), FClosing(Watchdog.ClosingFlag()), FDelay(DelayMS) {
    FreeOnTerminate = true;
    std::lock_guard<std::mutex> g(Reinits().Lock);
    Reinits().Threads.insert(this);
}

TReinitThread::~TReinitThread() { ForgetReinitThread(this); }

void TReinitThread::Execute() {
    NameThreadForDebugging(QStringLiteral("ReinitThread"));
    const auto closing = [this] { return FClosing.load(std::memory_order_acquire); };
    SleepUnless(FDelay, [this, &closing] { return Terminated() || closing(); });
    std::exception_ptr failure;
    if (!Terminated() && !closing() && QCoreApplication::instance() != nullptr && !QCoreApplication::closingDown()) {
        RunInMainThread([this, &failure] {
            // Terminated by CancelPendingReinit while this call was queued: the watchdog may be gone.
            if (Terminated()) return;
            try {
                FWatchdog.Reinit();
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

TInputWatchdog::TInputWatchdog(TCaptureInput& Input, const std::atomic<bool>* Closing, TStallHooks Hooks)
    : input_(Input),
      closing_(Closing != nullptr ? Closing : &ownClosing_),
      hooks_(std::move(Hooks)),
      now_(&DefaultNow) {}

TInputWatchdog::~TInputWatchdog() { CancelPendingReinit(15000); }

void TInputWatchdog::Start(int TimeoutMs) {
    Stop();
    monitor_ = std::make_unique<TInputMonitorThrd>(*this, TimeoutMs);
    monitor_->Start();
}

void TInputWatchdog::Stop() {
    if (!monitor_) return;
    std::unique_ptr<TInputMonitorThrd> m = std::move(monitor_);
    m->Terminate();
    m->WaitFor();
}

void TInputWatchdog::Tick() noexcept { lastTick_.store(Now(), std::memory_order_relaxed); }

void TInputWatchdog::SetClock(std::uint64_t (*NowProc)()) { now_.store(NowProc != nullptr ? NowProc : &DefaultNow); }

std::uint64_t TInputWatchdog::Now() const { return now_.load(std::memory_order_acquire)(); }

void TInputWatchdog::StallActions(const QString& Text) {
    // The level word first, so meters and the silence alarm see silence at once.
    if (hooks_.ResetLevel) hooks_.ResetLevel();
    if (hooks_.ReportError)
        hooks_.ReportError(Text);
    else
        qv::events::report(Text);
}

void TInputWatchdog::StartReinitThread(int DelayMs) {
    auto* t = new TReinitThread(*this, DelayMs);
    // Held across Start: the thread cannot end (and free itself) before Start has finished
    // storing its handle, because it takes this lock on its way out.
    std::lock_guard<std::mutex> g(Reinits().Lock);
    t->Start();
}

void TInputWatchdog::ScheduleReinit(int DelayMs) { StartReinitThread(DelayMs); }

void TInputWatchdog::Reinit() {
    if (ClosingSet()) return;
    ++reinitAttempts_;
    try {
        input_.Close(true);
        input_.Open();
        qv::audio::mixerAddChannel(input_.RecMixer.load(), input_.SourceChan.load(),
                                   qv::audio::kMixerChanDownmix | qv::audio::kMixerChanLimit);
        CheckBass(201);
        if (hooks_.Rebind) hooks_.Rebind();
        failureLogged_.store(false);
        qv::events::report(QStringLiteral("Input restarted successfully."));
    } catch (const EAudioException& e) {
        // A device that stays away is tried every 10 s, for hours: the log says so once.
        if (!failureLogged_.exchange(true))
            qv::events::report(
                QStringLiteral("Failed to reinit device (%1), trying again in 10 seconds.").arg(e.Message()));
        StartReinitThread(retryDelayMs_.load());
    }
}

int TInputWatchdog::PendingReinitThreads() const {
    std::lock_guard<std::mutex> g(Reinits().Lock);
    int n = 0;
    for (const TReinitThread* t : Reinits().Threads) n += t->Watchdog() == this ? 1 : 0;
    return n;
}

bool TInputWatchdog::CancelPendingReinit(int TimeoutMs) {
    // A monitor left running could report a stall meanwhile and start a new attempt.
    Stop();
    TReinitRegistry& r = Reinits();
    {
        std::lock_guard<std::mutex> g(r.Lock);
        for (TReinitThread* t : r.Threads)
            if (t->Watchdog() == this) t->Terminate();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // Checked first: without a pending thread (the usual case, and the destructor's) no queued
        // call of anyone else runs here.
        if (PendingReinitThreads() == 0) return true;
        // A thread may be waiting for this thread to run its (now empty) synchronised call.
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
        if (PendingReinitThreads() == 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock<std::mutex> g(r.Lock);
        r.Gone.wait_for(g, std::chrono::milliseconds(10));
    }
}

}  // namespace qv::recording
