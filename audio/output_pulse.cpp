// Output devices on PulseAudio and the threads that play channels on them (output.h).

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "capture_pulse.h"
#include "output.h"

namespace qv::audio {

namespace {

using Clock = std::chrono::steady_clock;

// The sink's buffer: what a pause, seek or stop can still let through.
constexpr pa_usec_t kTargetLatencyUs = 150 * PA_USEC_PER_MSEC;
// The device without sound takes audio at real-time pace and holds this much.
constexpr double kNoSoundBufferSeconds = 0.15;
// The output thread pulls in pieces of at least this much (less only at the end of a channel).
constexpr double kMinPieceSeconds = 0.01;
// A channel that ended counts as stopped once the sink has played it, or after this long.
constexpr auto kPlayOutLimit = std::chrono::seconds(3);

// Holds a threaded mainloop's lock for one scope and releases it when the scope ends; a null loop
// locks nothing. Copying is deleted so that each lock is released exactly once.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* l) : l_(l) {
        if (l_) pa_threaded_mainloop_lock(l_);
    }
    ~LoopLock() {
        if (l_) pa_threaded_mainloop_unlock(l_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* l_;
};

// Numbering follows initLocked: 0 is the device without sound and has no connection, 1 plays on
// the server's default sink, and 2 and up name the entry device − 2 of the server's sink list.
struct OutputDevice {
    int number = 0;
    std::unique_ptr<PulseConnection> conn;  // none for the device without sound
    std::string sink;                       // empty: the server's default sink
};

// One channel playing on one device, pulled by its own thread.
class OutputStream {
public:
    // Keeps a reference to the device, so the device must outlive the stream; freeLocked erases a
    // device's streams before erasing the device.
    OutputStream(const OutputDevice& dev, ChannelRef ref, const ChannelInfo& info)
        : dev_(dev), ref_(std::move(ref)), rate_(info.freq), chans_(info.chans) {}

    // The order matters: stop_ ends run's loop, and join waits until the output thread no longer
    // touches stream_. Only after that is the sink stream released.
    ~OutputStream() {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable()) thread_.join();
        stream_.reset();  // under the loop's lock, while the connection still runs
    }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    int device() const { return dev_.number; }
    Handle handle() const { return ref_.handle(); }

    // Caller's thread: connects the sink stream (when the device has a server) and starts the
    // output thread. Returns an engine error code.
    int start() {
        const size_t frameBytes = static_cast<size_t>(chans_) * sizeof(float);
        // Each pull is at most half a second of audio. For example, 48000 Hz stereo float gives
        // 8-byte frames and a 192000-byte buffer.
        buf_.assign(static_cast<size_t>(rate_) * frameBytes / 2, 0);  // half a second at most per piece
        if (dev_.conn) {
            if (!dev_.conn->connected()) return kErrDriver;
            pa_threaded_mainloop* loop = dev_.conn->mainloop();
            // The lock must be held for pa_stream_new, for connecting, and for
            // pa_threaded_mainloop_wait, which releases it while waiting.
            LoopLock lock(loop);
            pa_sample_spec sampleFormat{};
            sampleFormat.format = PA_SAMPLE_FLOAT32LE;
            sampleFormat.rate = static_cast<uint32_t>(rate_);
            sampleFormat.channels = static_cast<uint8_t>(chans_);
            // A rate or channel count PulseAudio cannot take is rejected here, before any stream
            // exists.
            if (!pa_sample_spec_valid(&sampleFormat)) return kErrFormat;
            stream_ = PulseStreamPtr(pa_stream_new(dev_.conn->context(), "playback", &sampleFormat, nullptr),
                                     PulseStreamRelease{loop});
            if (!stream_) return kErrFormat;
            // The loop is passed as userdata so that onState can wake the wait loop below on each
            // state change.
            pa_stream_set_state_callback(stream_.get(), &OutputStream::onState, loop);
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            // The target length is 150 ms in bytes: at 48000 Hz stereo float that is 0.15 × 48000
            // × 8 = 57600. The other fields are −1, which leaves them to the server.
            attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &sampleFormat));
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(-1);
            attr.fragsize = static_cast<uint32_t>(-1);
            // ADJUST_LATENCY sizes the sink's latency to tlength. The two timing flags keep
            // pa_stream_get_latency current for pending() without explicit timing requests.
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                              PA_STREAM_INTERPOLATE_TIMING);
            // An empty sink name becomes nullptr, which selects the server's default sink.
            if (pa_stream_connect_playback(stream_.get(), dev_.sink.empty() ? nullptr : dev_.sink.c_str(), &attr, flags,
                                           nullptr, nullptr) < 0)
                return kErrDevice;
            // Blocks the caller until the stream is READY. A failed or terminated state returns
            // kErrDevice instead of waiting forever.
            for (;;) {
                const pa_stream_state_t st = pa_stream_get_state(stream_.get());
                if (st == PA_STREAM_READY) break;
                if (!PA_STREAM_IS_GOOD(st)) return kErrDevice;
                pa_threaded_mainloop_wait(loop);
            }
        }
        // The clock of the device without sound starts here, before the output thread writes
        // anything.
        clockStart_ = Clock::now();
        thread_ = std::thread([this] { run(); });
        return kOk;
    }

    // Returns early when the state would not change, so a repeated pause cannot overwrite
    // playedBeforePause_ with an already frozen count.
    void pause(bool on) {
        if (paused_.load(std::memory_order_acquire) == on) return;
        if (stream_) {
            LoopLock lock(dev_.conn->mainloop());
            if (pa_operation* op = pa_stream_cork(stream_.get(), on ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
        }
        std::lock_guard lock(clockMutex_);
        if (on) {
            // This must run while paused_ is still false; otherwise noSoundPlayedLocked would
            // return the old frozen value instead of the frames played so far.
            playedBeforePause_ = noSoundPlayedLocked();
        } else {
            // On resume the clock restarts, and playedBeforePause_ becomes the base that elapsed
            // time is added to.
            clockStart_ = Clock::now();
        }
        paused_.store(on, std::memory_order_release);
    }

    // Drops what the sink holds; the next pull follows at once.
    void flush() {
        if (stream_) {
            LoopLock lock(dev_.conn->mainloop());
            if (pa_operation* op = pa_stream_flush(stream_.get(), nullptr, nullptr)) pa_operation_unref(op);
        } else {
            std::lock_guard lock(clockMutex_);
            playedBeforePause_ = written_.load(std::memory_order_acquire);
            clockStart_ = Clock::now();
        }
        // Clearing both flags lets run pull again from a channel that had ended, for example after
        // channelPlay with restart.
        ended_.store(false, std::memory_order_release);
        done_.store(false, std::memory_order_release);
    }

    int state() const {
        if (done_.load(std::memory_order_acquire)) return kActiveStopped;
        return paused_.load(std::memory_order_acquire) ? kActivePaused : kActivePlaying;
    }

    // Frames written but not yet heard. The device without sound derives this from its clock; a
    // sink derives it from the stream's reported latency.
    int64_t pending() {
        if (done_.load(std::memory_order_acquire)) return 0;
        if (!stream_) {
            std::lock_guard lock(clockMutex_);
            return static_cast<int64_t>(written_.load(std::memory_order_acquire) - noSoundPlayedLocked());
        }
        LoopLock lock(dev_.conn->mainloop());
        return latencyFramesLocked();
    }

private:
    static void onState(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    // Caller holds the loop lock. Frames written and not yet heard.
    int64_t latencyFramesLocked() const {
        pa_usec_t usec = 0;
        int negative = 0;
        // An error or a negative latency reads as nothing pending. Otherwise microseconds become
        // frames: 100000 µs at 48000 Hz is 4800 frames.
        if (pa_stream_get_latency(stream_.get(), &usec, &negative) != 0 || negative) return 0;
        return static_cast<int64_t>(usec * static_cast<uint64_t>(rate_) / PA_USEC_PER_SEC);
    }

    // Caller holds clockMutex_. Frames the device without sound has played so far.
    uint64_t noSoundPlayedLocked() const {
        // Elapsed time times the rate, added to the frozen base and capped at written_. For
        // example, 0.1 s at 44100 Hz adds 4410 frames, but never more than were written.
        if (paused_.load(std::memory_order_acquire)) return playedBeforePause_;
        const double s = std::chrono::duration<double>(Clock::now() - clockStart_).count();
        const auto played = playedBeforePause_ + static_cast<uint64_t>(s * rate_);
        return std::min(played, written_.load(std::memory_order_acquire));
    }

    // Output thread: how many bytes the device takes now; -1 when the stream failed.
    int64_t room() {
        const auto frameBytes = static_cast<int64_t>(chans_) * 4;
        if (!stream_) {
            std::lock_guard lock(clockMutex_);
            // The capacity is 0.15 s of frames. At 48000 Hz that is 7200; with 3000 frames still
            // held, the room is 4200 × 8 = 33600 bytes for stereo.
            const auto cap = static_cast<uint64_t>(kNoSoundBufferSeconds * rate_);
            const uint64_t inDevice = written_.load(std::memory_order_acquire) - noSoundPlayedLocked();
            return inDevice >= cap ? 0 : static_cast<int64_t>(cap - inDevice) * frameBytes;
        }
        LoopLock lock(dev_.conn->mainloop());
        // Any state other than READY reads as failure, and run then marks the stream done.
        if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return -1;
        const size_t n = pa_stream_writable_size(stream_.get());
        return n == static_cast<size_t>(-1) ? -1 : static_cast<int64_t>(n);
    }

    // Output thread: hands a pulled piece to the device.
    void write(const void* data, size_t bytes) {
        // Assumes whole frames; run rounds every request down to a frame multiple. written_ counts
        // frames for both kinds of device.
        const auto frames = bytes / (static_cast<size_t>(chans_) * 4);
        if (stream_) {
            LoopLock lock(dev_.conn->mainloop());
            pa_stream_write(stream_.get(), data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        }
        written_.fetch_add(frames, std::memory_order_acq_rel);
    }

    void run() {
        const auto frameBytes = static_cast<int64_t>(chans_) * 4;
        // A piece is at least 10 ms and at least one frame. At 48000 Hz stereo that is 480 frames,
        // or 3840 bytes.
        const auto minPiece = std::max<int64_t>(1, static_cast<int64_t>(kMinPieceSeconds * rate_)) * frameBytes;
        // Rounds the buffer size down to a whole number of frames.
        const auto maxPiece = static_cast<int64_t>(buf_.size()) / frameBytes * frameBytes;
        Clock::time_point endedAt{};
        while (!stop_.load(std::memory_order_acquire)) {
            // While paused or played out, the thread pulls nothing and polls every 10 ms.
            if (paused_.load(std::memory_order_acquire) || done_.load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // pending() takes the loop lock for a sink. The three-second limit marks the stream
            // done even if the reported latency never reaches zero.
            if (ended_.load(std::memory_order_acquire)) {
                // Played out when the sink holds nothing more of it.
                if (pending() == 0 || Clock::now() - endedAt > kPlayOutLimit)
                    done_.store(true, std::memory_order_release);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const int64_t r = room();
            if (r < 0) {
                done_.store(true, std::memory_order_release);  // the server went away
                continue;
            }
            // Waits for more room rather than pulling pieces below the minimum size.
            if (r < minPiece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const int64_t want = std::min(r, maxPiece) / frameBytes * frameBytes;
            // The pull runs outside every lock of the output.
            const int64_t n = ref_.getData(buf_.data(), static_cast<uint32_t>(want));
            // A negative result ends pulling. From here, run only waits for play-out.
            if (n < 0) {
                ended_.store(true, std::memory_order_release);  // ended and drained, or freed
                endedAt = Clock::now();
                continue;
            }
            // Zero means the channel has no data yet, so the thread retries after 5 ms.
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            write(buf_.data(), static_cast<size_t>(n));
        }
    }

    const OutputDevice& dev_;
    ChannelRef ref_;
    const int rate_;
    const int chans_;
    PulseStreamPtr stream_;
    std::vector<uint8_t> buf_;
    std::thread thread_;
    // Set only by the destructor.
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> ended_{false};  // the channel delivers no more
    std::atomic<bool> done_{false};   // played out (or the server went away)
    // Total frames handed to the device since start. Flush does not reset it, so the clock's base
    // is moved to this value instead.
    std::atomic<uint64_t> written_{0};
    // Guards clockStart_ and playedBeforePause_ together, so readers see a consistent pair.
    std::mutex clockMutex_;  // the device without sound's clock
    Clock::time_point clockStart_{};
    uint64_t playedBeforePause_ = 0;
};

struct OutputTable {
    std::mutex mutex;
    std::map<int, std::unique_ptr<OutputDevice>> devices;
    // Members are destroyed in reverse order of declaration, so this map goes before devices and
    // each stream's destructor still finds its connection alive.
    std::map<Handle, std::unique_ptr<OutputStream>> streams;  // destroyed before their devices
    std::map<int, int> users;  // InitPlaybackDevice calls not yet matched by FreePlaybackDevice
    // −1 means no device is selected.
    int current = -1;
};

OutputTable& table() {
    // A function-local static, built on the first call.
    static OutputTable t;
    return t;
}

// Caller holds the table lock. Forgets streams whose channel no longer exists.
void collectLocked(OutputTable& t) {
    for (auto it = t.streams.begin(); it != t.streams.end();) {
        ChannelInfo info;
        // A channel that channelGetInfo no longer knows loses its stream. Erasing joins that
        // stream's output thread while the table lock is held.
        if (!channelGetInfo(it->first, &info))
            it = t.streams.erase(it);
        else
            ++it;
    }
}

OutputStream* streamOf(OutputTable& t, Handle ch) {
    auto it = t.streams.find(ch);
    if (it == t.streams.end()) {
        // Sets kErrNotAvail when the channel has no output stream.
        errorSet(kErrNotAvail);
        return nullptr;
    }
    return it->second.get();
}

}  // namespace

namespace {

// Caller holds the table lock.
bool initLocked(OutputTable& t, int device) {
    if (device < 0) {
        errorSet(kErrDevice);
        return false;
    }
    // An existing device still becomes current, but the call reports kErrAlready and returns
    // false.
    if (t.devices.count(device) != 0) {
        t.current = device;
        errorSet(kErrAlready);
        return false;
    }
    auto dev = std::make_unique<OutputDevice>();
    dev->number = device;
    if (device > 0) {
        dev->conn = std::make_unique<PulseConnection>();
        if (!dev->conn->connect("Quorvel playback")) {
            errorSet(kErrDriver);
            return false;
        }
        // Device numbers from 2 up index the sink list, so device 3 names the second sink. A
        // failure drops the new connection and adds nothing.
        if (device >= 2) {
            const auto sinks = dev->conn->sinks();
            const auto i = static_cast<size_t>(device - 2);
            if (i >= sinks.size()) {
                errorSet(kErrDevice);
                return false;
            }
            dev->sink = sinks[i].name;
        }
    }
    t.devices.emplace(device, std::move(dev));
    t.current = device;
    errorSet(kOk);
    return true;
}

// Caller holds the table lock.
bool freeLocked(OutputTable& t, int device) {
    auto it = t.devices.find(device);
    if (it == t.devices.end()) {
        errorSet(kErrInit);
        return false;
    }
    // Streams go first, so each one joins its thread and releases its sink stream while the
    // connection still exists.
    for (auto s = t.streams.begin(); s != t.streams.end();) {
        if (s->second->device() == device)
            s = t.streams.erase(s);
        else
            ++s;
    }
    t.devices.erase(it);
    // Also drops the reference count, so a later InitPlaybackDevice starts counting from zero.
    t.users.erase(device);
    if (t.current == device) t.current = -1;
    errorSet(kOk);
    return true;
}

}  // namespace

bool outputInit(int device) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return initLocked(t, device);
}

bool outputFree(int device) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return freeLocked(t, device);
}

// Only a device that is already initialized can be selected.
bool outputSetDevice(int device) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.devices.count(device) == 0) {
        errorSet(kErrInit);
        return false;
    }
    t.current = device;
    errorSet(kOk);
    return true;
}

int outputGetDevice() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.current;
}

