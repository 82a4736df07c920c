#pragma once
// What `quorvel --status` reports: the running logger collects it every second on its main thread
// and publishes it on its local socket as one JSON line; the status command reads that line,
// prints it for an operator (or as JSON for a monitoring system) and exits with the check's
// status: 0 when the logger records as it should (or has nothing to record), 1 when it should
// record and does not, 2 when no logger of the data folder answers. Warnings (silence alerts that
// cannot be sent) are reported beside the state and leave the exit status alone.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

class TdmMain;
class TLoggerIni;

// Exit statuses of the status command (the usual monitoring-plugin meanings).
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFault = 1;
inline constexpr int kStatusNoInstance = 2;

// Seconds without audio from the input after which a recording counts as stalled: above the
// input monitor's stall limit, so a re-open in progress is reported as what it is.
inline constexpr double kStatusStallSec = 5.0;

struct TLoggerStatus {
    qint64 Pid = 0;
    bool ShouldRecord = false;  // automatic recording in a marked hour, or a recording started by hand
    bool Recording = false;     // an encoder runs
    bool InputOpen = false;     // the source is open and the chain built
    QString Source;
    QString File;  // the file being recorded, empty when none
    int64_t FileSeconds = 0;
    std::vector<double> LevelDb;  // per channel, dBFS; empty before the first audio
    double InputAgeSec = -1;      // seconds since the input last delivered audio; -1: never
    double DiskDays = -1;         // days of recording the save folder still holds; -1: unknown
    QString LastError;
    QDateTime LastErrorTime;  // UTC; invalid when there was none
    QStringList Warnings;     // what needs a person's attention without being a fault
    // The web server: where it serves ("http://127.0.0.1:8470/"), or else why it does not (not
    // enabled, or why it refused to start).
    QString WebUrl;
    QString WebOff;

    // kStatusOk or kStatusFault, and a few words for it ("recording", "no source", ...).
    int Check() const;
    QString State() const;
};

// Main thread of the running logger: the status now, with the run's settings (the schedule, the
// format's bit rate, the alert channels).
TLoggerStatus CollectStatus(const TdmMain& Controller, TLoggerIni& Settings);

// One line of JSON (no line break) and back; nothing for a line that is no status object.
QJsonObject StatusToJsonObject(const TLoggerStatus& Status);
QByteArray StatusToJson(const TLoggerStatus& Status);
std::optional<TLoggerStatus> StatusFromJson(const QByteArray& Line);
// For an operator: one "name: value" line per item, the check's verdict first.
QString StatusToText(const TLoggerStatus& Status);

// The status command: asks the logger that holds the lock of the data folder DataDir, prints to
// standard output (JSON when Json), and returns the exit status.
int RunStatusCommand(const QString& DataDir, bool Json);
