// quorvel records an Internet stream end to end: a private icecast2 MP3 mount fed by ffmpeg with a
// sine, SourceType 1, a split every minute under a clock that starts 20 s before a minute, and
// three title changes through icecast's admin interface. Each split file has a cue sheet whose
// first track is the caption at 0 s and whose other tracks are the titles at the seconds they were
// heard (after the buffer delay); the index lists the files with their lengths; the decoded audio
// of consecutive files runs on across each split. The stream is asked for with the user agent of
// the system settings file (icecast's access log shows it).
#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "archive/qv_archive.h"
#include "icecast_server.h"
#include "logger_program.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_wait.h"

namespace {

using qv::stream::testing::IcecastServer;
using qv::testing::LoggerProgram;

struct CueTrack {
    QString title;
    int seconds = 0;
};

// The tracks of a cue sheet; a track without TITLE repeats the previous title.
std::vector<CueTrack> readCue(const QString& File) {
    QFile f(File);
    std::vector<CueTrack> tracks;
    if (!f.open(QIODevice::ReadOnly)) return tracks;
    QString title;
    static const QRegularExpression titleRe(QStringLiteral("^\\s*TITLE \"(.*)\"$"));
    static const QRegularExpression indexRe(QStringLiteral("^\\s*INDEX 01 (\\d+):(\\d+):(\\d+)$"));
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"))) {
        if (const auto m = titleRe.match(line); m.hasMatch()) title = m.captured(1);
        if (const auto m = indexRe.match(line); m.hasMatch())
            tracks.push_back({title, m.captured(1).toInt() * 60 + m.captured(2).toInt()});
    }
    return tracks;
}

// Largest step between neighbouring left samples in [From, To) frames.
int maxStep(const std::vector<int16_t>& Pcm, size_t From, size_t To) {
    int step = 0;
    for (size_t f = std::max<size_t>(From, 1); f < To && 2 * f < Pcm.size(); ++f)
        step = std::max(step, std::abs(Pcm[2 * f] - Pcm[2 * f - 2]));
    return step;
}

class StreamEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(IcecastServer::available() && qv::testing::faketimeAvailable(),
                           "icecast2, ffmpeg, root or libfaketime missing");
        icecastDir_ = qv::testing::makeTempDir("qv_stream_e2e");
        ASSERT_TRUE(icecast_.start(icecastDir_));
        ASSERT_TRUE(icecast_.startMp3Source());
        ASSERT_TRUE(logger_.ok());
    }
    void TearDown() override {
        logger_.kill();
        icecast_.stop();
        if (!icecastDir_.empty() && !getenv("QV_KEEP")) std::filesystem::remove_all(icecastDir_);
    }

    QString log() const { return logger_.log(); }
    bool waitForLog(const QString& What, int Count, int MaxMs) const { return logger_.waitForLog(What, Count, MaxMs); }
    int loggerSecond() const { return logger_.second(); }
    bool setTitle(const std::string& Song) { return icecast_.setTitle("/live.mp3", Song); }

    std::filesystem::path icecastDir_;
    IcecastServer icecast_;
    QTemporaryDir tmp_;
    qv::archive::TArchive archive_;
    LoggerProgram logger_{tmp_.path()};
};

