// The stall watchdog against a real PulseAudio daemon: the monitored sink disappears while it is
// recorded, the re-initialisation fails until it is back, then audio flows into the same
// recording mixer again.
#include <atomic>
#include <cmath>

#include "../../audio/tests/capture_services.h"
#include "audio/engine.h"
#include "counting_feed.h"
#include "inputmonitor_fixture.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace qa = qv::audio;

class InputMonitorPulse : public InputMonitorBase {
protected:
    static void SetUpTestSuite() { pulse_ = startSharedDaemon<PulseDaemon>(); }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }

    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        ASSERT_NE(pulse_, nullptr) << "private pulseaudio daemon did not start";
        InputMonitorBase::SetUp();
        gMixedFrames = 0;
        gLoudFrames = 0;
        pattern_ = pulse_->dir() / "pattern.raw";
        writePatternFile(pattern_, 44100 * 60);
    }
    void TearDown() override {
        player_.stop();
        InputMonitorBase::TearDown();
        if (sinkModule_ >= 0) pulse_->unloadModule(sinkModule_);
    }

    bool loadSink() {
        sinkModule_ = pulse_->loadModule({"module-null-sink", "sink_name=stall_sink",
                                          "sink_properties=device.description=StallSink", "rate=44100", "channels=2"});
        return sinkModule_ >= 0;
    }
    bool unloadSink() {
        const bool ok = pulse_->unloadModule(sinkModule_);
        sinkModule_ = -1;
        return ok;
    }
    // A player with a short latency keeps the null sink rendering in small blocks (an idle null
    // sink renders in 2 s blocks, which would look like a stall).
    bool startPlayer() {
        player_.stop();
        return player_.start({"pacat", "--playback", "-d", "stall_sink", "--format=s16le", "--rate=44100",
                              "--channels=2", "--latency-msec=20", "--raw", pattern_.string()});
    }

    static PulseDaemon* pulse_;
    fs::path pattern_;
    Child player_;
    int sinkModule_ = -1;
    CountingFeed feed_{input_};
};
PulseDaemon* InputMonitorPulse::pulse_ = nullptr;

TEST_F(InputMonitorPulse, VanishedSinkIsReopenedAndTheSameMixerGoesOn) {
    watchdog_.SetReinitRetryDelay(1000);
    ASSERT_TRUE(loadSink());
    ASSERT_TRUE(startPlayer());

    // The chain as the recorder builds it: the mixer first, then the input added to it.
    input_.RecMixer = qa::mixerCreate(44100, 2, qa::kStreamDecode | qa::kSampleFloat);
    const qa::Handle mixer = input_.RecMixer;
    ASSERT_NE(mixer, 0u);
    input_.SetSink(&feed_);
    LoggerIni->SourceType = 0;
    LoggerIni->DevType = dtWasapi;
    LoggerIni->DevID = QStringLiteral("stall_sink.monitor");
    LoggerIni->DevName = QStringLiteral("Monitor of StallSink");
    try {
        input_.Open();
    } catch (const EAudioException& e) {
        FAIL() << e.Message().toStdString();
    }
    ASSERT_TRUE(watchdog_.Running()) << "the input's PulseAudio branch starts the monitor";
    ASSERT_TRUE(qa::mixerAddChannel(input_.RecMixer, input_.SourceChan, qa::kMixerChanDownmix | qa::kMixerChanLimit));

    ASSERT_TRUE(pumpUntil([] { return gLoudFrames.load() > 44100; }, 10s)) << "no audio through the mixer";
    EXPECT_NE(tick(), 0u) << "capture blocks do not reach the monitor";
    EXPECT_EQ(reports(), 0) << "a flowing input was reported";

    // The sink goes away: its monitor, and the recording stream on it, with it.
    ASSERT_TRUE(unloadSink());
    const int attemptsBefore = watchdog_.ReinitAttempts();
    ASSERT_TRUE(pumpUntil([this] { return !linesStartingWith(QStringLiteral("Failed to reinit")).empty(); }, 15s))
        << allLines().toStdString();
    const auto firstFailure = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return watchdog_.ReinitAttempts() >= attemptsBefore + 3; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - firstFailure, 1800ms) << "retries must wait their delay";
    const auto failures = linesStartingWith(QStringLiteral("Failed to reinit"));
    EXPECT_EQ(failures.size(), 1u) << "a device that stays away is logged once, not at every retry";
    EXPECT_EQ(countLines(QString::fromLatin1(kStallLine)), 1);
    EXPECT_EQ(resets(), 1);
    for (const TLoggedLine& l : failures) {
        EXPECT_TRUE(l.Text.startsWith(QStringLiteral("Failed to reinit device ([6] "))) << l.Text.toStdString();
        EXPECT_TRUE(l.Text.endsWith(QStringLiteral(" (code=23).), trying again in 10 seconds.")))
            << l.Text.toStdString();
    }
    EXPECT_FALSE(watchdog_.Running()) << "no monitor while the device cannot be opened";

    // Back with the same name: the next attempt opens it and the same mixer receives audio again.
    ASSERT_TRUE(loadSink());
    ASSERT_TRUE(startPlayer());
    ASSERT_TRUE(pumpUntil([this] { return countLines(QString::fromLatin1(kRestartedLine)) == 1; }, 15s))
        << allLines().toStdString();
    const std::uint64_t loudAtRestart = gLoudFrames;
    EXPECT_TRUE(pumpUntil([&] { return gLoudFrames.load() > loudAtRestart + 44100; }, 10s))
        << "no audio after the restart";
    EXPECT_EQ(input_.RecMixer.load(), mixer);
    EXPECT_TRUE(watchdog_.Running()) << "the re-opened input is watched again";
    EXPECT_EQ(watchdog_.PendingReinitThreads(), 0);
    EXPECT_EQ(countLines(QString::fromLatin1(kStallLine)), 1) << allLines().toStdString();
    EXPECT_EQ(countLines(QString::fromLatin1(kRestartedLine)), 1);
}

// A monitor source that is open but never gets a block (a suspended sink) is never reported:
// the stamp stays 0 until the first block.
TEST_F(InputMonitorPulse, InputThatNeverDeliversIsNotReported) {
    ASSERT_TRUE(loadSink());
    ASSERT_EQ(run({"pactl", "suspend-sink", "stall_sink", "1"}), 0);
    input_.RecMixer = qa::mixerCreate(44100, 2, qa::kStreamDecode | qa::kSampleFloat);
    input_.SetSink(&feed_);
    LoggerIni->SourceType = 0;
    LoggerIni->DevType = dtWasapi;
    LoggerIni->DevID = QStringLiteral("stall_sink.monitor");
    try {
        input_.Open();
    } catch (const EAudioException& e) {
        FAIL() << e.Message().toStdString();
    }
    ASSERT_TRUE(watchdog_.Running());
    pumpFor(3000ms);
    EXPECT_EQ(gMixedFrames.load(), 0u) << "the suspended sink delivered; the case shows nothing";
    EXPECT_EQ(tick(), 0u);
    EXPECT_EQ(reports(), 0) << allLines().toStdString();
    EXPECT_EQ(watchdog_.PendingReinitThreads(), 0);
    run({"pactl", "suspend-sink", "stall_sink", "0"});
}

}  // namespace
