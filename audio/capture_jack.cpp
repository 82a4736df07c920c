#include "capture_jack.h"

#include <dirent.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "capture_clock.h"

namespace qv::audio {

namespace {

struct ClientCloser {
    void operator()(jack_client_t* c) const { jack_client_close(c); }
};
using ClientPtr = std::unique_ptr<jack_client_t, ClientCloser>;

struct PortsFree {
    void operator()(const char** p) const { jack_free(p); }
};
using PortList = std::unique_ptr<const char*, PortsFree>;

// Null when the server cannot be reached; never starts one.
jack_client_t* connectClient(const std::string& server, const char* name) {
    jack_status_t status{};
    const auto opts = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    return jack_client_open(name, opts, &status, server.c_str());
}

// A client that only asks the server something and is never activated.
ClientPtr openClient(const std::string& server, const char* name) { return ClientPtr(connectClient(server, name)); }

std::vector<std::string> physicalCapturePorts(jack_client_t* c) {
    std::vector<std::string> out;
    PortList ports(jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput));
    for (const char** p = ports.get(); p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// Room for this many frames per interleaving pass; longer periods are interleaved in pieces.
constexpr std::size_t kChunkFrames = 4096;

}  // namespace

std::string defaultJackServerName() {
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("default");
}

std::vector<std::string> listJackServers() {
    std::vector<std::string> candidates{defaultJackServerName()};
    // jackd2 keeps one folder per server, "<tmpdir>/jack-<uid>/<server>".
    const char* tmp = std::getenv("JACK_TMP_DIR");  // rarely set; jackd's default is /dev/shm
    const std::string base = std::string(tmp != nullptr ? tmp : "/dev/shm") + "/jack-" + std::to_string(getuid());
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && std::find(candidates.begin(), candidates.end(), n) == candidates.end())
                candidates.push_back(n);
        }
        closedir(d);
    }
    std::vector<std::string> out;
    for (const auto& name : candidates) {
        if (openClient(name, "Quorvel probe")) out.push_back(name);
    }
    return out;
}

std::vector<std::string> listJackCapturePorts(const std::string& server) {
    ClientPtr c = openClient(server, "Quorvel probe");
    if (!c) return {};
    return physicalCapturePorts(c.get());
}

std::uint32_t jackServerRate(const std::string& server) {
    ClientPtr c = openClient(server, "Quorvel probe");
    return c ? jack_get_sample_rate(c.get()) : 0;
}

JackCapture::~JackCapture() { close(); }

// JACK process thread: real-time, so only copying. The pair is interleaved through a buffer
// sized at open; a period longer than that is handed on in several blocks. The cycle's first
// frame is stamped with the cycle's frame time, taken from JACK's clock to CLOCK_MONOTONIC by
// the distance between the two clocks now, so whichever clock JACK runs on does not matter.
int JackCapture::onProcess(std::uint32_t frames, void* self) {
    auto* me = static_cast<JackCapture*>(self);
    jack_client_t* c = me->processClient_;
    const jack_time_t jackNow = jack_get_time();
    const std::int64_t monoNow = monotonicNowNs();
    const jack_time_t cycleUs = jack_frames_to_time(c, jack_last_frame_time(c));
    const std::int64_t stampNs =
        monoNow - (static_cast<std::int64_t>(jackNow) - static_cast<std::int64_t>(cycleUs)) * 1000;
    const auto* a = static_cast<const float*>(jack_port_get_buffer(me->ports_[0], frames));
    if (me->format_.channels == 1) {
        me->cb_(a, frames * 4u, stampNs);
    } else {
        const auto* b = static_cast<const float*>(jack_port_get_buffer(me->ports_[1], frames));
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t n = std::min<std::uint32_t>(frames - done, kChunkFrames);
            float* out = me->interleaved_.data();
            for (std::uint32_t i = 0; i < n; ++i) {
                out[2 * i] = a[done + i];
                out[2 * i + 1] = b[done + i];
            }
            me->cb_(out, n * 8u, stampNs + static_cast<std::int64_t>(done) * 1'000'000'000 / me->format_.rate);
            done += n;
        }
    }
    me->delivered_.fetch_add(static_cast<std::uint64_t>(frames) * me->format_.bytesPerFrame(),
                             std::memory_order_relaxed);
    return 0;
}

void JackCapture::onShutdown(void* self) {
    static_cast<JackCapture*>(self)->running_.store(false, std::memory_order_release);
}

CaptureStatus JackCapture::open(const std::string& server, int port0, int port1, CaptureCallback cb) {
    close();
    std::unique_ptr<jack_client_t, ClientClose> client(connectClient(server, "Quorvel"));
    if (!client) return CaptureStatus::fail(kCaptureNoDriver, "cannot connect to JACK server " + server);
    const std::vector<std::string> phys = physicalCapturePorts(client.get());
    const int count = static_cast<int>(phys.size());
    if (port0 < 0 || port0 >= count)
        return CaptureStatus::fail(kCaptureIllegalParam, "no capture port " + std::to_string(port0));
    const bool joined = port1 >= 0 && port1 < count && port1 != port0;

    format_ = {SampleKind::Float32, jack_get_sample_rate(client.get()), joined ? 2u : 1u};
    interleaved_.assign(kChunkFrames * 2, 0.0f);
    cb_ = cb;
    delivered_.store(0, std::memory_order_relaxed);

    jack_port_t* in1 = jack_port_register(client.get(), "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_port_t* in2 =
        joined ? jack_port_register(client.get(), "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0) : nullptr;
    if (in1 == nullptr || (joined && in2 == nullptr))
        return CaptureStatus::fail(kCaptureNoDriver, "cannot register JACK input ports");
    jack_set_process_callback(client.get(), &JackCapture::onProcess, this);
    jack_on_shutdown(client.get(), &JackCapture::onShutdown, this);
    // The process callback reads the ports from the moment of activation, and from then on
    // close() is what takes the client down.
    ports_[0] = in1;
    ports_[1] = in2;
    processClient_ = client.get();
    client_ = std::move(client);
    if (jack_activate(client_.get()) != 0) {
        close();
        return CaptureStatus::fail(kCaptureNoDriver, "cannot activate the JACK client");
    }
    running_.store(true, std::memory_order_release);

    int rc = jack_connect(client_.get(), phys[static_cast<std::size_t>(port0)].c_str(), jack_port_name(ports_[0]));
    if (rc == 0 && joined)
        rc = jack_connect(client_.get(), phys[static_cast<std::size_t>(port1)].c_str(), jack_port_name(ports_[1]));
    if (rc != 0) {
        close();
        return CaptureStatus::fail(kCaptureBusy, "cannot connect the JACK capture ports");
    }
    return CaptureStatus::ok();
}

void JackCapture::close() {
    running_.store(false, std::memory_order_release);
    client_.reset();
    processClient_ = nullptr;
    ports_[0] = ports_[1] = nullptr;
}

void JackCapture::ClientClose::operator()(jack_client_t* c) const {
    jack_deactivate(c);
    jack_client_close(c);
}

}  // namespace qv::audio
