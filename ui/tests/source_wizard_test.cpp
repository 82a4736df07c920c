// The source wizard against real sound servers: a private PulseAudio daemon with two null sinks
// and a null source, and a private jackd with the dummy driver. What the lists offer, what OK
// stores (and that the input layer opens it), and that Cancel stores nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "audio/engine.h"
#include "input/audio_input.h"
#include "input/capture_backend.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_services.h"
#include "ui/frm_sourcewizard.h"
#include "ui/qv_application.h"

namespace {

using namespace qv::testing;

// Collects the entry texts in index order, so a whole list can be checked with one QStringList
// comparison; an empty box gives an empty list.
QStringList Items(const QComboBox* List) {
    QStringList out;
    for (int i = 0; i < List->count(); ++i) out.append(List->itemText(i));
    return out;
}

// The operator picks an entry: the combo box changes and tells its listeners.
void Choose(QComboBox* List, const QString& Text) {
    // findText gives -1 when no entry has this text. The assertion then prints the text together
    // with the whole list. Because ASSERT inside a void helper returns only from the helper, the
    // calling test goes on, marked as failed.
    const int i = List->findText(Text);
    ASSERT_GE(i, 0) << Text.toStdString() << " not in " << Items(List).join(QStringLiteral(", ")).toStdString();
    List->setCurrentIndex(i);
    // setCurrentIndex does not raise activated, which Qt reserves for user interaction, so it is
    // emitted by hand. Slots wired to activated, such as reloading the devices of a driver, then
    // run as they would after a real pick.
    Q_EMIT List->activated(i);
}

// The name the input layer gives the PulseAudio device with this identity.
QString PulseName(const QString& Id) {
    // Looks the identity up among the devices the input layer lists for dtWasapi; an identity that
    // is not listed gives an empty name.
    for (const auto& d : qv::input::CaptureDevices(dtWasapi))
        if (d.Id == Id) return d.Name;
    return {};
}

// Opens the input the settings name, as the recording chain does; the error text or empty.
QString OpenStoredInput(TCaptureInput& Input) {
    // Open reports failure by throwing EAudioException, and its message becomes the result. An
    // empty result therefore means the device opened, and on failure the comparison shows the
    // error text. Other exception types are not caught.
    try {
        Input.Open();
    } catch (const EAudioException& e) {
        return e.Message();
    }
    return {};
}

// Each case gets fresh settings in its own folder, so a saved file shows what OK wrote.
class WizardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // If the temporary folder could not be made, SetUp stops here, before any settings point
        // at it.
        ASSERT_TRUE(tmp_.isValid());
        // Set only once the folder exists, so TearDown can tell whether there is anything to
        // release. A derived SetUp that skips before calling this one leaves it false.
        prepared_ = true;
        // Only the third folder is given: the case's temporary path with a trailing separator. The
        // first two are empty.
        settings_ =
            std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), tmp_.path() + QLatin1Char('/')});
        // Fixes the captions and messages to the English file in the source tree, which the text
        // comparisons in these cases expect.
        settings_->SetLanguageFile(QStringLiteral(QV_SOURCE_DIR "/Lang/En/logger.ini"));
        settings_->Ini().FirstRun = false;
        // Built after the settings exist, from their Ini(). The cases open it after OK to check
        // that what the wizard stored can be recorded from.
        input_.emplace(settings_->Ini());
    }
    void TearDown() override {
        if (!prepared_) return;  // skipped before the settings were made
        // Released in the reverse order of creation, so neither the wizard nor the input outlives
        // the settings it was built with.
        frm_.reset();
        input_.reset();  // closes what a case left open
        settings_.reset();
    }

    TfrmSourceWizard& Open() {
        // Each call replaces and destroys the previous wizard, so a reference from an earlier call
        // is no longer valid. The cases stop using the first form before taking "again".
        frm_ = std::make_unique<TfrmSourceWizard>(*settings_);
        frm_->show();  // runs FormShow
        return *frm_;
    }
    void Ok() {
        // Button1 is the OK button; result() reads Accepted only if the dialog accepted, so a
        // refused value makes this check fail.
        QTest::mouseClick(frm_->Button1, Qt::LeftButton);
        EXPECT_EQ(frm_->result(), QDialog::Accepted);
    }
    // The settings as the file now on disk holds them.
    TLoggerIni Saved() const {
        // Reads a new TLoggerIni from disk instead of copying the one in memory, so a value
        // changed only in memory does not match. The missing-file check is an EXPECT, so the read
        // still runs.
        TLoggerIni ini(settings_->DataDir());
        EXPECT_TRUE(QFile::exists(settings_->Ini().FileName()));
        ini.Read(settings_->ProgramDir());
        return ini;
    }

    // Declared first, so it is destroyed after every member that points into the folder.
    QTemporaryDir tmp_;
    bool prepared_ = false;
    std::unique_ptr<TLoggerSettings> settings_;
    std::unique_ptr<TfrmSourceWizard> frm_;
    std::optional<TCaptureInput> input_;  // the input the chain would open (of this case's settings)
};

