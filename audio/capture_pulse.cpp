#include "capture_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

namespace qv::audio {

namespace {

// Holds the mainloop lock for a scope; libpulse objects may only be touched under it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(l_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* l_;
};

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

struct SourceQuery {
    pa_threaded_mainloop* loop;
    std::vector<PulseSourceInfo>* out;
};

void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* q = static_cast<SourceQuery*>(u);
    if (eol == 0 && i != nullptr) {
        PulseSourceInfo s;
        s.index = i->index;
        s.name = text(i->name);
        s.description = text(i->description);
        if (i->monitor_of_sink != PA_INVALID_INDEX)
            s.monitorOfSink = i->monitor_of_sink_name != nullptr ? i->monitor_of_sink_name : "?";
        s.rate = i->sample_spec.rate;
        s.channels = i->sample_spec.channels;
        q->out->push_back(std::move(s));
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

struct SinkQuery {
    pa_threaded_mainloop* loop;
    std::vector<PulseSinkInfo>* out;
};

void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* u) {
    auto* q = static_cast<SinkQuery*>(u);
    if (eol == 0 && i != nullptr) {
        PulseSinkInfo s;
        s.index = i->index;
        s.name = text(i->name);
        s.description = text(i->description);
        s.monitorSource = text(i->monitor_source_name);
        q->out->push_back(std::move(s));
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
    pa_threaded_mainloop* loop;
    PulseServerInfo* out;
};

void onServerInfo(pa_context*, const pa_server_info* i, void* u) {
    auto* q = static_cast<ServerQuery*>(u);
    if (i != nullptr) {
        q->out->defaultSink = text(i->default_sink_name);
        q->out->defaultSource = text(i->default_source_name);
        q->out->serverName = text(i->server_name);
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

struct SpecQuery {
    pa_threaded_mainloop* loop;
    bool found = false;
    pa_sample_spec sampleFormat{};
    pa_channel_map map{};
};

void onSourceSpec(pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* q = static_cast<SpecQuery*>(u);
    if (eol == 0 && i != nullptr) {
        q->found = true;
        q->sampleFormat = i->sample_spec;
        q->map = i->channel_map;
    }
    pa_threaded_mainloop_signal(q->loop, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void PulseMainloopFree::operator()(pa_threaded_mainloop* l) const {
    pa_threaded_mainloop_stop(l);
    pa_threaded_mainloop_free(l);
}

void PulseContextRelease::operator()(pa_context* c) const {
    LoopLock lock(loop);
    // Disconnecting fires the state callback with TERMINATED; nobody must see that.
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
}

void PulseStreamRelease::operator()(pa_stream* s) const {
    LoopLock lock(loop);
    // Once the callbacks are cleared under the lock, none is running and none can start.
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
}

// ---------------------------------------------------------------------------------------------

PulseConnection::PulseConnection() = default;

PulseConnection::~PulseConnection() {
    // The context is released while its mainloop still runs (it needs the loop's lock); the loop
    // is stopped and freed after it.
    ctx_.reset();
    loop_.reset();
}

void PulseConnection::onContextState(pa_context* c, void* self) {
    auto* me = static_cast<PulseConnection*>(self);
    const pa_context_state_t st = pa_context_get_state(c);
    me->ready_.store(st == PA_CONTEXT_READY, std::memory_order_release);
    pa_threaded_mainloop_signal(me->loop_.get(), 0);
}

CaptureStatus PulseConnection::connect(const char* clientName) {
    if (loop_.get()) return CaptureStatus::fail(kCaptureIllegalParam, "already connected");
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return CaptureStatus::fail(kCaptureNoDriver, "cannot create the PulseAudio mainloop");
    if (pa_threaded_mainloop_start(loop_.get()) < 0)
        return CaptureStatus::fail(kCaptureNoDriver, "cannot start the PulseAudio mainloop");

    LoopLock lock(loop_.get());
    ctx_ = PulseContextPtr(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), clientName),
                           PulseContextRelease{loop_.get()});
    if (!ctx_) return CaptureStatus::fail(kCaptureNoDriver, "cannot create a PulseAudio context");
    pa_context_set_state_callback(ctx_.get(), &PulseConnection::onContextState, this);
    if (pa_context_connect(ctx_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return CaptureStatus::fail(kCaptureNoDriver, pa_strerror(pa_context_errno(ctx_.get())));
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(ctx_.get());
        if (st == PA_CONTEXT_READY) return CaptureStatus::ok();
        if (!PA_CONTEXT_IS_GOOD(st))
            return CaptureStatus::fail(kCaptureNoDriver, pa_strerror(pa_context_errno(ctx_.get())));
        pa_threaded_mainloop_wait(loop_.get());
    }
}

// Called with the lock held. The operation ends (done or cancelled) when the context dies,
// and the context's state callback signals, so this never waits forever.
bool PulseConnection::waitOperation(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()))) {
            pa_operation_cancel(op);
            break;
        }
        pa_threaded_mainloop_wait(loop_.get());
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

std::vector<PulseSourceInfo> PulseConnection::sources() {
    std::vector<PulseSourceInfo> out;
    if (!connected()) return out;
    LoopLock lock(loop_.get());
    SourceQuery q{loop_.get(), &out};
    if (!waitOperation(pa_context_get_source_info_list(ctx_.get(), onSourceInfo, &q))) out.clear();
    return out;
}

std::vector<PulseSinkInfo> PulseConnection::sinks() {
    std::vector<PulseSinkInfo> out;
    if (!connected()) return out;
    LoopLock lock(loop_.get());
    SinkQuery q{loop_.get(), &out};
    if (!waitOperation(pa_context_get_sink_info_list(ctx_.get(), onSinkInfo, &q))) out.clear();
    return out;
}

PulseServerInfo PulseConnection::serverInfo() {
    PulseServerInfo out;
    if (!connected()) return out;
    LoopLock lock(loop_.get());
    ServerQuery q{loop_.get(), &out};
    if (!waitOperation(pa_context_get_server_info(ctx_.get(), onServerInfo, &q))) out = {};
    return out;
}

// ---------------------------------------------------------------------------------------------

PulseCapture::~PulseCapture() { close(); }

void PulseCapture::onStreamState(pa_stream* s, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st)) me->running_.store(false, std::memory_order_release);
    pa_threaded_mainloop_signal(me->conn_->mainloop(), 0);
}

// Mainloop thread, lock held by libpulse. A hole (data lost by the server) becomes silence of
// the same length. Each fragment's stamp comes from the stream's latency, read before the
// fragment is dropped, so it refers to its first frame: now minus the latency, plus it when the
// latency is negative (a monitor delivers a frame before its sink plays it). The latency is
// used only once a timing update asked for at the first fragment has come: the one from before
// the source delivered was measured 20-55 ms off, so the first fragments (~50 ms) have no stamp
// of their own (0; a gathered block takes the line once it has one).
void PulseCapture::onRead(pa_stream* s, std::size_t, void* self) {
    auto* me = static_cast<PulseCapture*>(self);
    const std::uint32_t frameBytes = me->format_.bytesPerFrame();
    for (;;) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
        std::int64_t raw = 0;
        pa_usec_t latency = 0;
        int negative = 0;
        if (me->position_ == 0) {
            // The first fragment runs on the mainloop thread, which serves this capture alone.
            me->realtime_.store(raiseToCaptureRealtime(), std::memory_order_relaxed);
            // The timing the stream has so far is from before the source delivered: ask anew.
            if (pa_operation* op = pa_stream_update_timing_info(s, &PulseCapture::onTimingFresh, me))
                pa_operation_unref(op);
        }
        if (me->timingFresh_ && pa_stream_get_latency(s, &latency, &negative) == 0) {
            const auto latencyNs = static_cast<std::int64_t>(latency) * 1000;
            raw = monotonicNowNs() + (negative != 0 ? latencyNs : -latencyNs);
        }
        const auto frames = static_cast<std::uint32_t>(n / frameBytes);
        me->deliver(data, n, me->stamps_.stamp(me->position_, raw, frames));
        me->position_ += frames;
        pa_stream_drop(s);
    }
}

