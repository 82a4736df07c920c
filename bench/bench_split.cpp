// What a file switch costs the recording, and what the archive index costs to write.
//
// 1. Index save and load (QuorvelArchive.xml and its .bak) for one day, one month and one year
//    of one-minute files (1 440, 43 200 and 525 600 entries).
// 2. The split pause: a recorder with a push-stream input fed in real-time 10 ms blocks and a real
//    flac encoder, with a year's index in memory, switches files Splits times. For each switch
//    it prints how long the capture's pulls were held back (the pause: audio waits in the
//    capture ring, which holds 10 s) and how long the whole switch took on the main thread
//    (the index save included, which runs after the pause). The feed stamps its blocks with the
//    times of a steady capture clock, so the cut offset (the first frame of each new file against
//    the frame that clock captured at the file's start instant) shows how exactly a file starts
//    at its instant, and how far behind the pulls the cut was placed.
//
// 3. With "memory": the same switches with an empty index, printing the process's own memory
//    (RssAnon) every ten switches, so that memory a file switch leaves behind shows as growth.
//
// Usage: qv_bench_split [splits=20] [memory]

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "archive/qv_archive.h"
#include "input/audio_input.h"
#include "recording/qv_recording.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void fillIndex(qv::archive::TArchive& Archive, int Entries) {
    QList<TArchiveItem>& items = Archive.Items();
    items.clear();
    items.reserve(Entries);
    const QDateTime first(QDate(2025, 12, 12), QTime(0, 0));
    for (int i = 0; i < Entries; ++i) {
        const QDateTime t = first.addSecs(60LL * i);
        TArchiveItem item;
        item.DT = qv::archive::dateTimeToDT(t);
        item.Length = 60;
        item.Filename =
            QStringLiteral("/srv/rec/") + t.toString(QStringLiteral("yyyy-MM/yyMMdd-HHmmss")) + QStringLiteral(".mp3");
        items.append(item);
    }
}

void benchIndex(const QString& DataDir) {
    std::printf("archive index (save = file + .bak, load = parse)\n");
    std::printf("%-8s %9s %10s %10s %10s\n", "span", "entries", "MiB", "save ms", "load ms");
    const struct {
        const char* name;
        int entries;
    } spans[] = {{"1 day", 1440}, {"1 month", 43200}, {"1 year", 525600}};
    qv::archive::TArchive archive;
    for (const auto& s : spans) {
        fillIndex(archive, s.entries);
        const int runs = s.entries > 100000 ? 3 : 10;
        double save = 1e30;
        for (int r = 0; r < runs; ++r) {
            const auto t = Clock::now();
            archive.Save(DataDir);
            save = std::min(save, msSince(t));
        }
        double load = 1e30;
        for (int r = 0; r < runs; ++r) {
            archive.Items().clear();
            const auto t = Clock::now();
            archive.Load(DataDir);
            load = std::min(load, msSince(t));
        }
        const double mib = static_cast<double>(QFileInfo(ArchiveFileName(DataDir)).size()) / (1024.0 * 1024.0);
        std::printf("%-8s %9d %10.1f %10.1f %10.1f\n", s.name, s.entries, mib, save, load);
    }
}

// The process's own memory (heap, arenas, stacks), KiB.
long ownMemoryKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("RssAnon:")) return line.mid(8).trimmed().split(' ').first().toLong();
    return -1;
}

