#pragma once
// The event log: shows every noteworthy event as the newest line of the main window's event list
// (when one is attached) and appends it with a time stamp to Log.txt in the data folder. The libraries report
// through the event sink (support/event_sink.h), which the log connects to when it is created.

#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdio>
#include <functional>
#include <memory>

#include "support/nq_logger.h"

// The event list of the main window, as the log sees it. Implemented by the window layer.
class TLogListControl {
public:
    virtual ~TLogListControl() = default;
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;  // resumes redrawing and repaints
    // Appends an entry, selects it and scrolls it fully into view.
    virtual void AppendEntry(const QString& Text) = 0;
    virtual int Count() const = 0;
    virtual void DeleteFirst() = 0;
};

class TQvLog {
public:
    static constexpr int kMaxEntries = 500;
    static constexpr int kDropCount = 11;
    // How many of the last lines Recent keeps.
    static constexpr int kRecentLines = 20;

    struct TLine {
        QDateTime Time;  // local time it was added
        QString Text;
    };

    // AControl may be null; it is not owned. Creates the writer of DataDir/Log.txt (DataDir: the
    // data folder, ending in "/") and takes the event sink's lines (first those reported before
    // any log existed). Main thread.
    TQvLog(const QString& DataDir, TLogListControl* AControl);
    // Leaves the sink and frees the writer, which writes what is still queued (waits at most 10 s).
    ~TQvLog();
    TQvLog(const TQvLog&) = delete;
    TQvLog& operator=(const TQvLog&) = delete;

    // Main thread only.
    void Add(const QString& S);
    // printf-like: Add(QString::asprintf(Format, ...)).
    template <class... Args>
    void AddF(const char* Format, Args... args) {
        Add(QString::asprintf(Format, args...));
    }

    void SetControl(TLogListControl* AControl) { FControl = AControl; }
    // The last kRecentLines lines, oldest first (the web pages' copy of the list). Main thread.
    const QList<TLine>& Recent() const { return FRecent; }
    TLog* Writer() const { return FLog.get(); }

    // The clock of the list's time stamps (tests may replace it).
    static std::function<QDateTime()> Now;

    // Every line of the log also goes to Stream ("[yyyy-MM-dd HH:mm:ss] text", one per line,
    // flushed at once): the desktop program's standard error, the headless program's standard
    // output (the journal of a service). Null (the default) writes nowhere. Main thread, at start.
    static void SetConsole(FILE* Stream);
    // Writes one time-stamped line to the console stream, if any: what Add does beside the list
    // and the file, for lines that reach no log (a message box before the log exists). Main thread.
    static void WriteConsole(const QString& S);

private:
    TLogListControl* FControl;
    std::unique_ptr<TLog> FLog;
    QList<TLine> FRecent;
};
