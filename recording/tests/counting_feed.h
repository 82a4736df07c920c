#pragma once
// The recorder's part of the chain, reduced, for the stall watchdog tests: each captured block goes
// into the input's SourceChan and its stereo mixer is drained; what comes out is counted (all
// frames, and the frames whose left sample is not near silence). Static buffer: no allocation.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/engine.h"
#include "input/audio_input.h"

namespace qv::testing {

inline std::atomic<std::uint64_t> gMixedFrames{0};
inline std::atomic<std::uint64_t> gLoudFrames{0};
inline float gPullBuffer[2 * 8192];

class CountingFeed : public qv::input::ICaptureSink {
public:
    explicit CountingFeed(TCaptureInput& Input) : input_(Input) {}

    void feedCapture(const void* Buffer, std::uint32_t Length, std::int64_t) noexcept override {
        const qv::audio::Handle src = input_.SourceChan.load(std::memory_order_acquire);
        const qv::audio::Handle mixer = input_.RecMixer.load(std::memory_order_acquire);
        if (src == 0 || mixer == 0) return;
        qv::audio::streamPutData(src, Buffer, Length);
        for (;;) {
            const std::int64_t n = qv::audio::channelGetData(mixer, gPullBuffer, sizeof gPullBuffer);
            if (n <= 0) break;
            const auto frames = static_cast<std::size_t>(n) / 8;
            std::uint64_t loud = 0;
            for (std::size_t i = 0; i < frames; ++i) loud += std::fabs(gPullBuffer[2 * i]) > 0.01f ? 1 : 0;
            gMixedFrames.fetch_add(frames);
            gLoudFrames.fetch_add(loud);
        }
    }
    void notePosition(std::uint64_t, std::int64_t) noexcept override {}

private:
    TCaptureInput& input_;
};

}  // namespace qv::testing
