/*
 * Keeps a byte ring in buf_: head_ is the read index and fill_ the byte count, so writing goes at
 * (head_ + fill_) mod capacity. Writers wait on space_ and readers on data_, and each side wakes
 * the other after moving bytes.
 */
#include "stream/net_buffer.h"

#include <algorithm>
#include <cstring>

namespace qv::stream {

NetBuffer::NetBuffer(size_t capacity) : buf_(std::max<size_t>(capacity, 1)) {}

bool NetBuffer::write(const uint8_t* data, size_t n) {
    std::unique_lock lock(mutex_);
    while (n > 0) {
        space_.wait(lock, [&] { return aborted_ || fill_ < buf_.size(); });
        // A write after finish() fails just as after abort(), so no bytes go in past the end.
        if (aborted_ || finished_) return false;
        const size_t cap = buf_.size();
        const size_t tail = (head_ + fill_) % cap;
        // Each copy stops at both the free space and the array end. With capacity 8, head 6 and
        // fill 1, tail is 7 and chunk is at most 1; the next pass wraps to index 0.
        const size_t chunk = std::min({n, cap - fill_, cap - tail});
        std::memcpy(buf_.data() + tail, data, chunk);
        fill_ += chunk;
        written_ += chunk;
        data += chunk;
        n -= chunk;
        data_.notify_one();
    }
    return true;
}

void NetBuffer::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    data_.notify_all();
    space_.notify_all();
}

void NetBuffer::abort() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    aborted_ = true;
    data_.notify_all();
    space_.notify_all();
}

long NetBuffer::read(uint8_t* data, size_t n) {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return aborted_ || finished_ || fill_ > 0; });
    // An abort wins even over bytes still buffered. After finish() the rest is still handed out,
    // then 0.
    if (aborted_) return -1;
    size_t got = 0;
    const size_t cap = buf_.size();
    while (got < n && fill_ > 0) {
        const size_t chunk = std::min({n - got, fill_, cap - head_});
        std::memcpy(data + got, buf_.data() + head_, chunk);
        head_ = (head_ + chunk) % cap;
        fill_ -= chunk;
        got += chunk;
    }
    read_ += got;
    if (got > 0) space_.notify_one();
    return static_cast<long>(got);
}

uint64_t NetBuffer::downloaded() const {
    std::lock_guard lock(mutex_);
    return written_;
}

uint64_t NetBuffer::consumed() const {
    std::lock_guard lock(mutex_);
    return read_;
}

size_t NetBuffer::buffered() const {
    std::lock_guard lock(mutex_);
    return fill_;
}

bool NetBuffer::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool NetBuffer::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

}  // namespace qv::stream
