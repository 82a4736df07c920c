/*
 * Keeps one table of every live channel, push stream, mixer and encoder, keyed by handle, and a
 * detached housekeeping thread that frees erased objects once nothing else holds them and logs
 * push-stream drops. The API functions look objects up by handle and set the error code on each
 * path shown. They change the channel graph under graphMutex_ and take a channel's pullMutex_ only
 * briefly inside it, so the lock order is always graph, then pull. The vectors a pull reads are
 * rebuilt without allocating under the pull lock, and what they held is released after it is let
 * go. An encoder is spawned, registered and given its writer thread before it is attached to its
 * channel's encoder list. Stopping it takes it off that list and lets the writer drain or discard
 * its queue.
 */
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "encoder.h"
#include "engine_internal.h"

namespace qv::audio {

// ---- engine -------------------------------------------------------------------------------------

Engine& Engine::get() {
    // Never destroyed: encoder writer threads may still finish files while the process exits.
    static Engine* engine = new Engine;
    // The function-local static is set once, even when the first calls come from several threads
    // at once, so there is only one engine and one housekeeper.
    return *engine;
}

Engine::Engine() {
    // The thread keeps `this` for good, which holds only because the engine is never destroyed.
    housekeeper_ = std::thread([this] { housekeep(); });
    housekeeper_.detach();
}

// The key is obj->handle, so the handle must be set before this call. emplace leaves an existing
// entry with the same handle in place.
void Engine::insert(const std::shared_ptr<Object>& obj) {
    std::lock_guard lock(tableMutex_);
    objects_.emplace(obj->handle, obj);
}

std::shared_ptr<Object> Engine::find(Handle h) {
    // No object is stored under 0, which the create calls return on failure; it is answered
    // without taking the lock.
    if (h == 0) return nullptr;
    std::lock_guard lock(tableMutex_);
    auto it = objects_.find(h);
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> Engine::findChannel(Handle h) {
    auto obj = find(h);
    // Every kind other than Encoder is taken as a Channel, so the static cast relies on each such
    // object deriving from Channel.
    if (!obj || obj->kind == Object::Kind::Encoder) return nullptr;
    return std::static_pointer_cast<Channel>(std::move(obj));
}

std::shared_ptr<Encoder> Engine::findEncoder(Handle h) {
    auto obj = find(h);
    if (!obj || obj->kind != Object::Kind::Encoder) return nullptr;
    return std::static_pointer_cast<Encoder>(std::move(obj));
}

// The object is moved out under the table lock and buried after it is let go, so tableMutex_ and
// graveMutex_ are never held together here. The grave keeps the object alive, so callers that
// still hold references can finish with it.
bool Engine::erase(Handle h) {
    std::shared_ptr<Object> obj;
    {
        std::lock_guard lock(tableMutex_);
        auto it = objects_.find(h);
        if (it == objects_.end()) return false;
        obj = std::move(it->second);
        objects_.erase(it);
    }
    bury(std::move(obj));
    return true;
}

// shared_ptr<void> lets the grave hold objects of any type and still run the right destructor.
void Engine::bury(std::shared_ptr<void> obj) {
    if (!obj) return;
    std::lock_guard lock(graveMutex_);
    grave_.push_back(std::move(obj));
}

void Engine::setLogSink(std::function<void(const std::string&)> sink) {
    // The sink is wrapped in a shared_ptr so log() can copy it under logMutex_ and call it without
    // that lock. A sink replaced meanwhile lives until its running call returns. An empty function
    // turns logging off.
    auto p = sink ? std::make_shared<std::function<void(const std::string&)>>(std::move(sink)) : nullptr;
    std::lock_guard lock(logMutex_);
    sink_ = std::move(p);
}

void Engine::log(const std::string& text) {
    std::shared_ptr<std::function<void(const std::string&)>> sink;
    {
        std::lock_guard lock(logMutex_);
        sink = sink_;
    }
    if (!sink) return;
    // Calls are serialised so the sink never runs on two threads at once; setLogSink is not held
    // up by a slow call.
    std::lock_guard lock(sinkCallMutex_);
    (*sink)(text);
}

// Returns a snapshot: encoders erased afterwards stay alive through the returned references.
std::vector<std::shared_ptr<Encoder>> Engine::encoders() {
    std::vector<std::shared_ptr<Encoder>> out;
    std::lock_guard lock(tableMutex_);
    for (auto& [h, obj] : objects_) {
        if (obj->kind == Object::Kind::Encoder) out.push_back(std::static_pointer_cast<Encoder>(obj));
    }
    return out;
}

void Engine::housekeep() {
    for (;;) {
        // Released objects wait up to a quarter second in the grave; nothing here runs sooner.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Release what nobody else holds any more; a pull that still holds a reference keeps it.
        std::vector<std::shared_ptr<void>> release;
        {
            std::lock_guard lock(graveMutex_);
            for (size_t i = 0; i < grave_.size();) {
                // A use count of 1 means the grave holds the only reference. The last element is
                // moved into slot i and i is not advanced, so the moved element is checked next;
                // the order of the grave is not kept.
                if (grave_[i].use_count() == 1) {
                    release.push_back(std::move(grave_[i]));
                    grave_[i] = std::move(grave_.back());
                    grave_.pop_back();
                } else {
                    ++i;
                }
            }
        }
        if (!release.empty()) {
            // Destructors run here, outside graveMutex_, so a slow one (an encoder destructor may
            // wait for its program) does not hold up bury().
            release.clear();
            // The queues of ended encoders were allocated on their writer threads, in arenas of
            // their own that keep freed pages resident: with a file every minute the logger
            // would grow by megabytes an hour until the arenas run out. Give them back.
            malloc_trim(0);
        }

        std::vector<std::shared_ptr<PushStream>> pushes;
        {
            std::lock_guard lock(tableMutex_);
            for (auto& [h, obj] : objects_) {
                if (obj->kind == Object::Kind::Push) pushes.push_back(std::static_pointer_cast<PushStream>(obj));
            }
        }
        for (auto& p : pushes) {
            const int64_t d = p->dropped_.load(std::memory_order_relaxed);
            // droppedReported_ is only written on this thread, so each line reports what was
            // dropped since the last one. For example, dropped_ 4800 with 1000 reported logs 3800
            // bytes and remembers 4800.
            if (d != p->droppedReported_) {
                log("Push stream " + std::to_string(p->handle) +
                    " buffer full: " + std::to_string(d - p->droppedReported_) + " bytes of audio dropped");
                p->droppedReported_ = d;
            }
        }
    }
}

// ---- API ----------------------------------------------------------------------------------------

namespace {

// Rates from 1 kHz to 768 kHz and 1 to 32 channels, bounds included.
bool validFormat(int freq, int chans) { return freq >= 1000 && freq <= 768000 && chans >= 1 && chans <= 32; }

template <class T>
Handle registerObject(std::shared_ptr<T> obj) {
    // The handle is set before insert() because the table is keyed by it.
    obj->handle = Engine::get().newHandle();
    Engine::get().insert(obj);
    errorSet(kOk);
    return obj->handle;
}

std::shared_ptr<Channel> channelOrError(Handle h) {
    auto ch = Engine::get().findChannel(h);
    if (!ch) errorSet(kErrHandle);
    return ch;
}

// Replaces v by a copy with room for one more element and applies edit to it, all under m, so
// that m is never held across an allocation: a pull waiting for m must not wait for the heap.
// The new storage is made before m is taken, the old one released after m is let go. Holders of
// m other than configuration calls (pulls) only ever take elements out, and configuration calls
// are serialised by graphMutex_, so the size read first is an upper bound. Nothing changes when
// allowed() says no.
template <class T, class Allowed, class Edit>
bool editWithoutAllocating(std::mutex& m, std::vector<T>& v, Allowed allowed, Edit edit) {
    // Worked case: three sources read as n = 3, room made for 4. If a pull takes one out
    // meanwhile, 2 moved plus 1 added still fits without growing.
    size_t n;
    {
        std::lock_guard lock(m);
        n = v.size();
    }
    std::vector<T> next;
    next.reserve(n + 1);
    {
        std::lock_guard lock(m);
        // allowed() is checked under the second hold of m, so a state that changed between the two
        // holds is seen.
        if (!allowed()) return false;
        for (auto& x : v) next.push_back(std::move(x));
        edit(next);
        // After the swap next holds the old storage, freed when the function returns, after m is
        // let go.
        v.swap(next);
    }
    return true;
}

int64_t putOn(Object* obj, const void* buf, uint32_t len) {
    auto* push = obj && obj->kind == Object::Kind::Push ? static_cast<PushStream*>(obj) : nullptr;
    // freed_ is checked as well because a bound ChannelRef keeps the stream after streamFree has
    // taken its handle out of the table.
    if (!push || push->freed_.load(std::memory_order_acquire)) {
        errorSet(kErrHandle);
        return -1;
    }
    return push->put(buf, len);
}

// Caller holds ch.pullMutex_.
int64_t pullLocked(Channel& ch, void* buf, uint32_t len) {
    const auto bpf = static_cast<size_t>(ch.bytesPerFrame());
    // A trailing partial frame is ignored: with 8 bytes per frame, len 20 pulls 2 frames and
    // returns 16.
    const size_t frames = len / bpf;
    if (ch.freed_.load(std::memory_order_acquire)) {
        errorSet(kErrHandle);
        return -1;
    }
    size_t n;
    const bool isFloat = (ch.flags & kSampleFloat) != 0;
    // Float output into an aligned buffer is pulled in place. Everything else goes through
    // apiScratch_, which only grows, so its first use at a larger size resizes it under the pull
    // lock.
    if (isFloat && reinterpret_cast<uintptr_t>(buf) % alignof(float) == 0) {
        n = ch.pull(static_cast<float*>(buf), frames);
    } else {
        const size_t samples = frames * static_cast<size_t>(ch.chans);
        if (ch.apiScratch_.size() < samples) ch.apiScratch_.resize(samples);
        n = ch.pull(ch.apiScratch_.data(), frames);
        const size_t got = n * static_cast<size_t>(ch.chans);
        if (isFloat) {
            std::memcpy(buf, ch.apiScratch_.data(), got * sizeof(float));
        } else {
            auto* out = static_cast<uint8_t*>(buf);
            for (size_t i = 0; i < got; ++i) {
                const int16_t v = floatToS16(ch.apiScratch_[i]);
                // memcpy stores each sample because the caller's buffer may be unaligned for
                // int16_t.
                std::memcpy(out + 2 * i, &v, 2);
            }
        }
    }
    // Zero frames is an end only when the channel is drained; otherwise it just means nothing was
    // ready. A request for zero frames never ends.
    if (n == 0 && frames > 0 && ch.drained()) {
        errorSet(kErrEnded);
        return -1;
    }
    errorSet(kOk);
    return static_cast<int64_t>(n * bpf);
}

double toSeconds(const Channel& ch, int64_t bytes) {
    if (bytes < 0) {
        errorSet(kErrIllParam);
        return -1;
    }
    errorSet(kOk);
    // Bytes are cut to whole frames first: 17642 bytes at 4 bytes per frame and 44100 Hz are 4410
    // frames, 0.1 s.
    return static_cast<double>(bytes / ch.bytesPerFrame()) / ch.freq;
}

int64_t toBytes(const Channel& ch, double seconds) {
    // !(seconds >= 0) also rejects NaN. The cap of 1e9 s keeps the frame count well within int64.
    if (!(seconds >= 0) || seconds > 1e9) {
        errorSet(kErrIllParam);
        return -1;
    }
    // A hair of tolerance so 0.1 s at 44100 Hz is 4410 frames, not 4409.
    const double frames = std::floor(seconds * ch.freq + 1e-6);
    errorSet(kOk);
    return static_cast<int64_t>(frames) * ch.bytesPerFrame();
}

// Caller holds graphMutex_. Detaches and returns the source entry of ch from its mixer.
std::unique_ptr<MixerSource> detachFromParent(Channel& ch) {
    // The exchange lets only one caller take the parent, so the entry is taken out of at most one
    // list once.
    Mixer* parent = ch.parent_.exchange(nullptr, std::memory_order_acq_rel);
    if (!parent) return nullptr;
    std::lock_guard lock(parent->pullMutex_);
    auto& v = parent->sources_;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if ((*it)->ch.get() == &ch) {
            auto entry = std::move(*it);
            v.erase(it);
            return entry;
        }
    }
    return nullptr;  // already taken out by an auto-free during a pull
}

// Caller holds graphMutex_. The pull lock is held only to take the lists out whole (swaps, no
// allocation); they are taken apart and released after it.
void freeLocked(const std::shared_ptr<Channel>& ch) {
    Engine& eng = Engine::get();
    // Erasing first stops new lookups; freed_ then makes pulls through references already held
    // fail with kErrHandle.
    eng.erase(ch->handle);
    ch->freed_.store(true, std::memory_order_release);
    auto entry = detachFromParent(*ch);
    std::vector<std::shared_ptr<Encoder>> encoders;
    std::vector<DspEntry> dsps;
    std::vector<std::unique_ptr<MixerSource>> detached;
    {
        std::lock_guard lock(ch->pullMutex_);
        // What the encoder delay holds back still belongs to the files being written.
        ch->handOnHeld(ch->heldFrames());
        for (auto& e : ch->encoders_) e->flushPartial();
        encoders.swap(ch->encoders_);
        dsps.swap(ch->dsps_);
        if (ch->kind == Object::Kind::Mixer) detached.swap(static_cast<Mixer*>(ch.get())->sources_);
    }
    // Each encoder is stopped with its queue kept, so the program still gets what was flushed
    // above.
    for (auto& e : encoders) e->requestStop(true);
    std::vector<std::shared_ptr<Channel>> autoFree;
    for (auto& s : detached) {
        // Sources lose their parent so they can be added to another mixer.
        s->ch->parent_.store(nullptr, std::memory_order_release);
        if (s->flags & kStreamAutoFree) autoFree.push_back(s->ch);
    }
    // Source entries, resamplers included, are destroyed here, after the pull lock is let go.
    entry.reset();
    detached.clear();
    // Recursion is fine because freeLocked never takes graphMutex_ itself; sources freed this way
    // free their own auto-free sources the same way.
    for (auto& s : autoFree) freeLocked(s);
}

}  // namespace

void setLogSink(std::function<void(const std::string&)> sink) { Engine::get().setLogSink(std::move(sink)); }

Handle streamCreatePush(int freq, int chans, unsigned flags, double bufferSeconds) {
    if (!validFormat(freq, chans)) {
        errorSet(kErrFormat);
        return 0;
    }
    // An out-of-range or NaN length falls back to the default. The buffer is rounded up to whole
    // frames: 0.5 s at 44100 Hz is 22050 frames.
    if (!(bufferSeconds > 0) || bufferSeconds > 3600) bufferSeconds = kDefaultPushSeconds;
    const auto frames = static_cast<size_t>(std::ceil(bufferSeconds * freq));
    try {
        return registerObject(std::make_shared<PushStream>(freq, chans, flags, frames));
    } catch (const std::bad_alloc&) {
        errorSet(kErrMem);
        return 0;
    }
}

int64_t streamPutData(Handle stream, const void* buf, uint32_t len) {
    auto obj = Engine::get().find(stream);
    return putOn(obj.get(), buf, len);
}

int64_t streamGetDropped(Handle stream) {
    auto obj = Engine::get().find(stream);
    auto* push = obj && obj->kind == Object::Kind::Push ? static_cast<PushStream*>(obj.get()) : nullptr;
    if (!push) {
        errorSet(kErrHandle);
        return -1;
    }
    errorSet(kOk);
    return push->dropped_.load(std::memory_order_relaxed);
}

Handle streamCreate(int freq, int chans, unsigned flags, StreamProc proc, void* user) {
    // A stream without a callback has nothing to produce, so it is refused before the format is
    // checked.
    if (!proc) {
        errorSet(kErrIllParam);
        return 0;
    }
    if (!validFormat(freq, chans)) {
        errorSet(kErrFormat);
        return 0;
    }
    return registerObject(std::make_shared<ProcStream>(freq, chans, flags, proc, user));
}

bool streamFree(Handle h) {
    Engine& eng = Engine::get();
    // Under the graph lock the free cannot interleave with adding, removing or another free of the
    // same channel.
    std::lock_guard graph(eng.graphMutex_);
    auto ch = eng.findChannel(h);
    if (!ch) {
        errorSet(kErrHandle);
        return false;
    }
    freeLocked(ch);
    errorSet(kOk);
    return true;
}

int64_t channelGetData(Handle h, void* buf, uint32_t len) {
    auto ch = channelOrError(h);
    if (!ch) return -1;
    if (!buf && len > 0) {
        errorSet(kErrIllParam);
        return -1;
    }
    // Waits for the pull lock, unlike ChannelRef::getData, which gives up at once with kErrBusy.
    std::lock_guard lock(ch->pullMutex_);
    return pullLocked(*ch, buf, len);
}

bool channelGetInfo(Handle h, ChannelInfo* info) {
    auto ch = channelOrError(h);
    if (!ch) return false;
    if (!info) {
        errorSet(kErrIllParam);
        return false;
    }
    info->freq = ch->freq;
    info->chans = ch->chans;
    info->flags = ch->flags;
    errorSet(kOk);
    return true;
}

int channelIsActive(Handle h) {
    auto ch = channelOrError(h);
    // An unknown handle answers kActiveStopped with kErrHandle set.
    if (!ch) return kActiveStopped;
    errorSet(kOk);
    return ch->state_.load(std::memory_order_relaxed);
}

double bytes2Seconds(Handle h, int64_t bytes) {
    auto ch = channelOrError(h);
    return ch ? toSeconds(*ch, bytes) : -1;
}

int64_t seconds2Bytes(Handle h, double seconds) {
    auto ch = channelOrError(h);
    return ch ? toBytes(*ch, seconds) : -1;
}

// ---- bound channels -----------------------------------------------------------------------------

ChannelRef ChannelRef::bind(Handle h) {
    ChannelRef r;
    // channelOrError has already set kErrHandle when the handle is unknown.
    r.ch_ = channelOrError(h);
    if (r.ch_) errorSet(kOk);
    return r;
}

Handle ChannelRef::handle() const { return ch_ ? ch_->handle : 0; }

int64_t ChannelRef::putData(const void* buf, uint32_t len) const { return putOn(ch_.get(), buf, len); }

int64_t ChannelRef::getData(void* buf, uint32_t len) const {
    if (!ch_) {
        errorSet(kErrHandle);
        return -1;
    }
    if (!buf && len > 0) {
        errorSet(kErrIllParam);
        return -1;
    }
    // A configuration call holds the lock for a few lines at most, but the thread holding it may
    // be preempted: a real-time caller does not wait for it and pulls the audio next time.
    std::unique_lock lock(ch_->pullMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        errorSet(kErrBusy);
        return 0;
    }
    return pullLocked(*ch_, buf, len);
}

double ChannelRef::bytes2Seconds(int64_t bytes) const {
    if (!ch_) {
        errorSet(kErrHandle);
        return -1;
    }
    return toSeconds(*ch_, bytes);
}

// An unbound reference reads position 0 and sets no error.
uint64_t ChannelRef::position() const { return ch_ ? ch_->produced_.load(std::memory_order_acquire) : 0; }

int64_t ChannelRef::seconds2Bytes(double seconds) const {
    if (!ch_) {
        errorSet(kErrHandle);
        return -1;
    }
    return toBytes(*ch_, seconds);
}

Handle mixerCreate(int freq, int chans, unsigned flags) {
    if (!validFormat(freq, chans)) {
        errorSet(kErrFormat);
        return 0;
    }
    return registerObject(std::make_shared<Mixer>(freq, chans, flags));
}

bool mixerAddChannel(Handle mixerHandle, Handle srcHandle, unsigned flags) {
    Engine& eng = Engine::get();
    std::lock_guard graph(eng.graphMutex_);
    auto mixerCh = eng.findChannel(mixerHandle);
    auto src = eng.findChannel(srcHandle);
    auto mixer = mixerCh && mixerCh->kind == Object::Kind::Mixer ? std::static_pointer_cast<Mixer>(mixerCh) : nullptr;
    if (!mixer || !src) {
        errorSet(kErrHandle);
        return false;
    }
    if (src->parent_.load(std::memory_order_acquire)) {
        errorSet(kErrAlready);
        return false;
    }
    // The sources form a forest: src joining mixer closes a loop only if src is mixer or above it.
    for (Channel* c = mixer.get(); c; c = c->parent_.load(std::memory_order_acquire)) {
        if (c == src.get()) {
            errorSet(kErrIllParam);
            return false;
        }
    }
    auto entry = std::make_unique<MixerSource>(src, flags, mixer->chans);
    // A resampler is made only when the rates differ; the ratio is output over input, 48000 over
    // 44100 is about 1.088.
    if (src->freq != mixer->freq) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        entry->soxr.reset(soxr_create(src->freq, mixer->freq, static_cast<unsigned>(mixer->chans), &err, &io, &q, &rt));
        if (!entry->soxr || err) {
            errorSet(kErrFormat);
            return false;
        }
        entry->ratio = static_cast<double>(mixer->freq) / src->freq;
    }
    // Made here, outside both locks, so the first pull does not allocate for it.
    entry->fifo.reserve(static_cast<size_t>(mixer->freq) / 2);  // half a second before the first pull
    editWithoutAllocating(
        mixer->pullMutex_, mixer->sources_, [] { return true; },
        [&](std::vector<std::unique_ptr<MixerSource>>& v) {
            // Only one source of a mixer keeps kMixerChanLimit; a newly added source with it takes
            // it from the others.
            if (flags & kMixerChanLimit) {
                for (auto& s : v) s->flags &= ~kMixerChanLimit;  // one limiting source per mixer
            }
            v.push_back(std::move(entry));
        });
    // The parent is set only once the entry is in the list, after every check that can fail.
    src->parent_.store(mixer.get(), std::memory_order_release);
    errorSet(kOk);
    return true;
}

