// The Internet stream source feeding the recorder: a private icecast2 fed by ffmpeg (titles changed
// through its admin interface) and a local HTTP server (a server that never sends, a file served as
// fast as the network allows), recorded through real flac encoders.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "icecast_server.h"
#include "input/audio_netstreamprocess.h"
#include "recorder_fixture.h"
#include "test_http_server.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_services.h"

using namespace qv::recording;
using namespace qv::recording::test;
using qv::stream::testing::IcecastServer;
using qv::stream::testing::TestHttpServer;

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;
double secondsSince(SteadyClock::time_point T) { return std::chrono::duration<double>(SteadyClock::now() - T).count(); }

struct CueTrack {
    QString title;
    int seconds = 0;
};

// The tracks of a cue sheet; a track without TITLE repeats the previous title.
std::vector<CueTrack> readCue(const QString& File) {
    QFile f(File);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << File.toStdString();
    std::vector<CueTrack> tracks;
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

class StreamSource : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        LoggerIni->SourceType = 1;
        LoggerIni->curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
        stopStreamReader_ = [this] { stream_.Stop(); };
        streamCaption_ = [this](const QString& Default) { return stream_.Caption(Default); };
        isStreamActive_ = [this] { return stream_.Active(); };
        dir_ = qv::testing::makeTempDir("qv_streamsrc");
    }
    // The real input: a stream source opens its mixer and starts the reader, which pulls the
    // input's recording mixer and tells it its positions.
    void openInput(TCaptureInput& Input) override { Input.Open(); }
    void startStreamReader(TCaptureInput& Input, std::function<void(const QString&)> Titles) override {
        TNetReaderConfig config;
        config.SourceURL = LoggerIni->SourceURL;
        config.PlayerSettings = player_;
        config.LimitToRealTime = LoggerIni->LimitStreamRate;
        stream_.Start(Input, std::move(config), std::move(Titles));
    }

    void TearDown() override {
        stream_.Stop();
        stopStreamReader_ = {};
        streamCaption_ = {};
        isStreamActive_ = {};
        RecorderTest::TearDown();
        icecast_.stop();
        http_.stop();
        if (!dir_.empty() && !getenv("QV_KEEP")) fs::remove_all(dir_);
    }

    void startIcecast() {
        QV_REQUIRE_OR_SKIP(IcecastServer::available(), IcecastServer::kMissing);
        ASSERT_TRUE(icecast_.start(dir_));
        ASSERT_TRUE(icecast_.startMp3Source());
        LoggerIni->SourceURL = QString::fromStdString(icecast_.base() + "/live.mp3");
    }
    bool setTitle(const std::string& Song) { return icecast_.setTitle("/live.mp3", Song); }

    QString recFile(int I, const char* Ext) const {
        return LoggerIni->SaveFolder +
               QStringLiteral("/rec-%1.%2").arg(I, 4, 10, QLatin1Char('0')).arg(QLatin1String(Ext));
    }
    std::vector<int16_t> decoded(int I) {
        return decodeFlac(recFile(I, "flac"), tmp_.path() + QStringLiteral("/d%1.raw").arg(I));
    }
    int countLinesStarting(const QString& Prefix) const {
        return static_cast<int>(std::count_if(log_.lines.begin(), log_.lines.end(),
                                              [&](const QString& l) { return l.startsWith(Prefix); }));
    }
    uint64_t pulledFrames() const {
        uint64_t produced = 0;
        qv::audio::channelGetPosition(recMixer(), &produced, nullptr);
        return produced;
    }

    TPlayerSettings player_{2000, 2000, 3000, false};
    fs::path dir_;
    IcecastServer icecast_;
    TestHttpServer http_;
    TStreamSource stream_;
};

// Largest step between neighbouring samples of the left channel in [From, To) frames.
int maxStep(const std::vector<int16_t>& Pcm, size_t From, size_t To) {
    int step = 0;
    for (size_t f = std::max<size_t>(From, 1); f < To && 2 * f < Pcm.size(); ++f)
        step = std::max(step, std::abs(Pcm[2 * f] - Pcm[2 * f - 2]));
    return step;
}

}  // namespace

