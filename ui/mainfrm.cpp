#include "mainfrm.h"

#include "app/dm_main.h"
#include "app/qv_init.h"
#include "input/audio_input.h"
#include "recording/qv_recording.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

void TLogListAdapter::AppendEntry(const QString& Text) {
    auto* item = new QListWidgetItem(Text);
    if (Text.contains(QStringLiteral("error"), Qt::CaseInsensitive)) item->setForeground(Qt::red);
    list_->addItem(item);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainForm"));
    resize(534, 211);
    setMinimumSize(450, 230);

    auto* central = new QWidget(this);
    auto* rows = new QVBoxLayout(central);
    auto* line1 = new QHBoxLayout;
    auto* lbSource = new QLabel(QStringLiteral("Source:"), central);
    lbSource->setObjectName(QStringLiteral("lbSource"));
    lbSource2 = new QLabel(central);
    lbSource2->setObjectName(QStringLiteral("lbSource2"));
    line1->addWidget(lbSource);
    line1->addWidget(lbSource2, 1);
    auto* line2 = new QHBoxLayout;
    auto* lbCodec = new QLabel(QStringLiteral("Codec:"), central);
    lbCodec->setObjectName(QStringLiteral("lbCodec"));
    Label3 = new QLabel(central);
    Label3->setObjectName(QStringLiteral("Label3"));
    lbRecorded = new QLabel(QStringLiteral("0:00:00"), central);
    lbRecorded->setObjectName(QStringLiteral("lbRecorded"));
    pStatus = new QLabel(central);
    pStatus->setObjectName(QStringLiteral("pStatus"));
    pStatus->setFixedSize(14, 14);
    line2->addWidget(lbCodec);
    line2->addWidget(Label3, 1);
    line2->addWidget(pStatus);
    line2->addWidget(lbRecorded);
    lvLog = new QListWidget(central);
    lvLog->setObjectName(QStringLiteral("lvLog"));
    auto* buttons = new QHBoxLayout;
    btRec = new QPushButton(QStringLiteral("Rec"), central);
    btRec->setObjectName(QStringLiteral("btRec"));
    btStop = new QPushButton(QStringLiteral("Stop"), central);
    btStop->setObjectName(QStringLiteral("btStop"));
    chAutoRec = new QCheckBox(QStringLiteral("Auto"), central);
    chAutoRec->setObjectName(QStringLiteral("chAutoRec"));
    buttons->addWidget(chAutoRec);
    buttons->addStretch(1);
    buttons->addWidget(btRec);
    buttons->addWidget(btStop);
    rows->addLayout(line1);
    rows->addLayout(line2);
    rows->addWidget(lvLog, 1);
    rows->addLayout(buttons);
    setCentralWidget(central);

    connect(btRec, &QPushButton::clicked, this, &TMainForm::btRecClick);
    connect(btStop, &QPushButton::clicked, this, &TMainForm::btStopClick);
    connect(chAutoRec, &QCheckBox::clicked, this, &TMainForm::chAutoRecClick);
    LabelsUpdate.setInterval(1000);
    connect(&LabelsUpdate, &QTimer::timeout, this, &TMainForm::LabelsUpdateTimer);

    logList_ = std::make_unique<TLogListAdapter>(lvLog);
    UpdateCaption();
    UpdateStatusLamp();
    if (dmMain) dmMain->Init();
}

TMainForm::~TMainForm() {
    // The event log lives as long as the main window; its writer drains what is queued.
    TQvLog* log = EventLog;
    EventLog = nullptr;
    delete log;
    StopPreventSleep();
}

void TMainForm::UpdateCaption() {
    const QString name = LoggerIni ? LoggerIni->InstanceName : QString();
    setWindowTitle(QStringLiteral("%1 (%2) %3").arg(QStringLiteral("Quorvel"), GetFileVersionString(QString()), name));
}

void TMainForm::UpdateStatusLamp() {
    const bool rec = RecState.Recording();
    pStatus->setProperty("Tag", rec ? 1 : 0);
    pStatus->setStyleSheet(rec ? QStringLiteral("background: red;") : QStringLiteral("background: gray;"));
}

void TMainForm::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // Posted, so the start-up runs once the window is on screen and the event loop turns.
    QTimer::singleShot(0, this, [this] { InitializeOnce(); });
}

