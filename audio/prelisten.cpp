#include "prelisten.h"

#include <algorithm>
#include <cmath>

namespace qv::audio {

namespace {
// What waits between the tap and the output, at most; the rest is refused (never waited for).
constexpr double kBufferSeconds = 2.0;
// The delay kept: the prebuffer and one piece of the output, and the slack before dropping.
constexpr double kTargetSeconds = 0.35;
constexpr double kToleranceSeconds = 0.1;
// Most the output asks for at once (its pieces are far smaller).
constexpr double kMaxPieceSeconds = 0.5;
}  // namespace

size_t DelayKeeper::dropBefore(size_t queued, size_t want) {
    const auto q = static_cast<double>(queued);
    // Smoothed over about 16 pieces: the capture's irregular blocks make the queue jump.
    average_ = average_ < 0 ? q : average_ + (q - average_) / 16.0;
    if (average_ <= static_cast<double>(target_ + tolerance_) || queued <= target_) return 0;
    const size_t drop = std::min({queued - target_, std::max<size_t>(want / 50, 1)});
    average_ -= static_cast<double>(drop);
    dropped_ += drop;
    return drop;
}

std::unique_ptr<PrelistenTap> PrelistenTap::start(Handle channel, std::string* error) {
    std::unique_ptr<PrelistenTap> t(new PrelistenTap);
    ChannelInfo info;
    if (!channelGetInfo(channel, &info)) {
        if (error) *error = "Mixer Error";
        return nullptr;
    }
    t->channel_ = channel;
    t->freq_ = info.freq;
    t->chans_ = info.chans;
    t->keeper_ = DelayKeeper(static_cast<size_t>(kTargetSeconds * info.freq),
                             static_cast<size_t>(kToleranceSeconds * info.freq));
    t->scratch_.assign(static_cast<size_t>(kMaxPieceSeconds * info.freq) * static_cast<size_t>(info.chans), 0.0f);
    t->push_ = streamCreatePush(info.freq, info.chans, kSampleFloat | kStreamDecode, kBufferSeconds);
    if (t->push_ != 0) t->pushRef_ = ChannelRef::bind(t->push_);
    if (t->pushRef_)
        t->out_ = streamCreate(info.freq, info.chans, kSampleFloat | kStreamDecode, &PrelistenTap::proc, t.get());
    if (t->out_ == 0) {
        if (error) *error = "Channel Error";
        return nullptr;
    }
    t->dsp_ = channelSetDsp(channel, &PrelistenTap::dsp, t.get(), 0);
    if (t->dsp_ == 0) {
        if (error) *error = "Buffer Error";
        return nullptr;
    }
    return t;
}

PrelistenTap::~PrelistenTap() {
    // The DSP goes first: once removed no pull of the channel reaches this object. A channel
    // rebuilt meanwhile took the DSP with it, and removing it fails harmlessly.
    if (dsp_ != 0) channelRemoveDsp(channel_, dsp_);
    if (out_ != 0) streamFree(out_);
    pushRef_ = ChannelRef();
    if (push_ != 0) streamFree(push_);
}

int64_t PrelistenTap::prebufferBytes() const {
    return static_cast<int64_t>(std::ceil(kPrebufferSeconds * freq_)) * chans_ * 4;
}

int64_t PrelistenTap::queuedBytes() const {
    const int64_t q = streamPutData(push_, nullptr, 0);
    return q < 0 ? 0 : q;
}

// The channel's pulling thread (a capture callback): appends the block, never waits; a full
// buffer refuses what does not fit (counted by the push stream).
void PrelistenTap::dsp(Handle, Handle, float* buf, uint32_t bytes, void* user) {
    static_cast<PrelistenTap*>(user)->pushRef_.putData(buf, bytes);
}

// The output's thread: what waits, less what the delay keeper drops first.
uint32_t PrelistenTap::proc(Handle, void* buf, uint32_t len, void* user) {
    auto* self = static_cast<PrelistenTap*>(user);
    const auto frameBytes = static_cast<uint32_t>(self->chans_) * 4u;
    const size_t want = len / frameBytes;
    const int64_t queuedBytes = self->queuedBytes();
    const size_t queued = static_cast<size_t>(queuedBytes) / frameBytes;
    size_t drop = self->keeper_.dropBefore(queued, want);
    drop = std::min(drop, self->scratch_.size() / static_cast<size_t>(self->chans_));
    if (drop > 0) {
        const int64_t n = self->pushRef_.getData(self->scratch_.data(), static_cast<uint32_t>(drop * frameBytes));
        if (n > 0) self->dropped_.fetch_add(static_cast<uint64_t>(n) / frameBytes, std::memory_order_relaxed);
    }
    const int64_t n = self->pushRef_.getData(buf, static_cast<uint32_t>(want * frameBytes));
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
}

}  // namespace qv::audio