bool mixerRemoveChannel(Handle srcHandle) {
    Engine& eng = Engine::get();
    std::lock_guard graph(eng.graphMutex_);
    auto src = eng.findChannel(srcHandle);
    if (!src) {
        errorSet(kErrHandle);
        return false;
    }
    // The entry is destroyed when this function returns, outside the pull lock. A channel with no
    // mixer gives kErrNotAvail.
    auto entry = detachFromParent(*src);
    if (!entry) {
        errorSet(kErrNotAvail);
        return false;
    }
    errorSet(kOk);
    return true;
}

Handle channelSetDsp(Handle h, DspProc proc, void* user, int priority) {
    if (!proc) {
        errorSet(kErrIllParam);
        return 0;
    }
    Engine& eng = Engine::get();
    std::lock_guard graph(eng.graphMutex_);
    auto ch = channelOrError(h);
    if (!ch) return 0;
    const Handle dh = eng.newHandle();
    editWithoutAllocating(
        ch->pullMutex_, ch->dsps_, [] { return true; },
        [&](std::vector<DspEntry>& v) {
            // The new entry goes before the first one with a lower priority, so higher priorities
            // come first and equal ones keep the order they were added in. Example: [5, 3] plus 3
            // gives [5, 3, 3]; plus 4 gives [5, 4, 3].
            auto pos = std::find_if(v.begin(), v.end(), [&](const DspEntry& d) { return d.priority < priority; });
            v.insert(pos, DspEntry{dh, proc, user, priority});
        });
    errorSet(kOk);
    return dh;
}

