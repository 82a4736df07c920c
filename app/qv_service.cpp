/*
 * Drives a main-thread QTimer whose Tick publishes the session's status line once the session has
 * started, after the optional Complete hook has filled in more fields. Tick also sends READY=1
 * once and WATCHDOG=1 on every tick while a watchdog is on. The session's close notice calls
 * Stopping, which halts the timer and sends STOPPING=1 once; the destructor clears that notice.
 */
#include "qv_service.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

#include "dm_main.h"
#include "qv_session.h"
#include "qv_status.h"
#include "settings/qv_settings.h"

TServiceLink::TServiceLink(TLoggerSession& Session, std::function<void(const QByteArray&)> Publish,
                           std::function<void(TLoggerStatus&)> Complete, QObject* Parent)
    : QObject(Parent), session_(Session), publish_(std::move(Publish)), complete_(std::move(Complete)) {
    uint64_t usec = 0;
    // Zero: no watchdog asked for (or not for this process); the status is still published.
    watchdog_ = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    int interval = 1000;
    // Half the watchdog period in milliseconds, held between 50 and 1000: a 10 s period
    // (10,000,000 µs) gives 5000, clamped to 1000; a 600 ms period gives 300.
    if (watchdog_) interval = static_cast<int>(std::clamp<uint64_t>(usec / 2000, 50, 1000));
    timer_.setInterval(interval);
    connect(&timer_, &QTimer::timeout, this, &TServiceLink::Tick);
    timer_.start();
    session_.SetCloseNotice([this] { Stopping(); });
}

TServiceLink::~TServiceLink() { session_.SetCloseNotice({}); }

void TServiceLink::Tick() {
    // After Stopping no status line, READY or WATCHDOG goes out.
    if (stopping_) return;
    if (publish_ && session_.Started()) {
        TLoggerStatus status = CollectStatus(session_.Controller(), session_.Settings().Ini());
        if (complete_) complete_(status);
        publish_(StatusToJson(status));
    }
    if (!ready_ && session_.Started()) {
        ready_ = true;
        sd_notify(0, "READY=1\nSTATUS=Logger running");
    }
    if (watchdog_) sd_notify(0, "WATCHDOG=1");
}

void TServiceLink::Stopping() {
    if (stopping_) return;
    stopping_ = true;
    timer_.stop();
    sd_notify(0, "STOPPING=1");
}
