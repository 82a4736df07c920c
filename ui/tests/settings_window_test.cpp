// The settings window: every control reads its setting and writes it back on OK, Cancel keeps
// everything, the format boxes, the key filters of the serial number and the template, the live
// file-name preview, stored rates and bitrates the lists do not offer, the hooks to the source
// wizard and the e-mail window, and the "Start on login" entry (written, removed, an older entry
// of the same program replaced, a failure that does not keep the settings from being saved).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <functional>
#include <memory>
#include <optional>

#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "ui/frm_qvsettings.h"
#include "ui/nq_numberbox.h"
#include "ui/qv_autostart.h"
#include "ui/qv_translate.h"

namespace {

const QString kExe = QStringLiteral("/opt/quorvel/quorvel");

// One message the window asked to show through its ShowMessage hook; the hook drops the title, so
// tests can check only the icon and the text.
struct Shown {
    QMessageBox::Icon Icon;
    QString Text;
};

// Each test gets a fresh temporary folder holding the data folder, the record folder and a config
// folder named by XDG_CONFIG_HOME. The settings file and the autostart entries land there, and the
// folder is removed with everything in it when tmp_ goes.
class SettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // The old value is read here, before qputenv below overwrites it, and is kept as the only
        // element so TearDown can put it back.
        saved_ = {qEnvironmentVariable("XDG_CONFIG_HOME")};
        // This is kept apart from the value because an unset variable and an empty one read the
        // same through qEnvironmentVariable.
        hadXdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        // The second part, T1, is what the autostart file name checked later ends in. The data
        // folder ends in a slash because SettingsFile() appends the file name directly.
        settings_ = std::make_unique<TLoggerSettings>(
            TLoggerFolders{QString(), QStringLiteral("T1"), tmp_.path() + QStringLiteral("/data/")});
        // The data folder is made up front so that OK has a folder to save the settings file into.
        QDir().mkpath(settings_->DataDir());
        // AutostartDir() builds its path from this same config folder.
        qputenv("XDG_CONFIG_HOME", (tmp_.path() + QStringLiteral("/config")).toUtf8());
        settings_->Ini().SaveFolder = tmp_.path() + QStringLiteral("/rec/");
        // The tests rely on these base values. Template "%sn-rec" with serial "0042" and the MP3
        // encoder gives the preview "0042-rec.mp3", 44100 is the rate the wizard cases start from,
        // and PlayDev 1 is "Default" in the three outputs given by Open.
        settings_->Ini().SaveFilename = QStringLiteral("%sn-rec");
        settings_->Ini().SerNumValue = QStringLiteral("0042");
        settings_->Ini().curencprs = BuildEncoderCommandLine(fmtMP3, 64, 1);
        settings_->Ini().SampleRate = 44100;
        settings_->Ini().PlayDev = 1;
    }
    void TearDown() override {
        // The window goes before the settings it was built from. The environment variable is then
        // restored, or unset if it was unset before SetUp.
        frm_.reset();
        settings_.reset();
        if (hadXdg_)
            qputenv("XDG_CONFIG_HOME", saved_[0].toUtf8());
        else
            qunsetenv("XDG_CONFIG_HOME");
    }
    // A window as the main window makes it: hooks set, then filled.
    TfrmSettings& Open(bool Show = false) {
        // The hooks are set before Load or show, so anything they are asked during filling already
        // answers. With Show, no Load call is made here: those tests expect the shown window to
        // hold the stored values already.
        frm_ = std::make_unique<TfrmSettings>(*settings_);
        // source_ is read on each call, so a test that changes it (the wizard) sees the new text
        // the next time the window asks.
        frm_->SourceDescription = [this] { return source_; };
        // With three outputs, indexes 0 to 2 are valid, and the PlayDev 7 used in one test points
        // at none of them.
        frm_->OutputDevices = [] {
            return QStringList{QStringLiteral("No sound"), QStringLiteral("Default"), QStringLiteral("Headphones")};
        };
        // Messages are recorded instead of shown, so no modal box stops the test.
        frm_->ShowMessage = [this](QMessageBox::Icon Icon, const QString&, const QString& Text) {
            shown_.push_back({Icon, Text});
        };
        frm_->ExecutablePath = kExe;
        if (Show) {
            frm_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
        } else {
            frm_->Load();
        }
        return *frm_;
    }
    // The settings file as it is on disk now.
    TLoggerIni OnDisk() const {
        // This reads a fresh TLoggerIni from the data folder, so it shows only what OK or Store
        // wrote, independent of the copy held in memory.
        TLoggerIni ini(settings_->DataDir());
        ini.Read(settings_->ProgramDir());
        return ini;
    }
    QString SettingsFile() const { return settings_->DataDir() + QStringLiteral("logger.xml"); }
    QString AutostartDir() const { return tmp_.path() + QStringLiteral("/config/autostart/"); }
    // Parent folders are made first. A failed open returns from this helper only (an ASSERT in a
    // void helper), and the test goes on to fail on its own checks.
    static void WriteFile(const QString& Name, const QByteArray& Data) {
        QDir().mkpath(QFileInfo(Name).absolutePath());
        QFile f(Name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Data);
    }
    static QByteArray ReadFile(const QString& Name) {
        QFile f(Name);
        // An unreadable file gives an empty array, so the callers' content checks fail instead of
        // crashing.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir tmp_;
    QStringList saved_;
    std::unique_ptr<TLoggerSettings> settings_;
    bool hadXdg_ = false;
    // This is the text the window shows in Label1 until the wizard test changes it.
    QString source_ = QStringLiteral("(PulseAudio) Studio");
    std::vector<Shown> shown_;
    std::unique_ptr<TfrmSettings> frm_;
};