void TMainForm::PrepareWindow() {
    if (!LoggerIni) return;
    switch (LoggerIni->State2) {
    case -1:
        if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
        break;
    case 0: setGeometry(LoggerIni->X, LoggerIni->Y, LoggerIni->W2, LoggerIni->H2); break;
    case 1: showMaximized(); break;
    default: break;
    }
    Label3->setText(ParseEncoderCommandLine(LoggerIni->curencprs).FriendlyName);
}

void TMainForm::InitializeOnce() {
    if (FInitizlized) return;
    FInitizlized = true;
    if (dmMain) dmMain->StatusCallback = [this] { UpdateStatusLamp(); };
    PrepareWindow();
    if (dmMain) dmMain->Start(logList_.get());
    InitSourceChannel();
    lbSource2->setText(EscapeAmpersands(GetSourceDescription()));
    UpdateStatusLamp();
    if (LoggerIni) {
        SetAutoRecord(LoggerIni->SchedulerEnabled);
        LoggerIni->FirstRun = false;
        if (LoggerIni->PreventSleep) StartPreventSleep(1);
    }
    LabelsUpdate.start();
}

void TMainForm::SetAutoRecord(bool Value) {
    FAutoRecord = Value;
    {
        QSignalBlocker block(chAutoRec);
        chAutoRec->setChecked(Value);
    }
    if (dmMain) {
        if (Value) {
            dmMain->HourChecker.start();
            dmMain->SplitChecker.start();
        } else {
            dmMain->HourChecker.stop();
            dmMain->SplitChecker.stop();
        }
    }
    if (Value) CurrentSlot = -1;
    btRec->setVisible(!Value);
    btStop->setVisible(!Value);
}

void TMainForm::chAutoRecClick() {
    SetAutoRecord(chAutoRec->isChecked());
    if (EventLog)
        EventLog->Add(chAutoRec->isChecked() ? QStringLiteral("Auto recording enabled")
                                             : QStringLiteral("Auto recording disabled"));
}

void TMainForm::btRecClick() {
    if (EventLog) EventLog->Add(QStringLiteral("Manual start"));
    if (dmMain) dmMain->StartRecording();
    SetAutoRecord(false);
}

void TMainForm::btStopClick() {
    if (EventLog) EventLog->Add(QStringLiteral("Manual stop"));
    CurrentSlot = -1;
    if (dmMain) dmMain->StopRecording();
    SetAutoRecord(false);
}

void TMainForm::LabelsUpdateTimer() {
    if (RecState.Recording()) {
        const int64_t s = RecState.GetRecordedSec();
        const int64_t hours = s / 3600;
        const int minutes = static_cast<int>((s / 60) % 60);
        const int seconds = static_cast<int>(s % 60);
        lbRecorded->setText(hours > 0 ? QString::asprintf("%d:%.2d:%.2d", static_cast<int>(hours), minutes, seconds)
                                      : QString::asprintf("%.2d:%.2d", minutes, seconds));
    } else {
        lbRecorded->setText(QStringLiteral("0:00:00"));
    }
}

void TMainForm::closeEvent(QCloseEvent* e) {
    if (closed_) {
        e->accept();
        return;
    }
    if (!CloseWithoutConfirm.load() && LoggerIni && LoggerIni->AskOnClose) {
        if (MyMessageBox(LangString(QStringLiteral("confirm")), QStringLiteral("Close Quorvel"),
                         MB_YESNO | MB_ICONQUESTION) != IDYES) {
            e->ignore();
            return;
        }
    }
    CloseSequence();
    e->accept();
}

void TMainForm::SaveWindowPosition() {
    if (!LoggerIni) return;
    if (isMaximized()) {
        LoggerIni->State2 = 1;
    } else {
        LoggerIni->State2 = 0;
        LoggerIni->X = geometry().x();
        LoggerIni->Y = geometry().y();
        LoggerIni->W2 = geometry().width();
        LoggerIni->H2 = geometry().height();
    }
    LoggerIni->Save(false);
}

void TMainForm::CloseSequence() {
    closed_ = true;
    if (EventLog) EventLog->Add(QStringLiteral("Exit"));
    if (LoggerIni) LoggerIni->SchedulerEnabled = FAutoRecord;
    AppClosing.store(true);
    LabelsUpdate.stop();
    std::exception_ptr failure;
    try {
        if (dmMain) {
            dmMain->HourChecker.stop();
            dmMain->SplitChecker.stop();
            dmMain->RecoveryChecker.stop();
            dmMain->StopRecording();
        }
        CloseInput(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (dmMain) dmMain->Stop();
    SaveWindowPosition();
    if (failure) std::rethrow_exception(failure);
}
