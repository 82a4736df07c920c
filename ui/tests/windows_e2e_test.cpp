// The windows that act on a running recording, end to end in this process with the real recorder
// and a private PulseAudio daemon whose null sink's monitor the main window records to stereo FLAC.
// - A new format (mono) on OK ends the file and starts the next one in it at once: the files hold
//   a counter signal without a break and the second goes on where the first ended; both are in
//   the archive index.
// - Another sink's monitor chosen in the source wizard is what is recorded from then on; during
//   automatic recording the change makes exactly one new file.
// - Prelisten opened and closed twice while recording leaves the file whole.
// - Prelisten open while a new format (mono) takes over goes on playing the input.
// - In tray mode, closing prelisten while the main window is in the tray ends nothing: the
//   program runs and records on until its own orderly close.
// - The same for the quorvel program on the X server, with the first-run question as the last
//   visible window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/dm_main.h"
#include "app/qv_guard_link.h"
#include "app/qv_init.h"
#include "app/qv_session.h"
#include "archive/qv_archive.h"
#include "audio/capture_pulse.h"
#include "audio/engine.h"
#include "audio/tests/capture_services.h"
#include "input/audio_input.h"
#include "logger_program.h"
#include "recording/qv_recording.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "testsupport/qv_counter_player.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"
#include "tray_host.h"
#include "ui/frm_prelisten.h"
#include "ui/frm_qvsettings.h"
#include "ui/frm_sourcewizard.h"
#include "ui/mainfrm.h"
#include "ui_mainfrm.h"
#include "x_client.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::PulseCounterPlayer;
using qv::testing::PulseDaemon;

uint32_t frameValue(const int16_t* lr) {
    return static_cast<uint32_t>(static_cast<uint16_t>(lr[0])) |
           (static_cast<uint32_t>(static_cast<uint16_t>(lr[1])) << 16);
}

// What metaflac says of a file ("--show-channels" …), or -1.
int flacInfo(const QString& File, const QString& What) {
    QProcess p;
    p.start(QStringLiteral("metaflac"), {What, File});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) return -1;
    bool ok = false;
    const int v = p.readAllStandardOutput().trimmed().toInt(&ok);
    return ok ? v : -1;
}

class WindowsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available() && qv::testing::onPath("flac") && qv::testing::onPath("metaflac"),
                           "pulseaudio, flac or metaflac missing");
        ASSERT_TRUE(pulse_.start());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_.path() + QStringLiteral("/config")));
        settings_ =
            std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), tmp_.path() + QLatin1Char('/')});
        settings_->Ini().DevType = dtWasapi;
        settings_->Ini().DevID = QStringLiteral("rec_sink.monitor");
        settings_->Ini().DevName = settings_->Ini().DevID;
        settings_->Ini().SampleRate = 44100;
        settings_->Ini().curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
        settings_->Ini().SaveFolder = tmp_.path() + QStringLiteral("/rec/");
        settings_->Ini().SplitRecords = false;
        settings_->Ini().SchedulerEnabled = false;
        settings_->Ini().PreventSleep = false;
        settings_->Ini().FirstRun = false;
        settings_->Ini().RecDeleteOld = false;
        dm_ = std::make_unique<TdmMain>(*settings_, archive_);
        session_ = std::make_unique<TLoggerSession>(*settings_, *dm_, log_, guard_);
    }
    void TearDown() override {
        if (form_) form_->CloseWithoutConfirm();
        form_.reset();
        session_.reset();
        log_.reset();
        EXPECT_TRUE(qv::audio::encodeWaitAll(30000));
        dm_.reset();
        player_.reset();
        settings_.reset();
        qunsetenv("XDG_CONFIG_HOME");
    }
    // The main window shown, its start-up done, and Rec pressed: recording.
    void openAndRecord() {
        form_ = std::make_unique<TMainForm>(*session_);
        form_->show();
        ASSERT_TRUE(qv::testing::waitUntil([&] { return session_->Started(); }, 10s,
                                           [] { QCoreApplication::processEvents(); }));
        form_->ui()->btRec->click();
        ASSERT_TRUE(
            qv::testing::waitUntil([&] { return dm_->Recording(); }, 10s, [] { QCoreApplication::processEvents(); }));
    }
    void wait(std::chrono::milliseconds Ms) {
        qv::testing::waitUntil([] { return false; }, Ms, [] { QCoreApplication::processEvents(); });
    }
    QStringList recordings() const {
        QStringList files =
            QDir(settings_->Ini().SaveFolder).entryList({QStringLiteral("*.flac")}, QDir::Files, QDir::Name);
        for (QString& f : files) f = settings_->Ini().SaveFolder + f;
        return files;
    }

    PulseDaemon pulse_;
    QTemporaryDir tmp_;
    // The run's settings, as the set-up owns them; the window is handed them by the session.
    std::unique_ptr<TLoggerSettings> settings_;
    qv::archive::TArchive archive_;
    std::unique_ptr<PulseCounterPlayer> player_;
    std::unique_ptr<TdmMain> dm_;
    std::optional<TQvLog> log_;  // the process's event log slot
    TGuardLink guard_;
    std::unique_ptr<TLoggerSession> session_;
    std::unique_ptr<TMainForm> form_;
};

