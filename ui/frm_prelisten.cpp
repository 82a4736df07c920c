#include "frm_prelisten.h"

#include <QCloseEvent>
#include <QKeyEvent>

#include "audio/output.h"
#include "input/audio_input.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/qv_translate.h"
#include "ui_frm_prelisten.h"

namespace {
TPrelistenFrm* gInstance = nullptr;
}

TPrelistenFrm* TPrelistenFrm::Instance() { return gInstance; }

void TPrelistenFrm::Prelisten() {
    if (gInstance) return;
    gInstance = new TPrelistenFrm;
    gInstance->show();
}

void TPrelistenFrm::Focus() {
    if (!gInstance) return;
    gInstance->show();
    gInstance->raise();
    gInstance->activateWindow();
}

TPrelistenFrm::TPrelistenFrm() : ui_(std::make_unique<Ui::PrelistenFrm>()) {
    ui_->setupUi(this);
    lbStatus = ui_->lbStatus;
    btStop = ui_->btStop;
    connect(btStop, &QPushButton::clicked, this, &QWidget::close);
    tmrPrebuf = new QTimer(this);
    tmrPrebuf->setObjectName(QStringLiteral("tmrPrebuf"));
    tmrPrebuf->setInterval(100);
    connect(tmrPrebuf, &QTimer::timeout, this, &TPrelistenFrm::tmrPrebufTimer);
}

TPrelistenFrm::~TPrelistenFrm() {
    StopPrelisten();
    if (gInstance == this) gInstance = nullptr;
}

void TPrelistenFrm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (started_) return;
    started_ = true;
    TranslateForm(this, QStringLiteral("Prelisten"));
    // The tap and the output start once the window is on screen.
    QMetaObject::invokeMethod(this, &TPrelistenFrm::WMApp, Qt::QueuedConnection);
}

void TPrelistenFrm::WMApp() {
    try {
        StartPrelisten();
    } catch (const EAudioException& ex) {
        MyMessageBox(QStringLiteral("Unable to play: ") + ex.Message(), QStringLiteral("Prelisten"), MB_ICONERROR);
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void TPrelistenFrm::StartPrelisten() {
    playDev_ = LoggerIni ? LoggerIni->PlayDev : 1;
    qv::audio::InitPlaybackDevice(playDev_);
    deviceTaken_ = true;
    std::string error;
    tap_ = qv::audio::PrelistenTap::start(RecMixer.load(), &error);
    if (!tap_) throw EAudioException(QString::fromStdString(error));
    tmrPrebuf->start();
}

void TPrelistenFrm::tmrPrebufTimer() {
    if (!tmrPrebuf->isActive() || !tap_) return;
    if (tap_->queuedBytes() > tap_->prebufferBytes()) {
        tmrPrebuf->stop();
        lbStatus->setText(
            TranslationString(QStringLiteral("Playing input stream..."), QStringLiteral("Playing input stream...")));
        qv::audio::channelPlay(tap_->output());
    }
}

void TPrelistenFrm::StopPrelisten() {
    tmrPrebuf->stop();
    if (tap_) {
        qv::audio::channelStopOutput(tap_->output());
        tap_.reset();
    }
    if (deviceTaken_) qv::audio::FreePlaybackDevice(playDev_);
    deviceTaken_ = false;
}

// Every way of closing ends here (Stop, Escape, the close button through closeEvent): the window
// is forgotten, the sound stops and the window frees itself.
void TPrelistenFrm::reject() {
    if (gInstance == this) gInstance = nullptr;
    StopPrelisten();
    QDialog::reject();
    deleteLater();
}

void TPrelistenFrm::keyPressEvent(QKeyEvent* e) {
    const auto mods = e->modifiers() & ~Qt::KeypadModifier;
    if ((mods == Qt::AltModifier && e->key() == Qt::Key_QuoteLeft) ||
        (mods == Qt::ControlModifier && e->key() == Qt::Key_Tab)) {
        if (FocusMainWindow) FocusMainWindow();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}
