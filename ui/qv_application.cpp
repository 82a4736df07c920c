/*
 * Defines the application object and the program's message boxes. notify wraps every event
 * delivery so that an exception escaping a handler goes to HandleUncaughtException instead of
 * unwinding through Qt. InstallMessageBoxes registers a handler through SetMessageBoxHandler that
 * maps the MB_ flag word onto a QMessageBox, or onto a line on stderr when no screen is available.
 */
#include "qv_application.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <cstdio>

#include "app/qv_crash.h"
#include "support/nq_utils.h"

TQuorvelApplication::TQuorvelApplication(int& argc, char** argv) : QApplication(argc, argv) {}

// catch (...) takes exceptions of every type. After they are handed on, false is returned, as for
// an event nobody handled.
bool TQuorvelApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleUncaughtException(std::current_exception());
        return false;
    }
}

void InstallMessageBoxes() {
    SetMessageBoxHandler([](const QString& text, const QString& caption, int flags) -> int {
        const QString title = caption.isEmpty() ? QStringLiteral("Quorvel") : caption;
        const QString platform = QGuiApplication::platformName();
        // The low four bits choose the buttons and the next four the icon, as in the MB_ flag
        // layout.
        const int buttons = flags & 0x0F;
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
            // Only a yes/no set answers IDYES; every other set, OK/Cancel included, answers IDOK.
            return buttons == MB_YESNO ? IDYES : IDOK;
        }
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        switch (flags & 0xF0) {
            case MB_ICONERROR:
                icon = QMessageBox::Critical;
                break;
            case MB_ICONQUESTION:
                icon = QMessageBox::Question;
                break;
            case MB_ICONWARNING:
                icon = QMessageBox::Warning;
                break;
            case MB_ICONINFORMATION:
                icon = QMessageBox::Information;
                break;
            default:
                break;
        }
        // Icon bits that match no case give a box without an icon.
        QMessageBox box(icon, title, text);
        if (buttons == MB_YESNO) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
        }
        if (buttons == MB_OKCANCEL) {
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
        }
        // Button sets other than yes/no and OK/Cancel show Qt's default OK button, and the answer
        // is always IDOK.
        box.exec();
        return IDOK;
    });
}
