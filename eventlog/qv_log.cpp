#include "qv_log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/event_sink.h"

std::function<QDateTime()> TQvLog::Now = [] { return QDateTime::currentDateTime(); };

namespace {
FILE* gConsole = nullptr;

// Writes all of Line to Fd. A reader that went away (a closed pipe, a journal stream that broke)
// must not end the logger: SIGPIPE is held back on this thread for the write and a pending one
// cleared. 0, or the errno of the failed write.
int writeConsole(int Fd, const QByteArray& Line) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const bool pipePending = [&] {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }();
    int error = 0;
    qsizetype done = 0;
    while (done < Line.size()) {
        const ssize_t n = ::write(Fd, Line.constData() + done, static_cast<size_t>(Line.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        error = n < 0 ? errno : EIO;
        if (error == EPIPE && !pipePending) {
            const timespec zero{0, 0};
            sigtimedwait(&pipeSet, nullptr, &zero);
        }
        break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}
}  // namespace

void TQvLog::SetConsole(FILE* Stream) { gConsole = Stream; }

void TQvLog::WriteConsole(const QString& S) {
    if (!gConsole) return;
    const QByteArray line = (QStringLiteral("[") + Now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                             QStringLiteral("] ") + S + QLatin1Char('\n'))
                                .toUtf8();
    // One write per line, so lines of a journal or a pipe never interleave half-way. A stream whose
    // reader has gone is given up: the log file still has every line.
    std::fflush(gConsole);
    const int error = writeConsole(fileno(gConsole), line);
    if (error == EPIPE || error == EBADF) gConsole = nullptr;
}

TQvLog::TQvLog(const QString& DataDir, TLogListControl* AControl)
    : FControl(AControl),
      FLog(std::make_unique<TLog>(DataDir + QStringLiteral("Log.txt"), 30, QStringConverter::Utf16LE)) {
    qv::events::connectReceiver(
        this, [this](const QString& Line) { Add(Line); }, [this](int MaxMs) { return FLog->Flush(MaxMs); });
}

TQvLog::~TQvLog() { qv::events::disconnectReceiver(this); }

void TQvLog::Add(const QString& S) {
    if (FControl) {
        // The list shows year, day, month: the order its users are used to.
        const QString text =
            QStringLiteral("[") + Now().toString(QStringLiteral("yyyy-dd-MM HH:mm:ss")) + QStringLiteral("] ") + S;
        FControl->BeginUpdate();
        try {
            FControl->AppendEntry(text);
            if (FControl->Count() > kMaxEntries)
                for (int i = 0; i < kDropCount; ++i) FControl->DeleteFirst();
        } catch (...) {
            FControl->EndUpdate();
            throw;
        }
        FControl->EndUpdate();
    }
    FRecent.append({Now(), S});
    if (FRecent.size() > kRecentLines) FRecent.removeFirst();
    FLog->Log(S, true);
    WriteConsole(S);
}
