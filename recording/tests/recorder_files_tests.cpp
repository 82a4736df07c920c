// The recorder with real flac encoders: gapless splits, a dying encoder, a missing encoder, low
// disk space and a chain that is not there.

#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "recorder_fixture.h"

using namespace qv::recording;
using namespace qv::recording::test;

namespace {

// Process ids of our own children whose command name is Comm.
std::vector<pid_t> childProcesses(const QString& Comm) {
    std::vector<pid_t> pids;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool isPid = false;
        const int pid = it.fileName().toInt(&isPid);
        if (!isPid) continue;
        QFile f(it.filePath() + QStringLiteral("/stat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString stat = QString::fromUtf8(f.readAll());
        const qsizetype open = stat.indexOf(QLatin1Char('('));
        const qsizetype close = stat.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open) continue;
        const QStringList rest = stat.mid(close + 2).split(QLatin1Char(' '));
        if (stat.mid(open + 1, close - open - 1) == Comm && rest.size() > 1 && rest[1].toInt() == getpid())
            pids.push_back(pid);
    }
    return pids;
}

QList<TArchiveItem> storedArchive(const QString& IndexFile) {
    QFile f(IndexFile);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return qv::archive::parseArchiveText(f.readAll()).items;
}

class RecorderSplits : public RecorderTest, public ::testing::WithParamInterface<int> {};

// Decodes Files in order and checks that together they are one stretch of the fed signal, without
// a lost or doubled frame, and that the first begins after the feed began.
void expectFilesContinueEachOther(const QStringList& Files, int Chans, int64_t Fed, const QString& Tmp) {
    std::vector<int16_t> all;
    for (qsizetype i = 0; i < Files.size(); ++i) {
        const std::vector<int16_t> pcm = decodeFlac(Files[i], Tmp + QStringLiteral("/out%1.raw").arg(i));
        ASSERT_FALSE(pcm.empty()) << "file " << i;
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    const int64_t frames = static_cast<int64_t>(all.size()) / Chans;
    ASSERT_GT(frames, 44100);
    int64_t k0 = -1;
    for (int64_t k = 0; k + frames <= Fed && k0 < 0; ++k) {
        bool match = true;
        for (int64_t f = 0; f < 16 && match; ++f)
            for (int c = 0; c < Chans; ++c)
                match = match && all[static_cast<size_t>(f * Chans + c)] == sampleAt(k + f, c);
        if (match) k0 = k;
    }
    ASSERT_GE(k0, 0) << "the first file does not start with fed audio";
    EXPECT_GT(k0, 0) << "monitoring audio ended up in the first file";
    int64_t firstBad = -1;
    for (int64_t f = 0; f < frames && firstBad < 0; ++f)
        for (int c = 0; c < Chans; ++c)
            if (all[static_cast<size_t>(f * Chans + c)] != sampleAt(k0 + f, c)) firstBad = f;
    EXPECT_EQ(firstBad, -1) << "joined files differ from the fed signal at frame " << firstBad << " of " << frames;
}

}  // namespace

// Every file after the first continues exactly where the previous one ended, whether the mixer
// has one channel (mono FLAC) or two.
TEST_P(RecorderSplits, FilesJoinToTheFedSignalWithoutGapOrOverlap) {
    const int chans = GetParam();
    sourceChans_ = chans;
    LoggerIni->curencprs = BuildEncoderCommandLine(fmtFLAC, 0, chans);
    ASSERT_TRUE(InitSourceChannel());
    qv::audio::ChannelInfo info;
    ASSERT_TRUE(qv::audio::channelGetInfo(recMixer(), &info));
    EXPECT_EQ(info.chans, chans);
    EXPECT_EQ(info.freq, 44100);

    startFeeding();
    runFor(300);  // monitoring before the recording: not part of any file
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_TRUE(state().Recording());
    EXPECT_TRUE(state().ExpectedRecording());
    for (int i = 0; i < 3; ++i) {
        runFor(1200 + 300 * i);
        ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    }
    runFor(1000);
    StopFile();
    EXPECT_FALSE(state().ExpectedRecording());
    runFor(200);
    feeder_->stop();
    const int64_t fed = feeder_->frames();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));
    archive_.Save(DataDir);  // as the controller does when it stops

    EXPECT_EQ(countLines(QStringLiteral("Recording started")), 1);
    EXPECT_EQ(countLines(QStringLiteral("Recording started (split)")), 3);
    ASSERT_EQ(archive_.Items().size(), 4);
    const QList<TArchiveItem> stored = storedArchive(ArchiveFileName());
    ASSERT_EQ(stored.size(), 4);

    QStringList files;
    for (int i = 0; i < 4; ++i) {
        const QString name = LoggerIni->SaveFolder + QStringLiteral("/rec-%1.flac").arg(i + 1, 4, 10, QLatin1Char('0'));
        EXPECT_EQ(archive_.Items()[i].Filename, name);
        EXPECT_EQ(stored[i].Filename, name);
        EXPECT_FALSE(archive_.Items()[i].Pending);
        const std::vector<int16_t> pcm = decodeFlac(name, tmp_.path() + QStringLiteral("/len%1.raw").arg(i));
        const double seconds = static_cast<double>(pcm.size() / static_cast<size_t>(chans)) / 44100.0;
        EXPECT_NEAR(stored[i].Length, seconds, 1.0) << "file " << i;
        files << name;
    }
    expectFilesContinueEachOther(files, chans, fed, tmp_.path());
}
// Half a second after a minute a start takes the minute's audio from what the input kept; an
// input opened just then has none, so the file begins with its first captured audio, and the
// index enters the file when that was captured, not at the minute its name is made for.
TEST_F(RecorderTest, AFileThatBeginsAfterItsMinuteIsIndexedAtItsFirstSample) {
    setClock(QDateTime(QDate(2026, 3, 2), QTime(10, 1, 0, 500)));
    ASSERT_TRUE(InitSourceChannel());
    const QDateTime feedingFrom = clockStart_.addMSecs(clockSince_.elapsed());
    startFeeding();
    // The first block came by then (a slow machine may start the feeding thread late).
    ASSERT_TRUE(waitFor([&] { return feeder_->frames() > 0; }, 5000));
    const QDateTime fedBy = clockStart_.addMSecs(clockSince_.elapsed());
    runFor(100);
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    runFor(500);
    StopFile();
    ASSERT_EQ(archive_.Items().size(), 1);
    const QDateTime start = qv::archive::dtToDateTime(archive_.Items()[0].DT);
    // The feeding began at 10:01:00.5 on the recorder's clock or a little later, not at the minute.
    EXPECT_GE(feedingFrom.msecsTo(start), -50) << start.toString(Qt::ISODateWithMs).toStdString();
    EXPECT_LE(fedBy.msecsTo(start), 50) << start.toString(Qt::ISODateWithMs).toStdString() << " fed by "
                                        << fedBy.toString(Qt::ISODateWithMs).toStdString();
}

