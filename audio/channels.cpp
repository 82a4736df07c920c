/*
 * Audio reaches encoders through one pull path: a channel's produce() fills float frames, either
 * from a byte ring filled by put() or from a user procedure, then DSP hooks run in place, the
 * produced count advances and deliver() hands the frames on. When a ring is configured, deliver()
 * holds the newest delayCap_ frames back and keeps already handed frames as history, so that a
 * late encoder can be given held or past audio at the right positions. The helpers below buffer
 * frames, convert to 16-bit samples and remap channel layouts.
 */
#include <algorithm>
#include <cstring>

#include "encoder.h"
#include "engine_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::audio {

Channel::Channel(Kind k, int f, int c, unsigned fl) : Object(k), freq(f), chans(c), flags(fl) {}

Channel::~Channel() = default;

size_t Channel::pull(float* out, size_t frames) {
    // A zero-frame request produces nothing and, below, leaves the state unchanged.
    const size_t n = frames > 0 ? produce(out, frames) : 0;
    if (n > 0) {
        const auto bytes = static_cast<uint32_t>(n * static_cast<size_t>(chans) * sizeof(float));
        // DSP hooks run in list order on the same buffer, each seeing the previous one's output;
        // the length is in bytes, not frames.
        for (const DspEntry& d : dsps_) d.proc(d.handle, handle, out, bytes, d.user);
        produced_.store(produced_.load(std::memory_order_relaxed) + n, std::memory_order_release);
        deliver(out, n);
        state_.store(kActivePlaying, std::memory_order_relaxed);
    } else if (frames > 0) {
        // Nothing produced means stopped when the source is drained and stalled when it may still
        // deliver later.
        state_.store(drained() ? kActiveStopped : kActiveStalled, std::memory_order_relaxed);
    }
    return n;
}

void Channel::feedEncoders(const float* buf, size_t frames) {
    const uint64_t pos = handed_.load(std::memory_order_relaxed);
    // Every encoder is given the same stream position; handed_ moves on only after all of them
    // have the block.
    for (const auto& e : encoders_) e->feedAt(buf, pos, frames);
    handed_.store(pos + frames, std::memory_order_release);
}

void Channel::deliver(const float* buf, size_t frames) {
    // A ring capacity of zero means no delay and no history, so frames go straight to the
    // encoders.
    if (ringCap_ == 0) {
        feedEncoders(buf, frames);
        return;
    }
    const auto ch = static_cast<size_t>(chans);
    // Example with delayCap_ 100 and 80 held: a 50-frame block first hands on the 30 oldest held
    // frames, leaving 50 held plus 50 new. A 250-frame block hands on all 80, feeds 150 of its own
    // frames directly and keeps its last 100.
    if (delayHeld_ + frames > delayCap_) {
        // The oldest held frames leave the delay first; a block larger than the whole delay goes
        // on partly straight away (and is not kept).
        size_t over = delayHeld_ + frames - delayCap_;
        const size_t fromRing = std::min(over, delayHeld_);
        handOnHeld(fromRing);
        over -= fromRing;
        if (over > 0) {
            feedEncoders(buf, over);
            buf += over * ch;
            frames -= over;
            ringFilled_ = 0;  // the kept frames no longer end where the new ones begin
        }
    }
    // Position just past the last held frame, which the next ring write continues from.
    ringEndPos_ = handed_.load(std::memory_order_relaxed) + delayHeld_;
    // Overwrites the oldest history; the ring is at least as large as the delay, so never a frame
    // that is still held.
    while (frames > 0) {
        const size_t part = std::min(frames, ringCap_ - ringEnd_);
        std::memcpy(ring_.data() + ringEnd_ * ch, buf, part * ch * sizeof(float));
        ringEnd_ = (ringEnd_ + part) % ringCap_;
        ringFilled_ = std::min(ringCap_, ringFilled_ + part);
        ringEndPos_ += part;
        delayHeld_ += part;
        buf += part * ch;
        frames -= part;
    }
}

