/*
 * Builds, encodes and prints the logger's status. CollectStatus reads the controller and the
 * settings into a TLoggerStatus on the running logger's main thread. StatusToJson turns it into
 * one compact JSON line, and StatusFromJson parses that line back in the status command.
 * RunStatusCommand asks the running instance for its line and prints it as text or JSON. Check and
 * State derive the verdict and its words from the collected fields alone, so both ends of the line
 * reach the same verdict.
 */
#include "qv_status.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>

#include "alerts/qv_silencedet.h"
#include "dm_main.h"
#include "recording/qv_recording.h"
#include "scheduler/qv_schedule.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "watchdog/qv_watchdog.h"

namespace {

// Zero and anything quieter than -96 dB read as -96. A Peak equal to kLevelFullScale gives 0 dB,
// and half of it gives about -6.0.
double levelDb(uint32_t Peak) {
    if (Peak == 0) return -96.0;
    return std::max(-96.0, 20.0 * std::log10(static_cast<double>(Peak) / qv::recording::kLevelFullScale));
}

// Rounds to the nearest multiple of Step: rounded(3.35, 0.1) rounds 33.5 to 34 and gives 3.4.
double rounded(double V, double Step) { return std::round(V / Step) * Step; }

}  // namespace

// Only a logger that should record can fault. It faults with no encoder running, with no audio
// ever delivered (-1), or with audio older than kStatusStallSec, for example 5.3 s.
int TLoggerStatus::Check() const {
    if (!ShouldRecord) return kStatusOk;
    if (!Recording || InputAgeSec < 0 || InputAgeSec > kStatusStallSec) return kStatusFault;
    return kStatusOk;
}

// The stall test comes first, so a running but starved recording is not called "recording". "not
// scheduled" comes before "no source", so an idle logger without input reads as not scheduled.
QString TLoggerStatus::State() const {
    if (Recording && (InputAgeSec < 0 || InputAgeSec > kStatusStallSec)) return QStringLiteral("input stalled");
    if (Recording) return QStringLiteral("recording");
    if (!ShouldRecord) return QStringLiteral("not scheduled");
    if (!InputOpen) return QStringLiteral("no source");
    return QStringLiteral("not recording");
}

TLoggerStatus CollectStatus(const TdmMain& Controller, TLoggerIni& Settings) {
    TLoggerStatus s;
    s.Pid = QCoreApplication::applicationPid();
    s.Recording = Controller.Recording();
    // Now is checked before it is called. The schedule counts only with automatic recording on and
    // the current slot marked.
    const bool scheduled = Controller.AutoRecord() && Controller.Now &&
                           ScheduleSlotMarked(Settings.Schedule, ScheduleSlotAt(Controller.Now()));
    s.ShouldRecord = scheduled || Controller.ExpectedRecording();
    s.InputOpen = Controller.Recorder().InputReady();
    s.Source = Controller.Recorder().SourceDescription();
    if (s.Recording) {
        s.File = Controller.Rec().State().ArchiveData.Filename;
        s.FileSeconds = Controller.RecordedSeconds();
    }
    // Read without ageing the slot: the windows' meters and the silence detector own that.
    const TRecState& rec = Controller.Rec().State();
    // A tick in milliseconds; 0 means no audio yet, which leaves InputAgeSec at -1 and LevelDb
    // empty.
    const int64_t updated = rec.LastUpd.load();
    if (updated > 0) {
        // With the tick at 1,000,000 and updated at 996,650, the age is 3350 ms, which gives 3.35
        // s and rounds to 3.4.
        s.InputAgeSec = rounded(static_cast<double>(static_cast<int64_t>(GetTickCount64()) - updated) / 1000.0, 0.1);
        // A level older than kLevelStaleMs counts as 0, so both channels read -96 dB.
        const uint32_t level =
            updated > 0 && s.InputAgeSec * 1000 <= qv::recording::kLevelStaleMs ? rec.Level.load() : 0;
        // The low and the high 16 bits carry the two channels' peaks, in that order.
        s.LevelDb = {rounded(levelDb(level & 0xFFFF), 0.1), rounded(levelDb(level >> 16), 0.1)};
    }
    {
        const int kbit = ParseEncoderCommandLine(Settings.curencprs, &Settings).Bitrate;
        const int64_t free = Controller.SaveFolderFreeBytes();
        // Lossless formats name no bit rate: CD-quality PCM is the most they take.
        const double bytesPerSec = (kbit > 0 ? kbit : 1411) * 125.0;
        // Zero or negative free space leaves DiskDays at -1 (unknown).
        if (free > 0) s.DiskDays = rounded(static_cast<double>(free) / bytesPerSec / 86400.0, 0.1);
    }
    const TRecorderError error = Controller.Rec().LastError();
    s.LastError = error.Text;
    s.LastErrorTime = error.Time;
    {
        const QString alertProblem = qv::alerts::AlertSetupProblem(Settings, Controller.Settings().System());
        // Warnings go into the report only; Check ignores them.
        if (!alertProblem.isEmpty()) s.Warnings << QStringLiteral("silence alerts cannot be sent: ") + alertProblem;
    }
    return s;
}