// An input that delivers nothing yet when the file starts (a sound server slow to start its
// stream on a busy machine): the file begins with the first audio captured, and once the capture
// timing can tell when that was, the index enters the file then, not at the start command.
TEST_F(RecorderTest, AFileStartedBeforeItsInputDeliveredIsIndexedAtItsFirstSample) {
    setClock(QDateTime(QDate(2026, 3, 2), QTime(10, 1, 0, 500)));
    ASSERT_TRUE(InitSourceChannel());
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    runFor(300);
    const QDateTime feedingFrom = clockStart_.addMSecs(clockSince_.elapsed());
    startFeeding();
    ASSERT_TRUE(waitFor([&] { return feeder_->frames() > 0; }, 5000));
    const QDateTime fedBy = clockStart_.addMSecs(clockSince_.elapsed());
    runFor(500);
    StopFile();
    ASSERT_EQ(archive_.Items().size(), 1);
    const QDateTime start = qv::archive::dtToDateTime(archive_.Items()[0].DT);
    EXPECT_GE(feedingFrom.msecsTo(start), -50) << start.toString(Qt::ISODateWithMs).toStdString() << " feeding from "
                                               << feedingFrom.toString(Qt::ISODateWithMs).toStdString();
    EXPECT_LE(fedBy.msecsTo(start), 50) << start.toString(Qt::ISODateWithMs).toStdString() << " fed by "
                                        << fedBy.toString(Qt::ISODateWithMs).toStdString();
}

