#pragma once
// TLog appends text lines to a log file without making its callers wait for the disk: Log only
// queues the line; the writer thread "LogWriter" appends everything queued in one go about ten
// times a second and rotates the file into <name>_prv<ext> when it grows past the size limit.

#include <QString>
#include <QStringConverter>
#include <QStringList>
#include <condition_variable>
#include <mutex>

#include "nq_thread.h"

class TLog {
public:
    // MaxSize in MiB (1 to 2047); 0 or less: no rotation. Starts the writer at once.
    TLog(const QString& AFN, int MaxSize, QStringConverter::Encoding Encoding);
    // Lets the writer drain the queue; waits for that at most 10 s.
    ~TLog();
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // Any thread, never blocks on I/O. With AppendDateTime the line is "[yyyy-mm-dd hh:nn:ss] S".
    void Log(const QString& S, bool AppendDateTime);
    // Any thread but the writer's. Waits until every line queued before the call has been written
    // (or its write has failed), at most MaxMs; false when the time ran out.
    bool Flush(int MaxMs);
    const QString& FN() const { return FFN; }
    // How many appends the writer has made so far (batching shows in it).
    int Appends() const;

    class TLogWriter;

private:
    TLogWriter* LW;
    QString FFN;
};

class TLog::TLogWriter : public TNqThread {
public:
    TLogWriter(const QString& AFN, int MaxSize, QStringConverter::Encoding Encoding);
    ~TLogWriter() override;

    void Enqueue(QString Line);
    void Wake();
    bool Flush(int MaxMs);
    // How many appends the writer has made; tests read it to see batching.
    int Appends() const { return appends_.load(); }

protected:
    void Execute() override;

private:
    void writeBatch(const QString& Batch);

    QStringList Q;
    std::mutex L;
    std::condition_variable E;
    std::condition_variable written_;  // a batch has been written
    bool signalled_ = false;
    qint64 queuedLines_ = 0;   // lines ever queued
    qint64 writtenLines_ = 0;  // lines ever taken and written (or lost with a failed write)
    QString FFN;
    int FMaxSize;
    QStringConverter::Encoding FEncoding;
    std::atomic<int> appends_{0};
};

// Renames Name to PreviousLogName(Name) when it is larger than MaxSize MiB; failures are ignored.
void RotateLogIfLarger(const QString& Name, int MaxSize);
QString PreviousLogName(const QString& Name);
int64_t GetFileSize64(const QString& Name);
