// The guard program against a stand-in logger (qv_guard_fake_logger, which serves the logger's
// real socket): the watch loop with shortened timing, the restart modes, and that a process id
// naming another program is never signalled.
#include "programs/guard/guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>
#include <chrono>
#include <thread>

#include "programs/guard/guard_process.h"
#include "programs/guard/guard_report.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_wait.h"
#include "testsupport/qv_wait_qt.h"

using namespace std::chrono_literals;
using qv::testing::waitUntil;

namespace {

const QString kGuard = QStringLiteral(QV_BIN_DIR "/quorvel_guard");
const QString kFakeLogger = QStringLiteral(QV_BIN_DIR "/qv_guard_fake_logger");
// Short enough for seconds-long tests; 20 unanswered pings still take about 6 s.
const QString kTiming =
    QStringLiteral("period=100,timeout=200,limit=20,idle=5000,settle=200,grace=300,exit=3000,pause=10");

bool alive(pid_t pid) {
    // A zombie counts as ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray s = stat.readAll();
    return !s.mid(s.lastIndexOf(')') + 2).startsWith('Z');
}

class GuardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());  // a socket folder of the test's own
        env_.insert(QStringLiteral("QV_FAKE_RECORD"), record());
        env_.insert(QString::fromLatin1(qv::guard::kTimingVariable), kTiming);
        qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    }
    void TearDown() override {
        guard_.kill();
        guard_.waitForFinished();
        // Loggers the guard started are the guard's children, not ours: ended by their pid, which
        // is still theirs as long as they have not been reaped (the guard is gone, so init reaps).
        for (const QStringList& r : records())
            if (alive(r.value(0).toInt())) ::kill(r.value(0).toInt(), SIGKILL);
        logger_.kill();
        logger_.waitForFinished();
        if (sleeper_.state() != QProcess::NotRunning) {
            sleeper_.kill();
            sleeper_.waitForFinished();
        }
        qunsetenv("XDG_RUNTIME_DIR");
    }

    QString record() const { return dir_.filePath(QStringLiteral("record.txt")); }
    // One line per stand-in logger that came up: its pid, then its arguments.
    QList<QStringList> records() const {
        QFile f(record());
        QList<QStringList> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty()) out.append(QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts));
        return out;
    }
    bool waitRecords(int n, std::chrono::milliseconds limit = 10s) {
        return waitUntil([&] { return records().size() >= n; }, limit, {}, 20ms);
    }

    // The first logger, started by the test; waits until it listens.
    void startLogger(int health = 1, const QString& program = kFakeLogger) {
        QProcessEnvironment e = env_;
        e.insert(QStringLiteral("QV_FAKE_HEALTH"), QString::number(health));
        logger_.setProcessEnvironment(e);
        logger_.start(program, {});
        ASSERT_TRUE(logger_.waitForStarted());
        ASSERT_TRUE(waitRecords(1));
    }
    void startSleeper() {
        sleeper_.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(sleeper_.waitForStarted());
    }
    void startGuard(const QStringList& args) {
        guard_.setProcessEnvironment(env_);
        guard_.setProcessChannelMode(QProcess::SeparateChannels);
        guard_.start(kGuard, args);
        ASSERT_TRUE(guard_.waitForStarted());
    }
    // Watch mode: returns once the guard has taken the logger in.
    void startWatching(const QStringList& more = {}, const QString& program = kFakeLogger) {
        startGuard(QStringList{QString::number(loggerPid()), program} + more);
        ASSERT_TRUE(waitUntil([&] { return guardSaid("watching the logger"); }, 10s));
    }
    // What the guard wrote to standard error so far contains Text.
    bool guardSaid(const char* text) {
        guard_.waitForReadyRead(50);
        stderr_ += guard_.readAllStandardError();
        return stderr_.contains(text);
    }
    pid_t loggerPid() { return static_cast<pid_t>(logger_.processId()); }

    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QProcess logger_;
    QProcess guard_;
    QProcess sleeper_;
    QByteArray stderr_;
};

// ---------------------------------------------------------------------------------------------
// Watch mode: each way a logger fails ends in one restart with the marker and the guard's pid.

enum class Failure { Killed, Stopped, Unhealthy };

struct WatchCase {
    const char* name;
    Failure failure;
};

