// The quorvel program as a station runs it: started, refused a second time, and shut down by a
// signal in order.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

class Program : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        prog_ = tmp_.path() + QStringLiteral("/prog/");
        QDir().mkpath(prog_);
        ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/quorvel"), prog_ + QStringLiteral("quorvel")));
        QFile uid(prog_ + QStringLiteral("uid.ini"));
        ASSERT_TRUE(uid.open(QIODevice::WriteOnly));
        uid.write("[Settings]\r\nUID=ci\r\n");
        data_ = tmp_.path() + QStringLiteral("/xdg/Brindlework/Quorvel_ci/");
        QDir().mkpath(tmp_.path() + QStringLiteral("/run"));
        QFile::setPermissions(tmp_.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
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
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (logText().contains(what)) return true;
            QThread::msleep(50);
        }
        return false;
    }

    QTemporaryDir tmp_;
    QString prog_;
    QString data_;
    QProcessEnvironment env_;
};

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

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& tp) { return std::string(tp.param == SIGTERM ? "SIGTERM" : tp.param == SIGINT ? "SIGINT" : "SIGHUP"); });

}  // namespace
