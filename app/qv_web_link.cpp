/*
 * Feeds the embedded web server from the running logger and runs the `--hash-password` style
 * command. TLoggerWeb lives on the main thread: Start reads web.ini and starts the server, and its
 * timer calls Refresh every kRefreshMs. Refresh builds a status JSON and hands it, with the
 * archive index, to TLoggerWebSource::Refresh. The source keeps an immutable snapshot behind a
 * shared_ptr that only its swap locks. The server's threads take the current snapshot for days,
 * entries, files, live and export. Level reads only the recorder's atomics.
 */
#include "qv_web_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "dm_main.h"
#include "eventlog/qv_log.h"
#include "export/range_export.h"
#include "qv_session.h"
#include "qv_status.h"
#include "recording/qv_recording.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "settings/qv_web_settings.h"
#include "support/event_sink.h"
#include "web/web_auth.h"

using qv::web::TWebEntry;
using qv::web::TWebExport;
using qv::web::TWebFile;
using qv::web::TWebLevel;
using qv::web::TWebLive;

namespace {

// The meter shows silence once the input has not delivered for this long.
constexpr int64_t kLevelStaleMs = 1000;

// A negative length marks a recording still running, which ends at nowMs.
qint64 endMs(qint64 startMs, qint64 lengthMs, qint64 nowMs) { return lengthMs < 0 ? nowMs : startMs + lengthMs; }

}  // namespace

// The source starts with an empty snapshot, so readers never get null.
TLoggerWebSource::TLoggerWebSource(TdmMain& Controller)
    : controller_(Controller), snapshot_(std::make_shared<TSnapshot>()) {}

