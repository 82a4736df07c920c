// Stand-in for the logger in the guard's tests: serves the logger's socket, answers pings with
// QV_FAKE_HEALTH (default 1) and appends "<pid> <arguments>" to the file QV_FAKE_RECORD once it
// listens. With QV_FAKE_SOCKET=none it opens no socket (a logger whose socket folder was unusable)
// and records at once. With QV_FAKE_RESUMED_EXIT=<n> a copy started by the guard (with its resume
// marker) ends at once with status n, as a logger that cannot start. Runs until it is killed.
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>

#include "watchdog/qv_watchdog.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("QV_FAKE_RESUMED_EXIT") && argc > 1 && QByteArray(argv[1]) == "+?wdog_resume")
        return qEnvironmentVariableIntValue("QV_FAKE_RESUMED_EXIT");
    const int health = qEnvironmentVariableIsSet("QV_FAKE_HEALTH") ? qEnvironmentVariableIntValue("QV_FAKE_HEALTH") : 1;
    qv::watchdog::TLoggerSocket socket([health] { return health; }, {});
    if (qEnvironmentVariable("QV_FAKE_SOCKET") != QLatin1String("none") && !socket.Start()) return 2;
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    QFile record(qEnvironmentVariable("QV_FAKE_RECORD"));
    if (record.open(QIODevice::Append)) {
        record.write((QString::number(::getpid()) + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QLatin1Char('\n'))
                         .toUtf8());
        record.close();
    }
    return QCoreApplication::exec();
}
