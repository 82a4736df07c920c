// quorvel: the logger program with its main window (the desktop module the launcher loads).
// Everything it does lives in the libraries; this is the start-up order and the end.
#include "app/dm_main.h"
#include "app/qv_crash.h"
#include "app/qv_init.h"
#include "app/qv_service.h"
#include "app/qv_session.h"
#include "audio/engine.h"
#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "recording/qv_inputmonitor.h"
#include "recording/qv_recording.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "ui/mainfrm.h"
#include "ui/qv_application.h"
#include "watchdog/qv_watchdog.h"

extern "C" __attribute__((visibility("default"))) int QuorvelMain(int argc, char** argv) {
    TQuorvelApplication app(argc, argv);
    // The event log's lines also go to standard error (a terminal, a user unit's journal).
    TQvLog::SetConsole(stderr);
    // The engine has no Qt: its lines join the others in the event sink, which holds them until
    // the event log exists.
    qv::audio::setLogSink([](const std::string& s) { qv::events::report(QString::fromStdString(s)); });
    InstallMessageBoxes();
    InitSettingsModule();
    InstallDevIdxResolver();
    InstallStreamSource();
    InstallCrashHandlers();
    if (!AcquireInstanceLock()) {
        // The logger that holds the data folder brings its window to the front.
        if (const auto pid = qv::watchdog::RunningInstancePid(DataDir)) qv::watchdog::RequestRestore(*pid, 1000);
        FinalizeSettingsModule();
        return 0;
    }
    ResolveDefaultLoopback();
    QApplication::setApplicationName(QStringLiteral("Quorvel"));

    // The stall watchdog of the sound-card input: started and stopped with the input, it re-opens
    // a source that stopped delivering; the current file goes on.
    qv::recording::InstallInputMonitor();
    qv::recording::SetAppClosingFlag(&AppClosing);

    int rc = 0;
    {
        dmMain = new TdmMain;
        // The stall watchdog clears the level and reports through the controller's recorder.
        qv::recording::TRecorder& recorder = dmMain->Rec();
        qv::recording::SetStallHooks([&recorder] { recorder.State().ResetLevel(); },
                                     [&recorder](const QString& s) { recorder.ReportError(s); });
        TLoggerSession session(*dmMain);
        TMainForm form(session);
        // The guard's ping and another copy's restore request reach the logger through its socket.
        qv::watchdog::TLoggerSocket socket([] { return GuardHealth.load(); }, [&form] { form.RestoreApp(); });
        if (!socket.Start())
            qv::events::report(QStringLiteral("The logger's local socket could not be opened: ") +
                               socket.ErrorString());
        // The status for `quorvel --status` and systemd's notifications.
        TServiceLink service(session, [&socket](const QByteArray& Line) { socket.PublishStatus(Line); });
        InstallCloseSignals([&form, &session](int) {
            // A station's server shuts the logger down this way: close in order, without asking.
            CloseWithoutConfirm.store(true);
            form.close();
            // A question still open (the first-run one) is a window of its own that would keep the
            // program running after the close: every event loop, its own too, ends now.
            if (session.Closed()) QApplication::quit();
        });
        form.show();
        rc = QApplication::exec();
        qv::recording::SetStallHooks({}, {});
    }
    // The last file is complete only when its encoder has read all its input and exited. One on
    // a stalled disk is given as long as the engine gives it (it is killed only after making no
    // progress for the grace time, twice).
    qv::audio::encodeWaitAll(2 * qv::audio::kDefaultEncoderGraceMs + 10000);
    delete dmMain;
    dmMain = nullptr;
    ReleaseInstanceLock();
    FinalizeSettingsModule();
    return rc;
}
