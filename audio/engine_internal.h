#pragma once
// Internal objects behind the handles of engine.h. Not for use outside audio/.
//
// Locks, always taken in this order and never the other way round:
//   graphMutex_ (Engine; configuration calls only, never on a pulling thread)
//   -> a mixer's pullMutex_ -> its sources' pullMutex_ (parent before child)
//   -> tableMutex_ / graveMutex_ / an encoder's notifyMutex_ (leaves, held for a few lines).
// A pull takes only the pull mutexes of the channels it pulls (through a ChannelRef the first one
// only by try_lock) and, through a handle call, the table lock for its lookup. Configuration
// calls never allocate or free while they hold a pull mutex (README.md, "The real-time path").

#include <soxr.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine.h"
#include "spsc_ring.h"

namespace qv::audio {

class Encoder;
class Mixer;

class Object {
public:
    // A tag instead of dynamic_cast: lookups run on every put and pull.
    enum class Kind : uint8_t { Push, Proc, Mixer, Encoder };
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
    Handle handle = 0;
};

struct DspEntry {
    Handle handle;
    DspProc proc;
    void* user;
    int priority;
};

// A channel: something that produces float frames when pulled. The pull runs the DSPs and feeds
// the encoders. Everything below pullMutex_ is guarded by it.
class Channel : public Object {
public:
    Channel(Kind kind, int freq, int chans, unsigned flags);
    ~Channel() override;

    const int freq;
    const int chans;
    const unsigned flags;
    int bytesPerFrame() const { return chans * ((flags & kSampleFloat) ? 4 : 2); }

    // Caller holds pullMutex_. Produces up to frames frames, runs DSPs, feeds encoders.
    size_t pull(float* out, size_t frames);
    // Caller holds pullMutex_. True once the channel has ended and holds nothing more.
    virtual bool drained() const = 0;

    // Positions count frames since the channel was created. produced_: frames pulled out of it;
    // handed_: frames handed to its encoders, which trail produced_ by what the encoder delay holds
    // back. Written under pullMutex_, read anywhere.
    std::atomic<uint64_t> produced_{0};
    std::atomic<uint64_t> handed_{0};
    // Caller holds pullMutex_. Hands the oldest held-back frames (at most `frames`) to the encoders.
    void handOnHeld(size_t frames);
    // Caller holds pullMutex_. Gives one encoder the held-back frames in its range, without handing
    // them on to the others (the encoder is being detached).
    void giveHeldTo(Encoder& enc);
    // Caller holds pullMutex_. Gives an encoder that is being attached the frames of its range that
    // were handed on already and are still kept; returns the first position it can get (from, or
    // the oldest one kept when from is older).
    uint64_t giveHistoryTo(Encoder& enc, uint64_t from);
    size_t heldFrames() const { return delayHeld_; }
    // Caller holds pullMutex_. Replaces the ring (delay and history, in frames) after handing on
    // what the old one held; the old storage comes back in buf for release outside the lock.
    void swapDelay(std::vector<float>& buf, size_t delayFrames, size_t historyFrames);

    std::mutex pullMutex_;
    std::atomic<bool> freed_{false};
    std::atomic<Mixer*> parent_{nullptr};  // set/cleared under graphMutex_; cleared by autofree too
    std::atomic<int> state_{kActivePlaying};
    std::vector<DspEntry> dsps_;
    std::vector<std::shared_ptr<Encoder>> encoders_;
    std::vector<float> apiScratch_;  // channelGetData conversions for 16-bit channels

protected:
    virtual size_t produce(float* out, size_t frames) = 0;

private:
    // Caller holds pullMutex_. Encoders get the frames [handed_, handed_ + frames).
    void feedEncoders(const float* buf, size_t frames);
    // Caller holds pullMutex_. New frames enter the delay; what falls out of it is handed on.
    void deliver(const float* buf, size_t frames);
    // Caller holds pullMutex_. Calls fn(data, position, frames) for the kept frames in [from, to),
    // in one or two contiguous parts.
    template <class Fn>
    void forKept(uint64_t from, uint64_t to, Fn&& fn) const;

    // The ring of the last ringCap_ frames pulled (ringFilled_ of them valid, the newest ending
    // before ringEnd_): the newest delayHeld_ (at most delayCap_) are not handed on yet, the older
    // ones are kept as history for encoders that start in the past.
    std::vector<float> ring_;
    size_t ringCap_ = 0;
    size_t ringEnd_ = 0;
    size_t ringFilled_ = 0;
    uint64_t ringEndPos_ = 0;  // position of the frame after the newest one in the ring
    size_t delayCap_ = 0;
    size_t delayHeld_ = 0;
};

class PushStream final : public Channel {
public:
    PushStream(int freq, int chans, unsigned flags, size_t capacityFrames);
    // Producer side (lock-free).
    int64_t put(const void* buf, uint32_t len);
    int64_t queuedBytes() const { return static_cast<int64_t>(ring_.readAvailable()); }
    bool drained() const override { return ended_.load(std::memory_order_acquire) && ring_.readAvailable() == 0; }

