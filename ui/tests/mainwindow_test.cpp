// The main window against a recorder stand-in: the switch and the buttons with their log lines,
// the recorded and remaining time, the lamp, red log lines, the close question, the window's
// placement, the tray menu. The machinery behind the window is the session's and is tested there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "app/dm_main.h"
#include "app/qv_guard_link.h"
#include "app/qv_init.h"
#include "app/qv_session.h"
#include "archive/qv_archive.h"
#include "audio/engine.h"
#include "eventlog/qv_log.h"
#include "input/audio_input.h"
#include "recorder_ops_stub.h"
#include "recording/qv_recording.h"
#include "settings/qv_settings.h"
#include "settings/qv_web_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_wait.h"
#include "ui/frm_archive.h"
#include "ui/frm_prelisten.h"
#include "ui/frm_qvsettings.h"
#include "ui/frm_scheduler.h"
#include "ui/mainfrm.h"
#include "ui/mainfrm_widgets.h"
#include "ui_mainfrm.h"

namespace {

TEST(MainWindowText, RecordedTime) {
    const std::pair<int64_t, const char*> cases[] = {{0, "00:00"},      {59, "00:59"},       {3599, "59:59"},
                                                     {3600, "1:00:00"}, {90000, "25:00:00"}, {-5, "00:00"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(RecordedText(s), QString::fromLatin1(text)) << s;
}

TEST(MainWindowText, RemainingTime) {
    // 64 kbit/s = 8192 bytes a second.
    const int64_t perHour = 8192LL * 3600;
    struct Case {
        int64_t free;
        int kbit;
        const char* text;
        bool low;
    };
    const Case cases[] = {
        {(24 + 5) * perHour + 100, 64, "* LOW! * 1 days 5 hours", true},
        {48 * perHour, 64, "2 days 0 hours", false},
        {0, 64, "* LOW! * 0 days 0 hours", true},
        {-1, 64, "* LOW! * 0 days 0 hours", true},
        {1000 * perHour, 64, "41 days 16 hours", false},
        {perHour * 100, 0, "", false},  // no bitrate: the line keeps what it shows
    };
    for (const Case& c : cases) {
        const TRemainingText r = RemainingText(c.free, c.kbit, QStringLiteral("days"), QStringLiteral("hours"));
        EXPECT_EQ(r.Text, QString::fromLatin1(c.text)) << c.free;
        EXPECT_EQ(r.Low, c.low) << c.free;
    }
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ =
            std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), tmp_.path() + QLatin1Char('/')});
        settings_->Ini().SchedulerEnabled = false;
        settings_->Ini().PreventSleep = false;
        settings_->Ini().FirstRun = false;
        settings_->Ini().curencprs = QStringLiteral("lame -r -s %SR -b 64 -a -m m - ::s");
        settings_->Ini().SaveFolder = tmp_.path() + QStringLiteral("/rec/");
        settings_->SetLangStrings({{QStringLiteral("days"), QStringLiteral("days")},
                                   {QStringLiteral("hours"), QStringLiteral("hours")},
                                   {QStringLiteral("confirm"), QStringLiteral("Are you sure?")}});
        dm_ = std::make_unique<TdmMain>(*settings_, archive_);
        dm_->FreeSpaceQuery = [this](const QString&) { return freeBytes_; };
        dm_->ArchiveChecker.stop();
        ops_ = std::make_unique<TRecorderOpsStub>(*dm_);
        TRecorderOpsStub::Fns& r = ops_->fn;
        r.StartRecordingEx = [this](const QString& m) {
            recording_ = true;
            if (log_) log_->Add(m);
            return true;
        };
        r.StopFile = [this] { recording_ = false; };
        r.Recording = [this] { return recording_; };
        r.InitInput = [] { return true; };
        r.CloseInput = [this] { ++closes_; };
        r.SourceDescription = [] { return QStringLiteral("(Input) Studio <A> & B"); };
        r.SourceError = [this] { return sourceError_; };
        r.RecordedSec = [this] { return recordedSec_; };
        session_ = std::make_unique<TLoggerSession>(*settings_, *dm_, log_, guard_);
    }
    void TearDown() override {
        form_.reset();
        session_.reset();
        log_.reset();
        dm_.reset();
        settings_.reset();
    }
    // The window shown and its start-up run.
    TMainForm& open() {
        form_ = std::make_unique<TMainForm>(*session_);
        form_->show();
        EXPECT_TRUE(qv::testing::waitUntil([&] { return session_->Started(); }, std::chrono::seconds(5),
                                           [] { QCoreApplication::processEvents(); }));
        return *form_;
    }
    Ui::TMainForm& ui() { return *form_->ui(); }
    QStringList logLines() const {
        QStringList out;
        for (int i = 0; i < form_->ui()->lvLog->count(); ++i) {
            const QString t = form_->ui()->lvLog->item(i)->text();
            out << t.mid(t.indexOf(QLatin1Char(']')) + 2);
        }
        return out;
    }

    QTemporaryDir tmp_;
    // The run's settings, as the set-up owns them; the window is handed them by the session.
    std::unique_ptr<TLoggerSettings> settings_;
    qv::archive::TArchive archive_;
    std::unique_ptr<TdmMain> dm_;
    std::optional<TQvLog> log_;  // the process's event log slot
    TGuardLink guard_;
    std::unique_ptr<TRecorderOpsStub> ops_;
    std::unique_ptr<TLoggerSession> session_;
    std::unique_ptr<TMainForm> form_;
    bool recording_ = false;
    int closes_ = 0;
    int64_t recordedSec_ = 0;
    int64_t freeBytes_ = 0;
    QString sourceError_;
};

