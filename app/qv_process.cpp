#include "qv_process.h"

#include <QCoreApplication>

#include "audio/engine.h"
#include "input/audio_input.h"
#include "qv_crash.h"
#include "qv_init.h"
#include "qv_status.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"

TLoggerSetup::TLoggerSetup() {
    // The engine has no Qt: its lines join the others in the event sink, which holds them until
    // the event log exists.
    qv::audio::setLogSink([](const std::string& s) { qv::events::report(QString::fromStdString(s)); });
    settings_ = LoadSettings();
    settings_->SetSystem(ReadSystemSettings());
    InstallCrashHandlers(*settings_);
}

TLoggerSetup::~TLoggerSetup() { ForgetCrashSettings(); }

std::unique_ptr<TLoggerProcess> TLoggerProcess::Create(TLoggerSettings& Settings) {
    auto lock = std::make_unique<TInstanceLock>();
    if (!lock->Acquire(Settings.DataDir())) return nullptr;
    QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    ResolveDefaultLoopback(Settings.Ini());
    return std::unique_ptr<TLoggerProcess>(new TLoggerProcess(Settings, std::move(lock)));
}

TLoggerProcess::TLoggerProcess(TLoggerSettings& Settings, std::unique_ptr<TInstanceLock> Lock)
    : settings_(Settings),
      lock_(std::move(Lock)),
      controller_(std::make_unique<TdmMain>(settings_, archive_)),
      session_(std::make_unique<TLoggerSession>(settings_, *controller_, eventLog_, guard_)),
      web_(std::make_unique<TLoggerWeb>(*session_)) {
    session_->SetRunHooks([this] { web_->Start(); }, [this] { web_->Stop(); }, [this] { web_->Restart(); });
    // The guard's ping and another copy's restore request reach the logger through its socket.
    socket_ = std::make_unique<qv::watchdog::TLoggerSocket>([] { return GuardHealthNow(); },
                                                            [this] {
                                                                if (restore_) restore_();
                                                            });
    if (!socket_->Start())
        qv::events::report(QStringLiteral("The logger's local socket could not be opened: ") + socket_->ErrorString());
    // The status for `quorvel --status` and systemd's notifications.
    service_ = std::make_unique<TServiceLink>(
        *session_, [this](const QByteArray& Line) { socket_->PublishStatus(Line); },
        [this](TLoggerStatus& Status) { web_->AddTo(Status); });
}

TLoggerProcess::~TLoggerProcess() {
    service_.reset();
    // Stopped by the session's close already; its threads end before anything they read goes.
    session_->SetRunHooks({}, {});
    web_.reset();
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