bool channelRemoveDsp(Handle h, Handle dsp) {
    Engine& eng = Engine::get();
    std::lock_guard graph(eng.graphMutex_);
    auto ch = channelOrError(h);
    if (!ch) return false;
    std::lock_guard lock(ch->pullMutex_);
    auto& v = ch->dsps_;
    auto it = std::find_if(v.begin(), v.end(), [&](const DspEntry& d) { return d.handle == dsp; });
    if (it == v.end()) {
        errorSet(kErrHandle);
        return false;
    }
    // erase never allocates, so this edit is done straight under the pull lock.
    v.erase(it);
    errorSet(kOk);
    return true;
}

// ---- encoder ------------------------------------------------------------------------------------

Handle encodeStart(Handle h, const std::vector<std::string>& argv, unsigned flags, const std::string& logPath,
                   const std::string& label) {
    return encodeStartAt(h, argv, flags, logPath, label, 0, nullptr);
}

Handle encodeStartAt(Handle h, const std::vector<std::string>& argv, unsigned flags, const std::string& logPath,
                     const std::string& label, uint64_t fromFrame, uint64_t* actualFrom) {
    (void)flags;
    Engine& eng = Engine::get();
    if (argv.empty() || argv.front().empty()) {
        errorSet(kErrIllParam);
        return 0;
    }
    auto ch = channelOrError(h);
    if (!ch) return 0;
    // Built outside every lock, since the constructor allocates its first queue blocks.
    auto enc = std::make_shared<Encoder>(ch->chans, ch->freq, eng.encoderQueueLimit_.load(std::memory_order_relaxed));
    if (!enc->spawn(argv, logPath, label)) return 0;  // error code set
    enc->handle = eng.newHandle();
    eng.insert(enc);
    // The writer is running before the encoder is attached. If the attach fails,
    // requestStop(false) lets that writer discard, end and erase the handle itself.
    enc->startWriter(enc);
    {
        std::lock_guard graph(eng.graphMutex_);
        const bool attached = editWithoutAllocating(
            ch->pullMutex_, ch->encoders_, [&] { return !ch->freed_.load(std::memory_order_acquire); },
            [&](std::vector<std::shared_ptr<Encoder>>& v) {
                // Under the pull lock: what was handed on from `from` on and is still kept goes to
                // the new encoder now, the rest as it is handed on.
                ch->giveHistoryTo(*enc, fromFrame);
                v.push_back(enc);
            });
        if (!attached) {
            enc->requestStop(false);
            errorSet(kErrHandle);
            return 0;
        }
        enc->channel_ = ch;
    }
    // from_ is the start giveHistoryTo settled on, which may differ from fromFrame.
    if (actualFrom) *actualFrom = enc->from_;
    errorSet(kOk);
    return enc->handle;
}

