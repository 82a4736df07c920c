#pragma once
// A recorder with a fake capture input: the fixture is the recorder's host, its input opener
// creates SourceChan as a float push stream and a feeder thread plays a deterministic,
// non-repeating signal into the capture feed in real-time blocks. Event-log lines are collected
// from the log's list control.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "archive/qv_archive.h"
#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "qv_filenames.h"
#include "qv_recording.h"
#include "rt_probe.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "testsupport/qv_wait_qt.h"

inline void PrintTo(const QString& S, std::ostream* Os) { *Os << '"' << S.toStdString() << '"'; }

namespace qv::recording::test {

// The 16-bit samples of a FLAC file, decoded exactly (the raw PCM goes through RawOut).
inline std::vector<int16_t> decodeFlac(const QString& File, const QString& RawOut) {
    QProcess p;
    p.start(QStringLiteral("flac"),
            {QStringLiteral("-d"), QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("--force-raw-format"),
             QStringLiteral("--endian=little"), QStringLiteral("--sign=signed"), QStringLiteral("-o"), RawOut, File});
    EXPECT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QFile f(RawOut);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    std::vector<int16_t> out(static_cast<size_t>(data.size()) / 2);
    std::memcpy(out.data(), data.constData(), out.size() * 2);
    return out;
}

// Sample c of frame i: a hash of the frame number, so that every frame is told apart from its
// neighbours and a lost or doubled block shows.
inline int16_t sampleAt(int64_t I, int C) {
    uint64_t x = static_cast<uint64_t>(I) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<int16_t>(static_cast<uint16_t>(x >> (16 * C)));
}

class LogCollector : public TLogListControl {
public:
    void BeginUpdate() override {}
    void EndUpdate() override {}
    void AppendEntry(const QString& Text) override {
        // Entries carry a "[time] " prefix.
        const qsizetype at = Text.indexOf(QStringLiteral("] "));
        lines.append(at >= 0 ? Text.mid(at + 2) : Text);
    }
    int Count() const override { return static_cast<int>(lines.size()); }
    void DeleteFirst() override { lines.removeFirst(); }
    QStringList lines;
};

// Plays sampleAt into the capture feed in blocks of 10 ms at the pace of the clock.
class Feeder {
public:
    Feeder(TCaptureInput& Input, int Chans, int Rate) : input_(Input), chans_(Chans), rate_(Rate) {}
    ~Feeder() { stop(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t frames() const { return frames_.load(); }

    // What the feed did on the feeder thread between startProbe and stopProbe (rt_probe.h).
    struct ProbeResult {
        ProbeCounts counts;
        int64_t callbacks = 0;
    };
    void startProbe() {
        probeDone_ = false;
        probeWanted_ = true;
    }
    // Waits for the feeder to finish the block it is in and returns the counts.
    ProbeResult stopProbe() {
        probeWanted_ = false;
        while (!probeDone_ && thread_.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return probeResult_;
    }

private:
    void run() {
        const int block = rate_ / 100;
        std::vector<float> buf(static_cast<size_t>(block * chans_));
        auto next = std::chrono::steady_clock::now();
        bool probing = false;
        ProbeCounts base;
        while (!stop_) {
            if (probeWanted_ != probing) {
                probing = !probing;
                if (probing) {
                    probeThisThread(true);
                    base = probeCounts();
                    probeResult_ = {};
                } else {
                    const ProbeCounts c = probeCounts();
                    probeThisThread(false);
                    probeResult_.counts = {c.allocations - base.allocations, c.frees - base.frees, c.locks - base.locks,
                                           c.blocked - base.blocked};
                    probeDone_ = true;
                }
            }
            const int64_t first = frames_.load();
            for (int f = 0; f < block; ++f)
                for (int c = 0; c < chans_; ++c)
                    buf[static_cast<size_t>(f * chans_ + c)] = static_cast<float>(sampleAt(first + f, c)) / 32768.0f;
            input_.Feed(buf.data(), static_cast<uint32_t>(buf.size() * sizeof(float)), 0);
            if (probing) ++probeResult_.callbacks;
            frames_ = first + block;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        probeThisThread(false);
    }
    TCaptureInput& input_;
    int chans_;
    int rate_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> frames_{0};
    std::atomic<bool> probeWanted_{false};
    std::atomic<bool> probeDone_{false};
    ProbeResult probeResult_;  // feeder thread until probeDone_
};

// A host that only counts the recorder's stop requests (the input opens as in the program).
class CountingHost : public IRecorderHost {
public:
    void encoderEnded(qv::audio::Handle) override { ++stopRequests; }
    std::atomic<int> stopRequests{0};
};

class RecorderTest : public ::testing::Test, public IRecorderHost {
protected:
    // IRecorderHost: the fake input, the free space the test sets, the stop requests counted and
    // the stream source's and index save's seams as the test sets them.
    void encoderEnded(qv::audio::Handle) override { ++stopRequests_; }
    void openInput(TCaptureInput& Input) override { open(Input); }
    void closeInput(TCaptureInput& Input, bool KeepMixer) override { close(Input, KeepMixer); }
    int64_t freeBytes(const QString& Folder) override {
        if (realFreeSpace_) return IRecorderHost::freeBytes(Folder);
        lastFreeSpaceFolder_ = Folder;
        return freeBytes_;
    }
    void stopStreamReader() override {
        if (stopStreamReader_) stopStreamReader_();
    }
    QString streamCaption(const QString& Default) override {
        return streamCaption_ ? streamCaption_(Default) : Default;
    }
    bool isStreamActive() override { return isStreamActive_ && isStreamActive_(); }
    void beforeIndexSave() override {
        if (indexSaveHook_) indexSaveHook_();
    }

    TRecorder& rec() { return *rec_; }
    TRecState& state() { return rec_->State(); }
    // The recorder's control calls, as the tests use them.
    bool InitSourceChannel() { return rec_->InitSourceChannel(); }
    bool StartRecordingEx(const QString& Message) { return rec_->StartRecordingEx(Message); }
    bool ChangeFormat(const QString& Message) { return rec_->ChangeFormat(Message); }
    void StopFile() { rec_->StopFile(); }
    void StreamTitleHandler(const QString& Title) { rec_->StreamTitleHandler(Title); }
    int64_t SaveFolderFreeBytes() { return rec_->SaveFolderFreeBytes(); }
    bool InputReady() { return rec_->InputReady(); }
    bool StartPending() { return rec_->StartPending(); }
    int64_t lastSwitchPauseUs() { return rec_->lastSwitchPauseUs(); }
    CutReport lastCut() { return rec_->lastCut(); }
    // The index of this test's data folder.
    QString ArchiveFileName() const { return ::ArchiveFileName(DataDir); }

    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        DataDir = tmp_.path() + QStringLiteral("/data/");
        ProgramDir = tmp_.path() + QStringLiteral("/prog/");
        QDir().mkpath(DataDir);
        QDir().mkpath(ProgramDir);
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{ProgramDir, QString(), DataDir});
        LoggerIni = &settings_->Ini();
        LoggerIni->SaveFolder = tmp_.path() + QStringLiteral("/rec");
        LoggerIni->SaveFilename = QStringLiteral("rec-%sn");
        LoggerIni->SerNumValue = QStringLiteral("0001");
        LoggerIni->SampleRate = 44100;
        LoggerIni->curencprs = BuildEncoderCommandLine(3, 0, 2);
        eventLog_ = std::make_unique<TQvLog>(DataDir, &log_);
        // A file started within two seconds after a whole minute starts at the minute: the clock
        // of these tests runs from 20 s past one, so a start begins when it is made.
        setClock(QDateTime(QDate(2026, 3, 2), QTime(10, 0, 20)));
        rec_ = std::make_unique<TRecorder>(*this, *settings_, archive_, nullptr, nullptr,
                                           [this] { return clockStart_.addMSecs(clockSince_.elapsed()); });
    }

    void TearDown() override {
        if (feeder_) feeder_->stop();
        StopFile();
        close(rec_->Input(), false);
        EXPECT_TRUE(qv::audio::encodeWaitAll(30000));
        QCoreApplication::processEvents();
        rec_.reset();
        eventLog_.reset();
        LoggerIni = nullptr;
        settings_.reset();
    }

    void open(TCaptureInput& Input) {
        if (openThrows_) throw EAudioException(QStringLiteral("[7] the device is busy (code=46)."));
        if (!openCreatesSource_) return;
        Input.SourceChan = qv::audio::streamCreatePush(LoggerIni->SampleRate, sourceChans_,
                                                       qv::audio::kSampleFloat | qv::audio::kStreamDecode);
    }
    static void close(TCaptureInput& Input, bool KeepMixer) {
        if (const qv::audio::Handle s = Input.SourceChan.exchange(0)) qv::audio::streamFree(s);
        if (!KeepMixer)
            if (const qv::audio::Handle m = Input.RecMixer.exchange(0)) qv::audio::streamFree(m);
    }
    // The recorder's local clock reads Now from here on, and runs on.
    void setClock(const QDateTime& Now) {
        clockStart_ = Now;
        clockSince_.start();
    }
    // The recorder's mixer.
    qv::audio::Handle recMixer() const { return rec_->Input().RecMixer.load(); }

    void startFeeding() {
        feeder_ = std::make_unique<Feeder>(rec_->Input(), sourceChans_, LoggerIni->SampleRate);
        feeder_->start();
    }

    // Runs the event loop (queued hand-overs) until Pred holds or TimeoutMs passed.
    static bool waitFor(const std::function<bool()>& Pred, int TimeoutMs) {
        return qv::testing::pumpUntil(Pred, std::chrono::milliseconds(TimeoutMs));
    }
    // Lets the feeder run for Ms while queued work is handled.
    static void runFor(int Ms) { qv::testing::pumpFor(std::chrono::milliseconds(Ms)); }

    int countLines(const QString& Line) const { return static_cast<int>(log_.lines.count(Line)); }

    QTemporaryDir tmp_;
    // The test's folders and settings, handed to the recorder.
    QString DataDir;
    QString ProgramDir;
    std::unique_ptr<TLoggerSettings> settings_;
    TLoggerIni* LoggerIni = nullptr;
    LogCollector log_;
    std::unique_ptr<TQvLog> eventLog_;
    qv::archive::TArchive archive_;
    int sourceChans_ = 2;
    bool openThrows_ = false;
    bool openCreatesSource_ = true;
    int64_t freeBytes_ = int64_t{1} << 40;
    bool realFreeSpace_ = false;  // the file system's answer instead of freeBytes_
    std::function<void()> stopStreamReader_;
    std::function<QString(const QString&)> streamCaption_;
    std::function<bool()> isStreamActive_;
    std::function<void()> indexSaveHook_;
    std::unique_ptr<TRecorder> rec_;
    QString lastFreeSpaceFolder_;
    std::atomic<int> stopRequests_{0};
    QElapsedTimer clockSince_;
    QDateTime clockStart_;
    std::unique_ptr<Feeder> feeder_;
};

}  // namespace qv::recording::test
