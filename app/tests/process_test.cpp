// The logger process object: it holds the data folder from its creation to the end of its
// destructor, and the event log it owns takes every line of the run, the last ones included, by
// the time it is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>

#include "app/qv_init.h"
#include "app/qv_process.h"
#include "recorder_ops_stub.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "watchdog/qv_watchdog.h"

namespace {

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        DataDir = tmp_.path() + QLatin1Char('/');
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), DataDir});
        LoggerIni = &settings_->Ini();
        // No sound server here: a named device, so the start resolves no loop-back.
        LoggerIni->DevID = QStringLiteral("test-device");
        LoggerIni->SchedulerEnabled = false;
        LoggerIni->PreventSleep = false;
    }
    void TearDown() override { LoggerIni = nullptr; }
    // The controller with a recorder that records nothing and an input that is always there.
    void standInRecorder(TdmMain& Controller) {
        Controller.ArchiveChecker.stop();
        ops_ = std::make_unique<TRecorderOpsStub>(Controller);
        TRecorderOpsStub::Fns& r = ops_->fn;
        r.StartRecordingEx = [](const QString&) { return false; };
        r.StopFile = [] {};
        r.Recording = [] { return false; };
        r.InitInput = [] { return true; };
        r.CloseInput = [] {};
        r.SourceDescription = [] { return QStringLiteral("Stand-in"); };
    }
    QString logFile() const {
        QFile f(DataDir + QStringLiteral("Log.txt"));
        return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
    }

    QTemporaryDir tmp_;
    QString DataDir;
    // As the set-up owns them: they outlive every process of the test.
    std::unique_ptr<TLoggerSettings> settings_;
    TLoggerIni* LoggerIni = nullptr;
    std::unique_ptr<TRecorderOpsStub> ops_;  // outlives the process of the test
};

TEST_F(Process, HoldsTheDataFolderAndHandsItOnAtItsEnd) {
    std::unique_ptr<TLoggerProcess> process = TLoggerProcess::Create(*settings_);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(qv::watchdog::RunningInstancePid(DataDir), ::getpid());
    EXPECT_EQ(TLoggerProcess::Create(*settings_), nullptr) << "a second logger on the same data folder is refused";
    standInRecorder(process->Controller());
    EXPECT_FALSE(process->EventLogOpen()) << "the log opens with the session's start";
    ASSERT_TRUE(process->Session().Start(nullptr));
    EXPECT_TRUE(process->EventLogOpen());
    qv::events::report(QStringLiteral("a line of the run"));
    process->Session().Close(nullptr);
    qv::events::report(QStringLiteral("the last line before the end"));
    process.reset();

    const QString log = logFile();
    const qsizetype started = log.indexOf(QStringLiteral("] Quorvel started"));
    const qsizetype line = log.indexOf(QStringLiteral("] a line of the run"));
    const qsizetype exit = log.indexOf(QStringLiteral("] Exit"));
    const qsizetype last = log.indexOf(QStringLiteral("] the last line before the end"));
    EXPECT_GE(started, 0) << log.toStdString();
    EXPECT_LT(started, line);
    EXPECT_LT(line, exit);
    EXPECT_LT(exit, last) << "the log is written out before the process object is gone";
    EXPECT_EQ(qv::watchdog::RunningInstancePid(DataDir), std::nullopt) << "the lock goes with the process";
    std::unique_ptr<TLoggerProcess> next = TLoggerProcess::Create(*settings_);
    EXPECT_NE(next, nullptr) << "the next logger takes the data folder";
    next.reset();
}

}  // namespace
