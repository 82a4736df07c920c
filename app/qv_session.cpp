#include "qv_session.h"

#include <exception>

#include "alerts/qv_silencedet.h"
#include "dm_main.h"
#include "power/qv_nosleep.h"
#include "qv_guard_link.h"
#include "qv_init.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

TLoggerSession::TLoggerSession(TLoggerSettings& Settings, TdmMain& Controller, std::optional<TQvLog>& Log,
                               TGuardLink& Guard)
    : settings_(Settings), controller_(Controller), eventLog_(Log), guard_(Guard) {
    controller_.Init();
}

bool TLoggerSession::Start(TLogListControl* LogList) {
    if (started_) return false;
    started_ = true;
    // The event log first: reading the index reports damage to it.
    eventLog_.emplace(settings_.DataDir(), LogList);
    controller_.Start(*eventLog_);
    // What the guard could not do since the last run (a restart that failed).
    for (const QString& line : TakeGuardReport(settings_.DataDir())) qv::events::report(line);
    controller_.Recorder().InitInput();
    sourceDescription_ = controller_.Recorder().SourceDescription();
    TLoggerIni& ini = settings_.Ini();
    controller_.SetAutoRecord(ini.SchedulerEnabled);
    controller_.UpdateSilenceChecker();
    // Alerts that can never be sent would otherwise show only as one failure per silence, at the
    // moment a person should have been told. The word "Error" marks the line red.
    const QString alertProblem = qv::alerts::AlertSetupProblem(ini, settings_.System());
    if (!alertProblem.isEmpty())
        qv::events::report(QStringLiteral("Error: silence alerts are on but cannot be sent: %1.").arg(alertProblem));
    ini.FirstRun = false;
    PreventSleep(ini.PreventSleep);
    if (afterStart_) afterStart_();
    return true;
}

void TLoggerSession::WebSettingsChanged() {
    if (started_ && !closed_ && webChanged_) webChanged_();
}

void TLoggerSession::Close(const TWindowPlacement* Placement) {
    if (closed_) return;
    closed_ = true;
    if (closeNotice_) closeNotice_();
    if (beforeClose_) beforeClose_();
    qv::events::report(QStringLiteral("Exit"));
    TLoggerIni& ini = settings_.Ini();
    ini.SchedulerEnabled = controller_.AutoRecord();
    controller_.SetClosing(true);
    // The saves below happen even when the recorder or the input fails to stop: the settings
    // and the index must survive a bad close.
    std::exception_ptr failure;
    try {
        controller_.Shutdown();
        controller_.StopRecording();
        controller_.Recorder().CloseInput();
    } catch (...) {
        failure = std::current_exception();
    }
    controller_.Stop();
    if (Placement) {
        if (Placement->Maximized) {
            ini.State2 = 1;
        } else {
            ini.State2 = 0;
            ini.X = Placement->Geometry.x();
            ini.Y = Placement->Geometry.y();
            ini.W2 = Placement->Geometry.width();
            ini.H2 = Placement->Geometry.height();
        }
    }
    ini.Save(false);
    sleepBlocker_.Stop();
    if (failure) std::rethrow_exception(failure);
}

void TLoggerSession::PreventSleep(bool On) {
    if (On)
        sleepBlocker_.Start(1);
    else
        sleepBlocker_.Stop();
}
