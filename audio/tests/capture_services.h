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
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/qv_counter_player.h"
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

// Records each captured block's stamp and the counter its first frame carries (stereo, see
// qv_counter_player.h), in storage sized in advance: the capture callback only writes an entry.
class StampCollector {
public:
    struct Block {
        std::int64_t stampNs;
        std::uint32_t counter;  // 0: the first frame is silence
        std::uint32_t frames;
    };

    StampCollector(std::size_t maxBlocks, bool floatSamples)
        : blocks_(maxBlocks), float_(floatSamples), frameBytes_(floatSamples ? 8 : 4) {}

    static void callback(void* self, const void* data, std::uint32_t bytes, std::int64_t stampNs) {
        auto* me = static_cast<StampCollector*>(self);
        const std::size_t n = me->count_.load(std::memory_order_relaxed);
        if (n == me->blocks_.size() || bytes < me->frameBytes_) return;
        std::int16_t low = 0, high = 0;
        if (me->float_) {
            const auto* f = static_cast<const float*>(data);
            low = floatToS16(f[0]);
            high = floatToS16(f[1]);
        } else {
            const auto* s = static_cast<const std::int16_t*>(data);
            low = s[0];
            high = s[1];
        }
        me->blocks_[n] = {stampNs, counterOf(low, high), bytes / me->frameBytes_};
        me->count_.store(n + 1, std::memory_order_release);
    }

    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    std::vector<Block> blocks() const {
        return {blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(count())};
    }

private:
    std::vector<Block> blocks_;
    std::atomic<std::size_t> count_{0};
    bool float_;
    std::uint32_t frameBytes_;
};

// How the stamps of the blocks that carry the counter compare with the player's play times.
struct StampReport {
    std::size_t compared = 0;
    double medianMs = 0;
    double worstMs = 0;         // largest |difference|
    std::size_t backward = 0;   // blocks stamped before the end of the block before, less slackMs
    std::size_t unstamped = 0;  // blocks with stamp 0
};

template <class Player>
StampReport compareStamps(const std::vector<StampCollector::Block>& blocks, const Player& player, std::uint32_t rate,
                          double slackMs) {
    StampReport r;
    std::vector<double> diffs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        if (b.stampNs == 0) ++r.unstamped;
        if (i > 0 && blocks[i - 1].stampNs != 0 && b.stampNs != 0) {
            const double prevEnd = static_cast<double>(blocks[i - 1].stampNs) + blocks[i - 1].frames * 1e9 / rate;
            if (static_cast<double>(b.stampNs) < prevEnd - slackMs * 1e6) ++r.backward;
        }
        const std::int64_t played = b.counter != 0 ? player.playedAtNs(b.counter) : 0;
        if (played == 0 || b.stampNs == 0) continue;
        diffs.push_back(static_cast<double>(b.stampNs - played) / 1e6);
    }
    r.compared = diffs.size();
    if (diffs.empty()) return r;
    for (double d : diffs) r.worstMs = std::max(r.worstMs, std::abs(d));
    std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2), diffs.end());
    r.medianMs = diffs[diffs.size() / 2];
    return r;
}

// The same, with the stream's first `headFrames` frames judged apart (a back-end's timing may be
// off until the stream has settled): start covers those blocks, after the rest, all every block.
struct SettledStampReport {
    StampReport start, after, all;
};
template <class Player>
SettledStampReport compareSettledStamps(std::vector<StampCollector::Block> blocks, const Player& player,
                                        std::uint32_t rate, std::uint32_t headFrames, double slackMs) {
    SettledStampReport r;
    r.all = compareStamps(blocks, player, rate, slackMs);
    std::size_t head = 0;
    for (std::uint32_t frames = 0; head < blocks.size() && frames < headFrames; ++head) frames += blocks[head].frames;
    r.start =
        compareStamps({blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(head)}, player, rate, slackMs);
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(head));
    r.after = compareStamps(blocks, player, rate, slackMs);
    return r;
}

// A counter player on the private daemon's null sink whose play times are known (its stream gave
// timing), or a failed assertion.
inline std::unique_ptr<PulseCounterPlayer> timedPulsePlayer() {
    auto player = std::make_unique<PulseCounterPlayer>("rec_sink", 44100, 1'000'000, 300);
    EXPECT_TRUE(player->ok()) << player->error();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (player->ok() && !player->timed() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(player->timed()) << "the player's stream gave no timing";
    return player->timed() ? std::move(player) : nullptr;
}

inline std::ostream& operator<<(std::ostream& os, const StampReport& r) {
    return os << r.compared << " blocks, stamp - played: median " << r.medianMs << " ms, worst |" << r.worstMs
              << "| ms, " << r.backward << " stamped backwards, " << r.unstamped << " unstamped";
}

}  // namespace qv::testing