void benchSplits(TLoggerSettings& Settings, int Splits, const QString& Folder, bool Memory) {
    TLoggerIni* const LoggerIni = &Settings.Ini();
    LoggerIni->SaveFolder = Folder + QStringLiteral("/rec");
    LoggerIni->SaveFilename = QStringLiteral("rec-%sn");
    LoggerIni->SampleRate = 44100;
    LoggerIni->curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
    // The input is a push stream the feeder below fills.
    struct BenchHost : qv::recording::IRecorderHost {
        void encoderEnded(qv::audio::Handle) override {}
        void openInput(TCaptureInput& Input) override {
            Input.SourceChan =
                qv::audio::streamCreatePush(44100, 2, qv::audio::kSampleFloat | qv::audio::kStreamDecode);
        }
        void closeInput(TCaptureInput& Input, bool KeepMixer) override {
            if (const qv::audio::Handle s = Input.SourceChan.exchange(0)) qv::audio::streamFree(s);
            if (!KeepMixer)
                if (const qv::audio::Handle m = Input.RecMixer.exchange(0)) qv::audio::streamFree(m);
        }
    } host;
    qv::archive::TArchive archive;
    qv::recording::TRecorder recorder(host, Settings, archive);
    if (!recorder.InitSourceChannel()) {
        std::printf("the chain could not be built\n");
        return;
    }
    std::atomic<bool> stop{false};
    // Block k holds the frames captured during the 10 ms from t0 + k x 10 ms and is delivered at
    // the end of them.
    const auto t0 = Clock::now();
    const auto sinceEpochNs = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    std::thread feeder([&] {
        std::vector<float> block(441 * 2, 0.25f);
        auto next = t0;
        while (!stop) {
            const int64_t capturedNs = sinceEpochNs(next);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            recorder.Input().Feed(block.data(), static_cast<uint32_t>(block.size() * sizeof(float)), capturedNs);
        }
    });
    fillIndex(archive, Memory ? 0 : 525600);
    recorder.StartRecordingEx(QStringLiteral("Recording started"));
    std::vector<double> pauses;
    std::vector<double> switches;
    std::vector<double> offsets;  // ms: the new file's first frame against the frame captured at its instant
    std::vector<double> behind;   // ms: how far behind the pulls the cut was placed
    for (int i = 0; i < Splits; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t = Clock::now();
        if (!recorder.StartRecordingEx(QStringLiteral("Recording started (split)"))) break;
        switches.push_back(msSince(t));
        if (Memory && (i + 1) % 10 == 0)
            std::printf("after %3d switches: own memory %.1f MiB\n", i + 1, ownMemoryKiB() / 1024.0);
        pauses.push_back(static_cast<double>(recorder.lastSwitchPauseUs()) / 1000.0);
        const qv::recording::CutReport cut = recorder.lastCut();
        if (cut.timed) {
            const double truth = static_cast<double>(cut.instantNs - sinceEpochNs(t0)) * 44100 / 1e9;
            offsets.push_back((static_cast<double>(cut.position) - truth) * 1000.0 / 44100);
            behind.push_back((static_cast<double>(cut.pulled) - static_cast<double>(cut.position)) * 1000.0 / 44100);
        }
    }
    recorder.StopFile();
    stop = true;
    feeder.join();
    qv::audio::encodeWaitAll(30000);
    if (pauses.empty()) {
        std::printf("no split succeeded\n");
        return;
    }
    auto stats = [](std::vector<double> v, const char* what) {
        std::sort(v.begin(), v.end());
        std::printf("%-44s min %8.2f  median %8.2f  max %8.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
    };
    std::printf("\n%zu splits, flac, 44100 Hz stereo, index of %s entries in memory\n", pauses.size(),
                Memory ? "no" : "525 600");
    stats(pauses, "split pause (capture pulls held back)");
    stats(switches, "whole switch on the main thread (index save)");
    if (!offsets.empty()) {
        stats(offsets, "cut offset (first frame vs its instant)");
        stats(behind, "cut placed behind the pulls");
    } else {
        std::printf("no cut was placed by capture time\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int splits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QTemporaryDir tmp;
    const QString dataDir = tmp.path() + QStringLiteral("/");
    QDir().mkpath(dataDir + QStringLiteral("Log"));
    TLoggerSettings settings(TLoggerFolders{dataDir, QString(), dataDir});
    const bool memory = argc > 2 && std::strcmp(argv[2], "memory") == 0;
    if (!memory) benchIndex(dataDir);
    benchSplits(settings, splits, tmp.path(), memory);
    return 0;
}
