#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder.h"
#include "engine_internal.h"

namespace qv::audio {

namespace {
// Largest number of source frames read at once while filling; bounds the scratch buffers.
constexpr size_t kMaxReadFrames = 16384;
}  // namespace

Mixer::Mixer(int f, int c, unsigned fl) : Channel(Kind::Mixer, f, c, fl | kSampleFloat) {
    // Sized for a second of audio up front, so ordinary pulls never grow them.
    inScratch_.resize(std::min<size_t>(static_cast<size_t>(f), kMaxReadFrames) * 8);
    mapScratch_.resize(std::min<size_t>(static_cast<size_t>(f), kMaxReadFrames) * static_cast<size_t>(c));
}

void Mixer::fill(MixerSource& s, size_t frames) {
    Channel& src = *s.ch;
    const auto ic = static_cast<size_t>(src.chans);
    const auto oc = static_cast<size_t>(chans);
    while (s.fifo.frames() < frames) {
        const size_t need = frames - s.fifo.frames();
        size_t want = s.soxr ? static_cast<size_t>(std::ceil(static_cast<double>(need) / s.ratio)) + 8 : need;
        want = std::min(want, kMaxReadFrames);
        if (inScratch_.size() < want * ic) inScratch_.resize(want * ic);
        size_t got;
        bool ended = false;
        {
            std::lock_guard lock(src.pullMutex_);
            got = src.freed_.load(std::memory_order_acquire) ? 0 : src.pull(inScratch_.data(), want);
            ended = got == 0 && src.drained();
        }
        if (got == 0) {
            if (s.soxr && !s.flushed && ended) {
                // The source has ended: take the resampler's tail.
                s.flushed = true;
                for (;;) {
                    size_t odone = 0;
                    float* dst = s.fifo.reserve(1024);
                    soxr_process(s.soxr.get(), nullptr, 0, nullptr, dst, 1024, &odone);
                    s.fifo.commit(odone);
                    if (odone == 0) break;
                }
            }
            return;
        }
        const float* mapped = inScratch_.data();
        if (ic != oc) {
            if (mapScratch_.size() < got * oc) mapScratch_.resize(got * oc);
            mapChannels(inScratch_.data(), got, src.chans, mapScratch_.data(), chans);
            mapped = mapScratch_.data();
        }
        if (!s.soxr) {
            std::memcpy(s.fifo.reserve(got), mapped, got * oc * sizeof(float));
            s.fifo.commit(got);
        } else {
            // soxr may take only part of the input when the output space runs out; loop until all
            // of it is inside, so nothing the source delivered is lost.
            size_t offset = 0;
            while (offset < got) {
                const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(got - offset) * s.ratio)) + 64;
                float* dst = s.fifo.reserve(room);
                size_t idone = 0, odone = 0;
                soxr_error_t err =
                    soxr_process(s.soxr.get(), mapped + offset * oc, got - offset, &idone, dst, room, &odone);
                s.fifo.commit(odone);
                offset += idone;
                if (err || (idone == 0 && odone == 0)) break;
            }
        }
        if (got < want) return;  // the source has nothing more right now
    }
}

void Mixer::retireEnded() {
    if (ended_.empty()) return;
    for (auto& e : ended_) {
        Channel& c = *e->ch;
        {
            std::lock_guard lock(c.pullMutex_);
            c.freed_.store(true, std::memory_order_release);
            c.handOnHeld(c.heldFrames());
            for (auto& enc : c.encoders_) {
                enc->flushPartial();
                enc->requestStop(true);
            }
            c.encoders_.clear();
        }
        c.parent_.store(nullptr, std::memory_order_release);
        Engine::get().erase(c.handle);
        Engine::get().bury(std::shared_ptr<MixerSource>(std::move(e)));
    }
    ended_.clear();
}

size_t Mixer::produce(float* out, size_t frames) {
    // Freed sources are taken out by streamFree; sources still listed here are live.
    if (sources_.empty()) return 0;
    const auto oc = static_cast<size_t>(chans);

    // Fast path: one source in the mixer's own format and nothing buffered: pull straight into out.
    if (sources_.size() == 1) {
        MixerSource& s = *sources_.front();
        if (!s.soxr && s.ch->chans == chans && s.fifo.frames() == 0) {
            size_t got;
            {
                std::lock_guard lock(s.ch->pullMutex_);
                got = s.ch->freed_.load(std::memory_order_acquire) ? 0 : s.ch->pull(out, frames);
            }
            if (got == 0 && (s.flags & kStreamAutoFree)) {
                std::lock_guard lock(s.ch->pullMutex_);
                if (s.ch->drained()) {
                    ended_.push_back(std::move(sources_.front()));
                    sources_.clear();
                }
            }
            retireEnded();
            return got;
        }
    }

    for (auto& s : sources_) fill(*s, frames);

    size_t n = 0;
    const MixerSource* limiter = nullptr;
    for (auto& s : sources_) {
        if (s->flags & kMixerChanLimit) limiter = s.get();
        n = std::max(n, std::min(frames, s->fifo.frames()));
    }
    if (limiter) n = std::min(frames, limiter->fifo.frames());

    if (n > 0) {
        bool first = true;
        for (auto& s : sources_) {
            const size_t k = std::min(n, s->fifo.frames());
            const float* src = s->fifo.data();
            if (first) {
                std::memcpy(out, src, k * oc * sizeof(float));
                if (k < n) std::memset(out + k * oc, 0, (n - k) * oc * sizeof(float));
                first = false;
            } else {
                for (size_t i = 0; i < k * oc; ++i) out[i] += src[i];
            }
            s->fifo.consume(k);
        }
    }

    // Sources flagged to free themselves go once they have ended and everything they gave is out.
    for (size_t i = 0; i < sources_.size();) {
        MixerSource& s = *sources_[i];
        bool gone = false;
        if ((s.flags & kStreamAutoFree) && s.fifo.frames() == 0 && (!s.soxr || s.flushed)) {
            std::lock_guard lock(s.ch->pullMutex_);
            gone = s.ch->drained();
        }
        if (gone) {
            ended_.push_back(std::move(sources_[i]));
            sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    retireEnded();
    return n;
}

}  // namespace qv::audio