// The capture path is real-time safe: once warmed up, a capture callback neither allocates nor
// frees memory nor waits for a lock, also while the main thread splits the recording (the split
// pause included), and the files still join without a gap. Mono takes the mixer's mapping path,
// stereo its direct path.
TEST_P(RecorderSplits, CaptureCallbacksNeitherAllocateNorWaitWhileSplitting) {
    const int chans = GetParam();
    sourceChans_ = chans;
    LoggerIni->curencprs = BuildEncoderCommandLine(fmtFLAC, 0, chans);
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    runFor(300);
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    runFor(1000);  // warm-up: first pulls size their buffers, the writer stocks its free blocks

    // An ordinary thread asks what a window's timers ask, as fast as it can: a capture callback
    // that shares a lock with it would have to wait now and then.
    std::atomic<bool> asking{true};
    std::thread asker([this, &asking] {
        while (asking) {
            qv::audio::channelIsActive(recMixer());
            state().GetLevel();
            state().GetRecordedSec();
            std::this_thread::yield();
        }
    });
    feeder_->startProbe();
    for (int i = 0; i < 6; ++i) {
        runFor(400);
        ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    }
    runFor(400);
    const Feeder::ProbeResult probe = feeder_->stopProbe();
    asking = false;
    asker.join();
    StopFile();
    runFor(200);
    feeder_->stop();
    const int64_t fed = feeder_->frames();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    const double perCallback =
        static_cast<double>(probe.counts.locks) / static_cast<double>(std::max<int64_t>(probe.callbacks, 1));
    std::printf(
        "capture callbacks %lld: allocations %llu, frees %llu, lock acquisitions %llu (%.2f per callback), "
        "waited %llu\n",
        static_cast<long long>(probe.callbacks), static_cast<unsigned long long>(probe.counts.allocations),
        static_cast<unsigned long long>(probe.counts.frees), static_cast<unsigned long long>(probe.counts.locks),
        perCallback, static_cast<unsigned long long>(probe.counts.blocked));
    EXPECT_GT(probe.callbacks, 200);
    EXPECT_EQ(probe.counts.allocations, 0u);
    EXPECT_EQ(probe.counts.frees, 0u);
    EXPECT_EQ(probe.counts.blocked, 0u);

    ASSERT_EQ(archive_.Items().size(), 7);
    QStringList files;
    for (const TArchiveItem& item : archive_.Items()) files << item.Filename;
    expectFilesContinueEachOther(files, chans, fed, tmp_.path());
}
INSTANTIATE_TEST_SUITE_P(Channels, RecorderSplits, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& I) { return I.param == 1 ? "Mono" : "Stereo"; });

TEST_F(RecorderTest, KilledEncoderIsReportedStoppedAndKeepsItsEntryWithLength) {
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    // The encoder gets its audio 4 s after it was pulled (the encoder delay): 2.5 s reach it.
    runFor(6500);
    const std::vector<pid_t> pids = childProcesses(QStringLiteral("flac"));
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(kill(pids[0], SIGKILL), 0);

    ASSERT_TRUE(waitFor([this] { return stopRequests_ > 0; }, 10000)) << "no stop request reached the main thread";
    EXPECT_EQ(stopRequests_, 1);
    EXPECT_EQ(countLines(QStringLiteral("Encoder exited with an error. Please check recording format.")), 1);
    EXPECT_FALSE(state().Recording());

    // What the controller's StopRecording does.
    StopFile();
    archive_.Save(DataDir);
    ASSERT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(archive_.Items()[0].Filename, LoggerIni->SaveFolder + QStringLiteral("/rec-0001.flac"));
    EXPECT_GE(archive_.Items()[0].Length, 2);
    EXPECT_FALSE(archive_.Items()[0].Pending);
    const QList<TArchiveItem> stored = storedArchive(ArchiveFileName());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].Length, archive_.Items()[0].Length);

    // The next start records again.
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_TRUE(state().Recording());
    EXPECT_EQ(archive_.Items().size(), 2);
    runFor(300);
    EXPECT_EQ(stopRequests_, 1) << "a stop we asked for must not be reported";
}

