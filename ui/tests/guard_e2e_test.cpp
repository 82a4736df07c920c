// The logger and its guard as real processes: the logger starts exactly one guard and ends it when
// it closes; a logger that hangs, is killed or hits a fatal signal is killed and started again by
// the guard; a process id on the command line that is not the guard is never signalled; and a
// logger restarted in a scheduled hour records again, while the file the dead one was writing is
// complete and listed with its length. The guard's timing is shortened through its environment
// variable, so each case takes seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "archive/qv_archive.h"
#include "audio/tests/capture_services.h"
#include "input/capture_backend.h"
#include "logger_program.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_counter_player.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_wait.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::LoggerProgram;
using qv::testing::waitUntil;

// 20 unanswered pings take about 10 s; a restarted logger is pinged again 1 s after its socket
// accepts.
const QString kTiming = QStringLiteral("period=200,timeout=300,limit=20,idle=20000,settle=1000");

struct Proc {
    pid_t pid;
    QStringList args;  // the command line, the program first
};

// The live processes (zombies excluded) whose executable lies in Folder.
QList<Proc> processesIn(const QString& Folder) {
    QList<Proc> out;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (!ok) continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (!exe.startsWith(Folder)) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly)) continue;
        QStringList args;
        for (const QByteArray& a : cmd.readAll().split('\0'))
            if (!a.isEmpty()) args << QString::fromLocal8Bit(a);
        if (!args.isEmpty()) out.append({static_cast<pid_t>(pid), args});
    }
    return out;
}

QList<Proc> named(const QList<Proc>& all, const QString& program) {
    QList<Proc> out;
    for (const Proc& p : all)
        if (QFileInfo(p.args.value(0)).fileName() == program) out << p;
    return out;
}

class GuardEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logger_.ok());
        guardBin_ = logger_.installGuard();
        ASSERT_TRUE(guardBin_);
        // No sound server: the logger runs without input, which is all these cases need.
        QFile conf(tmp_.path() + QStringLiteral("/client.conf"));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("autospawn = no\n");
        env_.insert(QStringLiteral("PULSE_CLIENTCONFIG"), conf.fileName());
        env_.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + tmp_.path() + QStringLiteral("/none"));
        env_.insert(QStringLiteral("QUORVEL_GUARD_TIMING"), kTiming);
    }
    void TearDown() override {
        // Loggers the guard started and the guard itself are not the test's children.
        for (const Proc& p : processesIn(logger_.programDir())) ::kill(p.pid, SIGKILL);
        logger_.kill();
        if (sleeper_.state() != QProcess::NotRunning) {
            sleeper_.kill();
            sleeper_.waitForFinished();
        }
    }

    void saveSettings(bool watchdog) {
        TLoggerIni ini(logger_.dataDir());
        ini.IsWatchdog = watchdog;
        ini.PreventSleep = false;
        ini.SchedulerEnabled = false;
        ASSERT_TRUE(ini.Save(true));
    }
    QList<Proc> all() const { return processesIn(logger_.programDir()); }
    QList<Proc> guards() const { return named(all(), QStringLiteral("quorvel_guard")); }
    QList<Proc> loggers() const { return named(all(), QStringLiteral("quorvel")); }
    bool waitGuards(int n, std::chrono::milliseconds limit = 15s) const {
        return waitUntil([&] { return guards().size() == n; }, limit, {}, 100ms);
    }
    // The logger started by the guard (the one with the marker) once it runs; pid 0 when none came.
    Proc waitRestarted(pid_t notThis, std::chrono::milliseconds limit = 60s) const {
        Proc found{0, {}};
        waitUntil(
            [&] {
                for (const Proc& p : loggers())
                    if (p.pid != notThis && p.args.value(1) == QLatin1String("+?wdog_resume")) found = p;
                return found.pid != 0;
            },
            limit, {}, 100ms);
        return found;
    }
    bool waitStarted(int count) const {
        return logger_.waitForLog(QStringLiteral("] Quorvel started\r\n"), count, 30000);
    }
    pid_t firstPid() { return static_cast<pid_t>(logger_.process().processId()); }

    QTemporaryDir tmp_;
    qv::archive::TArchive archive_;
    LoggerProgram logger_{tmp_.path()};
    QProcessEnvironment env_;
    QProcess sleeper_;
    bool guardBin_ = false;
};

