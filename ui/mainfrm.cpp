#include "mainfrm.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHideEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QUrl>
#include <QWindow>

#include "app/dm_main.h"
#include "app/qv_guard_link.h"
#include "app/qv_init.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"
#include "ui/frm_archive.h"
#include "ui/frm_emailsettings.h"
#include "ui/frm_prelisten.h"
#include "ui/frm_qvsettings.h"
#include "ui/frm_scheduler.h"
#include "ui/frm_sourcewizard.h"
#include "ui/mainfrm_widgets.h"
#include "ui/nq_levelgraph2.h"
#include "ui/qv_translate.h"
#include "ui_mainfrm.h"

// The resources of a static library are registered by name, outside any namespace.
static void initResources() { Q_INIT_RESOURCE(quorvel); }

namespace {

bool headlessPlatform() {
    const QString p = QGuiApplication::platformName();
    return p == QLatin1String("offscreen") || p == QLatin1String("minimal");
}

}  // namespace

void TLogListAdapter::AppendEntry(const QString& Text) {
    auto* item = new QListWidgetItem(Text);
    if (Text.contains(QStringLiteral("error"), Qt::CaseInsensitive)) item->setForeground(Qt::red);
    list_->addItem(item);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
}

TRemainingText RemainingText(int64_t FreeBytes, int BitrateKbit, const QString& Days, const QString& Hours) {
    const float rate = static_cast<float>(BitrateKbit) / 8.0f * 1024.0f;  // bytes a second
    if (rate == 0.0f) return {};
    const auto secs = static_cast<int64_t>(static_cast<double>(std::max<int64_t>(FreeBytes, 0)) / rate);
    const int64_t totalHours = secs / 60 / 60;
    const int64_t days = totalHours / 24;
    const int64_t hours = totalHours - days * 24;
    const QString text = QStringLiteral("%1 %2 %3 %4").arg(days).arg(Days).arg(hours).arg(Hours);
    if (days > 1) return {text, false};
    return {QStringLiteral("* LOW! * ") + text, true};
}

QString RecordedText(int64_t Seconds) {
    const int64_t s = std::max<int64_t>(Seconds, 0);
    const int64_t hours = s / 3600;
    const int minutes = static_cast<int>((s / 60) % 60);
    const int seconds = static_cast<int>(s % 60);
    return hours > 0 ? QString::asprintf("%lld:%.2d:%.2d", static_cast<long long>(hours), minutes, seconds)
                     : QString::asprintf("%.2d:%.2d", minutes, seconds);
}

