// What the archive window and its player cost, and the prelisten delay.
//
// 1. Opening the archive window over a year of one-minute files (525 600 index entries): from
//    making the window to its first paint, and scrolling from the end to the top.
// 2. Playing an MP3 through the player's decoder: CPU seconds per hour of audio (the file is made
//    with ffmpeg; `minutes` of it, the figure scaled to an hour).
// 3. Prelisten delay, input to output: a private PulseAudio daemon with two null sinks; a thread
//    pulls a mixer at real-time pace (as a capture callback would) fed with a click every second,
//    the prelisten tap plays it on the second sink, whose monitor is recorded with capture stamps.
//    The delay is from the pull of a click to its stamp at the monitor; median and worst over
//    `seconds`.
//
// Usage: QT_QPA_PLATFORM=offscreen qv_bench_player [minutes=10] [seconds=60]

#include <QApplication>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/qv_archive.h"
#include "audio/capture_clock.h"
#include "audio/capture_pulse.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "audio/prelisten.h"
#include "settings/qv_settings.h"
#include "stream/file_channel.h"
#include "testsupport/qv_services.h"
#include "ui/frm_archive.h"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void archiveWindow() {
    constexpr int kRows = 525600;
    qv::archive::TArchive archive;
    archive.Items().reserve(kRows);
    TArchiveItem it;
    it.Length = 60;
    for (int i = 0; i < kRows; ++i) {
        it.DT = 45292.0 + i / 1440.0;
        it.Filename = QStringLiteral("/srv/rec/%1/%2.mp3").arg(i / 1440).arg(i);
        archive.Items().push_back(it);
    }
    const TLoggerSettings settings{TLoggerFolders{}};
    const auto t0 = Clock::now();
    auto* frm = new TArchiveFrm(archive, settings);
    frm->show();
    frm->Init();
    QApplication::processEvents();
    frm->lvHistory->viewport()->repaint();
    const double open = msSince(t0);
    const auto t1 = Clock::now();
    frm->lvHistory->scrollToTop();
    frm->lvHistory->viewport()->repaint();
    std::printf("archive window, %d entries: open and first paint %.1f ms, scroll end to top %.1f ms\n", kRows, open,
                msSince(t1));
    delete frm;
}

void decodeCost(int minutes) {
    QTemporaryDir dir;
    const std::string mp3 = QString(dir.path() + QStringLiteral("/hour.mp3")).toStdString();
    const std::string duration = std::to_string(minutes * 60);
    if (qv::testing::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=44100:d=" + duration, "-f",
                          "lavfi", "-i", "anoisesrc=r=44100:a=0.1:d=" + duration, "-filter_complex",
                          "amix=inputs=2,aformat=channel_layouts=stereo", "-c:a", "libmp3lame", "-b:a", "128k", mp3}) !=
        0) {
        std::printf("decode: ffmpeg could not make the MP3\n");
        return;
    }
    int err = 0;
    auto f = qv::stream::FileChannel::open(mp3, &err);
    if (!f) {
        std::printf("decode: cannot open (%d)\n", err);
        return;
    }
    std::vector<float> buf(2 * 4410);
    const double cpu0 = threadCpuSeconds();
    int64_t frames = 0;
    for (int64_t n; (n = qv::audio::channelGetData(f->handle(), buf.data(), 4410 * 8)) > 0;) frames += n / 8;
    const double cpu = threadCpuSeconds() - cpu0;
    const double hours = static_cast<double>(frames) / 44100 / 3600;
    std::printf("MP3 128 kbit/s stereo through the player's decoder: %.2f CPU s per audio hour (%.1f min decoded)\n",
                cpu / hours, hours * 60);
}

struct Stamped {
    std::mutex m;
    std::vector<std::pair<int64_t, float>> firstLoud;  // stamp of blocks whose samples jump
    int64_t lastClickNs = 0;
    static void onBlock(void* user, const void* data, uint32_t bytes, int64_t stampNs) {
        auto* self = static_cast<Stamped*>(user);
        const auto* f = static_cast<const float*>(data);
        const uint32_t frames = bytes / 8;
        for (uint32_t i = 0; i < frames; ++i) {
            if (std::fabs(f[2 * i]) > 0.5f) {
                const int64_t at = stampNs + static_cast<int64_t>(i) * 1000000000 / 44100;
                std::lock_guard lock(self->m);
                if (at - self->lastClickNs > 500000000) self->firstLoud.emplace_back(at, f[2 * i]);
                self->lastClickNs = at;
                break;
            }
        }
    }
};

void prelistenDelay(int seconds) {
    qv::testing::PulseDaemon daemon;
    if (!qv::testing::PulseDaemon::available() || !daemon.start()) {
        std::printf("prelisten: no PulseAudio daemon\n");
        return;
    }
    daemon.loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"});
    Stamped mon;
    qv::audio::PulseCapture cap;
    if (!cap.open("listen_sink.monitor", true, {&Stamped::onBlock, &mon})) return;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // an idle null sink starts late

    const auto src = qv::audio::streamCreatePush(44100, 2, qv::audio::kSampleFloat);
    const auto mixer = qv::audio::mixerCreate(44100, 2, 0);
    qv::audio::mixerAddChannel(mixer, src, qv::audio::kMixerChanLimit);
    std::string error;
    auto tap = qv::audio::PrelistenTap::start(mixer, &error);
    qv::audio::InitPlaybackDevice(3);
    std::vector<int64_t> clicks;  // pull times of the clicks
    std::atomic<bool> stop{false};
    std::mutex clickMutex;
    std::thread puller([&] {
        std::vector<float> block(2 * 441, 0.0f), out(2 * 441);
        auto next = Clock::now();
        uint64_t frame = 0;
        while (!stop) {
            const bool click = frame % 44100 == 0;
            std::fill(block.begin(), block.end(), 0.0f);
            if (click) std::fill(block.begin(), block.begin() + 40, 0.9f);
            qv::audio::streamPutData(src, block.data(), static_cast<uint32_t>(block.size() * 4));
            qv::audio::channelGetData(mixer, out.data(), static_cast<uint32_t>(out.size() * 4));
            if (click) {
                std::lock_guard lock(clickMutex);
                clicks.push_back(qv::audio::monotonicNowNs());
            }
            frame += 441;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    while (tap->queuedBytes() <= tap->prebufferBytes()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qv::audio::channelPlay(tap->output());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    puller.join();
    std::vector<double> delays;
    {
        std::lock_guard a(clickMutex);
        std::lock_guard b(mon.m);
        for (const auto& [heard, v] : mon.firstLoud) {
            // The latest click pulled before it was heard.
            int64_t pulled = 0;
            for (int64_t c : clicks)
                if (c <= heard) pulled = c;
            if (pulled > 0) delays.push_back(static_cast<double>(heard - pulled) / 1e6);
        }
    }
    tap.reset();
    qv::audio::FreePlaybackDevice(3);
    qv::audio::streamFree(mixer);
    qv::audio::streamFree(src);
    if (delays.empty()) {
        std::printf("prelisten: no click heard\n");
        return;
    }
    std::sort(delays.begin(), delays.end());
    std::printf("prelisten delay input to output over %d s (%zu clicks): median %.1f ms, worst %.1f ms\n", seconds,
                delays.size(), delays[delays.size() / 2], delays.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 60;
    archiveWindow();
    decodeCost(minutes);
    prelistenDelay(seconds);
    return 0;
}
