// The logger process object: it holds the data folder from its creation to the end of its
// destructor, and the event log it owns takes every line of the run, the last ones included, by
// the time it is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>

#include "app/qv_init.h"
#include "app/qv_process.h"
#include "app/qv_status.h"
#include "recorder_ops_stub.h"
#include "settings/qv_settings.h"
#include "settings/qv_web_settings.h"
#include "support/event_sink.h"
#include "support/unique_fd.h"
#include "watchdog/qv_watchdog.h"
#include "web/web_auth.h"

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

// The HTTP status of GET Path from 127.0.0.1:Port, or 0 when nothing answers there.
int httpStatus(int Port, const char* Path) {
    qv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    const QByteArray request = QByteArray("GET ") + Path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(Port) +
                               "\r\nConnection: close\r\n\r\n";
    if (::send(fd.get(), request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) return 0;
    char buffer[64] = {};
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer - 1, 0);
    return n > 12 ? QByteArray(buffer + 9, 3).toInt() : 0;
}

// The ports of the "Web server: serving" lines of the log, in order.
QList<int> servedPorts(const QString& Log) {
    QList<int> ports;
    static const QRegularExpression served(QStringLiteral("Web server: serving http://127\\.0\\.0\\.1:(\\d+)/"));
    for (auto it = served.globalMatch(Log); it.hasNext();) ports << it.next().captured(1).toInt();
    return ports;
}

// New web settings, written as the settings window writes them, reach the running server: it is
// started again with them (a user now, so the status asks for a login), and switched off it stops
// serving; each step leaves its line in the event log. Before the start and after the close the
// change does nothing.
TEST_F(Process, AppliedWebSettingsRestartTheWebServer) {
    const QString file = WebSettingsFileName(DataDir);
    TWebSettings web;
    web.Enabled = true;
    web.Port = 0;
    QString error;
    ASSERT_TRUE(WriteWebSettings(file, web, &error)) << error.toStdString();
    std::unique_ptr<TLoggerProcess> process = TLoggerProcess::Create(*settings_);
    ASSERT_NE(process, nullptr);
    standInRecorder(process->Controller());
    process->Session().WebSettingsChanged();  // not started yet: nothing
    ASSERT_TRUE(process->Session().Start(nullptr));
    auto currentPort = [&] {
        TLoggerStatus status;
        process->Web().AddTo(status);
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral(":(\\d+)/$")).match(status.WebUrl);
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    const int first = currentPort();
    ASSERT_NE(first, 0);
    EXPECT_EQ(httpStatus(first, "/api/status"), 200);

    web.Users = {
        {QStringLiteral("anna"), qv::web::hashPassword(QStringLiteral("secret"), qv::web::kMinPasswordIterations)}};
    ASSERT_TRUE(WriteWebSettings(file, web, &error)) << error.toStdString();
    process->Session().WebSettingsChanged();
    const int second = currentPort();
    ASSERT_NE(second, 0);
    EXPECT_EQ(httpStatus(second, "/api/status"), 401) << "the new server has a user";

    web.Enabled = false;
    ASSERT_TRUE(WriteWebSettings(file, web, &error)) << error.toStdString();
    process->Session().WebSettingsChanged();
    EXPECT_EQ(currentPort(), 0);
    EXPECT_EQ(httpStatus(second, "/api/status"), 0) << "switched off, nothing listens";

    web.Enabled = true;
    ASSERT_TRUE(WriteWebSettings(file, web, &error)) << error.toStdString();
    process->Session().Close(nullptr);
    process->Session().WebSettingsChanged();  // closed: nothing starts again
    EXPECT_EQ(currentPort(), 0);
    process.reset();

    const QString log = logFile();
    EXPECT_EQ(servedPorts(log), (QList<int>{first, second})) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Web server: stopped, not enabled"))) << log.toStdString();
}

}  // namespace