// --- Every control reads its setting and writes it back ------------------------------------

// One control and the setting it edits, with two values: A is stored and must show, B is put
// into the control and must be stored by OK.
struct Binding {
    const char* Name;
    QVariant A, B;
    // The getter and setter work on any TLoggerIni, so the same getter reads both the in-memory
    // settings and the OnDisk() copy.
    std::function<void(TLoggerIni&, const QVariant&)> SetIni;
    std::function<QVariant(const TLoggerIni&)> GetIni;
    // The control side sees the value as the control presents it; for example, the rate box text
    // "48000 Hz" is read back as the int 48000.
    std::function<void(TfrmSettings&, const QVariant&)> SetCtl;
    std::function<QVariant(TfrmSettings&)> GetCtl;
};

// Builds the setter and getter for a plain member pointer, converting between QVariant and the
// field's type T.
template <typename T>
auto IniField(T TLoggerIni::*Field) {
    return std::make_pair([Field](TLoggerIni& I, const QVariant& V) { I.*Field = V.value<T>(); },
                          [Field](const TLoggerIni& I) { return QVariant::fromValue(I.*Field); });
}

Binding Text(const char* Name, QString TLoggerIni::*Field, QLineEdit* TfrmSettings::*Ctl, const char* A,
             const char* B) {
    auto [set, get] = IniField(Field);
    return {Name,
            QString::fromUtf8(A),
            QString::fromUtf8(B),
            set,
            get,
            [Ctl](TfrmSettings& F, const QVariant& V) { (F.*Ctl)->setText(V.toString()); },
            [Ctl](TfrmSettings& F) { return QVariant((F.*Ctl)->text()); }};
}

// B is always !A, so the value OK must store differs from the loaded one whichever way A points.
Binding Check(const char* Name, bool TLoggerIni::*Field, QCheckBox* TfrmSettings::*Ctl, bool A) {
    auto [set, get] = IniField(Field);
    return {Name,
            A,
            !A,
            set,
            get,
            [Ctl](TfrmSettings& F, const QVariant& V) { (F.*Ctl)->setChecked(V.toBool()); },
            [Ctl](TfrmSettings& F) { return QVariant((F.*Ctl)->isChecked()); }};
}

// SetValue takes a double and the value is read back through ValueInt, which rounds half to even
// (see NqNumberBox below).
Binding Number(const char* Name, int TLoggerIni::*Field, TNqNumberBox* TfrmSettings::*Ctl, int A, int B) {
    auto [set, get] = IniField(Field);
    return {Name,
            A,
            B,
            set,
            get,
            [Ctl](TfrmSettings& F, const QVariant& V) { (F.*Ctl)->SetValue(V.toDouble()); },
            [Ctl](TfrmSettings& F) { return QVariant((F.*Ctl)->ValueInt()); }};
}

// The encoder line seen through the format, bitrate and channel boxes.
Binding Codec(const char* Name, TCodecParams A, TCodecParams B) {
    // The variant holds the format index, the bitrate and the channel count, in that order.
    auto line = [](const QVariant& V) {
        const auto p = V.value<QList<int>>();
        return BuildEncoderCommandLine(p[0], p[1], p[2]);
    };
    auto params = [](const TCodecParams& P) {
        return QVariant::fromValue(QList<int>{P.FormatIdx, P.Bitrate, P.Channels});
    };
    return {Name,
            params(A),
            params(B),
            [line](TLoggerIni& I, const QVariant& V) { I.curencprs = line(V); },
            [params](const TLoggerIni& I) {
                TCodecParams p = ParseEncoderCommandLine(I.curencprs);
                // The bitrate is forced to 0 for FLAC here and in the control getter. A FLAC line
                // then compares equal whatever bitrate the parser returns for it.
                if (p.FormatIdx == fmtFLAC) p.Bitrate = 0;
                return params(p);
            },
            [](TfrmSettings& F, const QVariant& V) {
                const auto p = V.value<QList<int>>();
                F.cbFormat->setCurrentIndex(p[0]);
                // The bitrate is chosen by its text, so B must name a value the list offers;
                // otherwise the ASSERT in the test catches it.
                F.cbBitrate->setCurrentText(QString::number(p[1]));
                // The channel box index is the channel count minus one: mono is 0, stereo is 1.
                F.cbChannels->setCurrentIndex(p[2] - 1);
            },
            [](TfrmSettings& F) {
                const int format = F.cbFormat->currentIndex();
                // For FLAC the bitrate box is disabled and reads as 0, which matches the INI-side
                // getter.
                const int bitrate = format == fmtFLAC ? 0 : F.cbBitrate->currentText().toInt();
                return QVariant::fromValue(QList<int>{format, bitrate, F.cbChannels->currentIndex() + 1});
            }};
}

