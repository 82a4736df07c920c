#pragma once
// The event log: every noteworthy event goes through EventLog->Add, which shows it as the newest
// line of the main window's event list (when one is attached) and appends it with a time stamp
// to DataDir/Log.txt.

#include "support/nq_logger.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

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

    // AControl may be null; it is not owned. Creates the writer of DataDir/Log.txt.
    explicit TQvLog(TLogListControl* AControl);
    // Frees the writer, which writes what is still queued (waits at most 10 s).
    ~TQvLog();

    // Main thread only.
    void Add(const QString& S);
    // printf-like: Add(QString::asprintf(Format, ...)).
    template <class... Args>
    void AddF(const char* Format, Args... args) {
        Add(QString::asprintf(Format, args...));
    }

    void SetControl(TLogListControl* AControl) { FControl = AControl; }
    TLog* Writer() const { return FLog.get(); }

    // The clock of the list's time stamps (tests may replace it).
    static std::function<QDateTime()> Now;

private:
    TLogListControl* FControl;
    std::unique_ptr<TLog> FLog;
};

// The one event log of the process; null before the controller starts and after the main
// window is gone. Main thread only.
extern TQvLog* EventLog;

// Adds S to the event log if there is one; from any thread (worker threads hand it to the main
// thread first).
void LogEvent(const QString& S);
