// TNetworkStream against a local HTTP server: ICY streams put together byte by byte, playlists,
// a podcast feed, servers that fail in each way the error codes tell apart, and damaged streams.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "audio/engine.h"
#include "stream/audio_netstream.h"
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

struct Media {
    fs::path dir;
    std::string mp3;   // 12 s, 440 Hz, 128 kbit/s, 44.1 kHz stereo
    std::string oggA;  // 3 s Vorbis, title T0 by A0
    std::string oggB;  // 3 s Vorbis, title T1 by A1
    std::string opus;  // 3 s Opus in Ogg
};

fs::path gMediaDir;  // made on first use, removed when the program ends

const Media& media() {
    static const Media m = [] {
        Media r;
        if (!qv::testing::onPath("ffmpeg")) return r;
        r.dir = qv::testing::makeTempDir("qv_stream_media");
        gMediaDir = r.dir;
        r.mp3 = makeAudio(
            r.dir, "sine.mp3",
            {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=12", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"});
        for (int i = 0; i < 2; ++i) {
            const std::string n = std::to_string(i);
            (i == 0 ? r.oggA : r.oggB) =
                makeAudio(r.dir, "c" + n + ".ogg",
                          {"-f", "lavfi", "-i", "sine=f=660:r=44100:d=3", "-ac", "2", "-c:a", "libvorbis", "-b:a",
                           "96k", "-metadata", "title=T" + n, "-metadata", "artist=A" + n});
        }
        r.opus =
            makeAudio(r.dir, "o.ogg",
                      {"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-ac", "2", "-c:a", "libopus", "-b:a", "64k"});
        return r;
    }();
    return m;
}

// Removes the media folder when the test program ends.
class MediaCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (!gMediaDir.empty()) fs::remove_all(gMediaDir);
    }
};
const auto* const kMediaCleanup = ::testing::AddGlobalTestEnvironment(new MediaCleanup);

std::string icyHeaders(const std::string& contentType, int metaint, const std::string& extra = {}) {
    std::string h =
        "ICY 200 OK\r\nicy-name:Test Radio\r\nicy-description:desc\r\nicy-br:128\r\nContent-Type: " + contentType +
        "\r\n";
    if (metaint > 0) h += "icy-metaint:" + std::to_string(metaint) + "\r\n";
    return h + extra + "\r\n";
}

// Sends `body` in 16 KiB pieces, at most `rate` bytes a second (0: at once), until done or refused.
bool sendPaced(int fd, const std::string& body, size_t rate, const TestHttpServer& server) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < body.size() && !server.stopping();) {
        const size_t n = std::min<size_t>(16384, body.size() - pos);
        if (!TestHttpServer::sendAll(fd, body.data() + pos, n)) return false;
        pos += n;
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(pos * 1000 / rate));
    }
    return true;
}

void waitWhileServing(const TestHttpServer& server, const std::atomic<bool>* release = nullptr,
                      std::chrono::milliseconds limit = 20s) {
    waitUntil([&] { return server.stopping() || (release && release->load()); }, limit);
}

// Stops the server when it goes out of scope: declared after the locals a route's handler uses,
// it ends the handlers before those locals go, also when an assertion leaves the test early (the
// fixture's TearDown would stop the server only after them).
struct StopServerFirst {
    TestHttpServer& server;
    ~StopServerFirst() { server.stop(); }
};

