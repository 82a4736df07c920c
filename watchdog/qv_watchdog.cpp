#include "qv_watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace qv::watchdog {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString systemError(const QString& what, int error) {
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

QString SocketDir() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/')) {
        QString dir = QFile::decodeName(runtime);
        if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
        return dir + QStringLiteral("quorvel/");
    }
    return QStringLiteral("/tmp/quorvel-") + QString::number(::getuid()) + QLatin1Char('/');
}

QString SocketPath(qint64 Pid) { return SocketDir() + QStringLiteral("TMainForm.") + QString::number(Pid); }

bool PrepareSocketDir(QString* Error) {
    QString ignored;
    QString& error = Error ? *Error : ignored;
    QString dir = SocketDir();
    dir.chop(1);
    const QByteArray name = QFile::encodeName(dir);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        error = systemError(QStringLiteral("Cannot create ") + dir, e);
        return false;
    }
    // Opened without following a link, so the checks and the chmod apply to the folder itself and
    // not to whatever a link planted in /tmp points at.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        error = systemError(dir + QStringLiteral(" is not a folder of ours"), e);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    if (!ok) {
        error = dir + QStringLiteral(" belongs to another user");
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int e = errno;
        error = systemError(QStringLiteral("Cannot restrict ") + dir, e);
        ok = false;
    }
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Server

struct TLoggerSocket::Shared {
    std::function<int32_t()> health;
    int stallLimitMs = 0;
    // The main thread's last heartbeat (steady clock, ms). Relaxed: a lone timestamp, nothing
    // else is published through it.
    std::atomic<int64_t> lastTurnMs{0};
    // The last published status line, with its "\n".
    std::mutex statusLock;
    QByteArray status;
};

// Lives on the socket thread: everything here runs there.
class TLoggerSocket::Worker : public QObject {
public:
    Worker(std::shared_ptr<Shared> shared, QObject* mainObject, std::function<void()>* onRestore)
        : shared_(std::move(shared)), main_(mainObject), onRestore_(onRestore) {}

    // Leaves error empty when listening.
    void listen(const QString& path, QString* error) {
        server_ = new QLocalServer(this);
        // The pid is ours, so a file of this name is a leftover of an earlier process with the
        // same pid (a crash, a reused pid): nobody can be listening on it.
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) {
            *error = server_->errorString();
            if (error->isEmpty()) *error = QStringLiteral("Cannot listen at ") + path;
            return;
        }
        connect(server_, &QLocalServer::newConnection, this, &Worker::accept);
    }

    void close() {
        // abort() emits disconnected, whose handler edits pending_: walk a copy.
        const std::deque<QLocalSocket*> open = std::exchange(pending_, {});
        for (QLocalSocket* s : open) s->abort();
        if (server_) server_->close();  // removes the socket file
    }