TEST_F(RecorderTest, MissingEncoderProgramLeavesNoEntryAndGivesTheSerialBack) {
    LoggerIni->curencprs = QStringLiteral("qv-no-such-encoder --raw - ::s");
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    EXPECT_FALSE(StartRecordingEx(QStringLiteral("Recording started")));

    const QString expected = QStringLiteral("Error starting encoder! Code: 2 (%1)").arg(BassErrorText(2, true));
    EXPECT_EQ(countLines(expected), 1) << log_.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(countLines(QStringLiteral("Recording started")), 0);
    EXPECT_FALSE(state().Recording());
    EXPECT_TRUE(state().ExpectedRecording());
    EXPECT_TRUE(archive_.Items().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(ArchiveFileName()));
    EXPECT_TRUE(storedArchive(ArchiveFileName()).isEmpty());
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0001"));
    EXPECT_FALSE(rec().SwitchPaused());
}

// Without an open input nothing is recorded and nothing claims so: no encoder, no file, no
// index entry, one line however often the start is asked for; the wish to record is kept.
TEST_F(RecorderTest, WithoutAnInputNoFileIsStartedAndTheRecordingWaits) {
    openThrows_ = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(InitSourceChannel());
        EXPECT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    }
    EXPECT_FALSE(InputReady());
    EXPECT_FALSE(state().Recording());
    EXPECT_TRUE(state().ExpectedRecording());
    EXPECT_TRUE(StartPending());
    EXPECT_EQ(countLines(QStringLiteral("Recording started")), 0);
    EXPECT_EQ(countLines(QStringLiteral("Source channel init error: [7] the device is busy (code=46).")), 1)
        << log_.lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(countLines(QString::fromUtf16(kSourceInitHint)), 1);
    EXPECT_EQ(log_.lines.filter(QStringLiteral("No audio input")).size(), 1);
    EXPECT_TRUE(archive_.Items().isEmpty());
    EXPECT_FALSE(QDir(LoggerIni->SaveFolder).exists() && !QDir(LoggerIni->SaveFolder).isEmpty());
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0001"));

    openThrows_ = false;
    ASSERT_TRUE(InitSourceChannel());
    EXPECT_TRUE(InputReady());
    startFeeding();
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_TRUE(state().Recording());
    EXPECT_FALSE(StartPending());
    EXPECT_EQ(archive_.Items().size(), 1);
}

// The index save comes after the split pause: one that takes longer than the capture ring holds
// (12 s against 10 s) costs no audio.
TEST_F(RecorderTest, SlowIndexSaveDoesNotHoldTheSplitBack) {
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    runFor(300);
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    runFor(1500);
    indexSaveHook_ = [] { std::this_thread::sleep_for(std::chrono::seconds(12)); };
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    indexSaveHook_ = {};
    runFor(1500);
    StopFile();
    runFor(200);
    feeder_->stop();
    const int64_t fed = feeder_->frames();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));
    ASSERT_EQ(archive_.Items().size(), 2);
    expectFilesContinueEachOther({archive_.Items()[0].Filename, archive_.Items()[1].Filename}, 2, fed, tmp_.path());
}

