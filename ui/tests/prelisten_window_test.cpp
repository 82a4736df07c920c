// The prelisten window against a private PulseAudio daemon: a recording mixer pulled at real-time
// pace by a thread of the test, the window playing it on a second null sink whose monitor is
// recorded; the archive player on the same sink; a new mixer after a format change; an output
// that cannot play.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/archive_model.h"
#include "archive/qv_archive.h"
#include "audio/capture_pulse.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "input/audio_input.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait_qt.h"
#include "ui/frm_archive.h"
#include "ui/frm_prelisten.h"

namespace {

using namespace std::chrono_literals;
constexpr int kRate = 44100;

// A push stream of a sine (1 kHz unless told) into a mixer that a thread pulls every 10 ms, as a
// capture callback would; it counts what it got. Made stopped, nothing reaches the mixer's pullers
// until start().
class FakeRecording {
public:
    explicit FakeRecording(int Rate = kRate, int Chans = 2, double Freq = 1000.0, bool Running = true)
        : rate_(Rate), chans_(Chans), freq_(Freq) {
        src_ = qv::audio::streamCreatePush(rate_, chans_, qv::audio::kSampleFloat | qv::audio::kStreamDecode);
        mixer_ = qv::audio::mixerCreate(rate_, chans_, 0);
        qv::audio::mixerAddChannel(mixer_, src_, qv::audio::kMixerChanLimit);
        if (Running) start();
    }
    ~FakeRecording() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        qv::audio::streamFree(mixer_);
        qv::audio::streamFree(src_);
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    qv::audio::Handle mixer() const { return mixer_; }
    uint64_t pushed() const { return pushed_; }
    uint64_t pulled() const { return pulled_; }

private:
    void run() {
        const auto frames = static_cast<size_t>(rate_ / 100);
        const auto chans = static_cast<size_t>(chans_);
        std::vector<float> block(chans * frames), out(chans * frames);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            for (size_t i = 0; i < frames; ++i) {
                const float v =
                    0.25f * static_cast<float>(std::sin(2 * M_PI * freq_ * static_cast<double>(pushed_ + i) / rate_));
                for (size_t c = 0; c < chans; ++c) block[chans * i + c] = v;
            }
            qv::audio::streamPutData(src_, block.data(), static_cast<uint32_t>(block.size() * 4));
            pushed_ += frames;
            const int64_t n = qv::audio::channelGetData(mixer_, out.data(), static_cast<uint32_t>(out.size() * 4));
            if (n > 0) pulled_ += static_cast<uint64_t>(n) / (4 * chans);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    const int rate_;
    const int chans_;
    const double freq_;
    qv::audio::Handle src_ = 0;
    qv::audio::Handle mixer_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> pulled_{0};
};

// The level of a sine of `Freq` in the left channel of interleaved stereo at kRate: its amplitude
// (0.25 for the fake recording's sine, a little less when the tap drops or the clocks drift), near
// 0 when it is not there.
double toneLevel(const std::vector<float>& S, double Freq) {
    double re = 0, im = 0;
    const size_t n = S.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2 * M_PI * Freq * static_cast<double>(i) / kRate;
        re += S[2 * i] * std::cos(a);
        im += S[2 * i] * std::sin(a);
    }
    return n == 0 ? 0.0 : 2 * std::hypot(re, im) / static_cast<double>(n);
}

// The window's mixer source: what the controller gives it, here the mixer the tests set.
std::atomic<qv::audio::Handle> gRecMixer{0};
qv::audio::Handle recordingMixer() { return gRecMixer.load(); }

class PrelistenWindow : public qv::testing::SharedDaemonTest<qv::testing::PulseDaemon> {
protected:
    void SetUp() override {
        SharedDaemonTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (module_ < 0)
            module_ = daemon_->loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"});
        ASSERT_GE(module_, 0);
        ini_.PlayDev = 3;  // the second sink in list order
        SetMessageBoxHandler([this](const QString& Text, const QString& Caption, int) {
            boxes_ << Caption + QStringLiteral(": ") + Text;
            return IDOK;
        });
    }
    void TearDown() override {
        if (frm_) frm_->close();
        qv::testing::pumpFor(100ms);
        SetMessageBoxHandler({});
        gRecMixer = 0;
    }
    static void TearDownTestSuite() {
        module_ = -1;
        SharedDaemonTest::TearDownTestSuite();
    }

