#pragma once
// Players of a sample counter whose play time of every frame is known, to check capture time
// stamps against. Frame n carries the value n: as 16-bit stereo, left = the low 16 bits and
// right = the high 16 bits (each as a signed sample); as float (JACK), the same 16-bit values
// divided by 32768, which is exact. playedAtNs() answers on CLOCK_MONOTONIC in nanoseconds.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct pa_simple;
typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace qv::testing {

// The 16-bit halves of a counter value and back.
inline std::int16_t counterLow(std::uint32_t v) { return static_cast<std::int16_t>(v & 0xffffu); }
inline std::int16_t counterHigh(std::uint32_t v) { return static_cast<std::int16_t>(v >> 16); }
inline std::uint32_t counterOf(std::int16_t low, std::int16_t high) {
    return static_cast<std::uint16_t>(low) | (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16);
}

// Plays the counter into a PulseAudio sink (PULSE_SERVER) in real time on a thread of its own,
// in 10 ms writes that keep `latencyMs` of audio queued so it never runs dry on a busy machine.
// The play times come from the stream's timing: after each write, now plus the playback latency
// is when the next frame plays; the median of the recent readings makes the line.
class PulseCounterPlayer {
public:
    PulseCounterPlayer(const std::string& sinkName, std::uint32_t rate, std::uint32_t firstValue,
                       std::uint32_t latencyMs);
    ~PulseCounterPlayer();
    PulseCounterPlayer(const PulseCounterPlayer&) = delete;
    PulseCounterPlayer& operator=(const PulseCounterPlayer&) = delete;

    // False when the stream could not be opened (error() says why).
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // True once the stream's timing gave enough readings for playedAtNs().
    bool timed() const { return lineNs_.load(std::memory_order_acquire) != 0; }
    // When the frame carrying `counter` was or will be played; 0 before timed(). Any thread.
    std::int64_t playedAtNs(std::uint32_t counter) const;
    // Ends the playing thread and closes the stream (what is queued is not drained).
    void stop();

private:
    void run(pa_simple* s);

    std::uint32_t rate_;
    std::uint32_t first_;
    bool ok_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    // Play time of frame `first_`, on CLOCK_MONOTONIC; 0 while unknown.
    std::atomic<std::int64_t> lineNs_{0};
    std::thread thread_;
};

// Feeds the counter (16-bit stereo) into a FIFO that a pipe source of the sound server reads, on
// a thread of its own. The server reads the pipe at its graph's pace, so the feeder keeps about
// `cushionMs` of audio waiting in it (1 ms writes whenever less waits) and never runs ahead:
// what waits in the pipe is latency that nobody reports. A frame leaves the pipe after the bytes
// ahead of it: each write is dated "now + bytes waiting (FIONREAD) / byte rate" for its first
// frame, in a table sized for `maxSeconds`. The counter only advances with what was written, so a
// source that does not read (suspended) loses nothing.
class PipeCounterFeeder {
public:
    PipeCounterFeeder(const std::string& fifoPath, std::uint32_t rate, std::uint32_t firstValue,
                      std::uint32_t cushionMs = 100, std::uint32_t maxSeconds = 300);
    ~PipeCounterFeeder();
    PipeCounterFeeder(const PipeCounterFeeder&) = delete;
    PipeCounterFeeder& operator=(const PipeCounterFeeder&) = delete;

    bool ok() const { return fd_ >= 0; }
    // When the frame carrying `counter` left the pipe: the median of the dated writes within
    // 0.1 s of it, each carried to that frame (the server reads whole quanta, so single dates
    // scatter by up to one). 0 for a counter not yet written or beyond the table. Any thread.
    std::int64_t playedAtNs(std::uint32_t counter) const;
    // Writes the pipe emptied before the feeder topped it up: the server read faster than the
    // feeder wrote (its clock ran ahead or the feeder was held up), and it read silence.
    std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    // Ends the feeding thread and closes the pipe.
    void stop();

private:
    struct Write {
        std::uint32_t first;  // counter of the write's first frame
        std::int64_t leavesNs;
    };
    void run();

    int fd_ = -1;
    std::uint32_t rate_;
    std::uint32_t first_;
    std::uint32_t cushionBytes_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> underruns_{0};
    std::vector<Write> writes_;          // preallocated; the feeding thread fills it in order
    std::atomic<std::size_t> count_{0};  // writes published
    std::thread thread_;
};

// Records the counter (16-bit stereo at `rate`, in fragments of `fragmentMs`) from a PulseAudio
// source (PULSE_SERVER) on a thread of its own, as a reference client beside the program under
// test: it keeps no audio, only where the counter did not go on by one (zeros included), so a
// test can tell what the server itself lost or changed from what its client lost.
class PulseCounterRecorder {
public:
    struct Break {
        std::uint32_t before;  // the last value other than zero before the break
        std::uint32_t after;   // the value after it
    };
    PulseCounterRecorder(const std::string& sourceName, std::uint32_t rate, std::uint32_t fragmentMs);
    ~PulseCounterRecorder();
    PulseCounterRecorder(const PulseCounterRecorder&) = delete;
    PulseCounterRecorder& operator=(const PulseCounterRecorder&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Ends the recording thread; then breaks() and frames() are final.
    void stop();
    // The breaks after the first counter value other than zero (the silence before it is the
    // stream's start). After stop() only.
    const std::vector<Break>& breaks() const { return breaks_; }
    std::uint64_t frames() const { return frames_; }

private:
    void run(pa_simple* s);

    bool ok_ = false;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::vector<Break> breaks_;
    std::uint64_t frames_ = 0;
    std::thread thread_;
};

// A JACK client with two output ports playing the counter on both: left on port "out_1", right
// on "out_2". Each cycle's first frame plays at the cycle's frame time (taken to
// CLOCK_MONOTONIC through jack_get_time), kept in a table sized for `maxSeconds` of cycles.
class JackCounterPlayer {
public:
    JackCounterPlayer(const std::string& serverName, std::uint32_t firstValue, std::uint32_t maxSeconds = 120);
    ~JackCounterPlayer();
    JackCounterPlayer(const JackCounterPlayer&) = delete;
    JackCounterPlayer& operator=(const JackCounterPlayer&) = delete;

    bool ok() const { return client_ != nullptr; }
    std::uint32_t rate() const { return rate_; }
    // Connects out_1 to `port0` and out_2 to `port1` (full port names); true when both worked.
    bool connectTo(const std::string& port0, const std::string& port1);
    // When the frame carrying `counter` was played; 0 for a counter not yet played or beyond the
    // table. Any thread.
    std::int64_t playedAtNs(std::uint32_t counter) const;
    // Deactivates and closes the client.
    void stop();

private:
    struct Cycle {
        std::uint32_t first;  // counter of the cycle's first frame
        std::uint32_t frames;
        std::int64_t startNs;
    };
    static int onProcess(std::uint32_t frames, void* self);

    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {nullptr, nullptr};
    std::uint32_t rate_ = 0;
    std::uint32_t next_;
    std::vector<Cycle> cycles_;          // preallocated; the process callback fills it in order
    std::atomic<std::size_t> count_{0};  // cycles published
};

}  // namespace qv::testing
