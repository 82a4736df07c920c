#pragma once
// The network buffer of one stream connection: a bounded byte ring between the download thread
// (writer) and the decoder (reader). Its counters are what the connection reports as positions:
// bytes downloaded, bytes the decoder has taken, the buffer length and the bytes buffered now.
//
// Threads: one writer thread and one reader thread; the counters from any thread. A full buffer
// makes the writer wait (the download pauses), an empty one the reader; abort() wakes both for
// good. Every call takes the buffer's own mutex briefly.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::stream {

class NetBuffer {
public:
    explicit NetBuffer(size_t capacity);
    NetBuffer(const NetBuffer&) = delete;
    NetBuffer& operator=(const NetBuffer&) = delete;

    // Appends all n bytes, waiting while the buffer is full. False when the buffer was aborted
    // (the bytes not yet in are dropped). Writer thread; blocks until there is room.
    bool write(const uint8_t* data, size_t n);
    // The writer has no more data (connection closed); the reader drains what is left.
    void finish();
    // Wakes both sides for good: writes fail, reads return -1.
    void abort();

    // Takes up to n bytes, waiting until at least one is there. Returns the count, 0 at the end
    // (finished and drained), -1 when aborted. Reader thread; blocks until data, end or abort.
    long read(uint8_t* data, size_t n);

    size_t capacity() const { return buf_.size(); }
    uint64_t downloaded() const;  // bytes written so far
    uint64_t consumed() const;    // bytes read so far
    size_t buffered() const;      // bytes waiting to be read
    bool finished() const;        // finish() or abort() was called
    bool aborted() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable data_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;  // next byte to read
    size_t fill_ = 0;
    uint64_t written_ = 0;
    uint64_t read_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
};

}  // namespace qv::stream
