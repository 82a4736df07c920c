#pragma once
// ALSA capture: PCM enumeration from the device hints and a 16-bit stereo capture on a thread
// of its own.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_clock.h"
#include "capture_common.h"

typedef struct _snd_pcm snd_pcm_t;

namespace qv::audio {

struct AlsaDeviceInfo {
    std::string name;         // PCM name to open (identity)
    std::string description;  // first line of the hint's description
};

// Main thread; may block briefly while ALSA reads its configuration. The "default" PCM is
// always the first entry (added when the hints lack it), so index 0 is the system default.
std::vector<AlsaDeviceInfo> listAlsaCaptureDevices();

class AlsaCapture {
public:
    AlsaCapture() = default;
    ~AlsaCapture();
    AlsaCapture(const AlsaCapture&) = delete;
    AlsaCapture& operator=(const AlsaCapture&) = delete;

    // Control thread; opens `pcm` for S16 interleaved stereo at `rate` (resampled by ALSA's
    // plug layer where needed) and starts the capture thread. Blocks while the PCM opens. Each
    // block is stamped from the PCM's delay after the read.
    CaptureStatus open(const std::string& pcm, std::uint32_t rate, CaptureCallback cb);

    // Control thread; joins the capture thread (at most one poll period, 100 ms) and closes
    // the PCM. After it returns no callback runs.
    void close();

    // Any thread: false after close or after an unrecoverable read error.
    bool running() const { return running_.load(std::memory_order_acquire); }
    const CaptureFormat& format() const { return format_; }
    std::uint64_t deliveredBytes() const { return delivered_.load(std::memory_order_relaxed); }
    // Whether the capture thread got real-time priority (any thread).
    bool realtime() const { return realtime_.load(std::memory_order_relaxed); }

private:
    // Stops the capture at once (drop) and closes the PCM.
    struct PcmClose {
        void operator()(snd_pcm_t* pcm) const;
    };

    void run();

    std::unique_ptr<snd_pcm_t, PcmClose> pcm_;
    std::thread thread_;
    CaptureCallback cb_;
    CaptureFormat format_;
    std::vector<std::int16_t> buffer_;
    CaptureStampTrack stamps_;  // capture thread only
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<bool> realtime_{false};
};

}  // namespace qv::audio
