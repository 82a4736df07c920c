#pragma once
// The logger's local socket: how the guard program asks the logger whether it is alive and
// healthy, and how another program (a second instance) asks it to bring its window to the front.
//
// Where: $XDG_RUNTIME_DIR/quorvel/TMainForm.<pid>, or /tmp/quorvel-<uid>/TMainForm.<pid> when
// XDG_RUNTIME_DIR is unset or not an absolute path. The folder is ours alone: mode 0700, owned by
// this user, not a symbolic link; a folder that fails this is not used.
//
// Wire format: one request per connection, one ASCII line ending in "\n" (at most
// kMaxRequestBytes including the "\n"), one reply line, then the logger closes the connection.
//
//   "PING 0x8259\n"     -> "HEALTH <n>\n"  n = GuardHealth in decimal (1 healthy, 0 restart wanted)
//                       -> "STALLED\n"     the main thread's event loop has not turned for longer
//                                          than the stall limit (a hung logger; see Threads)
//   "RESTORE 0x806D\n"  -> "OK\n"          the restore callback has been queued to the main thread
//   "STATUS\n"          -> the line the logger published last (PublishStatus: one line of at
//                          most kMaxStatusBytes, for `quorvel --status`), or "NONE\n" before the
//                          first; "STALLED\n" as for the ping (the line would be stale)
//
// The numbers are those of the window messages the requests stand for (WM_GUARD_PING = 0x8259,
// WM_RESTORE_APP = 0x806D). Anything else — another line, a line longer than kMaxRequestBytes,
// bytes that never end in "\n" — closes the connection without a reply. A peer that has not sent
// its line within kRequestTimeoutMs is disconnected; of more than kMaxConnections unanswered
// connections the oldest is dropped, so silent peers never pile up nor crowd out the guard.
//
// Threads: the socket is served on its own thread ("LoggerSocket") with its own event loop, so
// nothing a peer does (garbage, silence, a flood) reaches the main thread, and the ping is
// answered whatever the main thread is doing at that moment: a modal dialog, a message box, a
// blocking call. The answer still says whether the main thread lives: a timer of the main thread
// stamps a heartbeat every kHeartbeatMs (timers run inside the nested loops of modal dialogs
// too), and when the last stamp is older than the stall limit the ping is answered "STALLED",
// which the guard counts like an unanswered ping. A hung logger is thus still restarted after the
// guard's failure limit, while a logger busy for a few seconds is not. The restore request is
// handed to the main thread as a queued call; its reply does not wait for it.

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class QTimer;

namespace qv::watchdog {

inline constexpr int kMaxRequestBytes = 64;
inline constexpr int kRequestTimeoutMs = 2000;
inline constexpr int kMaxConnections = 16;
inline constexpr int kHeartbeatMs = 1000;
// Default stall limit: well above any pause a working main thread makes, well below the ~50 s
// after which the guard restarts a logger whose pings fail.
inline constexpr int kDefaultStallLimitMs = 5000;

inline constexpr char kPingRequest[] = "PING 0x8259\n";
inline constexpr char kRestoreRequest[] = "RESTORE 0x806D\n";
inline constexpr char kStatusRequest[] = "STATUS\n";
inline constexpr int kMaxStatusBytes = 4096;

// Any thread. The folder the sockets lie in, ending in "/". Does not create it.
QString SocketDir();
// Any thread. SocketDir() + "TMainForm.<pid>".
QString SocketPath(qint64 Pid);
// Any thread. Creates SocketDir() with mode 0700 when missing; tightens the mode of an existing
// folder of ours. False (with the reason in Error) when it cannot be created or is not ours alone
// (another owner, a symbolic link, not a folder).
bool PrepareSocketDir(QString* Error = nullptr);

class TLoggerSocket : public QObject {
public:
    // Health: called on the socket thread for each ping; must be thread-safe and must not block
    // (read an atomic, e.g. GuardHealth); empty answers 1. OnRestore: called on the thread that owns this object
    // (the main thread) for each restore request; may be empty.
    TLoggerSocket(std::function<int32_t()> Health, std::function<void()> OnRestore, QObject* Parent = nullptr);
    // Main thread. Stops the socket thread and removes the socket file.
    ~TLoggerSocket() override;
    TLoggerSocket(const TLoggerSocket&) = delete;
    TLoggerSocket& operator=(const TLoggerSocket&) = delete;

    // Main thread, before Start. 0 answers every ping with the health value whatever the main
    // thread does. The main thread's turns are seen once every kHeartbeatMs, so a limit must be
    // longer than that (the default is five heartbeats).
    void SetStallLimit(int Ms) { stallLimitMs_ = Ms; }

    // Main thread; blocks until the socket thread listens or has failed (milliseconds). Prepares
    // the folder, removes a stale socket file of this pid and listens at SocketPath(own pid).
    // False with ErrorString() when the folder is unusable or listening failed; the logger then
    // runs without the socket.
    bool Start();
    // Main thread; blocks until the socket thread has ended. Removes the socket file. Idempotent.
    void Stop();

    // Any thread. Line (without "\n"; cut at kMaxStatusBytes - 1 bytes, line breaks become
    // spaces) answers every status request from now on.
    void PublishStatus(const QByteArray& Line);

    bool IsListening() const { return thread_ != nullptr; }
    QString Path() const { return path_; }
    QString ErrorString() const { return error_; }

private:
    class Worker;
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::function<void()> onRestore_;
    int stallLimitMs_ = kDefaultStallLimitMs;
    QThread* thread_ = nullptr;
    Worker* worker_ = nullptr;
    QTimer* heartbeat_ = nullptr;
    QString path_;
    QString error_;
};

// Client side: a second instance and the guard program. Any thread, no event loop needed; each
// call blocks for at most about TimeoutMs.

enum class PingStatus {
    Answered,  // Health holds the logger's GuardHealth
    NoLogger,  // no socket, connection refused, the process is gone ("invalid window handle")
    NoAnswer,  // connected, but no usable reply in time, or the logger's main thread stalls
};

struct PingResult {
    PingStatus Status = PingStatus::NoLogger;
    int32_t Health = 0;
};

PingResult PingLoggerEx(qint64 Pid, int TimeoutMs);
// The health value, or nothing when the logger did not answer (for any reason of PingLoggerEx).
std::optional<int> PingLogger(qint64 Pid, int TimeoutMs);
// True when the logger has accepted the request ("OK").
bool RequestRestore(qint64 Pid, int TimeoutMs);
// The logger's published status line (without "\n"), or "STALLED" when its main thread hangs;
// nothing when it did not answer or has published none yet.
std::optional<QByteArray> RequestStatus(qint64 Pid, int TimeoutMs);

// Any thread. The pid of the process that holds the single-instance lock of DataDir (ending in a
// separator): the lock file DataDir + "~tmp" carries its holder's pid in decimal (written by
// TInstanceLock). Nothing when the file is missing, nobody holds the lock (a file left by a
// dead process) or the content is not a pid.
std::optional<qint64> RunningInstancePid(const QString& DataDir);

}  // namespace qv::watchdog