TEST_F(GuardEndToEnd, OneGuardWithTheLoggersPidAndPathEndedByAnOrderlyClose) {
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1)) << logger_.log().toStdString();
    ASSERT_TRUE(waitGuards(1));
    QThread::msleep(1000);  // no second one follows
    const QList<Proc> g = guards();
    ASSERT_EQ(g.size(), 1);
    EXPECT_EQ(g[0].args,
              (QStringList{logger_.programDir() + QStringLiteral("quorvel_guard"), QString::number(firstPid()),
                           logger_.programDir() + QStringLiteral("quorvel"), logger_.dataDir()}));
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(g[0].pid)).symLinkTarget() + QLatin1Char('/'),
              logger_.programDir());

    EXPECT_TRUE(logger_.stop());
    EXPECT_TRUE(waitGuards(0, 5s));
    // Nothing restarts the logger that was closed on purpose.
    QThread::msleep(3000);
    EXPECT_TRUE(all().isEmpty());
    EXPECT_FALSE(logger_.log().contains(QStringLiteral("Watchdog error")));
}

// The logger's local socket cannot be made (its folder's name is taken by a file): the guard
// could not tell this logger from a dead one and would kill it again and again, so none is
// started, and the log says why.
TEST_F(GuardEndToEnd, LoggerWithoutItsSocketStartsNoGuard) {
    const QString runtime = tmp_.path() + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile blocker(runtime + QStringLiteral("/quorvel"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1));
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("] The watchdog is off: "), 1, 10000)) << logger_.log().toStdString();
    EXPECT_TRUE(logger_.log().contains(QStringLiteral("The logger's local socket could not be opened")));
    QThread::msleep(3000);  // a guard pinging every 0.2 s would have struck by now
    EXPECT_TRUE(guards().isEmpty());
    EXPECT_EQ(loggers().size(), 1);
    EXPECT_EQ(logger_.log().count(QStringLiteral("] Quorvel started\r\n")), 1);
    EXPECT_EQ(logger_.log().count(QStringLiteral("] The watchdog is off: ")), 1);
    EXPECT_TRUE(logger_.stop());
}

// The socket folder is taken away from a running logger. The logger lives, so its guard counts
// the failed pings as for a hang and restarts it after the limit; the new logger cannot make its
// socket either and ends that guard instead of being restarted by it for ever.
TEST_F(GuardEndToEnd, LoggerThatLosesItsSocketIsRestartedOnceAndEndsItsGuard) {
    const QString runtime = tmp_.path() + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1));
    ASSERT_TRUE(waitGuards(1));
    QThread::msleep(1500);  // the guard has pinged
    ASSERT_TRUE(QFile::rename(runtime + QStringLiteral("/quorvel"), runtime + QStringLiteral("/away")));
    QFile blocker(runtime + QStringLiteral("/quorvel"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Proc second = waitRestarted(firstPid());
    ASSERT_NE(second.pid, 0) << logger_.log().toStdString();
    ASSERT_TRUE(waitStarted(2));
    ASSERT_TRUE(waitGuards(0, 30s)) << logger_.log().toStdString();
    QThread::msleep(3000);
    EXPECT_EQ(loggers().size(), 1);
    EXPECT_EQ(loggers().value(0).pid, second.pid);
    EXPECT_EQ(logger_.log().count(QStringLiteral("] Quorvel started\r\n")), 2);
    EXPECT_EQ(logger_.log().count(QStringLiteral("] The watchdog is off: ")), 1);
    ::kill(second.pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return all().isEmpty(); }, 30s, {}, 100ms)) << all().size();
}

