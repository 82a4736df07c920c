// JACK capture against jackd with the dummy driver under a private server name.
#include "capture_jack.h"

#include <algorithm>
#include <iostream>

#include "capture_services.h"

namespace {

using namespace qv::audio;
using namespace qv::testing;
using namespace std::chrono_literals;

class CaptureJack : public SharedDaemonTest<JackDaemon> {};

TEST_F(CaptureJack, ListsServerAndItsPhysicalCapturePorts) {
    EXPECT_EQ(defaultJackServerName(), daemon_->name());
    const auto servers = listJackServers();
    EXPECT_NE(std::find(servers.begin(), servers.end(), daemon_->name()), servers.end());
    const auto ports = listJackCapturePorts(daemon_->name());
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], "system:capture_1");
    EXPECT_EQ(ports[1], "system:capture_2");
    EXPECT_TRUE(listJackCapturePorts("qv_no_such_server").empty());
}

struct PortCase {
    const char* name;
    int port0;
    int port1;
    std::uint32_t channels;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class CaptureJackPorts : public CaptureJack, public ::testing::WithParamInterface<PortCase> {};

// A joined pair is stereo; a second port that is absent, the same or out of range leaves mono.
TEST_P(CaptureJackPorts, DeliversWholeFramesAtServerRate) {
    const PortCase& c = GetParam();
    BlockCollector got(48000 * 8 * 10);
    got.setFrameBytes(4 * c.channels);
    JackCapture cap;
    const CaptureStatus st = cap.open(daemon_->name(), c.port0, c.port1, {&BlockCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    EXPECT_TRUE(cap.running());
    EXPECT_EQ(cap.format().kind, SampleKind::Float32);
    EXPECT_EQ(cap.format().rate, 48000u);
    EXPECT_EQ(cap.format().channels, c.channels);
    // Half a second of audio; the dummy clock runs a few per cent slow, so no wall-clock check.
    EXPECT_TRUE(got.waitFor(48000 / 2 * 4 * c.channels, 10s));
    cap.close();
    EXPECT_FALSE(cap.running());
    const std::size_t after = got.size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), after) << "callback ran after close";
    EXPECT_FALSE(got.ragged());
    EXPECT_EQ(cap.deliveredBytes(), after);
    // The dummy driver's capture ports carry exact silence.
    const auto* f = reinterpret_cast<const float*>(got.data());
    EXPECT_TRUE(std::all_of(f, f + after / 4, [](float v) { return v == 0.0f; }));
}

INSTANTIATE_TEST_SUITE_P(Ports, CaptureJackPorts,
                         ::testing::Values(PortCase{"Joined", 0, 1, 2}, PortCase{"JoinedReversed", 1, 0, 2},
                                           PortCase{"MonoMinusOne", 0, -1, 1}, PortCase{"MonoSame", 1, 1, 1},
                                           PortCase{"MonoOutOfRange", 0, 7, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// A player's counter summed into the logger's ports (the dummy capture ports add silence): each
// block is stamped with the cycle in which the counter's first frame was played, to the cycle.
TEST_F(CaptureJack, BlockStampIsTheCycleItsFirstFrameWasPlayedIn) {
    StampCollector got(2000, true);
    JackCapture cap;
    const CaptureStatus st = cap.open(daemon_->name(), 0, 1, {&StampCollector::callback, &got});
    ASSERT_TRUE(st) << st.detail;
    JackCounterPlayer player(daemon_->name(), 1'000'000);
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(player.connectTo("Quorvel:in_1", "Quorvel:in_2"));
    std::this_thread::sleep_for(2s);
    cap.close();
    player.stop();

    const StampReport r = compareStamps(got.blocks(), player, cap.format().rate, 1.0);
    std::cout << "JACK: " << r << "\n";
    EXPECT_GE(r.compared, 50u) << r;
    EXPECT_LE(r.worstMs, 1.0) << r;
    EXPECT_EQ(r.backward, 0u) << r;
    EXPECT_EQ(r.unstamped, 0u) << r;
}

TEST_F(CaptureJack, BadFirstPortAndUnknownServerFail) {
    JackCapture cap;
    EXPECT_EQ(cap.open(daemon_->name(), 2, -1, {}).code, kCaptureIllegalParam);
    EXPECT_EQ(cap.open(daemon_->name(), -1, 0, {}).code, kCaptureIllegalParam);
    EXPECT_EQ(cap.open("qv_no_such_server", 0, 1, {}).code, kCaptureNoDriver);
    EXPECT_FALSE(cap.running());
}

// Server gone while capturing: the capture notices and stops, close() still returns.
TEST_F(CaptureJack, ServerShutdownStopsCapture) {
    auto own = std::make_unique<JackDaemon>();
    ASSERT_TRUE(own->start(48000, false));
    BlockCollector got(48000 * 8 * 10);
    got.setFrameBytes(8);
    JackCapture cap;
    ASSERT_TRUE(cap.open(own->name(), 0, 1, {&BlockCollector::callback, &got}));
    ASSERT_TRUE(got.waitFor(1, 5s));
    own.reset();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cap.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cap.running());
    cap.close();
}

}  // namespace