TEST_F(MainWindow, AutoOffShowsRecAndStopAndTheButtonsDriveTheRecorder) {
    TMainForm& f = open();
    // Started with the schedule off: the switch off, Rec and Stop shown, nothing logged about it.
    EXPECT_FALSE(ui().chAutoRec->isChecked());
    EXPECT_TRUE(ui().btRec->isVisible());
    EXPECT_TRUE(ui().btStop->isVisible());
    EXPECT_FALSE(dm_->HourChecker.isActive());
    EXPECT_FALSE(logLines().join(u'\n').contains(QStringLiteral("Auto recording")));
    EXPECT_EQ(ui().lbSource2->text(), QStringLiteral("(Input) Studio <A> & B"));
    EXPECT_EQ(ui().lbSource2->toolTip(), QStringLiteral("(Input) Studio <A> & B"));

    QTest::mouseClick(ui().btRec, Qt::LeftButton);
    EXPECT_TRUE(recording_);
    EXPECT_EQ(ui().pStatus->Tag(), 1);
    QTest::mouseClick(ui().btStop, Qt::LeftButton);
    EXPECT_FALSE(recording_);
    EXPECT_EQ(ui().pStatus->Tag(), 0);
    EXPECT_FALSE(ui().chAutoRec->isChecked()) << "Stop leaves automatic recording off";
    EXPECT_TRUE(ui().btRec->isVisible());

    QTest::mouseClick(ui().chAutoRec, Qt::LeftButton);
    EXPECT_TRUE(f.AutoRecord());
    EXPECT_TRUE(dm_->HourChecker.isActive());
    EXPECT_FALSE(ui().btRec->isVisible());
    EXPECT_FALSE(ui().btStop->isVisible());
    QTest::mouseClick(ui().chAutoRec, Qt::LeftButton);
    EXPECT_FALSE(dm_->SplitChecker.isActive());

    const QStringList lines = logLines();
    for (const char* l : {"Manual start", "Manual stop", "Auto recording enabled", "Auto recording disabled"})
        EXPECT_TRUE(lines.contains(QString::fromLatin1(l))) << l << "\n" << lines.join(u'\n').toStdString();
    EXPECT_LT(lines.indexOf(QStringLiteral("Manual start")), lines.indexOf(QStringLiteral("Manual stop")));
}