// A signal that survives a mono downmix: frame n carries n mod 65536 (as a signed sample) on both
// channels, played by pacat from a file into the sink.
class SameOnBothChannels {
public:
    SameOnBothChannels(const QString& Folder, const char* Sink, int Seconds) {
        const QString file = Folder + QStringLiteral("/same.raw");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) return;
        std::vector<int16_t> pcm(2u * 44100 * static_cast<size_t>(Seconds));
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(i / 2));
        f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<qint64>(pcm.size() * 2));
        f.close();
        ok_ = player_.start({"pacat", "--playback", "-d", Sink, "--format=s16le", "--rate=44100", "--channels=2",
                             "--raw", "--latency-msec=250", file.toStdString()});
    }
    bool ok() const { return ok_ && player_.alive(); }

private:
    qv::testing::Child player_;
    bool ok_ = false;
};

// Frames of Pcm (Channels each) whose first sample does not follow the previous one by one
// (mod 65536), from frame 1 on.
size_t sameBreaks(const std::vector<int16_t>& Pcm, size_t Channels) {
    size_t breaks = 0;
    for (size_t i = Channels; i < Pcm.size(); i += Channels) {
        if (static_cast<uint16_t>(Pcm[i]) != static_cast<uint16_t>(Pcm[i - Channels] + 1)) ++breaks;
        if (Channels == 2 && Pcm[i] != Pcm[i + 1]) ++breaks;
    }
    return breaks;
}

TEST_F(WindowsEndToEnd, OkWithANewFormatEndsTheFileAndTheNextGoesOnInIt) {
    SameOnBothChannels player(tmp_.path(), "rec_sink", 40);
    ASSERT_TRUE(player.ok());

    ASSERT_NO_FATAL_FAILURE(openAndRecord());
    wait(4s);

    QTimer::singleShot(0, form_.get(), [&] {
        auto* settings = form_->findChild<TfrmSettings*>();
        ASSERT_NE(settings, nullptr);
        settings->cbChannels->setCurrentIndex(0);  // mono
        settings->Button1->click();
    });
    form_->ui()->Settings2->trigger();
    ASSERT_EQ(settings_->Ini().curencprs, BuildEncoderCommandLine(fmtFLAC, 0, 1));
    ASSERT_TRUE(dm_->Recording()) << "the next file did not start";
    wait(4s);
    form_->ui()->btStop->click();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    const QStringList files = recordings();
    ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(flacInfo(files[0], QStringLiteral("--show-channels")), 2);
    EXPECT_EQ(flacInfo(files[1], QStringLiteral("--show-channels")), 1);

    // Each file holds the signal without a break; the second goes on where the first ended.
    const std::vector<int16_t> first = qv::testing::decodeFlacSamples(files[0]);
    const std::vector<int16_t> second = qv::testing::decodeFlacSamples(files[1]);
    ASSERT_GE(first.size(), 2u * 44100 * 3 / 2);
    ASSERT_GE(second.size(), 44100u * 3);
    EXPECT_EQ(sameBreaks(first, 2), 0u);
    EXPECT_EQ(sameBreaks(second, 1), 0u);
    const auto lost = static_cast<uint16_t>(static_cast<uint16_t>(second.front()) -
                                            static_cast<uint16_t>(first[first.size() - 2]) - 1);
    EXPECT_EQ(lost, 0) << "frames lost between the files";

    // Both files are in the index.
    int listed = 0;
    for (const TArchiveItem& item : archive_.Items())
        if (files.contains(item.Filename)) ++listed;
    EXPECT_EQ(listed, 2);
}

