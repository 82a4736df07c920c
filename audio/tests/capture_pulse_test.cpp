// PulseAudio capture against a private daemon: enumeration, a known pattern through a sink's
// monitor, and failure paths.
#include "capture_pulse.h"

#include <algorithm>
#include <iostream>

#include "capture_services.h"

namespace {

using namespace qv::audio;
using namespace qv::testing;
using namespace std::chrono_literals;

class CapturePulse : public SharedDaemonTest<PulseDaemon> {};

TEST_F(CapturePulse, ListsMonitorAsLoopbackTwinOfDefaultSink) {
    PulseConnection c;
    ASSERT_TRUE(c.connect("test"));
    const auto sources = c.sources();
    auto find = [&](const std::string& n) {
        return std::find_if(sources.begin(), sources.end(), [&](const PulseSourceInfo& s) { return s.name == n; });
    };
    const auto mon = find("rec_sink.monitor");
    ASSERT_NE(mon, sources.end());
    EXPECT_TRUE(mon->isMonitor());
    EXPECT_EQ(mon->monitorOfSink, "rec_sink");
    EXPECT_EQ(mon->rate, 44100u);
    EXPECT_EQ(mon->channels, 2u);
    const auto silence = find("silence");
    ASSERT_NE(silence, sources.end());
    EXPECT_FALSE(silence->isMonitor());

    const auto sinks = c.sinks();
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks[0].name, "rec_sink");
    EXPECT_EQ(sinks[0].description, "RecSink");
    EXPECT_EQ(sinks[0].monitorSource, "rec_sink.monitor");
    EXPECT_EQ(c.serverInfo().defaultSink, "rec_sink");
}

// The played pattern must come back bit for bit, in order and without a gap, as float32 at the
// sink's rate and channel count, in whole frames; both fragment sizes.
class CapturePulsePattern : public CapturePulse, public ::testing::WithParamInterface<bool> {};

