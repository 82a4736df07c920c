// The stall watchdog on a JACK input: the server ends while it is recorded, the input is tried
// again (said once) until a server of that name is back, then audio flows into the same
// recording mixer again.
#include <atomic>
#include <memory>

#include "../../audio/tests/capture_services.h"
#include "audio/engine.h"
#include "counting_feed.h"
#include "inputmonitor_fixture.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace qa = qv::audio;

class InputMonitorJack : public InputMonitorBase {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(JackDaemon::available(), JackDaemon::kMissing);
        InputMonitorBase::SetUp();
        gMixedFrames = 0;
    }
};

TEST_F(InputMonitorJack, EndedServerIsReopenedWhenItReturns) {
    qv::recording::SetReinitRetryDelay(1000);
    auto jack = std::make_unique<JackDaemon>();
    ASSERT_TRUE(jack->start(48000, true));
    const std::string server = jack->name();

    RecMixer = qa::mixerCreate(48000, 2, qa::kStreamDecode | qa::kSampleFloat);
    SetFeedCapture(&CountingFeed);
    LoggerIni->SourceType = 0;
    LoggerIni->DevType = dtAsio;
    LoggerIni->DevID = QString::fromStdString(server);
    LoggerIni->DevName = LoggerIni->DevID;
    LoggerIni->AsioChan0 = 0;
    LoggerIni->AsioChan1 = 1;
    try {
        OpenInput();
    } catch (const EAudioException& e) {
        FAIL() << e.Message().toStdString();
    }
    ASSERT_NE(InputMonitor, nullptr) << "a JACK input is watched as well";
    const qa::Handle mixer = RecMixer;
    ASSERT_TRUE(qa::mixerAddChannel(RecMixer, SourceChan, qa::kMixerChanDownmix | qa::kMixerChanLimit));
    ASSERT_TRUE(pumpUntil([] { return gMixedFrames.load() > 48000; }, 10s)) << "no audio through the mixer";

    // The server ends: its client stops delivering.
    jack.reset();
    ASSERT_TRUE(pumpUntil([this] { return countLines(QString::fromLatin1(kStallLine)) == 1; }, 10s))
        << allLines().toStdString();
    const int attempts = qv::recording::ReinitAttempts();
    ASSERT_TRUE(pumpUntil([&] { return qv::recording::ReinitAttempts() >= attempts + 3; }, 15s))
        << allLines().toStdString();
    EXPECT_EQ(linesStartingWith(QStringLiteral("Failed to reinit device (")).size(), 1u) << allLines().toStdString();

    // A server of the same name comes back.
    jack = std::make_unique<JackDaemon>();
    ASSERT_TRUE(jack->start(48000, true, server));
    ASSERT_TRUE(pumpUntil([this] { return countLines(QString::fromLatin1(kRestartedLine)) == 1; }, 15s))
        << allLines().toStdString();
    const std::uint64_t atRestart = gMixedFrames;
    EXPECT_TRUE(pumpUntil([&] { return gMixedFrames.load() > atRestart + 48000; }, 10s))
        << "no audio after the restart";
    EXPECT_EQ(RecMixer.load(), mixer);
    EXPECT_NE(InputMonitor, nullptr);
}

}  // namespace