// The source wizard, opened from the settings window while recording the default sink's monitor
// (nothing plays there), switches to the monitor of a second sink that plays the counter: from
// then on the recording holds the counter without a break.
TEST_F(WindowsEndToEnd, MonitorChosenInTheWizardIsWhatIsRecordedNext) {
    ASSERT_GE(pulse_.loadModule({"module-null-sink", "sink_name=second_sink",
                                 "sink_properties=device.description=SecondSink", "rate=44100", "channels=2"}),
              0);
    player_ = std::make_unique<PulseCounterPlayer>("second_sink", 44100, 1, 500);
    ASSERT_TRUE(player_->ok()) << player_->error();
    ASSERT_TRUE(qv::testing::waitUntil([&] { return player_->timed(); }, 10s));

    ASSERT_NO_FATAL_FAILURE(openAndRecord());
    wait(3s);

    bool wizardSeen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* w = qobject_cast<TfrmSourceWizard*>(QApplication::activeModalWidget());
        if (!w || !w->isVisible()) return;
        poll.stop();
        wizardSeen = true;
        QTest::mouseClick(w->rbCapture, Qt::LeftButton);
        const int i = w->cbCaptureDevice->findText(QStringLiteral("Monitor of SecondSink"));
        ASSERT_GE(i, 0);
        w->cbCaptureDevice->setCurrentIndex(i);
        Q_EMIT w->cbCaptureDevice->activated(i);
        QTest::mouseClick(w->Button1, Qt::LeftButton);
    });
    QTimer::singleShot(0, form_.get(), [&] {
        auto* settings = form_->findChild<TfrmSettings*>();
        ASSERT_NE(settings, nullptr);
        poll.start();
        settings->Button4->click();  // the wizard, modal on top of the settings window
        settings->Button1->click();
    });
    form_->ui()->Settings2->trigger();
    ASSERT_TRUE(wizardSeen);
    EXPECT_EQ(settings_->Ini().DevID, QStringLiteral("second_sink.monitor"));
    ASSERT_TRUE(dm_->Recording());
    wait(4s);
    form_->ui()->btStop->click();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    // Everything recorded, in order: silence from the default sink, then the counter.
    std::vector<int16_t> all;
    for (const QString& f : recordings()) {
        const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(f);
        all.insert(all.end(), pcm.begin(), pcm.end());
    }
    // (3 s before the switch and 4 s after it, less the starts of the input and the encoders.)
    ASSERT_GE(all.size(), 2u * 44100 * 4);
    for (size_t i = 0; i < 2u * 44100; ++i) ASSERT_EQ(all[i], 0) << "the default sink was silent, at " << i;
    // The last 2.5 s: the counter without a break.
    const size_t from = all.size() - 2u * 44100 * 5 / 2;
    size_t breaks = 0;
    for (size_t i = from + 2; i + 1 < all.size(); i += 2)
        if (frameValue(&all[i]) != frameValue(&all[i - 2]) + 1) ++breaks;
    EXPECT_EQ(breaks, 0u);
    EXPECT_GT(frameValue(&all[all.size() - 2]), 44100u * 5 / 2);
}