TEST_F(MainWindow, TimeLinesFollowTheRecorderAndTheDrive) {
    freeBytes_ = (24 + 5) * 8192LL * 3600;
    open();
    form_->LabelsUpdateTimer();
    EXPECT_EQ(ui().lbRecorded->text(), QStringLiteral("0:00:00"));
    EXPECT_EQ(ui().lbRemaining->text(), QStringLiteral("* LOW! * 1 days 5 hours"));
    EXPECT_TRUE(ui().lbRemaining->styleSheet().contains(QStringLiteral("red")));
    recording_ = true;
    recordedSec_ = 3599;
    freeBytes_ = 48 * 8192LL * 3600;
    form_->LabelsUpdateTimer();
    EXPECT_EQ(ui().lbRecorded->text(), QStringLiteral("59:59"));
    EXPECT_EQ(ui().lbRemaining->text(), QStringLiteral("2 days 0 hours"));
    EXPECT_FALSE(ui().lbRemaining->styleSheet().contains(QStringLiteral("red")));

    // A format without a bitrate: the question marks, kept while recording.
    settings_->Ini().curencprs = QStringLiteral("my-encoder --quiet - ::s");
    recording_ = false;
    form_->LabelsUpdateTimer();
    EXPECT_EQ(ui().lbRemaining->text(), QStringLiteral("? days ? hours"));
    recording_ = true;
    form_->LabelsUpdateTimer();
    EXPECT_EQ(ui().lbRemaining->text(), QStringLiteral("? days ? hours"));
}

// A source that cannot be opened: the source line says what to do, in the window's language, its
// hint names the source with the whole advice; the line shows the source again once it opened.
TEST_F(MainWindow, SourceLineSaysWhatToDoWhileTheSourceFails) {
    const QString name = QStringLiteral("(Input) Studio <A> & B");
    const QString advice = QString::fromUtf16(qv::recording::kSourceInitHint);
    const QString oldLanguage = settings_->LanguageFile();
    struct Case {
        const char* language;  // none: the English texts from the code
        QString line, hint;
    };
    const Case cases[] = {
        {nullptr, QString::fromUtf16(kSourceLineHint), name + QStringLiteral(" \u2014 ") + advice},
        {"De", QStringLiteral("Quelle wählen: Einstellungen \u2192 Quelle"),
         name + QStringLiteral(" \u2014 Wählen Sie die Quelle unter Einstellungen \u2192 Quelle oder starten Sie den "
                               "Soundserver.")},
        {"En", QString::fromUtf16(kSourceLineHint), name + QStringLiteral(" \u2014 ") + advice},
    };
    open();
    for (const Case& c : cases) {
        settings_->SetLanguageFile(
            c.language ? QStringLiteral(QV_SOURCE_DIR "/Lang/%1/logger.ini").arg(QLatin1String(c.language))
                       : QString());
        sourceError_ = QStringLiteral("Source channel init error: [6] wrong device selected (code=23).");
        form_->TmrSourceStatusTimer();
        EXPECT_EQ(ui().lbSource2->text(), c.line) << (c.language ? c.language : "none");
        EXPECT_EQ(ui().lbSource2->toolTip(), c.hint);
        sourceError_.clear();
        form_->TmrSourceStatusTimer();
        EXPECT_EQ(ui().lbSource2->text(), name);
        EXPECT_EQ(ui().lbSource2->toolTip(), name);
    }
    settings_->SetLanguageFile(oldLanguage);
}

TEST_F(MainWindow, LogLinesWithErrorAreRed) {
    open();
    for (const char* l : {"Source channel init error: x", "ERROR in y", "An Error", "All fine"})
        log_->Add(QString::fromLatin1(l));
    const int n = ui().lvLog->count();
    ASSERT_GE(n, 4);
    for (int i = n - 4; i < n - 1; ++i) EXPECT_EQ(ui().lvLog->item(i)->foreground().color(), QColor(Qt::red)) << i;
    EXPECT_NE(ui().lvLog->item(n - 1)->foreground().color(), QColor(Qt::red));
}

TEST_F(MainWindow, CloseQuestionAnsweredNoStopsNothing) {
    settings_->Ini().AskOnClose = true;
    int asked = 0;
    SetMessageBoxHandler([&](const QString&, const QString& Caption, int) {
        ++asked;
        EXPECT_EQ(Caption, QStringLiteral("Close Quorvel"));
        return IDNO;
    });
    open();
    ui().btRec->click();
    EXPECT_FALSE(form_->close());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(recording_);
    EXPECT_EQ(closes_, 0);
    EXPECT_FALSE(session_->Closed());
    EXPECT_FALSE(logLines().contains(QStringLiteral("Exit")));

    SetMessageBoxHandler([](const QString&, const QString&, int) { return IDYES; });
    EXPECT_TRUE(form_->close());
    EXPECT_FALSE(recording_);
    EXPECT_EQ(closes_, 1);
    SetMessageBoxHandler({});
}