template <class Fn>
void Channel::forKept(uint64_t from, uint64_t to, Fn&& fn) const {
    const uint64_t end = ringEndPos_;
    // The range is clipped to what the ring still holds, [end - ringFilled_, end).
    from = std::max(from, end - ringFilled_);
    to = std::min(to, end);
    const auto ch = static_cast<size_t>(chans);
    while (from < to) {
        // Index of position `from`: ringEnd_ is where position `end` would go.
        const size_t back = static_cast<size_t>(end - from);
        // Example with ringCap_ 8, ringEnd_ 3 and end 100: position 98 is 2 back, at index (3 + 8
        // - 2) % 8 = 1.
        const size_t at = (ringEnd_ + ringCap_ - back % ringCap_) % ringCap_;
        // Each part stops at the physical end of the ring, so a wrapped range reaches fn in two
        // calls.
        const size_t part = std::min(static_cast<size_t>(to - from), ringCap_ - at);
        fn(ring_.data() + at * ch, from, part);
        from += part;
    }
}

void Channel::handOnHeld(size_t frames) {
    frames = std::min(frames, delayHeld_);
    if (frames == 0) return;
    const uint64_t from = handed_.load(std::memory_order_relaxed);
    // Hands on the oldest held frames; feedEncoders advances handed_ by the same count.
    forKept(from, from + frames, [this](const float* p, uint64_t, size_t k) { feedEncoders(p, k); });
    delayHeld_ -= frames;
}

void Channel::giveHeldTo(Encoder& enc) {
    const uint64_t from = handed_.load(std::memory_order_relaxed);
    // Only this encoder receives the held frames; handed_ and delayHeld_ stay as they are, so the
    // frames are still handed to everyone later.
    forKept(from, from + delayHeld_, [&enc](const float* p, uint64_t pos, size_t k) { enc.feedAt(p, pos, k); });
}

uint64_t Channel::giveHistoryTo(Encoder& enc, uint64_t from) {
    const uint64_t handed = handed_.load(std::memory_order_relaxed);
    // History is the kept frames that are no longer held, counted back from handed and never below
    // position 0.
    const uint64_t oldest = handed - std::min<uint64_t>(handed, ringFilled_ - delayHeld_);
    // A start older than the kept history is raised to the oldest kept frame; a start at or beyond
    // handed stays as given and then nothing is fed.
    from = std::min(std::max(from, oldest), std::max(from, handed));
    enc.from_ = from;
    forKept(from, handed, [&enc](const float* p, uint64_t pos, size_t k) { enc.feedAt(p, pos, k); });
    return from;
}

void Channel::swapDelay(std::vector<float>& buf, size_t delayFrames, size_t historyFrames) {
    // Held frames are flushed first so that no frame is lost when the old ring goes; the caller
    // gets the old buffer back in buf.
    handOnHeld(delayHeld_);
    ring_.swap(buf);
    // buf must hold (delayFrames + historyFrames) * chans floats, since deliver() copies that many
    // into it.
    ringCap_ = delayFrames + historyFrames;
    delayCap_ = delayFrames;
    ringEnd_ = 0;
    ringFilled_ = 0;
    ringEndPos_ = handed_.load(std::memory_order_relaxed);
    delayHeld_ = 0;
}

// ---- push stream --------------------------------------------------------------------------------

PushStream::PushStream(int f, int c, unsigned fl, size_t capacityFrames)
    : Channel(Kind::Push, f, c, fl), ring_(capacityFrames * static_cast<size_t>(bytesPerFrame())) {}