// Automatic recording in a marked hour with split files, and the source changed in the wizard:
// the file being recorded ends and exactly one new file follows on the new source; the hour check
// does not take the change for a new hour and start yet another file (which left a stub of less
// than a second). Both sinks play, so every file has audio for as long as it ran; the controller's
// clock stands still in the middle of an hour, so no split or hour change adds a file of its own.
TEST_F(WindowsEndToEnd, SourceChangedDuringAutomaticRecordingMakesOneNewFile) {
    ASSERT_GE(pulse_.loadModule({"module-null-sink", "sink_name=second_sink",
                                 "sink_properties=device.description=SecondSink", "rate=44100", "channels=2"}),
              0);
    player_ = std::make_unique<PulseCounterPlayer>("second_sink", 44100, 1, 500);
    ASSERT_TRUE(player_->ok()) << player_->error();
    SameOnBothChannels first(tmp_.path(), "rec_sink", 40);
    ASSERT_TRUE(first.ok());
    settings_->Ini().SchedulerEnabled = true;
    settings_->Ini().Schedule = QString(168, QLatin1Char('1'));
    settings_->Ini().SplitRecords = true;
    settings_->Ini().iSplitMin = 30;
    const QDateTime fixed(QDate(2026, 12, 16), QTime(10, 20, 0));
    dm_->Now = [fixed] { return fixed; };

    form_ = std::make_unique<TMainForm>(*session_);
    form_->show();
    ASSERT_TRUE(
        qv::testing::waitUntil([&] { return dm_->Recording(); }, 10s, [] { QCoreApplication::processEvents(); }))
        << "automatic recording did not start";
    ASSERT_TRUE(dm_->AutoRecord());
    // Past the hour check's pause after a start, as when the hour began a while ago.
    wait(std::chrono::milliseconds(TdmMain::StartRetryDelayMs(0)) + 1s);
    ASSERT_EQ(recordings().size(), 1);

    bool wizardSeen = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* w = qobject_cast<TfrmSourceWizard*>(QApplication::activeModalWidget());
        if (!w || !w->isVisible()) return;
        poll.stop();
        wizardSeen = true;
        QTest::mouseClick(w->rbCapture, Qt::LeftButton);
        const int i = w->cbCaptureDevice->findText(QStringLiteral("Monitor of SecondSink"));
        ASSERT_GE(i, 0);
        w->cbCaptureDevice->setCurrentIndex(i);
        Q_EMIT w->cbCaptureDevice->activated(i);
        QTest::mouseClick(w->Button1, Qt::LeftButton);
    });
    QTimer::singleShot(0, form_.get(), [&] {
        auto* settings = form_->findChild<TfrmSettings*>();
        ASSERT_NE(settings, nullptr);
        poll.start();
        settings->Button4->click();
        settings->Button1->click();
    });
    form_->ui()->Settings2->trigger();
    ASSERT_TRUE(wizardSeen);
    ASSERT_EQ(settings_->Ini().DevID, QStringLiteral("second_sink.monitor"));
    ASSERT_TRUE(dm_->Recording());
    wait(3s);  // thirty hour checks
    form_->ui()->btStop->click();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    const QStringList files = recordings();
    ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(archive_.Items().size(), 2);
    for (const QString& f : files)
        EXPECT_GE(qv::testing::decodeFlacSamples(f).size(), 2u * 44100) << f.toStdString() << " is shorter than 1 s";
}