const std::vector<Binding>& Bindings() {
    // The list is static, so the instantiation and every test body index the same entries. Each
    // entry's Name becomes its test name and must be unique.
    static const std::vector<Binding> b = {
        Text("SaveFolder", &TLoggerIni::SaveFolder, &TfrmSettings::edFolder, "/srv/rec/", "/srv/other/"),
        Text("SaveFilename", &TLoggerIni::SaveFilename, &TfrmSettings::edFile, "%y-%m-%d", "%hh%mm-%sn"),
        Text("SerNumValue", &TLoggerIni::SerNumValue, &TfrmSettings::Edit3, "007", "0100"),
        Text("InstanceName", &TLoggerIni::InstanceName, &TfrmSettings::edInstanceName, "Studio A", "Studio B"),
        Text("EmailTo", &TLoggerIni::EmailTo, &TfrmSettings::edEmailTo, "a@example.org", "b@example.org"),
        Check("SplitRecords", &TLoggerIni::SplitRecords, &TfrmSettings::chSplitRecs, false),
        Check("RecDeleteOld", &TLoggerIni::RecDeleteOld, &TfrmSettings::Label10, false),
        Check("AskOnClose", &TLoggerIni::AskOnClose, &TfrmSettings::chAskOnClose, false),
        Check("ShowButtonOnTaskbar", &TLoggerIni::ShowButtonOnTaskbar, &TfrmSettings::chShowTaksbar, false),
        Check("IsWatchdog", &TLoggerIni::IsWatchdog, &TfrmSettings::chWatchdog, true),
        Check("PreventSleep", &TLoggerIni::PreventSleep, &TfrmSettings::chPreventSleep, false),
        Check("UseNotifications", &TLoggerIni::UseNotifications, &TfrmSettings::chNotifications, true),
        Check("NotificationsRecordingOnly", &TLoggerIni::NotificationsRecordingOnly,
              &TfrmSettings::chSilenceRecordingOnly, false),
        // Range ends included: the boxes must not clip a value the settings allow.
        Number("RecLifetime", &TLoggerIni::RecLifetime, &TfrmSettings::nbRecLt, 36500, 1),
        Number("iSplitMin", &TLoggerIni::iSplitMin, &TfrmSettings::nbSplitMin, 1, 60),
        Number("SilenceSec", &TLoggerIni::SilenceSec, &TfrmSettings::nbSilenceSec, 600, 0),
        Number("SilenceThreshold", &TLoggerIni::SilenceThreshold, &TfrmSettings::nbThreshold, -90, 100),
        {"SampleRate", 22050, 48000, [](TLoggerIni& I, const QVariant& V) { I.SampleRate = V.toInt(); },
         [](const TLoggerIni& I) { return QVariant(I.SampleRate); },
         [](TfrmSettings& F, const QVariant& V) { F.cbRate->setCurrentText(V.toString() + QStringLiteral(" Hz")); },
         [](TfrmSettings& F) { return QVariant(F.cbRate->currentText().chopped(3).toInt()); }},
        {"PlayDev", 2, 0, [](TLoggerIni& I, const QVariant& V) { I.PlayDev = V.toInt(); },
         [](const TLoggerIni& I) { return QVariant(I.PlayDev); },
         [](TfrmSettings& F, const QVariant& V) { F.cbMainDev->setCurrentIndex(V.toInt()); },
         [](TfrmSettings& F) { return QVariant(F.cbMainDev->currentIndex()); }},
        Codec("MP3toOPUS", {{}, fmtMP3, 320, 2}, {{}, fmtOPUS, 10, 1}),
        Codec("OGGtoAAC", {{}, fmtOGG, 96, 1}, {{}, fmtAACPlus, 48, 2}),
        Codec("FLACtoMP3", {{}, fmtFLAC, 0, 2}, {{}, fmtMP3, 128, 1}),
        Codec("AACtoFLAC", {{}, fmtAACPlus, 32, 1}, {{}, fmtFLAC, 0, 1}),
    };
    return b;
}

class SettingsBinding : public SettingsWindow, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SettingsBinding, ShowsTheStoredValueAndStoresTheEditedOne) {
    // A is written before the window opens, so the control must show it; B then goes into the
    // control, and Store must carry it to memory and to disk.
    const Binding& b = Bindings()[GetParam()];
    b.SetIni(settings_->Ini(), b.A);
    TfrmSettings& f = Open();
    EXPECT_EQ(b.GetCtl(f), b.A);
    b.SetCtl(f, b.B);
    // If the control cannot take B, the stored value would say nothing, so the test stops here.
    ASSERT_EQ(b.GetCtl(f), b.B) << "the control does not take the second value";
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(b.GetIni(settings_->Ini()), b.B);
    // OK saves the settings file, too.
    EXPECT_EQ(b.GetIni(OnDisk()), b.B);
}

// The range ends at Bindings().size(), so each new entry adds a test by itself.
INSTANTIATE_TEST_SUITE_P(Controls, SettingsBinding, ::testing::Range<std::size_t>(0, Bindings().size()),
                         [](const auto& Info) { return std::string(Bindings()[Info.param].Name); });

// --- Cancel, flags and the format boxes -------------------------------------------------------

TEST_F(SettingsWindow, CancelStoresNothing) {
    // A whole copy is taken before opening and compared with operator== after Cancel.
    const TLoggerIni before = settings_->Ini();
    TfrmSettings& f = Open(true);
    f.edFolder->setText(QStringLiteral("/elsewhere/"));
    f.cbFormat->setCurrentIndex(fmtOGG);
    f.chNotifications->setChecked(!f.chNotifications->isChecked());
    f.nbSilenceSec->SetValue(99);
    // Autostart is ticked too, so Cancel must also leave the autostart folder untouched.
    f.cbAutostart->setChecked(true);
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_EQ(f.result(), QDialog::Rejected);
    EXPECT_TRUE(settings_->Ini() == before);
    // The fresh data folder has no settings file, so its absence proves nothing was saved.
    EXPECT_FALSE(QFile::exists(SettingsFile()));
    EXPECT_FALSE(QFile::exists(AutostartFileName(settings_->InstanceUID())));
}

TEST_F(SettingsWindow, FlagsStartClearAndFollowTheUser) {
    TfrmSettings& f = Open(true);
    // Filling the window sets none of the three flags.
    EXPECT_FALSE(f.NeedRestart || f.NeedRestart2 || f.CodecChanged);
    // Index 1 is stereo.
    f.cbChannels->setCurrentIndex(1);
    EXPECT_TRUE(f.CodecChanged);

    // The guard box clicked twice ends as it started, and still asks for a restart.
    QTest::mouseClick(f.chWatchdog, Qt::LeftButton);
    QTest::mouseClick(f.chWatchdog, Qt::LeftButton);
    // The flag is set by the clicks, not by a net change of the box.
    EXPECT_TRUE(f.NeedRestart2);
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(f.result(), QDialog::Accepted);
    // Exactly one message: the restart notice. The box ends as loaded, and the stored value is
    // false.
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].Text, QStringLiteral("Please restart Quorvel for settings to take effect."));
    EXPECT_FALSE(settings_->Ini().IsWatchdog);
}

