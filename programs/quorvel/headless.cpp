// The logger without windows (`quorvel --headless`, the service), the status command
// (`quorvel --status [--json]`), the export of a range (`quorvel --export …`) and the password
// hash of a web user (`quorvel --web-password-hash NAME`). Loaded by the
// launcher (launcher.cpp) instead of the desktop part, so none of them ever loads Qt Widgets: a
// server needs no display and no widget libraries.
// The logger is the process object (app/qv_process.h); its front end here is the event loop,
// which starts the session once it turns and closes it on a signal or at its end.
#include <QCoreApplication>
#include <QTimer>
#include <cstring>
#include <exception>

#include "app/qv_crash.h"
#include "app/qv_init.h"
#include "app/qv_process.h"
#include "app/qv_status.h"
#include "app/qv_web_link.h"
#include "eventlog/qv_log.h"
#include "export/export_command.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

namespace {

bool hasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Nobody could answer a message box: its text becomes a log line and the first button the answer.
// Before the event log is open (and when another logger holds the data folder, whose log file is
// not ours) only the console sees it.
void installLogMessageBoxes(std::function<bool()> LogOpen) {
    SetMessageBoxHandler([LogOpen = std::move(LogOpen)](const QString& text, const QString& caption, int flags) -> int {
        const QString line = (caption.isEmpty() ? QStringLiteral("Quorvel") : caption) + QStringLiteral(": ") + text;
        if (LogOpen())
            qv::events::report(line);
        else
            TQvLog::WriteConsole(line);
        const int buttons = flags & 0x0F;
        return buttons == MB_YESNO ? IDYES : IDOK;
    });
}

int runHeadless(QCoreApplication& app, TLoggerProcess& process) {
    TLoggerSession& session = process.Session();
    int rc = 0;
    // The close tells systemd STOPPING=1 first (the session's close notice).
    auto closeSession = [&] {
        try {
            session.Close(nullptr);
        } catch (...) {
            HandleUncaughtException(std::current_exception());
            rc = 1;
        }
    };
    InstallCloseSignals([&](int) {
        closeSession();
        app.quit();
    });
    QTimer::singleShot(0, &app, [&] {
        try {
            session.Start(nullptr);
        } catch (...) {
            HandleUncaughtException(std::current_exception());
        }
        process.Service().Tick();  // READY=1 at once, not a second later
    });
    const int loop = QCoreApplication::exec();
    if (rc == 0) rc = loop;
    closeSession();
    return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int QuorvelMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (hasArgument(argc, argv, "--status"))
        return RunStatusCommand(ResolveFolders().DataDir, hasArgument(argc, argv, "--json"));
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--web-password-hash") == 0)
            return RunWebPasswordHashCommand(i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString());
    if (hasArgument(argc, argv, "--export")) {
        const TLoggerFolders folders = ResolveFolders();
        return qv::exporting::runExportCommand(QCoreApplication::arguments().mid(1), folders.ProgramDir,
                                               folders.DataDir);
    }
    // A service's journal takes standard output line by line.
    TQvLog::SetConsole(stdout);
    std::unique_ptr<TLoggerProcess> process;
    installLogMessageBoxes([&process] { return process && process->EventLogOpen(); });
    int rc = 1;
    {
        TLoggerSetup setup;
        process = TLoggerProcess::Create(setup.Settings());
        if (process) rc = runHeadless(app, *process);
        process.reset();
    }
    // The handler asked the process, which is gone: from here on only the console.
    installLogMessageBoxes([] { return false; });
    return rc;
}
