/*
 * Helpers shared by the support code: a thread terminator with a bounded wait, passing work and
 * message boxes to the Qt main thread, file backup and restore, and small text, time and level
 * conversions. Without an application object every thread counts as main, so work runs at once.
 * Backup and restore both go through copyFileAtomic, whose errno results TryBackupFile and
 * RestoreFileFromBackup turn into text.
 */
#include "nq_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---- threads ------------------------------------------------------------------------------

void TerminateThreadInBackground(TThreadEx* AThread, int TimeoutMs) {
    if (!AThread) return;
    AThread->Terminate();
    struct Done {
        std::mutex m;
        std::condition_variable c;
        bool done = false;
    };
    // Done lives in a shared_ptr because OnDone may run after this function has timed out and
    // returned.
    auto done = std::make_shared<Done>();
    auto* t = new TThreadTerminator(AThread);
    t->OnDone = [done] {
        {
            std::lock_guard<std::mutex> g(done->m);
            done->done = true;
        }
        done->c.notify_all();
    };
    t->Start();
    // With TimeoutMs of 0 or less the call returns at once; after a timeout it returns while the
    // terminator still finishes and deletes AThread.
    if (TimeoutMs > 0) {
        std::unique_lock<std::mutex> g(done->m);
        done->c.wait_for(g, std::chrono::milliseconds(TimeoutMs), [&] { return done->done; });
    }
}

namespace {

TMessageBoxHandler gMessageBox;

}  // namespace

// ---- main-thread hand-over ----------------------------------------------------------------

bool IsMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    // With no application every thread counts as main, so the invokeMethod calls below never get a
    // null instance.
    return !app || QThread::currentThread() == app->thread();
}

void RunInMainThread(const std::function<void()>& Proc) {
    if (IsMainThread()) {
        Proc();
        return;
    }
    // BlockingQueuedConnection makes the caller wait until Proc has run on the main thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), Proc, Qt::BlockingQueuedConnection);
}

void QueueToMainThread(std::function<void()> Proc) {
    if (IsMainThread()) {
        Proc();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(Proc), Qt::QueuedConnection);
}

void SetMessageBoxHandler(TMessageBoxHandler Handler) { gMessageBox = std::move(Handler); }

static int showMessageBox(const QString& Text, const QString& Caption, int Flags) {
    if (gMessageBox) return gMessageBox(Text, Caption, Flags);
    std::fprintf(stderr, "%s: %s\n", qPrintable(Caption.isEmpty() ? QStringLiteral("Quorvel") : Caption),
                 qPrintable(Text));
    // Without a handler the text goes to stderr and the answer is always IDOK.
    return IDOK;
}

int MyMessageBox(const QString& Text, const QString& Caption, int Flags) {
    if (IsMainThread()) return showMessageBox(Text, Caption, Flags);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [Text, Caption, Flags] { showMessageBox(Text, Caption, Flags); },
        Qt::QueuedConnection);
    // Off the main thread the box is only queued; -1 means that no answer is known.
    return -1;
}

// ---- small utilities ----------------------------------------------------------------------

uint64_t GetTickCount64() {
    using namespace std::chrono;
    // A monotonic count in milliseconds; its starting point is unspecified, so only the difference
    // between two calls means anything.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

// Copies From to To through a temporary file and a rename, so To is never left half written.
// Returns 0 or the errno of the failing step.
int copyFileAtomic(const QString& From, const QString& To) {
    const QByteArray from = QFile::encodeName(From);
    const QByteArray tmp = QFile::encodeName(To + QStringLiteral(".tmp"));
    const QByteArray to = QFile::encodeName(To);
    int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    mode_t mode = 0600;
    // The copy gets the source's permission bits; 0600 is used when fstat fails.
    if (::fstat(in, &st) == 0) mode = st.st_mode & 0777;
    int out = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return e;
    }
    int err = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            // write may take fewer bytes than asked, so the loop continues from done until the
            // whole chunk is written.
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    ::close(in);
    // fsync comes before the rename, so To never names a file whose data has not yet been written
    // to disk.
    if (!err && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.constData(), to.constData()) != 0) err = errno;
    // On any error the temporary file is removed and To keeps its old contents.
    if (err) ::unlink(tmp.constData());
    return err;
}

QString errText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

bool TryBackupFile(const QString& Name, QString* Error) {
    const QString bak = Name + QStringLiteral(".bak");
    const int e = copyFileAtomic(Name, bak);
    // Error is set only on failure and names the backup path with the system's text for errno.
    if (e && Error) *Error = QStringLiteral("Copy failed: %1 (%2)").arg(bak, errText(e));
    return e == 0;
}