TEST_F(SettingsWindow, FlacDisablesTheBitrateAndChangesThePreview) {
    TfrmSettings& f = Open(true);
    // The base encoder is MP3, hence the extension.
    EXPECT_TRUE(f.PreviewName().endsWith(QStringLiteral(".mp3")));
    f.cbFormat->setCurrentIndex(fmtFLAC);
    EXPECT_FALSE(f.cbBitrate->isEnabled());
    EXPECT_FALSE(f.Label17->isEnabled());
    EXPECT_TRUE(f.CodecChanged);
    EXPECT_TRUE(f.PreviewName().endsWith(QStringLiteral(".flac")));
    EXPECT_TRUE(f.lbFilename->toolTip().endsWith(QStringLiteral(".flac")));
    // Store derives the stored extension from the chosen format.
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().curencext, QStringLiteral("flac"));
    // Leaving FLAC enables the bitrate box and its label again.
    f.cbFormat->setCurrentIndex(fmtOPUS);
    EXPECT_TRUE(f.cbBitrate->isEnabled());
    EXPECT_TRUE(f.Label17->isEnabled());
}

// --- Stored values the lists do not offer -----------------------------------------------------

TEST_F(SettingsWindow, UnlistedRateAndBitrateAreKeptUnlessAnotherIsPicked) {
    settings_->Ini().SampleRate = 96000;
    // Neither 96000 nor 100 is in the lists; the count check below shows the rate box holds one
    // extra entry for it.
    settings_->Ini().curencprs = BuildEncoderCommandLine(fmtMP3, 100, 2);
    TfrmSettings& f = Open();
    EXPECT_EQ(f.cbRate->currentText(), QStringLiteral("96000 Hz"));
    EXPECT_EQ(f.cbBitrate->currentText(), QStringLiteral("100"));
    // Showing a stored value that the lists lack does not count as a codec change.
    EXPECT_FALSE(f.CodecChanged);
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().SampleRate, 96000);
    EXPECT_EQ(settings_->Ini().curencprs, BuildEncoderCommandLine(fmtMP3, 100, 2));

    // Loading again does not pile up extra entries; picking a listed value replaces the odd one.
    f.Load();
    // After a second Load there is still only one extra entry: the kSampleRates entries plus
    // 96000.
    EXPECT_EQ(f.cbRate->count(), static_cast<int>(std::size(qv::formats::kSampleRates)) + 1);
    f.cbRate->setCurrentText(QStringLiteral("48000 Hz"));
    f.cbBitrate->setCurrentText(QStringLiteral("128"));
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().SampleRate, 48000);
    EXPECT_EQ(settings_->Ini().curencprs, BuildEncoderCommandLine(fmtMP3, 128, 2));
}

TEST_F(SettingsWindow, NonsenseStoredValuesFallBackWithoutCrashing) {
    // None of these can be shown: rate 0, an unreadable encoder line, and device 7 when only three
    // outputs exist.
    settings_->Ini().SampleRate = 0;
    settings_->Ini().curencprs = QStringLiteral("not an encoder");
    settings_->Ini().PlayDev = 7;  // no such device
    TfrmSettings& f = Open();
    EXPECT_EQ(f.cbRate->currentText(), QStringLiteral("16000 Hz"));
    // -1 means no item is selected.
    EXPECT_EQ(f.cbMainDev->currentIndex(), -1);
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().SampleRate, 16000);
    EXPECT_EQ(settings_->Ini().PlayDev, 7);  // nothing was chosen, so the stored choice stays
    // The encoder falls back to MP3 at 64 with one channel.
    const TCodecParams p = ParseEncoderCommandLine(settings_->Ini().curencprs);
    EXPECT_EQ(p.FormatIdx, fmtMP3);
    EXPECT_EQ(p.Bitrate, 64);
    EXPECT_EQ(p.Channels, 1);
}

TEST_F(SettingsWindow, OutputFolderLosesCharactersFileNamesCannotHave) {
    TfrmSettings& f = Open();
    // The characters | ? * " < > are dropped and the slashes kept, so "/srv/rec|ords?*\"<>/"
    // becomes "/srv/records/".
    f.edFolder->setText(QStringLiteral("/srv/rec|ords?*\"<>/"));
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().SaveFolder, QStringLiteral("/srv/records/"));
}

// --- Key filters and the preview --------------------------------------------------------------

TEST_F(SettingsWindow, SerialNumberTakesOnlyTypedDigits) {
    TfrmSettings& f = Open(true);
    f.Edit3->setFocus();
    // The cursor goes to the end so typed keys append to "0042".
    f.Edit3->end(false);
    QTest::keyClicks(f.Edit3, QStringLiteral("1"));
    EXPECT_FALSE(QToolTip::isVisible());
    // The letter is refused and the tooltip appears; the digit before it raised none.
    QTest::keyClicks(f.Edit3, QStringLiteral("x"));
    EXPECT_EQ(f.Edit3->text(), QStringLiteral("00421"));
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("Only numbers allowed!")));
    // The minus and the space are refused and only the 9 is added, so "00421" becomes "004219".
    QTest::keyClicks(f.Edit3, QStringLiteral("-9 "));
    EXPECT_EQ(f.Edit3->text(), QStringLiteral("004219"));
    // Backspace passes the filter: two presses take "19" off and leave "0042".
    QTest::keyClick(f.Edit3, Qt::Key_Backspace);
    QTest::keyClick(f.Edit3, Qt::Key_Backspace);
    EXPECT_EQ(f.Edit3->text(), QStringLiteral("0042"));
    // Hidden so the tooltip does not carry over into the next test.
    QToolTip::hideText();
}