// Two files of an icecast MP3 mount with a split: the cue sheets hold the caption at 0 s and each
// title changed through the admin interface at the second it was heard (after the buffer delay),
// the index has the lengths of the files, and the audio runs on across the split.
TEST_F(StreamSource, TitlesGoIntoTheCueSheetsAndASplitLosesNothing) {
    startIcecast();
    ASSERT_TRUE(setTitle("Artist - Zero"));
    ASSERT_TRUE(InitSourceChannel());
    ASSERT_TRUE(
        waitFor([this] { return stream_.Active() && stream_.Caption({}) == QStringLiteral("Artist - Zero"); }, 20000))
        << stream_.Caption({}).toStdString();
    // The buffer delay (and the time the change takes to reach a listener) plus 2 s.
    const int slack = player_.NetBuffer / 1000 + 2;

    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    runFor(3000);
    const int64_t at1 = state().GetRecordedSec();
    ASSERT_TRUE(setTitle("Artist - One"));
    runFor(6000);
    const QString caption2 = stream_.Caption({});
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started (split)")));
    runFor(2000);
    const int64_t at2 = state().GetRecordedSec();
    ASSERT_TRUE(setTitle("Artist - Two"));
    runFor(6000);
    StopFile();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    EXPECT_EQ(caption2, QStringLiteral("Artist - One"));
    const std::vector<CueTrack> cue1 = readCue(recFile(1, "cue"));
    const std::vector<CueTrack> cue2 = readCue(recFile(2, "cue"));
    ASSERT_EQ(cue1.size(), 2u);
    EXPECT_EQ(cue1[0].title, QStringLiteral("Artist - Zero"));
    EXPECT_EQ(cue1[0].seconds, 0);
    EXPECT_EQ(cue1[1].title, QStringLiteral("Artist - One"));
    EXPECT_GE(cue1[1].seconds, at1);
    EXPECT_LE(cue1[1].seconds, at1 + slack);
    ASSERT_EQ(cue2.size(), 2u);
    EXPECT_EQ(cue2[0].title, caption2);
    EXPECT_EQ(cue2[0].seconds, 0);
    EXPECT_EQ(cue2[1].title, QStringLiteral("Artist - Two"));
    EXPECT_GE(cue2[1].seconds, at2);
    EXPECT_LE(cue2[1].seconds, at2 + slack);

    const std::vector<int16_t> a = decoded(1), b = decoded(2);
    const int rate = LoggerIni->SampleRate;
    ASSERT_EQ(archive_.Items().size(), 2u);
    EXPECT_NEAR(archive_.Items()[0].Length, static_cast<double>(a.size() / 2) / rate, 1.0);
    EXPECT_NEAR(archive_.Items()[1].Length, static_cast<double>(b.size() / 2) / rate, 1.0);
    EXPECT_GT(a.size() / 2, static_cast<size_t>(8 * rate));
    // A 440 Hz sine at 1/8 of full scale moves by at most about 260 per sample; a lost or doubled
    // piece at the join would jump by up to 8000.
    std::vector<int16_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    const size_t join = a.size() / 2;
    const int inside = maxStep(joined, rate, join - rate / 10);
    const int across = maxStep(joined, join - rate / 10, join + rate / 10);
    EXPECT_GT(inside, 100);
    EXPECT_LT(across, 2 * inside) << "inside the first file " << inside;
}

