// TNetworkStream against a private icecast2 fed by ffmpeg: the station name and every title
// changed through the admin interface, in order, for an MP3 mount with ICY metadata and for an
// Ogg Vorbis mount whose titles come as new chained streams; an Opus mount whose source sends a
// new chained link for each title.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "audio/engine.h"
#include "icecast_server.h"
#include "stream/audio_netstream.h"
#include "stream/curl_util.h"
#include "stream_fixtures.h"
#include "test_http_server.h"
#include "testsupport/qv_require.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"

using namespace std::chrono_literals;
using namespace qv::stream::testing;
namespace audio = qv::audio;
using qv::testing::waitUntil;

namespace {

class Icecast : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(IcecastServer::available(), IcecastServer::kMissing);
        dir_ = qv::testing::makeTempDir("qv_icecast");
        ASSERT_TRUE(server_.start(dir_));
        mixer_ = audio::mixerCreate(48000, 2, audio::kSampleFloat);
    }

    void TearDown() override {
        puller_.reset();
        stream_.reset();
        server_.stop();
        if (mixer_) audio::streamFree(mixer_);
        if (!dir_.empty() && !getenv("QV_KEEP")) fs::remove_all(dir_);
    }

    std::string base() const { return server_.base(); }

    void startSource(const std::string& mount, const std::string& signal, const std::vector<std::string>& codec) {
        ASSERT_TRUE(server_.startSource(mount, signal, codec));
    }

    bool setTitle(const std::string& mount, const std::string& song) { return server_.setTitle(mount, song); }

    // Connects, then changes the title to each of `songs`, waiting for each to be announced.
    void followTitles(const std::string& mount, const std::vector<std::string>& songs,
                      const std::vector<std::string>& expected) {
        stream_ = std::make_unique<TNetworkStream>(base() + mount, 1, log_.proc(), 2000, 5000);
        log_.attach(stream_.get());
        stream_->SetDisableTitleSync(true);
        stream_->StreamCreate(0x200100, 1, 0, mixer_);
        puller_ = std::make_unique<Puller>(mixer_, 100, 100);
        ASSERT_TRUE(log_.waitFor(nsConnected, 20s))
            << "error " << stream_->ErrCode() << ", last status "
            << (log_.texts(nsStatus).empty() ? "" : log_.texts(nsStatus).back());
        EXPECT_EQ(stream_->StreamName(), "Test Radio");
        for (size_t i = 0; i < songs.size(); ++i) {
            ASSERT_TRUE(setTitle(mount, songs[i]));
            EXPECT_TRUE(waitUntil(
                [&] {
                    const auto t = log_.texts(nsTitle);
                    return !t.empty() && t.back() == expected[i];
                },
                15s))
                << expected[i];
        }
        EXPECT_TRUE(stream_->CheckStream());
        EXPECT_GT(puller_->frames(), 0);
    }

    fs::path dir_;
    IcecastServer server_;
    audio::Handle mixer_ = 0;
    NotifyLog log_;
    std::unique_ptr<TNetworkStream> stream_;
    std::unique_ptr<Puller> puller_;
};

}  // namespace

TEST_F(Icecast, Mp3MountAnnouncesEveryTitleInOrder) {
    startSource("/live.mp3", "sine=f=440:r=44100",
                {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"});
    const std::vector<std::string> songs{"Artist - One", "It's Two; Really", "Caf\xC3\xA9 \xE2\x99\xAB Three"};
    followTitles("/live.mp3", songs, songs);
}

TEST_F(Icecast, OggMountTitlesComeAsChainedStreams) {
    // Noise, so that the variable bitrate of Vorbis really is about its nominal 96 kbit/s and the
    // network buffer fills in a few seconds (a sine needs a tenth of that).
    startSource("/live.ogg", "anoisesrc=r=44100:a=0.2",
                {"-c:a", "libvorbis", "-b:a", "96k", "-metadata", "title=T0", "-metadata", "artist=A0", "-content_type",
                 "application/ogg", "-f", "ogg"});
    followTitles("/live.ogg", {"New One", "New Two"}, {"A0 - New One", "A0 - New Two"});
}

TEST_F(Icecast, OpusMountTitlesComeAsChainedLinks) {
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("curl"), "curl is needed to feed the mount");
    // Three links of 4 s, sent at their own pace by a source client as an Opus encoder that starts
    // a new link for each title does.
    std::string chain;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const std::string link =
            makeAudio(dir_, "link" + n + ".opus",
                      {"-f", "lavfi", "-i", "anoisesrc=r=48000:a=0.2:d=4", "-ac", "2", "-c:a", "libopus", "-b:a", "64k",
                       "-metadata", "title=T" + n, "-metadata", "artist=A" + n, "-f", "ogg"});
        ASSERT_FALSE(link.empty());
        chain += link;
    }
    std::ofstream(dir_ / "chain.opus", std::ios::binary) << chain;
    ASSERT_TRUE(server_.startFileSource("/live.opus", dir_ / "chain.opus", "audio/ogg", chain.size() / 12));
    stream_ = std::make_unique<TNetworkStream>(base() + "/live.opus", 1, log_.proc(), 2000, 5000);
    log_.attach(stream_.get());
    stream_->SetDisableTitleSync(true);
    stream_->StreamCreate(0x200100, 1, 0, mixer_);
    puller_ = std::make_unique<Puller>(mixer_, 100, 100);
    ASSERT_TRUE(log_.waitFor(nsConnected, 20s)) << "error " << stream_->ErrCode();
    EXPECT_EQ(stream_->StreamName(), "Test Radio");
    EXPECT_TRUE(log_.waitForTitles(3, 25s));
    EXPECT_EQ(log_.texts(nsTitle), (std::vector<std::string>{"A0 - T0", "A1 - T1", "A2 - T2"}));
}