// The lock guards only the pointer copy. A reader keeps its snapshot alive and unchanged while
// Refresh puts in the next one.
std::shared_ptr<const TLoggerWebSource::TSnapshot> TLoggerWebSource::Current() {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

// Runs on the main thread. The new snapshot is built outside the lock, and only the final swap
// holds it.
void TLoggerWebSource::Refresh(TFacts Facts, const QList<TArchiveItem>& Items) {
    const std::shared_ptr<const TSnapshot> before = Current();
    auto next = std::make_shared<TSnapshot>();
    // An unchanged index reuses both lists and rebuilds no entries.
    if (before->Items == Items) {
        // Unchanged (usually the same shared data, compared without looking at the entries).
        next->Items = before->Items;
        next->Entries = before->Entries;
    } else {
        next->Items = Items;
        // The entries made before are kept for files whose entry did not change: converting a
        // start to local time is what costs here.
        QHash<QString, TEntry> known;
        known.reserve(before->Entries.size());
        for (const TEntry& e : before->Entries) known.insert(e.File, e);
        QHash<QString, qint64> ids;
        ids.reserve(Items.size());
        next->Entries.reserve(Items.size());
        for (const TArchiveItem& item : Items) {
            // Items with a negative DT or no file name are skipped. A file listed twice keeps only
            // its first item.
            if (item.DT < 0 || item.Filename.isEmpty() || ids.contains(item.Filename)) continue;
            // A file keeps the id it had in the last refresh. A file that is new here takes
            // nextId_, which then grows, so ids stay stable for the web pages between refreshes.
            const qint64 id = ids_.value(item.Filename, 0) ? ids_.value(item.Filename) : nextId_++;
            ids.insert(item.Filename, id);
            // A pending item, or one with no length, gets -1; a Length of 3600 s gives 3,600,000
            // ms.
            const qint64 lengthMs = item.Pending || item.Length <= 0 ? -1 : qint64(item.Length) * 1000;
            const auto old = known.constFind(item.Filename);
            // The old entry is reused only when its id, length and pending state all match;
            // otherwise it is made again.
            if (old != known.cend() && old->Id == id && old->LengthMs == lengthMs && old->Pending == item.Pending) {
                next->Entries.append(*old);
                continue;
            }
            const QDateTime start = qv::archive::dtToDateTime(item.DT);
            TEntry e;
            e.Id = id;
            e.StartMs = start.toMSecsSinceEpoch();
            e.LengthMs = lengthMs;
            e.Day = start.date().toJulianDay();
            // The end day comes from the last millisecond. One hour from 23:00 ends at
            // 23:59:59.999, on the same day.
            e.EndDay = lengthMs > 0 ? start.addMSecs(lengthMs - 1).date().toJulianDay() : e.Day;
            e.File = item.Filename;
            e.Format = qv::exporting::exportFormatOf(item.Filename);
            e.Pending = item.Pending;
            next->Entries.append(e);
        }
        // Files gone from the index lose their ids here. A later return gets a new id.
        ids_ = std::move(ids);
        // Days and Entries stop at the first entry past their range, so the entries must be in
        // StartMs order. The stable sort runs only when needed and keeps index order for equal
        // starts.
        if (!std::is_sorted(next->Entries.cbegin(), next->Entries.cend(),
                            [](const TEntry& a, const TEntry& b) { return a.StartMs < b.StartMs; }))
            std::stable_sort(next->Entries.begin(), next->Entries.end(),
                             [](const TEntry& a, const TEntry& b) { return a.StartMs < b.StartMs; });
    }
    next->Folder = Facts.RecordingsFolder;
    next->ProgramDir = Facts.ProgramDir;
    next->Status = std::move(Facts.StatusJson);
    next->Recording = Facts.Recording;
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(next);
}

QByteArray TLoggerWebSource::StatusJson() { return Current()->Status; }

// Reads the same atomics as the status but ages them by the recorder's own tick. Each channel is
// scaled to 0..1 of kLevelFullScale and capped at 1.
TWebLevel TLoggerWebSource::Level() {
    // The values the audio side publishes (atomics); nothing of the recorder is called.
    const TRecState& state = controller_.Rec().State();
    const int64_t updated = state.LastUpd.load();
    const uint32_t level =
        updated > 0 && state.levelTick() - updated <= kLevelStaleMs ? state.Level.load() : uint32_t(0);
    const double full = qv::recording::kLevelFullScale;
    return {std::min(1.0, (level & 0xFFFF) / full), std::min(1.0, (level >> 16) / full), Current()->Recording};
}

// Stops at the first entry starting after the last day. A running recording covers every day up to
// today.
QList<QDate> TLoggerWebSource::Days(QDate from, QDate to) {
    const auto snap = Current();
    const qint64 first = from.toJulianDay(), last = to.toJulianDay();
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    QList<qint64> days;
    for (const TEntry& e : snap->Entries) {
        if (e.Day > last) break;
        // A recording that runs past midnight has the next day too.
        const qint64 endDay =
            e.LengthMs < 0 ? std::max(e.Day, QDateTime::fromMSecsSinceEpoch(nowMs).date().toJulianDay()) : e.EndDay;
        // Adjacent repeats are skipped here. Overlapping entries can still add days out of order,
        // which the sort and unique below handle.
        for (qint64 d = std::max(e.Day, first); d <= std::min(endDay, last); ++d)
            if (days.isEmpty() || days.last() != d) days.append(d);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    QList<QDate> out;
    out.reserve(days.size());
    for (const qint64 d : days) out.append(QDate::fromJulianDay(d));
    return out;
}

// An entry is included when it starts before to and ends after from. For 10:00–11:00, an entry
// from 09:30 of 45 minutes ends at 10:15 and is listed; one ending at 10:00 is not.
QList<TWebEntry> TLoggerWebSource::Entries(const QDateTime& from, const QDateTime& to) {
    const auto snap = Current();
    const qint64 fromMs = from.toMSecsSinceEpoch(), toMs = to.toMSecsSinceEpoch();
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    QList<TWebEntry> out;
    for (const TEntry& e : snap->Entries) {
        if (e.StartMs >= toMs) break;
        if (endMs(e.StartMs, e.LengthMs, nowMs) <= fromMs) continue;
        out.append({e.Id, QDateTime::fromMSecsSinceEpoch(e.StartMs), e.LengthMs, e.Format});
    }
    return out;
}

// An id not in the current snapshot gives an empty TWebFile.
TWebFile TLoggerWebSource::OpenEntry(qint64 id) {
    const auto snap = Current();
    for (const TEntry& e : snap->Entries)
        if (e.Id == id) return {qv::web::openInsideFolder(snap->Folder, e.File), e.Format};
    return {};
}

// Only while recording: the newest pending entry, searched from the end because the entries are
// sorted by start.
TWebLive TLoggerWebSource::Live() {
    const auto snap = Current();
    if (!snap->Recording) return {};
    for (auto e = snap->Entries.crbegin(); e != snap->Entries.crend(); ++e)
        if (e->Pending) return {e->Id, QDateTime::fromMSecsSinceEpoch(e->StartMs)};
    return {};
}

// Exports into a temporary folder that is removed when dir goes out of scope. The snapshot's index
// is the source, and cancel can stop it.
TWebExport TLoggerWebSource::Export(const QDateTime& from, const QDateTime& to, const QString& format,
                                    const std::atomic<bool>& cancel) {
    const auto snap = Current();
    TWebExport out;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quorvel-web-export-XXXXXX"));
    if (!dir.isValid()) {
        out.error = QStringLiteral("no temporary folder for the export: ") + dir.errorString();
        return out;
    }
    qv::exporting::ExportRequest request;
    request.from = from;
    request.to = to;
    request.format = format;
    request.outFile = dir.filePath(QStringLiteral("export.") + format);
    request.programDir = snap->ProgramDir;
    const qv::exporting::ExportResult result =
        qv::exporting::exportRange(qv::exporting::sourcesFromIndex(snap->Items), request, {}, &cancel);
    using R = qv::exporting::ExportResult;
    // A bad range is the caller's fault and is marked as a bad request; other failures are not.
    if (result.status == R::BadRange) {
        out.badRequest = true;
        out.error = result.error;
        return out;
    }
    // A result with an unreadable source is still sent like a finished one.
    if (result.status != R::Done && result.status != R::SourceUnreadable) {
        out.error = result.status == R::Cancelled ? QStringLiteral("the export was cancelled") : result.error;
        return out;
    }
    // Opened, then gone from the folder with it: the descriptor keeps the data until it is sent.
    out.file.fd = qv::UniqueFd(::open(QFile::encodeName(request.outFile).constData(), O_RDONLY | O_CLOEXEC));
    out.file.format = format;
    if (!out.file) {
        out.error = QStringLiteral("the exported file cannot be opened");
        return out;
    }
    const QString stamp = QStringLiteral("yyyy-MM-dd_HH.mm.ss");
    // The name holds both ends of the range in the stamp pattern and the format's extension.
    out.fileName = QStringLiteral("quorvel_%1_%2.%3").arg(from.toString(stamp), to.toString(stamp), format);
    return out;
}

// The timer is only set up here; Start starts it.
TLoggerWeb::TLoggerWeb(TLoggerSession& Session) : session_(Session), source_(Session.Controller()) {
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &TLoggerWeb::Refresh);
}

TLoggerWeb::~TLoggerWeb() { Stop(); }

// Does nothing while a server runs. web.ini is read again on each call. Its problems are logged
// even when the server stays disabled.
void TLoggerWeb::Start() {
    if (server_) return;
    TLoggerSettings& settings = session_.Settings();
    const QString file = WebSettingsFileName(settings.DataDir());
    const TWebSettings web = ReadWebSettings(file);
    for (const QString& problem : web.Problems) qv::events::report(QStringLiteral("Error: web server: ") + problem);
    if (!web.Enabled) {
        off_ = QStringLiteral("not enabled (%1)").arg(file);
        return;
    }
    qv::web::TWebConfig config;
    config.enabled = true;
    config.address = web.Address;
    config.port = quint16(web.Port);
    for (const auto& [name, hash] : web.Users) config.users.append({name, hash});
    config.tlsCertFile = web.TlsCertificate;
    config.tlsKeyFile = web.TlsKey;
    config.trustedProxy = web.TrustedProxy;
    // Only a LangDir of "De", in any case, gives German pages.
    config.language = settings.Ini().LangDir.compare(QStringLiteral("De"), Qt::CaseInsensitive) == 0
                          ? QStringLiteral("de")
                          : QStringLiteral("en");
    TCodecParams params;
    // When the encoder command line yields nothing, the format stays empty and is published as
    // null.
    format_ = qv::formats::parseCommandLine(settings.Ini().curencprs, params).isEmpty()
                  ? QString()
                  : params.FriendlyName + QStringLiteral(", %1 Hz").arg(settings.Ini().SampleRate);
    // The first request finds a snapshot.
    Refresh();
    server_ = std::make_unique<qv::web::TWebServer>(source_, std::move(config),
                                                    [](const QString& line) { qv::events::report(line); });
    // An empty answer means success. Otherwise the server is dropped, off_ keeps the reason, and
    // the timer is not started.
    const QString why = server_->Start();
    if (!why.isEmpty()) {
        server_.reset();
        off_ = QStringLiteral("refused to start: ") + why;
        qv::events::report(QStringLiteral("Error: the web server did not start: ") + why);
        return;
    }
    url_ = server_->Url();
    off_.clear();
    qv::events::report(QStringLiteral("Web server: serving %1").arg(url_));
    timer_.start();
}

// The timer stops even when no server runs.
void TLoggerWeb::Stop() {
    timer_.stop();
    if (!server_) return;
    server_->Stop();
    server_.reset();
    url_.clear();
    off_ = QStringLiteral("stopped");
}

// "stopped" is logged only when a server was running and none runs now. A refusal to start is left
// out because Start logged it. A web.ini switched off logs "Web server: stopped, not enabled (…)".
void TLoggerWeb::Restart() {
    const bool wasServing = server_ != nullptr;
    Stop();
    Start();
    if (wasServing && !server_ && !off_.startsWith(QStringLiteral("refused")))
        qv::events::report(QStringLiteral("Web server: stopped, %1").arg(off_));
}

// Fills in the web fields the status collection cannot know.
void TLoggerWeb::AddTo(TLoggerStatus& Status) const {
    Status.WebUrl = url_;
    Status.WebOff = off_;
}

// The status is extended with the format, the alert switch, the event log's recent lines and the
// time of the refresh.
void TLoggerWeb::Refresh() {
    TdmMain& controller = session_.Controller();
    TLoggerSettings& settings = session_.Settings();
    TLoggerStatus status = CollectStatus(controller, settings.Ini());
    AddTo(status);
    QJsonObject o = StatusToJsonObject(status);
    o.insert(QStringLiteral("format"), format_.isEmpty() ? QJsonValue() : QJsonValue(format_));
    o.insert(QStringLiteral("alerts"), settings.Ini().UseNotifications);
    QJsonArray log;
    if (const TQvLog* eventLog = session_.Log())
        for (const TQvLog::TLine& line : eventLog->Recent())
            log.append(QJsonObject{{QStringLiteral("time"), line.Time.toString(Qt::ISODate)},
                                   {QStringLiteral("text"), line.Text},
                                   {QStringLiteral("error"), line.Text.contains(u"error", Qt::CaseInsensitive)}});
    o.insert(QStringLiteral("log"), log);
    o.insert(QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODate));
    TLoggerWebSource::TFacts facts;
    facts.StatusJson = QJsonDocument(o).toJson(QJsonDocument::Compact);
    facts.Recording = status.Recording;
    facts.RecordingsFolder = settings.Ini().SaveFolder;
    facts.ProgramDir = settings.ProgramDir();
    source_.Refresh(std::move(facts), controller.Archive().Items());
}

