#pragma once
// The silence detector: once a second (the controller's SilenceChecker timer, on only while
// UseNotifications is on) it looks at the recorder's level; when both channels have stayed below
// SilenceThreshold for SilenceSec seconds it sends one "silence" notification, and when audio
// returns after that, one "audio" notification. A notification is an alert for every notifier the
// source gives at that moment (notifier.h); the notifiers deliver on worker threads of their own,
// so a slow mail server never holds up the main thread.
//
// Three states, kept in the two ticks:
//   Idle      SilenceStartTick = 0
//   Pending   SilenceStartTick ≠ 0, ≠ SilenceNotifiedTick   (silence for less than SilenceSec)
//   Notified  SilenceStartTick = SilenceNotifiedTick ≠ 0     (silence mailed, audio not yet back)
// While the gate is closed (notifications off, or NotificationsRecordingOnly and no recording
// meant to run) the state is frozen and nothing is looked at.
//
// Main thread only.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>

#include "alerts/notifier.h"

namespace qv::alerts {

// Where the detector gets its input and where its notifications go. The controller wires these
// to the recorder (RecState.GetLevel, RecState.ExpectedRecording), the tick clock and the
// channels of the settings (MakeNotifiers); tests hand in their own.
struct TSilenceSource {
    std::function<uint32_t()> GetLevel;       // low 16 bits left peak, high 16 right, 0..32768
    std::function<bool()> ExpectedRecording;  // a recording is meant to be running
    std::function<uint64_t()> Tick;           // ms, never jumps (GetTickCount64 by default)
    // The notifiers of a notification, asked for when one is sent: built then from the settings
    // as they are at that moment. None when empty.
    std::function<TNotifierList()> Notifiers;
};

class TSilenceDetector {
public:
    // Settings (UseNotifications, NotificationsRecordingOnly, SilenceThreshold, SilenceSec) are
    // read at every step and must outlive the detector.
    explicit TSilenceDetector(const TLoggerIni& Settings, TSilenceSource Source = {});
    // One detection step with the settings as they are now.
    void DoCheckSilence();

    uint64_t SilenceStartTick = 0;     // when the current silence began (after a notification: its time)
    uint64_t SilenceNotifiedTick = 0;  // when the last silence notification went out

private:
    // Adds "Detected silence" / "Detected audio" to the event log and hands the alert ("Silence
    // detected at …" / "Audio detected at …") to every notifier; a notifier that throws becomes
    // "Error sending notification: …" and the next one still gets the alert.
    void Notify(TNotificationType AType);

    const TLoggerIni& FSettings;
    TSilenceSource FSource;
};

// The text of a silence or audio notification for a moment: "Silence detected at " or "Audio
// detected at " and the local date and time in the regional short date and long time (no time at
// exactly midnight).
QString NotificationBody(TNotificationType AType, const QDateTime& At);

}  // namespace qv::alerts