// Prelisten taps the recording mixer: opening and closing it (twice) while recording must not
// cost the file a single frame. It plays on a second sink, so nothing of it is recorded.
TEST_F(WindowsEndToEnd, PrelistenOpenedAndClosedLeavesTheRecordingWhole) {
    ASSERT_GE(pulse_.loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"}), 0);
    settings_->Ini().PlayDev = 3;  // rec_sink is 2, listen_sink 3
    SameOnBothChannels player(tmp_.path(), "rec_sink", 40);
    ASSERT_TRUE(player.ok());

    ASSERT_NO_FATAL_FAILURE(openAndRecord());
    wait(2s);
    for (int round = 0; round < 2; ++round) {
        form_->ui()->btPrelisten->click();
        ASSERT_NE(form_->Prelisten(), nullptr);
        ASSERT_TRUE(qv::testing::waitUntil([this] { return form_->Prelisten() && form_->Prelisten()->Tap(); }, 5s,
                                           [] { QCoreApplication::processEvents(); }))
            << "prelisten did not start";
        wait(round == 0 ? 2s : 500ms);
        form_->Prelisten()->reject();
        // The closed window frees itself (deleteLater), which a plain processEvents does not run here.
        ASSERT_TRUE(qv::testing::waitUntil([this] { return form_->Prelisten() == nullptr; }, 5s,
                                           [] {
                                               QCoreApplication::processEvents();
                                               QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                                           }));
        wait(1s);
    }
    form_->ui()->btStop->click();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    const QStringList files = recordings();
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
    const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(files[0]);
    ASSERT_GE(pcm.size(), 2u * 44100 * 4);
    EXPECT_EQ(sameBreaks(pcm, 2), 0u);
}

// What a sink's monitor plays, as float samples of its two channels.
class SinkRecorder {
public:
    bool open(const std::string& Monitor) {
        return static_cast<bool>(cap_.open(Monitor, true, {&SinkRecorder::onBlock, this}));
    }
    std::vector<float> take() {
        std::lock_guard lock(mutex_);
        return std::move(samples_);
    }

private:
    static void onBlock(void* User, const void* Data, uint32_t Bytes, int64_t) {
        auto* self = static_cast<SinkRecorder*>(User);
        const auto* f = static_cast<const float*>(Data);
        std::lock_guard lock(self->mutex_);
        self->samples_.insert(self->samples_.end(), f, f + Bytes / 4);
    }
    qv::audio::PulseCapture cap_;
    std::mutex mutex_;
    std::vector<float> samples_;
};

// The counter (a ramp of 1/32768 a frame) in interleaved stereo: the share of frames that follow
// the one before by one step on the left channel.
double counterShare(const std::vector<float>& S) {
    size_t steps = 0;
    const size_t frames = S.size() / 2;
    for (size_t i = 1; i < frames; ++i) {
        const float d = S[2 * i] - S[2 * i - 2];
        if (std::abs(d * 32768.0f - 1.0f) < 0.01f) ++steps;
    }
    return frames < 2 ? 0.0 : static_cast<double>(steps) / static_cast<double>(frames - 1);
}

// A new format on OK makes a new recording mixer and frees the old one: prelisten, open meanwhile,
// moves to the new mixer and its sink goes on carrying the input's counter.
TEST_F(WindowsEndToEnd, PrelistenGoesOnPlayingTheInputAfterANewFormat) {
    ASSERT_GE(pulse_.loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"}), 0);
    settings_->Ini().PlayDev = 3;  // rec_sink is 2, listen_sink 3
    SameOnBothChannels player(tmp_.path(), "rec_sink", 40);
    ASSERT_TRUE(player.ok());
    SinkRecorder heard;
    ASSERT_TRUE(heard.open("listen_sink.monitor"));

    ASSERT_NO_FATAL_FAILURE(openAndRecord());
    form_->ui()->btPrelisten->click();
    ASSERT_NE(form_->Prelisten(), nullptr);
    const auto playing = [this] {
        TPrelistenFrm* f = form_->Prelisten();
        return f && f->Tap() && f->Tap()->channel() == dm_->RecordingMixer() &&
               f->lbStatus->text() == QStringLiteral("Playing input stream...");
    };
    ASSERT_TRUE(qv::testing::waitUntil(playing, 5s, [] { QCoreApplication::processEvents(); }));
    wait(1s);
    heard.take();
    wait(1s);
    EXPECT_GT(counterShare(heard.take()), 0.9) << "prelisten plays the input";

    const qv::audio::Handle before = dm_->RecordingMixer();
    QTimer::singleShot(0, form_.get(), [&] {
        auto* settings = form_->findChild<TfrmSettings*>();
        ASSERT_NE(settings, nullptr);
        settings->cbChannels->setCurrentIndex(0);  // mono
        settings->Button1->click();
    });
    form_->ui()->Settings2->trigger();
    ASSERT_EQ(settings_->Ini().curencprs, BuildEncoderCommandLine(fmtFLAC, 0, 1));
    ASSERT_NE(dm_->RecordingMixer(), before) << "the format change made no new mixer";
    EXPECT_TRUE(qv::testing::waitUntil(playing, 5s, [] { QCoreApplication::processEvents(); }))
        << "prelisten did not move to the new mixer";
    wait(1s);
    heard.take();
    wait(1s);
    EXPECT_GT(counterShare(heard.take()), 0.9) << "prelisten plays the input after the format change";

    form_->Prelisten()->reject();
    form_->ui()->btStop->click();
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));
}