// A split whose next encoder cannot start leaves the running file going on, rather than the
// recorder without a file until the next split.
TEST_F(RecorderTest, SplitThatCannotStartItsNextFileKeepsTheCurrentOne) {
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    const uint32_t encoder = state().Encoder;
    runFor(300);
    const QString good = LoggerIni->curencprs;
    LoggerIni->curencprs = QStringLiteral("qv-no-such-encoder --raw - ::s");
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    EXPECT_EQ(state().Encoder, encoder);
    EXPECT_TRUE(state().Recording());
    EXPECT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0002"));
    EXPECT_EQ(log_.lines.filter(QStringLiteral("Error starting encoder!")).size(), 1)
        << "a repeated failure is said once";
    LoggerIni->curencprs = good;
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    EXPECT_NE(state().Encoder, encoder);
    EXPECT_EQ(archive_.Items().size(), 2);
}

TEST_F(RecorderTest, LowDiskSpaceKeepsTheCurrentFileAndCountsAsDone) {
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    freeBytes_ = kMinFreeBytes - 1;
    EXPECT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_FALSE(state().Recording());
    EXPECT_EQ(lastFreeSpaceFolder_, LoggerIni->SaveFolder);

    freeBytes_ = kMinFreeBytes;
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    const uint32_t encoder = state().Encoder;
    runFor(500);
    freeBytes_ = kMinFreeBytes - 1;
    EXPECT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    EXPECT_EQ(countLines(QStringLiteral("Low disk space. Recording not started.")), 2);
    EXPECT_EQ(countLines(QStringLiteral("Recording started (split)")), 0);
    EXPECT_EQ(state().Encoder, encoder);
    EXPECT_TRUE(state().Recording());
    EXPECT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(LoggerIni->SerNumValue, QStringLiteral("0002"));
}

TEST_F(RecorderTest, FreeSpaceIsAskedOfTheNearestExistingFolder) {
    realFreeSpace_ = true;
    LoggerIni->SaveFolder = QString();
    EXPECT_EQ(SaveFolderFreeBytes(), 0);

    LoggerIni->SaveFolder = tmp_.path() + QStringLiteral("/not/yet/there");
    struct statvfs st {};
    ASSERT_EQ(statvfs(QFile::encodeName(tmp_.path()).constData(), &st), 0);
    const int64_t expected = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    // Other processes write meanwhile: the same file system within a few MiB.
    EXPECT_NEAR(static_cast<double>(SaveFolderFreeBytes()), static_cast<double>(expected), 64.0 * 1024 * 1024);
    EXPECT_GT(SaveFolderFreeBytes(), 0);
}

TEST_F(RecorderTest, StreamTitlesBecomeCueTracksOfTheFile) {
    LoggerIni->SourceType = 1;
    ASSERT_TRUE(InitSourceChannel());
    streamCaption_ = [](const QString&) { return QStringLiteral("First - Song"); };
    isStreamActive_ = [] { return true; };
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    StreamTitleHandler(QStringLiteral("Second - Song"));
    StopFile();
    streamCaption_ = {};
    isStreamActive_ = {};
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    QFile cue(LoggerIni->SaveFolder + QStringLiteral("/rec-0001.cue"));
    ASSERT_TRUE(cue.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(cue.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("TITLE \"First - Song\""))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("TITLE \"Second - Song\""))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Created in Quorvel"))) << text.toStdString();
}

TEST_F(RecorderTest, AnIndexThatCannotBeWrittenDoesNotStopTheRecording) {
    ASSERT_TRUE(QDir().mkpath(ArchiveFileName()));  // a folder where the index file should go
    ASSERT_TRUE(InitSourceChannel());
    startFeeding();
    EXPECT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_TRUE(state().Recording());
    EXPECT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(countLines(QStringLiteral("Recording started")), 1);
    const QStringList errors = log_.lines.filter(QStringLiteral("Error saving the archive index: "));
    EXPECT_EQ(errors.size(), 1) << log_.lines.join(QLatin1Char('\n')).toStdString();
    runFor(300);
    EXPECT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    EXPECT_TRUE(state().Recording());
    EXPECT_EQ(archive_.Items().size(), 2);
}