void PulseCapture::onTimingFresh(pa_stream*, int success, void* self) {
    if (success != 0) static_cast<PulseCapture*>(self)->timingFresh_ = true;
}

void PulseCapture::deliver(const void* data, std::size_t bytes, std::int64_t stampNs) {
    const std::uint32_t frameBytes = format_.bytesPerFrame();
    std::size_t done = 0;
    while (done < bytes) {
        const std::int64_t at = stampNs != 0 ? stampNs + stamps_.span(static_cast<std::int64_t>(done / frameBytes)) : 0;
        if (gather_.empty()) {
            if (data != nullptr) {
                cb_(data, static_cast<std::uint32_t>(bytes), at);
                delivered_.fetch_add(bytes, std::memory_order_relaxed);
                return;
            }
            const std::size_t chunk = std::min(bytes - done, zeros_.size());
            cb_(zeros_.data(), static_cast<std::uint32_t>(chunk), at);
            delivered_.fetch_add(chunk, std::memory_order_relaxed);
            done += chunk;
            continue;
        }
        if (gathered_ == 0) {
            gatherStampNs_ = at;
            gatherPos_ = position_ + done / frameBytes;
        }
        const std::size_t chunk = std::min(bytes - done, gather_.size() - gathered_);
        if (data != nullptr)
            std::memcpy(gather_.data() + gathered_, static_cast<const std::uint8_t*>(data) + done, chunk);
        else
            std::memset(gather_.data() + gathered_, 0, chunk);
        gathered_ += chunk;
        done += chunk;
        if (gathered_ == gather_.size()) {
            // A block begun before the first reading is stamped from the line as it is now.
            if (gatherStampNs_ == 0) gatherStampNs_ = stamps_.lineAt(gatherPos_);
            cb_(gather_.data(), static_cast<std::uint32_t>(gathered_), gatherStampNs_);
            delivered_.fetch_add(gathered_, std::memory_order_relaxed);
            gathered_ = 0;
        }
    }
}

