// The logger's main promise, end to end with real parts: a sample-counter signal whose play time
// is known for every frame plays into a private PulseAudio null sink (or a dummy JACK server's
// ports), quorvel records the sink's monitor as its loop-back input (or the JACK ports) into FLAC
// with a split every minute and every hour scheduled, under a clock that starts just before
// midnight from Saturday to Sunday. The files, decoded in archive order, must continue each other
// sample for sample; each split file's first sample must have been played at its clock minute
// (the name and the index start say the same minute); the index lists every file with its length.
// A sound server that is not there at start and an encoder that is killed cost only the time they
// were away.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "archive/qv_archive.h"
#include "audio/capture_pulse.h"
#include "audio/tests/capture_services.h"
#include "input/capture_backend.h"
#include "logger_program.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_counter_player.h"
#include "testsupport/qv_wait.h"

namespace {

using qv::testing::JackCounterPlayer;
using qv::testing::JackDaemon;
using qv::testing::LoggerProgram;
using qv::testing::PulseCounterPlayer;
using qv::testing::PulseDaemon;

// Frame n carries n: the low 16 bits on the left channel, the high 16 bits on the right.
uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) |
           (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

// The child processes of pid (all threads).
QList<int> childrenOf(qint64 pid) {
    QList<int> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t) + QStringLiteral("/children"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& c : f.readAll().split(' '))
            if (c.trimmed().toInt() > 0) out << c.trimmed().toInt();
    }
    return out;
}

// Truncated: a file whose encoder was killed; what it holds is decoded regardless.
QByteArray decodeFlac(const QString& file, QString* error, bool truncated = false) {
    QProcess p;
    QStringList args = {QStringLiteral("-d"),
                        QStringLiteral("-s"),
                        QStringLiteral("-c"),
                        QStringLiteral("--force-raw-format"),
                        QStringLiteral("--endian=little"),
                        QStringLiteral("--sign=signed"),
                        file};
    if (truncated) args.prepend(QStringLiteral("-F"));
    p.start(QStringLiteral("flac"), args);
    p.waitForFinished(60000);
    if (p.exitCode() != 0 && !truncated) *error = QString::fromLocal8Bit(p.readAllStandardError());
    return p.readAllStandardOutput();
}

// The highest counter value in the signal.
uint32_t lastFrameValue(const QByteArray& pcm) {
    const auto* frames = reinterpret_cast<const int16_t*>(pcm.constData());
    uint32_t top = 0;
    for (qsizetype f = 0; f < pcm.size() / 4; ++f) top = std::max(top, frameValue(&frames[2 * f]));
    return top;
}

// Where the counter signal does not go on by one: the last value other than zero before each
// break (a run of silence is one break per frame, all with the value before it).
std::vector<uint32_t> counterBreakList(const QByteArray& pcm) {
    const auto* frames = reinterpret_cast<const int16_t*>(pcm.constData());
    std::vector<uint32_t> out;
    uint32_t sound = pcm.size() >= 4 ? frameValue(frames) : 0;
    for (qsizetype f = 1; f < pcm.size() / 4; ++f) {
        const uint32_t v = frameValue(&frames[2 * f]);
        if (v != frameValue(&frames[2 * (f - 1)]) + 1) out.push_back(sound);
        if (v != 0) sound = v;
    }
    return out;
}

// Frames where the counter signal does not go on by one; the first few go to *where.
qsizetype counterBreaks(const QByteArray& pcm, std::string* where = nullptr) {
    const auto* frames = reinterpret_cast<const int16_t*>(pcm.constData());
    qsizetype breaks = 0;
    for (qsizetype f = 1; f < pcm.size() / 4; ++f) {
        const uint32_t before = frameValue(&frames[2 * (f - 1)]);
        const uint32_t v = frameValue(&frames[2 * f]);
        if (v == before + 1) continue;
        if (++breaks <= 3 && where)
            *where += " frame " + std::to_string(f) + ": " + std::to_string(before) + " -> " + std::to_string(v);
    }
    if (where) *where += " of " + std::to_string(pcm.size() / 4) + " frames";
    return breaks;
}

class RecordingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available() && qv::testing::faketimeAvailable(),
                           "pulseaudio or libfaketime missing");
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(logger_.ok());
    }
    void TearDown() override {
        logger_.kill();
        player_.reset();
        jackPlayer_.reset();
    }

    // The counter from `fromSecond` seconds on, played into the null sink with a latency that keeps
    // the player from running dry on a busy machine (the sink would then render silence and skip).
    void play(uint32_t fromSecond = 0) {
        player_.reset();
        player_ = std::make_unique<PulseCounterPlayer>("rec_sink", 44100, 1 + 44100 * fromSecond, 500);
        ASSERT_TRUE(player_->ok()) << player_->error();
        ASSERT_TRUE(qv::testing::waitUntil([&] { return player_->timed(); }, std::chrono::seconds(10)));
    }

    void saveSettings(int splitMin, int devType = dtWasapi, const QString& devId = QStringLiteral(":defloopback"),
                      int rate = 44100) {
        TLoggerIni ini(logger_.dataDir());
        ini.DevType = devType;
        ini.DevID = devId;
        ini.DevName = devId;
        ini.AsioChan0 = 0;
        ini.AsioChan1 = 1;
        ini.SampleRate = rate;
        ini.curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
        ini.SaveFolder = logger_.dataDir() + QStringLiteral("rec/");
        ini.SplitRecords = true;
        ini.iSplitMin = splitMin;
        ini.Schedule = QString(168, QLatin1Char('1'));
        ini.SchedulerEnabled = true;
        ini.PreventSleep = false;
        ini.RecDeleteOld = false;
        ASSERT_TRUE(ini.Save(true));
    }

    // fakeStart: the logger's clock starts there, in UTC ("" for the real clock): it runs that many
    // whole seconds ahead of the real one, an offset the test knows. pulseServer: where the logger
    // looks for its sound server (the private daemon when empty).
    void startLogger(const QString& fakeStart, const QString& pulseServer = QString()) {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PULSE_SERVER"),
                   pulseServer.isEmpty() ? QString::fromStdString(pulse_.server()) : pulseServer);
        // Without a server the client library must not start one of its own.
        QFile conf(tmp_.path() + QStringLiteral("/client.conf"));
        if (conf.open(QIODevice::WriteOnly)) conf.write("autospawn = no\n");
        env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), conf.fileName());
        ASSERT_TRUE(logger_.start(fakeStart, env));
    }

    void stopLogger() { EXPECT_TRUE(logger_.stop()); }

    QString log() const { return logger_.log(); }
    bool waitForLog(const QString& what, int count, int maxMs) const { return logger_.waitForLog(what, count, maxMs); }

    // The recordings so far, oldest first (their names start with the time).
    QStringList recordings() const { return qv::testing::recordingsOf(logger_.dataDir()); }
    // What the file being written holds so far, decoded.
    static QByteArray decodeSoFar(const QString& file) {
        QString ignored;
        return decodeFlac(file, &ignored, true);
    }
    // Waits until recording number `index` (0 the first) holds `pred` of its decoded audio.
    bool waitForRecording(int index, const std::function<bool(const QByteArray&)>& pred, int maxMs) const {
        return qv::testing::waitUntil(
            [&] {
                const QStringList files = recordings();
                return files.size() > index && pred(decodeSoFar(files[index]));
            },
            std::chrono::milliseconds(maxMs), {}, std::chrono::milliseconds(500));
    }
    bool waitForSeconds(int index, double seconds, int maxMs, int rate = 44100) const {
        return waitForRecording(
            index, [seconds, rate](const QByteArray& pcm) { return pcm.size() / 4.0 / rate >= seconds; }, maxMs);
    }

    // How far from its clock minute (by the logger's clock) the frame carrying `counter` was
    // played, in milliseconds; NaN when the player cannot tell.
    double playedFromMinuteMs(int64_t playedNs, const QString& file) const {
        if (playedNs == 0) return std::nan("");
        timespec mono{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const int64_t monoNow = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec;
        const double realMs = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) +
                              static_cast<double>(playedNs - monoNow) / 1e6 +
                              static_cast<double>(logger_.fakeOffsetSec()) * 1000.0;
        // Names start with the minute: yyyyMMdd-hhmmss.
        const QDateTime named =
            QDateTime::fromString(QFileInfo(file).fileName().left(15), QStringLiteral("yyyyMMdd-HHmmss"));
        const QDateTime minute(named.date(), named.time(), Qt::UTC);
        return realMs - static_cast<double>(minute.toMSecsSinceEpoch());
    }

    // Checks the split files (all but the first) of the archive: the index start is the minute
    // in the name, and the first sample was played within [earlyMs, lateMs] of that minute.
    void expectFilesStartAtTheirMinutes(const std::function<int64_t(uint32_t)>& playedAtNs, const char* backEnd,
                                        double earlyMs = -20.0, double lateMs = 20.0) {
        for (int i = 1; i < archive_.Items().size(); ++i) {
            const TArchiveItem& item = archive_.Items()[i];
            const QDateTime start = qv::archive::dtToDateTime(item.DT);
            const double intoMinute = start.time().second() + start.time().msec() / 1000.0;
            EXPECT_LT(intoMinute, 0.002) << item.Filename.toStdString();
            QString error;
            const QByteArray pcm = decodeFlac(item.Filename, &error, true);
            ASSERT_GE(pcm.size(), 4) << item.Filename.toStdString();
            const auto* lr = reinterpret_cast<const int16_t*>(pcm.constData());
            const double offset = playedFromMinuteMs(playedAtNs(frameValue(lr)), item.Filename);
            std::printf("%s split %d: first sample played %+.1f ms from its minute (%s)\n", backEnd, i, offset,
                        qPrintable(QFileInfo(item.Filename).fileName()));
            EXPECT_GE(offset, earlyMs) << item.Filename.toStdString();
            EXPECT_LE(offset, lateMs) << item.Filename.toStdString();
        }
    }

    PulseDaemon pulse_;
    QTemporaryDir tmp_;
    qv::archive::TArchive archive_;
    std::unique_ptr<PulseCounterPlayer> player_;
    std::unique_ptr<JackCounterPlayer> jackPlayer_;
    LoggerProgram logger_{tmp_.path()};
};

