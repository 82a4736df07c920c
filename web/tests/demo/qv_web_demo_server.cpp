// qv_web_demo_server: the web server over a temporary folder of real MP3 recordings made with
// ffmpeg, for the browser test and for looking at the pages by hand.
//
//   qv_web_demo_server [--port N] [--user NAME:PASSWORD] [--language en|de]
//
// The recordings: the day before yesterday one minute at 08:00; yesterday one-minute files at
// 10:00, 10:01, 10:02, a gap, 10:05 and 10:06 (a tone with a beep every second, each file a
// different pitch); today one file that ffmpeg writes in real time (the live recording). Prints
// one line of JSON once the server runs ({"url", "day", "entries", "live"}), then runs until
// SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "web/web_auth.h"
#include "web/web_server.h"

using namespace qv::web;

namespace {

// Pairs the entry the server lists with the path ffmpeg wrote it to; OpenEntry and Export find the
// path through the entry's id or times.
struct Recording {
    TWebEntry entry;
    QString file;
};

// ffmpeg's arguments for `seconds` (0: an hour, in real time) of a `hz` tone with a beep every
// second, as a 128 kbit/s MP3.
QStringList toneArgs(int hz, int seconds, const QString& file) {
    // With "-loglevel error", stderr carries only errors, and Make reports that text when a run
    // fails; "-y" lets ffmpeg overwrite an existing file of the same name.
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y")};
    // For the live file, "-re" makes ffmpeg produce the tone at its own pace, so the file grows in
    // real time. Example: toneArgs(440, 60, f) gives duration=60 without "-re", while
    // toneArgs(523, 0, f) gives "-re", duration=3600 and "-flush_packets 1".
    if (seconds == 0) args << QStringLiteral("-re");
    args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
         << QStringLiteral("sine=frequency=%1:beep_factor=2:sample_rate=44100:duration=%2")
                .arg(hz)
                .arg(seconds == 0 ? 3600 : seconds)
         << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-c:a") << QStringLiteral("libmp3lame")
         << QStringLiteral("-b:a") << QStringLiteral("128k");
    // Writes each packet out at once, so a reader of the growing live file sees new audio without
    // waiting for a full buffer.
    if (seconds == 0) args << QStringLiteral("-flush_packets") << QStringLiteral("1");
    args << file;
    return args;
}

// Make must succeed before the server starts: Days, Entries, OpenEntry and StatusJson all read
// recordings_ and live_, which only Make fills, and StatusJson takes recordings_.last().
class DemoSource : public IWebSource {
public:
    explicit DemoSource(QString folder) : folder_(std::move(folder)) {}

