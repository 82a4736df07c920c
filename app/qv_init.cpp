#include "qv_init.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>

#include "input/audio_input.h"
#include "settings/qv_settings.h"
#include "stream/system_settings.h"
#include "support/nq_utils.h"

std::atomic<int32_t> GuardHealth{1};

bool TInstanceLock::Acquire(const QString& DataDir) {
    const QByteArray name = QFile::encodeName(DataDir + QStringLiteral("~tmp"));
    // A file left by a crashed process carries no lock: flock dies with its owner, so a stale ~tmp
    // never blocks. The file is never deleted, since another process may hold it.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no lock possible (folder missing or read-only): run without one
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            MyMessageBox(QStringLiteral("Quorvel is already running."), QStringLiteral("Quorvel"), MB_ICONINFORMATION);
            return false;
        }
        return true;
    }
    // The file names its holder, so that another program can find this process and reach its
    // local socket (qv::watchdog::RunningInstancePid). The lock is what counts: a failed write
    // only leaves the holder unnamed.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
    const bool named =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) == pid.size();
    (void)named;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

TInstanceLock::~TInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
int gSignalPipe[2] = {-1, -1};

void closeSignalHandler(int sig) {
    const char b = static_cast<char>(sig);
    const int saved = errno;
    if (::write(gSignalPipe[1], &b, 1) < 0) {
    }
    errno = saved;
}
}  // namespace

void InstallCloseSignals(std::function<void(int Signal)> OnSignal) {
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* n = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(n, &QSocketNotifier::activated, n, [OnSignal] {
        char b[16];
        ssize_t got;
        while ((got = ::read(gSignalPipe[0], b, sizeof b)) > 0)
            for (ssize_t i = 0; i < got; ++i) OnSignal(b[i]);
    });
    struct sigaction sa {};
    sa.sa_handler = closeSignalHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

TSystemSettings ReadSystemSettings() {
    const qv::stream::IniSystemSettings file;
    TSystemSettings system;
    system.StreamUserAgent = file.streamUserAgent();
    system.MailServiceUrl = file.value("MailServiceURL");
    system.MailCAFile = file.value("MailCAFile");
    system.IniPath = qv::stream::IniSystemSettings::defaultPath();
    return system;
}