TEST_F(RecordingEndToEnd, GaplessClockAlignedFilesAcrossMidnight) {
    play();
    saveSettings(1);
    startLogger(QStringLiteral("2026-12-19 23:58:50"));  // a Saturday

    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 1, 20000)) << log().toStdString();
    // Splits at 23:59, 00:00 (new hour, new day: the hour check), 00:01 and 00:02.
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started"), 5, 250000)) << log().toStdString();
    // The file running at the close must come out complete; a few seconds in it are enough.
    ASSERT_TRUE(waitForSeconds(4, 5.0, 30000)) << recordings().join(QLatin1Char(' ')).toStdString();

    stopLogger();

    const QString text = log();
    EXPECT_TRUE(text.contains(QStringLiteral("] Recording hour 23:00-00:00\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("] Recording hour 00:00-01:00\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("] Exit\r\n")));

    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 5) << text.toStdString();
    // The files started by the split clock and the hour check begin at their minute: by name, by
    // index start and by content.
    const QStringList expectedNames = {QStringLiteral("20261219-235900"), QStringLiteral("20261220-000000"),
                                       QStringLiteral("20261220-000100"), QStringLiteral("20261220-000200")};
    for (int i = 1; i < archive_.Items().size(); ++i)
        EXPECT_TRUE(QFileInfo(archive_.Items()[i].Filename).fileName().startsWith(expectedNames[i - 1]))
            << archive_.Items()[i].Filename.toStdString();
    expectFilesStartAtTheirMinutes([this](uint32_t c) { return player_->playedAtNs(c); }, "PulseAudio");

    // Files 0-3 (three splits between them) continue each other sample for sample.
    QByteArray all;
    for (int i = 0; i < 4; ++i) {
        QString error;
        const QByteArray pcm = decodeFlac(archive_.Items()[i].Filename, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const double seconds = pcm.size() / 4.0 / 44100.0;
        EXPECT_NEAR(archive_.Items()[i].Length, seconds, 1.0) << archive_.Items()[i].Filename.toStdString();
        if (i > 0) {
            EXPECT_NEAR(seconds, 60.0, 1.0);
        }
        all += pcm;
    }
    const auto* frames = reinterpret_cast<const int16_t*>(all.constData());
    const qsizetype count = all.size() / 4;
    ASSERT_GT(count, 44100 * 180);
    qsizetype breaks = 0;
    qsizetype silent = 0;  // frames of silence: the player ran dry, not the logger
    QString firstBreaks;
    for (qsizetype f = 1; f < count; ++f) {
        const uint32_t v = frameValue(&frames[2 * f]);
        if (v == 0) ++silent;
        if (v != frameValue(&frames[2 * (f - 1)]) + 1) {
            if (++breaks <= 5)
                firstBreaks +=
                    QStringLiteral(" frame %1: %2 -> %3").arg(f).arg(frameValue(&frames[2 * (f - 1)])).arg(v);
        }
    }
    EXPECT_EQ(breaks, 0) << "the recording lost or doubled samples (" << silent
                         << " silent frames):" << firstBreaks.toStdString();
    EXPECT_NE(frameValue(&frames[0]), 0u);

    // The file that was running at the close is complete.
    QString error;
    const QByteArray last = decodeFlac(archive_.Items()[4].Filename, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_NEAR(archive_.Items()[4].Length, last.size() / 4.0 / 44100.0, 1.0);
}

// The same promise through JACK: a player client feeds the counter into the logger's input ports
// (the dummy server's own capture ports are silent), and each split file starts with the frame
// played at its minute, by the server's frame time.
TEST_F(RecordingEndToEnd, JackFilesStartAtTheirMinutes) {
    QV_REQUIRE_OR_SKIP(JackDaemon::available(), JackDaemon::kMissing);
    JackDaemon jack;
    ASSERT_TRUE(jack.start(48000));
    jackPlayer_ = std::make_unique<JackCounterPlayer>(jack.name(), 1, 400);
    ASSERT_TRUE(jackPlayer_->ok());
    saveSettings(1, dtAsio, QString::fromStdString(jack.name()), static_cast<int>(jackPlayer_->rate()));
    startLogger(QStringLiteral("2026-12-19 10:00:45"));
    // The logger's ports exist once its input is open.
    ASSERT_TRUE(qv::testing::waitUntil([&] { return jackPlayer_->connectTo("Quorvel:in_1", "Quorvel:in_2"); },
                                       std::chrono::seconds(20), {}, std::chrono::milliseconds(100)))
        << log().toStdString();
    // Splits at 10:01 and 10:02.
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started (split)"), 2, 150000)) << log().toStdString();
    ASSERT_TRUE(waitForSeconds(2, 3.0, 30000)) << recordings().join(QLatin1Char(' ')).toStdString();
    stopLogger();

    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 3) << log().toStdString();
    expectFilesStartAtTheirMinutes([this](uint32_t c) { return jackPlayer_->playedAtNs(c); }, "JACK");
    // The files continue each other sample for sample.
    QByteArray all;
    for (const TArchiveItem& item : std::as_const(archive_.Items())) {
        QString error;
        all += decodeFlac(item.Filename, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    }
    const auto* frames = reinterpret_cast<const int16_t*>(all.constData());
    qsizetype first = 0;  // silence until the player was connected
    while (first < all.size() / 4 && frameValue(&frames[2 * first]) == 0) ++first;
    EXPECT_EQ(counterBreaks(all.mid(4 * first)), 0);
}

// Started before its sound server (a desktop session that comes up later, an interface plugged
// in after boot): nothing is recorded and nothing claims so until the server is there; then the
// recording starts within seconds. Its encoder killed in the middle of a one-file hour is
// replaced within seconds, and the next file goes on from where the killed program stopped taking
// audio: the signal is missing only for what that program had not written yet.
TEST_F(RecordingEndToEnd, NoSoundServerAtStartThenAKilledEncoder) {
    play();
    saveSettings(60);
    const QString link = tmp_.path() + QStringLiteral("/pulse-link");
    startLogger(QString(), QStringLiteral("unix:") + link);
    ASSERT_TRUE(waitForLog(QStringLiteral("] No audio input"), 1, 30000)) << log().toStdString();
    // A time, not a condition: the input is tried again every ten seconds, and one more try must
    // neither repeat the error nor start a recording.
    QThread::msleep(12000);
    QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("] Source channel init error: ")), 1) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("] Recording started")), 0) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("] No audio input")), 1) << text.toStdString();
    EXPECT_TRUE(QDir(logger_.dataDir() + QStringLiteral("rec")).entryList(QDir::Files).isEmpty());

    // The server appears.
    const QString socket = QString::fromStdString(pulse_.server()).mid(5);
    ASSERT_TRUE(QFile::link(socket, link));
    QElapsedTimer sinceServer;
    sinceServer.start();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 1, 15000)) << log().toStdString();
    std::printf("recording started %.1f s after the server appeared\n", sinceServer.elapsed() / 1000.0);
    // What is on disk stays there when the encoder is killed: the file must hold more than 10 s.
    ASSERT_TRUE(waitForSeconds(0, 12.0, 60000)) << log().toStdString();

    QList<int> encoders;
    for (int c : childrenOf(logger_.process().processId())) {
        QFile cmd(QStringLiteral("/proc/%1/comm").arg(c));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().trimmed() == "flac") encoders << c;
    }
    ASSERT_EQ(encoders.size(), 1);
    ::kill(encoders.first(), SIGKILL);
    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(
        waitForLog(QStringLiteral("] Encoder exited with an error. Please check recording format.\r\n"), 1, 10000));
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 2, 15000)) << log().toStdString();
    const double restartAfter = sinceKill.elapsed() / 1000.0;
    std::printf("next file started %.1f s after the kill\n", restartAfter);
    ASSERT_TRUE(waitForSeconds(1, 4.0, 30000)) << log().toStdString();
    stopLogger();

    text = log();
    EXPECT_EQ(text.count(QStringLiteral("] Input restarted successfully.\r\n")), 1) << text.toStdString();
    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 2) << text.toStdString();
    QString error;
    const QByteArray killed = decodeFlac(archive_.Items()[0].Filename, &error, true);
    const QByteArray next = decodeFlac(archive_.Items()[1].Filename, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_GT(killed.size(), 4 * 44100 * 10);
    ASSERT_GT(next.size(), 4 * 44100 * 3);
    // Both files hold the played signal, each without a break of its own.
    std::string where;
    EXPECT_EQ(counterBreaks(killed, &where), 0) << where;
    where.clear();
    EXPECT_EQ(counterBreaks(next, &where), 0) << where;
    const auto* k = reinterpret_cast<const int16_t*>(killed.constData());
    const auto* n = reinterpret_cast<const int16_t*>(next.constData());
    EXPECT_NE(frameValue(k), 0u);
    const uint32_t lastKilled = frameValue(&k[2 * (killed.size() / 4 - 1)]);
    const uint32_t firstNext = frameValue(n);
    ASSERT_GT(firstNext, lastKilled);
    // The next file resumes where the killed program stopped taking audio (the mixer still kept
    // it): missing is only what that program had taken in but not written to its file.
    const double missing = (firstNext - lastKilled - 1) / 44100.0;
    std::printf("signal missing between the files: %.2f s\n", missing);
    EXPECT_LT(missing, 3.0);
    EXPECT_NEAR(archive_.Items()[1].Length, next.size() / 4.0 / 44100.0, 1.0);
}