    // Writes the six finished files one after another, waiting for each, and then starts the live
    // writer. Ids run from 1 to 6 in the order of the planned list, and the live entry gets 100.
    bool Make(QString* why) {
        const QDate today = QDate::currentDate();
        struct Planned {
            QDate day;
            QTime time;
            int hz;
        };
        const Planned planned[] = {
            {today.addDays(-2), QTime(8, 0), 330},  {today.addDays(-1), QTime(10, 0), 440},
            {today.addDays(-1), QTime(10, 1), 550}, {today.addDays(-1), QTime(10, 2), 660},
            {today.addDays(-1), QTime(10, 5), 770}, {today.addDays(-1), QTime(10, 6), 880},
        };
        qint64 id = 1;
        for (const Planned& p : planned) {
            const QDateTime start(p.day, p.time);
            // The quotes around mp3 keep its letters out of the date pattern, where "m" would be
            // read as minutes; the result is e.g. "<folder>/<date>_10.05.00.mp3".
            const QString file = folder_ + start.toString(QStringLiteral("/yyyy-MM-dd_HH.mm.ss.'mp3'"));
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"), toneArgs(p.hz, 60, file));
            // Without "-re", ffmpeg encodes a minute of tone faster than real time, so the
            // one-minute limit bounds a hung run. A timeout or a non-zero exit stops Make with
            // ffmpeg's stderr as the reason.
            if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
                *why = QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
                return false;
            }
            // 60000 ms matches the 60 s duration passed to toneArgs.
            recordings_.append({TWebEntry{id++, start, 60000, QStringLiteral("mp3")}, file});
        }
        // The live recording: a file ffmpeg writes as the time passes.
        live_.start = QDateTime::currentDateTime();
        // main prints 100 as "live" in its JSON line, so the two values must stay equal.
        live_.id = 100;
        const QString file = folder_ + live_.start.toString(QStringLiteral("/yyyy-MM-dd_HH.mm.ss.'mp3'"));
        // liveWriter_ is a member, so the process keeps running after Make returns. waitForStarted
        // only confirms the launch, not that ffmpeg keeps writing.
        liveWriter_.start(QStringLiteral("ffmpeg"), toneArgs(523, 0, file));
        if (!liveWriter_.waitForStarted()) {
            *why = QStringLiteral("ffmpeg does not start");
            return false;
        }
        // A length of -1 marks the open-ended live entry: Entries takes its end as the current
        // time, and Export leaves it out.
        recordings_.append({TWebEntry{live_.id, live_.start, -1, QStringLiteral("mp3")}, file});
        return true;
    }
    // Kills the live ffmpeg and waits for it to end, so the child is reaped before the caller goes
    // on.
    void StopLive() {
        liveWriter_.kill();
        liveWriter_.waitForFinished();
    }
    // Feeds the JSON line main prints, which includes the live entry with length_ms -1.
    QJsonArray EntriesJson() const {
        QJsonArray list;
        for (const Recording& r : recordings_)
            list.append(QJsonObject{{QStringLiteral("id"), r.entry.id},
                                    {QStringLiteral("start"), r.entry.start.toString(Qt::ISODate)},
                                    {QStringLiteral("length_ms"), r.entry.lengthMs}});
        return list;
    }