class GuardWatch : public GuardFixture, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(GuardWatch, RestartsTheLoggerWithTheMarker) {
    const WatchCase c = GetParam();
    startLogger(c.failure == Failure::Unhealthy ? 0 : 1);
    startWatching();
    if (c.failure == Failure::Killed) ::kill(loggerPid(), SIGKILL);
    if (c.failure == Failure::Stopped) ::kill(loggerPid(), SIGSTOP);

    ASSERT_TRUE(waitRecords(2, 30s));
    const QStringList second = records().value(1);
    EXPECT_EQ(second.mid(1), (QStringList{QStringLiteral("+?wdog_resume"), QString::number(guard_.processId())}));
    // The old logger is gone: killed by the guard (a hung or unhealthy one) or from outside.
    ASSERT_TRUE(logger_.waitForFinished(5000));
    EXPECT_EQ(logger_.exitStatus(), QProcess::CrashExit);
    // The guard watches the new logger: killing that one brings a third.
    if (c.failure != Failure::Unhealthy) {
        ::kill(second.value(0).toInt(), SIGKILL);
        ASSERT_TRUE(waitRecords(3, 30s));
        EXPECT_EQ(records().value(2).mid(1), second.mid(1));
    }
    EXPECT_FALSE(guard_.waitForFinished(100)) << "the guard keeps watching";
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardWatch,
                         ::testing::Values(WatchCase{"Killed", Failure::Killed}, WatchCase{"Stopped", Failure::Stopped},
                                           WatchCase{"Unhealthy", Failure::Unhealthy}),
                         [](const auto& i) { return std::string(i.param.name); });

// A logger that is unresponsive for fewer pings than the limit is left alone: one good answer
// starts the count again.
TEST_F(GuardFixture, ShortHangIsNotRestarted) {
    startLogger();
    startWatching();
    for (int i = 0; i < 3; ++i) {
        ::kill(loggerPid(), SIGSTOP);
        QThread::msleep(1500);  // about 5 failed pings of the 20 allowed
        ::kill(loggerPid(), SIGCONT);
        QThread::msleep(500);
    }
    QThread::msleep(2000);
    EXPECT_EQ(records().size(), 1);
    EXPECT_FALSE(logger_.waitForFinished(100));
}

// A logger that lives but cannot be reached (its socket could not be made, or is gone) is not
// taken for a dead one: only its pidfd says that. The unanswered pings count as for a hang.
TEST_F(GuardFixture, LiveLoggerWithoutSocketIsCountedAsAHangNotGone) {
    env_.insert(QStringLiteral("QV_FAKE_SOCKET"), QStringLiteral("none"));
    // 30 unanswered pings: about 3 s at the shortest, more on a busy machine.
    env_.insert(QString::fromLatin1(qv::guard::kTimingVariable), kTiming + QStringLiteral(",limit=30"));
    startLogger();
    startWatching();
    QThread::msleep(1000);  // about ten pings, each one answered by nobody
    EXPECT_EQ(records().size(), 1) << stderr_.toStdString();
    EXPECT_FALSE(logger_.waitForFinished(10));
    ASSERT_TRUE(waitRecords(2, 30s));
    EXPECT_TRUE(guardSaid("does not answer: restarting it")) << stderr_.toStdString();
    EXPECT_FALSE(stderr_.contains("is gone")) << stderr_.toStdString();
}

// A private D-Bus session bus with a stand-in for the desktop's notification service, which
// records each Notify call.
class NotificationStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app, summary, body;
        QVariantMap hints;
        int expire = -1;
    };
    QList<Call> calls;

public Q_SLOTS:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int expire) {
        calls.append({app, summary, body, hints, expire});
        return static_cast<uint>(calls.size());
    }
};

class GuardReport : public GuardFixture {
protected:
    void SetUp() override {
        GuardFixture::SetUp();
        QV_REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(),
                           "dbus-daemon missing");
        address_ = QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("bus"));
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + address_});
        ASSERT_TRUE(bus_.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(dir_.filePath(QStringLiteral("bus"))); }, 10s));
        auto connection = QDBusConnection::connectToBus(address_, QStringLiteral("standin"));
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &standIn_,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
        env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("standin"));
        bus_.kill();
        bus_.waitForFinished();
        GuardFixture::TearDown();
    }

    QString address_;
    QProcess bus_;
    NotificationStandIn standIn_;
};