// Maximized at the close: the next start is maximized, and the stored normal bounds stay; a
// position on no screen is moved onto the primary screen.
TEST_F(MainWindow, PlacementSurvivesMaximizedAndOffScreen) {
    settings_->Ini().AskOnClose = false;
    settings_->Ini().State2 = 0;
    settings_->Ini().X = 20;
    settings_->Ini().Y = 30;
    settings_->Ini().W2 = 600;
    settings_->Ini().H2 = 300;
    open();
    EXPECT_EQ(form_->geometry().size(), QSize(600, 300));
    form_->showMaximized();
    QCoreApplication::processEvents();
    ASSERT_TRUE(form_->close());
    TLoggerIni saved(settings_->DataDir());
    saved.Read(settings_->ProgramDir());
    EXPECT_EQ(saved.State2, 1);
    EXPECT_EQ(saved.W2, 600);
    EXPECT_EQ(saved.X, 20);

    form_.reset();
    session_ = std::make_unique<TLoggerSession>(*settings_, *dm_, log_, guard_);
    settings_->Ini().State2 = 0;
    settings_->Ini().X = -30000;
    settings_->Ini().Y = -30000;
    open();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.intersects(form_->frameGeometry())) << form_->x() << "," << form_->y();
}

TEST_F(MainWindow, TrayMenuCopiesTheMainMenuWithoutStyleAndLanguage) {
    open();
    QStringList items;
    for (QAction* a : form_->TrayMenu->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items, (QStringList{QStringLiteral("Settings..."), QStringLiteral("Open settings folder"),
                                  QStringLiteral("-"), QStringLiteral("Archive"), QStringLiteral("Scheduler"),
                                  QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("Exit")}));
    // A copy does what its original does.
    settings_->Ini().AskOnClose = false;
    form_->TrayMenu->actions().last()->trigger();
    EXPECT_TRUE(session_->Closed());
}

// The scheduler window is made once and shown again by the button and the menu item; it edits the
// schedule the hour check reads.
TEST_F(MainWindow, SchedulerWindowIsOneWindowForTheRun) {
    open();
    EXPECT_EQ(form_->SchedulerFrm, nullptr);
    ui().btScheduler->click();
    ASSERT_NE(form_->SchedulerFrm, nullptr);
    TSchedulerFrm* first = form_->SchedulerFrm;
    EXPECT_TRUE(first->isVisible());
    first->hide();
    ui().Scheduler1->trigger();
    EXPECT_EQ(form_->SchedulerFrm, first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(ui().Scheduler1->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
}

// Tray mode on a desktop without a tray: the window keeps its task bar entry, and says so once.
TEST_F(MainWindow, TrayModeWithoutATrayKeepsTheWindowReachable) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    settings_->Ini().ShowButtonOnTaskbar = false;
    open();
    form_->UpdateTaskbarMode();
    EXPECT_FALSE(form_->TrayIcon1->isVisible());
    EXPECT_TRUE(form_->isVisible());
    form_->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(form_->isVisible()) << "a minimized window without a tray stays on the task bar";
    EXPECT_EQ(logLines().filter(QStringLiteral("no system tray")).size(), 1) << logLines().join(u'\n').toStdString();
}

// OK in the settings window after a new format: the file being recorded ends, the chain is built
// again and the next file starts at once; the format line shows the new format.
TEST_F(MainWindow, SettingsWithANewFormatStartTheNextFileOnANewChain) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_.path() + QStringLiteral("/config")));
    open();
    ui().btRec->click();
    ASSERT_TRUE(recording_);
    int inits = 0, starts = 0, stops = 0;
    ops_->fn.InitInput = [&] {
        ++inits;
        return true;
    };
    ops_->fn.StartRecordingEx = [&](const QString&) {
        ++starts;
        recording_ = true;
        return true;
    };
    ops_->fn.StopFile = [&] {
        ++stops;
        recording_ = false;
    };
    const QString before = ui().Label3->text();
    QTimer::singleShot(0, form_.get(), [&] {
        auto* settings = form_->findChild<TfrmSettings*>();
        ASSERT_NE(settings, nullptr);
        const int flac = settings->cbFormat->findText(QStringLiteral("FLAC"), Qt::MatchContains);
        ASSERT_GE(flac, 0);
        settings->cbFormat->setCurrentIndex(flac);
        settings->Button1->click();
    });
    ui().Settings2->trigger();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(recording_);
    EXPECT_NE(ui().Label3->text(), before);
    EXPECT_TRUE(settings_->Ini().curencprs.contains(QStringLiteral("flac"), Qt::CaseInsensitive))
        << settings_->Ini().curencprs.toStdString();
    qunsetenv("XDG_CONFIG_HOME");
}

