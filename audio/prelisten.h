#pragma once
// Listening in on a channel (the recording mixer) without changing it: a DSP on the channel copies
// every pulled block into a bounded push stream, and an output device plays that stream through a
// procedure stream that keeps the delay in bounds.
//
// Two clocks meet here: the capture device's, which paces the pulls of the channel, and the
// output device's, which paces the playback. They never agree exactly, so the audio waiting
// between them drifts. When the capture runs faster the waiting audio, and with it the delay,
// would grow for as long as one listens: DelayKeeper drops a little audio (at most 2 % of each
// piece) once the delay stays above its limit. When the capture runs slower the waiting audio
// shrinks to nothing and the output plays silence until more comes. Only the copy is touched:
// the channel and its recording never lose or gain a frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"

namespace qv::audio {

// Decides how many frames to drop before a pull so that the audio queued for the output stays
// near `target` frames. Plain arithmetic for one thread (the output's); never allocates.
class DelayKeeper {
public:
    DelayKeeper(size_t targetFrames, size_t toleranceFrames) : target_(targetFrames), tolerance_(toleranceFrames) {}
    // `queued` frames wait, the output wants `want` now: the frames to drop first. Nothing is
    // dropped until the smoothed queue has stayed above target + tolerance; then at most
    // want / 50 (and at least one) frames a piece, never below the target.
    size_t dropBefore(size_t queued, size_t want);
    uint64_t dropped() const { return dropped_; }

private:
    size_t target_;
    size_t tolerance_;
    double average_ = -1;  // smoothed queue, frames
    uint64_t dropped_ = 0;
};

class PrelistenTap {
public:
    // Prebuffer before playing: the output starts once this much waits.
    static constexpr double kPrebufferSeconds = 0.3;

    // Attaches the tap to `channel` (priority 0: before the level meter's DSP at -1000). On
    // failure nullptr and *error is "Mixer Error" (no such channel), "Channel Error" (the stream
    // cannot be made) or "Buffer Error" (the DSP cannot be attached). Ordinary thread.
    static std::unique_ptr<PrelistenTap> start(Handle channel, std::string* error);
    // Removes the DSP first, then frees the streams (the output of `output()` stops with them).
    ~PrelistenTap();
    PrelistenTap(const PrelistenTap&) = delete;
    PrelistenTap& operator=(const PrelistenTap&) = delete;

    // The channel the tap is on.
    Handle channel() const { return channel_; }
    // The channel to play (channelPlay) once queuedBytes() exceeds the prebuffer.
    Handle output() const { return out_; }
    int64_t prebufferBytes() const;
    // Bytes copied and not yet played. Any thread.
    int64_t queuedBytes() const;
    // Frames the delay keeper dropped; bytes the full buffer refused. Any thread.
    uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

private:
    PrelistenTap() = default;
    static void dsp(Handle, Handle, float* buf, uint32_t bytes, void* user);
    static uint32_t proc(Handle, void* buf, uint32_t len, void* user);

    Handle channel_ = 0;
    Handle dsp_ = 0;
    Handle push_ = 0;
    Handle out_ = 0;
    ChannelRef pushRef_;  // bound once: the DSP runs on the capture thread
    int freq_ = 0;
    int chans_ = 0;
    DelayKeeper keeper_{0, 0};
    std::vector<float> scratch_;  // what is dropped goes here
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace qv::audio
