#pragma once
// The silence detector: once a second (the controller's SilenceChecker timer, on only while
// UseNotifications is on) it looks at the recorder's level; when both channels have stayed below
// SilenceThreshold for SilenceSec seconds it sends one "silence" notification, and when audio
// returns after that, one "audio" notification. Each notification is composed and mailed on a
// short-lived worker thread, so a slow mail server never holds up the main thread.
//
// Three states, kept in the two ticks:
//   Idle      SilenceStartTick = 0
//   Pending   SilenceStartTick ≠ 0, ≠ SilenceNotifiedTick   (silence for less than SilenceSec)
//   Notified  SilenceStartTick = SilenceNotifiedTick ≠ 0     (silence mailed, audio not yet back)
// While the gate is closed (notifications off, or NotificationsRecordingOnly and no recording
// meant to run) the state is frozen and nothing is looked at.
//
// Main thread, except SendNotification (any worker thread).

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>

class TLoggerIni;

namespace qv::alerts {

enum TNotificationType { ntSilence, ntAudio };

// Where the detector gets its input and sends its notifications. The controller wires these to
// the recorder (RecState.GetLevel, RecState.ExpectedRecording) and the tick clock; tests hand in
// their own.
struct TSilenceSource {
    std::function<uint32_t()> GetLevel;           // low 16 bits left peak, high 16 right, 0..32768
    std::function<bool()> ExpectedRecording;      // a recording is meant to be running
    std::function<uint64_t()> Tick;               // ms, never jumps (GetTickCount64 by default)
    std::function<void(TNotificationType)> Send;  // default: SendNotification on a worker thread
};

class TSilenceDetector {
public:
    explicit TSilenceDetector(TSilenceSource Source = {});
    // One detection step with the settings of LoggerIni.
    void DoCheckSilence();

    uint64_t SilenceStartTick = 0;     // when the current silence began (after a notification: its time)
    uint64_t SilenceNotifiedTick = 0;  // when the last silence notification went out

private:
    TSilenceSource FSource;
};

// The process's detector, fed by the recorder (main thread).
TSilenceDetector& SilenceDetector();
void SetSilenceSource(TSilenceSource Source);
void DoCheckSilence();

// Starts a worker thread that runs SendNotification(AType) and frees itself.
void StartNotification(TNotificationType AType);
// Adds "Detected silence" / "Detected audio" to the event log, takes the mail settings on the
// main thread and mails "Silence detected at …" / "Audio detected at …" by the chosen transport.
// A failure becomes "Error sending notification: …" in the event log. A worker thread.
void SendNotification(TNotificationType AType);

// Why the alert mails of Ini cannot be sent as they are set, in words for the event log and the
// status ("the web mail service has no address …"); empty when alerts are off or the chosen
// transport has everything it needs (whether the server then takes the mail shows only when one is
// sent). Reads the mail system settings; any thread that may read Ini.
QString AlertSetupProblem(const TLoggerIni& Ini);

// The notification's text for a moment: "Silence detected at " or "Audio detected at " and the
// local date and time in the regional short date and long time (no time at exactly midnight).
QString NotificationBody(TNotificationType AType, const QDateTime& At);

}  // namespace qv::alerts