std::vector<std::string> outputDeviceNames() {
    // The positions match the numbering used by initLocked: 0 is no sound, 1 is the default sink,
    // and the sinks follow in list order. If the connection fails, only the first two names
    // remain.
    std::vector<std::string> names{"No sound", "Default"};
    PulseConnection conn;
    if (conn.connect("Quorvel devices")) {
        for (auto& s : conn.sinks()) names.push_back(s.description.empty() ? s.name : s.description);
    }
    return names;
}

bool channelPlay(Handle ch, bool restart) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Streams of vanished channels are dropped first, so they are never resumed.
    collectLocked(t);
    // An existing stream is only resumed; a restart first drops what the sink holds.
    if (auto it = t.streams.find(ch); it != t.streams.end()) {
        if (restart) it->second->flush();
        it->second->pause(false);
        errorSet(kOk);
        return true;
    }
    auto dev = t.devices.find(t.current);
    if (dev == t.devices.end()) {
        errorSet(kErrInit);
        return false;
    }
    ChannelInfo info;
    if (!channelGetInfo(ch, &info)) return false;  // kErrHandle set
    // Only float channels are accepted, since the stream is opened as 32-bit float.
    if ((info.flags & kSampleFloat) == 0) {
        errorSet(kErrFormat);
        return false;
    }
    ChannelRef ref = ChannelRef::bind(ch);
    if (!ref) return false;
    auto out = std::make_unique<OutputStream>(*dev->second, std::move(ref), info);
    // start blocks until the sink stream is READY, all while the table lock is held. On failure
    // the stream is destroyed with no thread running.
    if (const int err = out->start(); err != kOk) {
        errorSet(err);
        return false;
    }
    t.streams.emplace(ch, std::move(out));
    errorSet(kOk);
    return true;
}