TEST_P(CapturePulsePattern, MonitorDeliversPlayedPatternGapless) {
    constexpr std::uint32_t kFrames = 44100 * 2;
    const fs::path file = daemon_->dir() / "pattern.raw";
    writePatternFile(file, kFrames);

    BlockCollector got(44100 * 8 * 12);
    got.setFrameBytes(8);
    PulseCapture cap;
    const CaptureStatus st = cap.open("rec_sink.monitor", GetParam(), {&BlockCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    EXPECT_EQ(cap.format().kind, SampleKind::Float32);
    EXPECT_EQ(cap.format().rate, 44100u);
    EXPECT_EQ(cap.format().channels, 2u);

    // The player's own buffer is large enough that a busy machine does not make it run dry: a
    // player underrun puts silence into the sink, which would look like a capture gap here.
    Child player({"pacat", "--playback", "-d", "rec_sink", "--format=s16le", "--rate=44100", "--channels=2",
                  "--latency-msec=250", "--raw", file.string()});
    EXPECT_EQ(player.wait(20s), 0);
    // The idle null sink may hand out its first data in a 2 s block: allow for it.
    got.waitFor(got.size() + 44100 * 8, 4s);
    cap.close();

    EXPECT_FALSE(got.ragged());
    const auto s16 = got.asS16FromFloat();
    const std::size_t run = longestPatternRun(s16);
    // When a stream joins an idle sink, the server rewrites what the sink had already rendered;
    // the monitor never sees that rewound head (a few ms). Everything after it must be intact.
    EXPECT_GE(run, kFrames - 4410) << "pattern broken or incomplete in " << got.size() << " bytes";
    EXPECT_EQ(lastPatternLeft(s16), patternLeft(kFrames - 1));
    EXPECT_EQ(cap.deliveredBytes(), got.size());
}

INSTANTIATE_TEST_SUITE_P(Fragments, CapturePulsePattern, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Small" : "Default"; });

// Every block's stamp is when the sink plays its first frame, as the player's own stream timing
// tells it, within a few ms; blocks never go back in time. Both fragment settings. Only the
// first ~50 ms come before the stream's timing can be trusted; gathered blocks are all stamped.
// On a loaded machine the fresh timing may come late, so the first 200 ms are judged apart, only
// as not wildly off.
class CapturePulseStamps : public CapturePulse, public ::testing::WithParamInterface<bool> {};

TEST_P(CapturePulseStamps, BlockStampIsWhenTheSinkPlaysItsFirstFrame) {
    const auto player = timedPulsePlayer();
    ASSERT_TRUE(player);

    StampCollector got(2000, true);
    PulseCapture cap;
    const CaptureStatus st = cap.open("rec_sink.monitor", GetParam(), {&StampCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    std::this_thread::sleep_for(3s);
    cap.close();

    const SettledStampReport s = compareSettledStamps(got.blocks(), *player, 44100, 44100 / 5, 3.0);
    const StampReport& r = s.after;
    std::cout << "PulseAudio monitor, " << (GetParam() ? "small" : "default") << " fragments, first 200 ms: " << s.start
              << "\n  after: " << r << "\n";
    EXPECT_LE(s.start.worstMs, 150.0) << s.start;
    EXPECT_EQ(s.all.backward, 0u) << s.all;
    EXPECT_LE(s.all.unstamped, GetParam() ? 10u : 0u) << s.all;
    EXPECT_GE(r.compared, GetParam() ? 200u : 20u) << r;
    EXPECT_NEAR(r.medianMs, 0.0, 5.0) << r;
    EXPECT_LE(r.worstMs, 10.0) << r;
}

INSTANTIATE_TEST_SUITE_P(Fragments, CapturePulseStamps, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Small" : "Default"; });

TEST_F(CapturePulse, UnknownSourceIsWrongDevice) {
    BlockCollector got(1024);
    PulseCapture cap;
    const CaptureStatus st = cap.open("no_such_source", false, {&BlockCollector::callback, &got});
    EXPECT_EQ(st.code, kCaptureWrongDevice);
    EXPECT_FALSE(cap.running());
}

TEST_F(CapturePulse, UnreachableServerIsNoDriver) {
    const std::string saved = daemon_->server();
    setenv("PULSE_SERVER", ("unix:" + (daemon_->dir() / "nobody-here").string()).c_str(), 1);
    PulseCapture cap;
    const CaptureStatus st = cap.open("rec_sink.monitor", false, {});
    setenv("PULSE_SERVER", saved.c_str(), 1);
    EXPECT_EQ(st.code, kCaptureNoDriver);
    PulseConnection c;
    setenv("PULSE_SERVER", ("unix:" + (daemon_->dir() / "nobody-here").string()).c_str(), 1);
    EXPECT_EQ(c.connect("test").code, kCaptureNoDriver);
    setenv("PULSE_SERVER", saved.c_str(), 1);
    EXPECT_TRUE(c.sources().empty());
}

// A source that goes away while recorded ends the stream: no crash, no hang, no more blocks,
// and the capture is not moved to some other source.
TEST_F(CapturePulse, RemovedSourceStopsDelivering) {
    const int module = daemon_->loadModule({"module-null-sink", "sink_name=gone_sink", "rate=48000", "channels=1"});
    ASSERT_GE(module, 0);
    BlockCollector got(48000 * 4 * 20);
    got.setFrameBytes(4);
    PulseCapture cap;
    const CaptureStatus st = cap.open("gone_sink.monitor", true, {&BlockCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    EXPECT_EQ(cap.format().rate, 48000u);
    EXPECT_EQ(cap.format().channels, 1u);
    ASSERT_TRUE(got.waitFor(1, 5s)) << "no data from the idle monitor";

    ASSERT_TRUE(daemon_->unloadModule(module));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cap.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cap.running());
    const std::size_t after = got.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(got.size(), after);
    cap.close();
}

}  // namespace
