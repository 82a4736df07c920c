#pragma once
// The known test pattern with its checker and a collector of captured blocks, for the capture
// tests; the private sound servers and child processes come from the test-support library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/qv_services.h"

namespace qv::testing {

namespace fs = std::filesystem;

// The known signal: 16-bit stereo whose left channel is a ramp that rises by kStep per frame
// (wrapping) and whose right channel is its bitwise complement, so that channels, order and
// gaps can all be told from the samples themselves.
constexpr int kPatternStep = 7;

inline std::int16_t patternLeft(std::uint32_t frame) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(frame * kPatternStep + 1000u));
}

inline void writePatternFile(const fs::path& file, std::uint32_t frames) {
    std::vector<std::int16_t> data(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        data[2 * i] = patternLeft(i);
        data[2 * i + 1] = static_cast<std::int16_t>(~patternLeft(i));
    }
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
}

// Longest run of consecutive stereo frames that follow the pattern (any starting phase).
inline std::size_t longestPatternRun(const std::vector<std::int16_t>& interleaved) {
    std::size_t best = 0, run = 0;
    const std::size_t frames = interleaved.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t l = interleaved[2 * i];
        const std::int16_t r = interleaved[2 * i + 1];
        const bool pair = r == static_cast<std::int16_t>(~l);
        const bool follows = i > 0 && static_cast<std::uint16_t>(l - interleaved[2 * (i - 1)]) == kPatternStep;
        if (pair && follows && run > 0)
            ++run;
        else
            run = pair ? 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Left sample of the last frame that is not silence (0 when all is silence).
inline std::int16_t lastPatternLeft(const std::vector<std::int16_t>& interleaved) {
    for (std::size_t i = interleaved.size() / 2; i-- > 0;)
        if (interleaved[2 * i] != 0 || interleaved[2 * i + 1] != 0) return interleaved[2 * i];
    return 0;
}

inline std::int16_t floatToS16(float v) {
    const long s = std::lround(static_cast<double>(v) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(s, -32768L, 32767L));
}

// Collects captured blocks into a buffer sized in advance: the capture callback only copies.
class BlockCollector {
public:
    explicit BlockCollector(std::size_t capacityBytes) : data_(capacityBytes) {}

    static void callback(void* self, const void* data, std::uint32_t bytes, std::int64_t) {
        auto* me = static_cast<BlockCollector*>(self);
        const std::size_t at = me->size_.load(std::memory_order_relaxed);
        const std::size_t n = std::min<std::size_t>(bytes, me->data_.size() - at);
        std::memcpy(me->data_.data() + at, data, n);
        me->size_.store(at + n, std::memory_order_release);
        me->blocks_.fetch_add(1, std::memory_order_relaxed);
        if (bytes % me->frameBytes_ != 0) me->ragged_.store(true, std::memory_order_relaxed);
    }

    void setFrameBytes(std::uint32_t b) { frameBytes_ = b; }
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    std::size_t blocks() const { return blocks_.load(std::memory_order_relaxed); }
    bool ragged() const { return ragged_.load(std::memory_order_relaxed); }
    const std::uint8_t* data() const { return data_.data(); }

    // Polls until `bytes` have arrived or `limit` has passed; true when they arrived.
    bool waitFor(std::size_t bytes, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (size() < bytes) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::vector<std::int16_t> asS16FromFloat() const {
        const std::size_t n = size() / 4;
        std::vector<std::int16_t> out(n);
        const auto* f = reinterpret_cast<const float*>(data_.data());
        for (std::size_t i = 0; i < n; ++i) out[i] = floatToS16(f[i]);
        return out;
    }
    std::vector<std::int16_t> asS16() const {
        std::vector<std::int16_t> out(size() / 2);
        std::memcpy(out.data(), data_.data(), out.size() * 2);
        return out;
    }

private:
    std::vector<std::uint8_t> data_;
    std::atomic<std::size_t> size_{0};
    std::atomic<std::size_t> blocks_{0};
    std::atomic<bool> ragged_{false};
    std::uint32_t frameBytes_ = 1;
};

}  // namespace qv::testing
