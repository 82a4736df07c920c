#include "alerts/qv_silencedet.h"

#include <QLocale>
#include <cmath>
#include <exception>
#include <mutex>

#include "alerts/nq_email.h"
#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_thread.h"
#include "support/nq_utils.h"

namespace qv::alerts {

namespace {

TSilenceDetector* gDetector = nullptr;

// The notification's copy of the settings, taken on the main thread: the worker never reads the
// settings object.
struct TMailSettings {
    QString LSubj, LTo, LFromEmail, LFromName, LServer, LUser, LPass, LKey;
    int LPort = 0;
    bool LTLS = false;
    TEmailServiceType LService = esZelm;
};

}  // namespace

TSilenceDetector::TSilenceDetector(TSilenceSource Source) : FSource(std::move(Source)) {
    if (!FSource.Tick) FSource.Tick = [] { return GetTickCount64(); };
    if (!FSource.Send) FSource.Send = StartNotification;
}

void TSilenceDetector::DoCheckSilence() {
    if (!LoggerIni || !LoggerIni->UseNotifications) return;
    const bool expected = FSource.ExpectedRecording ? FSource.ExpectedRecording() : false;
    if (LoggerIni->NotificationsRecordingOnly && !expected) return;

    const uint32_t v = FSource.GetLevel ? FSource.GetLevel() : 0;
    double leftDb = LevelToDb(32768, v & 0xFFFF);
    double rightDb = LevelToDb(32768, v >> 16);
    double threshold = LoggerIni->SilenceThreshold == -101 ? -100 : LoggerIni->SilenceThreshold;
    if (!std::isfinite(leftDb) || !std::isfinite(rightDb)) {
        // What cannot be measured counts as audio.
        threshold = 0;
        leftDb = rightDb = 1;
    }
    const bool silent = threshold > leftDb && threshold > rightDb;
    const uint64_t now = FSource.Tick();

    if (silent) {
        if (SilenceStartTick == 0) SilenceStartTick = now;
    } else {
        // A silence that was mailed and has now ended: say so.
        if (SilenceStartTick != 0 && SilenceStartTick == SilenceNotifiedTick) FSource.Send(ntAudio);
        SilenceStartTick = 0;
    }
    const uint64_t sec = static_cast<uint64_t>(std::max(LoggerIni->SilenceSec, 0));
    if (SilenceStartTick != 0 && SilenceStartTick != SilenceNotifiedTick && now - SilenceStartTick >= sec * 1000) {
        SilenceNotifiedTick = now;
        SilenceStartTick = now;
        FSource.Send(ntSilence);
    }
}

TSilenceDetector& SilenceDetector() {
    if (!gDetector) gDetector = new TSilenceDetector();
    return *gDetector;
}

void SetSilenceSource(TSilenceSource Source) {
    // The state is kept: a new source is the same programme seen through a new chain.
    const TSilenceDetector& old = SilenceDetector();
    auto* d = new TSilenceDetector(std::move(Source));
    d->SilenceStartTick = old.SilenceStartTick;
    d->SilenceNotifiedTick = old.SilenceNotifiedTick;
    delete gDetector;
    gDetector = d;
}

void DoCheckSilence() { SilenceDetector().DoCheckSilence(); }

void StartNotification(TNotificationType AType) {
    TNqThread::CreateAnonymousThread([AType] { SendNotification(AType); })->StartPlatform();
}

QString AlertSetupProblem(const TLoggerIni& Ini) {
    if (!Ini.UseNotifications) return {};
    if (Ini.EmailService == esZelm) {
        if (!MailServiceAvailable()) {
            const std::string ini = GetMailSystemSettings().IniPath;
            return QStringLiteral(
                       "the web mail service has no address; choose an SMTP server in the e-mail "
                       "settings, or set MailServiceURL in the [System] section of %1")
                .arg(ini.empty() ? QStringLiteral("system.ini") : QString::fromStdString(ini));
        }
    } else {
        if (Ini.SMTPServer.trimmed().isEmpty()) return QStringLiteral("no SMTP server is set in the e-mail settings");
        // SendMailSmtp refuses to send without a login.
        if (Ini.SMTPUsername.isEmpty()) return QStringLiteral("no SMTP user name is set in the e-mail settings");
    }
    if (SplitAddresses(Ini.EmailTo).isEmpty()) return QStringLiteral("no e-mail address to send them to is set");
    return {};
}

QString NotificationBody(TNotificationType AType, const QDateTime& At) {
    const QLocale locale = QLocale::system();
    QString when = locale.toString(At.date(), QLocale::ShortFormat);
    if (At.time() != QTime(0, 0)) when += u' ' + locale.toString(At.time(), QLocale::LongFormat);
    return (AType == ntSilence ? QStringLiteral("Silence detected at %1") : QStringLiteral("Audio detected at %1"))
        .arg(when);
}

void SendNotification(TNotificationType AType) {
    try {
        TMailSettings s;
        bool haveSettings = false;
        // RunInMainThread returns after the main thread ran the copy; the lock makes that order
        // visible to tools that do not see inside Qt's hand-over.
        std::mutex copied;
        RunInMainThread([&] {
            const std::lock_guard lock(copied);
            qv::events::report(AType == ntSilence ? QStringLiteral("Detected silence")
                                                  : QStringLiteral("Detected audio"));
            if (!LoggerIni) return;
            s.LSubj = LoggerIni->EmailSubj;
            s.LTo = LoggerIni->EmailTo;
            s.LFromEmail = LoggerIni->EmailFrom;
            s.LFromName = LoggerIni->EmailFromName;
            s.LServer = LoggerIni->SMTPServer;
            s.LUser = LoggerIni->SMTPUsername;
            s.LPass = LoggerIni->SMTPPassword;
            s.LPort = LoggerIni->SMTPPort;
            s.LTLS = LoggerIni->SMTPTLS;
            s.LService = LoggerIni->EmailService;
            s.LKey = LoggerIni->EmailServiceKey;
            haveSettings = true;
        });
        {
            const std::lock_guard lock(copied);
            if (!haveSettings) return;
        }
        const QString body = NotificationBody(AType, QDateTime::currentDateTime());
        if (s.LService == esZelm)
            SendMailService(s.LSubj, s.LTo, body, s.LKey, s.LFromName);
        else
            SendMailSmtp(s.LSubj, s.LTo, body, s.LTLS, s.LPort, s.LPass, s.LUser, s.LServer, s.LFromName, s.LFromEmail);
    } catch (const EMailError& e) {
        qv::events::report(QStringLiteral("Error sending notification: %1").arg(e.Message()));
    } catch (const std::exception& e) {
        qv::events::report(QStringLiteral("Error sending notification: %1").arg(QString::fromUtf8(e.what())));
    }
}

}  // namespace qv::alerts
