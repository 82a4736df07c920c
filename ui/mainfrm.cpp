#include "mainfrm.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "app/dm_main.h"
#include "app/qv_init.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

void TLogListAdapter::AppendEntry(const QString& Text) {
    auto* item = new QListWidgetItem(Text);
    if (Text.contains(QStringLiteral("error"), Qt::CaseInsensitive)) item->setForeground(Qt::red);
    list_->addItem(item);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
}

TMainForm::TMainForm(TLoggerSession& Session, QWidget* parent)
    : QMainWindow(parent), session_(Session), dm_(Session.Controller()) {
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
}

TMainForm::~TMainForm() {
    // The list goes with the window; lines logged after it (the last encoders ending) still
    // reach Log.txt.
    if (EventLog) EventLog->SetControl(nullptr);
}

void TMainForm::UpdateCaption() {
    const QString name = LoggerIni ? LoggerIni->InstanceName : QString();
    setWindowTitle(QStringLiteral("%1 (%2) %3").arg(QStringLiteral("Quorvel"), GetFileVersionString(QString()), name));
}

void TMainForm::UpdateStatusLamp() {
    const bool rec = dm_.Recording();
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
        case 0:
            setGeometry(LoggerIni->X, LoggerIni->Y, LoggerIni->W2, LoggerIni->H2);
            break;
        case 1:
            showMaximized();
            break;
        default:
            break;
    }
    Label3->setText(ParseEncoderCommandLine(LoggerIni->curencprs).FriendlyName);
}

void TMainForm::InitializeOnce() {
    if (session_.Started()) return;
    dm_.StatusCallback = [this] { UpdateStatusLamp(); };
    PrepareWindow();
    session_.Start(logList_.get());
    lbSource2->setText(EscapeAmpersands(session_.SourceDescription()));
    UpdateStatusLamp();
    ShowAutoRecord(dm_.AutoRecord());
    LabelsUpdate.start();
}

bool TMainForm::AutoRecord() const { return dm_.AutoRecord(); }

void TMainForm::SetAutoRecord(bool Value) {
    dm_.SetAutoRecord(Value);
    ShowAutoRecord(Value);
}

void TMainForm::ShowAutoRecord(bool Value) {
    {
        QSignalBlocker block(chAutoRec);
        chAutoRec->setChecked(Value);
    }
    btRec->setVisible(!Value);
    btStop->setVisible(!Value);
}

void TMainForm::chAutoRecClick() {
    SetAutoRecord(chAutoRec->isChecked());
    qv::events::report(chAutoRec->isChecked() ? QStringLiteral("Auto recording enabled")
                                              : QStringLiteral("Auto recording disabled"));
}

void TMainForm::btRecClick() {
    qv::events::report(QStringLiteral("Manual start"));
    dm_.StartRecording();
    SetAutoRecord(false);
}

void TMainForm::btStopClick() {
    qv::events::report(QStringLiteral("Manual stop"));
    CurrentSlot = -1;
    dm_.StopRecording();
    SetAutoRecord(false);
}

void TMainForm::LabelsUpdateTimer() {
    if (dm_.Recording()) {
        const int64_t s = dm_.RecordedSeconds();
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
    if (session_.Closed()) {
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

void TMainForm::CloseSequence() {
    LabelsUpdate.stop();
    TWindowPlacement placement;
    placement.Maximized = isMaximized();
    placement.Geometry = geometry();
    session_.Close(&placement);
}