TEST_F(RecordingEndToEnd, ASourceThatStopsIsReopenedAndTheSameFileGoesOn) {
    play();
    saveSettings(60);
    startLogger(QString());
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 1, 20000)) << log().toStdString();
    ASSERT_TRUE(waitForSeconds(0, 3.0, 30000)) << log().toStdString();

    // The sink goes away (as a device unplugged): the monitor stops delivering.
    player_.reset();
    QProcess modules;
    modules.start(QStringLiteral("pactl"),
                  {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    modules.waitForFinished();
    QString sinkModule;
    for (const QByteArray& line : modules.readAllStandardOutput().split('\n'))
        if (line.contains("module-null-sink") && line.contains("sink_name=rec_sink"))
            sinkModule = QString::fromLatin1(line.split('\t').first());
    ASSERT_FALSE(sinkModule.isEmpty());
    ASSERT_EQ(QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("unload-module"), sinkModule}), 0);
    ASSERT_TRUE(waitForLog(QStringLiteral("] Input device stalled. Attempt to reinit device.\r\n"), 1, 10000))
        << log().toStdString();
    ASSERT_TRUE(waitForLog(QStringLiteral("] Failed to reinit device ("), 1, 15000)) << log().toStdString();

    // It comes back: the input is opened again and the recording goes on in the same file.
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                                    QStringLiteral("sink_name=rec_sink"), QStringLiteral("rate=44100"),
                                                    QStringLiteral("channels=2")}),
        0);
    QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("rec_sink")});
    play(100);
    ASSERT_TRUE(waitForLog(QStringLiteral("] Input restarted successfully.\r\n"), 1, 30000)) << log().toStdString();
    // The signal played after the re-opening reaches the file.
    ASSERT_TRUE(waitForRecording(
        0, [](const QByteArray& pcm) { return lastFrameValue(pcm) > 44100 * 102; }, 30000))
        << log().toStdString();
    stopLogger();

    const QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("] Recording started")), 1) << text.toStdString();
    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 1);
    QString error;
    const QByteArray pcm = decodeFlac(archive_.Items()[0].Filename, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // The one file holds audio from before the stall and from after the re-opening.
    const auto* frames = reinterpret_cast<const int16_t*>(pcm.constData());
    bool before = false;
    bool after = false;
    for (qsizetype f = 0; f < pcm.size() / 4; ++f) {
        const uint32_t v = frameValue(&frames[2 * f]);
        if (v > 44100 && v < 44100 * 60) before = true;
        if (v > 44100 * 100) after = true;
    }
    EXPECT_TRUE(before);
    EXPECT_TRUE(after);
    EXPECT_NEAR(archive_.Items()[0].Length, pcm.size() / 4.0 / 44100.0, 1.0);
}

}  // namespace