class NetStream : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(!media().mp3.empty() && !media().oggA.empty() && !media().opus.empty(),
                           "ffmpeg with libmp3lame, libvorbis and libopus is needed to make the test streams");
        ASSERT_TRUE(server_.start());
        mixer_ = audio::mixerCreate(48000, 2, audio::kSampleFloat);
        ASSERT_NE(mixer_, 0u);
    }
    void TearDown() override {
        puller_.reset();
        stream_.reset();
        server_.stop();
        if (mixer_) audio::streamFree(mixer_);
    }

    TNetworkStream& open(const std::string& url, int bufferMs = 1000, int timeoutMs = 3000, bool pull = true,
                         const std::string& userAgent = {}) {
        stream_ = std::make_unique<TNetworkStream>(url, 7, log_.proc(), bufferMs, timeoutMs, userAgent);
        log_.attach(stream_.get());
        stream_->SetDisableTitleSync(true);
        stream_->StreamCreate(0x200100, 1, 0, mixer_);
        if (pull) puller_ = std::make_unique<Puller>(mixer_);
        return *stream_;
    }

    int waitForOutcome(std::chrono::milliseconds limit = 15s) {
        waitUntil([&] { return log_.has(nsConnected) || log_.has(nsError); }, limit);
        if (log_.has(nsError)) return stream_->ErrCode();
        return log_.has(nsConnected) ? 0 : -1;
    }

    TestHttpServer server_;
    audio::Handle mixer_ = 0;
    NotifyLog log_;
    std::unique_ptr<TNetworkStream> stream_;
    std::unique_ptr<Puller> puller_;
};

}  // namespace

TEST_F(NetStream, IcyStreamGivesNameStatusSequenceTitlesInOrderAndTheSignal) {
    std::atomic<bool> release{false};
    const std::string body =
        icyInterleave(media().mp3, 8192,
                      {{0, "StreamTitle='First';"},
                       {12, "StreamUrl='http://x.example/;y';StreamTitle='Second; with 'quotes'';"},
                       {14, "StreamTitle='Caf\xC3\xA9 \xE2\x99\xAB';"},
                       {16, "StreamTitle='Latin \xE9';"},
                       {18, "StreamUrl='only';"}});
    server_.route("/live.mp3", [&](int fd, const TestHttpServer::Request& req) {
        EXPECT_EQ(req.headers.count("icy-metadata") ? req.headers.at("icy-metadata") : "", "1");
        EXPECT_EQ(req.headers.count("user-agent") ? req.headers.at("user-agent") : "", "Tidewell");
        TestHttpServer::sendAll(fd, icyHeaders("audio/mpeg", 8192));
        // The first title's part, then the rest once the connection is ready.
        const size_t first = 11 * 8193;
        TestHttpServer::sendAll(fd, body.substr(0, first));
        waitWhileServing(server_, &release);
        if (!server_.stopping()) sendPaced(fd, body.substr(first), 0, server_);
    });
    const StopServerFirst stopFirst{server_};  // its handler uses this test's locals
    TNetworkStream& s = open(server_.url("/live.mp3"));
    ASSERT_EQ(waitForOutcome(), 0);
    release = true;
    EXPECT_EQ(s.StreamName(), "Test Radio");
    ASSERT_TRUE(log_.waitForTitles(5, 15s));
    EXPECT_EQ(log_.texts(nsTitle), (std::vector<std::string>{"First", "Second; with 'quotes'",
                                                             "Caf\xC3\xA9 \xE2\x99\xAB", "Latin \xC3\xA9", ""}));

    // Caption sequence: the status line, buffering progress, the empty status, then ready.
    const auto events = log_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().what, nsStatus);
    EXPECT_EQ(events.front().text, "ICY 200 OK");
    size_t connectedAt = 0;
    bool buffering = false;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].what == nsStatus && events[i].text.rfind("Buffering: ", 0) == 0) buffering = true;
        if (events[i].what == nsConnected) connectedAt = i;
    }
    EXPECT_TRUE(buffering);
    ASSERT_GT(connectedAt, 0u);
    EXPECT_EQ(events[connectedAt - 1].what, nsStatus);
    EXPECT_EQ(events[connectedAt - 1].text, "");

    // The whole 12 s of 440 Hz come out, then the ended stream is no longer alive.
    EXPECT_TRUE(waitUntil([&] { return puller_->frames() >= 11 * 48000; }, 20s));
    EXPECT_NEAR(puller_->crossingsPerSecond(), 880.0, 880.0 * 0.02);
    EXPECT_NEAR(puller_->peak(), 0.084, 0.01);  // the test tone's level, -21.5 dBFS
    EXPECT_TRUE(waitUntil([&] { return !s.CheckStream(); }, 10s));
}

// ---- failures and their codes -------------------------------------------------------------------