    std::atomic<int64_t> dropped_{0};
    int64_t droppedReported_ = 0;  // housekeeping thread only

protected:
    size_t produce(float* out, size_t frames) override;

private:
    SpscRing<uint8_t> ring_;
    std::atomic<bool> ended_{false};
};

class ProcStream final : public Channel {
public:
    ProcStream(int freq, int chans, unsigned flags, StreamProc proc, void* user);
    bool drained() const override { return ended_; }

protected:
    size_t produce(float* out, size_t frames) override;

private:
    StreamProc proc_;
    void* user_;
    bool ended_ = false;
    std::vector<int16_t> scratch_;
};

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// Interleaved float frames with a movable start, compacted instead of reallocated.
class FrameFifo {
public:
    explicit FrameFifo(int chans) : chans_(chans) {}
    size_t frames() const { return (end_ - begin_) / chans_; }
    const float* data() const { return buf_.data() + begin_; }
    float* reserve(size_t frames);  // room for frames more at the end
    void commit(size_t frames) { end_ += frames * chans_; }
    void consume(size_t frames);
    void clear() { begin_ = end_ = 0; }

private:
    size_t chans_;
    std::vector<float> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

struct MixerSource {
    std::shared_ptr<Channel> ch;
    unsigned flags;
    SoxrPtr soxr;          // null when the rates are equal
    double ratio = 1.0;    // output rate / input rate
    FrameFifo fifo;        // mixer rate and channel count
    bool flushed = false;  // the resampler's tail was taken after the source ended
    MixerSource(std::shared_ptr<Channel> c, unsigned f, int mixChans) : ch(std::move(c)), flags(f), fifo(mixChans) {}
};

class Mixer final : public Channel {
public:
    Mixer(int freq, int chans, unsigned flags);
    bool drained() const override { return false; }

    std::vector<std::unique_ptr<MixerSource>> sources_;  // guarded by pullMutex_

protected:
    size_t produce(float* out, size_t frames) override;

private:
    void fill(MixerSource& s, size_t frames);
    void retireEnded();
    std::vector<float> inScratch_;
    std::vector<float> mapScratch_;
    std::vector<std::unique_ptr<MixerSource>> ended_;  // autofree sources taken out during a pull
};

// Maps interleaved frames from inChans to outChans (identity, down-mix or up-mix).
void mapChannels(const float* in, size_t frames, int inChans, float* out, int outChans);

class Engine {
public:
    static Engine& get();

    Handle newHandle() { return nextHandle_.fetch_add(1, std::memory_order_relaxed); }
    void insert(const std::shared_ptr<Object>& obj);
    std::shared_ptr<Object> find(Handle h);
    std::shared_ptr<Channel> findChannel(Handle h);
    std::shared_ptr<Encoder> findEncoder(Handle h);
    bool erase(Handle h);
    void bury(std::shared_ptr<void> obj);  // released later on the housekeeping thread
    void log(const std::string& text);
    void setLogSink(std::function<void(const std::string&)> sink);
    std::vector<std::shared_ptr<Encoder>> encoders();

    std::mutex graphMutex_;
    std::atomic<int64_t> encoderQueueLimit_{kDefaultEncoderQueueBytes};
    std::atomic<int64_t> graceMs_{kDefaultEncoderGraceMs};

private:
    Engine();
    void housekeep();

    std::atomic<Handle> nextHandle_{1};
    std::mutex tableMutex_;
    std::unordered_map<Handle, std::shared_ptr<Object>> objects_;
    std::mutex graveMutex_;
    std::vector<std::shared_ptr<void>> grave_;
    std::mutex logMutex_;
    std::shared_ptr<std::function<void(const std::string&)>> sink_;
    std::mutex sinkCallMutex_;
    std::thread housekeeper_;
};

// Float to 16-bit signed: clipped, rounded to nearest (ties to even); NaN gives 32767.
inline int16_t floatToS16(float v) {
    float s = v * 32768.0f;
    s = s < 32767.0f ? s : 32767.0f;
    s = s > -32768.0f ? s : -32768.0f;
    return static_cast<int16_t>(__builtin_lrintf(s));
}

// The same for n samples; the hot loop of every encoder.
void floatToS16(const float* in, int16_t* out, size_t n);

}  // namespace qv::audio
