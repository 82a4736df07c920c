/*
 * Runs this same test executable again as child processes, each given "--child", a mode and a data
 * folder, and reads their answers from standard output, standard error, exit status and the files
 * left in the folder. The instance-lock test shows that a second child on one folder is refused
 * with exit code 3 while the first keeps running. It also shows that a child on another folder, or
 * one started after the holder was killed, still gets the lock. The crash test runs one child per
 * case and checks the single bug report, the health or death of the child, and the restart lines
 * in the event log.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>

#include "app/qv_init.h"
#include "settings/qv_settings.h"

namespace {

// The caller owns the returned process. A child that fails to start is not reported here; it shows
// up later as an empty line from readLine.
QProcess* startChild(const QString& mode, const QString& dataDir) {
    auto* p = new QProcess;
    p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode, dataDir});
    p->waitForStarted();
    return p;
}

// Waits only when no whole line is buffered; after the timeout, or when only part of a line has
// arrived, it returns what is there, so a missing answer compares as an empty or partial string
// instead of blocking the test.
QString readLine(QProcess* p, int ms = 10000) {
    if (!p->canReadLine()) p->waitForReadyRead(ms);
    return QString::fromLocal8Bit(p->readLine()).trimmed();
}

TEST(InstanceLock, SecondProcessOnTheSameFolderIsRefusedFirstUndisturbed) {
    QTemporaryDir dir;
    const QString data = dir.path() + QLatin1Char('/');
    std::unique_ptr<QProcess> first(startChild(QStringLiteral("lock"), data));
    ASSERT_EQ(readLine(first.get()), QStringLiteral("locked"));
    QFile lockFile(data + QStringLiteral("~tmp"));
    ASSERT_TRUE(lockFile.open(QIODevice::ReadOnly));
    // The lock file holds the holder's pid and a newline, compared byte for byte.
    EXPECT_EQ(lockFile.readAll(), QByteArray::number(first->processId()) + '\n');

    std::unique_ptr<QProcess> second(startChild(QStringLiteral("lock"), data));
    EXPECT_EQ(readLine(second.get()), QStringLiteral("refused"));
    second->closeWriteChannel();
    second->waitForFinished(10000);
    EXPECT_EQ(second->exitCode(), 3);
    EXPECT_TRUE(
        QString::fromLocal8Bit(second->readAllStandardError()).contains(QStringLiteral("Quorvel is already running.")));
    // The refusal must not end or disturb the process that holds the lock.
    EXPECT_EQ(first->state(), QProcess::Running);

    // Another data folder runs side by side.
    QTemporaryDir other;
    std::unique_ptr<QProcess> third(startChild(QStringLiteral("lock"), other.path() + QLatin1Char('/')));
    EXPECT_EQ(readLine(third.get()), QStringLiteral("locked"));
    third->closeWriteChannel();
    third->waitForFinished(10000);

    // A killed holder leaves ~tmp behind; it does not block the next start.
    first->kill();
    first->waitForFinished(10000);
    // On Unix, kill sends SIGKILL, so the holder cannot remove ~tmp; the file is still there, and
    // the next start must cope with a stale lock file, not a missing one.
    EXPECT_TRUE(QFile::exists(data + QStringLiteral("~tmp")));
    std::unique_ptr<QProcess> fourth(startChild(QStringLiteral("lock"), data));
    EXPECT_EQ(readLine(fourth.get()), QStringLiteral("locked"));
    fourth->closeWriteChannel();
    fourth->waitForFinished(10000);
}

// mode is passed to the child unchanged and also names the test instance; reportClass is the text
// expected after "Exception class: " in the report.
struct CrashCase {
    const char* mode;
    const char* reportClass;
    int health;         // -1: the process died
    bool restartLines;  // the two event-log lines of a pending restart
};

class CrashReports : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReports, ReportIsWrittenAndHealthFollowsTheClass) {
    const CrashCase& c = GetParam();
    QTemporaryDir dir;
    const QString data = dir.path() + QLatin1Char('/');
    std::unique_ptr<QProcess> p(startChild(QString::fromLatin1(c.mode), data));
    p->closeWriteChannel();
    ASSERT_TRUE(p->waitForFinished(20000));
    const QString out = QString::fromLocal8Bit(p->readAllStandardOutput());
    if (c.health < 0) {
        // A child that dies passes by either a crash exit or exit code 70.
        EXPECT_TRUE(p->exitStatus() == QProcess::CrashExit || p->exitCode() == 70) << out.toStdString();
    } else {
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(out.contains(QStringLiteral("health=%1").arg(c.health))) << out.toStdString();
        // A guard that asks the moment the health drops finds the reason already in the log.
        if (c.health == 0) {
            // Only the health-0 cases must show that the restart line was already on disk when the
            // health dropped.
            EXPECT_TRUE(out.contains(QStringLiteral("restart-line-on-disk=1"))) << out.toStdString();
        }
    }
    // Every case, dead or alive, must leave exactly one report, named with an eight-digit and a
    // six-digit group, such as bugreport_12345678-123456.txt.
    const QStringList reports = QDir(data).entryList({QStringLiteral("bugreport_*.txt")});
    ASSERT_EQ(reports.size(), 1) << out.toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^bugreport_\\d{8}-\\d{6}\\.txt$")).match(reports.first()).hasMatch());
    QFile f(data + reports.first());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString report = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(report.contains(QStringLiteral("Exception class: %1\n").arg(QString::fromLatin1(c.reportClass))))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Thread: ")));
    EXPECT_TRUE(report.contains(QStringLiteral("Backtrace:\n")));

    QFile log(data + QStringLiteral("Log.txt"));
    // A missing log reads as empty text, which satisfies the cases whose restartLines is false.
    const QString logText =
        log.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(log.readAll()) : QString();
    // The line is matched character for character, CRLF ending included.
    EXPECT_EQ(logText.contains(QStringLiteral("] Program will be restarted bacause of fatal error.\r\n")),
              c.restartLines)
        << logText.toStdString();
}

// Every case with health 0 expects the restart lines, and none of the others does.
INSTANTIATE_TEST_SUITE_P(Cases, CrashReports,
                         ::testing::Values(CrashCase{"segv-worker", "EAccessViolation", -1, false},
                                           CrashCase{"segv-worker-watchdog", "EAccessViolation", 0, true},
                                           CrashCase{"av-watchdog", "EAccessViolation", 0, true},
                                           CrashCase{"badalloc-watchdog", "EOutOfMemory", 0, true},
                                           CrashCase{"runtime-watchdog", "runtime_error", 1, false},
                                           CrashCase{"segv-main-watchdog", "EAccessViolation", -1, false},
                                           // The setting without a running guard: nobody would restart a parked thread.
                                           CrashCase{"segv-worker-watchdog-noguard", "EAccessViolation", -1, false},
                                           CrashCase{"av-watchdog-noguard", "EAccessViolation", 1, false}),
                         [](const auto& tp) {
                             // Test names may hold only letters, digits and underscores, so
                             // "segv-worker-watchdog" becomes "segv_worker_watchdog".
                             std::string n = tp.param.mode;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

}  // namespace