int64_t PushStream::put(const void* buf, uint32_t len) {
    // The end marker travels as a flag bit in the length and is masked off before the length is
    // used.
    const bool end = (len & kStreamEnd) != 0;
    len &= ~kStreamEnd;
    // After the end only an empty put is accepted; any data gives kErrEnded.
    if (ended_.load(std::memory_order_relaxed) && len > 0) {
        errorSet(kErrEnded);
        return -1;
    }
    const size_t bpf = static_cast<size_t>(bytesPerFrame());
    // A null buffer or a length below one frame queues nothing; a partial trailing frame is
    // dropped.
    size_t want = buf ? (len / bpf) * bpf : 0;
    bool full = false;
    if (want > 0) {
        const size_t took = ring_.push(static_cast<const uint8_t*>(buf), want);
        // The ring's free space is always whole frames, so took is too.
        if (took < want) {
            dropped_.fetch_add(static_cast<int64_t>(want - took), std::memory_order_relaxed);
            full = true;
        }
    }
    // The end flag is recorded even when the data did not fit.
    if (end) ended_.store(true, std::memory_order_release);
    if (full) {
        errorSet(kErrMem);
        return -1;
    }
    errorSet(kOk);
    return queuedBytes();
}

size_t PushStream::produce(float* out, size_t frames) {
    const size_t bpf = static_cast<size_t>(bytesPerFrame());
    const size_t avail = ring_.readAvailable() / bpf;
    const size_t n = std::min(frames, avail);
    if (n == 0) return 0;
    // Float samples are copied as bytes; otherwise they are read as 16-bit and scaled by 1/32768,
    // so -32768 maps to -1.0.
    if (flags & kSampleFloat) {
        auto* dst = reinterpret_cast<uint8_t*>(out);
        ring_.consume(n * bpf, [&](const uint8_t* p, size_t k) {
            std::memcpy(dst, p, k);
            dst += k;
        });
    } else {
        // 16-bit samples may straddle the ring's wrap only at whole-frame boundaries (the capacity is
        // whole frames), so each part holds whole samples.
        float* dst = out;
        ring_.consume(n * bpf, [&](const uint8_t* p, size_t k) {
            const size_t samples = k / 2;
            for (size_t i = 0; i < samples; ++i) {
                int16_t v;
                std::memcpy(&v, p + 2 * i, 2);
                dst[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            dst += samples;
        });
    }
    return n;
}

// ---- procedure stream -----------------------------------------------------------------------------

ProcStream::ProcStream(int f, int c, unsigned fl, StreamProc proc, void* user)
    : Channel(Kind::Proc, f, c, fl), proc_(proc), user_(user) {}

size_t ProcStream::produce(float* out, size_t frames) {
    // Once the procedure has signalled the end, it is never called again.
    if (ended_) return 0;
    const size_t bpf = static_cast<size_t>(bytesPerFrame());
    // Caps the request so its byte count fits in 31 bits.
    frames = std::min<size_t>(frames, 0x7fffffffu / bpf);
    void* dst = out;
    if (!(flags & kSampleFloat)) {
        if (scratch_.size() < frames * static_cast<size_t>(chans)) scratch_.resize(frames * static_cast<size_t>(chans));
        dst = scratch_.data();
    }
    const uint32_t r = proc_(handle, dst, static_cast<uint32_t>(frames * bpf), user_);
    // Frames returned together with the end flag are still used.
    if (r & kStreamProcEnd) ended_ = true;
    // A reply longer than the request is cut to the request; a partial frame is dropped.
    const size_t n = std::min<size_t>((r & ~kStreamProcEnd) / bpf, frames);
    if (!(flags & kSampleFloat)) {
        for (size_t i = 0; i < n * static_cast<size_t>(chans); ++i)
            out[i] = static_cast<float>(scratch_[i]) * (1.0f / 32768.0f);
    }
    return n;
}

// ---- helpers ------------------------------------------------------------------------------------

float* FrameFifo::reserve(size_t frames) {
    const size_t need = frames * chans_;
    // Without room at the end, unread frames move to the front first; the buffer grows only if
    // that is not enough, to at least double its size. The returned pointer is invalid after the
    // next reserve.
    if (end_ + need > buf_.size()) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, (end_ - begin_) * sizeof(float));
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ + need > buf_.size()) buf_.resize(std::max(end_ + need, buf_.size() * 2));
    }
    return buf_.data() + end_;
}

