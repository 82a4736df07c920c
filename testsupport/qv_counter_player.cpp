/*
 * Test-side signal sources and a sink that carry a running 32-bit frame counter, split by
 * counterLow and counterHigh across the two channels of every frame. The PulseAudio player, the
 * FIFO feeder and the JACK player each write consecutive counter values from firstValue. Each
 * answers playedAtNs: the monotonic time in ns at which a value leaves, or 0 while unknown. The
 * recorder reads a source and logs where the counter stops running in sequence. Each works on its
 * own thread or JACK callback from construction; the destructor calls stop().
 */
#include "testsupport/qv_counter_player.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace qv::testing {

namespace {

std::int64_t monoNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Every date in this file is on this clock, in nanoseconds from an unspecified start.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t framesNs(std::int64_t frames, std::uint32_t rate) {
    // Negative frame counts give negative durations, which the feeder's playedAtNs relies on. 441
    // frames at 44100 Hz give 10,000,000 ns.
    return static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PulseCounterPlayer::PulseCounterPlayer(const std::string& sinkName, std::uint32_t rate, std::uint32_t firstValue,
                                       std::uint32_t latencyMs)
    : rate_(rate), first_(firstValue) {
    // Signed 16-bit little-endian stereo, carrying one 16-bit half of the counter per channel.
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, rate, 2};
    pa_buffer_attr attr{};
    // (uint32)-1 leaves these fields to the server; only the target length is set.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // A target buffer of latencyMs: 50 ms at 44100 Hz is 2205 frames of 4 bytes, 8820 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(latencyMs * PA_USEC_PER_MSEC, &sampleFormat));
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "Quorvel test counter", PA_STREAM_PLAYBACK, sinkName.c_str(), "counter",
                                 &sampleFormat, nullptr, &attr, &err);
    // On failure only error_ is set; ok_ stays false and no thread starts, so stop() has nothing
    // to join.
    if (s == nullptr) {
        error_ = pa_strerror(err);
        return;
    }
    ok_ = true;
    // The thread owns s from here on and frees it when run ends.
    thread_ = std::thread([this, s] { run(s); });
}

PulseCounterPlayer::~PulseCounterPlayer() { stop(); }

void PulseCounterPlayer::stop() {
    // run checks the flag once per write, so the join can wait for one blocking write to finish.
    stop_.store(true, std::memory_order_release);
    // joinable() is false after a join or when no thread was started, so the destructor's second
    // call does nothing.
    if (thread_.joinable()) thread_.join();
}

std::int64_t PulseCounterPlayer::playedAtNs(std::uint32_t counter) const {
    const std::int64_t line = lineNs_.load(std::memory_order_acquire);
    // Stays 0 until run has a full window of readings.
    if (line == 0) return 0;
    // Unsigned subtraction wraps, so counters past 2^32 from first_ still map forward.
    return line + framesNs(static_cast<std::int64_t>(counter - first_), rate_);
}

// A reading is kept only when the clock read before and after the latency query agree within
// 1 ms (the thread was not preempted in between). The line is the median of the last readings:
// the timing interpolation and a late wake-up scatter single readings by a few ms.
void PulseCounterPlayer::run(pa_simple* s) {
    constexpr std::uint32_t kChunk = 441;  // frames per write at 44.1 kHz; fine at any rate
    constexpr std::size_t kReadings = 63;
    std::array<std::int16_t, kChunk * 2> buf{};
    std::array<std::int64_t, kReadings> readings{};
    std::array<std::int64_t, kReadings> sorted{};
    std::size_t taken = 0;
    std::uint32_t next = first_;
    int err = 0;
    while (!stop_.load(std::memory_order_acquire)) {
        for (std::uint32_t i = 0; i < kChunk; ++i, ++next) {
            buf[2 * i] = counterLow(next);
            buf[2 * i + 1] = counterHigh(next);
        }
        // A failed write ends the thread; lineNs_ keeps its last value.
        if (pa_simple_write(s, buf.data(), sizeof buf, &err) < 0) break;
        const std::int64_t before = monoNs();
        const pa_usec_t latency = pa_simple_get_latency(s, &err);
        const std::int64_t after = monoNs();
        if (latency == static_cast<pa_usec_t>(-1) || after - before > 1'000'000) continue;
        // `next` plays after the latency; frame first_ that many frames before.
        const std::int64_t line = (before + after) / 2 + static_cast<std::int64_t>(latency) * 1000 -
                                  framesNs(static_cast<std::int64_t>(next - first_), rate_);
        // Example: with mid-time T, a latency of 50 ms and 44100 frames written at 44.1 kHz, line
        // = T + 50 ms − 1 s. The ring overwrites the oldest of the 63 readings.
        readings[taken % kReadings] = line;
        ++taken;
        // The first readings come while the stream is still starting: wait for a full window.
        if (taken < kReadings) continue;
        // Sorted in a copy, since nth_element reorders its range and the ring must keep its slot
        // order.
        sorted = readings;
        // Index 31 of 63 is the median.
        std::nth_element(sorted.begin(), sorted.begin() + kReadings / 2, sorted.end());
        lineNs_.store(sorted[kReadings / 2], std::memory_order_release);
    }
    pa_simple_free(s);
}