namespace {

// One line of standard input; without echo when it is a terminal.
bool readSecretLine(const char* prompt, std::string* line) {
    // Only a terminal gets a prompt and loses its echo; piped input is read silently.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // Echo is put back after the read, even when the read failed.
    const bool ok = bool(std::getline(std::cin, *line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // A trailing carriage return from CRLF input is not part of the password.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return ok;
}

}  // namespace

int RunWebPasswordHashCommand(const QString& Name) {
    // A plain name, so it stands in web.ini as it was typed.
    if (!IsWebUserName(Name)) {
        std::fprintf(stderr, "quorvel: a web user's name is 1 to 64 letters, digits, '.', '_', '@' or '-'\n");
        return 1;
    }
    std::string password;
    // A failed read and an empty password are both refused.
    if (!readSecretLine("Password: ", &password) || password.empty()) {
        std::fprintf(stderr, "quorvel: no password given\n");
        return 1;
    }
    // The repeat is asked for only on a terminal; piped input is read once.
    if (::isatty(STDIN_FILENO) == 1) {
        std::string again;
        if (!readSecretLine("Again: ", &again) || again != password) {
            std::fprintf(stderr, "quorvel: the passwords differ\n");
            return 1;
        }
    }
    const QByteArray hash = qv::web::hashPassword(QString::fromStdString(password));
    // Prints a "name=hash" line as it stands in web.ini.
    std::printf("%s=%s\n", qPrintable(Name), hash.constData());
    return 0;
}
