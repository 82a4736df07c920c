// The smoothing of raw capture times into block stamps.
#include "capture_clock.h"

#include <gtest/gtest.h>

namespace {

using qv::audio::CaptureStampTrack;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 480;  // 10 ms
constexpr std::int64_t kBlockNs = 10'000'000;
constexpr std::int64_t kStartNs = 1'000'000'000'000;  // any time on CLOCK_MONOTONIC

// Jitter of a few ms around the true line is smoothed towards it; a step beyond the resync
// distance is taken at once forwards and slewed backwards; stamps never go back by more than
// the slew; readings of 0 keep the line.
TEST(CaptureStampTrack, SmoothsJitterFollowsStepsAndNeverJumpsBack) {
    struct Case {
        const char* name;
        std::int64_t stepNs;  // added to the true time from block 50 on
        std::int64_t jitterNs;
        std::int64_t toleranceNs;  // |stamp - truth| allowed over the last 20 blocks
    };
    const Case cases[] = {
        {"jitter only", 0, 3'000'000, 800'000},
        {"step forward", 50'000'000, 1'000'000, 400'000},
        {"step back", -50'000'000, 1'000'000, 400'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStampTrack t;
        t.reset(kRate);
        EXPECT_EQ(t.stamp(0, 0, kBlock), 0) << "no stamp before a reading";
        std::int64_t prevEnd = 0;
        for (std::uint64_t i = 1; i < 200; ++i) {
            const std::int64_t truth = kStartNs + static_cast<std::int64_t>(i) * kBlockNs + (i >= 50 ? c.stepNs : 0);
            const std::int64_t sign = (i * 7919) % 3 == 0 ? 1 : ((i * 7919) % 3 == 1 ? -1 : 0);
            const std::int64_t raw = i % 10 == 5 ? 0 : truth + sign * c.jitterNs;
            const std::int64_t s = t.stamp(i * kBlock, raw, kBlock);
            if (prevEnd != 0) {
                EXPECT_GE(s, prevEnd - CaptureStampTrack::kSlewNs) << "block " << i;
            }
            prevEnd = s + kBlockNs;
            if (i >= 180) {
                EXPECT_NEAR(static_cast<double>(s), static_cast<double>(truth), c.toleranceNs) << i;
            }
        }
        EXPECT_EQ(t.lineAt(199 * kBlock) - t.lineAt(99 * kBlock), 100 * kBlockNs);
    }
}

}  // namespace