// PulseAudio: sinks rec_sink (the default, "RecSink") and second_sink ("SecondSink"), sources
// silence and sine440.
class SourceWizardPulse : public WizardFixture {
protected:
    // One daemon is shared by all cases of a suite. The second null sink is loaded only if the
    // daemon started; a negative result from loadModule means it was not loaded, which SetUp
    // reports.
    static void SetUpTestSuite() {
        pulse_ = startSharedDaemon<PulseDaemon>();
        if (pulse_)
            secondSink_ = pulse_->loadModule(
                {"module-null-sink", "sink_name=second_sink", "sink_properties=device.description=SecondSink"});
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the daemon never started.
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override {
        // Skips before the base SetUp runs, which leaves prepared_ false so TearDown releases
        // nothing.
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        // Tells a daemon that failed to start apart from a machine without PulseAudio, which was
        // skipped above.
        ASSERT_NE(pulse_, nullptr) << "private pulseaudio daemon did not start";
        ASSERT_GE(secondSink_, 0) << "second null sink not loaded";
        WizardFixture::SetUp();
    }
    void UsePulse(const QString& Id) {
        // SourceType 0 is a sound card source; the network cases store 1.
        settings_->Ini().SourceType = 0;
        settings_->Ini().DevType = dtWasapi;
        settings_->Ini().DevID = Id;
        // The name comes from the input layer, so it matches the text the wizard lists for this
        // identity. An unknown identity leaves it empty.
        settings_->Ini().DevName = PulseName(Id);
    }

    // Static, so every suite derived from this class starts and stops its own daemon through the
    // inherited SetUpTestSuite and TearDownTestSuite.
    static inline PulseDaemon* pulse_ = nullptr;
    static inline int secondSink_ = -1;
};

TEST_F(SourceWizardPulse, EachSourceShowsItsCardAndDevices) {
    // Fresh settings name the default output's loop-back twin.
    TfrmSourceWizard& f = Open();
    EXPECT_TRUE(f.rbCapture->isChecked());
    EXPECT_EQ(f.cpDev->currentIndex(), TfrmSourceWizard::skCapture);
    EXPECT_EQ(Items(f.cbCaptureDevice),
              (QStringList{QStringLiteral("Monitor of RecSink"), QStringLiteral("Monitor of SecondSink")}));
    EXPECT_EQ(f.cbCaptureDevice->currentText(), QStringLiteral("Monitor of RecSink"));
    // The loop-back card disables its fragment box for a monitor device.
    EXPECT_FALSE(f.chCaptureEventDrivenWASAPI->isEnabled()) << "monitors ignore the fragment request";
    EXPECT_EQ(f.cbMixerFreq->currentText(), QStringLiteral("44100"));

    QTest::mouseClick(f.rbInput, Qt::LeftButton);
    EXPECT_EQ(f.cpDev->currentIndex(), TfrmSourceWizard::skInput);
    EXPECT_EQ(Items(f.cbDriver),
              (QStringList{QStringLiteral("ALSA"), QStringLiteral("PulseAudio"), QStringLiteral("JACK")}));
    EXPECT_EQ(f.cbDriver->currentText(), QStringLiteral("PulseAudio"));
    EXPECT_EQ(f.cpDevOpt->currentIndex(), TfrmSourceWizard::ocFragments);
    EXPECT_EQ(Items(f.cbDevice),
              (QStringList{PulseName(QStringLiteral("silence")), PulseName(QStringLiteral("sine440"))}));
    // The input list has no monitors, so the stored monitor identity leaves nothing selected
    // rather than the first entry.
    EXPECT_EQ(f.cbDevice->currentIndex(), -1) << "the stored device is a monitor, not an input";

    Choose(f.cbDriver, QStringLiteral("ALSA"));
    // The ALSA list is compared only by count with what the input layer gives for dtClassic,
    // because the host's ALSA devices vary.
    EXPECT_EQ(f.cbDevice->count(), static_cast<int>(qv::input::CaptureDevices(dtClassic).size()));
    EXPECT_EQ(f.cpDevOpt->currentIndex(), TfrmSourceWizard::ocNone);
    Choose(f.cbDriver, QStringLiteral("JACK"));
    // The options card follows the driver: fragments for PulseAudio, none for ALSA, channels for
    // JACK.
    EXPECT_EQ(f.cpDevOpt->currentIndex(), TfrmSourceWizard::ocChannels);

    QTest::mouseClick(f.rbNetwork, Qt::LeftButton);
    EXPECT_EQ(f.cpDev->currentIndex(), TfrmSourceWizard::skNetwork);
    EXPECT_TRUE(f.edNetworkUrl->isVisible());
}

TEST_F(SourceWizardPulse, MonitorChosenIsStoredSavedAndOpens) {
    // Stores an input, so the wizard opens on the input card, and the switch to capture shows that
    // the identity is not matched among the monitors.
    UsePulse(QStringLiteral("silence"));
    TfrmSourceWizard& f = Open();
    EXPECT_TRUE(f.rbInput->isChecked());
    QTest::mouseClick(f.rbCapture, Qt::LeftButton);
    EXPECT_EQ(f.cbCaptureDevice->currentIndex(), -1) << "an input is not pre-selected among the monitors";
    Choose(f.cbCaptureDevice, QStringLiteral("Monitor of SecondSink"));
    // Typed into the editable rate box rather than picked from its list.
    f.cbMixerFreq->setEditText(QStringLiteral("48000"));
    Ok();

    EXPECT_EQ(settings_->Ini().SourceType, 0);
    EXPECT_EQ(settings_->Ini().DevType, dtWasapi);
    EXPECT_EQ(settings_->Ini().DevID, QStringLiteral("second_sink.monitor"));
    EXPECT_EQ(settings_->Ini().DevName, QStringLiteral("Monitor of SecondSink"));
    EXPECT_EQ(settings_->Ini().SampleRate, 48000);
    // OK also wrote the file, and the reread values agree with those in memory.
    const TLoggerIni saved = Saved();
    EXPECT_EQ(saved.DevID, settings_->Ini().DevID);
    EXPECT_EQ(saved.DevName, settings_->Ini().DevName);
    EXPECT_EQ(saved.SampleRate, 48000);

    // The input layer finds the stored device as the loop-back one it is and records from it.
    const int idx = GetDevIdx(settings_->Ini());
    const auto devs = qv::input::CaptureDevices(dtWasapi);
    ASSERT_GE(idx, 0);
    ASSERT_LT(idx, static_cast<int>(devs.size()));
    EXPECT_EQ(devs[static_cast<std::size_t>(idx)].Id, QStringLiteral("second_sink.monitor"));
    EXPECT_NE(devs[static_cast<std::size_t>(idx)].Flags & qv::input::kDeviceLoopback, 0u);
    // Opening goes through the same settings the wizard just wrote, so a stored identity the input
    // layer cannot open would show up here as an error text.
    EXPECT_EQ(OpenStoredInput(*input_), QString());
    EXPECT_EQ(GetSourceDescription(settings_->Ini()), QStringLiteral("(Capture) Monitor of SecondSink"));
    // Closed before the wizard is shown again, so the next Open starts with no device held.
    input_->Close(false);

    // Shown again, the wizard comes back to the stored choice.
    TfrmSourceWizard& again = Open();
    EXPECT_TRUE(again.rbCapture->isChecked());
    EXPECT_EQ(again.cbCaptureDevice->currentText(), QStringLiteral("Monitor of SecondSink"));
    EXPECT_EQ(again.cbMixerFreq->currentText(), QStringLiteral("48000"));
}

TEST_F(SourceWizardPulse, InputSourceWithFragmentRequestIsStoredAndOpens) {
    TfrmSourceWizard& f = Open();
    QTest::mouseClick(f.rbInput, Qt::LeftButton);
    Choose(f.cbDevice, PulseName(QStringLiteral("sine440")));
    // Ticks the fragment request on the input card; after OK it is stored as EventDriven.
    f.chEventDrivenWASAPI->setChecked(true);
    Ok();

    EXPECT_EQ(settings_->Ini().DevType, dtWasapi);
    EXPECT_EQ(settings_->Ini().DevID, QStringLiteral("sine440"));
    EXPECT_TRUE(settings_->Ini().EventDriven);
    EXPECT_EQ(OpenStoredInput(*input_), QString());
    EXPECT_EQ(GetSourceDescription(settings_->Ini()),
              QStringLiteral("(Input) ") + PulseName(QStringLiteral("sine440")));
    input_->Close(false);

    TfrmSourceWizard& again = Open();
    EXPECT_TRUE(again.rbInput->isChecked());
    EXPECT_EQ(again.cbDevice->currentText(), PulseName(QStringLiteral("sine440")));
    EXPECT_TRUE(again.chEventDrivenWASAPI->isChecked());
    // Both cards' boxes show the one EventDriven setting.
    EXPECT_TRUE(again.chCaptureEventDrivenWASAPI->isChecked());
}

TEST_F(SourceWizardPulse, NetworkStreamStoresUrlAndForgetsTheDevice) {
    // Starts from a stored monitor, so the emptied DevID and DevName show that the network choice
    // removed them.
    UsePulse(QStringLiteral("rec_sink.monitor"));
    TfrmSourceWizard& f = Open();
    QTest::mouseClick(f.rbNetwork, Qt::LeftButton);
    // Types key by key into the URL box, as an operator would.
    QTest::keyClicks(f.edNetworkUrl, QStringLiteral("http://127.0.0.1:8000/live.mp3"));
    Ok();

    EXPECT_EQ(settings_->Ini().SourceType, 1);
    EXPECT_EQ(settings_->Ini().SourceURL, QStringLiteral("http://127.0.0.1:8000/live.mp3"));
    EXPECT_TRUE(settings_->Ini().DevID.isEmpty());
    EXPECT_TRUE(settings_->Ini().DevName.isEmpty());
    EXPECT_EQ(Saved().SourceType, 1);

    // Back on a sound card later, nothing is pre-selected; the URL stays in its box.
    TfrmSourceWizard& again = Open();
    EXPECT_TRUE(again.rbNetwork->isChecked());
    EXPECT_EQ(again.edNetworkUrl->text(), QStringLiteral("http://127.0.0.1:8000/live.mp3"));
    QTest::mouseClick(again.rbCapture, Qt::LeftButton);
    // With DevID empty, no monitor is pre-selected when going back to the capture card.
    EXPECT_EQ(again.cbCaptureDevice->currentIndex(), -1);
}

TEST_F(SourceWizardPulse, UrlTypedInAnotherModeIsKeptAndSaved) {
    TfrmSourceWizard& f = Open();
    QTest::mouseClick(f.rbNetwork, Qt::LeftButton);
    QTest::keyClicks(f.edNetworkUrl, QStringLiteral("https://example.invalid/a.aac"));
    QTest::mouseClick(f.rbInput, Qt::LeftButton);
    f.chEventDrivenWASAPI->setChecked(true);
    QTest::mouseClick(f.rbCapture, Qt::LeftButton);
    EXPECT_EQ(f.edNetworkUrl->text(), QStringLiteral("https://example.invalid/a.aac"));
    // The URL typed on the network card and the tick made on the input card both survive two card
    // switches.
    EXPECT_TRUE(f.chCaptureEventDrivenWASAPI->isChecked()) << "switching cards must not undo the tick";
    Ok();
    EXPECT_EQ(settings_->Ini().SourceType, 0);
    // Fresh settings name the default output's monitor, and the capture card keeps it.
    EXPECT_EQ(settings_->Ini().DevID, QStringLiteral("rec_sink.monitor"));
    EXPECT_EQ(settings_->Ini().SourceURL, QStringLiteral("https://example.invalid/a.aac"));
    EXPECT_TRUE(settings_->Ini().EventDriven);
}

TEST_F(SourceWizardPulse, OkWithoutDeviceStoresEmptyIdentity) {
    UsePulse(QStringLiteral("silence"));
    TfrmSourceWizard& f = Open();
    ASSERT_EQ(f.cbDevice->currentText(), PulseName(QStringLiteral("silence")));
    // A new driver lists its devices with none chosen; back on PulseAudio the operator picks none.
    Choose(f.cbDriver, QStringLiteral("ALSA"));
    Choose(f.cbDriver, QStringLiteral("PulseAudio"));
    EXPECT_EQ(f.cbDevice->currentIndex(), -1);
    Ok();
    EXPECT_EQ(settings_->Ini().DevType, dtWasapi);
    EXPECT_TRUE(settings_->Ini().DevID.isEmpty());
    EXPECT_TRUE(settings_->Ini().DevName.isEmpty());
    // An empty identity matches no listed device, so GetDevIdx gives -1.
    EXPECT_EQ(GetDevIdx(settings_->Ini()), -1);
}

// ShowSourceWizard as the settings window calls it: the dialog runs modally, the case acts on it.
enum class Act { Cancel, OkUnchanged, OkOtherMonitor };
// One action to try on the modal wizard: name is the case's printed name, and result is what
// ShowSourceWizard should return.
struct ShowCase {
    const char* name;
    Act act;
    bool result;
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.name; }

class SourceWizardPulseShow : public SourceWizardPulse, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(SourceWizardPulseShow, ReturnsWhetherTheSourceChanged) {
    UsePulse(QStringLiteral("rec_sink.monitor"));
    // A known URL before the dialog, so Cancel and an unchanged OK can both be shown to leave it
    // as it was.
    settings_->Ini().SourceURL = QStringLiteral("http://before.invalid/");
    const TLoggerIni before = settings_->Ini();
    const Act act = GetParam().act;

