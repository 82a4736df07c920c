#pragma once
// PulseAudio capture: a threaded-mainloop connection, source/sink enumeration and a record
// stream that hands each fragment to a CaptureCallback on the mainloop thread.
//
// The server is taken from the environment (PULSE_SERVER) or libpulse's usual defaults. Every
// call below except the callback itself runs on the caller's thread and blocks until the
// server has answered (or the connection has failed); none may be called from the callback.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "capture_clock.h"
#include "capture_common.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace qv::audio {

// Owners of the libpulse objects. A context or stream is released under the lock of the mainloop
// that runs it, so each keeps that mainloop; the mainloop must outlive them.
struct PulseMainloopFree {
    void operator()(pa_threaded_mainloop* l) const;  // stops its thread, then frees it
};
struct PulseContextRelease {
    pa_threaded_mainloop* loop = nullptr;
    void operator()(pa_context* c) const;  // silenced, disconnected and unreffed under the lock
};
struct PulseStreamRelease {
    pa_threaded_mainloop* loop = nullptr;
    void operator()(pa_stream* s) const;  // silenced, disconnected and unreffed under the lock
};
using PulseMainloopPtr = std::unique_ptr<pa_threaded_mainloop, PulseMainloopFree>;
using PulseContextPtr = std::unique_ptr<pa_context, PulseContextRelease>;
using PulseStreamPtr = std::unique_ptr<pa_stream, PulseStreamRelease>;

struct PulseSourceInfo {
    std::uint32_t index = 0;
    std::string name;           // identity (e.g. "rec_sink.monitor")
    std::string description;    // display name
    std::string monitorOfSink;  // empty unless this is a sink's loop-back (monitor) source
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    bool isMonitor() const { return !monitorOfSink.empty(); }
};

struct PulseSinkInfo {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorSource;
};

struct PulseServerInfo {
    std::string defaultSink;
    std::string defaultSource;
    std::string serverName;  // "pulseaudio", or "PulseAudio (on PipeWire x.y.z)" for pipewire-pulse
};

// Fragment sizes the capture asks the server for, in ms. PulseAudio: 10 ms (a sink's monitor times
// larger ones wrongly). PipeWire runs its whole graph at the quantum the smallest request asks
// for: 10 ms would take it to 256 frames at 48 kHz, and under load the graph then misses cycles
// (a quantum of the source lost, the next a quantum early, a quantum of silence after it); 25 ms
// keeps a desktop's default quantum (1024 frames) and its timing is as right.
inline constexpr std::uint32_t kPulseFragmentMs = 10;
inline constexpr std::uint32_t kPipeWireFragmentMs = 25;

// One connection to the server with its own mainloop thread. Move-free: owned by one object.
class PulseConnection {
public:
    PulseConnection();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Any thread (not the mainloop's); blocks until the context is ready or has failed.
    CaptureStatus connect(const char* clientName);
    bool connected() const { return ready_.load(std::memory_order_acquire); }

    // Blocking queries; empty results when not connected or the server went away.
    std::vector<PulseSourceInfo> sources();
    std::vector<PulseSinkInfo> sinks();
    PulseServerInfo serverInfo();

    pa_threaded_mainloop* mainloop() const { return loop_.get(); }
    pa_context* context() const { return ctx_.get(); }

private:
    static void onContextState(pa_context* c, void* self);
    bool waitOperation(pa_operation* op);

    PulseMainloopPtr loop_;
    PulseContextPtr ctx_;
    std::atomic<bool> ready_{false};
};

// Records one source as float32 at the source's own rate and channel count.
class PulseCapture {
public:
    PulseCapture() = default;
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    // Main/control thread; blocks until the stream runs or has failed. The server sends ~10 ms
    // fragments (a sink's monitor times larger ones wrongly, see README.md), PipeWire ~25 ms
    // unless `smallFragments` (see kPipeWireFragmentMs); with `smallFragments` each is handed on
    // as it comes, without it they are gathered into blocks of ~100 ms. Every block is stamped with its first frame's
    // capture time from the stream's timing (a monitor: when the sink plays it). Delivery starts at once unless
    // `startNow` is false; then it starts with start(). The source must be known to the server:
    // an unknown name gives kCaptureWrongDevice.
    CaptureStatus open(const std::string& source, bool smallFragments, CaptureCallback cb, bool startNow = true);

    // Control thread; starts delivery of a stream opened with startNow = false. Does not wait
    // for the server. kCaptureWrongDevice when the stream is gone.
    CaptureStatus start();

    // Control thread; after it returns no callback is running or will run. Never blocks long.
    void close();

    // Any thread. False once the stream failed (source removed, server gone) or was closed.
    bool running() const { return running_.load(std::memory_order_acquire); }
    const CaptureFormat& format() const { return format_; }
    // Total bytes handed to the callback (any thread, relaxed).
    std::uint64_t deliveredBytes() const { return delivered_.load(std::memory_order_relaxed); }
    // Whether the capture thread got real-time priority at the first fragment (any thread).
    bool realtime() const { return realtime_.load(std::memory_order_relaxed); }

private:
    static void onStreamState(pa_stream* s, void* self);
    static void onRead(pa_stream* s, std::size_t bytes, void* self);
    static void onTimingFresh(pa_stream* s, int success, void* self);
    // Mainloop thread: hands on one fragment (data null: a hole of that many bytes of silence).
    void deliver(const void* data, std::size_t bytes, std::int64_t stampNs);

    std::unique_ptr<PulseConnection> conn_;
    PulseStreamPtr stream_;  // runs on conn_'s mainloop
    CaptureCallback cb_;
    CaptureFormat format_;
    std::vector<std::uint8_t> zeros_;   // delivered for holes in the record buffer
    std::vector<std::uint8_t> gather_;  // ~100 ms block being filled; empty when not gathering
    std::size_t gathered_ = 0;
    std::int64_t gatherStampNs_ = 0;
    std::uint64_t gatherPos_ = 0;  // frame position of the block being gathered
    bool timingFresh_ = false;     // mainloop thread: the stream's latency can be trusted
    CaptureStampTrack stamps_;
    std::uint64_t position_ = 0;  // frames received, holes included
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<bool> realtime_{false};
};

}  // namespace qv::audio