// ---------------------------------------------------------------------------------------------

PulseCounterRecorder::PulseCounterRecorder(const std::string& sourceName, std::uint32_t rate,
                                           std::uint32_t fragmentMs) {
    pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, rate, 2};
    pa_buffer_attr attr{};
    // Server defaults apply except for fragsize, which sets how much audio one delivery holds.
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentMs * PA_USEC_PER_MSEC, &sampleFormat));
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "Quorvel test reference", PA_STREAM_RECORD, sourceName.c_str(), "reference",
                                 &sampleFormat, nullptr, &attr, &err);
    if (s == nullptr) {
        error_ = pa_strerror(err);
        return;
    }
    ok_ = true;
    thread_ = std::thread([this, s] { run(s); });
}

PulseCounterRecorder::~PulseCounterRecorder() { stop(); }

void PulseCounterRecorder::stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

void PulseCounterRecorder::run(pa_simple* s) {
    // 480 stereo frames per read.
    std::array<std::int16_t, 480 * 2> buf{};
    bool started = false;
    std::uint32_t last = 0;
    std::uint32_t lastSound = 0;
    int err = 0;
    while (!stop_.load(std::memory_order_acquire)) {
        if (pa_simple_read(s, buf.data(), sizeof buf, &err) < 0) break;
        for (std::size_t i = 0; i < buf.size() / 2; ++i) {
            const std::uint32_t v = counterOf(buf[2 * i], buf[2 * i + 1]);
            // Leading zero frames are the silence before the counter arrives; counting starts at
            // the first non-zero value.
            if (!started && v == 0) continue;
            // Any value other than last + 1 is recorded as a break from lastSound, the last
            // non-zero value seen, to v.
            if (started && v != last + 1) breaks_.push_back({lastSound, v});
            started = true;
            last = v;
            if (v != 0) lastSound = v;
            // frames_ counts every frame from the first non-zero one, zeros included.
            ++frames_;
        }
    }
    pa_simple_free(s);
}

// ---------------------------------------------------------------------------------------------

PipeCounterFeeder::PipeCounterFeeder(const std::string& fifoPath, std::uint32_t rate, std::uint32_t firstValue,
                                     std::uint32_t cushionMs, std::uint32_t maxSeconds)
    : rate_(rate), first_(firstValue), cushionBytes_(rate * 4 * cushionMs / 1000) {
    // Read and write: the open does not wait for a reader, and the pipe never reports its end.
    fd_ = ::open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // On failure fd_ stays negative and no thread starts; stop() then closes nothing.
    if (fd_ < 0) return;
    // What an earlier writer left in the pipe is not ours.
    char drain[4096];
    // The descriptor is non-blocking, so the loop stops at the first read that finds the pipe
    // empty instead of waiting.
    while (::read(fd_, drain, sizeof drain) > 0) {
    }
    // One entry per 1 ms write, plus one: 60 s give 60,001 entries.
    writes_.resize(static_cast<std::size_t>(maxSeconds) * 1000 + 1);
    thread_ = std::thread([this] { run(); });
}

PipeCounterFeeder::~PipeCounterFeeder() { stop(); }