// OK in the settings window after a change on its Web access page asks the session to give the web
// server the new web.ini (the process object's hook restarts it); OK without such a change does not.
TEST_F(MainWindow, SettingsWithNewWebAccessRestartTheWebServer) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_.path() + QStringLiteral("/config")));
    int restarts = 0;
    session_->SetRunHooks({}, {}, [&] { ++restarts; });
    open();
    auto okAfter = [&](std::function<void(TfrmSettings&)> Change) {
        QTimer::singleShot(0, form_.get(), [&] {
            auto* settings = form_->findChild<TfrmSettings*>();
            ASSERT_NE(settings, nullptr);
            Change(*settings);
            settings->Button1->click();
        });
        ui().Settings2->trigger();
    };
    okAfter([](TfrmSettings& s) { s.chWebEnabled->setChecked(true); });
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(ReadWebSettings(WebSettingsFileName(settings_->DataDir())).Enabled);
    okAfter([](TfrmSettings& s) { s.chAskOnClose->setChecked(!s.chAskOnClose->isChecked()); });
    EXPECT_EQ(restarts, 1) << "nothing changed for the web server";
    qunsetenv("XDG_CONFIG_HOME");
}

// The Archive button and menu item show the archive window over the index; the prelisten button
// opens one prelisten window, which waits for audio; Alt+` and Ctrl+Tab are taken by the window.
TEST_F(MainWindow, ArchiveAndPrelistenOpenFromTheMainWindow) {
    settings_->Ini().PlayDev = 0;
    for (int i = 0; i < 3; ++i) {
        TArchiveItem it;
        it.DT = 45292.0 + i;
        it.Length = 60;
        it.Filename = tmp_.path() + QStringLiteral("/rec/%1.mp3").arg(i);
        archive_.Items() << it;
    }
    TMainForm& f = open();
    ASSERT_NE(f.ArchiveFrm, nullptr);
    EXPECT_TRUE(ui().btArchive->isEnabled());
    EXPECT_TRUE(ui().Archive1->isEnabled());
    EXPECT_TRUE(ui().btPrelisten->isEnabled());
    ui().btArchive->click();
    EXPECT_TRUE(f.ArchiveFrm->isVisible());
    EXPECT_EQ(f.ArchiveFrm->lvHistory->model()->rowCount(), 3);
    f.ArchiveFrm->hide();
    ui().Archive1->trigger();
    EXPECT_TRUE(f.ArchiveFrm->isVisible());
    f.ArchiveFrm->hide();

    // A mixer nothing pulls: the window stays at "Initializing...".
    const qv::audio::Handle mixer = qv::audio::mixerCreate(44100, 2, 0);
    dm_->Rec().Input().RecMixer = mixer;
    QStringList boxes;
    SetMessageBoxHandler([&](const QString& Text, const QString&, int) {
        boxes << Text;
        return IDOK;
    });
    ui().btPrelisten->click();
    TPrelistenFrm* p = f.Prelisten();
    ASSERT_NE(p, nullptr);
    ui().btPrelisten->click();
    EXPECT_EQ(f.Prelisten(), p) << "one prelisten window at most";
    QTest::qWait(400);
    EXPECT_EQ(p->lbStatus->text(), QStringLiteral("Initializing..."));
    EXPECT_NE(p->Tap(), nullptr);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('\n')).toStdString();
    QTest::keyClick(&f, Qt::Key_QuoteLeft, Qt::AltModifier);
    QTest::keyClick(&f, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(f.Prelisten(), p);
    p->btStop->click();
    QTest::qWait(50);
    EXPECT_EQ(f.Prelisten(), nullptr);
    SetMessageBoxHandler({});
    dm_->Rec().Input().RecMixer = 0;
    qv::audio::streamFree(mixer);
}

}  // namespace