private:
    void accept() {
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            if (pending_.size() >= static_cast<size_t>(kMaxConnections)) drop(pending_.front());
            pending_.push_back(s);
            s->setReadBufferSize(kMaxRequestBytes);
            connect(s, &QLocalSocket::readyRead, this, [this, s] { read(s); });
            connect(s, &QLocalSocket::disconnected, this, [this, s] {
                forget(s);
                s->deleteLater();
            });
            QTimer::singleShot(kRequestTimeoutMs, s, [this, s] { drop(s); });
        }
    }

    void read(QLocalSocket* s) {
        if (!isPending(s)) return;  // answered already; the rest is not read
        if (!s->canReadLine()) {
            if (s->bytesAvailable() >= kMaxRequestBytes) drop(s);
            return;
        }
        const QByteArray line = s->readLine(kMaxRequestBytes + 1);
        forget(s);
        QByteArray reply;
        if (line == kPingRequest) {
            const int limit = shared_->stallLimitMs;
            if (limit > 0 && nowMs() - shared_->lastTurnMs.load(std::memory_order_relaxed) > limit)
                reply = "STALLED\n";
            else
                reply = "HEALTH " + QByteArray::number(shared_->health ? shared_->health() : 1) + '\n';
        } else if (line == kRestoreRequest) {
            std::function<void()>* callback = onRestore_;
            QMetaObject::invokeMethod(
                main_,
                [callback] {
                    if (*callback) (*callback)();
                },
                Qt::QueuedConnection);
            reply = "OK\n";
        } else if (line == kStatusRequest) {
            // A hung main thread publishes nothing new: its last line would look healthy.
            const int limit = shared_->stallLimitMs;
            std::lock_guard<std::mutex> lock(shared_->statusLock);
            if (limit > 0 && nowMs() - shared_->lastTurnMs.load(std::memory_order_relaxed) > limit)
                reply = "STALLED\n";
            else
                reply = shared_->status.isEmpty() ? QByteArray("NONE\n") : shared_->status;
        } else {
            drop(s);
            return;
        }
        s->write(reply);
        s->disconnectFromServer();  // after the reply has been written; the time-out still aborts
    }

    bool isPending(QLocalSocket* s) const {
        for (QLocalSocket* p : pending_)
            if (p == s) return true;
        return false;
    }

    void forget(QLocalSocket* s) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it == s) {
                pending_.erase(it);
                return;
            }
    }

    void drop(QLocalSocket* s) {
        forget(s);
        s->abort();
        s->deleteLater();
    }

    std::shared_ptr<Shared> shared_;
    QObject* main_;
    std::function<void()>* onRestore_;
    QLocalServer* server_ = nullptr;
    std::deque<QLocalSocket*> pending_;  // connected and unanswered, oldest first
};

TLoggerSocket::TLoggerSocket(std::function<int32_t()> Health, std::function<void()> OnRestore, QObject* Parent)
    : QObject(Parent), shared_(std::make_shared<Shared>()), onRestore_(std::move(OnRestore)) {
    shared_->health = std::move(Health);
}

TLoggerSocket::~TLoggerSocket() { Stop(); }

void TLoggerSocket::PublishStatus(const QByteArray& Line) {
    QByteArray line = Line.left(kMaxStatusBytes - 1);
    line.replace('\n', ' ').replace('\r', ' ');
    line += '\n';
    std::lock_guard<std::mutex> lock(shared_->statusLock);
    shared_->status = std::move(line);
}

bool TLoggerSocket::Start() {
    if (thread_) return true;
    error_.clear();
    if (!PrepareSocketDir(&error_)) return false;
    path_ = SocketPath(QCoreApplication::applicationPid());
    shared_->stallLimitMs = stallLimitMs_;
    shared_->lastTurnMs.store(nowMs(), std::memory_order_relaxed);

    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("LoggerSocket"));
    worker_ = new Worker(shared_, this, &onRestore_);
    worker_->moveToThread(thread_);
    thread_->start();
    QMetaObject::invokeMethod(
        worker_, [this] { worker_->listen(path_, &error_); }, Qt::BlockingQueuedConnection);
    if (!error_.isEmpty()) {
        Stop();
        return false;
    }

    heartbeat_ = new QTimer(this);
    connect(heartbeat_, &QTimer::timeout, this,
            [s = shared_] { s->lastTurnMs.store(nowMs(), std::memory_order_relaxed); });
    heartbeat_->start(kHeartbeatMs);
    return true;
}