void PipeCounterFeeder::stop() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PipeCounterFeeder::run() {
    // Writes 1 ms of frames at a time: 48 at 48 kHz, and at least 1 at rates below 1 kHz.
    const std::uint32_t chunk = std::max<std::uint32_t>(rate_ / 1000, 1);  // 1 ms
    std::vector<std::int16_t> buf(static_cast<std::size_t>(chunk) * 2);
    // 4 bytes per stereo frame; at 48 kHz that is 0.000192 bytes per ns.
    const double bytesPerNs = rate_ * 4 / 1e9;
    std::uint32_t next = first_;
    while (!stop_.load(std::memory_order_acquire)) {
        int waiting = 0;
        // FIONREAD gives the bytes still unread in the pipe; an error ends the thread.
        if (ioctl(fd_, FIONREAD, &waiting) < 0) break;
        // Keeps the pipe near cushionBytes_ (rate × 4 × cushionMs / 1000, so 3840 bytes for 20 ms
        // at 48 kHz), sleeping 0.5 ms while it is full enough.
        if (static_cast<std::uint32_t>(waiting) >= cushionBytes_) {
            timespec pause{0, 500'000};
            nanosleep(&pause, nullptr);
            continue;
        }
        // An empty pipe after the first write means the reader drained everything, which counts as
        // an underrun. The first pass is exempt because the pipe starts empty.
        if (waiting == 0 && next != first_) underruns_.fetch_add(1, std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < chunk; ++i) {
            buf[2 * i] = counterLow(next + i);
            buf[2 * i + 1] = counterHigh(next + i);
        }
        const std::int64_t now = monoNs();
        // Below PIPE_BUF: all or nothing.
        if (::write(fd_, buf.data(), buf.size() * 2) != static_cast<ssize_t>(buf.size() * 2)) continue;
        const std::size_t n = count_.load(std::memory_order_relaxed);
        if (n < writes_.size()) {
            // The chunk leaves once the bytes ahead of it have drained: 1920 bytes waiting at 48
            // kHz add 10 ms to now.
            writes_[n] = {next, now + static_cast<std::int64_t>(waiting / bytesPerNs)};
            // Published after the entry is stored, so playedAtNs, which loads count_ with acquire,
            // sees only complete entries. Once the table is full, writing goes on unrecorded.
            count_.store(n + 1, std::memory_order_release);
        }
        next += chunk;
    }
}

std::int64_t PipeCounterFeeder::playedAtNs(std::uint32_t counter) const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    if (n == 0) return 0;
    const std::uint32_t chunk = std::max<std::uint32_t>(rate_ / 1000, 1);
    const std::uint32_t into = counter - first_;
    // Entry i starts at first_ + i × chunk, because next advances by a chunk only on a successful
    // write; at 48 kHz, counter first_ + 4800 falls in entry 100.
    const std::size_t at = into / chunk;
    // Returns 0 for a counter not yet written or one beyond the full table.
    if (at >= n) return 0;
    // Each write carried to `counter` by the frames between them.
    std::vector<std::int64_t> dates;
    // Up to 201 neighbouring writes, 100 on each side; their median keeps a single stray date from
    // moving the answer.
    const std::size_t from = at > 100 ? at - 100 : 0;
    for (std::size_t i = from; i < std::min(n, at + 101); ++i)
        dates.push_back(
            writes_[i].leavesNs +
            framesNs(static_cast<std::int64_t>(counter) - static_cast<std::int64_t>(writes_[i].first), rate_));
    std::nth_element(dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(dates.size() / 2), dates.end());
    return dates[dates.size() / 2];
}

// ---------------------------------------------------------------------------------------------