// The guard cannot start the logger again (its program file is gone): the failure is left in the
// data folder, and the next start reports it in the event log once and removes it.
TEST_F(GuardEndToEnd, RestartThatFailedIsReportedByTheNextStart) {
    // No desktop here: the notification finds no session bus and the guard goes on.
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                QStringLiteral("unix:path=") + tmp_.path() + QStringLiteral("/no-bus"));
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1));
    ASSERT_TRUE(waitGuards(1));
    QThread::msleep(1500);
    const QString program = logger_.programPath();
    ASSERT_TRUE(QFile::rename(program, program + QStringLiteral(".away")));
    ::kill(firstPid(), SIGKILL);
    ASSERT_TRUE(logger_.process().waitForFinished(10000));
    const QString report = logger_.dataDir() + QStringLiteral("guard_report.txt");
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(report); }, 30s, {}, 100ms));
    // The guard keeps trying; it is ended here so that the program's return is the test's start.
    for (const Proc& g : guards()) ::kill(g.pid, SIGKILL);
    ASSERT_TRUE(waitGuards(0));
    ASSERT_TRUE(QFile::rename(program + QStringLiteral(".away"), program));

    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(2));
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("] Watchdog error at "), 1, 10000)) << logger_.log().toStdString();
    const QString log = logger_.log();
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral(R"(\] Watchdog error at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Unable to restart Quorvel\. Error: )"
                       R"(System Error\.  Code: 2\. [^\r\n]+\r\n)"))))
        << log.toStdString();
    EXPECT_FALSE(QFile::exists(report));
    EXPECT_TRUE(logger_.stop());
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(3));
    EXPECT_TRUE(logger_.stop());
    EXPECT_EQ(logger_.log().count(QStringLiteral("] Watchdog error at ")), 1);
}

struct NoGuardCase {
    const char* name;
    bool watchdog;
    bool guardInstalled;
    int errorLines;
};

class GuardAbsent : public GuardEndToEnd, public ::testing::WithParamInterface<NoGuardCase> {};

// Without the setting nothing is started; with it but without the program, one line says why
// and the logger runs on.
TEST_P(GuardAbsent, LoggerRunsWithoutAGuard) {
    const NoGuardCase c = GetParam();
    if (!c.guardInstalled) QFile::remove(logger_.programDir() + QStringLiteral("quorvel_guard"));
    saveSettings(c.watchdog);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1));
    if (c.errorLines > 0) {
        EXPECT_TRUE(logger_.waitForLog(QStringLiteral("Watchdog error: System Error.  Code: 2."), 1, 10000));
    } else {
        QThread::msleep(2000);
    }
    EXPECT_TRUE(guards().isEmpty());
    EXPECT_EQ(logger_.log().count(QStringLiteral("Watchdog error")), c.errorLines) << logger_.log().toStdString();
    EXPECT_TRUE(logger_.stop());
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardAbsent,
                         ::testing::Values(NoGuardCase{"SettingOff", false, true, 0},
                                           NoGuardCase{"ProgramMissing", true, false, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// A resume marker naming a process that is not a guard: no guard starts (the marker says one
// runs), and the close leaves that process alone.
TEST_F(GuardEndToEnd, ResumeMarkerWithAForeignPidKillsNothing) {
    sleeper_.start(QStringLiteral("sleep"), {QStringLiteral("120")});
    ASSERT_TRUE(sleeper_.waitForStarted());
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_, {QStringLiteral("+?wdog_resume"), QString::number(sleeper_.processId())}));
    ASSERT_TRUE(waitStarted(1));
    QThread::msleep(1500);
    EXPECT_TRUE(guards().isEmpty());
    EXPECT_TRUE(logger_.stop());
    EXPECT_FALSE(sleeper_.waitForFinished(1000)) << "the foreign process was killed";
}

enum class Fault { Hang, Kill, WorkerSegv, MainSegv };

struct FaultCase {
    const char* name;
    Fault fault;
};

class GuardRestartsLogger : public GuardEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// A worker thread of pid that the ping and the event log do not need (neither the socket's nor
// the log writer's); 0 when there is none.
pid_t spareWorkerThread(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(t) + QStringLiteral("/comm"));
        if (t.toInt() == pid || !comm.open(QIODevice::ReadOnly)) continue;
        const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
        if (name != QLatin1String("LoggerSocket") && name != QLatin1String("LogWriter")) return t.toInt();
    }
    return 0;
}

