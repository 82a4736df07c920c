/*
 * A ring of interleaved float frames: head_ and fill_ count whole frames of chans_ floats, and
 * buf_ holds cap_ × chans_ floats. Only push() waits, on space_; pop() copies whatever is there
 * and wakes it.
 */
#include "stream/pcm_fifo.h"

#include <algorithm>
#include <cstring>

namespace qv::stream {

// buf_ is sized from cap_ and chans_, which works because both are declared before it. Raising
// each to at least 1 keeps the modulo by cap_ away from zero.
PcmFifo::PcmFifo(int chans, size_t capacityFrames)
    : chans_(std::max(chans, 1)), cap_(std::max<size_t>(capacityFrames, 1)), buf_(cap_ * static_cast<size_t>(chans_)) {}

bool PcmFifo::push(const float* data, size_t frames) {
    const auto ch = static_cast<size_t>(chans_);
    std::unique_lock lock(mutex_);
    while (frames > 0) {
        space_.wait(lock, [&] { return aborted_ || fill_ < cap_; });
        // A push after end() fails too, and the frames not yet in are dropped.
        if (aborted_ || ended_) return false;
        const size_t tail = (head_ + fill_) % cap_;
        const size_t n = std::min({frames, cap_ - fill_, cap_ - tail});
        std::memcpy(buf_.data() + tail * ch, data, n * ch * sizeof(float));
        fill_ += n;
        pushed_ += n;
        data += n * ch;
        frames -= n;
    }
    return true;
}

size_t PcmFifo::pop(float* out, size_t frames) {
    const auto ch = static_cast<size_t>(chans_);
    size_t got = 0;
    {
        std::lock_guard lock(mutex_);
        while (got < frames && fill_ > 0) {
            const size_t n = std::min({frames - got, fill_, cap_ - head_});
            std::memcpy(out + got * ch, buf_.data() + head_ * ch, n * ch * sizeof(float));
            head_ = (head_ + n) % cap_;
            fill_ -= n;
            got += n;
        }
        popped_ += got;
    }
    if (got > 0) space_.notify_one();
    return got;
}

void PcmFifo::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    space_.notify_all();
}

void PcmFifo::abort() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    aborted_ = true;
    // Zeroing fill_ drops the queued frames, so pop() returns 0 from then on.
    fill_ = 0;
    space_.notify_all();
}

bool PcmFifo::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

size_t PcmFifo::frames() const {
    std::lock_guard lock(mutex_);
    return fill_;
}

uint64_t PcmFifo::pushedFrames() const {
    std::lock_guard lock(mutex_);
    return pushed_;
}

uint64_t PcmFifo::poppedFrames() const {
    std::lock_guard lock(mutex_);
    return popped_;
}

}  // namespace qv::stream