JackCounterPlayer::JackCounterPlayer(const std::string& serverName, std::uint32_t firstValue, std::uint32_t maxSeconds)
    : next_(firstValue) {
    jack_status_t status{};
    // Fails rather than starting a server, and connects to the server named serverName.
    const auto opts = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    client_ = jack_client_open("qvcounter", opts, &status, serverName.c_str());
    // On failure client_ stays null: connectTo returns false, stop does nothing and playedAtNs
    // answers 0.
    if (client_ == nullptr) return;
    rate_ = jack_get_sample_rate(client_);
    // At least 16, so the divisor is never zero even if the buffer size reads as 0.
    const std::uint32_t period = std::max<std::uint32_t>(jack_get_buffer_size(client_), 16);
    // One entry per cycle for maxSeconds: 48000 Hz × 60 s / 256 frames + 1 gives 11251 entries.
    // They are allocated here so that the real-time callback only fills them.
    cycles_.resize(static_cast<std::size_t>(rate_) * maxSeconds / period + 1);
    ports_[0] = jack_port_register(client_, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    ports_[1] = jack_port_register(client_, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    // Set before jack_activate, as JACK requires; from activation on, onProcess runs on JACK's
    // thread with this as its argument.
    jack_set_process_callback(client_, &JackCounterPlayer::onProcess, this);
    // A missing port or a failed activation closes the client again and leaves the object in the
    // failed state.
    if (ports_[0] == nullptr || ports_[1] == nullptr || jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

JackCounterPlayer::~JackCounterPlayer() { stop(); }

void JackCounterPlayer::stop() {
    if (client_ == nullptr) return;
    // Deactivating first stops the callback before the client and its ports go away.
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
}

bool JackCounterPlayer::connectTo(const std::string& port0, const std::string& port1) {
    if (client_ == nullptr) return false;
    // out_1 goes to port0 and out_2 to port1; the second connection is not tried if the first
    // fails.
    return jack_connect(client_, jack_port_name(ports_[0]), port0.c_str()) == 0 &&
           jack_connect(client_, jack_port_name(ports_[1]), port1.c_str()) == 0;
}

// Real-time: fills the ports and appends the cycle to the preallocated table.
int JackCounterPlayer::onProcess(std::uint32_t frames, void* self) {
    auto* me = static_cast<JackCounterPlayer*>(self);
    const jack_time_t jackNow = jack_get_time();
    const std::int64_t monoNow = monoNs();
    // JACK time, in µs, of this cycle's first frame.
    const jack_time_t cycleUs = jack_frames_to_time(me->client_, jack_last_frame_time(me->client_));
    auto* left = static_cast<float*>(jack_port_get_buffer(me->ports_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(me->ports_[1], frames));
    const std::uint32_t first = me->next_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint32_t v = first + i;
        // Each 16-bit half is divided by 32768, so the int16 range maps onto [-1, 1).
        left[i] = static_cast<float>(counterLow(v)) / 32768.0f;
        right[i] = static_cast<float>(counterHigh(v)) / 32768.0f;
    }
    // Only the callback writes next_, so consecutive cycles carry consecutive counters.
    me->next_ = first + frames;
    const std::size_t n = me->count_.load(std::memory_order_relaxed);
    if (n < me->cycles_.size()) {
        // The cycle began (jackNow − cycleUs) µs before now, and that span is moved onto the
        // monotonic clock: 300 µs back gives monoNow − 300,000 ns.
        const std::int64_t start =
            monoNow - (static_cast<std::int64_t>(jackNow) - static_cast<std::int64_t>(cycleUs)) * 1000;
        me->cycles_[n] = {first, frames, start};
        // Stored with release after the entry is complete; a full table stops the recording while
        // playback goes on.
        me->count_.store(n + 1, std::memory_order_release);
    }
    return 0;
}

std::int64_t JackCounterPlayer::playedAtNs(std::uint32_t counter) const {
    const std::size_t n = count_.load(std::memory_order_acquire);
    if (n == 0) return 0;
    // The table is in counter order (modulo 2^32 from the first cycle's value).
    const std::uint32_t base = cycles_[0].first;
    // Offsets from base wrap modulo 2^32, so the order holds across a counter wrap.
    const std::uint32_t want = counter - base;
    const auto end = cycles_.begin() + static_cast<std::ptrdiff_t>(n);
    // Finds the first cycle starting beyond want; the one before it is the candidate. With cycles
    // of 256 from offset 0, want 300 finds the cycle at 512, steps back to the one at 256, and
    // into = 44.
    auto it = std::upper_bound(cycles_.begin(), end, want,
                               [base](std::uint32_t w, const Cycle& c) { return w < c.first - base; });
    // A counter before the first recorded cycle is unknown.
    if (it == cycles_.begin()) return 0;
    --it;
    const std::uint32_t into = want - (it->first - base);
    // A counter past the end of the last recorded cycle has not been played yet.
    if (into >= it->frames) return 0;
    return it->startNs + framesNs(into, rate_);
}

}  // namespace qv::testing