    // The logger's status JSON with the fields the pages show.
    QByteArray StatusJson() override {
        // The live file's age in seconds, reported as file_seconds.
        const qint64 seconds = live_.start.secsTo(QDateTime::currentDateTime());
        const QString at = QDateTime::currentDateTime().toString(Qt::ISODate);
        // Fixed levels and a fixed log. The log's times sit 60 s and 30 s before the live start,
        // so the entries show as earlier than the recording line.
        QJsonArray levels{-12.5, -14.0};
        QJsonArray log{
            QJsonObject{{QStringLiteral("time"), live_.start.addSecs(-60).toString(Qt::ISODate)},
                        {QStringLiteral("text"), QStringLiteral("Logger started")},
                        {QStringLiteral("error"), false}},
            QJsonObject{{QStringLiteral("time"), live_.start.addSecs(-30).toString(Qt::ISODate)},
                        {QStringLiteral("text"), QStringLiteral("Input stalled for 4 s: no audio from the source")},
                        {QStringLiteral("error"), true}},
            QJsonObject{{QStringLiteral("time"), live_.start.toString(Qt::ISODate)},
                        {QStringLiteral("text"), QString(QStringLiteral("Recording to ") + recordings_.last().file)},
                        {QStringLiteral("error"), false}},
        };
        // Every field is a constant except pid, file, file_seconds and time.
        QJsonObject o{
            {QStringLiteral("pid"), qint64(::getpid())},
            {QStringLiteral("state"), QStringLiteral("recording")},
            {QStringLiteral("check"), 0},
            {QStringLiteral("should_record"), true},
            {QStringLiteral("recording"), true},
            {QStringLiteral("input_open"), true},
            {QStringLiteral("source"), QStringLiteral("PulseAudio: Studio mixer (analog stereo)")},
            {QStringLiteral("file"), recordings_.last().file},
            {QStringLiteral("file_seconds"), seconds},
            {QStringLiteral("level_db"), levels},
            {QStringLiteral("input_age_s"), 0.1},
            {QStringLiteral("disk_days"), 123.4},
            {QStringLiteral("last_error"), QStringLiteral("Input stalled for 4 s: no audio from the source")},
            {QStringLiteral("last_error_time"), live_.start.addSecs(-30).toString(Qt::ISODate)},
            {QStringLiteral("warnings"), QJsonArray()},
            {QStringLiteral("format"), QStringLiteral("MP3 128 kbit/s, 44100 Hz stereo")},
            {QStringLiteral("alerts"), true},
            {QStringLiteral("log"), log},
            {QStringLiteral("time"), at},
        };
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    // Both channels move with the steady clock, so the meters change between polls: left swings
    // within 0.05 to 0.85 and right within 0.05 to 0.75, at different rates.
    TWebLevel Level() override {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        return {0.45 + 0.4 * std::sin(t * 3.1), 0.4 + 0.35 * std::cos(t * 2.3), true};
    }
    // recordings_ is in time order, so the distinct days come out sorted: the day before
    // yesterday, then yesterday, then today.
    QList<QDate> Days(QDate from, QDate to) override {
        QList<QDate> days;
        for (const Recording& r : recordings_)
            if (const QDate d = r.entry.start.date(); d >= from && d <= to && !days.contains(d)) days.append(d);
        return days;
    }
    // Keeps entries whose span [start, end) overlaps [from, to). Example: the 10:00 file ends at
    // 10:01, so a query from 10:01 leaves it out because end > from fails.
    QList<TWebEntry> Entries(const QDateTime& from, const QDateTime& to) override {
        QList<TWebEntry> list;
        for (const Recording& r : recordings_) {
            const QDateTime end =
                r.entry.lengthMs < 0 ? QDateTime::currentDateTime() : r.entry.start.addMSecs(r.entry.lengthMs);
            if (r.entry.start < to && end > from) list.append(r.entry);
        }
        return list;
    }
    // The file is opened through openInsideFolder against folder_. An unknown id gives an empty
    // TWebFile.
    TWebFile OpenEntry(qint64 id) override {
        for (const Recording& r : recordings_)
            if (r.entry.id == id) return {openInsideFolder(folder_, r.file), r.entry.format};
        return {};
    }
    TWebLive Live() override { return live_; }

    // The finished recordings of [from, to) cut and joined by ffmpeg (gaps left out).
    TWebExport Export(const QDateTime& from, const QDateTime& to, const QString& format,
                      const std::atomic<bool>& cancel) override {
        // Every export writes the same temporary name, .export.<format>, so exports run one at a
        // time.
        std::lock_guard lock(exportMutex_);
        QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                         QStringLiteral("-y")};
        int inputs = 0;
        for (const Recording& r : recordings_) {
            if (r.entry.lengthMs < 0) continue;
            const QDateTime end = r.entry.start.addMSecs(r.entry.lengthMs);
            if (r.entry.start >= to || end <= from) continue;
            // Each input is trimmed with "-ss"/"-t" before its "-i". Example: from 10:00:30 to
            // 10:05:30 gives the 10:00 file in=30000 and out=min(60000, 330000)=60000, so "-ss
            // 30.000 -t 30.000". The 10:05 file gets in=max(0, -270000)=0 and out=30000, so "-ss
            // 0.000 -t 30.000".
            const qint64 in = std::max<qint64>(0, r.entry.start.msecsTo(from));
            const qint64 out = std::min(r.entry.lengthMs, r.entry.start.msecsTo(to));
            args << QStringLiteral("-ss") << QString::number(double(in) / 1000, 'f', 3) << QStringLiteral("-t")
                 << QString::number(double(out - in) / 1000, 'f', 3) << QStringLiteral("-i") << r.file;
            ++inputs;
        }
        // A range that touches only the live file or no file at all reaches this line with zero
        // inputs.
        if (inputs == 0) return {{}, {}, true, QStringLiteral("nothing was recorded then")};
        QString filter;
        // Example with three inputs: "[0:a][1:a][2:a]concat=n=3:v=0:a=1[out]". The gap between
        // 10:02 and 10:05 is simply absent, so the output is shorter than the requested range.
        for (int i = 0; i < inputs; ++i) filter += QStringLiteral("[%1:a]").arg(i);
        filter += QStringLiteral("concat=n=%1:v=0:a=1[out]").arg(inputs);
        const QString file = folder_ + QStringLiteral("/.export.") + format;
        args << QStringLiteral("-filter_complex") << filter << QStringLiteral("-map") << QStringLiteral("[out]")
             << file;
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"), args);
        // Polls every 100 ms so a cancel is noticed while ffmpeg runs. The loop also stops once
        // the process is no longer running.
        while (!ffmpeg.waitForFinished(100))
            if (cancel || ffmpeg.state() == QProcess::NotRunning) break;
        // On a cancel or a failed run, the kill stops ffmpeg if it is still going, and the partial
        // file is removed.
        if (cancel || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
            ffmpeg.kill();
            ffmpeg.waitForFinished();
            QFile::remove(file);
            return {{}, {}, false, QStringLiteral("the export failed")};
        }
        TWebExport result;
        // The open descriptor keeps the data readable after the name is unlinked, so nothing stays
        // in the folder and the next export can reuse the name.
        result.file = {qv::UniqueFd(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC)), format};
        QFile::remove(file);
        // The offered name comes from the range's start time plus the format, e.g.
        // "<date>_10.00.30.mp3".
        result.fileName = from.toString(QStringLiteral("yyyy-MM-dd_HH.mm.ss")) + u'.' + format;
        return result;
    }