// These keys are what StatusFromJson reads back. An age or a disk estimate below zero, and empty
// web fields, go out as null.
QJsonObject StatusToJsonObject(const TLoggerStatus& s) {
    QJsonObject o;
    o.insert(QStringLiteral("pid"), s.Pid);
    o.insert(QStringLiteral("state"), s.State());
    o.insert(QStringLiteral("check"), s.Check());
    o.insert(QStringLiteral("should_record"), s.ShouldRecord);
    o.insert(QStringLiteral("recording"), s.Recording);
    o.insert(QStringLiteral("input_open"), s.InputOpen);
    o.insert(QStringLiteral("source"), s.Source);
    o.insert(QStringLiteral("file"), s.File);
    o.insert(QStringLiteral("file_seconds"), static_cast<qint64>(s.FileSeconds));
    QJsonArray levels;
    for (const double db : s.LevelDb) levels.append(db);
    o.insert(QStringLiteral("level_db"), levels);
    o.insert(QStringLiteral("input_age_s"), s.InputAgeSec < 0 ? QJsonValue() : QJsonValue(s.InputAgeSec));
    o.insert(QStringLiteral("disk_days"), s.DiskDays < 0 ? QJsonValue() : QJsonValue(s.DiskDays));
    o.insert(QStringLiteral("last_error"), s.LastError);
    o.insert(QStringLiteral("last_error_time"),
             s.LastErrorTime.isValid() ? QJsonValue(s.LastErrorTime.toString(Qt::ISODate)) : QJsonValue());
    o.insert(QStringLiteral("warnings"), QJsonArray::fromStringList(s.Warnings));
    o.insert(QStringLiteral("web_url"), s.WebUrl.isEmpty() ? QJsonValue() : QJsonValue(s.WebUrl));
    o.insert(QStringLiteral("web_off"), s.WebOff.isEmpty() ? QJsonValue() : QJsonValue(s.WebOff));
    return o;
}

QByteArray StatusToJson(const TLoggerStatus& s) {
    return QJsonDocument(StatusToJsonObject(s)).toJson(QJsonDocument::Compact);
}

// A line counts as a status only when it is a JSON object with both "recording" and
// "should_record". Every other key may be missing and takes its default.
std::optional<TLoggerStatus> StatusFromJson(const QByteArray& Line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(Line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.contains(QStringLiteral("recording")) || !o.contains(QStringLiteral("should_record"))) return std::nullopt;
    TLoggerStatus s;
    s.Pid = o.value(QStringLiteral("pid")).toInteger();
    s.ShouldRecord = o.value(QStringLiteral("should_record")).toBool();
    s.Recording = o.value(QStringLiteral("recording")).toBool();
    s.InputOpen = o.value(QStringLiteral("input_open")).toBool();
    s.Source = o.value(QStringLiteral("source")).toString();
    s.File = o.value(QStringLiteral("file")).toString();
    s.FileSeconds = o.value(QStringLiteral("file_seconds")).toInteger();
    for (const QJsonValue v : o.value(QStringLiteral("level_db")).toArray()) s.LevelDb.push_back(v.toDouble());
    s.InputAgeSec = o.value(QStringLiteral("input_age_s")).toDouble(-1);
    s.DiskDays = o.value(QStringLiteral("disk_days")).toDouble(-1);
    s.LastError = o.value(QStringLiteral("last_error")).toString();
    // A null time gives an empty string and so an invalid QDateTime, as the status had before.
    s.LastErrorTime = QDateTime::fromString(o.value(QStringLiteral("last_error_time")).toString(), Qt::ISODate);
    for (const QJsonValue v : o.value(QStringLiteral("warnings")).toArray()) s.Warnings << v.toString();
    s.WebUrl = o.value(QStringLiteral("web_url")).toString();
    s.WebOff = o.value(QStringLiteral("web_off")).toString();
    return s;
}

