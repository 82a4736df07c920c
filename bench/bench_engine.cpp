// Pushes an hour (by default) of 48 kHz stereo float audio through the recording chain as the
// capture callback drives it: push stream -> mixer (limit, down-mix) -> peak-meter DSP -> encoder
// queue -> a real encoder process, in 10 ms blocks, as fast as the encoder takes it. Prints the
// CPU seconds this process spent per audio hour (the encoder child is not counted) and the speed
// as a multiple of real time, once with the mixer at 48000 Hz and once resampling to 44100 Hz.
//
// Usage: qv_bench_engine [minutes=60] [flac|lame] [48000|44100 (only this mixer rate)]

#include <emmintrin.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"

using namespace qv::audio;

namespace {

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Peaks {
    float left = 0, right = 0;
    uint64_t bytes = 0;
};

// The recorder's level meter: signed peaks per channel, byte count (four samples at a time,
// as a real-time meter would be written).
void levelDsp(Handle, Handle, float* buf, uint32_t bytes, void* user) {
    auto* p = static_cast<Peaks*>(user);
    const uint32_t n = bytes / 4;
    __m128 m = _mm_setzero_ps();
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) m = _mm_max_ps(m, _mm_loadu_ps(buf + i));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, m);
    float l = std::max(lanes[0], lanes[2]), r = std::max(lanes[1], lanes[3]);
    for (; i + 1 < n; i += 2) {
        l = std::max(l, buf[i]);
        r = std::max(r, buf[i + 1]);
    }
    p->left = l;
    p->right = r;
    p->bytes += bytes;
}

std::vector<std::string> encoderArgs(const std::string& which, int rate) {
    if (which == "lame") {
        char khz[32];
        std::snprintf(khz, sizeof khz, "%g", rate / 1000.0);
        return {"lame",     "--quiet",         "-r", "-s",  khz, "--bitwidth", "16",
                "--signed", "--little-endian", "-b", "128", "-", "-"};
    }
    return {"flac",
            "-s",
            "-0",
            "-c",
            "--channels=2",
            "--bps=16",
            "--sample-rate=" + std::to_string(rate),
            "--force-raw-format",
            "--sign=signed",
            "--endian=little",
            "-"};
}

void run(int mixRate, int minutes, const std::string& which) {
    constexpr int kInRate = 48000;
    constexpr size_t kBlock = kInRate / 100;  // 10 ms, as a capture callback delivers it
    // One second of signal, pushed again and again: generating audio is not the chain's cost.
    std::vector<float> second(kInRate * 2);
    for (int i = 0; i < kInRate; ++i) {
        second[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * i / kInRate));
        second[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000.0 * i / kInRate));
    }

    const Handle src = streamCreatePush(kInRate, 2, kSampleFloat | kStreamDecode);
    const Handle mixer = mixerCreate(mixRate, 2, kSampleFloat | kStreamDecode);
    Peaks peaks;
    if (!src || !mixer || !mixerAddChannel(mixer, src, kMixerChanDownmix | kMixerChanLimit) ||
        !channelSetDsp(mixer, levelDsp, &peaks, -1000)) {
        std::fprintf(stderr, "chain setup failed: %d\n", errorGetCode());
        std::exit(1);
    }
    const Handle enc = encodeStart(mixer, encoderArgs(which, mixRate), 0);
    if (!enc) {
        std::fprintf(stderr, "encoder start failed: %d (%s)\n", errorGetCode(), errorText(errorGetCode()));
        std::exit(1);
    }
    std::vector<float> pullBuf(kBlock * 4);

    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    double waitSec = 0;
    const size_t blocks = static_cast<size_t>(minutes) * 60 * 100;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t off = (b % 100) * kBlock * 2;
        streamPutData(src, second.data() + off, kBlock * 8);
        // What the recorder's capture feed does: pull 5 % more than is queued; the limit flag drains the source.
        const int64_t q = streamPutData(src, nullptr, 0);
        const int64_t n = seconds2Bytes(mixer, bytes2Seconds(src, q) * 1.05);
        channelGetData(mixer, pullBuf.data(), static_cast<uint32_t>(n));
        // The bench paces itself on the encoder; the engine itself never waits.
        if ((b & 63) == 0 && encodeGetQueued(enc) > (16 << 20)) {
            const auto w0 = std::chrono::steady_clock::now();
            while (encodeGetQueued(enc) > (4 << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            waitSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        }
    }
    encodeStop(enc, true);
    encodeWait(enc, 600000);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double audioHours = minutes / 60.0;
    std::printf(
        "mixer %5d Hz, encoder %s: %.3f CPU-s per audio hour (engine process), %.1fx real time "
        "(%.1f s wall, %.1f s of it waiting for the encoder), dropped %lld bytes, mixer bytes %llu\n",
        mixRate, which.c_str(), cpu / audioHours, minutes * 60.0 / wall, wall, waitSec,
        static_cast<long long>(encodeGetDropped(enc) > 0 ? encodeGetDropped(enc) : 0),
        static_cast<unsigned long long>(peaks.bytes));
    std::fflush(stdout);
    streamFree(src);
    streamFree(mixer);
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::string which = argc > 2 ? argv[2] : "flac";
    setLogSink([](const std::string& s) { std::fprintf(stderr, "engine: %s\n", s.c_str()); });
    const std::string only = argc > 3 ? argv[3] : "";
    if (only.empty() || only == "48000") run(48000, minutes, which);
    if (only.empty() || only == "44100") run(44100, minutes, which);
    return 0;
}
