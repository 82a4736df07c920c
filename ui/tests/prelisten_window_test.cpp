// The prelisten window against a private PulseAudio daemon: a recording mixer pulled at real-time
// pace by a thread of the test, the window playing it on a second null sink whose monitor is
// recorded.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture_pulse.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "input/audio_input.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait_qt.h"
#include "ui/frm_prelisten.h"

namespace {

using namespace std::chrono_literals;
constexpr int kRate = 44100;

// A push stream of a 1 kHz sine into a mixer that a thread pulls every 10 ms, as a capture
// callback would; it counts what it got.
class FakeRecording {
public:
    FakeRecording() {
        src_ = qv::audio::streamCreatePush(kRate, 2, qv::audio::kSampleFloat | qv::audio::kStreamDecode);
        mixer_ = qv::audio::mixerCreate(kRate, 2, 0);
        qv::audio::mixerAddChannel(mixer_, src_, qv::audio::kMixerChanLimit);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRecording() {
        stop_ = true;
        thread_.join();
        qv::audio::streamFree(mixer_);
        qv::audio::streamFree(src_);
    }
    qv::audio::Handle mixer() const { return mixer_; }
    uint64_t pushed() const { return pushed_; }
    uint64_t pulled() const { return pulled_; }

private:
    void run() {
        std::vector<float> block(2 * 441), out(2 * 441);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (size_t i = 0; i < 441; ++i) {
                const float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * (pushed_ + i) / kRate));
                block[2 * i] = block[2 * i + 1] = v;
            }
            qv::audio::streamPutData(src_, block.data(), static_cast<uint32_t>(block.size() * 4));
            pushed_ += 441;
            const int64_t n = qv::audio::channelGetData(mixer_, out.data(), static_cast<uint32_t>(out.size() * 4));
            if (n > 0) pulled_ += static_cast<uint64_t>(n) / 8;
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    qv::audio::Handle src_ = 0;
    qv::audio::Handle mixer_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> pulled_{0};
};

class PrelistenWindow : public qv::testing::SharedDaemonTest<qv::testing::PulseDaemon> {
protected:
    void SetUp() override {
        SharedDaemonTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (module_ < 0)
            module_ = daemon_->loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"});
        ASSERT_GE(module_, 0);
        savedIni_ = LoggerIni;
        LoggerIni = &ini_;
        ini_.PlayDev = 3;  // the second sink in list order
        SetMessageBoxHandler([this](const QString& Text, const QString& Caption, int) {
            boxes_ << Caption + QStringLiteral(": ") + Text;
            return IDOK;
        });
    }
    void TearDown() override {
        if (TPrelistenFrm* f = TPrelistenFrm::Instance()) f->close();
        qv::testing::pumpFor(100ms);
        SetMessageBoxHandler({});
        RecMixer = 0;
        if (savedIni_ || LoggerIni == &ini_) LoggerIni = savedIni_;
    }
    static void TearDownTestSuite() {
        module_ = -1;
        SharedDaemonTest::TearDownTestSuite();
    }

    static inline int module_ = -1;
    TLoggerIni ini_;
    TLoggerIni* savedIni_ = nullptr;
    QStringList boxes_;
};

struct Monitor {
    static void onBlock(void* user, const void* data, uint32_t bytes, int64_t) {
        auto* self = static_cast<Monitor*>(user);
        const auto* f = static_cast<const float*>(data);
        std::lock_guard lock(self->mutex);
        self->samples.insert(self->samples.end(), f, f + bytes / 4);
    }
    std::vector<float> take() {
        std::lock_guard lock(mutex);
        return std::move(samples);
    }
    std::mutex mutex;
    std::vector<float> samples;
};

// Opened: it buffers, then plays the mixer's audio on the chosen sink; a second open does
// nothing; closing stops the output. The mixer's own output loses nothing meanwhile.
TEST_F(PrelistenWindow, PlaysTheRecordingMixerOnTheChosenSink) {
    Monitor mon;
    qv::audio::PulseCapture cap;
    ASSERT_TRUE(cap.open("listen_sink.monitor", true, {&Monitor::onBlock, &mon}));
    // An idle null sink starts its monitor late: wait until it runs.
    ASSERT_TRUE(qv::testing::pumpUntil(
        [&] {
            std::lock_guard lock(mon.mutex);
            return !mon.samples.empty();
        },
        5000ms));
    FakeRecording rec;
    RecMixer = rec.mixer();

    TPrelistenFrm::Prelisten();
    TPrelistenFrm* frm = TPrelistenFrm::Instance();
    ASSERT_NE(frm, nullptr);
    TPrelistenFrm::Prelisten();
    EXPECT_EQ(TPrelistenFrm::Instance(), frm) << "one window at most";
    EXPECT_EQ(frm->lbStatus->text(), QStringLiteral("Initializing..."));
    ASSERT_TRUE(qv::testing::pumpUntil(
        [&] { return frm->lbStatus->text() == QStringLiteral("Playing input stream..."); }, 5000ms))
        << boxes_.join(QLatin1Char('\n')).toStdString();
    qv::testing::pumpFor(800ms);
    mon.take();
    qv::testing::pumpFor(1000ms);
    const std::vector<float> s = mon.take();
    ASSERT_GT(s.size(), static_cast<size_t>(kRate));
    int rising = 0;
    double sum = 0;
    for (size_t i = 2; i < s.size(); i += 2) {
        if (s[i - 2] < 0 && s[i] >= 0) ++rising;
        sum += static_cast<double>(s[i]) * s[i];
    }
    const double seconds = static_cast<double>(s.size() / 2) / kRate;
    EXPECT_NEAR(rising / seconds, 1000.0, 10.0) << "the input's signal is heard";
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(s.size() / 2)), 0.25 / std::sqrt(2.0), 0.01);

    frm->btStop->click();
    qv::testing::pumpFor(50ms);
    EXPECT_EQ(TPrelistenFrm::Instance(), nullptr);
    EXPECT_EQ(qv::audio::outputGetDevice(), -1) << "the output device is freed";
    qv::testing::pumpFor(300ms);
    mon.take();
    qv::testing::pumpFor(300ms);
    const std::vector<float> after = mon.take();
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return v == 0.0f; })) << "silence once closed";
    EXPECT_TRUE(boxes_.isEmpty());
    // The recording mixer gave its puller everything it was given, with and without the tap.
    const uint64_t pushed = rec.pushed();
    EXPECT_TRUE(qv::testing::pumpUntil([&] { return rec.pulled() + 441 >= pushed; }, 1000ms));
    EXPECT_LE(rec.pulled(), rec.pushed());
}

TEST_F(PrelistenWindow, WithoutARecordingMixerShowsTheMixerErrorAndCloses) {
    RecMixer = 0;
    TPrelistenFrm::Prelisten();
    ASSERT_TRUE(qv::testing::pumpUntil([&] { return TPrelistenFrm::Instance() == nullptr; }, 3000ms));
    EXPECT_EQ(boxes_, QStringList{QStringLiteral("Prelisten: Unable to play: Mixer Error")});
}

}  // namespace