bool encodeStop(Handle h, bool queue) {
    Engine& eng = Engine::get();
    auto enc = eng.findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return false;
    }
    {
        std::lock_guard graph(eng.graphMutex_);
        if (auto ch = enc->channel_.lock()) {
            std::lock_guard lock(ch->pullMutex_);
            // Everything pulled before this call belongs to the file, also what the delay holds.
            if (queue) ch->giveHeldTo(*enc);
            auto& v = ch->encoders_;
            // Once off the list no pull feeds it any more, so the partial block published next is
            // the last.
            v.erase(std::remove(v.begin(), v.end(), enc), v.end());
            enc->flushPartial();
        }
        enc->requestStop(queue);
    }
    // Outside the graph and pull locks: a running notification may take them.
    enc->fenceNotify();
    errorSet(kOk);
    return true;
}

bool encodeStopAt(Handle h, uint64_t toFrame, uint64_t* actualTo) {
    Engine& eng = Engine::get();
    auto enc = eng.findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return false;
    }
    std::lock_guard graph(eng.graphMutex_);
    auto ch = enc->channel_.lock();
    if (!ch) {
        errorSet(kErrNotAvail);
        return false;
    }
    uint64_t to = 0;
    {
        std::lock_guard lock(ch->pullMutex_);
        const uint64_t handed = ch->handed_.load(std::memory_order_relaxed);
        // The stop is never before what was already handed on, nor before the start. Example:
        // handed 1000, toFrame 500, from_ 200 gives 1000.
        to = std::max({toFrame, handed, enc->from_});
        enc->to_ = to;
        // Already handed on: the input ends now.
        if (to <= handed) enc->feedAt(nullptr, handed, 0);
    }
    if (actualTo) *actualTo = to;
    errorSet(kOk);
    return true;
}