TEST_F(SettingsWindow, TemplateTakesNoTypedColon) {
    TfrmSettings& f = Open(true);
    f.edFile->setFocus();
    // The field is emptied with setText, so only the typed keys below meet the filter.
    f.edFile->setText(QString());
    // The colon is dropped silently: the text loses it and no message is shown.
    QTest::keyClicks(f.edFile, QStringLiteral("%hh:%mm"));
    EXPECT_EQ(f.edFile->text(), QStringLiteral("%hh%mm"));
    EXPECT_TRUE(shown_.empty());
}

TEST_F(SettingsWindow, PreviewFollowsFolderAndTemplateButNotTheSerialBeingTyped) {
    TfrmSettings& f = Open(true);
    const QString folder = tmp_.path() + QStringLiteral("/rec/");
    // The folder from SetUp, then "%sn-rec" with serial 0042 and the MP3 extension.
    EXPECT_EQ(f.PreviewName(), folder + QStringLiteral("0042-rec.mp3"));
    EXPECT_EQ(f.lbFilename->toolTip(), f.PreviewName());

    // The serial being typed is not used; the preview keeps the stored 0042.
    f.Edit3->setText(QStringLiteral("0100"));
    EXPECT_EQ(f.PreviewName(), folder + QStringLiteral("0042-rec.mp3"));

    f.edFile->setText(QStringLiteral("take-%sn"));
    EXPECT_EQ(f.PreviewName(), folder + QStringLiteral("take-0042.mp3"));
    // A folder without a trailing slash still gets one before the file name.
    f.edFolder->setText(QStringLiteral("/srv/a"));
    EXPECT_EQ(f.PreviewName(), QStringLiteral("/srv/a/take-0042.mp3"));
    EXPECT_EQ(f.lbFilename->text(), f.PreviewName());

    // A name wider than the label keeps its end and loses leading folders.
    f.edFolder->setText(QStringLiteral("/srv/") + QString(40, QLatin1Char('x')) + QStringLiteral("/") +
                        QString(40, QLatin1Char('y')) + QStringLiteral("/day"));
    // The label shortens the name to fit its width: leading folders become "/...", the end
    // "/day/take-0042.mp3" stays, and the tooltip keeps the full name.
    const QString shown = f.lbFilename->text();
    EXPECT_NE(shown, f.PreviewName());
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/.../"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/day/take-0042.mp3"))) << shown.toStdString();
    EXPECT_LE(f.lbFilename->fontMetrics().horizontalAdvance(shown), f.lbFilename->contentsRect().width());
    EXPECT_EQ(f.lbFilename->toolTip(), f.PreviewName());
}

// --- Lay-out in the shipped languages -----------------------------------------------------------

class SettingsLanguage : public SettingsWindow, public ::testing::WithParamInterface<const char*> {};

// Every caption is shown whole: the layouts must make room for the longest translation. Set
// QV_SCREENSHOT_DIR to a folder to get a picture of the window in each language there.
TEST_P(SettingsLanguage, EveryCaptionFits) {
    // The code is "En" or "De" and names the folder under Lang in the source tree.
    const QString code = QString::fromLatin1(GetParam());
    // The texts the code asks by key (the web page's warning) in the same language.
    settings_->SetLanguageFile(QStringLiteral(QV_SOURCE_DIR "/Lang/") + code + QStringLiteral("/logger.ini"));
    TfrmSettings& f = Open();
    // The form captions are translated here, while SetLanguageFile above covers texts fetched by
    // key; both use the same file.
    TranslateForm(&f, QStringLiteral(QV_SOURCE_DIR "/Lang/") + code + QStringLiteral("/logger.ini"),
                  QStringLiteral("Settings"));
    // A non-empty title is the sign that the translation was applied.
    EXPECT_NE(f.GroupBox7->title(), QString()) << "not translated";
    // Screen readers speak the number boxes' names in the same language.
    if (code == QLatin1String("De")) {
        EXPECT_EQ(f.nbSplitMin->AccessibleName(), QStringLiteral("Aufteilen nach (Minuten)"));
        // Switching to English and back shows the accessible name follows each translation; German
        // is restored for the layout checks.
        TranslateForm(&f, QStringLiteral(QV_SOURCE_DIR "/Lang/En/logger.ini"), QStringLiteral("Settings"));
        EXPECT_EQ(f.nbSplitMin->AccessibleName(), QStringLiteral("Split records (minutes)"));
        TranslateForm(&f, QStringLiteral(QV_SOURCE_DIR "/Lang/De/logger.ini"), QStringLiteral("Settings"));
    }
    // The web page with a user and a warning (a reachable address without a key), as it is at its
    // fullest.
    f.AskWebUser = [](QWidget*, const QStringList&, const QString&, QString* Name, QByteArray* Hash) {
        *Name = QStringLiteral("anna");
        *Hash = "pbkdf2-sha256$200000$eA==$eQ==";
        return true;
    };
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // Waiting 0 ms lets pending layout events run before sizes are read.
    QTest::qWait(0);
    // For every visible label, button or group box, the width must reach its size hint (labels,
    // buttons) or its minimum size hint (group boxes). Least guards against checking too few
    // widgets.
    auto checkCaptions = [&f](int Least) {
        int checked = 0;
        for (QWidget* w : f.findChildren<QWidget*>()) {
            // These labels shorten or wrap, so they may sit below their hints.
            if (!w->isVisible() || w == f.lbFilename || w == f.Label1 || w == f.lbWebFile || w == f.lbWebUrl ||
                w == f.lbWebWarning)
                continue;  // these shorten or wrap on purpose
            int needed = 0;
            if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
                needed = w->sizeHint().width();
            else if (qobject_cast<QGroupBox*>(w))
                needed = w->minimumSizeHint().width();
            else
                continue;
            ++checked;
            EXPECT_GE(w->width(), needed) << w->objectName().toStdString();
        }
        EXPECT_GE(checked, Least);
        // Still fits a small screen.
        EXPECT_LE(f.width(), 1000);
        EXPECT_LE(f.height(), 700);
    };
    checkCaptions(30);
    const QString shots = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    // A picture is saved only when QV_SCREENSHOT_DIR is set.
    if (!shots.isEmpty()) f.grab().save(shots + QStringLiteral("/settings_") + code + QStringLiteral(".png"));

    // Page 1 is the web page.
    f.PageControl1->setCurrentIndex(1);
    f.chWebEnabled->setChecked(true);
    f.edWebAddress->setText(QStringLiteral("0.0.0.0"));
    f.edWebCertificate->setText(QStringLiteral("/etc/quorvel/web.crt"));
    QTest::qWait(0);
    // The warning label must be shown and tall enough for its wrapped lines at its current width.
    EXPECT_TRUE(f.lbWebWarning->isVisible());
    // The warning's lines are shown whole: its label is as high as its wrapped text needs.
    EXPECT_GE(f.lbWebWarning->height(), f.lbWebWarning->heightForWidth(f.lbWebWarning->width()));
    if (!shots.isEmpty())
        f.grab().save(shots + QStringLiteral("/settings_web_warnings_") + code + QStringLiteral(".png"));
    // Adds a user through the AskWebUser hook set above.
    QTest::mouseClick(f.btWebAddUser, Qt::LeftButton);
    f.edWebCertificate->clear();
    f.edWebAddress->setText(QStringLiteral("127.0.0.1"));
    f.edWebCertificate->setText(QStringLiteral("/etc/quorvel/web.crt"));
    QTest::qWait(0);
    // The web page state is checked with a lower least count of 15.
    checkCaptions(15);
    if (!shots.isEmpty()) f.grab().save(shots + QStringLiteral("/settings_web_") + code + QStringLiteral(".png"));
}

