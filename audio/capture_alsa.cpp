#include "capture_alsa.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <memory>

namespace qv::audio {

namespace {

struct HintsDeleter {
    void operator()(void** h) const { snd_device_name_free_hint(h); }
};

struct CStrDeleter {
    void operator()(char* s) const { std::free(s); }
};
using CStr = std::unique_ptr<char, CStrDeleter>;

std::string firstLine(const char* s) {
    if (s == nullptr) return {};
    std::string t(s);
    const auto nl = t.find('\n');
    return nl == std::string::npos ? t : t.substr(0, nl);
}

int codeOf(int err) {
    switch (-err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return kCaptureWrongDevice;
        case EBUSY:
            return kCaptureBusy;
        case EINVAL:
            return kCaptureFormat;
        default:
            return kCaptureNoDriver;
    }
}

constexpr unsigned kChannels = 2;
constexpr snd_pcm_uframes_t kReadFrames = 1024;

}  // namespace

std::vector<AlsaDeviceInfo> listAlsaCaptureDevices() {
    std::vector<AlsaDeviceInfo> out;
    void** raw = nullptr;
    if (snd_device_name_hint(-1, "pcm", &raw) == 0 && raw != nullptr) {
        std::unique_ptr<void*, HintsDeleter> hints(raw);
        for (void** h = raw; *h != nullptr; ++h) {
            CStr name(snd_device_name_get_hint(*h, "NAME"));
            CStr desc(snd_device_name_get_hint(*h, "DESC"));
            CStr ioid(snd_device_name_get_hint(*h, "IOID"));
            if (!name) continue;
            // No IOID means the PCM works both ways.
            if (ioid && std::string(ioid.get()) != "Input") continue;
            AlsaDeviceInfo d{name.get(), firstLine(desc.get())};
            if (d.name == "default")
                out.insert(out.begin(), std::move(d));
            else
                out.push_back(std::move(d));
        }
    }
    if (out.empty() || out.front().name != "default") out.insert(out.begin(), AlsaDeviceInfo{"default", "Default"});
    return out;
}

AlsaCapture::~AlsaCapture() { close(); }

CaptureStatus AlsaCapture::open(const std::string& pcm, std::uint32_t rate, CaptureCallback cb) {
    close();
    if (rate == 0) return CaptureStatus::fail(kCaptureIllegalParam, "sample rate 0");
    // Non-blocking so the thread can wait with a timeout and notice a stop request even when
    // the device delivers nothing.
    snd_pcm_t* raw = nullptr;
    int err = snd_pcm_open(&raw, pcm.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return CaptureStatus::fail(codeOf(err), snd_strerror(err));
    // Owned from here on: a failure below closes the PCM on the way out.
    std::unique_ptr<snd_pcm_t, PcmClose> handle(raw);
    err = snd_pcm_set_params(handle.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels, rate, 1,
                             100000);
    if (err < 0) return CaptureStatus::fail(kCaptureFormat, snd_strerror(err));
    format_ = {SampleKind::S16, rate, kChannels};
    buffer_.assign(kReadFrames * kChannels, 0);
    cb_ = cb;
    stamps_.reset(rate);
    delivered_.store(0, std::memory_order_relaxed);
    err = snd_pcm_start(handle.get());
    if (err < 0) return CaptureStatus::fail(codeOf(err), snd_strerror(err));
    pcm_ = std::move(handle);
    stop_.store(false, std::memory_order_relaxed);
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
    return CaptureStatus::ok();
}

// The stamp of a read: the PCM's delay right after it is how many frames were captured after
// the last frame read (the device's own latency included), so the first frame read was captured
// delay + n frames before now.
void AlsaCapture::run() {
    realtime_.store(raiseToCaptureRealtime(), std::memory_order_relaxed);
    std::uint64_t position = 0;
    while (!stop_.load(std::memory_order_acquire)) {
        const int ready = snd_pcm_wait(pcm_.get(), 100);
        if (ready == 0) continue;  // timeout: look at the stop flag again
        snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buffer_.data(), kReadFrames);
        if (n == -EAGAIN) continue;
        if (n < 0 || ready < 0) {
            // Overruns (EPIPE) and suspends recover; anything else ends the capture.
            const int e = n < 0 ? static_cast<int>(n) : ready;
            if (snd_pcm_recover(pcm_.get(), e, 1) < 0) break;
            continue;
        }
        snd_pcm_sframes_t delay = 0;
        std::int64_t raw = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) == 0 && delay >= 0)
            raw = monotonicNowNs() - stamps_.span(static_cast<std::int64_t>(delay + n));
        const auto frames = static_cast<std::uint32_t>(n);
        const std::int64_t stamp = stamps_.stamp(position, raw, frames);
        position += frames;
        const auto bytes = frames * format_.bytesPerFrame();
        cb_(buffer_.data(), bytes, stamp);
        delivered_.fetch_add(bytes, std::memory_order_relaxed);
    }
    running_.store(false, std::memory_order_release);
}

void AlsaCapture::close() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    running_.store(false, std::memory_order_release);
    pcm_.reset();
}

void AlsaCapture::PcmClose::operator()(snd_pcm_t* pcm) const {
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
}

}  // namespace qv::audio