// Tray mode on a desktop with a tray: the main window goes to the tray while prelisten is open.
// Prelisten is then the last visible window, and closing it must not end the event loop (that
// would end the program without stopping the recording, saving or the closing line). The event
// loop runs as the program runs it; only the main window's own close ends it, in order.
TEST_F(WindowsEndToEnd, ClosingPrelistenWithTheMainWindowInTheTrayKeepsRecording) {
    QV_REQUIRE_OR_SKIP(qgetenv("QT_QPA_PLATFORM") == "xcb", "no X server (Xvfb) for the tray");
    qv::testing::SystemTrayHost tray;
    ASSERT_TRUE(tray.start());
    ASSERT_GE(pulse_.loadModule({"module-null-sink", "sink_name=listen_sink", "rate=44100", "channels=2"}), 0);
    settings_->Ini().PlayDev = 3;
    settings_->Ini().ShowButtonOnTaskbar = false;
    SameOnBothChannels player(tmp_.path(), "rec_sink", 40);
    ASSERT_TRUE(player.ok());

    ASSERT_NO_FATAL_FAILURE(openAndRecord());
    ASSERT_TRUE(form_->TrayIcon1->isVisible()) << "the window found no tray: the tray path was not taken";
    form_->ui()->btPrelisten->click();
    ASSERT_TRUE(qv::testing::waitUntil([this] { return form_->Prelisten() && form_->Prelisten()->Tap(); }, 5s,
                                       [] { QCoreApplication::processEvents(); }));
    form_->showMinimized();
    ASSERT_TRUE(
        qv::testing::waitUntil([&] { return !form_->isVisible(); }, 5s, [] { QCoreApplication::processEvents(); }))
        << "the minimized window did not go to the tray";
    ASSERT_TRUE(form_->Prelisten()->isVisible());

    bool looked = false;
    bool recordingAfter = false;
    QTimer::singleShot(500ms, [this] { form_->Prelisten()->close(); });
    QTimer::singleShot(3500ms, [&] {
        looked = true;
        recordingAfter = dm_->Recording() && !session_->Closed();
        form_->CloseWithoutConfirm();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    limit.start(60s);
    const int rc = QApplication::exec();
    limit.stop();
    ASSERT_TRUE(looked) << "the event loop ended when prelisten closed";
    EXPECT_TRUE(recordingAfter) << "the recording did not go on after prelisten closed";
    EXPECT_EQ(rc, 0) << "the main window's close did not end the event loop";
    EXPECT_TRUE(session_->Closed());
    EXPECT_FALSE(dm_->Recording());
    ASSERT_TRUE(qv::audio::encodeWaitAll(30000));

    // One file, whole (the chain's start and end latency keep it shorter than the run).
    const QStringList files = recordings();
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
    const std::vector<int16_t> pcm = qv::testing::decodeFlacSamples(files[0]);
    ASSERT_GE(pcm.size(), 2u * 44100 * 3 / 2);
    EXPECT_EQ(sameBreaks(pcm, 2), 0u);
}

// The quorvel program on the private X server with a system tray, recording automatically, in
// tray mode. The first-run question is open; the main window is minimized the way a window manager
// does it (WM_STATE iconic), so it goes to the tray, and the question is closed with its title bar's
// close button (WM_DELETE_WINDOW): the program must run and record on, until a signal closes it in
// order.
class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(PulseDaemon::available() && qv::testing::onPath("flac"), "pulseaudio or flac missing");
        QV_REQUIRE_OR_SKIP(qgetenv("QT_QPA_PLATFORM") == "xcb", "no X server (Xvfb) for the tray");
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(logger_.ok());
    }
    void TearDown() override { logger_.kill(); }

    PulseDaemon pulse_;
    QTemporaryDir tmp_;
    qv::testing::LoggerProgram logger_{tmp_.path()};
};