struct FailCase {
    const char* name;
    int code;
};

class NetStreamFailure : public NetStream, public ::testing::WithParamInterface<FailCase> {
protected:
    std::string setUpServer(const std::string& name) {
        if (name == "NotFound") return server_.url("/missing.mp3");
        if (name == "Refused") return "http://127.0.0.1:" + std::to_string(closedPort()) + "/live.mp3";
        if (name == "Unresolvable") return "http://no-such-host.invalid/live.mp3";
        if (name == "HtmlPage") {
            server_.serve("/page", "text/html", "<html><body>" + std::string(40000, 'x') + "</body></html>");
            return server_.url("/page");
        }
        if (name == "BinaryGarbage") {
            std::mt19937 rng(5);
            std::string junk(200000, '\0');
            for (auto& c : junk) c = static_cast<char>(rng());
            server_.serve("/junk", "application/octet-stream", junk);
            return server_.url("/junk");
        }
        if (name == "AcceptsAndSendsNothing") {
            server_.route("/silent", [&](int, const TestHttpServer::Request&) { waitWhileServing(server_); });
            return server_.url("/silent");
        }
        if (name == "HeadersThenNothing") {
            server_.route("/stuck", [&](int fd, const TestHttpServer::Request&) {
                TestHttpServer::sendAll(fd, icyHeaders("audio/mpeg", 0));
                TestHttpServer::sendAll(fd, media().mp3.substr(0, 4000));
                waitWhileServing(server_);
            });
            return server_.url("/stuck");
        }
        if (name == "GarbagePlaylist") {
            server_.serve("/list.pls", "audio/x-scpls", "<html>\x01\x02 nothing to play here</html>");
            return server_.url("/list.pls");
        }
        if (name == "PlaylistOfDeadEntries") {
            server_.serve(
                "/list.m3u", "audio/x-mpegurl",
                "#EXTM3U\n" + server_.url("/gone1") + "\nhttp://127.0.0.1:" + std::to_string(closedPort()) + "/x\n");
            return server_.url("/list.m3u");
        }
        return {};
    }
};

TEST_P(NetStreamFailure, ReportsItsErrorCodeOnceAndNeverConnects) {
    const int timeoutMs = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    open(setUpServer(GetParam().name), 1000, timeoutMs);
    EXPECT_EQ(waitForOutcome(), GetParam().code);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (GetParam().code == 40) {
        // The buffering wait: twice the read time-out, whether the server said nothing or stalled.
        EXPECT_GE(took, std::chrono::milliseconds(2 * timeoutMs));
        EXPECT_LT(took, std::chrono::milliseconds(2 * timeoutMs + 1500));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log_.texts(nsError).size(), 1u);
    EXPECT_FALSE(log_.has(nsConnected));
    EXPECT_FALSE(stream_->CheckStream());
}

INSTANTIATE_TEST_SUITE_P(Codes, NetStreamFailure,
                         ::testing::Values(FailCase{"NotFound", 2}, FailCase{"Refused", 2}, FailCase{"Unresolvable", 2},
                                           FailCase{"HtmlPage", 41}, FailCase{"BinaryGarbage", 41},
                                           FailCase{"AcceptsAndSendsNothing", 40}, FailCase{"HeadersThenNothing", 40},
                                           FailCase{"GarbagePlaylist", 41}, FailCase{"PlaylistOfDeadEntries", 2}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(NetStream, TlsCertificateNotTrustedIsError10) {
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("openssl"), "openssl is needed for a TLS server");
    const fs::path dir = qv::testing::makeTempDir("qv_stream_tls");
    ASSERT_EQ(qv::testing::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                                "-days", "1", "-keyout", (dir / "k.pem").string(), "-out", (dir / "c.pem").string()},
                               (dir / "req.log").string()),
              0);
    const int port = closedPort();
    qv::testing::Child tls({"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
                            (dir / "c.pem").string(), "-key", (dir / "k.pem").string()},
                           (dir / "s_server.log").string());
    ASSERT_TRUE(waitUntil(
        [&] {
            return qv::testing::run(
                       {"curl", "-sk", "-o", "/dev/null", "https://127.0.0.1:" + std::to_string(port) + "/"}) == 0;
        },
        10s));
    open("https://127.0.0.1:" + std::to_string(port) + "/live.mp3");
    EXPECT_EQ(waitForOutcome(), 10);
    stream_.reset();
    tls.stop();
    fs::remove_all(dir);
}