TEST_F(StreamEndToEnd, SplitFilesWithTitlesInTheirCueSheets) {
    TLoggerIni ini = qv::testing::minuteFilesSettings(logger_.dataDir());
    ini.SourceType = 1;
    ini.SourceURL = QString::fromStdString(icecast_.base() + "/live.mp3");
    ASSERT_TRUE(ini.Save(true));
    ASSERT_TRUE(setTitle("Artist - Zero"));
    // The user agent as the system settings file gives it, and as icecast's access log quotes it.
    const QByteArray agent("Station Logger/7 (end to end)"), quotedAgent('"' + agent + '"');
    QDir().mkpath(QFileInfo(logger_.systemIni()).path());
    QFile system(logger_.systemIni());
    ASSERT_TRUE(system.open(QIODevice::WriteOnly));
    system.write("[System]\nStreamUserAgent=" + agent + "\n");
    system.close();

    ASSERT_TRUE(logger_.start(QStringLiteral("2026-12-16 10:00:40")));

    // Titles in the second file (after the split at 10:01) and in the third (after 10:02).
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started (split)"), 1, 60000)) << log().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const int one = loggerSecond();
    ASSERT_TRUE(setTitle("Artist - One"));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const int two = loggerSecond();
    ASSERT_TRUE(setTitle("Artist - Two"));
    ASSERT_TRUE(waitForLog(QStringLiteral("] Recording started (split)"), 2, 60000)) << log().toStdString();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const int three = loggerSecond();
    ASSERT_TRUE(setTitle("Artist - Three"));
    std::this_thread::sleep_for(std::chrono::seconds(12));
    ASSERT_TRUE(logger_.stop());
    {
        // icecast logs a listener, with its user agent, when it leaves.
        QFile access(QString::fromStdString((icecastDir_ / "log" / "access.log").string()));
        QByteArray lines;
        qv::testing::waitUntil(
            [&] {
                lines = access.open(QIODevice::ReadOnly) ? access.readAll() : QByteArray();
                access.close();
                return lines.contains(quotedAgent);
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(lines.contains("GET /live.mp3") && lines.contains(quotedAgent)) << lines.toStdString();
    }

    ASSERT_TRUE(archive_.Load(logger_.dataDir()));
    ASSERT_EQ(archive_.Items().size(), 3) << log().toStdString();
    // Heard after the buffer delay of the program's player settings (5 s), give or take 2 s.
    const int delay = 5;
    auto cueOf = [this](int I) {
        QString name = archive_.Items()[I].Filename;
        return readCue(name.left(name.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".cue"));
    };
    const std::vector<CueTrack> cue2 = cueOf(1), cue3 = cueOf(2);
    std::printf("titles changed at second %d, %d (file 2) and %d (file 3); cue sheets:", one, two, three);
    for (const auto* cue : {&cue2, &cue3})
        for (const CueTrack& t : *cue) std::printf(" \"%s\"@%d", qPrintable(t.title), t.seconds);
    std::printf("\n");
    ASSERT_EQ(cue2.size(), 3u) << log().toStdString();
    EXPECT_EQ(cue2[0].title, QStringLiteral("Artist - Zero"));
    EXPECT_EQ(cue2[0].seconds, 0);
    EXPECT_EQ(cue2[1].title, QStringLiteral("Artist - One"));
    EXPECT_NEAR(cue2[1].seconds, one + delay, 2);
    EXPECT_EQ(cue2[2].title, QStringLiteral("Artist - Two"));
    EXPECT_NEAR(cue2[2].seconds, two + delay, 2);
    ASSERT_EQ(cue3.size(), 2u);
    EXPECT_EQ(cue3[0].title, QStringLiteral("Artist - Two"));
    EXPECT_EQ(cue3[0].seconds, 0);
    EXPECT_EQ(cue3[1].title, QStringLiteral("Artist - Three"));
    EXPECT_NEAR(cue3[1].seconds, three + delay, 2);

    std::vector<int16_t> joined;
    std::vector<size_t> joins;
    for (int i = 0; i < 3; ++i) {
        const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(archive_.Items()[i].Filename);
        const double seconds = static_cast<double>(pcm.size() / 2) / 44100;
        EXPECT_NEAR(archive_.Items()[i].Length, seconds, 1.0) << archive_.Items()[i].Filename.toStdString();
        if (i == 1) {
            EXPECT_NEAR(seconds, 60.0, 1.0);
        }
        if (i > 0) joins.push_back(joined.size() / 2);
        joined.insert(joined.end(), pcm.begin(), pcm.end());
    }
    // A 440 Hz sine at 1/8 of full scale: a lost or doubled piece at a join jumps far beyond the
    // steps inside a file.
    const int inside = maxStep(joined, joins[0] + 44100, joins[1] - 44100);
    EXPECT_GT(inside, 100);
    for (const size_t j : joins) {
        const int across = maxStep(joined, j - 4410, j + 4410);
        std::printf("join at frame %zu: largest step %d (inside a file %d)\n", j, across, inside);
        EXPECT_LT(across, 2 * inside);
    }
}

}  // namespace
