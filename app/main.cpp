// quorvel: the logger program. Everything it does lives in the libraries; this is the start-up
// order and the end.
#include "app/dm_main.h"
#include "app/qv_crash.h"
#include "app/qv_init.h"
#include "settings/qv_settings.h"
#include "ui/mainfrm.h"
#include "ui/qv_application.h"

int main(int argc, char** argv) {
    TQuorvelApplication app(argc, argv);
    InstallMessageBoxes();
    InitSettingsModule();
    InstallCrashHandlers();
    if (!AcquireInstanceLock()) return 0;
    QApplication::setApplicationName(QStringLiteral("Quorvel"));

    int rc = 0;
    {
        dmMain = new TdmMain;
        TMainForm form;
        InstallCloseSignals([&form](int) {
            // A station's server shuts the logger down this way: close in order, without asking.
            CloseWithoutConfirm.store(true);
            form.close();
        });
        form.show();
        rc = QApplication::exec();
    }
    delete dmMain;
    dmMain = nullptr;
    ReleaseInstanceLock();
    FinalizeSettingsModule();
    return rc;
}