// ---- stopping -----------------------------------------------------------------------------------

TEST_F(NetStream, StopIsPromptWhileConnectingAndWhileReading) {
    server_.route("/silent", [&](int, const TestHttpServer::Request&) { waitWhileServing(server_); });
    const std::string loop = icyInterleave(media().mp3, 8192, {{0, "StreamTitle='Loop';"}});
    server_.route("/endless.mp3", [&](int fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(fd, icyHeaders("audio/mpeg", 0));
        while (sendPaced(fd, media().mp3, 32000, server_) && !server_.stopping()) {
        }
    });
    const StopServerFirst stopFirst{server_};  // its handler uses this test's locals
    for (const char* path : {"/silent", "/endless.mp3"}) {
        SCOPED_TRACE(path);
        const bool reading = std::string(path) == "/endless.mp3";
        open(server_.url(path), 1000, 10000);
        if (reading) {
            ASSERT_EQ(waitForOutcome(), 0);
            ASSERT_TRUE(waitUntil([&] { return puller_->frames() > 48000; }, 10s));
        } else {
            std::this_thread::sleep_for(300ms);
        }
        puller_.reset();
        const auto t0 = std::chrono::steady_clock::now();
        stream_.reset();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, reading ? 1500ms : 500ms);
    }
}

// ---- a closed connection, playlists, podcasts -----------------------------------------------------

// Titles are announced when their audio leaves the network buffer: the first one at once, a later
// one a buffer's delay after it arrived, and of two changes inside that delay only the last. With
// DisableTitleSync every title is announced as it arrives.
class NetStreamTitleSync : public NetStream, public ::testing::WithParamInterface<bool> {};

TEST_P(NetStreamTitleSync, LaterTitlesWaitForTheBufferUnlessDisabled) {
    const bool disabled = GetParam();
    const size_t metaint = 4096;  // 0.256 s of 128 kbit/s between metadata blocks
    const std::string body = icyInterleave(
        media().mp3, metaint, {{0, "StreamTitle='A';"}, {20, "StreamTitle='B';"}, {21, "StreamTitle='C';"}});
    std::mutex m;
    std::map<std::string, std::chrono::steady_clock::time_point> sent;
    server_.route("/live.mp3", [&](int fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(fd, icyHeaders("audio/mpeg", static_cast<int>(metaint)));
        // A second at once to fill the buffer, then real time; each title's send time is noted.
        size_t pos = 16000;
        if (!TestHttpServer::sendAll(fd, body.substr(0, pos))) return;
        for (const char* t : {"B", "C"}) {
            const size_t end = body.find(std::string("StreamTitle='") + t) + 20;
            if (!sendPaced(fd, body.substr(pos, end - pos), 16000, server_)) return;
            pos = end;
            std::lock_guard lock(m);
            sent[t] = std::chrono::steady_clock::now();
        }
        sendPaced(fd, body.substr(pos), 16000, server_);
        waitWhileServing(server_);
    });
    const StopServerFirst stopFirst{server_};  // its handler uses this test's locals
    const int bufferMs = 1000;
    stream_ = std::make_unique<TNetworkStream>(server_.url("/live.mp3"), 7, log_.proc(), bufferMs, 3000);
    log_.attach(stream_.get());
    stream_->SetDisableTitleSync(disabled);
    stream_->StreamCreate(0x200100, 1, 0, mixer_);
    puller_ = std::make_unique<Puller>(mixer_);
    ASSERT_EQ(waitForOutcome(), 0);
    ASSERT_TRUE(log_.waitForTitles(disabled ? 3 : 2, 15s));
    std::this_thread::sleep_for(1500ms);  // a pending announcement of B would have come by now

    std::vector<NsEvent> titles;
    for (const NsEvent& e : log_.events())
        if (e.what == nsTitle) titles.push_back(e);
    std::lock_guard lock(m);
    const auto lateBy = [&](const NsEvent& e) { return std::chrono::duration<double>(e.at - sent.at(e.text)).count(); };
    if (disabled) {
        ASSERT_EQ(titles.size(), 3u);
        EXPECT_EQ(titles[1].text, "B");
        EXPECT_EQ(titles[2].text, "C");
        EXPECT_LT(lateBy(titles[1]), 0.3);
        EXPECT_LT(lateBy(titles[2]), 0.3);
    } else {
        ASSERT_EQ(titles.size(), 2u);
        EXPECT_EQ(titles[1].text, "C");
        // The delay is the buffer's share of what was downloaded: most of the buffer by now.
        EXPECT_GT(lateBy(titles[1]), 0.5);
        EXPECT_LT(lateBy(titles[1]), bufferMs / 1000.0 + 0.3);
    }
    EXPECT_EQ(titles[0].text, "A");
}

