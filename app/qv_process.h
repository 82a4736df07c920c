#pragma once
// The logger process: what both programs (the desktop one and the headless one) are made of. They
// differ only in the front end they attach: the main window, or the service loop that starts and
// closes the session itself.
//
//   TLoggerSetup    the set-up every run needs before it may touch the data folder: the engine's
//                   log lines routed to the event sink, the settings (TLoggerSettings: folders,
//                   logger.xml, language, the system settings file) read and owned here, the
//                   crash handlers.
//   TLoggerProcess  what a run owns once it holds the data folder, built in the order it starts
//                   and torn down in reverse: the archive index, the controller (and its
//                   recorder, both handed the archive), the event log, the session, the web
//                   pages' server (started by the session's start, stopped first by its close),
//                   the local socket and the service link.
//
// Main thread only. A program makes one TLoggerSetup, then one TLoggerProcess (Create), then its
// front end, and lets them go in reverse.

#include <QByteArray>
#include <functional>
#include <memory>
#include <optional>

#include "archive/qv_archive.h"
#include "dm_main.h"
#include "eventlog/qv_log.h"
#include "qv_guard_link.h"
#include "qv_init.h"
#include "qv_service.h"
#include "qv_session.h"
#include "qv_web_link.h"
#include "settings/qv_settings.h"
#include "watchdog/qv_watchdog.h"

class TLoggerSetup {
public:
    // Once the application object exists and the console stream and the message boxes of the
    // front end are set.
    TLoggerSetup();
    // The crash handlers forget the settings, which go last.
    ~TLoggerSetup();
    TLoggerSetup(const TLoggerSetup&) = delete;
    TLoggerSetup& operator=(const TLoggerSetup&) = delete;

    // The settings of the run; they outlive the process object and everything it hands them to.
    TLoggerSettings& Settings() { return *settings_; }

private:
    std::unique_ptr<TLoggerSettings> settings_;
};

class TLoggerProcess {
public:
    // Takes the data folder's instance lock; null when another logger holds it ("Quorvel is
    // already running." has been shown; the front end decides what follows). Then, in this order:
    // the default loop-back resolved, the controller (with its recorder, input and stall watchdog), the session
    // (its event log is opened by the session's start), the web link (started by the session's
    // start, stopped first by its close), the local socket started (a failure is an event-log
    // line) and the service link; the recorder's end-of-encoder request goes to the
    // controller. Every part gets Settings (the TLoggerSetup's, which outlive the process object).
    static std::unique_ptr<TLoggerProcess> Create(TLoggerSettings& Settings);
    // In reverse: the end-of-encoder request removed, the service link, the web link, the socket, the session,
    // the event log (its writer writes what is queued, at most 10 s); then every encoder is given
    // the time to finish its file, the controller goes and the instance lock is released; the
    // guard link (its pidfd closed, nothing signalled) and the archive index (memory only) go
    // last. The session must have been closed by the front end.
    ~TLoggerProcess();
    TLoggerProcess(const TLoggerProcess&) = delete;
    TLoggerProcess& operator=(const TLoggerProcess&) = delete;

    TdmMain& Controller() { return *controller_; }
    TLoggerSession& Session() { return *session_; }
    TServiceLink& Service() { return *service_; }
    TLoggerWeb& Web() { return *web_; }
    // The event log: open from the session's start until this object goes.
    bool EventLogOpen() const { return eventLog_.has_value(); }

    // What a restore request on the local socket (another copy started, `RequestRestore`) does:
    // the desktop program brings its window to the front. Empty (the default) does nothing.
    void SetRestoreHandler(std::function<void()> Restore) { restore_ = std::move(Restore); }

private:
    TLoggerProcess(TLoggerSettings& Settings, std::unique_ptr<TInstanceLock> Lock);

    // In the order they start. The settings are the TLoggerSetup's. The archive index is read by
    // the controller at the session's start and outlives the controller and its recorder, which
    // write it. The recorder, its input and the input's stall watchdog are the controller's
    // (TdmMain), as is the "application is closing" flag the session's close sets.
    TLoggerSettings& settings_;
    std::unique_ptr<TInstanceLock> lock_;
    qv::archive::TArchive archive_;
    std::unique_ptr<TdmMain> controller_;
    std::optional<TQvLog> eventLog_;
    // The guard the main window starts and ends through the session (the desktop program).
    TGuardLink guard_;
    std::unique_ptr<TLoggerSession> session_;
    // The web server: the session starts it after its start and stops it before its close.
    std::unique_ptr<TLoggerWeb> web_;
    std::unique_ptr<qv::watchdog::TLoggerSocket> socket_;
    std::unique_ptr<TServiceLink> service_;
    std::function<void()> restore_;
};