    bool acted = false;
    // ShowSourceWizard runs the dialog modally and returns only when it closes. This timer fires
    // inside that modal loop every 10 ms and acts once the wizard is the visible active modal
    // widget.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* f = qobject_cast<TfrmSourceWizard*>(QApplication::activeModalWidget());
        if (!f || !f->isVisible()) return;
        // Stopped before acting, so the edits and the button click happen only once.
        poll.stop();
        acted = true;
        // Edits that Cancel must throw away.
        QTest::mouseClick(f->rbCapture, Qt::LeftButton);
        // OkUnchanged only clicks the capture card. That is the stored source already
        // (rec_sink.monitor), so nothing changes.
        if (act != Act::OkUnchanged) {
            Choose(f->cbCaptureDevice, QStringLiteral("Monitor of SecondSink"));
            f->edNetworkUrl->setText(QStringLiteral("http://after.invalid/"));
        }
        // Button2 cancels and Button1 accepts.
        QTest::mouseClick(act == Act::Cancel ? f->Button2 : f->Button1, Qt::LeftButton);
    });
    // A dialog that the case could not reach must not hang the test program.
    QTimer guard;
    guard.setSingleShot(true);
    // After 15 s, rejecting every wizard window ends the modal loop. ShowSourceWizard then
    // returns, and acted stays false so the case fails instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<TfrmSourceWizard*>(w)) f->reject();
    });
    poll.start();
    guard.start(15000);

    // Cancel and an unchanged OK both return false; only a changed source returns true.
    EXPECT_EQ(ShowSourceWizard(nullptr, *settings_), GetParam().result);
    EXPECT_TRUE(acted);
    switch (act) {
        case Act::Cancel:
            EXPECT_TRUE(settings_->Ini() == before);
            EXPECT_FALSE(QFile::exists(settings_->Ini().FileName())) << "Cancel saved the settings";
            break;
        case Act::OkUnchanged:
            EXPECT_TRUE(settings_->Ini() == before);
            // An unchanged OK still writes the settings file, while Cancel writes none.
            EXPECT_TRUE(QFile::exists(settings_->Ini().FileName()));
            break;
        case Act::OkOtherMonitor:
            EXPECT_EQ(settings_->Ini().DevID, QStringLiteral("second_sink.monitor"));
            EXPECT_EQ(settings_->Ini().SourceURL, QStringLiteral("http://after.invalid/"));
            EXPECT_EQ(Saved().DevID, QStringLiteral("second_sink.monitor"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, SourceWizardPulseShow,
                         ::testing::Values(ShowCase{"Cancel", Act::Cancel, false},
                                           ShowCase{"OkUnchanged", Act::OkUnchanged, false},
                                           ShowCase{"OkOtherMonitor", Act::OkOtherMonitor, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The sample-rate box is free text: a whole number below 8000 is refused with a message and the
// window stays open (nothing stored); what is no whole number is stored as 44100.
struct RateCase {
    const char* name;
    const char* text;
    int stored;
    // Defaults to false, so only the low-rate cases mark a refusal.
    bool refused = false;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SourceWizardPulseRate : public SourceWizardPulse, public ::testing::WithParamInterface<RateCase> {
protected:
    void SetUp() override {
        SourceWizardPulse::SetUp();
        // Records each message text and answers IDOK, so no real box blocks the click. The caption
        // and flags are ignored.
        SetMessageBoxHandler([this](const QString& Text, const QString&, int) {
            messages_ << Text;
            return IDOK;
        });
    }
    void TearDown() override {
        // Removes the recording handler, so later suites get the program's usual boxes.
        SetMessageBoxHandler({});
        SourceWizardPulse::TearDown();
    }
    QStringList messages_;
};

TEST_P(SourceWizardPulseRate, StoresWholeRatesFrom8000OnOnly) {
    // A stored rate that is in no case's table, so a refused entry visibly leaves 22050 in place.
    settings_->Ini().SampleRate = 22050;
    TfrmSourceWizard& f = Open();
    f.cbMixerFreq->setEditText(QString::fromUtf8(GetParam().text));
    // Clicked directly rather than through Ok(), because a refused rate must not leave the dialog
    // Accepted.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(settings_->Ini().SampleRate, GetParam().stored);
    if (GetParam().refused) {
        EXPECT_TRUE(f.isVisible());
        EXPECT_EQ(f.result(), QDialog::Rejected);
        // Exactly one message, with this text.
        EXPECT_EQ(messages_.join(QLatin1Char('|')).toStdString(), "The sample rate must be at least 8000 Hz.");
        EXPECT_FALSE(QFile::exists(settings_->Ini().FileName()));
        // Corrected, it is taken.
        f.cbMixerFreq->setEditText(QStringLiteral("8000"));
        Ok();
        EXPECT_EQ(settings_->Ini().SampleRate, 8000);
    } else {
        EXPECT_EQ(f.result(), QDialog::Accepted);
        EXPECT_EQ(messages_.join(QLatin1Char('|')).toStdString(), "");
    }
}

// Worked rates: " 48000 " is stored as 48000, so surrounding blanks are dropped. "48k", "44100.5",
// "" and "99999999999" (too large for an int) are no whole number and become 44100. "7999",
// "4000", "0" and "-48000" are refused and keep 22050.
INSTANTIATE_TEST_SUITE_P(Rates, SourceWizardPulseRate,
                         ::testing::Values(RateCase{"Listed", "96000", 96000}, RateCase{"Typed", "32000", 32000},
                                           RateCase{"Lowest", "8000", 8000}, RateCase{"Blanks", " 48000 ", 48000},
                                           RateCase{"Letters", "48k", 44100}, RateCase{"Fraction", "44100.5", 44100},
                                           RateCase{"Empty", "", 44100}, RateCase{"TooLong", "99999999999", 44100},
                                           RateCase{"BelowLowest", "7999", 22050, true},
                                           RateCase{"Low", "4000", 22050, true}, RateCase{"Zero", "0", 22050, true},
                                           RateCase{"Negative", "-48000", 22050, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Both shipped languages: the German captions arrive, no caption of any card is cut, and the
// refusal of a low rate comes in the program's message box in the language.
struct LangCase {
    const char* code;
    const char* inputCaption;
    const char* lowRateMessage;
};
void PrintTo(const LangCase& c, std::ostream* os) { *os << c.code; }

class SourceWizardPulseLang : public SourceWizardPulse, public ::testing::WithParamInterface<LangCase> {};

TEST_P(SourceWizardPulseLang, CaptionsFitOnEveryCard) {
    const QString code = QString::fromLatin1(GetParam().code);
    // Set before Open, so the wizard loads its captions in that language.
    settings_->SetLanguageFile(QStringLiteral(QV_SOURCE_DIR "/Lang/") + code + QStringLiteral("/logger.ini"));
    TfrmSourceWizard& f = Open();
    EXPECT_EQ(f.rbInput->text(), QString::fromUtf8(GetParam().inputCaption));
    // Optional folder; when the variable is empty, no screenshots are saved.
    const QByteArray shots = qgetenv("QV_SCREENSHOT_DIR");

    auto checkCard = [&](const QString& Card) {
        SCOPED_TRACE(Card.toStdString());
        // Lets the layout settle for the card just shown before widths are measured.
        QApplication::processEvents();
        for (QWidget* w : f.findChildren<QWidget*>()) {
            // Widgets on hidden cards are skipped; only labels and buttons carry captions.
            if (!w->isVisible()) continue;
            const bool captioned = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w);
            if (!captioned) continue;
            // Narrower than its size hint means the caption is cut.
            EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString() << " is cut";
            EXPECT_TRUE(f.rect().contains(QRect(w->mapTo(&f, QPoint(0, 0)), w->size())))
                << w->objectName().toStdString() << " lies outside the window";
        }
        if (!shots.isEmpty())
            f.grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/wizard_") + Card + QLatin1Char('_') + code +
                          QStringLiteral(".png"));
    };
    QTest::mouseClick(f.rbCapture, Qt::LeftButton);
    checkCard(QStringLiteral("capture"));
    QTest::mouseClick(f.rbInput, Qt::LeftButton);
    // Each driver brings its own options card, so each one is checked.
    for (const QString& driver : {QStringLiteral("ALSA"), QStringLiteral("PulseAudio"), QStringLiteral("JACK")}) {
        Choose(f.cbDriver, driver);
        checkCard(driver);
    }
    QTest::mouseClick(f.rbNetwork, Qt::LeftButton);
    checkCard(QStringLiteral("network"));

    // From here the refusal is expected in a real QMessageBox, which the timer below finds and
    // closes.
    InstallMessageBoxes();
    QString message;
    bool boxFits = false;
    QTimer poll;
    poll.setInterval(20);
    // The box is modal, so the OK click below blocks until this handler accepts it.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        message = box->text();
        QApplication::processEvents();
        // The label holding the message text, found by QMessageBox's internal object name; if it
        // is missing, the box counts as not fitting.
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        boxFits = label && label->width() >= label->sizeHint().width();
        if (!shots.isEmpty())
            box->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/wizard_lowrate_") + code +
                             QStringLiteral(".png"));
        box->accept();
    });
    poll.start();
    f.cbMixerFreq->setEditText(QStringLiteral("4000"));
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // Clears the handler, so later suites do not inherit the message boxes set up here.
    SetMessageBoxHandler({});
    EXPECT_EQ(message.toStdString(), GetParam().lowRateMessage);
    EXPECT_TRUE(boxFits) << "the message is cut";
    // After the refusal, the wizard is still open.
    EXPECT_TRUE(f.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SourceWizardPulseLang,
    ::testing::Values(LangCase{"En", "Sound card input", "The sample rate must be at least 8000 Hz."},
                      LangCase{"De", "Eingang der Soundkarte", "Die Abtastrate muss mindestens 8000 Hz betragen."}),
    [](const auto& p) { return std::string(p.param.code); });

// ---- JACK -----------------------------------------------------------------------------------------

class SourceWizardJack : public WizardFixture {
protected:
    // One private jackd is shared by the suite's cases and deleted after them.
    static void SetUpTestSuite() { jack_ = startSharedDaemon<JackDaemon>(); }
    static void TearDownTestSuite() {
        delete jack_;
        jack_ = nullptr;
    }
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(JackDaemon::available(), JackDaemon::kMissing);
        ASSERT_NE(jack_, nullptr) << "private jackd did not start";
        WizardFixture::SetUp();
        // The server name serves as both the stored device identity and the device name.
        server_ = QString::fromStdString(jack_->name());
    }
    static inline JackDaemon* jack_ = nullptr;
    QString server_;
};

TEST_F(SourceWizardJack, ChannelPairIsListedStoredAndOpens) {
    // JACK devices are stored with DevType dtAsio.
    settings_->Ini().DevType = dtAsio;
    settings_->Ini().DevID = server_;
    settings_->Ini().DevName = server_;
    // A reversed pair, so the lists show the stored pair rather than the first two inputs.
    settings_->Ini().AsioChan0 = 1;
    settings_->Ini().AsioChan1 = 0;
    TfrmSourceWizard& f = Open();
    EXPECT_TRUE(f.rbInput->isChecked());
    EXPECT_EQ(f.cbDriver->currentText(), QStringLiteral("JACK"));
    EXPECT_EQ(f.cpDevOpt->currentIndex(), TfrmSourceWizard::ocChannels);
    EXPECT_EQ(f.cbDevice->currentText(), server_);
    // Each port is listed with its index in brackets, and both channel boxes offer the same ports.
    const QStringList ports{QStringLiteral("[0]: system:capture_1"), QStringLiteral("[1]: system:capture_2")};
    EXPECT_EQ(Items(f.cbAsioChan0), ports);
    EXPECT_EQ(Items(f.cbAsioChan1), ports);
    EXPECT_EQ(f.cbAsioChan0->currentIndex(), 1) << "the stored pair is shown";
    EXPECT_EQ(f.cbAsioChan1->currentIndex(), 0);
    if (const QByteArray shots = qgetenv("QV_SCREENSHOT_DIR"); !shots.isEmpty())
        f.grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/wizard_JACK_channels.png"));

    // Choosing the server again offers the first two inputs as the pair.
    Choose(f.cbDevice, server_);
    EXPECT_EQ(f.cbAsioChan0->currentIndex(), 0);
    EXPECT_EQ(f.cbAsioChan1->currentIndex(), 1);

    // The same channel twice is stored as chosen and records mono.
    f.cbAsioChan1->setCurrentIndex(0);
    Ok();
    EXPECT_EQ(settings_->Ini().DevType, dtAsio);
    EXPECT_EQ(settings_->Ini().DevID, server_);
    EXPECT_EQ(settings_->Ini().AsioChan0, 0);
    EXPECT_EQ(settings_->Ini().AsioChan1, 0);
    EXPECT_EQ(OpenStoredInput(*input_), QString());
    qv::audio::ChannelInfo info;
    // channelGetInfo reports failure by returning false. One channel means the doubled port
    // records mono.
    ASSERT_TRUE(qv::audio::channelGetInfo(input_->SourceChan, &info));
    EXPECT_EQ(info.chans, 1);
}

}  // namespace