TEST_F(TrayProgram, ClosingTheLastVisibleWindowWithTheMainWindowInTheTrayEndsNothing) {
    qv::testing::SystemTrayHost tray;
    ASSERT_TRUE(tray.start());
    qv::testing::XClient x;
    ASSERT_TRUE(x.connect());
    SameOnBothChannels player(tmp_.path(), "rec_sink", 60);
    ASSERT_TRUE(player.ok());
    {
        TLoggerIni ini(logger_.dataDir());
        ini.DevType = dtWasapi;
        ini.DevID = QStringLiteral("rec_sink.monitor");
        ini.DevName = ini.DevID;
        ini.SampleRate = 44100;
        ini.curencprs = BuildEncoderCommandLine(fmtFLAC, 0, 2);
        ini.SaveFolder = logger_.dataDir() + QStringLiteral("rec/");
        ini.SplitRecords = false;
        ini.Schedule = QString(168, QLatin1Char('1'));
        ini.SchedulerEnabled = true;
        ini.PreventSleep = false;
        ini.RecDeleteOld = false;
        ini.ShowButtonOnTaskbar = false;
        ini.FirstRun = true;
        ASSERT_TRUE(ini.Save(true));
    }
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString(pulse_.server()));
    ASSERT_TRUE(logger_.start({}, env));
    ASSERT_TRUE(logger_.waitForLog(QStringLiteral("] Recording started\r\n"), 1, 20000)) << logger_.log().toStdString();
    const auto pid = static_cast<uint32_t>(logger_.process().processId());

    // The main window ("Quorvel (version) …") and the first-run question ("Quorvel"), both shown.
    uint32_t main = 0;
    uint32_t question = 0;
    ASSERT_TRUE(qv::testing::waitUntil(
        [&] {
            main = question = 0;
            for (const auto& w : x.shownWindowsOf(pid)) {
                if (w.Title.startsWith(QStringLiteral("Quorvel ("))) main = w.Id;
                if (w.Title == QStringLiteral("Quorvel")) question = w.Id;
            }
            return main != 0 && question != 0;
        },
        20s))
        << "main window or first-run question not shown";

    x.setIconic(main);
    ASSERT_TRUE(qv::testing::waitUntil([&] { return !x.isShown(main); }, 10s))
        << "the minimized main window did not go to the tray";
    x.closeWindow(question);
    ASSERT_TRUE(qv::testing::waitUntil([&] { return !x.isShown(question); }, 10s)) << "the question did not close";

    // Three seconds on, the program still runs and has not closed.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(logger_.process().state(), QProcess::Running) << logger_.log().toStdString();
    EXPECT_FALSE(logger_.log().contains(QStringLiteral("] Exit")));
    // A station's check: the program answers that it records, with input arriving.
    QProcess status;
    QProcessEnvironment statusEnv = logger_.environment();
    statusEnv.insert(env);
    status.setProcessEnvironment(statusEnv);
    status.start(logger_.programPath(), {QStringLiteral("--status"), QStringLiteral("--json")});
    ASSERT_TRUE(status.waitForFinished(20000));
    const QByteArray line = status.readAllStandardOutput();
    EXPECT_EQ(status.exitCode(), 0) << line.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(line).object().value(QStringLiteral("state")).toString().toStdString(),
              "recording")
        << line.toStdString();

    ASSERT_TRUE(logger_.stop()) << "no orderly close on SIGTERM";
    const QStringList lines = logger_.log().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("] Exit"))) << logger_.log().toStdString();

    // One recording, whole (the chain's start and end latency keep it shorter than the run).
    const QStringList files =
        QDir(logger_.dataDir() + QStringLiteral("rec")).entryList({QStringLiteral("*.flac")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
    const std::vector<int16_t> pcm =
        qv::testing::decodeFlacSamples(logger_.dataDir() + QStringLiteral("rec/") + files[0]);
    ASSERT_GE(pcm.size(), 2u * 44100 * 3 / 2);
    EXPECT_EQ(sameBreaks(pcm, 2), 0u);
}

}  // namespace
