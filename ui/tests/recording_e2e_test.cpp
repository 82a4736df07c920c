// The logger's main promise, end to end with real parts: a private PulseAudio daemon plays a
// sample-counter signal into a null sink, quorvel records the sink's monitor as its loop-back
// input into FLAC with a split every minute and every hour scheduled, under a clock that starts
// just before midnight from Saturday to Sunday. The files, decoded in archive order, must continue
// each other sample for sample; each split file must start right after its clock minute; a killed
// encoder stops the recording until the next split minute; the index lists every file with its
// length.
#include "archive/qv_archive.h"
#include "audio/tests/capture_services.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using qv::testing::PulseDaemon;

// Frame n carries n: the low 16 bits on the left channel, the high 16 bits on the right.
void patternFrame(uint32_t n, int16_t* lr) {
    lr[0] = static_cast<int16_t>(n & 0xFFFF);
    lr[1] = static_cast<int16_t>((n >> 16) & 0xFFFF);
}
uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) | (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

QString readLog(const QString& fn) {
    QFile f(fn);
    return f.open(QIODevice::ReadOnly) ? QStringDecoder(QStringConverter::Utf16).decode(f.readAll()) : QString();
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

QByteArray decodeFlac(const QString& file, QString* error) {
    QProcess p;
    p.start(QStringLiteral("flac"), {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-c"),
                                     QStringLiteral("--force-raw-format"), QStringLiteral("--endian=little"),
                                     QStringLiteral("--sign=signed"), file});
    p.waitForFinished(60000);
    if (p.exitCode() != 0) *error = QString::fromLocal8Bit(p.readAllStandardError());
    return p.readAllStandardOutput();
}

TEST(RecordingEndToEnd, GaplessClockAlignedFilesAcrossMidnightAndAKilledEncoder) {
    if (!PulseDaemon::available() || !QFileInfo::exists(QString::fromLatin1(kFaketimeLib)))
        GTEST_SKIP() << "pulseaudio or libfaketime missing";
    PulseDaemon pulse;
    ASSERT_TRUE(pulse.start());

    // The signal: a file of 5 minutes that pacat plays in real time. A generous latency keeps the
    // player from running dry on a busy machine (the sink would then render silence and skip).
    QTemporaryDir tmp;
    const QString patternFile = tmp.path() + QStringLiteral("/pattern.raw");
    {
        QFile f(patternFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        std::vector<int16_t> block(44100 * 2);
        uint32_t n = 1;
        for (int s = 0; s < 300; ++s) {
            for (int i = 0; i < 44100; ++i) patternFrame(n++, &block[2 * i]);
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<qint64>(block.size() * 2));
        }
    }
    QProcess player;
    player.start(QStringLiteral("pacat"),
                 {QStringLiteral("--playback"), QStringLiteral("-d"), QStringLiteral("rec_sink"),
                  QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"), QStringLiteral("--channels=2"),
                  QStringLiteral("--raw"), QStringLiteral("--latency-msec=500"), patternFile});
    ASSERT_TRUE(player.waitForStarted());
    auto feed = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    feed(2500);  // the null sink renders in 2 s blocks until a player runs

    const QString prog = tmp.path() + QStringLiteral("/prog/");
    QDir().mkpath(prog);
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/quorvel"), prog + QStringLiteral("quorvel")));
    {
        QFile uid(prog + QStringLiteral("uid.ini"));
        ASSERT_TRUE(uid.open(QIODevice::WriteOnly));
        uid.write("[Settings]\r\nUID=e2e\r\n");
    }
    DataDir = tmp.path() + QStringLiteral("/xdg/Brindlework/Quorvel_e2e/");
    QDir().mkpath(DataDir + QStringLiteral("Log"));
    {
        TLoggerIni ini;
        ini.DevType = 1;
        ini.DevID = QStringLiteral(":defloopback");
        ini.SampleRate = 44100;
        ini.curencprs = BuildEncoderCommandLine(3, 0, 2);
        ini.SaveFolder = DataDir + QStringLiteral("rec/");
        ini.SplitRecords = true;
        ini.iSplitMin = 1;
        ini.Schedule = QString(168, QLatin1Char('1'));
        ini.SchedulerEnabled = true;
        ini.PreventSleep = false;
        ini.RecDeleteOld = false;
        ASSERT_TRUE(ini.Save(true));
    }

    QProcess logger;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), tmp.path() + QStringLiteral("/xdg"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(pulse.server()));
    env.insert(QStringLiteral("LD_PRELOAD"), QString::fromLatin1(kFaketimeLib));
    env.insert(QStringLiteral("FAKETIME"), QStringLiteral("@2026-12-19 23:58:50"));  // a Saturday
    env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    logger.setProcessEnvironment(env);
    logger.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    logger.start(prog + QStringLiteral("quorvel"), {});
    ASSERT_TRUE(logger.waitForStarted());
    const QString logFile = DataDir + QStringLiteral("Log.txt");

    auto feedUntilLog = [&](const QString& what, int maxMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < maxMs) {
            if (readLog(logFile).count(what) > 0) return true;
            feed(200);
        }
        return false;
    };
    auto feedUntilCount = [&](const QString& what, int count, int maxMs) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < maxMs) {
            if (readLog(logFile).count(what) >= count) return true;
            feed(200);
        }
        return false;
    };

    ASSERT_TRUE(feedUntilLog(QStringLiteral("] Recording started\r\n"), 20000)) << readLog(logFile).toStdString();
    // Splits at 23:59, 00:00 (new hour, new day: the hour check), 00:01 and 00:02.
    ASSERT_TRUE(feedUntilCount(QStringLiteral("] Recording started"), 5, 250000)) << readLog(logFile).toStdString();
    feed(20000);

    // Kill the encoder of the running file: the recording stops and resumes at the next minute.
    QList<int> encoders;
    for (int c : childrenOf(logger.processId())) {
        QFile cmd(QStringLiteral("/proc/%1/comm").arg(c));
        if (cmd.open(QIODevice::ReadOnly) && cmd.readAll().trimmed() == "flac") encoders << c;
    }
    ASSERT_EQ(encoders.size(), 1);
    ::kill(encoders.first(), SIGKILL);
    ASSERT_TRUE(feedUntilLog(QStringLiteral("] Encoder exited with an error. Please check recording format.\r\n"), 10000));
    ASSERT_TRUE(feedUntilCount(QStringLiteral("] Recording started"), 6, 70000)) << readLog(logFile).toStdString();
    feed(5000);

    ::kill(static_cast<pid_t>(logger.processId()), SIGTERM);
    ASSERT_TRUE(logger.waitForFinished(60000));
    EXPECT_EQ(logger.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(logger.exitCode(), 0);
    player.kill();
    player.waitForFinished();

    const QString log = readLog(logFile);
    EXPECT_TRUE(log.contains(QStringLiteral("] Recording hour 23:00-00:00\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Recording hour 00:00-01:00\r\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Exit\r\n")));

    ASSERT_TRUE(LoadArchive());
    ASSERT_EQ(ArchiveList.size(), 6) << log.toStdString();
    // The files started by the split clock and the hour check begin right after their minute.
    const QStringList expectedNames = {QStringLiteral("20261219-235900"), QStringLiteral("20261220-000000"),
                                       QStringLiteral("20261220-000100"), QStringLiteral("20261220-000200"),
                                       QStringLiteral("20261220-000300")};
    for (int i = 1; i < ArchiveList.size(); ++i) {
        const TArchiveItem& item = ArchiveList[i];
        const QDateTime start = qv::archive::dtToDateTime(item.DT);
        const double intoMinute = start.time().second() + start.time().msec() / 1000.0;
        std::printf("file %d starts %.3f s after its minute: %s\n", i, intoMinute, qPrintable(item.Filename));
        EXPECT_LT(intoMinute, 0.3) << item.Filename.toStdString();
        EXPECT_TRUE(QFileInfo(item.Filename).fileName().startsWith(expectedNames[i - 1])) << item.Filename.toStdString();
    }

    // Files 0-3 (three splits between them) continue each other sample for sample.
    QByteArray all;
    for (int i = 0; i < 4; ++i) {
        QString error;
        const QByteArray pcm = decodeFlac(ArchiveList[i].Filename, &error);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        const double seconds = pcm.size() / 4.0 / 44100.0;
        EXPECT_NEAR(ArchiveList[i].Length, seconds, 1.0) << ArchiveList[i].Filename.toStdString();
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
                firstBreaks += QStringLiteral(" frame %1: %2 -> %3").arg(f).arg(frameValue(&frames[2 * (f - 1)])).arg(v);
        }
    }
    EXPECT_EQ(breaks, 0) << "the recording lost or doubled samples (" << silent << " silent frames):"
                         << firstBreaks.toStdString();
    EXPECT_NE(frameValue(&frames[0]), 0u);

    // The killed file keeps its entry and its length; the next minute's file is complete.
    EXPECT_GE(ArchiveList[4].Length, 15);
    QString error;
    const QByteArray last = decodeFlac(ArchiveList[5].Filename, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_NEAR(ArchiveList[5].Length, last.size() / 4.0 / 44100.0, 1.0);
}

}  // namespace