// The verdict line comes first ("OK: recording", "FAULT: input stalled"), then the warnings, then
// one line per field. Missing values print as "-", "never" or "unknown".
QString StatusToText(const TLoggerStatus& s) {
    QString out =
        (s.Check() == kStatusOk ? QStringLiteral("OK: ") : QStringLiteral("FAULT: ")) + s.State() + QLatin1Char('\n');
    auto line = [&out](const char* name, const QString& value) {
        out += QLatin1String(name) + QStringLiteral(": ") + value + QLatin1Char('\n');
    };
    // Right below the verdict, where an operator looks first.
    for (const QString& warning : s.Warnings) line("warning", warning);
    line("pid", QString::number(s.Pid));
    line("should record", s.ShouldRecord ? QStringLiteral("yes") : QStringLiteral("no"));
    line("recording", s.Recording ? QStringLiteral("yes") : QStringLiteral("no"));
    line("source", s.Source.isEmpty() ? QStringLiteral("-") : s.Source);
    line("file", s.File.isEmpty() ? QStringLiteral("-") : s.File + QStringLiteral(" (%1 s)").arg(s.FileSeconds));
    QStringList levels;
    for (const double db : s.LevelDb) levels << QString::number(db, 'f', 1);
    line("level dB", levels.isEmpty() ? QStringLiteral("-") : levels.join(QStringLiteral(" / ")));
    line("input last delivered", s.InputAgeSec < 0 ? QStringLiteral("never")
                                                   : QString::number(s.InputAgeSec, 'f', 1) + QStringLiteral(" s ago"));
    line("disk left",
         s.DiskDays < 0 ? QStringLiteral("unknown") : QString::number(s.DiskDays, 'f', 1) + QStringLiteral(" days"));
    line("last error",
         s.LastError.isEmpty()
             ? QStringLiteral("-")
             : s.LastErrorTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + s.LastError);
    // A serving address wins; otherwise the reason it is off; "-" when neither is known.
    line("web", !s.WebUrl.isEmpty()  ? s.WebUrl
                : s.WebOff.isEmpty() ? QStringLiteral("-")
                                     : QStringLiteral("off: ") + s.WebOff);
    return out;
}

// The pid comes from the data folder's running instance. Without a pid no request is made, and the
// run ends as "no instance".
int RunStatusCommand(const QString& DataDir, bool Json) {
    const std::optional<qint64> pid = qv::watchdog::RunningInstancePid(DataDir);
    std::optional<QByteArray> line;
    if (pid) line = qv::watchdog::RequestStatus(*pid, 3000);
    // This reply means the instance was found but its main thread did not answer. It is reported
    // as a fault, not as a missing logger.
    if (line && *line == "STALLED") {
        if (Json)
            std::printf("{\"check\":%d,\"state\":\"not responding\",\"pid\":%lld}\n", kStatusFault,
                        static_cast<long long>(*pid));
        else
            std::printf("FAULT: the logger (pid %lld) does not respond: its main thread hangs\n",
                        static_cast<long long>(*pid));
        return kStatusFault;
    }
    const std::optional<TLoggerStatus> status = line ? StatusFromJson(*line) : std::nullopt;
    // No pid, no answer, or a line that is no status all end here with kStatusNoInstance.
    if (!status) {
        const QString why = !pid ? QStringLiteral("no logger runs on ") + DataDir
                                 : QStringLiteral("the logger (pid %1) did not answer").arg(*pid);
        // The reason is escaped for JSON by putting it in a one-element array and cutting off the
        // brackets: ["no logger runs on /d"] becomes "no logger runs on /d", with its quotes.
        if (Json)
            std::printf("{\"check\":%d,\"state\":\"no instance\",\"error\":%s}\n", kStatusNoInstance,
                        QJsonDocument(QJsonArray{why}).toJson(QJsonDocument::Compact).mid(1).chopped(1).constData());
        else
            std::printf("UNKNOWN: %s\n", qPrintable(why));
        return kStatusNoInstance;
    }
    if (Json)
        std::printf("%s\n", StatusToJson(*status).constData());
    else
        std::fputs(StatusToText(*status).toUtf8().constData(), stdout);
    // The exit status is the verdict that was printed.
    return status->Check();
}
