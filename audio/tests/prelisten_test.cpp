// The prelisten tap's delay keeping, and the tap on a mixer: what passes the mixer reaches the
// tap's output unchanged, the mixer's own output untouched.

#include "prelisten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine.h"

namespace qv::audio {
namespace {

struct DriftCase {
    double ratio;      // capture clock / output clock
    bool expectDrops;  // the capture is faster: audio must be dropped
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << "clock ratio " << c.ratio; }

class PrelistenDrift : public ::testing::TestWithParam<DriftCase> {};

// Ten minutes of a capture clock against an output clock in 10 ms steps, with the capture's
// irregular blocks: the delay stays bounded whichever clock is faster, and audio is dropped only
// when the capture is faster, and then no more than the excess.
TEST_P(PrelistenDrift, KeepsTheDelayBounded) {
    constexpr double kRate = 48000;
    const size_t target = 16800;  // 0.35 s
    const size_t tolerance = 4800;
    DelayKeeper keeper(target, tolerance);
    double produced = 14400;  // the prebuffer (0.3 s) waits when the output starts
    double queued = produced;
    size_t maxQueued = 0;
    uint64_t consumed = 0;
    for (int step = 0; step < 60000; ++step) {
        // Capture blocks of 20 ms every other step (irregular for the output's 10 ms pieces).
        if (step % 2 == 0) {
            const double add = 0.02 * kRate * GetParam().ratio;
            produced += add;
            queued += add;
        }
        const size_t want = 480;
        const auto q = static_cast<size_t>(queued);
        const size_t drop = keeper.dropBefore(q, want);
        ASSERT_LE(drop, std::max<size_t>(want / 50, 1));
        queued -= static_cast<double>(drop);
        const double take = std::min<double>(want, std::floor(queued));
        queued -= take;
        consumed += static_cast<uint64_t>(take);
        if (step > 1000) maxQueued = std::max(maxQueued, static_cast<size_t>(queued));
    }
    EXPECT_LE(maxQueued, target + tolerance + 960) << "the delay stays within its limit";
    if (GetParam().expectDrops) {
        EXPECT_GT(keeper.dropped(), 0u);
        // No more than what the faster clock brought in excess, plus the tolerance.
        const double excess = produced - 60000 * 480.0;
        EXPECT_LE(static_cast<double>(keeper.dropped()), excess + static_cast<double>(tolerance) + 14400);
    } else {
        EXPECT_EQ(keeper.dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, PrelistenDrift,
                         ::testing::Values(DriftCase{1.0, false}, DriftCase{0.999, false}, DriftCase{0.98, false},
                                           DriftCase{1.0005, true}, DriftCase{1.01, true}),
                         [](const auto& p) {
                             return "ratio" + std::to_string(static_cast<int>(p.param.ratio * 10000));
                         });

// The tap copies every block pulled from the mixer to its output, in order; the mixer's own
// output is not changed. Errors name the step that failed.
TEST(PrelistenTapTest, CopiesWhatPassesTheMixer) {
    std::string error;
    EXPECT_EQ(PrelistenTap::start(987654321, &error), nullptr);
    EXPECT_EQ(error, "Mixer Error");

    const Handle src = streamCreatePush(48000, 2, kSampleFloat | kStreamDecode);
    const Handle mixer = mixerCreate(48000, 2, 0);
    ASSERT_TRUE(mixerAddChannel(mixer, src, kMixerChanLimit));
    auto tap = PrelistenTap::start(mixer, &error);
    ASSERT_NE(tap, nullptr) << error;
    std::vector<float> in(2 * 4800);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 1e5f;
    std::vector<float> out(in.size());
    for (int block = 0; block < 4; ++block) {
        ASSERT_GT(streamPutData(src, in.data(), static_cast<uint32_t>(in.size() * 4)), 0);
        ASSERT_EQ(channelGetData(mixer, out.data(), static_cast<uint32_t>(out.size() * 4)),
                  static_cast<int64_t>(out.size() * 4));
        EXPECT_EQ(out, in) << "the mixer's output is unchanged";
    }
    EXPECT_EQ(tap->queuedBytes(), static_cast<int64_t>(4 * in.size() * 4));
    EXPECT_GT(tap->queuedBytes(), tap->prebufferBytes());
    for (int block = 0; block < 4; ++block) {
        ASSERT_EQ(channelGetData(tap->output(), out.data(), static_cast<uint32_t>(out.size() * 4)),
                  static_cast<int64_t>(out.size() * 4));
        EXPECT_EQ(out, in);
    }
    tap.reset();
    // Without the tap the mixer runs as before.
    ASSERT_GT(streamPutData(src, in.data(), static_cast<uint32_t>(in.size() * 4)), 0);
    EXPECT_EQ(channelGetData(mixer, out.data(), static_cast<uint32_t>(out.size() * 4)),
              static_cast<int64_t>(out.size() * 4));
    streamFree(mixer);
    streamFree(src);
}

}  // namespace
}  // namespace qv::audio
