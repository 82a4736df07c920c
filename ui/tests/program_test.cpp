// The quorvel program as a station runs it: started, refused a second time, and shut down by a
// signal in order; and started on a damaged settings file.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>

#include "notify_socket.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_wait.h"

namespace {

class ProgramFolder : public ::testing::Test {
protected:
    void SetUp() override {
        prog_ = tmp_.path() + QStringLiteral("/prog/");
        QDir().mkpath(prog_);
        for (const char* file : {"quorvel", "libquorvel_desktop.so", "libquorvel_headless.so", "libqv_ffmpeg.so"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/") + QLatin1String(file), prog_ + QLatin1String(file)));
        QFile uid(prog_ + QStringLiteral("uid.ini"));
        ASSERT_TRUE(uid.open(QIODevice::WriteOnly));
        uid.write("[Settings]\r\nUID=ci\r\n");
        data_ = tmp_.path() + QStringLiteral("/xdg/Brindlework/Quorvel_ci/");
        QDir().mkpath(tmp_.path() + QStringLiteral("/run"));
        QFile::setPermissions(tmp_.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("XDG_DATA_HOME"), tmp_.path() + QStringLiteral("/xdg"));
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp_.path() + QStringLiteral("/run"));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    std::unique_ptr<QProcess> start() {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env_);
        p->start(prog_ + QStringLiteral("quorvel"), {});
        p->waitForStarted();
        return p;
    }

    QString logText() const {
        QFile f(data_ + QStringLiteral("Log.txt"));
        return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
    }

    bool waitForLog(const QString& what, int ms = 15000) const {
        return qv::testing::waitUntil([&] { return logText().contains(what); }, std::chrono::milliseconds(ms), {},
                                      std::chrono::milliseconds(50));
    }

    // Starts the program, waits until its log holds Line and closes it with SIGTERM, in order.
    void runUntilLogged(const QString& Line) {
        auto p = start();
        EXPECT_TRUE(waitForLog(Line)) << logText().toStdString();
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        ASSERT_TRUE(p->waitForFinished(15000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 0);
    }

    QTemporaryDir tmp_;
    QString prog_;
    QString data_;
    QProcessEnvironment env_;
};

class Program : public ProgramFolder, public ::testing::WithParamInterface<int> {};

TEST_P(Program, StartsRefusesASecondCopyAndClosesInOrderOnASignal) {
    auto first = start();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Quorvel started\r\n"))) << logText().toStdString();

    auto second = start();
    ASSERT_TRUE(second->waitForFinished(15000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(second->readAllStandardError().contains("Quorvel is already running."));
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first->processId()), GetParam());
    ASSERT_TRUE(first->waitForFinished(15000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    const QStringList lines = logText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("] Exit"))) << logText().toStdString();
    // The event log also reached standard error, time-stamped, one line each.
    const QString err = QString::fromUtf8(first->readAllStandardError());
    EXPECT_TRUE(
        err.contains(QRegularExpression(QStringLiteral(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Quorvel started\n)"))))
        << err.toStdString();
    EXPECT_TRUE(err.endsWith(QStringLiteral("] Exit\n"))) << err.toStdString();
    QFile settings(data_ + QStringLiteral("logger.xml"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray text = settings.readAll();
    EXPECT_TRUE(text.startsWith("object TLoggerIni\r\n"));
    EXPECT_TRUE(text.contains("  State2 = 0\r\n"));  // the window placement was stored on the way out
    EXPECT_TRUE(QFile::exists(data_ + QStringLiteral("logger.xml.bak")));

    // The lock went with the process: the next start works.
    auto third = start();
    EXPECT_TRUE(waitForLog(QStringLiteral("] Quorvel started\r\n"), 15000));
    ::kill(static_cast<pid_t>(third->processId()), SIGTERM);
    EXPECT_TRUE(third->waitForFinished(15000));
}

QByteArray readAll(const QString& fn) {
    QFile f(fn);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& fn, const QByteArray& data) {
    QFile f(fn);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The settings a file on disk holds.
TLoggerIni settingsIn(const QString& fn) {
    TLoggerIni ini;
    EXPECT_TRUE(ini.ApplyComponentText(readAll(fn))) << fn.toStdString() << " does not parse";
    return ini;
}

class DamagedSettings : public ProgramFolder {
protected:
    void SetUp() override {
        ProgramFolder::SetUp();
        QDir().mkpath(data_ + QStringLiteral("Log"));
        station_.FirstRun = false;
        station_.InstanceName = QStringLiteral("Studio B");
        station_.iSplitMin = 15;
        station_.SaveFolder = data_ + QStringLiteral("Rec");
        // Every day, the hour half a day from now: a real schedule that starts no recording
        // while the test runs.
        station_.Schedule = QString(168, QLatin1Char('0'));
        const int hour = (QDateTime::currentDateTime().time().hour() + 12) % 24;
        for (int day = 0; day < 7; ++day) station_.Schedule[hour * 7 + day] = QLatin1Char('1');
        // What a hand edit that loses one apostrophe makes of the saved file.
        handEdited_ = station_.ToComponentText();
        handEdited_.remove(handEdited_.indexOf("  SaveFolder = '") + 15, 1);
    }

    QString settingsFile() const { return data_ + QStringLiteral("logger.xml"); }
    QString backupFile() const { return settingsFile() + QStringLiteral(".bak"); }
    QStringList asideFiles() const {
        return QDir(data_).entryList({QStringLiteral("*.damaged-*")}, QDir::Files, QDir::Name);
    }

    TLoggerIni station_;
    QByteArray handEdited_;
};

TEST_F(DamagedSettings, HandEditedFileGivesWayToItsBackup) {
    writeAll(backupFile(), station_.ToComponentText());
    writeAll(settingsFile(), handEdited_);
    // A damaged archive index as well: read after the event log exists, so its damage is told.
    const QString index = data_ + QStringLiteral("Log/QuorvelArchive.xml");
    writeAll(index,
             "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Archive>\r\n<Item DateTime=\"46000.5\" Le");
    runUntilLogged(QStringLiteral("Error in settings file ") + settingsFile());
    EXPECT_TRUE(logText().contains(QStringLiteral("] Error in archive index ") + index)) << logText().toStdString();

    for (const QString& fn : {settingsFile(), backupFile()}) {
        SCOPED_TRACE(fn.toStdString());
        const TLoggerIni onDisk = settingsIn(fn);
        EXPECT_EQ(onDisk.InstanceName, station_.InstanceName);
        EXPECT_EQ(onDisk.iSplitMin, 15);
        EXPECT_EQ(onDisk.Schedule, station_.Schedule);
        EXPECT_EQ(onDisk.SaveFolder, station_.SaveFolder);
        EXPECT_FALSE(onDisk.FirstRun);
        EXPECT_EQ(onDisk.State2, 0);  // written by the program on its way out, not by the test
    }
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readAll(data_ + aside[0]), handEdited_);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("] Error in settings file %1: damaged (value expected); settings read from "
                                            "its backup %2 (damaged file kept as %3)\r\n")
                                 .arg(settingsFile(), backupFile(), data_ + aside[0])))
        << log.toStdString();
}

TEST_F(DamagedSettings, DamagedFileAndBackupSurviveTheRunOnDefaults) {
    const QByteArray damagedBak = station_.ToComponentText().left(200);
    writeAll(backupFile(), damagedBak);
    writeAll(settingsFile(), handEdited_);
    runUntilLogged(QStringLiteral("Error in settings backup ") + backupFile());

    const TLoggerIni onDisk = settingsIn(settingsFile());
    EXPECT_EQ(onDisk.InstanceName, QString());
    EXPECT_EQ(onDisk.iSplitMin, 60);
    EXPECT_EQ(onDisk.Schedule, QString(168, QLatin1Char('0')));
    EXPECT_EQ(onDisk.State2, 0);
    EXPECT_EQ(readAll(backupFile()), readAll(settingsFile()));

    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 2);
    const QString keptBak = data_ + aside[0];  // "logger.xml.bak.damaged-" sorts first
    const QString keptMain = data_ + aside[1];
    EXPECT_TRUE(aside[0].startsWith(QLatin1String("logger.xml.bak.damaged-")));
    EXPECT_EQ(readAll(keptMain), handEdited_);
    EXPECT_EQ(readAll(keptBak), damagedBak);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("] Error in settings file %1: damaged (value expected) and no usable "
                                            "backup; default settings in use (damaged file kept as %2)\r\n")
                                 .arg(settingsFile(), keptMain)))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("] Error in settings backup %1: ").arg(backupFile()))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral(", not used (damaged file kept as %1)\r\n").arg(keptBak)))
        << log.toStdString();
}