INSTANTIATE_TEST_SUITE_P(, NetStreamTitleSync, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Disabled" : "Synced"; });

TEST_F(NetStream, ClosedConnectionStaysAliveWhileDataIsLeftForTwiceTheBuffer) {
    // 3 s of audio, then the server closes; nobody pulls, so the buffer keeps its data.
    server_.route("/short.mp3", [&](int fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(fd, icyHeaders("audio/mpeg", 0));
        sendPaced(fd, media().mp3.substr(0, 48000), 0, server_);
    });
    for (const bool useTimeout : {false, true}) {
        SCOPED_TRACE(useTimeout);
        TNetworkStream& s = open(server_.url("/short.mp3"), 1000, 3000, false);
        s.SetUseDisconnectTimeout(useTimeout);
        s.SetBufferStateCheckEnabled(true);
        ASSERT_TRUE(log_.waitFor(nsConnected, 10s));
        ASSERT_TRUE(waitUntil([&] { return s.GetFilePosition(kPosConnected) == 0; }, 5s));
        EXPECT_TRUE(s.CheckStream());
        std::this_thread::sleep_for(2300ms);  // more than 2 × the 1000 ms buffer
        EXPECT_EQ(s.CheckStream(), !useTimeout);
        // Pulled empty, the stream ends and is not alive either way.
        puller_ = std::make_unique<Puller>(mixer_);
        EXPECT_TRUE(waitUntil([&] { return !s.CheckStream(); }, 10s));
        puller_.reset();
        stream_.reset();
        log_.reset();
    }
}

TEST_F(NetStream, PlaylistsTryTheirEntriesInOrderUntilOneConnects) {
    const std::string plainStream = media().mp3.substr(0, 64000);
    server_.serve("/live.mp3", "audio/mpeg", plainStream);
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort()) + "/dead.mp3";
    server_.serve("/radio.pls", "audio/x-scpls",
                  "[playlist]\nFile1=" + dead + "\nFile2=" + server_.url("/missing.mp3") +
                      "\nFile3=/live.mp3\nNumberOfEntries=3\n");
    // A playlist the address does not show: told by its Content-Type.
    server_.serve("/listen", "audio/x-mpegurl", "#EXTM3U\n" + server_.url("/live.mp3") + "\n");
    for (const char* path : {"/radio.pls", "/listen"}) {
        SCOPED_TRACE(path);
        open(server_.url(path));
        EXPECT_EQ(waitForOutcome(), 0);
        EXPECT_EQ(server_.requested().back(), "/live.mp3");
        stream_.reset();
        puller_.reset();
        log_.reset();
    }
}