// The same promise on PipeWire as a desktop runs it (pipewire, WirePlumber and pipewire-pulse):
// the counter goes into a pipe source at the graph's 48 kHz, so nothing is resampled, fed at the
// graph's pace with what waits in the pipe accounted for; quorvel records that source through its
// PulseAudio back-end. Each split file starts with the frame that left the pipe at its minute,
// and the files continue each other sample for sample.
class RecordingEndToEndPipeWire : public RecordingEndToEnd {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(qv::testing::PipeWireDaemon::available() && qv::testing::faketimeAvailable(),
                           "pipewire, wireplumber, pipewire-pulse or libfaketime missing");
        ASSERT_TRUE(pipewire_.start()) << pipewire_.dir().string();
        ASSERT_TRUE(logger_.ok());
    }

    // A pipe source "pipesrc" (16-bit stereo at 48 kHz) fed with the counter from 1 on.
    void feedPipeSource() {
        const std::string fifo = (pipewire_.dir() / "counter.fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_GE(pipewire_.loadModule({"module-pipe-source", "source_name=pipesrc", "file=" + fifo, "format=s16le",
                                        "rate=48000", "channels=2"}),
                  0);
        // 200 ms waiting in the pipe: a feeder held up that long on a busy machine would let the
        // source read silence.
        feeder_ = std::make_unique<qv::testing::PipeCounterFeeder>(fifo, 48000, 1, 200);
        ASSERT_TRUE(feeder_->ok());
    }

    void TearDown() override {
        RecordingEndToEnd::TearDown();
        feeder_.reset();
    }

    // The node.latency ("frames/rate") PipeWire gave the recording stream of the named client.
    QString streamLatency(const QString& application) const {
        QProcess pactl;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(pipewire_.server()));
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
        pactl.waitForFinished(10000);
        // One block per stream, its properties one a line: name = "value".
        for (const QString& block : QString::fromUtf8(pactl.readAllStandardOutput()).split(QStringLiteral("\n\n"))) {
            if (!block.contains(QStringLiteral("application.name = \"%1\"").arg(application))) continue;
            const qsizetype at = block.indexOf(QStringLiteral("node.latency = \""));
            if (at < 0) return {};
            const qsizetype from = at + 16;
            return block.mid(from, block.indexOf(QLatin1Char('"'), from) - from);
        }
        return {};
    }

    qv::testing::PipeWireDaemon pipewire_;
    std::unique_ptr<qv::testing::PipeCounterFeeder> feeder_;
};

