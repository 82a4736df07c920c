// `quorvel --headless` and `quorvel --status` as a service runs them: no display variables at all,
// a private PulseAudio null sink's monitor as the source, the event log on standard output, the
// status asked of the running program over its socket, and systemd's notifications received on
// a datagram socket of the test's own (the protocol's real peer).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "archive/qv_archive.h"
#include "input/capture_backend.h"
#include "logger_program.h"
#include "notify_socket.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"

using namespace std::chrono_literals;
using qv::testing::LoggerProgram;
using qv::testing::NotifySocket;
using qv::testing::PulseDaemon;

namespace {

// The mapped files of a process.
QString mappedFiles(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(maps.readAll()) : QString();
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(logger_.ok());
        logger_.setHeadless(true);
        // The socket folder of a service's user, and the private sound server.
        qv::testing::usePrivatePulse(env_, tmp_.path(), pulse_.server());
    }
    void TearDown() override { logger_.kill(); }

    // FLAC from the sink's monitor, a split every minute; Hours: the schedule (all marked or none);
    // DevId: the source (the default output's monitor unless given); Alerts: silence alerts on, by
    // the web mail service as a fresh installation has it (which has no address here).
    void saveSettings(bool AllHours, const QString& DevId = QStringLiteral(":defloopback"), bool Alerts = false) {
        TLoggerIni ini = qv::testing::minuteFilesSettings(logger_.dataDir());
        ini.DevID = DevId;
        ini.DevName = DevId;
        ini.Schedule = QString(168, AllHours ? QLatin1Char('1') : QLatin1Char('0'));
        ini.UseNotifications = Alerts;
        ini.EmailService = esZelm;
        ini.EmailTo = QStringLiteral("desk@test.invalid");
        ASSERT_TRUE(ini.Save(true));
    }

    QStringList recordings() const { return qv::testing::recordingsOf(logger_.dataDir()); }

    // `quorvel --status` of the same installation: its exit status and what it printed.
    int status(QByteArray* Out, bool Json = true) { return logger_.runStatus(env_, Out, Json); }
    // Waits until the status command exits with Code; the last output goes to *Out.
    bool waitForStatus(int Code, QByteArray* Out, std::chrono::milliseconds Limit) {
        return qv::testing::waitUntil([&] { return status(Out) == Code; }, Limit, {}, 500ms);
    }
    static QJsonObject json(const QByteArray& Line) { return QJsonDocument::fromJson(Line).object(); }

    QTemporaryDir tmp_;
    qv::archive::TArchive archive_;
    PulseDaemon pulse_;
    LoggerProgram logger_{tmp_.path()};
    QProcessEnvironment env_;
};

// The service's main path: it records into clock-minute files without ever loading a widget
// library, its event log reaches standard output with time stamps, and SIGTERM closes it in
// order (the last file finished and listed, "Exit" logged, status 0).
TEST_F(Headless, RecordsWithoutWidgetsAndClosesInOrderOnSigterm) {
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    const qint64 pid = logger_.process().processId();
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("Recording started"), 1, 30000)) << logger_.log().toStdString();
    const QString maps = mappedFiles(pid);
    EXPECT_TRUE(maps.contains(QStringLiteral("libQt6Core"))) << "not the program's map";
    EXPECT_TRUE(maps.contains(QStringLiteral("libquorvel_headless.so")));
    EXPECT_FALSE(maps.contains(QStringLiteral("libQt6Widgets")));
    EXPECT_FALSE(maps.contains(QStringLiteral("libQt6Gui")));
    EXPECT_FALSE(maps.contains(QStringLiteral("libquorvel_desktop.so")));

    // A second copy on the same data folder ends at once, and says why on its standard output: a
    // service that cannot start fails.
    QProcess copy;
    QProcessEnvironment env = logger_.environment();
    env.insert(env_);
    copy.setProcessEnvironment(env);
    copy.start(logger_.programPath(), {QStringLiteral("--headless")});
    ASSERT_TRUE(copy.waitForFinished(20000));
    EXPECT_EQ(copy.exitCode(), 1);
    EXPECT_TRUE(copy.readAllStandardOutput().contains("Quorvel is already running.\n"));

    // A split at the next clock minute: the second file is named after it.
    ASSERT_TRUE(qv::testing::waitUntil([&] { return recordings().size() >= 2; }, 75s, {}, 500ms))
        << logger_.log().toStdString();
    const QString second = QFileInfo(recordings()[1]).fileName();
    EXPECT_EQ(second.mid(13, 2), QStringLiteral("00")) << second.toStdString();  // yyyyMMdd-hhmmss

    std::this_thread::sleep_for(3s);  // a few seconds in the second file, so its length is not 0
    ASSERT_TRUE(logger_.stop());
    const QString out = QString::fromUtf8(logger_.process().readAllStandardOutput());
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    const QRegularExpression stamped(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \S)"));
    for (const QString& line : lines) EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("] Quorvel started\n")));
    EXPECT_TRUE(out.contains(QStringLiteral("] Exit\n")));
    EXPECT_TRUE(logger_.log().contains(QStringLiteral("Exit")));

    // Both files are in the index with their lengths, and both decode.
    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_GE(archive_.Items().size(), 2);
    for (const TArchiveItem& item : archive_.Items()) {
        EXPECT_GT(item.Length, 0) << item.Filename.toStdString();
        EXPECT_FALSE(qv::testing::decodeFlacSamples(item.Filename).empty()) << item.Filename.toStdString();
    }
}

