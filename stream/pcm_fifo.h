#pragma once
// Decoded audio between the decoder thread (producer) and the engine's pull of the stream channel
// (consumer): a small bounded FIFO of interleaved float frames. The decoder waits while it is
// full, so decoding keeps pace with the pulls and the compressed audio stays in the network
// buffer; the pull never waits.
//
// Threads: one producer, one consumer, control calls from any thread; one mutex held briefly.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::stream {

class PcmFifo {
public:
    PcmFifo(int chans, size_t capacityFrames);

    // Appends `frames` frames, waiting while the FIFO is full. False once aborted. Producer.
    bool push(const float* data, size_t frames);
    // Takes up to `frames` frames; never waits. Consumer.
    size_t pop(float* out, size_t frames);
    // No more frames will come; the consumer drains what is left.
    void end();
    // Wakes the producer for good and drops what is queued.
    void abort();

    bool ended() const;  // end() or abort() was called
    size_t frames() const;
    uint64_t pushedFrames() const;
    uint64_t poppedFrames() const;
    int chans() const { return chans_; }
    size_t capacity() const { return cap_; }

private:
    const int chans_;
    const size_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::vector<float> buf_;
    size_t head_ = 0;  // frame index
    size_t fill_ = 0;  // frames
    uint64_t pushed_ = 0;
    uint64_t popped_ = 0;
    bool ended_ = false;
    bool aborted_ = false;
};

}  // namespace qv::stream