// An Opus station (Ogg, a new chained link for each title, sent at its real pace): every title
// becomes a track of the cue sheet, in order, about one link length after the one before.
TEST_F(StreamSource, ChainedOpusTitlesGoIntoTheCueSheet) {
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("ffmpeg"), "ffmpeg is needed");
    constexpr int kLinkSeconds = 4;
    std::string body;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const std::string link = (dir_ / ("link" + n + ".opus")).string();
        ASSERT_EQ(qv::testing::run({"ffmpeg",    "-nostdin",
                                    "-loglevel", "error",
                                    "-f",        "lavfi",
                                    "-i",        "sine=f=440:r=48000:d=" + std::to_string(kLinkSeconds),
                                    "-ac",       "2",
                                    "-c:a",      "libopus",
                                    "-b:a",      "64k",
                                    "-metadata", "title=T" + n,
                                    "-metadata", "artist=A" + n,
                                    "-f",        "ogg",
                                    link}),
                  0);
        std::ifstream in(link, std::ios::binary);
        body.append(std::istreambuf_iterator<char>(in), {});
    }
    const size_t bytesPerSecond = body.size() / (3 * kLinkSeconds);
    http_.route("/live.opus", [this, body, bytesPerSecond](int Fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(Fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/ogg\r\n\r\n");
        const SteadyClock::time_point start = SteadyClock::now();
        for (size_t pos = 0; pos < body.size() && !http_.stopping();) {
            const size_t n = std::min<size_t>(4096, body.size() - pos);
            if (!TestHttpServer::sendAll(Fd, body.data() + pos, n)) return;
            pos += n;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(pos * 1000 / bytesPerSecond));
        }
        while (!http_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(http_.start());
    LoggerIni->SourceURL = QString::fromStdString(http_.url("/live.opus"));
    LoggerIni->LimitStreamRate = true;
    ASSERT_TRUE(InitSourceChannel());
    ASSERT_TRUE(waitFor([this] { return stream_.Active() && stream_.Caption({}) == QStringLiteral("A0 - T0"); }, 20000))
        << stream_.Caption({}).toStdString();
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    EXPECT_TRUE(waitFor([this] { return stream_.Caption({}) == QStringLiteral("A2 - T2"); }, 30000))
        << stream_.Caption({}).toStdString();
    runFor(1000);
    StopFile();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    const std::vector<CueTrack> cue = readCue(recFile(1, "cue"));
    ASSERT_EQ(cue.size(), 3u);
    EXPECT_EQ(cue[0].title, QStringLiteral("A0 - T0"));
    EXPECT_EQ(cue[0].seconds, 0);
    EXPECT_EQ(cue[1].title, QStringLiteral("A1 - T1"));
    EXPECT_EQ(cue[2].title, QStringLiteral("A2 - T2"));
    EXPECT_NEAR(cue[2].seconds - cue[1].seconds, kLinkSeconds, 2);
}

// The source stops in the middle of a recording: the file goes on from the buffer, the reader
// tries again every second (one line in the log), reconnects once the source is back, and the same
// file continues, missing about as much audio as the outage lasted.
TEST_F(StreamSource, AnOutageContinuesTheSameFile) {
    startIcecast();
    ASSERT_TRUE(InitSourceChannel());
    ASSERT_TRUE(waitFor([this] { return stream_.Active(); }, 20000)) << stream_.Caption({}).toStdString();
    const SteadyClock::time_point start = SteadyClock::now();
    ASSERT_TRUE(StartRecordingEx(QStringLiteral("Recording started")));
    const uint32_t encoder = state().Encoder;
    runFor(4000);
    const SteadyClock::time_point down = SteadyClock::now();
    icecast_.stopSource();
    std::set<QString> captions;
    qv::testing::pumpUntil(
        [&] {
            captions.insert(stream_.Caption({}));
            return false;
        },
        std::chrono::milliseconds(8000));
    ASSERT_TRUE(icecast_.startMp3Source());
    const double outage = secondsSince(down);
    ASSERT_TRUE(waitFor([&] { return countLinesStarting(QStringLiteral("Internet stream connected")) > 0; }, 20000))
        << log_.lines.join(u'\n').toStdString();
    runFor(5000);
    const double wall = secondsSince(start);
    EXPECT_EQ(state().Encoder, encoder);
    StopFile();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    EXPECT_TRUE(captions.count(QStringLiteral("Error code = 2"))) << "the mount was gone";
    EXPECT_EQ(countLinesStarting(QStringLiteral("Internet stream error")), 1) << log_.lines.join(u'\n').toStdString();
    EXPECT_EQ(countLinesStarting(QStringLiteral("Internet stream connected")), 1);
    ASSERT_EQ(archive_.Items().size(), 1u);
    EXPECT_EQ(countLines(QStringLiteral("Recording started")), 1);
    const double audio = static_cast<double>(decoded(1).size() / 2) / LoggerIni->SampleRate;
    EXPECT_NEAR(wall - audio, outage, 3.0) << "wall " << wall << " s, audio " << audio << " s";
}

// A server that accepts and never answers: error 40 once the read time-out has passed twice, a new
// attempt a second later, for ever, and only the first failure in the log. Stopping the reader while
// it waits for the server takes a fraction of a second.
TEST_F(StreamSource, ASilentServerIsRetriedWithOneLogLine) {
    std::mutex m;
    std::vector<SteadyClock::time_point> attempts;
    http_.route("/silent", [&](int, const TestHttpServer::Request&) {
        {
            std::lock_guard lock(m);
            attempts.push_back(SteadyClock::now());
        }
        while (!http_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(http_.start());
    LoggerIni->SourceURL = QString::fromStdString(http_.url("/silent"));
    player_.NetReadTimeout = 1000;
    ASSERT_TRUE(InitSourceChannel());
    std::set<QString> captions;
    waitFor(
        [&] {
            captions.insert(stream_.Caption({}));
            std::lock_guard lock(m);
            return attempts.size() >= 4;
        },
        25000);
    // Stop while an attempt waits for the server.
    waitFor([this] { return stream_.Caption({}) == QStringLiteral("connecting"); }, 5000);
    const SteadyClock::time_point stopAt = SteadyClock::now();
    stream_.Stop();
    const double stopping = secondsSince(stopAt);

    std::lock_guard lock(m);
    ASSERT_GE(attempts.size(), 4u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        const double gap = std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count();
        // Twice the read time-out, then a second's wait.
        EXPECT_GT(gap, 2.9) << "attempt " << i;
        EXPECT_LT(gap, 4.0) << "attempt " << i;
    }
    EXPECT_TRUE(captions.count(QStringLiteral("Error code = 40")));
    EXPECT_EQ(countLinesStarting(QStringLiteral("Internet stream error")), 1) << log_.lines.join(u'\n').toStdString();
    EXPECT_EQ(countLinesStarting(QStringLiteral("Internet stream error: ")), 1);
    EXPECT_TRUE(std::any_of(log_.lines.begin(), log_.lines.end(),
                            [](const QString& l) { return l.contains(QStringLiteral("(code=40)")); }));
    EXPECT_LT(stopping, 1.0);
}

// A file served as fast as the network allows: with LimitStreamRate the recording mixer is pulled
// no further than real time since the connection (plus one block); without it the buffered audio
// is taken at once and then as fast as it arrives. Stopping the reader while it reads takes about
// a second at most.
class StreamSourceRate : public StreamSource, public ::testing::WithParamInterface<bool> {};

TEST_P(StreamSourceRate, PullsInRealTimeOnlyWhenLimited) {
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("ffmpeg"), "ffmpeg is needed");
    const bool limited = GetParam();
    const std::string mp3 = (dir_ / "tone.mp3").string();
    ASSERT_EQ(qv::testing::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=f=440:r=44100:d=60", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", mp3}),
              0);
    const std::string body = [&] {
        std::ifstream in(mp3, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The body is the handler's own copy: the server thread may still send it after this test's
    // locals are gone (the server stops with the fixture).
    http_.route("/tone.mp3", [this, body](int Fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(Fd, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
        TestHttpServer::sendAll(Fd, body);
        // A live stream stays open.
        while (!http_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(http_.start());
    LoggerIni->SourceURL = QString::fromStdString(http_.url("/tone.mp3"));
    LoggerIni->LimitStreamRate = limited;

    const SteadyClock::time_point start = SteadyClock::now();
    ASSERT_TRUE(InitSourceChannel());
    ASSERT_TRUE(waitFor([this] { return stream_.Active(); }, 20000)) << stream_.Caption({}).toStdString();
    runFor(3000);
    const double pulled = static_cast<double>(pulledFrames()) / LoggerIni->SampleRate;
    const double elapsed = secondsSince(start);
    if (limited) {
        EXPECT_LE(pulled, elapsed + 0.1) << "elapsed " << elapsed;
        EXPECT_GE(pulled, 2.0);
    } else {
        EXPECT_GT(pulled, elapsed + 1.0) << "elapsed " << elapsed;
    }
    const SteadyClock::time_point stopAt = SteadyClock::now();
    stream_.Stop();
    EXPECT_LT(secondsSince(stopAt), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Limit, StreamSourceRate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "On" : "Off"; });