void FrameFifo::consume(size_t frames) {
    // Consuming more than is buffered just empties it.
    begin_ += std::min(frames * chans_, end_ - begin_);
    // Rewinding when empty lets the next reserve write from the front without a memmove.
    if (begin_ == end_) begin_ = end_ = 0;
}

void floatToS16(const float* in, int16_t* out, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    // Clamp in float first: out-of-range values would convert to INT_MIN. minps with a NaN
    // operand yields the limit, as the scalar version does.
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 hi = _mm_set1_ps(32767.0f);
    const __m128 lo = _mm_set1_ps(-32768.0f);
    for (; i + 8 <= n; i += 8) {
        __m128 a = _mm_mul_ps(_mm_loadu_ps(in + i), scale);
        __m128 b = _mm_mul_ps(_mm_loadu_ps(in + i + 4), scale);
        a = _mm_max_ps(_mm_min_ps(a, hi), lo);
        b = _mm_max_ps(_mm_min_ps(b, hi), lo);
        // The pack also saturates, and the conversion uses the current rounding mode.
        const __m128i packed = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
    }
#endif
    // Leftover samples after the last group of eight, and all samples without SSE2, go through the
    // scalar conversion.
    for (; i < n; ++i) out[i] = floatToS16(in[i]);
}

void mapChannels(const float* in, size_t frames, int inChans, float* out, int outChans) {
    if (inChans == outChans) {
        std::memcpy(out, in, frames * static_cast<size_t>(inChans) * sizeof(float));
        return;
    }
    const auto ic = static_cast<size_t>(inChans);
    const auto oc = static_cast<size_t>(outChans);
    if (outChans == 1) {
        // Average, so a full-scale source stays within full scale.
        const float g = 1.0f / static_cast<float>(inChans);
        for (size_t f = 0; f < frames; ++f) {
            float s = 0.0f;
            for (size_t c = 0; c < ic; ++c) s += in[f * ic + c];
            out[f] = s * g;
        }
        return;
    }
    if (inChans == 1) {
        // Mono goes to the front pair, further outputs stay silent.
        for (size_t f = 0; f < frames; ++f) {
            for (size_t c = 0; c < oc; ++c) out[f * oc + c] = c < 2 ? in[f] : 0.0f;
        }
        return;
    }
    if (outChans == 2) {
        // Speaker order FL FR FC LFE BL BR SL SR: centre and surrounds at -3 dB, LFE left out,
        // normalised so each output's gains add up to 1.
        constexpr float k3 = 0.70710678f;
        float gl[8] = {1, 0, k3, 0, k3, 0, k3, 0};
        float gr[8] = {0, 1, k3, 0, 0, k3, 0, k3};
        float sum = 0;
        // The normalisation comes from the left gains only; with six input channels the sum is 1 +
        // 0.707 + 0.707 = 2.414, so norm is about 0.414.
        for (size_t c = 0; c < std::min<size_t>(ic, 8); ++c) sum += gl[c];
        const float norm = sum > 0 ? 1.0f / sum : 1.0f;
        for (size_t f = 0; f < frames; ++f) {
            float l = 0, r = 0;
            // Input channels beyond the eighth are ignored.
            for (size_t c = 0; c < std::min<size_t>(ic, 8); ++c) {
                l += gl[c] * in[f * ic + c];
                r += gr[c] * in[f * ic + c];
            }
            out[f * 2] = l * norm;
            out[f * 2 + 1] = r * norm;
        }
        return;
    }
    // Other layouts: channel for channel, extra outputs silent.
    for (size_t f = 0; f < frames; ++f) {
        // Example for four to six channels: the first four are copied and the last two are silent;
        // going from more to fewer channels drops the extra inputs.
        for (size_t c = 0; c < oc; ++c) out[f * oc + c] = c < ic ? in[f * ic + c] : 0.0f;
    }
}

}  // namespace qv::audio
