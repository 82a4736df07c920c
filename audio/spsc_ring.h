#pragma once
// Fixed-capacity single-producer/single-consumer ring of trivially copyable values.
//
// Ordering: the producer writes the elements, then publishes them with a release store of head_;
// the consumer's acquire load of head_ makes those writes visible before it reads them. The
// consumer frees space with a release store of tail_ after it has read; the producer's acquire
// load of tail_ orders its later overwrites after those reads. Counters are 64-bit and only
// grow, so they never wrap in practice; positions are taken modulo the capacity. Each side is
// one thread at a time (callers that hand a side between threads do so under a lock, which
// carries the ordering). A misuse with two producers garbles data but stays inside the buffer.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace qv::audio {

template <class T>
class SpscRing {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscRing(size_t capacity) : buf_(new T[capacity > 0 ? capacity : 1]), cap_(capacity > 0 ? capacity : 1) {}
    SpscRing(const SpscRing&) = delete;
    SpscRing& operator=(const SpscRing&) = delete;

    size_t capacity() const { return cap_; }

    // Producer side. Any thread acting as the producer; never blocks.
    size_t writeAvailable() const {
        const uint64_t h = head_.load(std::memory_order_relaxed);
        const uint64_t t = tail_.load(std::memory_order_acquire);
        return cap_ - std::min<uint64_t>(h - t, cap_);
    }
    // Appends up to n elements, returns how many were taken.
    size_t push(const T* src, size_t n) {
        const uint64_t h = head_.load(std::memory_order_relaxed);
        const uint64_t t = tail_.load(std::memory_order_acquire);
        n = std::min<size_t>(n, cap_ - std::min<uint64_t>(h - t, cap_));
        if (n == 0) return 0;
        const size_t pos = static_cast<size_t>(h % cap_);
        const size_t first = std::min(n, cap_ - pos);
        std::memcpy(buf_.get() + pos, src, first * sizeof(T));
        if (n > first) std::memcpy(buf_.get(), src + first, (n - first) * sizeof(T));
        head_.store(h + n, std::memory_order_release);
        return n;
    }
    bool pushOne(const T& v) { return push(&v, 1) == 1; }

    // Consumer side. Any thread acting as the consumer; never blocks.
    size_t readAvailable() const {
        const uint64_t h = head_.load(std::memory_order_acquire);
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        return h >= t ? static_cast<size_t>(std::min<uint64_t>(h - t, cap_)) : 0;
    }
    // Hands up to n readable elements to fn(const T* p, size_t k) in one or two contiguous parts,
    // then frees them. Returns the count consumed.
    template <class Fn>
    size_t consume(size_t n, Fn&& fn) {
        const uint64_t h = head_.load(std::memory_order_acquire);
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        const size_t avail = h >= t ? static_cast<size_t>(std::min<uint64_t>(h - t, cap_)) : 0;
        n = std::min(n, avail);
        if (n == 0) return 0;
        const size_t pos = static_cast<size_t>(t % cap_);
        const size_t first = std::min(n, cap_ - pos);
        fn(static_cast<const T*>(buf_.get() + pos), first);
        if (n > first) fn(static_cast<const T*>(buf_.get()), n - first);
        tail_.store(t + n, std::memory_order_release);
        return n;
    }
    size_t pop(T* dst, size_t n) {
        size_t done = 0;
        return consume(n, [&](const T* p, size_t k) {
            std::memcpy(dst + done, p, k * sizeof(T));
            done += k;
        });
    }
    bool popOne(T& v) { return pop(&v, 1) == 1; }

private:
    std::unique_ptr<T[]> buf_;
    size_t cap_;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

}  // namespace qv::audio
