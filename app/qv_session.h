#pragma once
// TLoggerSession: one run of the logger, from the one-time start-up to the orderly close, with or
// without a window. The main window calls Start once it is on screen and Close when it closes; a
// program without windows calls the same two on its own event loop.
//
// Main thread only. Start and Close block while the input opens and closes and the settings and
// the archive index are written.

#include <QRect>
#include <QString>
#include <functional>
#include <optional>

#include "eventlog/qv_log.h"
#include "power/qv_nosleep.h"

class TdmMain;
class TLoggerSettings;
class TGuardLink;

// Where the main window was when it closed; stored with the settings.
struct TWindowPlacement {
    bool Maximized = false;
    QRect Geometry;  // the normal (not maximized) geometry
};

class TLoggerSession {
public:
    // Readies the controller for a run (TdmMain::Init). The settings, the controller, Log (the slot
    // of the process's event log that Start opens) and Guard (the process's guard link, which the
    // main window starts and ends) outlive the session; the slot's owner (the process object)
    // closes the log after the session.
    TLoggerSession(TLoggerSettings& Settings, TdmMain& Controller, std::optional<TQvLog>& Log, TGuardLink& Guard);
    ~TLoggerSession() = default;
    TLoggerSession(const TLoggerSession&) = delete;
    TLoggerSession& operator=(const TLoggerSession&) = delete;

    // The one-time start-up: the event log opened (showing in LogList, which may be null; not
    // owned; lines reported before it opened come first), the archive index, the audio chain,
    // automatic recording as the settings left it, an error line when silence alerts are on but
    // cannot be sent, and the prevent-sleep lock. A second call does nothing and returns false.
    bool Start(TLogListControl* LogList);
    // The orderly end: "Exit" logged, the automatic-recording switch stored, every checker
    // stopped, the recording finished, the input closed, the archive index and the settings saved
    // (with Placement when a window hands one over), the prevent-sleep lock released. Runs once;
    // later calls do nothing. An exception of the recorder or the input is rethrown after the
    // saves.
    void Close(const TWindowPlacement* Placement);

    // Called once, first thing when Close begins, before anything stops: how the outside (systemd)
    // learns that the logger is stopping, whichever program closes it. Empty removes it.
    void SetCloseNotice(std::function<void()> Notice) { closeNotice_ = std::move(Notice); }

    // Called at the end of Start (the audio chain built, the archive index read) and first thing
    // in Close after the close notice, before anything stops: what reads the running logger from
    // other threads (the web server) starts and ends there. WebChanged is what
    // WebSettingsChanged runs (the web server started again). Empty removes them.
    void SetRunHooks(std::function<void()> AfterStart, std::function<void()> BeforeClose,
                     std::function<void()> WebChanged = {}) {
        afterStart_ = std::move(AfterStart);
        beforeClose_ = std::move(BeforeClose);
        webChanged_ = std::move(WebChanged);
    }
    // The settings window has written new web access settings (web.ini): the running web server
    // takes them (the run hook stops and starts it again; its event-log line tells where it serves
    // now, or why not). Does nothing before Start or once Close began. Main thread.
    void WebSettingsChanged();

    bool Started() const { return started_; }
    bool Closed() const { return closed_; }
    // The source as the start-up found it (empty before Start).
    const QString& SourceDescription() const { return sourceDescription_; }
    TdmMain& Controller() const { return controller_; }
    // The settings of the run (the windows read and change them; Close saves them).
    TLoggerSettings& Settings() const { return settings_; }
    // The guard link: the main window starts the guard after the start-up and ends it as the
    // close's last step (qv_guard_link.h).
    TGuardLink& Guard() const { return guard_; }
    // Keeps the system awake (On) or lets it sleep again; the session's start follows the
    // setting PreventSleep, its close lets go. Main thread.
    void PreventSleep(bool On);
    const TSleepBlocker& SleepBlocker() const { return sleepBlocker_; }
    // The event log once Start has opened it, else null. A window that hands its list to Start
    // takes it back here before it goes (SetControl(nullptr)).
    TQvLog* Log() const { return eventLog_ ? &*eventLog_ : nullptr; }

private:
    TLoggerSettings& settings_;
    TdmMain& controller_;
    std::optional<TQvLog>& eventLog_;
    TGuardLink& guard_;
    QString sourceDescription_;
    bool started_ = false;
    bool closed_ = false;
    std::function<void()> closeNotice_;
    TSleepBlocker sleepBlocker_;
    std::function<void()> afterStart_;
    std::function<void()> beforeClose_;
    std::function<void()> webChanged_;
};