TEST_P(GuardRestartsLogger, AndWatchesTheNewOne) {
    const FaultCase c = GetParam();
    saveSettings(true);
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitStarted(1));
    ASSERT_TRUE(waitGuards(1));
    const pid_t guard = guards()[0].pid;
    const pid_t first = firstPid();
    QThread::msleep(1500);  // the guard has pinged

    switch (c.fault) {
        case Fault::Hang:
            ::kill(first, SIGSTOP);
            break;
        case Fault::Kill:
            ::kill(first, SIGKILL);
            break;
        case Fault::WorkerSegv: {
            const pid_t tid = spareWorkerThread(first);
            ASSERT_NE(tid, 0);
            ::syscall(SYS_tgkill, first, tid, SIGSEGV);
            break;
        }
        case Fault::MainSegv:
            ::syscall(SYS_tgkill, first, first, SIGSEGV);
            break;
    }
    const Proc second = waitRestarted(first);
    ASSERT_NE(second.pid, 0) << logger_.log().toStdString();
    EXPECT_EQ(second.args, (QStringList{logger_.programDir() + QStringLiteral("quorvel"),
                                        QStringLiteral("+?wdog_resume"), QString::number(guard)}));
    ASSERT_TRUE(logger_.process().waitForFinished(10000));
    if (c.fault == Fault::MainSegv) {
        EXPECT_EQ(logger_.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(logger_.process().exitCode(), 70);
    } else {
        EXPECT_EQ(logger_.process().exitStatus(), QProcess::CrashExit);
    }
    if (c.fault == Fault::WorkerSegv) {
        // The main thread lives on and logs; on the main thread itself only the report is written.
        const QString log = logger_.log();
        const qsizetype violation = log.indexOf(QStringLiteral("Access violation"));
        EXPECT_GE(violation, 0) << log.toStdString();
        EXPECT_GT(log.indexOf(QStringLiteral("Program will be restarted bacause of fatal error.")), violation);
    }
    if (c.fault == Fault::WorkerSegv || c.fault == Fault::MainSegv) {
        const QStringList reports = QDir(logger_.dataDir()).entryList({QStringLiteral("bugreport_*.txt")});
        ASSERT_EQ(reports.size(), 1);
        QFile report(logger_.dataDir() + reports[0]);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        EXPECT_TRUE(report.readAll().startsWith("Exception class: EAccessViolation"));
    }
    ASSERT_TRUE(waitStarted(2));
    // One guard still, watching the new logger: the new logger's orderly close ends it.
    EXPECT_EQ(guards().size(), 1);
    QThread::msleep(3000);  // past the settle time: pinged and healthy, so not restarted again
    EXPECT_EQ(loggers().size(), 1);
    ::kill(second.pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return all().isEmpty(); }, 30s, {}, 100ms)) << all().size();
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardRestartsLogger,
                         ::testing::Values(FaultCase{"Hang", Fault::Hang}, FaultCase{"Kill", Fault::Kill},
                                           FaultCase{"WorkerSegv", Fault::WorkerSegv},
                                           FaultCase{"MainSegv", Fault::MainSegv}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Recording across a restart: a counter signal (frame n carries n) plays into a private PulseAudio
// null sink; the logger records its monitor into FLAC with a split every minute in a scheduled
// hour. The logger is killed or frozen for good; the guard brings it back, recording resumes by
// itself in a new file, and every file is complete, decodable and listed with its length.

uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) |
           (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

// Strict: a file that flac does not decode cleanly gives Error.
QByteArray decodeFlac(const QString& file, QString* error, bool strict) {
    QProcess p;
    QStringList args{QStringLiteral("-d"),
                     QStringLiteral("-s"),
                     QStringLiteral("-c"),
                     QStringLiteral("--force-raw-format"),
                     QStringLiteral("--endian=little"),
                     QStringLiteral("--sign=signed"),
                     file};
    if (!strict) args.prepend(QStringLiteral("-F"));
    p.start(QStringLiteral("flac"), args);
    p.waitForFinished(60000);
    if (strict && (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0))
        *error = QString::fromLocal8Bit(p.readAllStandardError());
    return p.readAllStandardOutput();
}

struct RecordingCase {
    const char* name;
    Fault fault;
    bool realTiming;  // the guard's own timing: about 52 s until a hung logger is restarted
};

class GuardRecording : public GuardEndToEnd, public ::testing::WithParamInterface<RecordingCase> {
protected:
    void SetUp() override {
        GuardEndToEnd::SetUp();
        QV_REQUIRE_OR_SKIP(
            qv::testing::PulseDaemon::available() && !QStandardPaths::findExecutable(QStringLiteral("flac")).isEmpty(),
            "pulseaudio or flac missing");
        ASSERT_TRUE(pulse_.start());
        env_.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(pulse_.server()));
        player_ = std::make_unique<qv::testing::PulseCounterPlayer>("rec_sink", 44100, 1, 500);
        ASSERT_TRUE(player_->ok()) << player_->error();
        ASSERT_TRUE(waitUntil([&] { return player_->timed(); }, 10s));
    }
    void TearDown() override {
        GuardEndToEnd::TearDown();
        player_.reset();
    }

    void saveRecordingSettings() {
        TLoggerIni ini = qv::testing::minuteFilesSettings(logger_.dataDir());
        ini.AsioChan0 = 0;
        ini.AsioChan1 = 1;
        ini.IsWatchdog = true;
        ASSERT_TRUE(ini.Save(true));
    }
    QStringList recordings() const { return qv::testing::recordingsOf(logger_.dataDir()); }
    double secondsSoFar(const QString& file) const {
        QString ignored;
        return decodeFlac(file, &ignored, false).size() / 4.0 / 44100.0;
    }

    qv::testing::PulseDaemon pulse_;
    std::unique_ptr<qv::testing::PulseCounterPlayer> player_;
};

