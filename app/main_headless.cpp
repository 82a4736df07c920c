// The logger without windows (`quorvel --headless`, the service) and the status command
// (`quorvel --status [--json]`). Loaded by the launcher (app/launcher.cpp) instead of the desktop
// part, so neither ever loads Qt Widgets: a server needs no display and no widget libraries.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <exception>

#include "app/dm_main.h"
#include "app/qv_crash.h"
#include "app/qv_init.h"
#include "app/qv_service.h"
#include "app/qv_session.h"
#include "app/qv_status.h"
#include "audio/engine.h"
#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "recording/qv_inputmonitor.h"
#include "recording/qv_recording.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"
#include "watchdog/qv_watchdog.h"

namespace {

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Nobody could answer a message box: its text becomes a log line and the first button the answer.
void installLogMessageBoxes() {
    SetMessageBoxHandler([](const QString& text, const QString& caption, int flags) -> int {
        const QString line = (caption.isEmpty() ? QStringLiteral("Quorvel") : caption) + QStringLiteral(": ") + text;
        // Before the event log exists (another logger holds the data folder) only the console
        // sees it; that log file is not ours.
        if (EventLog)
            qv::events::report(line);
        else
            TQvLog::WriteConsole(line);
        const int buttons = flags & 0x0F;
        return buttons == MB_YESNO ? IDYES : IDOK;
    });
}

int runHeadless(QCoreApplication& app) {
    if (!AcquireInstanceLock()) return 1;
    ResolveDefaultLoopback();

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
        qv::watchdog::TLoggerSocket socket([] { return GuardHealth.load(); }, {});
        if (!socket.Start())
            qv::events::report(QStringLiteral("The logger's local socket could not be opened: ") +
                               socket.ErrorString());
        TServiceLink service(session, [&socket](const QByteArray& Line) { socket.PublishStatus(Line); });
        auto closeSession = [&] {
            service.Stopping();
            try {
                session.Close(nullptr);
            } catch (...) {
                HandleUncaughtException(std::current_exception());
                rc = 1;
            }
        };
        InstallCloseSignals([&](int) {
            CloseWithoutConfirm.store(true);
            closeSession();
            app.quit();
        });
        QTimer::singleShot(0, &app, [&] {
            try {
                session.Start(nullptr);
            } catch (...) {
                HandleUncaughtException(std::current_exception());
            }
            service.Tick();  // READY=1 at once, not a second later
        });
        const int loop = QCoreApplication::exec();
        if (rc == 0) rc = loop;
        closeSession();
        qv::recording::SetStallHooks({}, {});
    }
    qv::audio::encodeWaitAll(2 * qv::audio::kDefaultEncoderGraceMs + 10000);
    delete dmMain;
    dmMain = nullptr;
    ReleaseInstanceLock();
    return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QuorvelMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (hasArgument(argc, argv, "--status")) {
        ProgramDir = ExecutableDir();
        ResolveDataDir();
        return RunStatusCommand(hasArgument(argc, argv, "--json"));
    }
    // A service's journal takes standard output line by line.
    TQvLog::SetConsole(stdout);
    qv::audio::setLogSink([](const std::string& s) { qv::events::report(QString::fromStdString(s)); });
    installLogMessageBoxes();
    InitSettingsModule();
    InstallDevIdxResolver();
    InstallStreamSource();
    InstallCrashHandlers();
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    const int rc = runHeadless(app);
    FinalizeSettingsModule();
    return rc;
}