TMainForm::TMainForm(TLoggerSession& Session, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::TMainForm>()),
      session_(Session),
      settings_(Session.Settings()),
      dm_(Session.Controller()) {
    initResources();
    ui_->setupUi(this);
    createdMs_ = QDateTime::currentMSecsSinceEpoch();
    // The program ends only through this window's orderly close (closeEvent). In tray mode this
    // window is hidden, and prelisten or a message box may be the last visible window: closing it
    // must not end the event loop, which would skip stopping the recording and saving.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The help menu's separators around the maker's pages and the update check, which this
    // program does not have: the items exist for the language files, hidden.
    for (QAction* a : {ui_->N6, ui_->misep32, ui_->N1}) a->setSeparator(true);
    for (QLabel* l : {ui_->lbSource2, ui_->Label3, ui_->lbRemaining, ui_->lbRecorded}) l->setTextFormat(Qt::PlainText);
    QFont recorded = ui_->lbRecorded->font();
    recorded.setPixelSize(13);
    ui_->lbRecorded->setFont(recorded);

    // The meter on its dark background, with light grey scale figures.
    TNqLevelGraph2* meter = ui_->NqLevelGraph21;
    meter->setBackColor(QColor(0x2C, 0x2C, 0x2C));
    meter->setFrameColor(Qt::black);
    meter->setGradLow(QColor(0x80, 0xFF, 0x80));
    meter->setGradHigh(QColor(0xFF, 0x3C, 0x3C));
    meter->setLevelFrameColor(Qt::black);
    meter->setSmoothLevel(false);
    meter->setBottom_dB(-30);
    meter->setMax_dB(0);
    QFont meterFont = meter->font();
    meterFont.setPixelSize(11);
    meter->setFont(meterFont);
    QPalette meterPalette = meter->palette();
    meterPalette.setColor(QPalette::WindowText, QColor(0xE9, 0xE9, 0xE9));
    meter->setPalette(meterPalette);
    ui_->btRec->setVisible(false);
    ui_->btStop->setVisible(false);
    connect(ui_->btPrelisten, &QPushButton::clicked, this, &TMainForm::OpenPrelisten);
    // The archive window lives as long as the main window; Init fills it once started.
    ArchiveFrm = new TArchiveFrm(dm_.Archive(), settings_, this, [this] { return dm_.RecordedSeconds(); });
    connect(ui_->btArchive, &QPushButton::clicked, this, &TMainForm::btArchiveClick);
    connect(ui_->Archive1, &QAction::triggered, this, &TMainForm::btArchiveClick);

    connect(ui_->btRec, &QPushButton::clicked, this, &TMainForm::btRecClick);
    connect(ui_->btStop, &QPushButton::clicked, this, &TMainForm::btStopClick);
    connect(ui_->chAutoRec, &QCheckBox::clicked, this, &TMainForm::chAutoRecClick);
    connect(ui_->Settings2, &QAction::triggered, this, &TMainForm::Settings2Click);
    connect(ui_->btScheduler, &QPushButton::clicked, this, &TMainForm::btSchedulerClick);
    connect(ui_->Scheduler1, &QAction::triggered, this, &TMainForm::btSchedulerClick);
    connect(ui_->Exit1, &QAction::triggered, this, &QWidget::close);
    connect(ui_->About1, &QAction::triggered, this, &TMainForm::About1Click);
    connect(ui_->Opensettingsfolder1, &QAction::triggered, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(settings_.DataDir())); });
    OpenHelp = [this](const QString& Page) { ShowHelp(settings_, Page); };
    connect(ui_->Contents1, &QAction::triggered, this, [this] { OpenHelp(QStringLiteral("index.html")); });
    connect(ui_->QuickStart1, &QAction::triggered, this, [this] { OpenHelp(QStringLiteral("quickstart.html")); });
    // The key left of 1 with Alt, and Ctrl+Tab, bring the prelisten window to the front; always
    // taken here, whether it is open or not.
    for (const QKeySequence& k : {QKeySequence(Qt::ALT | Qt::Key_QuoteLeft), QKeySequence(Qt::CTRL | Qt::Key_Tab)})
        new QShortcut(k, this, [this] {
            if (prelisten_) prelisten_->Focus();
        });

    LabelsUpdate.setInterval(1000);
    VuMeterTmr.setInterval(80);
    TmrSourceStatus.setInterval(1000);
    tmrFirstRun.setInterval(500);
    connect(&LabelsUpdate, &QTimer::timeout, this, &TMainForm::LabelsUpdateTimer);
    connect(&VuMeterTmr, &QTimer::timeout, this, &TMainForm::VuMeterTmrTimer);
    connect(&TmrSourceStatus, &QTimer::timeout, this, &TMainForm::TmrSourceStatusTimer);
    connect(&tmrFirstRun, &QTimer::timeout, this, &TMainForm::tmrFirstRunTimer);
    LabelsUpdate.start();
    TmrSourceStatus.start();
    // The meter's timer runs only while the window can be seen (UpdateMeterTimer).

    TrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(QStringLiteral("Quorvel"));
    TrayMenu = new QMenu(this);
    TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
    TrayIcon1->setContextMenu(TrayMenu);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) RestoreApp();
    });

    logList_ = std::make_unique<TLogListAdapter>(ui_->lvLog);
    UpdateCaption();
    UpdateStatusLamp();
}

TMainForm::~TMainForm() {
    // The list goes with the window; lines logged after it (the last encoders ending) still
    // reach Log.txt.
    if (TQvLog* log = session_.Log()) log->SetControl(nullptr);
    // A prelisten window still open would otherwise call back into this one.
    if (prelisten_) prelisten_->close();
}

void TMainForm::OpenPrelisten() {
    if (prelisten_) return;
    prelisten_ = new TPrelistenFrm([this] { return dm_.RecordingMixer(); }, settings_, [this] { RestoreApp(); });
    prelisten_->show();
}

void TMainForm::UpdateCaption() {
    const QString name = settings_.Ini().InstanceName;
    setWindowTitle(QStringLiteral("%1 (%2) %3").arg(QStringLiteral("Quorvel"), GetFileVersionString(QString()), name));
}

void TMainForm::UpdateStatusLamp() { ui_->pStatus->SetTag(dm_.Recording() ? 1 : 0); }

void TMainForm::UpdateMeterTimer() {
    const bool seen = isVisible() && !isMinimized();
    if (seen && !VuMeterTmr.isActive())
        VuMeterTmr.start();
    else if (!seen && VuMeterTmr.isActive())
        VuMeterTmr.stop();
}