// The user agent a connection is configured with goes with every request it makes: a playlist and
// the stream it names, a podcast feed and its episode (libcurl), and HLS (the FFmpeg module).
TEST_F(NetStream, TheConfiguredUserAgentGoesWithEveryRequest) {
    const std::string agent = "Station Agent/2.1 (test)";
    const fs::path dir = qv::testing::makeTempDir("qv_agent");
    const std::string segment =
        makeAudio(dir, "seg0.ts",
                  {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=3", "-ac", "2", "-c:a", "libmp3lame", "-f", "mpegts"});
    fs::remove_all(dir);
    ASSERT_FALSE(segment.empty());
    std::mutex mutex;
    std::map<std::string, std::string> agents;  // path → the User-Agent of its last request
    const auto serveNoting = [&](const std::string& path, const std::string& type, const std::string& body) {
        server_.route(path, [&, path, type, body](int fd, const TestHttpServer::Request& req) {
            {
                std::lock_guard lock(mutex);
                agents[path] = req.headers.count("user-agent") ? req.headers.at("user-agent") : "(none)";
            }
            TestHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
            TestHttpServer::sendAll(fd, body);
        });
    };
    const std::string mp3 = media().mp3.substr(0, 100000);
    serveNoting("/live.mp3", "audio/mpeg", mp3);
    serveNoting("/radio.pls", "audio/x-scpls",
                "[playlist]\nFile1=" + server_.url("/live.mp3") + "\nNumberOfEntries=1\n");
    serveNoting("/episode.mp3", "audio/mpeg", mp3);
    serveNoting("/feed.xml", "application/rss+xml",
                "<?xml version=\"1.0\"?><rss><channel><title>Show</title><item><title>One</title><pubDate>Mon, 01 "
                "Jan 2024 10:00:00 GMT</pubDate><enclosure url=\"" +
                    server_.url("/episode.mp3") + "\"/></item></channel></rss>");
    serveNoting("/hls/seg0.ts", "video/mp2t", segment);
    serveNoting("/hls/index.m3u8", "application/vnd.apple.mpegurl",
                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:3.0,\nseg0.ts\n"
                "#EXT-X-ENDLIST\n");
    const StopServerFirst stopFirst{server_};  // its handlers use this test's locals

    struct Case {
        const char* path;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"/radio.pls", {"/radio.pls", "/live.mp3"}},
        {"/feed.xml", {"/feed.xml", "/episode.mp3"}},
        {"/hls/index.m3u8", {"/hls/index.m3u8", "/hls/seg0.ts"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        {
            std::lock_guard lock(mutex);
            agents.clear();
        }
        open(server_.url(c.path), 1000, 3000, true, agent);
        EXPECT_EQ(waitForOutcome(), 0);
        stream_.reset();
        puller_.reset();
        log_.reset();
        std::lock_guard lock(mutex);
        for (const std::string& request : c.requests)
            EXPECT_EQ(agents.count(request) ? agents.at(request) : "(not requested)", agent) << request;
    }
}

TEST_F(NetStream, PodcastFeedPlaysTheNewestDatedEnclosureWithItsTitle) {
    const std::string episode = media().mp3.substr(0, 100000);
    for (const char* p : {"/old.mp3", "/undated.mp3", "/new.mp3", "/mid.mp3"}) server_.serve(p, "audio/mpeg", episode);
    server_.serve("/feed.xml", "application/rss+xml",
                  "<?xml version=\"1.0\"?><rss><channel><title>Our Show</title>"
                  "<item><title>Old</title><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate><enclosure url=\"" +
                      server_.url("/old.mp3") +
                      "\"/></item>"
                      "<item><title>Undated</title><enclosure url=\"" +
                      server_.url("/undated.mp3") +
                      "\"/></item>"
                      "<item><title>Newest Episode</title><pubDate>Wed, 06 Mar 2024 08:30:00 +0100</pubDate>"
                      "<enclosure url=\"" +
                      server_.url("/new.mp3") +
                      "\" type=\"audio/mpeg\"/></item>"
                      "<item><title>Middle</title><pubDate>Sat, 02 Mar 2024 10:00:00 GMT</pubDate><enclosure url=\"" +
                      server_.url("/mid.mp3") + "\"/></item></channel></rss>");
    TNetworkStream& s = open(server_.url("/feed.xml"));
    ASSERT_EQ(waitForOutcome(), 0);
    ASSERT_TRUE(log_.waitForTitles(1, 5s));
    EXPECT_EQ(log_.texts(nsTitle).front(), "Newest Episode");
    EXPECT_EQ(s.StreamName(), "Our Show");
    EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/feed.xml", "/new.mp3"}));
}

// ---- Ogg comments and damaged streams ---------------------------------------------------------------

TEST_F(NetStream, ChainedOggStreamsChangeTheTitle) {
    server_.route("/live.ogg", [&](int fd, const TestHttpServer::Request&) {
        TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\nicy-name:Ogg Radio\r\n\r\n");
        sendPaced(fd, media().oggA + media().oggB, 0, server_);
    });
    TNetworkStream& s = open(server_.url("/live.ogg"));
    ASSERT_EQ(waitForOutcome(), 0);
    EXPECT_EQ(s.StreamName(), "Ogg Radio");
    ASSERT_TRUE(log_.waitForTitles(2, 15s));
    EXPECT_EQ(log_.texts(nsTitle), (std::vector<std::string>{"A0 - T0", "A1 - T1"}));
    EXPECT_TRUE(waitUntil([&] { return !s.CheckStream(); }, 15s));
    EXPECT_GT(puller_->frames(), 5 * 48000);
}

// Every kind of stream that carries titles announces each of them once, in order: chained Ogg
// Opus and Ogg FLAC (new tags with each link), ASF/WMA tags, HLS with timed ID3; an artist without
// a title is the artist alone; bytes that are not UTF-8 are read as station texts are.
struct TitleKind {
    const char* name;
    const char* contentType;                     // "" for HLS (a playlist and its segments)
    std::vector<std::string> codec;              // ffmpeg output arguments of each link
    std::vector<std::vector<std::string>> tags;  // the metadata of each link (each a chained stream)
    std::vector<std::string> titles;
};

void PrintTo(const TitleKind& k, std::ostream* os) { *os << k.name; }

class NetStreamTitles : public NetStream, public ::testing::WithParamInterface<TitleKind> {};

TEST_P(NetStreamTitles, EveryTitleOnceInOrder) {
    const TitleKind& k = GetParam();
    const fs::path dir = qv::testing::makeTempDir("qv_stream_kind");
    std::string body;
    for (size_t i = 0; i < k.tags.size(); ++i) {
        std::vector<std::string> args{"-f", "lavfi", "-i", "sine=f=440:r=48000:d=3", "-ac", "2"};
        for (const auto& t : k.tags[i]) args.insert(args.end(), {"-metadata", t});
        args.insert(args.end(), k.codec.begin(), k.codec.end());
        const std::string link = makeAudio(dir, "link" + std::to_string(i), args);
        ASSERT_FALSE(link.empty()) << "ffmpeg could not make link " << i << " (" << (dir / "link").string() << i
                                   << ".log)";
        body += link;
    }
    std::string url;
    const StopServerFirst stopFirst{server_};  // its handler uses this test's locals
    if (std::string(k.contentType).empty()) {
        // HLS: the audio in one-second segments, an ID3 tag at 0, 2 and 4 s.
        ASSERT_FALSE(makeAudio(dir, "audio.mp3",
                               {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=6", "-ac", "2", "-c:a", "libmp3lame"})
                         .empty());
        const std::string tool = std::string(QV_BIN_DIR) + "/qv_timed_id3_hls";
        ASSERT_EQ(qv::testing::run({tool, (dir / "audio.mp3").string(), (dir / "index.m3u8").string(), "0", "A0", "T0",
                                    "2", "A1", "T1", "4", "Caf\xe9", "T2"},
                                   (dir / "hls.log").string()),
                  0)
            << readFile(dir / "hls.log");
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string f = e.path().filename().string();
            if (e.path().extension() == ".ts" || e.path().extension() == ".m3u8")
                server_.serve("/hls/" + f,
                              e.path().extension() == ".ts" ? "video/mp2t" : "application/vnd.apple.mpegurl",
                              readFile(e.path()));
        }
        url = server_.url("/hls/index.m3u8");
    } else {
        server_.route("/live", [&, type = std::string(k.contentType)](int fd, const TestHttpServer::Request&) {
            TestHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n");
            sendPaced(fd, body, 0, server_);
        });
        url = server_.url("/live");
    }
    TNetworkStream& s = open(url);
    ASSERT_EQ(waitForOutcome(), 0);
    // The whole stream is played out before the titles are counted: none may come twice or late.
    EXPECT_TRUE(waitUntil([&] { return !s.CheckStream(); }, 30s));
    EXPECT_EQ(log_.texts(nsTitle), k.titles);
    EXPECT_GT(puller_->frames(), 48000);
    fs::remove_all(dir);
}

const std::vector<std::string> kOpus{"-c:a", "libopus", "-b:a", "64k", "-f", "ogg"};

INSTANTIATE_TEST_SUITE_P(
    Kinds, NetStreamTitles,
    ::testing::Values(TitleKind{"chainedOpus",
                                "audio/ogg",
                                kOpus,
                                {{"title=T0", "artist=A0"}, {"title=T1", "artist=A1"}, {"title=T2", "artist=A2"}},
                                {"A0 - T0", "A1 - T1", "A2 - T2"}},
                      TitleKind{"chainedOggFlac",
                                "audio/ogg",
                                {"-c:a", "flac", "-f", "ogg"},
                                {{"title=T0", "artist=A0"}, {"title=T1", "artist=A1"}},
                                {"A0 - T0", "A1 - T1"}},
                      TitleKind{"artistWithoutTitle",
                                "application/ogg",
                                {"-c:a", "libvorbis", "-b:a", "96k", "-f", "ogg"},
                                {{"artist=A0"}, {"title=T1"}},
                                {"A0", "T1"}},
                      TitleKind{"tagsNotUtf8",
                                "application/ogg",
                                {"-c:a", "libvorbis", "-b:a", "96k", "-f", "ogg"},
                                {{"title=T0", "artist=A0"}, {"title=Caf\xe9", "artist=\xc4rzte"}},
                                {"A0 - T0", "\xc3\x84rzte - Caf\xc3\xa9"}},
                      TitleKind{"asf",
                                "video/x-ms-asf",
                                {"-c:a", "wmav2", "-b:a", "64k", "-f", "asf"},
                                {{"title=Song One", "artist=Band"}},
                                {"Band - Song One"}},
                      TitleKind{"hlsTimedId3", "", {}, {}, {"A0 - T0", "A1 - T1", "Caf\xc3\xa9 - T2"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(NetStream, DamagedStreamsEndCleanly) {
    // A codec switch in the bytes (MP3 then Ogg), in the chain (Vorbis then Opus), and an ICY length
    // byte pointing past the end of the data: each plays what it can, then ends.
    std::string cut = icyInterleave(media().mp3.substr(0, 60000), 8192, {{0, "StreamTitle='Fine';"}});
    cut += '\xFF';
    cut += "StreamTitle='never";
    const std::vector<std::tuple<std::string, std::string, std::string, int>> cases{
        {"/switch.mp3", "audio/mpeg", media().mp3.substr(0, 80000) + media().oggA, 0},
        {"/switch.ogg", "application/ogg", media().oggA + media().opus, 0},
        {"/cut.mp3", "audio/mpeg", cut, 8192}};
    for (const auto& [path, type, body, metaint] : cases) {
        SCOPED_TRACE(path);
        server_.route(path, [&, type = type, body = body, metaint = metaint](int fd, const TestHttpServer::Request&) {
            TestHttpServer::sendAll(fd, icyHeaders(type, metaint));
            sendPaced(fd, body, 0, server_);
        });
        TNetworkStream& s = open(server_.url(path));
        ASSERT_EQ(waitForOutcome(), 0);
        EXPECT_TRUE(waitUntil([&] { return !s.CheckStream(); }, 15s));
        EXPECT_GT(puller_->frames(), 48000);
        if (metaint > 0) {
            EXPECT_EQ(log_.texts(nsTitle), std::vector<std::string>{"Fine"});
        }
        puller_.reset();
        stream_.reset();
        log_.reset();
    }
}