// A close signal while the first-run question is open (a fresh data folder, a real display): the
// orderly close runs and the program ends, the open question does not keep it alive.
TEST_P(Program, ClosesOnASignalWhileTheFirstRunQuestionIsOpen) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "no X server: the question is never asked offscreen";
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    auto p = start();
    ASSERT_TRUE(waitForLog(QStringLiteral("Quorvel started"))) << logText().toStdString();
    // The question comes 0.7 s after the window; its box is a top-level window of its own.
    QThread::msleep(2500);
    ::kill(static_cast<pid_t>(p->processId()), GetParam());
    const bool ended = p->waitForFinished(30000);
    if (!ended) p->kill();
    ASSERT_TRUE(ended) << logText().toStdString();
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("] Exit"))) << logText().toStdString();
}

// Under a systemd unit (NOTIFY_SOCKET set), the windowed program tells systemd when it is ready and
// that it is stopping once its orderly close begins, as the headless one does.
class DesktopService : public ProgramFolder {};

TEST_F(DesktopService, TellsSystemdItIsReadyAndThenStopping) {
    const QString path = tmp_.path() + QStringLiteral("/notify");
    qv::testing::NotifySocket notify(path);
    ASSERT_TRUE(notify.ok());
    env_.insert(QStringLiteral("NOTIFY_SOCKET"), path);
    auto p = start();
    ASSERT_TRUE(notify.waitFor(QStringLiteral("READY=1"), std::chrono::seconds(30))) << logText().toStdString();
    EXPECT_FALSE(notify.waitFor(QStringLiteral("STOPPING=1"), std::chrono::milliseconds(0)));
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(15000));
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(notify.waitFor(QStringLiteral("STOPPING=1"), std::chrono::seconds(1)))
        << notify.drain().join(QLatin1Char('|')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& tp) {
    return std::string(tp.param == SIGTERM ? "SIGTERM" : tp.param == SIGINT ? "SIGINT" : "SIGHUP");
});

}  // namespace