// systemd's side: READY=1 once the chain is up, WATCHDOG=1 from the main loop at the unit's
// period; a frozen logger sends nothing, a thawed one goes on; SIGTERM says STOPPING=1.
TEST_F(Headless, NotifiesSystemdReadyAndWatchdogFromItsMainLoop) {
    saveSettings(true);
    NotifySocket notify(tmp_.path() + QStringLiteral("/notify"));
    ASSERT_TRUE(notify.ok());
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("NOTIFY_SOCKET"), tmp_.path() + QStringLiteral("/notify"));
    env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("1000000"));
    ASSERT_TRUE(logger_.start({}, env));
    ASSERT_TRUE(notify.waitFor(QStringLiteral("READY=1"), 30s));
    // The chain was up when it was sent: the log has the source open and the start.
    EXPECT_TRUE(logger_.log().contains(QStringLiteral("Quorvel started")));
    EXPECT_FALSE(logger_.log().contains(QStringLiteral("Source channel init error")));
    notify.forget();
    ASSERT_TRUE(notify.waitFor(QStringLiteral("WATCHDOG=1"), 5s));

    const pid_t pid = static_cast<pid_t>(logger_.process().processId());
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(300ms);  // what was on its way has arrived
    notify.forget();
    std::this_thread::sleep_for(2s);  // four watchdog periods
    EXPECT_TRUE(notify.drain().isEmpty()) << notify.drain().join(QLatin1Char('|')).toStdString();
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(notify.waitFor(QStringLiteral("WATCHDOG=1"), 5s));

    ASSERT_TRUE(logger_.stop());
    EXPECT_TRUE(notify.waitFor(QStringLiteral("STOPPING=1"), 1s));
}

