#pragma once
// A recording file as a decoding channel of the engine: FFmpeg (the decoder module) decodes it to float at the file's
// own rate and channel count when the channel is pulled (the archive player plays it on an output
// device, which pulls on its own thread). Length and position are in bytes of that float channel
// (frames x channels x 4), the units the player's seek bar and time display convert.
//
// Threads: open, the destructor and setPositionBytes on the owner's thread (the main thread);
// the pull on any one thread at a time. A seek waits for a decode step in flight (one packet).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine.h"
#include "stream/stream_decoder.h"

namespace qv::stream {

class FileChannel {
public:
    // Opens `path` (any name: it is never read as a URL). On failure nullptr and *error set to
    // the engine's code: 2 the file cannot be opened, 41 no audio in a format FFmpeg knows,
    // 44 no decoder for its codec (or the decoder module cannot be loaded).
    static std::unique_ptr<FileChannel> open(const std::string& path, int* error);
    ~FileChannel();  // frees the channel (its output stops with it)
    FileChannel(const FileChannel&) = delete;
    FileChannel& operator=(const FileChannel&) = delete;

    audio::Handle handle() const { return handle_; }
    int sampleRate() const { return rate_; }
    int channels() const { return chans_; }
    int64_t lengthBytes() const { return lengthFrames_ * frameBytes(); }
    // Bytes delivered to the channel's puller so far, counted from the start of the file.
    int64_t positionBytes() const { return position_.load(std::memory_order_acquire) * frameBytes(); }
    // Continues from `bytes` (rounded down to a frame; clamped to the length). Decoding restarts
    // from the packet before it and skips to the exact frame. False when the file cannot seek.
    bool setPositionBytes(int64_t bytes);

private:
    FileChannel() = default;
    int64_t frameBytes() const { return static_cast<int64_t>(chans_) * 4; }
    static uint32_t proc(audio::Handle, void* buf, uint32_t len, void* user);
    uint32_t fill(float* out, uint32_t frames);

    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // the decoder and the decoded frames below: pull vs. seek
    std::unique_ptr<StreamDecoder> decoder_;
    std::vector<float> decoded_;  // decoded and not yet delivered
    size_t decodedAt_ = 0;        // frames of decoded_ already delivered
    int64_t skipTo_ = -1;         // after a seek: frames before this are dropped
    bool ended_ = false;
    int rate_ = 0;
    int chans_ = 0;
    int64_t lengthFrames_ = 0;
    std::atomic<int64_t> position_{0};
    audio::Handle handle_ = 0;
};

}  // namespace qv::stream
