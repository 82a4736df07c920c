#pragma once
// What the web server reads of the logger. The logger implements IWebSource; the server never
// touches a file name from a request: it asks for an index entry by id and gets a file the source
// opened itself (openInsideFolder refuses anything that is not a regular file inside the recordings
// folder).
//
// Threads: every method of IWebSource is called from the server's connection threads, several at a
// time; an implementation must be thread-safe and must not wait on the main thread for long
// (StatusJson, Level, Days, Entries, OpenEntry answer from copies or under a short lock). Export
// blocks its connection's thread until the file is made.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <atomic>

#include "support/unique_fd.h"

namespace qv::web {

// The level now: peaks of the last moment, 0..1 of full scale.
struct TWebLevel {
    double left = 0;
    double right = 0;
    bool recording = false;
};

// One recording as the archive index has it.
struct TWebEntry {
    qint64 id = 0;         // the index entry, the only handle a client gets on a file
    QDateTime start;       // local time of its first sample
    qint64 lengthMs = -1;  // -1 while being recorded or unknown
    QString format;        // "mp3", "ogg", "opus", "flac", "wav", "aac"
};

// An opened file: read-only, positioned nowhere in particular (the server reads with pread or
// sendfile at offsets). Its size is taken when a request is answered, so a file being recorded is
// served up to the length it has then.
struct TWebFile {
    UniqueFd fd;
    QString format;
    explicit operator bool() const { return bool(fd); }
};

// The outcome of an export.
struct TWebExport {
    TWebFile file;            // the finished file (the source may have unlinked it already)
    QString fileName;         // suggested to the browser
    bool badRequest = false;  // the range or format was refused (400), else a failure (500)
    QString error;            // set when there is no file
};

class IWebSource {
public:
    virtual ~IWebSource() = default;

    // The logger's status as one JSON object.
    virtual QByteArray StatusJson() = 0;
    virtual TWebLevel Level() = 0;
    // Days in from..to (both included) that have recordings, in order.
    virtual QList<QDate> Days(QDate from, QDate to) = 0;
    // Entries that overlap [from, to), in order of their start.
    virtual QList<TWebEntry> Entries(const QDateTime& from, const QDateTime& to) = 0;
    // The file of entry `id`, or an empty TWebFile when there is no such entry or it cannot be opened.
    virtual TWebFile OpenEntry(qint64 id) = 0;
    // Exports [from, to) in `format`; `cancel` is set when the server stops.
    virtual TWebExport Export(const QDateTime& from, const QDateTime& to, const QString& format,
                              const std::atomic<bool>& cancel) = 0;
};

// Opens `file` read-only when it is a regular file inside `folder` once both are resolved (links
// and ".." followed), checked again on the opened descriptor. `why` says why not. Any thread.
UniqueFd openInsideFolder(const QString& folder, const QString& file, QString* why = nullptr);

}  // namespace qv::web