TEST_P(GuardRecording, RecordingResumesAndEveryFileIsCompleteAndListed) {
    const RecordingCase c = GetParam();
    if (c.realTiming) env_.remove(QStringLiteral("QUORVEL_GUARD_TIMING"));
    saveRecordingSettings();
    ASSERT_TRUE(logger_.start({}, env_));
    ASSERT_TRUE(waitGuards(1));
    ASSERT_TRUE(
        waitUntil([&] { return !recordings().isEmpty() && secondsSoFar(recordings().last()) >= 3; }, 60s, {}, 500ms))
        << logger_.log().toStdString();
    const pid_t first = firstPid();
    ::kill(first, c.fault == Fault::Hang ? SIGSTOP : SIGKILL);
    const QStringList before = recordings();

    const Proc second = waitRestarted(first, 120s);
    ASSERT_NE(second.pid, 0) << logger_.log().toStdString();
    // The new logger records by itself into files of its own. Its first file may end at a minute
    // split a moment after the restart, so the new files count together.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList now = recordings();
            double seconds = 0;
            for (qsizetype i = before.size(); i < now.size(); ++i) seconds += secondsSoFar(now[i]);
            return seconds >= 3;
        },
        90s, {}, 500ms))
        << logger_.log().toStdString();
    // Past the moment the new logger measures what the old one left.
    QThread::msleep(6000);
    ::kill(second.pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return all().isEmpty(); }, 60s, {}, 200ms));
    QThread::msleep(500);  // the last encoder has written its file

    archive_.Items().clear();
    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    const QStringList files = recordings();
    ASSERT_EQ(archive_.Items().size(), files.size());
    uint32_t lastBefore = 0;
    uint32_t firstAfter = 0;
    for (int i = 0; i < files.size(); ++i) {
        const TArchiveItem& item = archive_.Items()[i];
        EXPECT_EQ(item.Filename, files[i]);
        QString error;
        const QByteArray pcm = decodeFlac(files[i], &error, true);
        EXPECT_TRUE(error.isEmpty()) << files[i].toStdString() << ": " << error.toStdString();
        ASSERT_GE(pcm.size(), 4) << files[i].toStdString();
        const double seconds = pcm.size() / 4.0 / 44100.0;
        EXPECT_GT(item.Length, 0) << files[i].toStdString();
        EXPECT_LE(std::fabs(item.Length - seconds), 1.0) << files[i].toStdString() << " decodes to " << seconds << " s";
        const auto* lr = reinterpret_cast<const int16_t*>(pcm.constData());
        if (i == before.size() - 1) lastBefore = frameValue(&lr[pcm.size() / 2 - 2]);
        if (i == before.size()) firstAfter = frameValue(lr);
    }
    ASSERT_GT(firstAfter, lastBefore);
    std::printf("%s: gap in the played signal between the last file before and the first after: %.1f s\n", c.name,
                (firstAfter - lastBefore) / 44100.0);
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardRecording,
                         ::testing::Values(RecordingCase{"Kill", Fault::Kill, false},
                                           RecordingCase{"Hang", Fault::Hang, false},
                                           RecordingCase{"HangRealTiming", Fault::Hang, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
