/*
 * TLog passes lines to a TLogWriter thread through a mutex-guarded list. Execute takes the whole
 * list at once, appends it as one batch, counts its lines as written, rotates the file and sleeps
 * 100 ms so that later lines gather into the next batch. Flush compares the written count with the
 * count queued at its call.
 */
#include "nq_logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "nq_utils.h"

namespace {
constexpr qint64 kMiB = 1048576;
}

TLog::TLog(const QString& AFN, int MaxSize, QStringConverter::Encoding Encoding)
    : LW(new TLogWriter(AFN, MaxSize, Encoding)), FFN(AFN) {
    LW->Start();
}

TLog::~TLog() {
    if (!LW) return;
    // Terminate alone would leave the writer asleep in its wait, so Wake follows; the writer is
    // then deleted on the terminator's thread, and this returns after at most 10 s.
    LW->Terminate();
    LW->Wake();
    TerminateThreadInBackground(LW, 10000);
    LW = nullptr;
}

int TLog::Appends() const { return LW ? LW->Appends() : 0; }

void TLog::Log(const QString& S, bool AppendDateTime) {
    if (!LW) throw std::runtime_error("Log writer not initialized.");
    if (AppendDateTime)
        LW->Enqueue(QStringLiteral("[%1] %2").arg(
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), S));
    else
        LW->Enqueue(S);
    LW->Wake();
}

TLog::TLogWriter::TLogWriter(const QString& AFN, int MaxSize, QStringConverter::Encoding Encoding)
    : TNqThread(true), FFN(AFN), FMaxSize(MaxSize), FEncoding(Encoding) {}

TLog::TLogWriter::~TLogWriter() {
    Terminate();
    Wake();
    WaitFor();
}

void TLog::TLogWriter::Enqueue(QString Line) {
    std::lock_guard<std::mutex> g(L);
    Q.append(std::move(Line));
    ++queuedLines_;
}

bool TLog::Flush(int MaxMs) { return LW ? LW->Flush(MaxMs) : true; }

bool TLog::TLogWriter::Flush(int MaxMs) {
    std::unique_lock<std::mutex> g(L);
    // Only lines queued before this point are awaited; later lines do not lengthen the wait.
    const qint64 target = queuedLines_;
    if (writtenLines_ >= target) return true;
    // Setting signalled_ lets the writer pass its wait on its next turn without waiting for
    // another Log call.
    signalled_ = true;
    E.notify_one();
    return written_.wait_for(g, std::chrono::milliseconds(MaxMs), [&] { return writtenLines_ >= target; });
}

void TLog::TLogWriter::Wake() {
    {
        std::lock_guard<std::mutex> g(L);
        signalled_ = true;
    }
    E.notify_one();
}

void TLog::TLogWriter::Execute() {
    NameThreadForDebugging(QStringLiteral("LogWriter"));
    qsizetype pending = 0;
    do {
        QString batch;
        qsizetype taken = 0;
        {
            std::unique_lock<std::mutex> g(L);
            // Once the writer is terminated, the wait is skipped, so the remaining lines are
            // drained without a Wake for each.
            if (!Terminated()) E.wait(g, [this] { return signalled_ || Terminated(); });
            signalled_ = false;
            for (const QString& line : std::as_const(Q)) {
                batch += line;
                batch += QStringLiteral("\r\n");
            }
            taken = Q.size();
            Q.clear();
        }
        if (!batch.isEmpty()) writeBatch(batch);
        if (taken > 0) {
            {
                std::lock_guard<std::mutex> g(L);
                // Lines count as written even when writeBatch could not open the file, so Flush
                // never waits for a batch that was lost.
                writtenLines_ += taken;
            }
            written_.notify_all();
        }
        if (FMaxSize > 0) RotateLogIfLarger(FFN, FMaxSize);
        if (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> g(L);
        pending = Q.size();
    } while (!(Terminated() && pending == 0));
}

void TLog::TLogWriter::writeBatch(const QString& Batch) {
    // The folder may have been deleted under us; it is made again for every batch.
    QDir().mkpath(QFileInfo(FFN).absolutePath());
    QFile f(FFN);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;  // this batch is lost
    // A BOM is written only into an empty file, so each new or rotated file starts with one.
    QStringEncoder enc(FEncoding, f.size() == 0 ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    const QByteArray bytes = enc.encode(Batch);
    f.write(bytes);
    f.close();
    appends_.fetch_add(1);
}

int64_t GetFileSize64(const QString& Name) {
    QFile f(Name);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.size();
}

QString PreviousLogName(const QString& Name) {
    const qsizetype slash = Name.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    // A dot after the last slash marks an extension: /x/app.log gives /x/app_prv.log, and /x.d/app
    // gives /x.d/app_prv.
    if (dot > slash) return Name.left(dot) + QStringLiteral("_prv") + Name.mid(dot);
    return Name + QStringLiteral("_prv");
}

void RotateLogIfLarger(const QString& Name, int MaxSize) {
    // The product is taken in qint64, so 2047 MiB does not overflow int; a file that cannot be
    // opened counts as size 0 and is not rotated.
    if (GetFileSize64(Name) > static_cast<qint64>(MaxSize) * kMiB) {
        const QString prev = PreviousLogName(Name);
        // An older _prv file is removed first, because QFile::rename does not overwrite.
        QFile::remove(prev);
        QFile::rename(Name, prev);
    }
}
