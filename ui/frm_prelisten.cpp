#include "frm_prelisten.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLayout>
#include <stdexcept>

#include "audio/output.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/qv_translate.h"
#include "ui_frm_prelisten.h"

namespace {
// The tap could not be made: the window shows the engine's text and closes.
class EPrelistenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace

void TPrelistenFrm::Focus() {
    show();
    raise();
    activateWindow();
}

TPrelistenFrm::TPrelistenFrm(TMixerSource Mixer, const TLoggerSettings& Settings, std::function<void()> FocusMainWindow)
    : mixer_(std::move(Mixer)),
      focusMainWindow_(std::move(FocusMainWindow)),
      settings_(Settings),
      ui_(std::make_unique<Ui::PrelistenFrm>()) {
    ui_->setupUi(this);
    lbStatus = ui_->lbStatus;
    btStop = ui_->btStop;
    connect(btStop, &QPushButton::clicked, this, &QWidget::close);
    tmrPrebuf = new QTimer(this);
    tmrPrebuf->setObjectName(QStringLiteral("tmrPrebuf"));
    tmrPrebuf->setInterval(100);
    connect(tmrPrebuf, &QTimer::timeout, this, &TPrelistenFrm::tmrPrebufTimer);
}

TPrelistenFrm::~TPrelistenFrm() { StopPrelisten(); }

void TPrelistenFrm::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (started_) return;
    started_ = true;
    TranslateForm(this, settings_.LanguageFile(), QStringLiteral("Prelisten"));
    // The tap and the output start once the window is on screen.
    QMetaObject::invokeMethod(this, &TPrelistenFrm::WMApp, Qt::QueuedConnection);
}

void TPrelistenFrm::WMApp() {
    try {
        StartPrelisten();
    } catch (const EPrelistenError& ex) {
        MyMessageBox(QStringLiteral("Unable to play: ") + QString::fromUtf8(ex.what()), QStringLiteral("Prelisten"),
                     MB_ICONERROR);
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void TPrelistenFrm::StartPrelisten() {
    std::string error;
    tap_ = qv::audio::PrelistenTap::start(mixer_ ? mixer_() : 0, &error);
    if (!tap_) throw EPrelistenError(error);
    playDev_ = settings_.Ini().PlayDev;
    deviceTaken_ = qv::audio::InitPlaybackDevice(playDev_);
    if (!deviceTaken_) {
        ShowFailure(TranslationString(
            settings_, QStringLiteral("The playback device could not be opened: choose it in Settings."),
            QStringLiteral("The playback device could not be opened: choose it in Settings.")));
        return;
    }
    tmrPrebuf->start();
}

void TPrelistenFrm::tmrPrebufTimer() {
    if (failed_) return;
    const qv::audio::Handle mixer = mixer_ ? mixer_() : 0;
    if (tap_ && tap_->channel() != mixer) {
        // A format or source change: the old mixer went with the tap's DSP, and the new one (if
        // any yet) may have another rate or channel count; the tap and its output start anew.
        StopTap();
        lbStatus->setText(TranslationString(settings_, QStringLiteral("Waiting for the input stream..."),
                                            QStringLiteral("Waiting for the input stream...")));
    }
    if (!tap_) {
        if (mixer == 0) return;
        std::string error;
        tap_ = qv::audio::PrelistenTap::start(mixer, &error);
        if (!tap_) return;  // tried again on the next tick
    }
    const QString playingText = TranslationString(settings_, QStringLiteral("Playing input stream..."),
                                                  QStringLiteral("Playing input stream..."));
    const QString failedText =
        TranslationString(settings_, QStringLiteral("The input stream could not be played on the playback device."),
                          QStringLiteral("The input stream could not be played on the playback device."));
    if (!playing_) {
        if (tap_->queuedBytes() <= tap_->prebufferBytes()) return;
        // The archive player may have made another device current meanwhile.
        if (!qv::audio::outputSetDevice(playDev_) || !qv::audio::channelPlay(tap_->output())) {
            ShowFailure(failedText);
            return;
        }
        playing_ = true;
        lbStatus->setText(playingText);
        return;
    }
    // The output thread stops a stream whose server or sink went away.
    if (qv::audio::channelPlayState(tap_->output()) == qv::audio::kActiveStopped) ShowFailure(failedText);
}

void TPrelistenFrm::StopTap() {
    if (tap_) {
        qv::audio::channelStopOutput(tap_->output());
        tap_.reset();
    }
    playing_ = false;
}

void TPrelistenFrm::ShowFailure(const QString& Text) {
    failed_ = true;
    tmrPrebuf->stop();
    StopTap();
    lbStatus->setText(Text);
    // The text wraps: the window grows to show all its lines.
    layout()->activate();
    if (const int h = heightForWidth(width()); h > height()) resize(width(), h);
}

void TPrelistenFrm::StopPrelisten() {
    tmrPrebuf->stop();
    StopTap();
    if (deviceTaken_) qv::audio::FreePlaybackDevice(playDev_);
    deviceTaken_ = false;
}

// Every way of closing ends here (Stop, Escape, the close button through closeEvent): the sound
// stops and the window frees itself.
void TPrelistenFrm::reject() {
    StopPrelisten();
    QDialog::reject();
    deleteLater();
}

void TPrelistenFrm::keyPressEvent(QKeyEvent* e) {
    const auto mods = e->modifiers() & ~Qt::KeypadModifier;
    if ((mods == Qt::AltModifier && e->key() == Qt::Key_QuoteLeft) ||
        (mods == Qt::ControlModifier && e->key() == Qt::Key_Tab)) {
        if (focusMainWindow_) focusMainWindow_();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}
