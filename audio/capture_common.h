#pragma once
// Types shared by the capture back-ends (PulseAudio, ALSA, JACK).
//
// A back-end delivers every captured block, interleaved, to a CaptureCallback on its own
// thread. The callback is a plain function pointer plus user pointer so that nothing on the
// real-time path allocates or type-erases; it must return quickly and never block.

#include <cstdint>
#include <string>

namespace qv::audio {

enum class SampleKind { S16, Float32 };

struct CaptureFormat {
    SampleKind kind = SampleKind::Float32;
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;

    std::uint32_t bytesPerFrame() const { return channels * (kind == SampleKind::S16 ? 2u : 4u); }
};

// Called on the back-end's capture thread with one block of interleaved samples in the
// format the back-end reported when it opened. `bytes` is always a whole number of frames.
// `stampNs` is when the block's first frame was captured, on CLOCK_MONOTONIC in nanoseconds, as
// the back-end's own timing tells it; 0 when the back-end cannot tell.
using CaptureFn = void (*)(void* user, const void* data, std::uint32_t bytes, std::int64_t stampNs);

struct CaptureCallback {
    CaptureFn fn = nullptr;
    void* user = nullptr;

    void operator()(const void* data, std::uint32_t bytes, std::int64_t stampNs) const {
        if (fn != nullptr) fn(user, data, bytes, stampNs);
    }
};

// Failure codes of the capture back-ends. They carry the numbers of the audio chain's error
// table so that callers can hand them on unchanged.
enum CaptureError : int {
    kCaptureOk = 0,
    kCaptureNoDriver = 3,  // server or library not reachable
    kCaptureFormat = 6,    // sample format refused
    kCaptureIllegalParam = 20,
    kCaptureWrongDevice = 23,  // no such device / port
    kCaptureTimeout = 40,
    kCaptureBusy = 46,
};

// Result of an open/start call: a code from CaptureError and the library's own wording.
struct CaptureStatus {
    int code = kCaptureOk;
    std::string detail;

    explicit operator bool() const { return code == kCaptureOk; }
    static CaptureStatus ok() { return {}; }
    static CaptureStatus fail(int c, std::string d) { return {c, std::move(d)}; }
};

// The real-time priority (SCHED_FIFO) a capture thread asks for: below the sound servers' own
// threads (PulseAudio's default is 5; JACK and PipeWire run higher), above every ordinary
// thread, so a busy machine does not make the capture late and its time stamps with it.
inline constexpr int kCaptureRealtimePriority = 4;

// Puts the calling thread at SCHED_FIFO kCaptureRealtimePriority when the process may (root,
// CAP_SYS_NICE, or RLIMIT_RTPRIO at least that high; the system service grants it); otherwise the
// thread stays as it was. True when granted. Real-time safe (one system call).
bool raiseToCaptureRealtime() noexcept;

}  // namespace qv::audio