// One test runs for each shipped language folder.
INSTANTIATE_TEST_SUITE_P(Shipped, SettingsLanguage, ::testing::Values("En", "De"));

// --- Number boxes -----------------------------------------------------------------------------

TEST(NqNumberBox, ValueIntRoundsHalfToEven) {
    TNqNumberBox box;
    // One decimal place lets the box hold x.5 values unrounded, so ValueInt does the rounding.
    box.SetDecimal(1);
    box.SetRange(-90, 100);
    // Halves go to the even neighbour: 12.5 gives 12, 13.5 gives 14, -12.5 gives -12, -0.5 gives
    // 0. Other values round to the nearest: 12.4 gives 12, 12.6 gives 13.
    const std::pair<double, int> cases[] = {{12.5, 12}, {13.5, 14}, {-12.5, -12}, {-13.5, -14},
                                            {-0.5, 0},  {12.4, 12}, {12.6, 13},   {100, 100}};
    for (const auto& [value, expected] : cases) {
        box.SetValue(value);
        EXPECT_EQ(box.ValueInt(), expected) << value;
    }
}

TEST_F(SettingsWindow, NumberBoxesKeepTheirRangesAndAreNamedForScreenReaders) {
    TfrmSettings& f = Open(true);
    // A value below or above each box's range must clamp to its end: 0 in the split box shows 1,
    // and 101 in the threshold box shows 100.
    const struct {
        TNqNumberBox* Box;
        double Below, Min, Above, Max;
    } ranges[] = {{f.nbSplitMin, 0, 1, 61, 60},
                  {f.nbRecLt, 0, 1, 40000, 36500},
                  {f.nbSilenceSec, -1, 0, 601, 600},
                  {f.nbThreshold, -91, -90, 101, 100}};
    for (const auto& r : ranges) {
        r.Box->SetValue(r.Below);
        EXPECT_EQ(r.Box->Value(), r.Min) << r.Box->objectName().toStdString();
        r.Box->SetValue(r.Above);
        EXPECT_EQ(r.Box->Value(), r.Max) << r.Box->objectName().toStdString();
    }
    // 12.5 is stored as 12 by half-to-even rounding.
    f.nbThreshold->SetValue(12.5);
    EXPECT_TRUE(f.Store());
    EXPECT_EQ(settings_->Ini().SilenceThreshold, 12);

    EXPECT_EQ(f.nbSplitMin->AccessibleName(), QStringLiteral("Split records (minutes)"));
    EXPECT_EQ(f.nbRecLt->AccessibleName(), QStringLiteral("Delete records after (days)"));
    // Label3 is tied to the silence box, and the buddy links point back from the labels to their
    // boxes.
    EXPECT_EQ(f.nbSilenceSec->AssociateLabel(), f.findChild<QLabel*>(QStringLiteral("Label3")));
    EXPECT_EQ(f.nbSilenceSec->AssociateLabel()->buddy(), f.nbSilenceSec);
    EXPECT_EQ(f.nbThreshold->AssociateLabel()->buddy(), f.nbThreshold);
    // The name reaches screen readers through Qt's accessibility interface, not only through
    // AccessibleName.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f.nbThreshold);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Threshold"));
}