    // A window on the fake recording mixer, as the main window opens it.
    TPrelistenFrm* open() {
        frm_ = new TPrelistenFrm(recordingMixer, settings_);
        frm_->show();
        return frm_;
    }

    static inline int module_ = -1;
    TLoggerSettings settings_{TLoggerFolders{}};
    TLoggerIni& ini_ = settings_.Ini();
    QStringList boxes_;
    QPointer<TPrelistenFrm> frm_;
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

// Opened: it buffers, then plays the mixer's audio on the chosen sink; closing stops the output. The mixer's own output
// loses nothing meanwhile.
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
    gRecMixer = rec.mixer();

    TPrelistenFrm* frm = open();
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
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(s.size() / 2)), 0.25 / std::sqrt(2.0), 0.02);

    frm->btStop->click();
    qv::testing::pumpFor(50ms);
    EXPECT_EQ(frm_.data(), nullptr);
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
    gRecMixer = 0;
    open();
    ASSERT_TRUE(qv::testing::pumpUntil([&] { return frm_.data() == nullptr; }, 3000ms));
    EXPECT_EQ(boxes_, QStringList{QStringLiteral("Prelisten: Unable to play: Mixer Error")});
}

// A second monitor recording, started once the sink's monitor runs.
class ListenSink {
public:
    bool open() {
        if (!cap_.open("listen_sink.monitor", true, {&Monitor::onBlock, &mon_})) return false;
        // An idle null sink starts its monitor late: wait until it runs.
        return qv::testing::pumpUntil(
            [&] {
                std::lock_guard lock(mon_.mutex);
                return !mon_.samples.empty();
            },
            5000ms);
    }
    // What the sink plays in the second after `Settle` (the sink's buffer and a stream's start).
    std::vector<float> heard(std::chrono::milliseconds Settle = 600ms) {
        qv::testing::pumpFor(Settle);
        mon_.take();
        qv::testing::pumpFor(1000ms);
        return mon_.take();
    }

private:
    Monitor mon_;
    qv::audio::PulseCapture cap_;
};

bool waitForStatus(TPrelistenFrm* Frm, const QString& Text) {
    return qv::testing::pumpUntil([&] { return Frm->lbStatus->text() == Text; }, 5000ms);
}

// The archive player and prelisten on the same output device: closing either one leaves the
// other playing; the device is freed when the last one closes.
TEST_F(PrelistenWindow, SharesTheOutputDeviceWithTheArchivePlayer) {
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("ffmpeg"), "ffmpeg not installed");
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString file = tmp.path() + QStringLiteral("/tone440.flac");
    ASSERT_EQ(qv::testing::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=44100:d=60", "-c:a", "flac",
                                file.toStdString()}),
              0);
    ListenSink sink;
    ASSERT_TRUE(sink.open());
    FakeRecording rec;
    gRecMixer = rec.mixer();
    qv::archive::TArchive index;
    TArchiveItem item;
    item.DT = qv::archive::dateTimeToDT(QDateTime(QDate(2024, 3, 9), QTime(14, 0)));
    item.Length = 60;
    item.Filename = file;
    index.Add(item, false);
    TArchiveFrm archive(index, settings_);
    archive.show();
    archive.Init();
    auto play = [&] {
        QTableView* v = archive.lvHistory;
        v->selectionModel()->select(v->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        archive.PlaySelected();
        return archive.PlayerStream() != nullptr;
    };

    TPrelistenFrm* frm = open();
    ASSERT_NE(frm, nullptr);
    ASSERT_TRUE(waitForStatus(frm, QStringLiteral("Playing input stream...")));
    ASSERT_TRUE(play()) << boxes_.join(QLatin1Char('\n')).toStdString();
    std::vector<float> s = sink.heard();
    EXPECT_GT(toneLevel(s, 1000), 0.1) << "prelisten";
    EXPECT_GT(toneLevel(s, 440), 0.1) << "the archive player";

    archive.reject();
    s = sink.heard();
    EXPECT_GT(toneLevel(s, 1000), 0.1) << "prelisten goes on once the archive player closed";
    EXPECT_LT(toneLevel(s, 440), 0.02);
    EXPECT_EQ(frm->lbStatus->text().toStdString(), "Playing input stream...");

    ASSERT_TRUE(play()) << boxes_.join(QLatin1Char('\n')).toStdString();
    qv::testing::pumpFor(300ms);
    frm->btStop->click();
    qv::testing::pumpFor(50ms);
    EXPECT_EQ(frm_.data(), nullptr);
    s = sink.heard();
    EXPECT_LT(toneLevel(s, 1000), 0.02);
    EXPECT_GT(toneLevel(s, 440), 0.1) << "the archive player goes on once prelisten closed";
    EXPECT_EQ(qv::audio::channelPlayState(archive.PlayerStream()->handle()), qv::audio::kActivePlaying);

    archive.reject();
    EXPECT_EQ(qv::audio::outputGetDevice(), -1) << "the last one frees the device";
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(QLatin1Char('\n')).toStdString();
}