void BackupFile(const QString& Name) {
    QString error;
    if (!TryBackupFile(Name, &error)) MyMessageBox(error, QString(), MB_ICONERROR);
}

void RestoreFileFromBackup(const QString& Name, bool Reraise) {
    const QFileInfo fi(Name);
    QFile probe(Name);
    // A file that opens and is not empty counts as usable and is never overwritten; a missing
    // backup also ends the call.
    const bool usable = probe.open(QIODevice::ReadOnly) && probe.size() > 0;
    probe.close();
    const QString bak = Name + QStringLiteral(".bak");
    if (usable || !QFileInfo::exists(bak)) return;
    const int e = copyFileAtomic(bak, Name);
    if (!e) return;
    // Missing files or folders and plain I/O trouble are left to the loader, which falls back.
    if (e == EIO || e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == ENOTSUP || e == EINVAL) return;
    // Any other error throws EFileRestore when Reraise is set; otherwise it shows a message box
    // and returns.
    if (Reraise) throw EFileRestore(errText(e).toStdString());
    MyMessageBox(QStringLiteral("Unable to load file %1 (%2). Failed to restore file from backup. "
                                "Loading default settings.")
                     .arg(Name, errText(e)),
                 QStringLiteral("Error"), MB_ICONERROR);
}

QString XmlEscape(const QString& Text) {
    QString out;
    out.reserve(Text.size() + 16);
    const qsizetype n = Text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = Text.at(i).unicode();
        switch (c) {
            case u'&':
                out += QStringLiteral("&amp;");
                continue;
            case u'<':
                out += QStringLiteral("&lt;");
                continue;
            case u'>':
                out += QStringLiteral("&gt;");
                continue;
            case u'"':
                out += QStringLiteral("&quot;");
                continue;
            case u'\'':
                out += QStringLiteral("&#39;");
                continue;
            case 13:
                out += QStringLiteral("&#13;");
                continue;
            case 10:
                out += QStringLiteral("&#10;");
                continue;
            case 9:
                out += QStringLiteral("&#09;");
                continue;
            default:
                break;
        }
        // A high surrogate is kept only with the low surrogate that follows it; the pair is copied
        // and both units are consumed.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < n && QChar::isLowSurrogate(Text.at(i + 1).unicode())) {
                out += Text.at(i);
                out += Text.at(i + 1);
                ++i;
            }
            continue;  // a lone surrogate is not a character: dropped
        }
        // Control characters below 0x20 other than tab, LF and CR, unpaired low surrogates, and
        // U+FFFE and U+FFFF fall outside these ranges and are dropped.
        if ((c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)) out += QChar(c);
    }
    return out;
}

double LevelToDb(double Reference, double Value) {
    // Zero or below has no logarithm and gives -101; Value 0.5 against Reference 1 gives 20 *
    // log10(0.5), about -6.02.
    if (Value <= 0) return -101;
    return 20.0 * std::log10(Value / Reference);
}

QString MsToCueTime(int64_t Ms) {
    if (Ms < 0) Ms = 0;
    const int64_t minutes = Ms / 60000;
    const int64_t seconds = (Ms / 1000) % 60;
    // At 75 frames per second, 61500 ms gives 1 minute, 1 second and 500 * 75 / 1000 = 37.5,
    // rounded to 38, so 01:01:38; 60 ms gives 4.5, written as 4.
    const double frames = std::nearbyint(static_cast<double>(Ms % 1000) * 75.0 / 1000.0);  // halves to even
    return QString::asprintf("%.2lld:%.2lld:%.2d", static_cast<long long>(minutes), static_cast<long long>(seconds),
                             static_cast<int>(frames));
}

QString StripFileNameChars(const QString& Text) {
    QString out = Text;
    // Removes only these six characters: a?b|c becomes abc, while slashes and colons stay.
    out.remove(QRegularExpression(QStringLiteral("[\"*<>?|]")));
    return out;
}

QString EscapeAmpersands(const QString& Text) {
    QString out = Text;
    return out.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString GetFileVersionString(const QString& /*FileName*/) {
    // Our executables carry no version resource: every program of the build shares the project's
    // version, so the first result is the only one.
    static const QString version = [] {
        QStringList parts = QStringLiteral(QV_VERSION_STRING).split(QLatin1Char('.'));
        while (parts.size() < 4) parts << QStringLiteral("0");
        return parts.mid(0, 4).join(QLatin1Char('.'));
    }();
    return version;
}

QString GetSpecialFolder(int Csidl) {
    if (Csidl != CSIDL_APPDATA) return QString();
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // Only CSIDL_APPDATA has an answer. An unset or relative XDG_DATA_HOME falls back to the home
    // folder's .local/share, and the result always ends in a slash.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return base;
}