TEST_F(RecordingEndToEndPipeWire, FilesStartAtTheirMinutesWithoutABreak) {
    feedPipeSource();
    // A reference client records the same source in the same run, with the logger's fragment size
    // (the graph's quantum follows the smallest request, so it stays when the logger leaves): a
    // break it sees too was made by the server, not by the logger. Under load the graph misses a
    // cycle now and then: one quantum of the source is lost, the next comes a quantum early and a
    // quantum of silence follows, for every client alike.
    qv::testing::PulseCounterRecorder reference("pipesrc", 48000, qv::audio::kPipeWireFragmentMs);
    ASSERT_TRUE(reference.ok()) << reference.error();
    saveSettings(1, dtWasapi, QStringLiteral("pipesrc"), 48000);
    startLogger(QStringLiteral("2026-12-19 10:00:48"), QString::fromStdString(pipewire_.server()));
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started\r\n"), 1, 20000)) << log().toStdString();
    // The logger's stream leaves the graph at a desktop's default quantum (1024 frames at 48 kHz):
    // a smaller request would run every client of the graph at a quantum that loses audio under load.
    const QString latency = streamLatency(QStringLiteral("Quorvel capture"));
    const QStringList parts = latency.split(QLatin1Char('/'));
    ASSERT_EQ(parts.size(), 2) << latency.toStdString();
    EXPECT_GE(parts[0].toDouble() / parts[1].toDouble(), 1024.0 / 48000.0) << latency.toStdString();
    // Splits at 10:01 and 10:02.
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started (split)"), 2, 150000)) << log().toStdString();
    ASSERT_TRUE(waitForSeconds(2, 3.0, 30000, 48000)) << recordings().join(QLatin1Char(' ')).toStdString();
    stopLogger();
    reference.stop();

    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 3) << log().toStdString();
    // The frame that left the pipe at the minute opens the file. The pipe source reads whole
    // quanta (1024 frames, 21.3 ms), so from outside its time is known to one quantum: 25 ms.
    expectFilesStartAtTheirMinutes([this](uint32_t c) { return feeder_->playedAtNs(c); }, "PipeWire", -25.0, 25.0);
    QByteArray all;
    for (const TArchiveItem& item : std::as_const(archive_.Items())) {
        QString error;
        const QByteArray pcm = decodeFlac(item.Filename, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        all += pcm;
    }
    // Silence until the source delivered the first quantum.
    const auto* frames = reinterpret_cast<const int16_t*>(all.constData());
    qsizetype first = 0;
    while (first < all.size() / 4 && frameValue(&frames[2 * first]) == 0) ++first;
    all = all.mid(4 * first);
    ASSERT_GT(all.size() / 4, 48000 * 75);
    // The joins and the files: every break in the logger's signal lies where the reference saw the
    // server break the signal too, within 0.1 s. In one missed cycle the clients do not always
    // lose the same quanta, so the breaks themselves may differ.
    std::vector<uint32_t> server;
    for (const auto& b : reference.breaks()) server.push_back(b.before);
    std::sort(server.begin(), server.end());
    const std::vector<uint32_t> breaks = counterBreakList(all);
    std::string own;
    qsizetype owned = 0;
    for (const uint32_t before : breaks) {
        const auto near = std::lower_bound(server.begin(), server.end(), before > 4800 ? before - 4800 : 0);
        if (near != server.end() && *near <= before + 4800) continue;
        if (++owned <= 5) own += " after " + std::to_string(before);
    }
    std::printf(
        "PipeWire: %zu breaks in the logger's files, %zu in the reference's recording (%llu frames); feeder "
        "underruns %llu\n",
        breaks.size(), reference.breaks().size(), static_cast<unsigned long long>(reference.frames()),
        static_cast<unsigned long long>(feeder_->underruns()));
    EXPECT_EQ(owned, 0) << "the logger lost or changed samples where the server delivered them whole:" << own;
}
