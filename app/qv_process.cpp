#include "qv_process.h"

#include <QCoreApplication>

#include "audio/engine.h"
#include "input/audio_input.h"
#include "qv_crash.h"
#include "qv_init.h"
#include "recording/qv_inputmonitor.h"
#include "recording/qv_recording.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"

TLoggerSetup::TLoggerSetup() {
    // The engine has no Qt: its lines join the others in the event sink, which holds them until
    // the event log exists.
    qv::audio::setLogSink([](const std::string& s) { qv::events::report(QString::fromStdString(s)); });
    settings_ = LoadSettings();
    InstallStreamSource(settings_->Ini());
    InstallCrashHandlers(*settings_);
}

TLoggerSetup::~TLoggerSetup() { ForgetCrashSettings(); }

std::unique_ptr<TLoggerProcess> TLoggerProcess::Create(TLoggerSettings& Settings) {
    auto lock = std::make_unique<TInstanceLock>();
    if (!lock->Acquire(Settings.DataDir())) return nullptr;
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    ResolveDefaultLoopback(Settings.Ini());
    // The recorder's wiring. The stall watchdog of the sound-card input: started and stopped with
    // the input, it re-opens a source that stopped delivering; the current file goes on.
    qv::recording::InstallInputMonitor();
    qv::recording::SetAppClosingFlag(&AppClosing);
    return std::unique_ptr<TLoggerProcess>(new TLoggerProcess(Settings, std::move(lock)));
}

TLoggerProcess::TLoggerProcess(TLoggerSettings& Settings, std::unique_ptr<TInstanceLock> Lock)
    : settings_(Settings),
      lock_(std::move(Lock)),
      controller_(std::make_unique<TdmMain>(settings_)),
      session_(std::make_unique<TLoggerSession>(settings_, *controller_, eventLog_)) {
    // The guard's ping and another copy's restore request reach the logger through its socket.
    socket_ = std::make_unique<qv::watchdog::TLoggerSocket>([] { return GuardHealth.load(); },
                                                            [this] {
                                                                if (restore_) restore_();
                                                            });
    if (!socket_->Start())
        qv::events::report(QStringLiteral("The logger's local socket could not be opened: ") + socket_->ErrorString());
    // The status for `quorvel --status` and systemd's notifications.
    service_ =
        std::make_unique<TServiceLink>(*session_, [this](const QByteArray& Line) { socket_->PublishStatus(Line); });
    // The stall watchdog clears the level and reports through the controller's recorder.
    qv::recording::TRecorder& recorder = controller_->Rec();
    qv::recording::SetStallHooks([&recorder] { recorder.State().ResetLevel(); },
                                 [&recorder](const QString& s) { recorder.ReportError(s); },
                                 [&recorder] { OpenInput(recorder.Settings().Ini()); });
}

TLoggerProcess::~TLoggerProcess() {
    qv::recording::SetStallHooks({}, {});
    service_.reset();
    socket_.reset();
    session_.reset();
    // The log goes before the encoders are awaited; what is reported after it finds no receiver.
    eventLog_.reset();
    // The last file is complete only when its encoder has read all its input and exited. One on
    // a stalled disk is given as long as the engine gives it (it is killed only after making no
    // progress for the grace time, twice).
    qv::audio::encodeWaitAll(2 * qv::audio::kDefaultEncoderGraceMs + 10000);
    controller_.reset();
    lock_.reset();
}