void TLoggerSocket::Stop() {
    if (!thread_) return;
    delete heartbeat_;
    heartbeat_ = nullptr;
    // The worker and its sockets belong to the socket thread: they end there, then the thread.
    QMetaObject::invokeMethod(
        worker_,
        [w = worker_] {
            w->close();
            delete w;
        },
        Qt::BlockingQueuedConnection);
    worker_ = nullptr;
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Exchange {
    PingStatus status = PingStatus::NoLogger;
    std::string reply;  // the reply line without its "\n"
};

// Sends one request line to the socket at path and reads one reply line of at most maxReply bytes,
// all within timeoutMs.
Exchange exchange(const QString& path, const char* request, int timeoutMs, size_t maxReply = kMaxRequestBytes) {
    Exchange result;
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return result;
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return result;
    const int64_t deadline = nowMs() + std::max(0, timeoutMs);
    auto remaining = [deadline] { return static_cast<int>(std::max<int64_t>(0, deadline - nowMs())); };

    // A Unix stream socket connects at once or, with the listener's backlog full, says EAGAIN:
    // that logger exists but is not keeping up, so it is retried until the deadline.
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return result;  // ENOENT, ECONNREFUSED …: nobody listens there
        result.status = PingStatus::NoAnswer;
        if (remaining() == 0) return result;
        ::usleep(10000);
    }
    result.status = PingStatus::NoAnswer;

    const size_t length = std::strlen(request);
    size_t sent = 0;
    std::string in;
    while (true) {
        const int wait = remaining();
        if (wait == 0) return result;
        pollfd p{fd.get(), static_cast<short>(sent < length ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return result;
        if (sent < length) {
            const ssize_t w = ::send(fd.get(), request + sent, length - sent, MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (w <= 0) return result;
            sent += static_cast<size_t>(w);
            continue;
        }
        char buffer[kMaxRequestBytes];
        const ssize_t r = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) return result;  // closed without a (complete) reply
        in.append(buffer, static_cast<size_t>(r));
        const size_t eol = in.find('\n');
        if (eol != std::string::npos) {
            result.status = PingStatus::Answered;
            result.reply = in.substr(0, eol);
            return result;
        }
        if (in.size() > maxReply) return result;
    }
}

std::optional<int64_t> parseDecimal(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value : value;
}

}  // namespace

PingResult PingLoggerEx(qint64 Pid, int TimeoutMs) {
    const Exchange e = exchange(SocketPath(Pid), kPingRequest, TimeoutMs);
    PingResult result;
    result.Status = e.status;
    if (e.status != PingStatus::Answered) return result;
    const std::string prefix = "HEALTH ";
    const std::optional<int64_t> health =
        e.reply.rfind(prefix, 0) == 0 ? parseDecimal(e.reply.substr(prefix.size())) : std::nullopt;
    if (!health || *health < INT32_MIN || *health > INT32_MAX) {
        result.Status = PingStatus::NoAnswer;  // "STALLED" or a reply we do not understand
        return result;
    }
    result.Health = static_cast<int32_t>(*health);
    return result;
}

std::optional<int> PingLogger(qint64 Pid, int TimeoutMs) {
    const PingResult r = PingLoggerEx(Pid, TimeoutMs);
    if (r.Status != PingStatus::Answered) return std::nullopt;
    return r.Health;
}

bool RequestRestore(qint64 Pid, int TimeoutMs) {
    const Exchange e = exchange(SocketPath(Pid), kRestoreRequest, TimeoutMs);
    return e.status == PingStatus::Answered && e.reply == "OK";
}

std::optional<QByteArray> RequestStatus(qint64 Pid, int TimeoutMs) {
    const Exchange e = exchange(SocketPath(Pid), kStatusRequest, TimeoutMs, kMaxStatusBytes);
    if (e.status != PingStatus::Answered || e.reply == "NONE") return std::nullopt;
    return QByteArray::fromStdString(e.reply);
}

std::optional<qint64> RunningInstancePid(const QString& DataDir) {
    const QByteArray name = QFile::encodeName(DataDir + QStringLiteral("~tmp"));
    Fd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    // The holder keeps an exclusive flock: when a shared one can be had, nobody runs there and the
    // pid in the file is that of a dead process (or of a stranger that reused it).
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return std::nullopt;
    }
    if (errno != EWOULDBLOCK) return std::nullopt;
    char buffer[32];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
    std::string text(buffer, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::optional<int64_t> pid = parseDecimal(text);
    if (!pid || *pid <= 0) return std::nullopt;
    return *pid;
}

}  // namespace qv::watchdog
