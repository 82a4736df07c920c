#pragma once
// The logger's web pages: TLoggerWebSource, what the web server (web/web_server.h) reads of the
// running logger, and TLoggerWeb, which owns the server and the source for one run. The process
// object owns a TLoggerWeb; the session starts it once the logger runs (the audio chain built,
// the archive index read) and stops it first thing when it closes, so nothing the server reads
// goes while a connection may still read it.
//
// Threads: the server calls the source on its connection threads, several at a time. They never
// wait for the main thread: the main thread copies what they need into a snapshot every
// kRefreshMs (the status JSON, whether it records, the archive index with stable entry ids, the
// recordings folder) and they read that snapshot under a short lock. The level is read from the
// recorder's published level value (an atomic the audio side writes; nothing on the audio path is
// called or waited for). Exports run on the connection's thread through the export engine, from
// the snapshot's list of files.

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>

#include "archive/qv_archive.h"
#include "web/web_server.h"
#include "web/web_source.h"

class TdmMain;
class TLoggerSession;
struct TLoggerStatus;

// Entry ids stay the same for a file while the run lasts, whatever is deleted before it: the
// snapshot keeps the id it gave each file and gives a new file the next number.
class TLoggerWebSource final : public qv::web::IWebSource {
public:
    // What the main thread hands over on each refresh.
    struct TFacts {
        QByteArray StatusJson;
        bool Recording = false;
        QString RecordingsFolder;
        QString ProgramDir;  // where the export's encoders are looked for
    };

    // Main thread: the controller (its recorder's level value is read on the server's threads;
    // the controller outlives the source).
    explicit TLoggerWebSource(TdmMain& Controller);

    // Main thread: a new copy of what the threads read. The index is looked at entry by entry only
    // when it changed since the last call (a copy of the list shares its data until then).
    void Refresh(TFacts Facts, const QList<TArchiveItem>& Items);

    QByteArray StatusJson() override;
    qv::web::TWebLevel Level() override;
    QList<QDate> Days(QDate from, QDate to) override;
    QList<qv::web::TWebEntry> Entries(const QDateTime& from, const QDateTime& to) override;
    qv::web::TWebFile OpenEntry(qint64 id) override;
    qv::web::TWebLive Live() override;
    qv::web::TWebExport Export(const QDateTime& from, const QDateTime& to, const QString& format,
                               const std::atomic<bool>& cancel) override;

private:
    struct TEntry {
        qint64 Id = 0;
        qint64 StartMs = 0;    // ms since the epoch
        qint64 LengthMs = -1;  // -1 while recorded or unknown
        qint64 Day = 0;        // Julian day of its local start
        qint64 EndDay = 0;     // of its last millisecond (Day while it is recorded: the query adds today)
        QString File;
        QString Format;
        bool Pending = false;
    };
    struct TSnapshot {
        QList<TArchiveItem> Items;  // the index as it was copied (shares the archive's data)
        QList<TEntry> Entries;      // by start
        QString Folder;
        QString ProgramDir;
        QByteArray Status;
        bool Recording = false;
    };
    std::shared_ptr<const TSnapshot> Current();

    TdmMain& controller_;
    std::mutex mutex_;
    std::shared_ptr<const TSnapshot> snapshot_;
    // Main thread only: the ids given so far, by file name.
    QHash<QString, qint64> ids_;
    qint64 nextId_ = 1;
};

class TLoggerWeb : public QObject {
public:
    static constexpr int kRefreshMs = 500;

    // The session (its controller, settings and event log) outlives this object. Main thread.
    explicit TLoggerWeb(TLoggerSession& Session);
    ~TLoggerWeb() override;
    TLoggerWeb(const TLoggerWeb&) = delete;
    TLoggerWeb& operator=(const TLoggerWeb&) = delete;

    // Reads web.ini of the data folder and starts the server when it is enabled: one event-log
    // line says where it serves, or why it refused to start. Main thread, once the session runs.
    void Start();
    // Stops the server and waits for its connections' threads. Main thread.
    void Stop();
    // Stop, then Start with web.ini as it is now (the settings window wrote it): the server's
    // start line tells the result; a server that was running and is now switched off says so in
    // one line. Main thread, while the session runs.
    void Restart();
    // The web part of the status: the address, or why there is none.
    void AddTo(TLoggerStatus& Status) const;

private:
    void Refresh();

    TLoggerSession& session_;
    TLoggerWebSource source_;
    std::unique_ptr<qv::web::TWebServer> server_;
    QString url_;
    QString off_ = QStringLiteral("not started");
    QString format_;
    QTimer timer_;
};

// `quorvel --web-password-hash NAME`: reads a password from standard input (twice, without echo,
// when it is a terminal; else its first line) and prints the line for web.ini's [users] section,
// "NAME=<stored form>". Exit status 0, or 1 with the reason on standard error.
int RunWebPasswordHashCommand(const QString& Name);