// Stored numbers a box cannot show stay as they are through OK unless the box is changed: a
// threshold of -100 (or -101, as older files hold it) means digital silence only.
struct KeptNumberCase {
    const char* Name;
    int TLoggerIni::*Field;
    TNqNumberBox* TfrmSettings::*Box;
    int Stored;
    // An empty Edited leaves the box untouched.
    std::optional<double> Edited;
    int Expected;
};

// gtest prints the case by its name in messages instead of its raw bytes.
void PrintTo(const KeptNumberCase& c, std::ostream* os) { *os << c.Name; }

class SettingsKeptNumber : public SettingsWindow, public ::testing::WithParamInterface<KeptNumberCase> {};

TEST_P(SettingsKeptNumber, SurvivesOkUnlessChanged) {
    const KeptNumberCase& c = GetParam();
    // -100 and -101 lie below the threshold box's -90, and 900 lies above the silence box's 600,
    // so the boxes cannot show these values.
    settings_->Ini().*c.Field = c.Stored;
    TfrmSettings& f = Open(true);
    if (c.Edited) (f.*c.Box)->SetValue(*c.Edited);
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(settings_->Ini().*c.Field, c.Expected);
    // The kept value must also reach the file on disk.
    EXPECT_EQ(OnDisk().*c.Field, c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsKeptNumber,
    ::testing::Values(
        KeptNumberCase{"DigitalSilence", &TLoggerIni::SilenceThreshold, &TfrmSettings::nbThreshold, -100, {}, -100},
        KeptNumberCase{"DigitalSilenceOld", &TLoggerIni::SilenceThreshold, &TfrmSettings::nbThreshold, -101, {}, -101},
        KeptNumberCase{"ThresholdChanged", &TLoggerIni::SilenceThreshold, &TfrmSettings::nbThreshold, -100, -60.0, -60},
        KeptNumberCase{"SilenceSecondsAbove", &TLoggerIni::SilenceSec, &TfrmSettings::nbSilenceSec, 900, {}, 900}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- Hooks to the other windows -----------------------------------------------------------------

TEST_F(SettingsWindow, SourceWizardOkAsksForARestartOfTheSource) {
    TfrmSettings& f = Open(true);
    int restarts = 0;
    bool wizardOk = false;
    // The hook changes source_ even when it returns false, so an unchanged label shows the window
    // re-reads the description only after the wizard returns true.
    f.OpenSourceWizard = [&](QWidget* Parent) {
        EXPECT_EQ(Parent, &f);
        source_ = QStringLiteral("(JACK) default");
        return wizardOk;
    };
    f.RestartSource = [&] { ++restarts; };
    QTest::mouseClick(f.Button4, Qt::LeftButton);
    // A wizard that returns false asks for nothing and changes no label.
    EXPECT_FALSE(f.NeedRestart);
    EXPECT_EQ(f.Label1->text(), QStringLiteral("(PulseAudio) Studio"));
    wizardOk = true;
    QTest::mouseClick(f.Button4, Qt::LeftButton);
    EXPECT_TRUE(f.NeedRestart);
    EXPECT_EQ(f.Label1->text(), QStringLiteral("(JACK) default"));
    EXPECT_EQ(f.Label1->toolTip(), QStringLiteral("(JACK) default"));
    // The restart waits for OK and then runs once.
    EXPECT_EQ(restarts, 0);
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(restarts, 1);
}

// The source wizard stores its sample rate itself: OK here afterwards keeps it (the rate box
// shows it), while a rate the wizard left as it was keeps what was picked here meanwhile.
struct WizardRateCase {
    const char* Name;
    // The test checks only the first character, so the empty string means nothing is picked.
    const char* Picked;  // chosen in the rate box before the wizard; empty: nothing
    int WizardRate;
    const char* Shown;
    int Stored;
};

void PrintTo(const WizardRateCase& c, std::ostream* os) { *os << c.Name; }

class SettingsWizardRate : public SettingsWindow, public ::testing::WithParamInterface<WizardRateCase> {};

TEST_P(SettingsWizardRate, OkKeepsTheLatestChoice) {
    const WizardRateCase& c = GetParam();
    TfrmSettings& f = Open(true);  // 44100 stored
    if (*c.Picked) f.cbRate->setCurrentText(QString::fromUtf8(c.Picked));
    f.OpenSourceWizard = [&](QWidget*) {
        // The wizard writes the rate straight into the settings and saves them, apart from this
        // window.
        settings_->Ini().SampleRate = c.WizardRate;
        EXPECT_TRUE(settings_->Ini().Save(false));
        return true;
    };
    QTest::mouseClick(f.Button4, Qt::LeftButton);
    EXPECT_EQ(f.cbRate->currentText(), QString::fromUtf8(c.Shown));
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    EXPECT_EQ(settings_->Ini().SampleRate, c.Stored);
    EXPECT_EQ(OnDisk().SampleRate, c.Stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsWizardRate,
    ::testing::Values(WizardRateCase{"WizardRate", "", 48000, "48000 Hz", 48000},
                      WizardRateCase{"WizardRateNotListed", "", 37800, "37800 Hz", 37800},
                      WizardRateCase{"PickedHereThenWizardRate", "32000 Hz", 48000, "48000 Hz", 48000},
                      WizardRateCase{"PickedHereWizardRateUnchanged", "32000 Hz", 44100, "32000 Hz", 32000}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SettingsWindow, EmailSettingsGetTheAddressBeingEdited) {
    TfrmSettings& f = Open(true);
    QString handed;
    // The hook gets the address typed in the field, which was never stored.
    f.OpenEmailSettings = [&](QWidget*, const QString& To) {
        handed = To;
        // The e-mail window writes to the settings directly.
        settings_->Ini().SMTPServer = QStringLiteral("smtp.example.org");
        return true;
    };
    f.edEmailTo->setText(QStringLiteral("ops@example.org"));
    QTest::mouseClick(f.btEmailSettings, Qt::LeftButton);
    EXPECT_EQ(handed, QStringLiteral("ops@example.org"));
    // What the e-mail window stored stays after Cancel here.
    QTest::mouseClick(f.Button2, Qt::LeftButton);
    EXPECT_EQ(settings_->Ini().SMTPServer, QStringLiteral("smtp.example.org"));
    EXPECT_EQ(settings_->Ini().EmailTo, QString());
}

TEST_F(SettingsWindow, FormatLineAndTemplateHelp) {
    TfrmSettings& f = Open(true);
    QString line;
    // Store reports the chosen format's friendly name through this hook.
    f.FormatLineChanged = [&](const QString& Name) { line = Name; };
    f.cbFormat->setCurrentIndex(fmtOGG);
    f.cbBitrate->setCurrentText(QStringLiteral("96"));
    f.cbChannels->setCurrentIndex(1);
    EXPECT_TRUE(f.Store());
    // The expected name comes from a build-and-parse round trip, so the check does not depend on
    // its wording.
    EXPECT_EQ(line, ParseEncoderCommandLine(BuildEncoderCommandLine(fmtOGG, 96, 2)).FriendlyName);

    f.MacroHint->setText(QStringLiteral("Macros:\t%y year\t%sn serial"));
    // Tabs in the macro hint become line breaks in the Information message.
    QTest::mouseClick(f.btInfo, Qt::LeftButton);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].Icon, QMessageBox::Information);
    EXPECT_EQ(shown_[0].Text, QStringLiteral("Macros:\n%y year\n%sn serial"));
}

// --- Start on login ---------------------------------------------------------------------------

TEST_F(SettingsWindow, AutostartEntryIsWrittenAndRemoved) {
    TfrmSettings& f = Open();
    // The fresh config folder holds no entry, so the box starts unchecked.
    EXPECT_FALSE(f.cbAutostart->isChecked());
    f.cbAutostart->setChecked(true);
    EXPECT_TRUE(f.Store());
    // The file name comes from the instance UID and ends in _T1, the second folder part from
    // SetUp.
    EXPECT_EQ(AutostartFileName(settings_->InstanceUID()), AutostartDir() + QStringLiteral("Quorvel_T1.desktop"));
    const QByteArray entry = ReadFile(AutostartFileName(settings_->InstanceUID()));
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.constData();
    // The Exec line holds kExe in quotes.
    EXPECT_TRUE(entry.contains("\nExec=\"/opt/quorvel/quorvel\"\n")) << entry.constData();
    EXPECT_TRUE(entry.contains("\nType=Application\n"));

    // Load reads the box state back from the entry on disk.
    f.Load();
    EXPECT_TRUE(f.cbAutostart->isChecked());
    f.cbAutostart->setChecked(false);
    EXPECT_TRUE(f.Store());
    // Unticking and storing removes the entry, and no message is shown.
    EXPECT_FALSE(QFile::exists(AutostartFileName(settings_->InstanceUID())));
    EXPECT_TRUE(shown_.empty());
}

TEST_F(SettingsWindow, OlderEntriesOfThisProgramAreReplacedOthersKept) {
    const QString older = AutostartDir() + QStringLiteral("Quorvel_old.desktop");
    const QString other = AutostartDir() + QStringLiteral("mixer.desktop");
    const QString sibling = AutostartDir() + QStringLiteral("Quorvel_T2.desktop");
    // Same executable in another letter case, so this entry counts as this program's and must go.
    WriteFile(older, "[Desktop Entry]\nType=Application\nExec=\"/OPT/Quorvel/QUORVEL\"\n");
    WriteFile(other, "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/mixer\"\n");
    // Another installation's instance: a different executable, so not ours to touch.
    WriteFile(sibling, "[Desktop Entry]\nType=Application\nExec=\"/opt/quorvel2/quorvel\"\n");
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // Rewritten each round because the round before removed it; this form has spaces around
        // "=" and no Type line, and must still be found.
        WriteFile(older, "[Desktop Entry]\nExec = \"/OPT/Quorvel/QUORVEL\"\n");
        // Open replaces frm_, which destroys the previous round's window.
        TfrmSettings& f = Open();
        f.cbAutostart->setChecked(on);
        EXPECT_TRUE(f.Store());
        EXPECT_FALSE(QFile::exists(older));
        // The new entry exists only when the box is ticked, while the older one goes either way.
        EXPECT_EQ(QFile::exists(AutostartFileName(settings_->InstanceUID())), on);
        EXPECT_TRUE(QFile::exists(other));
        EXPECT_TRUE(QFile::exists(sibling));
    }
}

TEST_F(SettingsWindow, AutostartFailureIsReportedAndTheSettingsAreStillSaved) {
    // The config "folder" is a file, so no autostart folder can be made below it.
    WriteFile(tmp_.path() + QStringLiteral("/config"), "not a folder");
    TfrmSettings& f = Open(true);
    f.cbAutostart->setChecked(true);
    f.edInstanceName->setText(QStringLiteral("Studio C"));
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // The window still closes with Accepted and reports the failure as exactly one Warning.
    EXPECT_EQ(f.result(), QDialog::Accepted);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].Icon, QMessageBox::Warning);
    EXPECT_TRUE(shown_[0].Text.startsWith(QStringLiteral("The start on login could not be changed.")));
    // The other settings are still saved, in memory and on disk.
    EXPECT_EQ(settings_->Ini().InstanceName, QStringLiteral("Studio C"));
    EXPECT_EQ(OnDisk().InstanceName, QStringLiteral("Studio C"));
    // Store keeps failing while the autostart change cannot be made.
    EXPECT_FALSE(f.Store()) << "a failed autostart change must not count as stored";
}

}  // namespace
