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

    CountingFeed feed_{input_};
};

TEST_F(InputMonitorJack, EndedServerIsReopenedWhenItReturns) {
    watchdog_.SetReinitRetryDelay(1000);
    auto jack = std::make_unique<JackDaemon>();
    ASSERT_TRUE(jack->start(48000, true));
    const std::string server = jack->name();

    input_.RecMixer = qa::mixerCreate(48000, 2, qa::kStreamDecode | qa::kSampleFloat);
    input_.SetSink(&feed_);
    LoggerIni->SourceType = 0;
    LoggerIni->DevType = dtAsio;
    LoggerIni->DevID = QString::fromStdString(server);
    LoggerIni->DevName = LoggerIni->DevID;
    LoggerIni->AsioChan0 = 0;
    LoggerIni->AsioChan1 = 1;
    try {
        input_.Open();
    } catch (const EAudioException& e) {
        FAIL() << e.Message().toStdString();
    }
    ASSERT_TRUE(watchdog_.Running()) << "a JACK input is watched as well";
    const qa::Handle mixer = input_.RecMixer;
    ASSERT_TRUE(qa::mixerAddChannel(input_.RecMixer, input_.SourceChan, qa::kMixerChanDownmix | qa::kMixerChanLimit));
    ASSERT_TRUE(pumpUntil([] { return gMixedFrames.load() > 48000; }, 10s)) << "no audio through the mixer";

    // The server ends: its client stops delivering.
    jack.reset();
    ASSERT_TRUE(pumpUntil([this] { return countLines(QString::fromLatin1(kStallLine)) == 1; }, 10s))
        << allLines().toStdString();
    const int attempts = watchdog_.ReinitAttempts();
    ASSERT_TRUE(pumpUntil([&] { return watchdog_.ReinitAttempts() >= attempts + 3; }, 15s)) << allLines().toStdString();
    EXPECT_EQ(linesStartingWith(QStringLiteral("Failed to reinit device (")).size(), 1u) << allLines().toStdString();

    // A server of the same name comes back.
    jack = std::make_unique<JackDaemon>();
    ASSERT_TRUE(jack->start(48000, true, server));
    ASSERT_TRUE(pumpUntil([this] { return countLines(QString::fromLatin1(kRestartedLine)) == 1; }, 15s))
        << allLines().toStdString();
    const std::uint64_t atRestart = gMixedFrames;
    EXPECT_TRUE(pumpUntil([&] { return gMixedFrames.load() > atRestart + 48000; }, 10s))
        << "no audio after the restart";
    EXPECT_EQ(input_.RecMixer.load(), mixer);
    EXPECT_TRUE(watchdog_.Running());
}

}  // namespace
