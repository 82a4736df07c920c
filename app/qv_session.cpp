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

TLoggerSession::TLoggerSession(TdmMain& Controller, std::optional<TQvLog>& Log, TGuardLink& Guard)
    : controller_(Controller), eventLog_(Log), guard_(Guard) {
    controller_.Init();
}

bool TLoggerSession::Start(TLogListControl* LogList) {
    if (started_) return false;
    started_ = true;
    // The event log first: reading the index reports damage to it.
    eventLog_.emplace(LogList);
    controller_.Start(*eventLog_);
    // What the guard could not do since the last run (a restart that failed).
    for (const QString& line : TakeGuardReport()) qv::events::report(line);
    controller_.Recorder().InitInput();
    sourceDescription_ = controller_.Recorder().SourceDescription();
    if (LoggerIni) {
        controller_.SetAutoRecord(LoggerIni->SchedulerEnabled);
        controller_.UpdateSilenceChecker();
        // Alerts that can never be sent would otherwise show only as one failure per silence, at
        // the moment a person should have been told. The word "Error" marks the line red.
        const QString alertProblem = qv::alerts::AlertSetupProblem(*LoggerIni);
        if (!alertProblem.isEmpty())
            qv::events::report(
                QStringLiteral("Error: silence alerts are on but cannot be sent: %1.").arg(alertProblem));
        LoggerIni->FirstRun = false;
        if (LoggerIni->PreventSleep) StartPreventSleep(1);
    }
    return true;
}

void TLoggerSession::Close(const TWindowPlacement* Placement) {
    if (closed_) return;
    closed_ = true;
    if (closeNotice_) closeNotice_();
    qv::events::report(QStringLiteral("Exit"));
    if (LoggerIni) LoggerIni->SchedulerEnabled = controller_.AutoRecord();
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
    if (LoggerIni) {
        if (Placement) {
            if (Placement->Maximized) {
                LoggerIni->State2 = 1;
            } else {
                LoggerIni->State2 = 0;
                LoggerIni->X = Placement->Geometry.x();
                LoggerIni->Y = Placement->Geometry.y();
                LoggerIni->W2 = Placement->Geometry.width();
                LoggerIni->H2 = Placement->Geometry.height();
            }
        }
        LoggerIni->Save(false);
    }
    StopPreventSleep();
    if (failure) std::rethrow_exception(failure);
}