bool encodeGetTaken(Handle h, uint64_t* position) {
    auto enc = Engine::get().findEncoder(h);
    if (!enc || !position) {
        errorSet(enc ? kErrIllParam : kErrHandle);
        return false;
    }
    std::lock_guard graph(Engine::get().graphMutex_);
    *position = enc->from_ + static_cast<uint64_t>(enc->written()) / enc->frameBytes();
    errorSet(kOk);
    return true;
}

bool channelGetPosition(Handle h, uint64_t* produced, uint64_t* handedOn) {
    auto ch = channelOrError(h);
    if (!ch) return false;
    if (produced) *produced = ch->produced_.load(std::memory_order_acquire);
    if (handedOn) *handedOn = ch->handed_.load(std::memory_order_acquire);
    errorSet(kOk);
    return true;
}

bool channelSetEncoderDelay(Handle h, uint32_t frames, uint32_t historyFrames) {
    Engine& eng = Engine::get();
    auto ch = channelOrError(h);
    if (!ch) return false;
    // Both lengths are capped at one minute of frames: 2,880,000 at 48 kHz. Even at 768 kHz the
    // cap fits in 32 bits.
    const auto minute = static_cast<uint32_t>(ch->freq) * 60u;
    if (frames > minute || historyFrames > minute) {
        errorSet(kErrIllParam);
        return false;
    }
    // Allocated before the locks are taken; swapDelay leaves the old storage in buf.
    std::vector<float> buf((static_cast<size_t>(frames) + historyFrames) * static_cast<size_t>(ch->chans));
    {
        std::lock_guard graph(eng.graphMutex_);
        std::lock_guard lock(ch->pullMutex_);
        ch->swapDelay(buf, frames, historyFrames);
    }
    // buf now holds the old storage, released here outside the locks.
    errorSet(kOk);
    return true;
}

