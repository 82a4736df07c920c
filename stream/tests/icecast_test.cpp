// TNetworkStream against a private icecast2 fed by ffmpeg: the station name and every title
// changed through the admin interface, in order, for an MP3 mount with ICY metadata and for an
// Ogg Vorbis mount whose titles come as new chained streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "audio/engine.h"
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

std::string urlEncode(const std::string& s) {
    std::string out;
    char buf[4];
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

class Icecast : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(qv::testing::onPath("icecast2") && qv::testing::onPath("ffmpeg") && geteuid() == 0,
                           "icecast2, ffmpeg and root (to run icecast as nobody) are needed");
        dir_ = qv::testing::makeTempDir("qv_icecast");
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        port_ = closedPort();
        fs::create_directories(dir_ / "log");
        ASSERT_EQ(qv::testing::run({"chown", "nobody:nogroup", (dir_ / "log").string()}), 0);
        const std::string d = dir_.string(), p = std::to_string(port_);
        std::ofstream(dir_ / "icecast.xml")
            << "<icecast><location>test</location><admin>test@localhost</admin><hostname>127.0.0.1</hostname>"
               "<limits><clients>20</clients><sources>4</sources><source-timeout>10</source-timeout>"
               "<burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>"
               "<authentication><source-password>srcpw</source-password><admin-user>admin</admin-user>"
               "<admin-password>adminpw</admin-password></authentication>"
               "<listen-socket><port>"
            << p
            << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
               "<mount type=\"normal\"><mount-name>/live.mp3</mount-name><mp3-metadata-interval>8192"
               "</mp3-metadata-interval></mount>"
               "<paths><basedir>/usr/share/icecast2</basedir><logdir>"
            << d << "/log</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin"
            << "</adminroot><pidfile>" << d << "/log/icecast.pid</pidfile></paths>"
            << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
               "</logging><security><chroot>0</chroot></security></icecast>";
        ASSERT_TRUE(icecast_.start(
            {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "icecast2", "-c", d + "/icecast.xml"},
            d + "/icecast.out"));
        ASSERT_TRUE(waitUntil([&] { return qv::stream::httpGet(base() + "/").status > 0; }, 10s));
        mixer_ = audio::mixerCreate(48000, 2, audio::kSampleFloat);
    }

    void TearDown() override {
        puller_.reset();
        stream_.reset();
        source_.stop();
        icecast_.stop();
        if (mixer_) audio::streamFree(mixer_);
        if (!dir_.empty() && !getenv("QV_KEEP")) fs::remove_all(dir_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void startSource(const std::string& mount, const std::string& signal, const std::vector<std::string>& codec) {
        std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-f",
                                      "lavfi",  "-i",       signal,      "-ac",     "2"};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.insert(argv.end(), {"-ice_name", "Test Radio", "-ice_description", "test",
                                 "icecast://source:srcpw@127.0.0.1:" + std::to_string(port_) + mount});
        ASSERT_TRUE(source_.start(argv, (dir_ / "ffmpeg.log").string()));
        qv::stream::HttpGetOptions o;
        o.limit = 100;
        ASSERT_TRUE(waitUntil([&] { return qv::stream::httpGet(base() + mount, o).status == 200; }, 10s));
    }

    bool setTitle(const std::string& mount, const std::string& song) {
        qv::stream::HttpGetOptions o;
        o.userAgent = "test";
        return qv::stream::httpGet("http://admin:adminpw@127.0.0.1:" + std::to_string(port_) +
                                       "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + urlEncode(song),
                                   o)
                   .body.find("Metadata update successful") != std::string::npos;
    }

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
    int port_ = 0;
    qv::testing::Child icecast_;
    qv::testing::Child source_;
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
