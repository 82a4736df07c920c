#pragma once
// Capture time stamps: the clock they are on and the smoothing of a back-end's raw readings.

#include <time.h>

#include <cstdint>

namespace qv::audio {

// CLOCK_MONOTONIC in nanoseconds, the clock of every capture stamp. Real-time safe (vDSO).
inline std::int64_t monotonicNowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Turns the capture times a back-end reads block by block (scheduling jitter included) into
// stamps on a line: frame position -> time. Each reading pulls the line an eighth of the way
// towards itself, so jitter is smoothed and the line follows a device clock that runs a little
// fast or slow without drifting away from it. A reading further than kResyncNs off the line
// (the stream restarted, the server lost data) moves the line there at once. Stamps never go
// back by more than kSlewNs behind the end of the block before: a line that moved back is
// reached in steps of that size. Not thread-safe: one capture thread. Never allocates.
class CaptureStampTrack {
public:
    static constexpr std::int64_t kResyncNs = 20'000'000;
    static constexpr std::int64_t kSlewNs = 2'000'000;

    void reset(std::uint32_t rate) {
        rate_ = rate;
        have_ = false;
        lastEnd_ = 0;
    }

    // The stamp of the block of `frames` frames that starts at frame `position` (frames since
    // the start of the stream, holes included); `rawNs` is the back-end's reading of its first
    // frame's capture time, 0 when it has none. Returns 0 until a first reading has come.
    std::int64_t stamp(std::uint64_t position, std::int64_t rawNs, std::uint32_t frames) {
        if (rate_ == 0) return 0;
        if (!have_) {
            if (rawNs == 0) return 0;
            have_ = true;
            linePos_ = position;
            lineNs_ = rawNs;
        } else {
            const std::int64_t predicted = lineNs_ + span(static_cast<std::int64_t>(position - linePos_));
            linePos_ = position;
            lineNs_ = predicted;
            if (rawNs != 0) {
                const std::int64_t err = rawNs - predicted;
                lineNs_ = err > kResyncNs || err < -kResyncNs ? rawNs : predicted + err / 8;
            }
        }
        std::int64_t out = lineNs_;
        if (lastEnd_ != 0 && out < lastEnd_ - kSlewNs) out = lastEnd_ - kSlewNs;
        lastEnd_ = out + span(frames);
        return out;
    }

    // Where the line puts frame `position` (before or after the last stamped block); 0 while
    // there is no line.
    std::int64_t lineAt(std::uint64_t position) const {
        return have_ ? lineNs_ + span(static_cast<std::int64_t>(position - linePos_)) : 0;
    }

    // Nanoseconds that `frames` frames last.
    std::int64_t span(std::int64_t frames) const {
        return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate_);
    }

private:
    std::uint32_t rate_ = 0;
    bool have_ = false;
    std::uint64_t linePos_ = 0;
    std::int64_t lineNs_ = 0;
    std::int64_t lastEnd_ = 0;
};

}  // namespace qv::audio