CaptureStatus PulseCapture::open(const std::string& source, bool smallFragments, CaptureCallback cb, bool startNow) {
    close();
    conn_ = std::make_unique<PulseConnection>();
    if (CaptureStatus st = conn_->connect("Quorvel capture"); !st) {
        conn_.reset();
        return st;
    }
    const bool pipeWire = conn_->serverInfo().serverName.find("PipeWire") != std::string::npos;
    pa_threaded_mainloop* loop = conn_->mainloop();
    pa_context* ctx = conn_->context();
    LoopLock lock(loop);

    SpecQuery q{loop};
    pa_operation* op = pa_context_get_source_info_by_name(ctx, source.c_str(), onSourceSpec, &q);
    if (op == nullptr) return CaptureStatus::fail(kCaptureWrongDevice, pa_strerror(pa_context_errno(ctx)));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)))
        pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    if (!q.found) return CaptureStatus::fail(kCaptureWrongDevice, "no such source: " + source);

    pa_sample_spec sampleFormat{};
    sampleFormat.format = PA_SAMPLE_FLOAT32LE;
    sampleFormat.rate = q.sampleFormat.rate;
    sampleFormat.channels = q.sampleFormat.channels;
    if (!pa_sample_spec_valid(&sampleFormat))
        return CaptureStatus::fail(kCaptureFormat, "source reports an invalid sample format");
    format_ = {SampleKind::Float32, sampleFormat.rate, sampleFormat.channels};

    // A monitor stream with large fragments reports its latency short by about the fragment
    // less 10 ms (the server holds the sink's rewindable audio back from it): 10 ms fragments
    // keep the stamps right, and blocks of 100 ms are gathered here instead. PipeWire has no
    // such fault, and a small request there sets the quantum of its whole graph.
    const std::uint32_t fragMs = pipeWire && !smallFragments ? kPipeWireFragmentMs : kPulseFragmentMs;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragMs * PA_USEC_PER_MSEC, &sampleFormat));

    zeros_.assign(static_cast<std::size_t>(format_.bytesPerFrame()) * 1024, 0);
    gather_.assign(smallFragments ? 0 : static_cast<std::size_t>(format_.bytesPerFrame()) * (format_.rate / 10), 0);
    gathered_ = 0;
    stamps_.reset(format_.rate);
    position_ = 0;
    timingFresh_ = false;
    cb_ = cb;
    delivered_.store(0, std::memory_order_relaxed);

    const pa_channel_map* map = pa_channel_map_valid(&q.map) ? &q.map : nullptr;
    stream_ = PulseStreamPtr(pa_stream_new(ctx, "capture", &sampleFormat, map), PulseStreamRelease{loop});
    if (!stream_) return CaptureStatus::fail(kCaptureFormat, pa_strerror(pa_context_errno(ctx)));
    pa_stream_set_state_callback(stream_.get(), &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(stream_.get(), &PulseCapture::onRead, this);
    running_.store(true, std::memory_order_release);
    // DONT_MOVE: when the source goes away the stream must end, not silently follow the server
    // to another source.
    // The timing flags keep the latency current without a query per fragment.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | (startNow ? 0 : PA_STREAM_START_CORKED));
    if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, flags) < 0) {
        running_.store(false, std::memory_order_release);
        return CaptureStatus::fail(kCaptureWrongDevice, pa_strerror(pa_context_errno(ctx)));
    }
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(stream_.get());
        if (st == PA_STREAM_READY) return CaptureStatus::ok();
        if (!PA_STREAM_IS_GOOD(st)) {
            running_.store(false, std::memory_order_release);
            const int err = pa_context_errno(ctx);
            return CaptureStatus::fail(err == PA_ERR_BUSY ? kCaptureBusy : kCaptureWrongDevice, pa_strerror(err));
        }
        pa_threaded_mainloop_wait(loop);
    }
}

CaptureStatus PulseCapture::start() {
    if (conn_ == nullptr || !stream_) return CaptureStatus::fail(kCaptureWrongDevice, "no stream");
    LoopLock lock(conn_->mainloop());
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
        return CaptureStatus::fail(kCaptureWrongDevice, "the stream has ended");
    pa_operation* op = pa_stream_cork(stream_.get(), 0, nullptr, nullptr);
    if (op == nullptr) return CaptureStatus::fail(kCaptureWrongDevice, pa_strerror(pa_context_errno(conn_->context())));
    pa_operation_unref(op);
    return CaptureStatus::ok();
}

void PulseCapture::close() {
    running_.store(false, std::memory_order_release);
    // The stream is released under the lock of the connection's mainloop, so it goes first.
    stream_.reset();
    conn_.reset();
}

}  // namespace qv::audio