void TMainForm::hideEvent(QHideEvent* e) {
    QMainWindow::hideEvent(e);
    UpdateMeterTimer();
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    UpdateMeterTimer();
    // Posted, so the start-up runs once the window is on screen and the event loop turns.
    QTimer::singleShot(0, this, [this] { InitializeOnce(); });
}

void TMainForm::PrepareWindow() {
    switch (settings_.Ini().State2) {
        case -1:
            if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
            break;
        case 0:
            setGeometry(settings_.Ini().X, settings_.Ini().Y, settings_.Ini().W2, settings_.Ini().H2);
            break;
        case 1:
            showMaximized();
            break;
        default:
            break;
    }
    // A window that lies on no screen is centred on the primary one.
    bool onScreen = false;
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().intersects(frameGeometry())) onScreen = true;
    if (!onScreen && QGuiApplication::primaryScreen())
        move(QGuiApplication::primaryScreen()->availableGeometry().center() - rect().center());
    ui_->Label3->setText(ParseEncoderCommandLine(settings_.Ini().curencprs, &settings_.Ini()).FriendlyName);
    ArchiveFrm->Init();
}

void TMainForm::InitializeOnce() {
    if (session_.Started()) return;
    dm_.StatusCallback = [this] { UpdateStatusLamp(); };
    PrepareWindow();
    firstRun_ = settings_.Ini().FirstRun;
    session_.Start(logList_.get());
    // WM_START_GUARD: the guard starts once the start-up is done and the event loop turns.
    QTimer::singleShot(0, this,
                       [this] { session_.Guard().Start(QCoreApplication::arguments().mid(1), session_.Settings()); });
    FSourceName = session_.SourceDescription();
    ui_->lbSource2->setText(FSourceName);
    ui_->lbSource2->setToolTip(FSourceName);
    BuildLanguageMenu(ui_->mLangList, settings_, [this](const QString&) { TranslateMainWindow(); });
    BuildStyleMenu(ui_->Style1, settings_);
    // The stored style once the event loop turns, as a style menu item would apply it.
    QTimer::singleShot(0, this, [this] { ApplyStoredStyle(settings_); });
    UpdateTaskbarMode();
    BuildTrayMenu();
    TranslateMainWindow();
    UpdateStatusLamp();
    ShowAutoRecord(dm_.AutoRecord());
    if (firstRun_) tmrFirstRun.start();
}

void TMainForm::TranslateMainWindow() {
    TranslateForm(this, settings_.LanguageFile(), QStringLiteral("Main"));
    if (SchedulerFrm) TranslateForm(SchedulerFrm, settings_.LanguageFile(), QStringLiteral("Scheduler"));
    ArchiveFrm->Translate();
    // The menu items take the buttons' texts.
    ui_->Archive1->setText(ui_->btArchive->text());
    ui_->Scheduler1->setText(ui_->btScheduler->text());
    UpdateStatusLamp();
}

void TMainForm::BuildTrayMenu() {
    TrayMenu->clear();
    for (QAction* a : ui_->QvMenuMain->actions()) {
        if (a == ui_->Style1->menuAction() || a == ui_->mLangList->menuAction()) continue;
        if (a->isSeparator()) {
            TrayMenu->addSeparator();
            continue;
        }
        QAction* copy = TrayMenu->addAction(a->text());
        copy->setEnabled(a->isEnabled());
        copy->setVisible(a->isVisible());
        connect(copy, &QAction::triggered, a, &QAction::trigger);
    }
}

void TMainForm::UpdateTaskbarMode() {
    if (settings_.Ini().ShowButtonOnTaskbar) {
        TrayIcon1->hide();
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray the task bar is the only way back to the window: it stays there.
        if (!noTrayLogged_)
            qv::events::report(QStringLiteral("The desktop has no system tray: the window keeps its task bar entry."));
        noTrayLogged_ = true;
        return;
    }
    TrayIcon1->setIcon(windowIcon());
    TrayIcon1->setToolTip(QStringLiteral("Quorvel"));
    TrayIcon1->show();
}

void TMainForm::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange) UpdateMeterTimer();
    // In tray mode a minimized window leaves the task bar; the tray icon brings it back.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon1->isVisible())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) hide();
        });
}