enum class RestartFault { ProgramGone, EndsAtStart };

struct ReportCase {
    const char* name;
    RestartFault fault;
    const char* error;  // what follows "Unable to restart Quorvel. Error: "
};

class GuardFailedRestart : public GuardReport, public ::testing::WithParamInterface<ReportCase> {};

// The guard cannot bring the logger back: its program is gone, or the new logger ends before it
// ever listens. The first failure reaches the desktop as a notification that stays, and the data
// folder's report file, once; the guard keeps trying without repeating it.
TEST_P(GuardFailedRestart, IsNotifiedOnceAndLeftForTheNextStart) {
    const ReportCase c = GetParam();
    const QString program = dir_.filePath(QStringLiteral("logger"));
    ASSERT_TRUE(QFile::copy(kFakeLogger, program));
    const QString data = dir_.filePath(QStringLiteral("data"));
    ASSERT_TRUE(QDir().mkpath(data));
    if (c.fault == RestartFault::EndsAtStart) env_.insert(QStringLiteral("QV_FAKE_RESUMED_EXIT"), QStringLiteral("3"));
    startLogger(1, program);
    startWatching({data}, program);
    if (c.fault == RestartFault::ProgramGone) {
        ASSERT_TRUE(QFile::remove(program));
    }
    ::kill(loggerPid(), SIGKILL);

    ASSERT_TRUE(qv::testing::pumpUntil([&] { return !standIn_.calls.isEmpty(); }, 20s)) << stderr_.toStdString();
    qv::testing::pumpFor(1500ms);  // more attempts, each failing
    ASSERT_TRUE(guardSaid("Unable to restart Quorvel"));
    ASSERT_EQ(standIn_.calls.size(), 1);
    const QString text = QStringLiteral("Unable to restart Quorvel. Error: ") + QString::fromLatin1(c.error);
    const auto& call = standIn_.calls[0];
    EXPECT_EQ(call.app, QStringLiteral("Quorvel"));
    EXPECT_EQ(call.summary, QStringLiteral("Quorvel Watchdog"));
    EXPECT_TRUE(call.body.startsWith(text)) << call.body.toStdString();
    EXPECT_EQ(call.hints.value(QStringLiteral("urgency")).toInt(), 2);
    EXPECT_EQ(call.expire, 0);
    EXPECT_EQ(stderr_.count("Unable to restart Quorvel"), 1) << stderr_.toStdString();

    QFile report(QDir(data).filePath(QString::fromLatin1(qv::guard::kRestartReportFile)));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = report.readAll().split('\n');
    ASSERT_EQ(lines.size(), 2);  // one line and its end
    EXPECT_TRUE(QString::fromUtf8(lines[0]).contains(
        QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )") + QRegularExpression::escape(text))))
        << lines[0].toStdString();
    EXPECT_FALSE(guard_.waitForFinished(10)) << "the guard keeps trying";
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardFailedRestart,
                         ::testing::Values(ReportCase{"ProgramGone", RestartFault::ProgramGone,
                                                      "System Error.  Code: 2."},
                                           ReportCase{"EndsAtStart", RestartFault::EndsAtStart,
                                                      "the new logger ended at its start (exit status 3)"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Started with the pid of a process that is not the logger (a reused pid, a wrong argument): the
// guard ends at once and neither signals that process nor starts a logger.
TEST_F(GuardFixture, ForeignProcessIsNeitherWatchedNorKilled) {
    startSleeper();
    startGuard({QString::number(sleeper_.processId()), kFakeLogger});
    ASSERT_TRUE(guard_.waitForFinished(5000));
    EXPECT_NE(guard_.exitCode(), 0);
    EXPECT_FALSE(sleeper_.waitForFinished(500));
    EXPECT_TRUE(records().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Restart mode

struct RestartCase {
    const char* name;
    const char* mode;
    bool foreignPid;    // the pid names a sleep process instead of the logger
    bool loggerKilled;  // the old logger ends by the guard's hand
    const char* stderrText;
};

class GuardRestart : public GuardFixture, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(GuardRestart, EndsOrAwaitsTheLoggerThenStartsIt) {
    const RestartCase c = GetParam();
    startLogger();
    pid_t target = loggerPid();
    if (c.foreignPid) {
        startSleeper();
        target = static_cast<pid_t>(sleeper_.processId());
    }
    QStringList args{QString::fromLatin1(c.mode), QString::number(target), kFakeLogger};
    if (QByteArray(c.mode) == "--restart_reinstall") args << dir_.path();  // no Temp/Quorvel_setup there
    startGuard(args);
    ASSERT_TRUE(guard_.waitForFinished(20000));
    EXPECT_EQ(guard_.exitCode(), 0);
    EXPECT_TRUE(QString::fromLocal8Bit(guard_.readAllStandardError()).contains(QString::fromLatin1(c.stderrText)));

    ASSERT_TRUE(waitRecords(2));
    EXPECT_EQ(records().value(1).size(), 1) << "the logger is started without arguments";
    EXPECT_EQ(logger_.waitForFinished(c.loggerKilled ? 5000 : 300), c.loggerKilled);
    if (c.foreignPid) {
        EXPECT_FALSE(sleeper_.waitForFinished(100));
    }
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardRestart,
                         ::testing::Values(RestartCase{"Restart", "--restart", false, true, ""},
                                           RestartCase{"Reinstall", "--restart_reinstall", false, false,
                                                       "Update: Unable to start installer."},
                                           RestartCase{"OtherRestart", "--restartx", false, false, ""},
                                           RestartCase{"RestartForeignPid", "--restart", true, false, ""}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(GuardRestartError, LoggerThatCannotStartIsReported) {
    QProcess guard;
    // No desktop is told: the session bus named here does not exist.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    guard.setProcessEnvironment(env);
    guard.start(kGuard, {QStringLiteral("--restart"), QStringLiteral("1"), QStringLiteral("/nonexistent/quorvel")});
    ASSERT_TRUE(guard.waitForFinished(20000));
    EXPECT_NE(guard.exitCode(), 0);
    EXPECT_TRUE(guard.readAllStandardError().contains(
        "Error: Unable to restart /nonexistent/quorvel (System Error.  Code: 2."));
}

// ---------------------------------------------------------------------------------------------
// The process routines

TEST(GuardProcess, AdoptChecksExecutableAndHoldsTheProcess) {
    // Start times count in clock ticks (10 ms): a child started within the test program's first
    // tick would share its start time, and "started after" could not be told.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const auto pid = static_cast<pid_t>(sleeper.processId());
    const auto info = qv::guard::ReadProcessInfo(pid);
    ASSERT_TRUE(info.has_value());

    // Not the expected program: no reference, no signal.
    EXPECT_FALSE(qv::guard::TProcessRef::Adopt(pid, [](const auto& i) {
                     return qv::guard::IsLoggerProcess(i, kFakeLogger);
                 }).Valid());
    // A process started after this one is never taken for a logger that started it.
    EXPECT_FALSE(qv::guard::IsLoggerProcess(*info, info->Exe));

    qv::guard::TProcessRef ref = qv::guard::TProcessRef::Adopt(pid, [](const auto&) { return true; });
    ASSERT_TRUE(ref.Valid());
    EXPECT_FALSE(ref.Ended());
    EXPECT_TRUE(ref.Kill());
    EXPECT_TRUE(sleeper.waitForFinished(5000));
    EXPECT_TRUE(ref.WaitEnded(5000));
    // After its end the reference reaches nothing, whatever now has that number.
    EXPECT_FALSE(ref.Kill());
}

TEST(GuardProcess, TimingOverridesOnlyWhatIsNamed) {
    const qv::guard::TGuardTiming d;
    EXPECT_EQ(d.PeriodMs, 1500);
    EXPECT_EQ(d.TimeoutMs, 1000);
    EXPECT_EQ(d.FailureLimit, 20);
    EXPECT_EQ(d.IdleWaitMs + d.SettleMs, 40000);
    const auto t = qv::guard::ParseTiming(QStringLiteral("period=100, limit=3,bogus=1,timeout=x"));
    EXPECT_EQ(t.PeriodMs, 100);
    EXPECT_EQ(t.FailureLimit, 3);
    EXPECT_EQ(t.TimeoutMs, 1000);
}

}  // namespace

#include "guard_test.moc"
