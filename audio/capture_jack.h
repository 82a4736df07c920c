#pragma once
// JACK capture: a client on a named server that records one physical capture port, or two
// joined ports delivered interleaved as stereo, at the server's rate.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "capture_common.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace qv::audio {

// The server a client reaches without naming one: JACK_DEFAULT_SERVER, else "default".
std::string defaultJackServerName();

// Names of the servers that can be reached now: the default server first when it runs, then
// any other server this user runs. Main thread; blocks while each server is probed.
std::vector<std::string> listJackServers();

// Full names of the server's physical capture ports ("system:capture_1", ...), in the server's
// order; empty when the server cannot be reached. Main thread; blocks briefly.
std::vector<std::string> listJackCapturePorts(const std::string& server);

// Sample rate of a running server, 0 when it cannot be reached. Main thread; blocks briefly.
std::uint32_t jackServerRate(const std::string& server);

class JackCapture {
public:
    JackCapture() = default;
    ~JackCapture();
    JackCapture(const JackCapture&) = delete;
    JackCapture& operator=(const JackCapture&) = delete;

    // Control thread; blocks while the client connects. Records physical capture port `port0`;
    // when `port1` is another valid port the two are joined into one interleaved stereo
    // stream, otherwise the capture stays mono (as a refused join does). A `port0` that does
    // not exist gives kCaptureIllegalParam, an unreachable server kCaptureNoDriver. Each
    // cycle's block is stamped with the cycle's frame time (when JACK began the cycle).
    CaptureStatus open(const std::string& server, int port0, int port1, CaptureCallback cb);

    // Control thread; deactivates and closes the client. After it returns no callback runs.
    void close();

    // Any thread: false after close or once the server shut down.
    bool running() const { return running_.load(std::memory_order_acquire); }
    const CaptureFormat& format() const { return format_; }
    std::uint64_t deliveredBytes() const { return delivered_.load(std::memory_order_relaxed); }

private:
    // Deactivates the client (its process callback has returned and will not run again), then
    // closes it; closing unregisters its ports.
    struct ClientClose {
        void operator()(jack_client_t* c) const;
    };

    static int onProcess(std::uint32_t frames, void* self);
    static void onShutdown(void* self);

    std::unique_ptr<jack_client_t, ClientClose> client_;
    jack_port_t* ports_[2] = {nullptr, nullptr};  // belong to client_, valid while it is open
    // client_ for the process callback: unique_ptr::reset clears its pointer before the deleter
    // deactivates the client, while a cycle may still run.
    jack_client_t* processClient_ = nullptr;
    CaptureCallback cb_;
    CaptureFormat format_;
    std::vector<float> interleaved_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace qv::audio