void TMainForm::RestoreApp() {
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

bool TMainForm::CloseWithoutConfirm() {
    closeWithoutConfirm_ = true;
    return close();
}

bool TMainForm::AutoRecord() const { return dm_.AutoRecord(); }

void TMainForm::SetAutoRecord(bool Value) {
    dm_.SetAutoRecord(Value);
    ShowAutoRecord(Value);
}

void TMainForm::ShowAutoRecord(bool Value) {
    {
        QSignalBlocker block(ui_->chAutoRec);
        ui_->chAutoRec->setChecked(Value);
    }
    ui_->btRec->setVisible(!Value);
    ui_->btStop->setVisible(!Value);
}

void TMainForm::chAutoRecClick() {
    SetAutoRecord(ui_->chAutoRec->isChecked());
    qv::events::report(ui_->chAutoRec->isChecked() ? QStringLiteral("Auto recording enabled")
                                                   : QStringLiteral("Auto recording disabled"));
}

void TMainForm::btRecClick() {
    qv::events::report(QStringLiteral("Manual start"));
    dm_.StartRecording();
    SetAutoRecord(false);
}

void TMainForm::btStopClick() {
    qv::events::report(QStringLiteral("Manual stop"));
    dm_.CurrentSlot = -1;
    dm_.StopRecording();
    SetAutoRecord(false);
}

void TMainForm::LabelsUpdateTimer() {
    if (dm_.Recording()) {
        ui_->lbRecorded->setText(RecordedText(dm_.RecordedSeconds()));
    } else {
        ui_->lbRemaining->setText(
            QStringLiteral("? %1 ? %2")
                .arg(settings_.LangString(QStringLiteral("days")), settings_.LangString(QStringLiteral("hours"))));
        ShowRemainingLow(false);
        ui_->lbRecorded->setText(QStringLiteral("0:00:00"));
    }
    const int bitrate = ParseEncoderCommandLine(settings_.Ini().curencprs, &settings_.Ini()).Bitrate;
    const TRemainingText r =
        RemainingText(dm_.SaveFolderFreeBytes(), bitrate, settings_.LangString(QStringLiteral("days")),
                      settings_.LangString(QStringLiteral("hours")));
    if (r.Text.isEmpty()) return;
    ui_->lbRemaining->setText(r.Text);
    ShowRemainingLow(r.Low);
}

void TMainForm::ShowRemainingLow(bool Low) {
    // A style sheet of its own wins over the application's style; it is set only when it changes,
    // since every setting re-polishes the label.
    if (Low == remainingLow_) return;
    remainingLow_ = Low;
    ui_->lbRemaining->setStyleSheet(Low ? QStringLiteral("color: red;") : QString());
}

void TMainForm::VuMeterTmrTimer() {
    const uint32_t v = dm_.Level();
    ui_->NqLevelGraph21->setLevelL(static_cast<float>(v & 0xFFFF) / 32767.0f);
    ui_->NqLevelGraph21->setLevelR(static_cast<float>(v >> 16) / 32767.0f);
}

void TMainForm::TmrSourceStatusTimer() {
    if (!session_.Started()) return;
    if ((settings_.Ini().SourceType == 0 && FSourceName.isEmpty()) || settings_.Ini().SourceType == 1)
        FSourceName = dm_.Recorder().SourceDescription();
    // A source that could not be opened: the line says what to do, short enough to fit; its hint
    // holds the source and the whole advice.
    if (!dm_.Recorder().SourceError().isEmpty()) {
        const QString advice = TdmMain::SourceInitHint();
        const QString line = QString::fromUtf16(kSourceLineHint);
        ui_->lbSource2->setText(TranslationString(settings_, line, line));
        ui_->lbSource2->setToolTip(FSourceName + QStringLiteral(" \u2014 ") +
                                   TranslationString(settings_, advice, advice));
        return;
    }
    // A label shows "&" as it is; the hint keeps the whole text where the line is cut.
    ui_->lbSource2->setText(FSourceName);
    ui_->lbSource2->setToolTip(FSourceName);
}

void TMainForm::tmrFirstRunTimer() {
    if (QDateTime::currentMSecsSinceEpoch() - createdMs_ < 700) return;
    tmrFirstRun.stop();
    // Nobody could answer on a display-less platform, and the guide would open in no browser.
    if (headlessPlatform()) return;
    if (MyMessageBox(settings_.LangString(QStringLiteral("firstrun")), QStringLiteral("Quorvel"),
                     MB_YESNO | MB_ICONQUESTION) == IDYES)
        ui_->QuickStart1->trigger();
}

void TMainForm::ReopenSource() {
    dm_.ReopenSource();
    FSourceName.clear();
}

void TMainForm::Settings2Click() {
    TfrmSettings form(settings_, this);
    TranslateForm(&form, settings_.LanguageFile(), QStringLiteral("Settings"));
    form.OpenSourceWizard = [this](QWidget* Parent) { return ShowSourceWizard(Parent, settings_); };
    form.OpenEmailSettings = [this](QWidget* Parent, const QString& EmailTo) {
        return ShowEmailSettings(Parent, settings_, EmailTo);
    };
    // The source as the controller's input describes it (a stream's with the reader's caption).
    form.SourceDescription = [this] { return dm_.Recorder().SourceDescription(); };
    // A new source is opened at once; the file being recorded ends and the next one starts on it.
    form.RestartSource = [this] {
        ReopenSource();
        sourceReopened_ = true;
    };
    form.FormatLineChanged = [this](const QString& Name) { ui_->Label3->setText(Name); };
    sourceReopened_ = false;
    if (form.exec() != QDialog::Accepted) return;
    // The web server serves with what the page wrote to web.ini from now on.
    if (form.WebChanged) session_.WebSettingsChanged();
    dm_.UpdateSilenceChecker();
    UpdateTaskbarMode();
    UpdateCaption();
    FSourceName.clear();
    if (form.CodecChanged) {
        // The new format takes over with the next file, which starts at once when one was running.
        // On the same input it goes on without a gap; otherwise the chain is built anew.
        if (!sourceReopened_ && !dm_.ChangeFormat()) ReopenSource();
        session_.PreventSleep(settings_.Ini().PreventSleep);
    }
}

void TMainForm::btSchedulerClick() {
    if (!SchedulerFrm) {
        SchedulerFrm = new TSchedulerFrm(settings_.Ini().Schedule, dm_.DayOfWeekFirst, this);
        TranslateForm(SchedulerFrm, settings_.LanguageFile(), QStringLiteral("Scheduler"));
    }
    SchedulerFrm->show();
    SchedulerFrm->raise();
    SchedulerFrm->activateWindow();
}

void TMainForm::btArchiveClick() {
    if (!ArchiveFrm->isVisible()) {
        // Centred on the main window, moved inside the screen where it would stick out.
        QRect r = ArchiveFrm->frameGeometry();
        r.moveCenter(frameGeometry().center());
        if (QScreen* s = screen()) {
            const QRect avail = s->availableGeometry();
            r.moveRight(std::min(r.right(), avail.right()));
            r.moveBottom(std::min(r.bottom(), avail.bottom()));
            r.moveLeft(std::max(r.left(), avail.left()));
            r.moveTop(std::max(r.top(), avail.top()));
        }
        ArchiveFrm->move(r.topLeft());
    }
    ArchiveFrm->show();
    ArchiveFrm->raise();
    ArchiveFrm->activateWindow();
}

void TMainForm::About1Click() {
    const QString text =
        QStringLiteral(
            "<h3>Quorvel %1</h3><p>A broadcast logger: records one audio source around the clock into "
            "files that start at clock minutes.</p><p>Libraries:</p><ul>"
            "<li>Qt %2 (LGPL 3)</li><li>FFmpeg: libavformat, libavcodec, libavutil, libswresample (LGPL 2.1 or "
            "later)</li><li>libcurl (curl licence, MIT-like)</li><li>OpenSSL (Apache 2.0)</li>"
            "<li>libsoxr (LGPL 2.1 or later)</li><li>PulseAudio client library (LGPL 2.1 or later)</li>"
            "<li>ALSA library (LGPL 2.1 or later)</li><li>JACK (LGPL 2.1 or later)</li></ul>")
            .arg(GetFileVersionString(QString()).toHtmlEscaped(), QString::fromLatin1(qVersion()));
    QMessageBox::about(this, QStringLiteral("About Quorvel"), text);
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (session_.Closed()) {
        e->accept();
        return;
    }
    if (!closeWithoutConfirm_ && settings_.Ini().AskOnClose) {
        if (MyMessageBox(settings_.LangString(QStringLiteral("confirm")), QStringLiteral("Close Quorvel"),
                         MB_YESNO | MB_ICONQUESTION) != IDYES) {
            e->ignore();
            return;
        }
    }
    CloseSequence();
    TrayIcon1->hide();
    e->accept();
    // Everything is stopped and saved: the program's event loop ends.
    QCoreApplication::quit();
}

void TMainForm::CloseSequence() {
    LabelsUpdate.stop();
    // The listening and the player end before the recording chain goes.
    if (prelisten_) prelisten_->close();
    ArchiveFrm->StopPlayback();
    TWindowPlacement placement;
    placement.Maximized = isMaximized();
    placement.Geometry = isMaximized() ? normalGeometry() : geometry();
    // The guard ends last, also after a close that failed, so it never sees the logger vanish
    // and restarts nothing.
    struct GuardEnd {
        TGuardLink& guard;
        ~GuardEnd() { guard.Terminate(); }
    } guardEnd{session_.Guard()};
    session_.Close(&placement);
}