bool encodeIsActive(Handle h) {
    auto enc = Engine::get().findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return false;
    }
    errorSet(kOk);
    return enc->active();
}

bool encodeSetNotify(Handle h, NotifyProc proc, void* user) {
    auto enc = Engine::get().findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return false;
    }
    errorSet(kOk);
    return enc->setNotify(proc, user);
}

int64_t encodeGetQueued(Handle h) {
    auto enc = Engine::get().findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return -1;
    }
    errorSet(kOk);
    return enc->queued();
}

int64_t encodeGetDropped(Handle h) {
    auto enc = Engine::get().findEncoder(h);
    if (!enc) {
        errorSet(kErrHandle);
        return -1;
    }
    errorSet(kOk);
    return enc->dropped();
}

void setEncoderQueueLimit(int64_t bytes) {
    // Only encoders started afterwards see a new limit, since the limit is read when an encoder is
    // built. Zero or less restores the default.
    Engine::get().encoderQueueLimit_.store(bytes > 0 ? bytes : kDefaultEncoderQueueBytes, std::memory_order_relaxed);
}

void setEncoderGraceMs(int ms) {
    // Running writers read the grace on each turn of their loop, so a change reaches them too.
    // Zero or less restores the default.
    Engine::get().graceMs_.store(ms > 0 ? ms : kDefaultEncoderGraceMs, std::memory_order_relaxed);
}

bool encodeWait(Handle h, int timeoutMs) {
    auto enc = Engine::get().findEncoder(h);
    errorSet(kOk);
    // An unknown handle counts as finished, since a writer erases its encoder's handle only after
    // it is done.
    return !enc || enc->wait(timeoutMs);
}

bool encodeWaitAll(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (auto& e : Engine::get().encoders()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All encoders share one deadline: each waits only for what is left, and one with no time
        // left is still checked once. The first that is not done ends the wait with false, and
        // then no error code is set.
        if (!e->wait(static_cast<int>(std::max<int64_t>(left.count(), 0)))) return false;
    }
    errorSet(kOk);
    return true;
}

}  // namespace qv::audio
