// ALSA capture through the PulseAudio plugin against a private daemon, with a private ALSA
// configuration (ALSA_CONFIG_PATH) that names the sink's monitor as a PCM.
#include "capture_alsa.h"

#include <algorithm>
#include <iostream>

#include "capture_services.h"

namespace {

using namespace qv::audio;
using namespace qv::testing;
using namespace std::chrono_literals;

class CaptureAlsa : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so", R_OK) != 0) return;
        daemon_ = startSharedDaemon<PulseDaemon>();
        if (!daemon_) return;
        const fs::path conf = daemon_->dir() / "alsa.conf";
        std::ofstream out(conf);
        out << "pcm.qvmonitor { type pulse device \"rec_sink.monitor\" "
               "hint { show on description \"Quorvel test monitor\nsecond line\" } }\n";
        out.close();
        // Set before the first ALSA call of this process reads the configuration.
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        ASSERT_NE(daemon_, nullptr) << "private pulseaudio daemon did not start (or the ALSA pulse plugin is missing)";
    }

    static PulseDaemon* daemon_;
};
PulseDaemon* CaptureAlsa::daemon_ = nullptr;

TEST_F(CaptureAlsa, ListPutsDefaultFirstAndShowsHintedPcms) {
    const auto list = listAlsaCaptureDevices();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().name, "default");
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const AlsaDeviceInfo& d) { return d.name == "default"; }), 1);
    const auto mon =
        std::find_if(list.begin(), list.end(), [](const AlsaDeviceInfo& d) { return d.name == "qvmonitor"; });
    ASSERT_NE(mon, list.end());
    EXPECT_EQ(mon->description, "Quorvel test monitor");
}

TEST_F(CaptureAlsa, CapturesPlayedPatternAsS16Stereo) {
    constexpr std::uint32_t kFrames = 44100 * 2;
    const fs::path file = daemon_->dir() / "pattern.raw";
    writePatternFile(file, kFrames);

    BlockCollector got(44100 * 4 * 14);
    got.setFrameBytes(4);
    AlsaCapture cap;
    const CaptureStatus st = cap.open("qvmonitor", 44100, {&BlockCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    EXPECT_EQ(cap.format().kind, SampleKind::S16);
    EXPECT_EQ(cap.format().channels, 2u);
    EXPECT_EQ(cap.format().rate, 44100u);

    Child player({"pacat", "--playback", "-d", "rec_sink", "--format=s16le", "--rate=44100", "--channels=2",
                  "--latency-msec=20", "--raw", file.string()});
    EXPECT_EQ(player.wait(20s), 0);
    got.waitFor(got.size() + 44100 * 4, 4s);
    cap.close();
    EXPECT_FALSE(cap.running());

    EXPECT_FALSE(got.ragged());
    const auto s16 = got.asS16();
    // The head the server rewinds when the player joins the idle sink never reaches a monitor.
    EXPECT_GE(longestPatternRun(s16), kFrames - 4410);
    EXPECT_EQ(lastPatternLeft(s16), patternLeft(kFrames - 1));
}

// Through the pulse plugin the stamps come from the PCM's delay after each read. The plugin's
// own stream reports its latency up to ~60 ms short for its first ~100 ms (measured), so the
// first 200 ms are judged apart, only as not wildly off.
TEST_F(CaptureAlsa, BlockStampIsWhenTheSinkPlaysItsFirstFrame) {
    const auto player = timedPulsePlayer();
    ASSERT_TRUE(player);

    StampCollector got(2000, false);
    AlsaCapture cap;
    const CaptureStatus st = cap.open("qvmonitor", 44100, {&StampCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    std::this_thread::sleep_for(3s);
    cap.close();

    const SettledStampReport s = compareSettledStamps(got.blocks(), *player, 44100, 44100 / 5, 3.0);
    const StampReport& r = s.after;
    std::cout << "ALSA through pulse, first 200 ms: " << s.start << "\nALSA through pulse, after: " << r << "\n";
    EXPECT_LE(s.start.worstMs, 100.0) << s.start;
    EXPECT_GE(r.compared, 50u) << r;
    EXPECT_NEAR(r.medianMs, 0.0, 5.0) << r;
    EXPECT_LE(r.worstMs, 10.0) << r;
    EXPECT_EQ(r.backward, 0u) << r;
}

TEST_F(CaptureAlsa, UnknownPcmIsWrongDevice) {
    AlsaCapture cap;
    const CaptureStatus st = cap.open("no_such_pcm_here", 44100, {});
    EXPECT_EQ(st.code, kCaptureWrongDevice) << st.detail;
    EXPECT_FALSE(cap.running());
}

// A PCM whose server vanishes must end the capture thread rather than spin or hang.
TEST_F(CaptureAlsa, CloseAfterSourceRemovedDoesNotHang) {
    const int module = daemon_->loadModule({"module-null-sink", "sink_name=alsa_gone"});
    ASSERT_GE(module, 0);
    BlockCollector got(44100 * 4 * 30);
    got.setFrameBytes(4);
    AlsaCapture cap;
    const CaptureStatus st = cap.open("pulse:alsa_gone.monitor", 44100, {&BlockCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    ASSERT_TRUE(got.waitFor(1, 5s));
    ASSERT_TRUE(daemon_->unloadModule(module));
    std::this_thread::sleep_for(500ms);
    cap.close();
    EXPECT_FALSE(cap.running());
}

}  // namespace
