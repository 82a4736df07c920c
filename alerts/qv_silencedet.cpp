/*
 * Runs one step of the silence detector's state machine over the two ticks and turns each state
 * change into an event-log line and an alert. The alert goes to whatever notifiers the source
 * supplies at that moment. NotificationBody formats the alert text in the system locale.
 */
#include "alerts/qv_silencedet.h"

#include <QLocale>
#include <cmath>
#include <exception>
#include <memory>

#include "settings/qv_settings.h"
#include "support/event_sink.h"
#include "support/nq_utils.h"

namespace qv::alerts {

TSilenceDetector::TSilenceDetector(const TLoggerIni& Settings, TSilenceSource Source)
    : FSettings(Settings), FSource(std::move(Source)) {
    // Without a clock from the caller, the detector uses the system's millisecond tick count.
    if (!FSource.Tick) FSource.Tick = [] { return GetTickCount64(); };
}

void TSilenceDetector::DoCheckSilence() {
    if (!FSettings.UseNotifications) return;
    // A missing ExpectedRecording counts as no recording, so with NotificationsRecordingOnly set
    // such a detector never checks anything.
    const bool expected = FSource.ExpectedRecording ? FSource.ExpectedRecording() : false;
    if (FSettings.NotificationsRecordingOnly && !expected) return;

    const uint32_t v = FSource.GetLevel ? FSource.GetLevel() : 0;
    double leftDb = LevelToDb(32768, v & 0xFFFF);
    double rightDb = LevelToDb(32768, v >> 16);
    double threshold = FSettings.SilenceThreshold == -101 ? -100 : FSettings.SilenceThreshold;
    if (!std::isfinite(leftDb) || !std::isfinite(rightDb)) {
        // What cannot be measured counts as audio.
        threshold = 0;
        leftDb = rightDb = 1;
    }
    // Both channels must lie below the threshold; in the unmeasurable case 0 > 1 fails, so the
    // step counts as audio and ends any pending or notified silence.
    const bool silent = threshold > leftDb && threshold > rightDb;
    const uint64_t now = FSource.Tick();

    if (silent) {
        if (SilenceStartTick == 0) SilenceStartTick = now;
    } else {
        // A silence that was notified and has now ended: say so.
        if (SilenceStartTick != 0 && SilenceStartTick == SilenceNotifiedTick) Notify(ntAudio);
        SilenceStartTick = 0;
    }
    const uint64_t sec = static_cast<uint64_t>(std::max(FSettings.SilenceSec, 0));
    // Example with SilenceSec 5: silence first seen at tick 1000 sets the start to 1000, and the
    // step at tick 6000 has 5000 >= 5000, so it notifies and sets both ticks to 6000. From then on
    // the inequality blocks repeats until audio returns. A negative SilenceSec is clamped to 0 and
    // notifies on the first silent step.
    if (SilenceStartTick != 0 && SilenceStartTick != SilenceNotifiedTick && now - SilenceStartTick >= sec * 1000) {
        SilenceNotifiedTick = now;
        SilenceStartTick = now;
        Notify(ntSilence);
    }
}

void TSilenceDetector::Notify(TNotificationType AType) {
    qv::events::report(AType == ntSilence ? QStringLiteral("Detected silence") : QStringLiteral("Detected audio"));
    if (!FSource.Notifiers) return;
    const QDateTime now = QDateTime::currentDateTime();
    const TAlert alert{AType, now, NotificationBody(AType, now)};
    // The list is asked for anew for each notification; only std::exception is caught, so the
    // remaining notifiers still get the alert after one throws.
    for (const std::shared_ptr<TNotifier>& n : FSource.Notifiers()) {
        try {
            n->Notify(alert);
        } catch (const std::exception& e) {
            qv::events::report(QStringLiteral("Error sending notification: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

QString NotificationBody(TNotificationType AType, const QDateTime& At) {
    const QLocale locale = QLocale::system();
    QString when = locale.toString(At.date(), QLocale::ShortFormat);
    if (At.time() != QTime(0, 0)) when += u' ' + locale.toString(At.time(), QLocale::LongFormat);
    return (AType == ntSilence ? QStringLiteral("Silence detected at %1") : QStringLiteral("Audio detected at %1"))
        .arg(when);
}

}  // namespace qv::alerts