bool channelPause(Handle ch) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    OutputStream* s = streamOf(t, ch);
    if (!s) return false;
    s->pause(true);
    errorSet(kOk);
    return true;
}

bool channelFlush(Handle ch) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    OutputStream* s = streamOf(t, ch);
    if (!s) return false;
    s->flush();
    errorSet(kOk);
    return true;
}

bool channelStopOutput(Handle ch) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Erasing destroys the stream, which stops and joins its thread.
    if (t.streams.erase(ch) == 0) {
        errorSet(kErrNotAvail);
        return false;
    }
    errorSet(kOk);
    return true;
}

int channelPlayState(Handle ch) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.streams.find(ch);
    errorSet(kOk);
    // A channel without an output stream reads as stopped, and the error code is still kOk.
    return it == t.streams.end() ? kActiveStopped : it->second->state();
}

int64_t channelOutputPending(Handle ch) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.streams.find(ch);
    errorSet(kOk);
    return it == t.streams.end() ? 0 : it->second->pending();
}

bool InitPlaybackDevice(int playDev) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Reference counted: the device is initialized only when absent, and each call adds one user.
    if (t.devices.count(playDev) == 0 && !initLocked(t, playDev)) return false;
    ++t.users[playDev];
    t.current = playDev;
    errorSet(kOk);
    return true;
}

void FreePlaybackDevice(int playDev) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.users.find(playDev);
    // Calls for a device without users are ignored. The device is freed only when its last user
    // calls.
    if (it == t.users.end()) return;
    if (--it->second > 0) return;
    t.users.erase(it);
    // The device without sound stays: it holds no server connection.
    if (playDev != 0) freeLocked(t, playDev);
}

}  // namespace qv::audio