// The recorder makes a new mixer on a format or source change and frees the old one: prelisten
// follows it and plays the new mixer's audio (here mono at another rate and pitch).
TEST_F(PrelistenWindow, FollowsTheRecordingMixerToANewFormat) {
    ListenSink sink;
    ASSERT_TRUE(sink.open());
    auto rec = std::make_unique<FakeRecording>();
    gRecMixer = rec->mixer();
    TPrelistenFrm* frm = open();
    ASSERT_NE(frm, nullptr);
    ASSERT_TRUE(waitForStatus(frm, QStringLiteral("Playing input stream...")));
    EXPECT_GT(toneLevel(sink.heard(), 1000), 0.1);

    auto next = std::make_unique<FakeRecording>(48000, 1, 2000.0);
    gRecMixer = next->mixer();
    rec.reset();
    const std::vector<float> s = sink.heard(1500ms);
    EXPECT_GT(toneLevel(s, 2000), 0.1) << "the new mixer's audio is heard";
    EXPECT_LT(toneLevel(s, 1000), 0.02);
    EXPECT_EQ(frm->lbStatus->text().toStdString(), "Playing input stream...");

    // Without a mixer (the source is being opened again) the window waits for the next one.
    gRecMixer = 0;
    next.reset();
    EXPECT_TRUE(waitForStatus(frm, QStringLiteral("Waiting for the input stream...")));
    EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(QLatin1Char('\n')).toStdString();
}

// An output device that cannot be opened, or a sink gone before the stream starts on it: the
// window says so and never claims to play; it stays open until closed.
TEST_F(PrelistenWindow, SaysWhenTheOutputCannotPlay) {
    struct Case {
        const char* name;
        int playDev;
        bool removeSink;  // the sink goes after the device was opened, before the first play
        QString status;
    };
    const Case cases[] = {
        {"no such device", 9, false, QStringLiteral("The playback device could not be opened: choose it in Settings.")},
        {"sink gone", 3, true, QStringLiteral("The input stream could not be played on the playback device.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (module_ < 0)
            module_ = daemon_->loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"});
        ASSERT_GE(module_, 0);
        ini_.PlayDev = c.playDev;
        FakeRecording rec(kRate, 2, 1000.0, false);
        gRecMixer = rec.mixer();
        TPrelistenFrm* frm = open();
        ASSERT_NE(frm, nullptr);
        if (c.removeSink) {
            ASSERT_TRUE(qv::testing::pumpUntil([&] { return frm->Tap() != nullptr; }, 3000ms));
            ASSERT_TRUE(daemon_->unloadModule(module_));
            module_ = -1;
        }
        rec.start();
        EXPECT_TRUE(waitForStatus(frm, c.status)) << frm->lbStatus->text().toStdString();
        qv::testing::pumpFor(500ms);
        EXPECT_EQ(frm->lbStatus->text(), c.status) << frm->lbStatus->text().toStdString();
        EXPECT_EQ(frm_.data(), frm) << "the window stays open";
        EXPECT_TRUE(boxes_.isEmpty()) << boxes_.join(QLatin1Char('\n')).toStdString();
        frm->btStop->click();
        qv::testing::pumpFor(50ms);
        EXPECT_EQ(frm_.data(), nullptr);
        EXPECT_EQ(qv::audio::outputGetDevice(), -1);
    }
}

}  // namespace