private:
    QString folder_;
    QList<Recording> recordings_;
    TWebLive live_;
    // Must stay alive for as long as the live recording should grow; StopLive ends it.
    QProcess liveWriter_;
    std::mutex exportMutex_;
};

}  // namespace

// Runs in this order: parse the options, make the recordings, start the server, print one JSON
// line, wait for a stop signal, then stop the server before the live writer.
int main(int argc, char** argv) {
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    QCoreApplication app(argc, argv);
    TWebConfig config;
    config.enabled = true;
    // Port 0 lets the system pick a free port; server.Url() reports the one chosen.
    config.port = 0;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--port") {
            config.port = quint16(args[i + 1].toUInt());
        } else if (args[i] == u"--language") {
            config.language = args[i + 1];
        } else if (args[i] == u"--user") {
            // Without a colon, indexOf gives -1, so left(-1) yields the whole argument and mid(0)
            // yields it too: the name and the password are then the same text.
            const qsizetype colon = args[i + 1].indexOf(u':');
            config.users.append({args[i + 1].left(colon), hashPassword(args[i + 1].mid(colon + 1))});
        } else {
            std::fprintf(stderr, "usage: qv_web_demo_server [--port N] [--user NAME:PASSWORD] [--language en|de]\n");
            return 2;
        }
    }
    QTemporaryDir dir;
    // canonicalPath resolves any symbolic links in the temporary path, and every recording path is
    // built from this form. The QTemporaryDir is removed when main returns.
    const QString folder = QDir(dir.path()).canonicalPath();
    DemoSource source(folder);
    QString why;
    if (!source.Make(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    // Server log lines go to stderr, keeping stdout for the single JSON line.
    TWebServer server(source, config, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    if (const QString error = server.Start(); !error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        // The live ffmpeg is already running at this point, so it is stopped before the early
        // return.
        source.StopLive();
        return 1;
    }
    // "day" is yesterday, the day with the five consecutive files and their gap.
    const QJsonObject info{{QStringLiteral("url"), server.Url()},
                           {QStringLiteral("day"), QDate::currentDate().addDays(-1).toString(Qt::ISODate)},
                           {QStringLiteral("entries"), source.EntriesJson()},
                           {QStringLiteral("live"), 100}};
    std::printf("%s\n", QJsonDocument(info).toJson(QJsonDocument::Compact).constData());
    // stdout is usually a pipe read by the browser test, which would buffer the line without this
    // flush.
    std::fflush(stdout);
    int signal = 0;
    // Blocks until SIGINT or SIGTERM arrives. The server stops first, so no request is still using
    // the source when the live writer ends.
    sigwait(&stop, &signal);
    server.Stop();
    source.StopLive();
    return 0;
}