// The status command against no logger, and against a running one in each state.
TEST_F(Headless, StatusCommandReportsEachStateWithItsExitCode) {
    QByteArray out;
    EXPECT_EQ(status(&out, false), 2) << out.toStdString();
    EXPECT_TRUE(out.startsWith("UNKNOWN")) << out.toStdString();
    EXPECT_EQ(status(&out), 2);
    EXPECT_EQ(json(out).value(QStringLiteral("state")).toString(), QStringLiteral("no instance"));

    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitForStatus(0, &out, 30s)) << out.toStdString();
    ASSERT_TRUE(qv::testing::waitUntil(
        [&] { return status(&out) == 0 && json(out).value(QStringLiteral("recording")).toBool(); }, 30s, {}, 500ms))
        << out.toStdString();
    QJsonObject o = json(out);
    EXPECT_EQ(o.value(QStringLiteral("state")).toString(), QStringLiteral("recording"));
    EXPECT_EQ(o.value(QStringLiteral("pid")).toInteger(), logger_.process().processId());
    EXPECT_TRUE(o.value(QStringLiteral("file")).toString().startsWith(logger_.dataDir() + QStringLiteral("rec/")));
    EXPECT_EQ(o.value(QStringLiteral("level_db")).toArray().size(), 2);
    EXPECT_LT(o.value(QStringLiteral("input_age_s")).toDouble(-1), 5.0);
    EXPECT_GT(o.value(QStringLiteral("disk_days")).toDouble(-1), 0.0);
    EXPECT_EQ(status(&out, false), 0);
    EXPECT_TRUE(out.startsWith("OK: recording")) << out.toStdString();

    // A source that stops delivering without an error (its sink suspended): the file goes on, the input
    // has stalled; once it delivers again all is well.
    ASSERT_EQ(qv::testing::run({"pactl", "suspend-sink", "rec_sink", "1"}), 0);
    EXPECT_TRUE(waitForStatus(1, &out, 30s)) << out.toStdString();
    EXPECT_EQ(json(out).value(QStringLiteral("state")).toString(), QStringLiteral("input stalled"))
        << out.toStdString();
    EXPECT_TRUE(json(out).value(QStringLiteral("recording")).toBool());
    ASSERT_EQ(qv::testing::run({"pactl", "suspend-sink", "rec_sink", "0"}), 0);
    EXPECT_TRUE(waitForStatus(0, &out, 60s)) << out.toStdString();
    ASSERT_TRUE(logger_.stop());
    EXPECT_EQ(status(&out), 2);
}

struct StatusCase {
    const char* name;
    bool allHours;
    const char* devId;
    int code;
    const char* state;
    bool alerts = false;  // on, with a transport that cannot send: a warning that leaves the code
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class HeadlessStatus : public Headless, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HeadlessStatus, ExitCodeFollowsTheState) {
    const StatusCase& c = GetParam();
    saveSettings(c.allHours, QString::fromLatin1(c.devId), c.alerts);
    ASSERT_TRUE(logger_.start({}, env_));
    QByteArray out;
    // Let the start-up and its first hour check pass: a start in progress is no verdict yet.
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("Quorvel started"), 1, 30000));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(waitForStatus(c.code, &out, 30s)) << out.toStdString();
    const QJsonObject o = json(out);
    EXPECT_EQ(o.value(QStringLiteral("state")).toString().toStdString(), c.state) << out.toStdString();
    EXPECT_FALSE(o.value(QStringLiteral("recording")).toBool());
    if (c.code == 1) {
        EXPECT_TRUE(
            o.value(QStringLiteral("last_error")).toString().contains(QStringLiteral("Source channel init error")))
            << out.toStdString();
        EXPECT_FALSE(o.value(QStringLiteral("last_error_time")).toString().isEmpty());
    }
    const QJsonArray warnings = o.value(QStringLiteral("warnings")).toArray();
    ASSERT_EQ(warnings.size(), c.alerts ? 1 : 0) << out.toStdString();
    if (c.alerts) {
        EXPECT_TRUE(warnings[0].toString().contains(QStringLiteral("MailServiceURL"))) << out.toStdString();
        QByteArray text;
        EXPECT_EQ(status(&text, false), c.code);
        EXPECT_TRUE(text.startsWith("OK: ")) << text.toStdString();
        EXPECT_TRUE(text.contains("\nwarning: ")) << text.toStdString();
    }
    ASSERT_TRUE(logger_.stop());
    // Said once, at the start, as an error line (red in the window's log).
    const QStringList lines = logger_.log().split(QLatin1Char('\n'));
    const auto alertErrors = std::count_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.contains(QStringLiteral("error"), Qt::CaseInsensitive) && l.contains(QStringLiteral("MailServiceURL"));
    });
    EXPECT_EQ(alertErrors, c.alerts ? 1 : 0) << logger_.log().toStdString();
    // The stored transport is left as it was.
    TLoggerIni stored(logger_.dataDir());
    stored.Read(logger_.programDir());
    EXPECT_EQ(stored.EmailService, esZelm);
}

INSTANTIATE_TEST_SUITE_P(States, HeadlessStatus,
                         ::testing::Values(StatusCase{"NotScheduled", false, ":defloopback", 0, "not scheduled"},
                                           StatusCase{"NoSource", true, "no_such_source", 1, "no source"},
                                           StatusCase{"AlertsCannotBeSent", false, ":defloopback", 0, "not scheduled",
                                                      true}),
                         [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

}  // namespace
