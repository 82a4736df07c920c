// quorvel: the logger program with its main window (the desktop module the launcher loads).
// Everything it does lives in the libraries: the process object (app/qv_process.h) with the main
// window as its front end.
#include <QPointer>

#include "app/qv_init.h"
#include "app/qv_process.h"
#include "eventlog/qv_log.h"
#include "settings/qv_settings.h"
#include "ui/mainfrm.h"
#include "ui/qv_application.h"
#include "watchdog/qv_watchdog.h"

extern "C" __attribute__((visibility("default"))) int QuorvelMain(int argc, char** argv) {
    TQuorvelApplication app(argc, argv);
    // The event log's lines also go to standard error (a terminal, a user unit's journal).
    TQvLog::SetConsole(stderr);
    InstallMessageBoxes();
    TLoggerSetup setup;
    const std::unique_ptr<TLoggerProcess> process = TLoggerProcess::Create(setup.Settings());
    if (!process) {
        // The logger that holds the data folder brings its window to the front.
        if (const auto pid = qv::watchdog::RunningInstancePid(setup.Settings().DataDir()))
            qv::watchdog::RequestRestore(*pid, 1000);
        return 0;
    }
    TLoggerSession& session = process->Session();
    TMainForm form(session);
    // Another copy's restore request, for as long as the window lives.
    process->SetRestoreHandler([window = QPointer<TMainForm>(&form)] {
        if (window) window->RestoreApp();
    });
    InstallCloseSignals([&form, &session](int) {
        // A station's server shuts the logger down this way: close in order, without asking.
        form.CloseWithoutConfirm();
        // A question still open (the first-run one) is a window of its own that would keep the
        // program running after the close: every event loop, its own too, ends now.
        if (session.Closed()) QApplication::quit();
    });
    form.show();
    return QApplication::exec();
}
