// The logger's local socket against real Unix sockets: the server of this process and raw
// clients, silent listeners and stale files made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/qv_wait_qt.h"
#include "watchdog/qv_watchdog.h"

using namespace std::chrono_literals;
using qv::testing::pumpUntil;
using namespace qv::watchdog;

namespace {

// The server listens at the path of the pid of the process that made it, so every test here
// reaches its own server through this pid.
qint64 ownPid() { return QCoreApplication::applicationPid(); }

// A pid no process of this test has: only its socket name matters.
constexpr qint64 kFakePid = 2000000001;

// The struct is zeroed first, so the copied name needs no terminating byte of its own as long as
// it is shorter than sun_path.
sockaddr_un addressOf(const QString& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return addr;
}

// A connected raw client, or -1.
int connectTo(const QString& path) {
    // A failed socket() also ends in -1, since connect on -1 fails and the branch below returns
    // -1.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket bound (and listening, when asked) at path that never accepts anything.
int bindAt(const QString& path, bool listening) {
    // Bound but never accepting: with listen a client's connect succeeds and waits in the backlog
    // for a reply that never comes; without listen the file exists but a connect is refused, as
    // with a socket left by a dead process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = addressOf(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A backlog of 4 is enough for the single client each test sends here.
    if (listening) ::listen(fd, 4);
    return fd;
}

// What the server sent before it closed the connection; "<open>" when it was still open at the
// limit.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
    // Empty when the peer closed without a word; any bytes received before the close are returned
    // as they came.
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "<open>";
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or fails goes round again; the next turn then finds no time left
        // and reports "<open>".
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char b[256];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return got;  // EOF or reset
        got.append(b, static_cast<size_t>(n));
    }
}

// Points XDG_RUNTIME_DIR at a fresh temporary folder for each test, so SocketDir() is
// <temp>/quorvel/ and no two tests share a folder, a socket file or a stale leftover; TearDown
// puts the variable back as it was, set or unset.
class LoggerSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.isValid());
        hadRuntime_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        // Set before any TLoggerSocket is made, since the server and the clients read it when they
        // build their paths.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    void TearDown() override {
        if (hadRuntime_)
            qputenv("XDG_RUNTIME_DIR", savedRuntime_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

    QTemporaryDir runtime_;
    bool hadRuntime_ = false;
    QByteArray savedRuntime_;
    // Atomic because healthFn_ is called on the socket thread while the tests change the value on
    // the main thread.
    std::atomic<int32_t> health_{1};
    std::function<int32_t()> healthFn_ = [this] { return health_.load(); };
};

// The socket lives in an inner scope so that its destructor has run before the last two checks.
TEST_F(LoggerSocket, PingIsAnsweredWithTheCurrentHealthWhileTheServerLives) {
    QString path;
    {
        TLoggerSocket socket(healthFn_, {});
        ASSERT_TRUE(socket.Start()) << socket.ErrorString().toStdString();
        path = socket.Path();
        EXPECT_EQ(path, runtime_.path() + QStringLiteral("/quorvel/TMainForm.") + QString::number(ownPid()));
        EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
        health_ = 0;
        EXPECT_EQ(PingLogger(ownPid(), 1000), 0);
        // A value other than 0 or 1 comes back unchanged, so the health is passed through and not
        // turned into a yes or no.
        health_ = -5;
        const PingResult r = PingLoggerEx(ownPid(), 1000);
        EXPECT_EQ(r.Status, PingStatus::Answered);
        EXPECT_EQ(r.Health, -5);
    }
    // The destructor removed the file, so a client finds no socket at all, not a refused one.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(PingLoggerEx(ownPid(), 1000).Status, PingStatus::NoLogger);
}

// The status line is far longer than a ping's reply and is answered whole, as last published; a
// line break in it could end the reply early, so it never reaches the wire.
TEST_F(LoggerSocket, StatusRequestAnswersTheLastPublishedLine) {
    TLoggerSocket socket(healthFn_, {});
    ASSERT_TRUE(socket.Start()) << socket.ErrorString().toStdString();
    // Before the first PublishStatus the wire carries "NONE\n", which RequestStatus turns into
    // nothing; the raw client below reads the line itself.
    EXPECT_FALSE(RequestStatus(ownPid(), 1000).has_value());
    const int fd = connectTo(socket.Path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, kStatusRequest, std::strlen(kStatusRequest), MSG_NOSIGNAL),
              static_cast<ssize_t>(std::strlen(kStatusRequest)));
    EXPECT_EQ(readUntilClosed(fd, 2000ms), "NONE\n");
    ::close(fd);

    // 1000 bytes plus 12 bytes of framing make 1012, below kMaxStatusBytes, so the line is
    // expected back whole.
    const QByteArray longLine = "{\"file\":\"" + QByteArray(1000, 'x') + "\"}";
    socket.PublishStatus(longLine);
    EXPECT_EQ(RequestStatus(ownPid(), 1000), std::optional<QByteArray>(longLine));
    socket.PublishStatus("first\nsecond");
    EXPECT_EQ(RequestStatus(ownPid(), 1000), std::optional<QByteArray>("first second"));
    // 8192 bytes are cut to kMaxStatusBytes - 1 = 4095, leaving room for the "\n" within the
    // 4096-byte limit.
    socket.PublishStatus(QByteArray(2 * kMaxStatusBytes, 'y'));
    EXPECT_EQ(RequestStatus(ownPid(), 1000), std::optional<QByteArray>(QByteArray(kMaxStatusBytes - 1, 'y')));
    // The guard's ping is unchanged beside it.
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
}

TEST_F(LoggerSocket, SecondInstanceFindsTheRunningOneAndItsWindowIsRestoredOnTheMainThread) {
    // The running instance holds the lock file of its data folder with its pid in it.
    QTemporaryDir data;
    const QString dataDir = data.path() + QLatin1Char('/');
    // flock locks belong to the open file, so even a check from this same process through another
    // open of the file finds the lock taken.
    QFile lock(dataDir + QStringLiteral("~tmp"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(ownPid()) + '\n');
    lock.flush();
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);

    int restores = 0;
    QThread* restoredOn = nullptr;
    TLoggerSocket socket(healthFn_, [&] {
        ++restores;
        restoredOn = QThread::currentThread();
    });
    ASSERT_TRUE(socket.Start());

    const std::optional<qint64> pid = RunningInstancePid(dataDir);
    ASSERT_EQ(pid, ownPid());
    // From another thread, as a second process would: the reply comes without the main thread.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return RequestRestore(*pid, 1000); }).get());
    EXPECT_EQ(restores, 0) << "the restore runs in the main thread's event loop, not on the socket thread";
    // Running the main thread's loop lets the queued restore call execute.
    ASSERT_TRUE(pumpUntil([&] { return restores > 0; }, 2000ms));
    EXPECT_EQ(restoredOn, QCoreApplication::instance()->thread());
    // Pumping a little longer shows that one request gives one restore, not two.
    qv::testing::pumpFor(100ms);
    EXPECT_EQ(restores, 1);
}

struct StaleCase {
    const char* name;
    bool socketFile;  // a socket left bound by a dead process, else a plain file
};

class StaleSocketFile : public LoggerSocket, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleSocketFile, IsReplaced) {
    // The folder must exist before a stale file can be planted in it.
    ASSERT_TRUE(PrepareSocketDir());
    const QString path = SocketPath(ownPid());
    if (GetParam().socketFile) {
        // Closing the listener leaves the file on disk with nobody behind it, so a connect is
        // refused and the client reports NoLogger.
        const int fd = bindAt(path, true);
        ASSERT_GE(fd, 0);
        ::close(fd);  // the file stays, nobody listens
        ASSERT_EQ(PingLoggerEx(ownPid(), 500).Status, PingStatus::NoLogger);
    } else {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::exists(path));

    TLoggerSocket socket(healthFn_, {});
    // Start must remove the stale file of its own pid first; binding over an existing file fails.
    ASSERT_TRUE(socket.Start()) << socket.ErrorString().toStdString();
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaleSocketFile,
                         ::testing::Values(StaleCase{"DeadSocket", true}, StaleCase{"PlainFile", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoggerSocket, GarbageAndSilentPeersAreDroppedAndPingsGoOn) {
    int restores = 0;
    TLoggerSocket socket(healthFn_, [&] { ++restores; });
    ASSERT_TRUE(socket.Start());
    const QString path = socket.Path();

    // More silent peers than the server keeps: the newest connections are still served.
    std::vector<int> silent;
    // 20 connections, 4 more than kMaxConnections, none sending a byte; since the oldest are
    // dropped, the ping that comes after them is still served.
    for (int i = 0; i < kMaxConnections + 4; ++i) {
        silent.push_back(connectTo(path));
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);

    // The length 11 is given so that the leading NUL byte stays part of the string instead of
    // ending it.
    const std::vector<std::string> garbage = {
        std::string("\0\xff\x01garbage\n", 11),
        std::string(4000, 'A'),           // never a line: dropped at the size bound
        "ping 0x8259\n",                  // letter case counts
        "PING 0x806D\n",                  // the keyword and the number must agree
        "RESTORE 0x806D\r\n",             // exactly one line ending
        "PING 0x8259",                    // no line end: dropped at the time-out
        "PING 0x8259 PING 0x8259 PING\n"  // not one request
    };
    // The garbage peers are kept open so that what the server sends them, or that it closes them,
    // can be read afterwards.
    std::vector<int> peers;
    for (const std::string& g : garbage) {
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, g.data(), g.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.size()));
        peers.push_back(fd);
    }
    // Peers that ask and leave before the reply: writing to them must not end the process.
    for (int i = 0; i < 20; ++i) {
        // A write to a peer that has gone can raise SIGPIPE, whose default action ends the
        // process; the pings after this loop are answered only if the server's writes do not raise
        // it.
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        ::send(fd, kPingRequest, std::strlen(kPingRequest), MSG_NOSIGNAL);
        ::close(fd);
    }
    // The server keeps answering while they are pending.
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);

    // 3500 ms: the request time-out of 2000 ms, which ends the peer that sent no line end, plus
    // room for scheduling.
    const auto limit = std::chrono::milliseconds(kRequestTimeoutMs + 1500);
    for (size_t i = 0; i < peers.size(); ++i) {
        // An empty result means the server closed the connection without any reply; "<open>" would
        // mean it was still waiting.
        EXPECT_EQ(readUntilClosed(peers[i], limit), "") << "garbage case " << i;
        ::close(peers[i]);
    }
    for (const int fd : silent) {
        EXPECT_EQ(readUntilClosed(fd, limit), "");
        ::close(fd);
    }
    // The reads above kept the main thread from its loop for up to a few seconds; pumping lets the
    // heartbeat timer stamp again, so the last ping cannot meet a stale stamp.
    qv::testing::pumpFor(std::chrono::milliseconds(2 * kHeartbeatMs));
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
    // The restore request ending in "\r\n" did not count as a request, so the callback never ran.
    EXPECT_EQ(restores, 0);
}

TEST_F(LoggerSocket, StoppingWithPeersPendingClosesThemAtOnce) {
    std::vector<int> peers;
    auto socket = std::make_unique<TLoggerSocket>(healthFn_, [] {});
    ASSERT_TRUE(socket->Start());
    // Empty or partial lines leave each connection pending, waiting for the rest of its request.
    for (const char* sent : {"", "", "PING 0x", "RESTORE"}) {
        peers.push_back(connectTo(socket->Path()));
        ASSERT_GE(peers.back(), 0);
        ::send(peers.back(), sent, std::strlen(sent), MSG_NOSIGNAL);
    }
    ASSERT_EQ(PingLogger(ownPid(), 1000), 1);  // the server has taken them all
    const QString path = socket->Path();
    // Destroying the socket stops the thread and removes the file while the four peers are still
    // waiting.
    socket.reset();
    EXPECT_FALSE(QFile::exists(path));
    for (const int fd : peers) {
        // 500 ms is far below kRequestTimeoutMs, so the close seen here comes from stopping, not
        // from the request time-out.
        EXPECT_EQ(readUntilClosed(fd, 500ms), "");
        ::close(fd);
    }
}

// How the main thread is kept from its event loop while the guard pings.
enum class Busy { ModalLoop, BlockingCall };

class MainThreadBusy : public LoggerSocket, public ::testing::WithParamInterface<Busy> {};

TEST_P(MainThreadBusy, PingIsStillAnswered) {
    TLoggerSocket socket(healthFn_, {});
    ASSERT_TRUE(socket.Start());
    std::atomic<bool> blocked{false};
    // The pinger starts only once the flag is set, so its pings fall into the time the main thread
    // is kept away.
    auto pings = std::async(std::launch::async, [&] {
        std::vector<std::optional<int>> got;
        while (!blocked) std::this_thread::sleep_for(5ms);
        for (int i = 0; i < 3; ++i) got.push_back(PingLogger(ownPid(), 1000));
        return got;
    });
    blocked = true;
    // 1500 ms away is below the default stall limit of 5000 ms, so the pings must carry the health
    // value; in the blocking case no heartbeat is stamped meanwhile, in the modal case the timer
    // still runs.
    if (GetParam() == Busy::ModalLoop) {
        // What QDialog::exec and QMessageBox::exec do: a nested loop until the box closes.
        QEventLoop modal;
        QTimer::singleShot(1500, &modal, &QEventLoop::quit);
        modal.exec();
    } else {
        std::this_thread::sleep_for(1500ms);
    }
    // The pings were done while the main thread was away.
    ASSERT_EQ(pings.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(pings.get(), (std::vector<std::optional<int>>{1, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Ways, MainThreadBusy, ::testing::Values(Busy::ModalLoop, Busy::BlockingCall),
                         [](const auto& p) {
                             return std::string(p.param == Busy::ModalLoop ? "ModalLoop" : "BlockingCall");
                         });

TEST_F(LoggerSocket, HungMainThreadIsNotReportedAliveAndRecovers) {
    TLoggerSocket socket(healthFn_, {});
    // The main thread's turns are seen once a heartbeat, so the limit is longer than one.
    constexpr auto kLimit = std::chrono::milliseconds(kHeartbeatMs + 500);
    socket.SetStallLimit(static_cast<int>(kLimit.count()));
    ASSERT_TRUE(socket.Start());
    socket.PublishStatus("{\"recording\":true}");
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);

    // The status line published before the hang would claim all is well: it is not given.
    std::optional<QByteArray> statusDuring;
    // The pinger waits 1800 ms, by which time the last stamp is older than the 1500 ms limit; the
    // main thread sleeps 2700 ms, so both requests fall inside the hang.
    auto during = std::async(std::launch::async, [&statusDuring, kLimit] {
        std::this_thread::sleep_for(kLimit + 300ms);
        const auto t0 = std::chrono::steady_clock::now();
        const PingResult r = PingLoggerEx(ownPid(), 1000);
        const auto took = std::chrono::steady_clock::now() - t0;
        statusDuring = RequestStatus(ownPid(), 1000);
        return std::make_pair(r.Status, took);
    });
    std::this_thread::sleep_for(kLimit + 1200ms);  // the main thread hangs
    const auto [status, took] = during.get();
    EXPECT_EQ(status, PingStatus::NoAnswer);
    // The reply "STALLED" comes at once; a report of NoAnswer after the full 1000 ms would mean
    // the server did not answer at all.
    EXPECT_LT(took, 500ms) << "a stalled logger is reported at once, not by a time-out";
    EXPECT_EQ(statusDuring, std::optional<QByteArray>("STALLED"));

    // Once the loop turns again, so does the answer.
    qv::testing::pumpFor(std::chrono::milliseconds(2 * kHeartbeatMs));
    // A fresh heartbeat restores the health answer and the status line published before the hang.
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
    EXPECT_EQ(RequestStatus(ownPid(), 1000), std::optional<QByteArray>("{\"recording\":true}"));
}

struct ClientCase {
    const char* name;
    enum { Nothing, DeadSocket, SilentListener } peer;
    PingStatus status;
    bool waitsFullTimeout;
};

class ClientAgainst : public LoggerSocket, public ::testing::WithParamInterface<ClientCase> {};

// A pid no server of this process uses, so whatever sits at its path was made by the test itself.
TEST_P(ClientAgainst, GivesUpInTime) {
    const ClientCase c = GetParam();
    ASSERT_TRUE(PrepareSocketDir());
    int fd = -1;
    if (c.peer != ClientCase::Nothing) {
        // A dead socket refuses the connect at once (NoLogger); a silent listener accepts it into
        // its backlog and never replies, so the client waits out its time-out (NoAnswer).
        fd = bindAt(SocketPath(kFakePid), c.peer == ClientCase::SilentListener);
        ASSERT_GE(fd, 0);
    }
    constexpr auto timeout = 400ms;
    const auto t0 = std::chrono::steady_clock::now();
    const PingResult r = PingLoggerEx(kFakePid, static_cast<int>(timeout.count()));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.Status, c.status);
    if (c.waitsFullTimeout) {
        // With a 400 ms time-out and 20 ms of slack, the client must have waited at least 380 ms.
        EXPECT_GE(took, timeout - 20ms);
    }
    // No case may take much longer than its time-out: below 700 ms here.
    EXPECT_LT(took, timeout + 300ms);
    // Whatever the reason, the simple helpers give no health and no accepted restore.
    EXPECT_EQ(PingLogger(kFakePid, 100), std::nullopt);
    EXPECT_FALSE(RequestRestore(kFakePid, 100));
    if (fd >= 0) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ClientAgainst,
    ::testing::Values(ClientCase{"NoSocket", ClientCase::Nothing, PingStatus::NoLogger, false},
                      ClientCase{"DeadSocket", ClientCase::DeadSocket, PingStatus::NoLogger, false},
                      ClientCase{"SilentListener", ClientCase::SilentListener, PingStatus::NoAnswer, true}),
    [](const auto& p) { return std::string(p.param.name); });

struct FolderCase {
    const char* name;
    enum { Missing, OpenToOthers, Symlink, PlainFile } before;
    bool usable;
};

class SocketFolder : public LoggerSocket, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(SocketFolder, IsOursAlone) {
    const QString dir = runtime_.path() + QStringLiteral("/quorvel");
    const QByteArray name = QFile::encodeName(dir);
    QTemporaryDir elsewhere;
    switch (GetParam().before) {
        case FolderCase::Missing:
            break;
        // mkdir's mode is cut by the umask, so chmod sets 0777 explicitly; such a folder of ours
        // is expected to be used and tightened to 0700.
        case FolderCase::OpenToOthers:
            ASSERT_EQ(::mkdir(name.constData(), 0777), 0);
            ASSERT_EQ(::chmod(name.constData(), 0777), 0);
            break;
        case FolderCase::Symlink:
            // A link to another folder must be refused; the check after the refusal shows that
            // nothing was created through the link.
            ASSERT_EQ(::symlink(QFile::encodeName(elsewhere.path()).constData(), name.constData()), 0);
            break;
        case FolderCase::PlainFile:
            // A plain file where the folder should be is not a folder and cannot be used.
            ASSERT_TRUE(QFile(dir).open(QIODevice::WriteOnly));
            break;
    }
    TLoggerSocket socket(healthFn_, {});
    ASSERT_EQ(socket.Start(), GetParam().usable);
    if (!GetParam().usable) {
        EXPECT_FALSE(socket.ErrorString().isEmpty());
        EXPECT_EQ(PingLoggerEx(ownPid(), 200).Status, PingStatus::NoLogger);
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
        return;
    }
    // lstat, not stat, so a symbolic link would show up as a link and not as the folder it points
    // to.
    struct stat st {};
    ASSERT_EQ(::lstat(name.constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(PingLogger(ownPid(), 1000), 1);
}

INSTANTIATE_TEST_SUITE_P(Before, SocketFolder,
                         ::testing::Values(FolderCase{"Missing", FolderCase::Missing, true},
                                           FolderCase{"OpenToOthers", FolderCase::OpenToOthers, true},
                                           FolderCase{"Symlink", FolderCase::Symlink, false},
                                           FolderCase{"PlainFile", FolderCase::PlainFile, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoggerSocket, FolderFallsBackPerUserWithoutAnAbsoluteRuntimeDir) {
    const QString fallback = QStringLiteral("/tmp/quorvel-") + QString::number(::getuid()) + QLatin1Char('/');
    // Both an empty value and a relative path fall back to the per-user folder under /tmp, as does
    // an unset variable below.
    for (const char* value : {"", "relative/run"}) {
        qputenv("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(SocketDir(), fallback) << value;
    }
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SocketDir(), fallback);
    // The path is built from the number alone; no process with pid 42 is needed.
    EXPECT_EQ(SocketPath(42), fallback + QStringLiteral("TMainForm.42"));
}

struct LockCase {
    const char* name;
    const char* content;  // nullptr: no lock file
    bool held;
    std::optional<qint64> pid;
};

// Plain TestWithParam: reading the lock file needs no runtime folder.
class InstancePid : public ::testing::TestWithParam<LockCase> {};

TEST_P(InstancePid, IsReadOnlyFromAHeldLock) {
    const LockCase c = GetParam();
    QTemporaryDir data;
    const QString dataDir = data.path() + QLatin1Char('/');
    // Declared outside the branch so the file stays open, and its lock held, until
    // RunningInstancePid has looked; closing it would release the lock.
    QFile lock(dataDir + QStringLiteral("~tmp"));
    if (c.content) {
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(c.content);
        lock.flush();
        if (c.held) {
            ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        }
    }
    EXPECT_EQ(RunningInstancePid(dataDir), c.pid);
}

// The lock counts only when held; the content must be a non-negative decimal that fits, and the
// final line end is optional.
INSTANTIATE_TEST_SUITE_P(
    Files, InstancePid,
    ::testing::Values(LockCase{"Held", "4242\n", true, 4242}, LockCase{"HeldNoLineEnd", "4242", true, 4242},
                      LockCase{"LeftByADeadProcess", "4242\n", false, std::nullopt},
                      LockCase{"HeldEmpty", "", true, std::nullopt},
                      LockCase{"HeldGarbage", "42x\n", true, std::nullopt},
                      LockCase{"HeldNegative", "-1\n", true, std::nullopt},
                      LockCase{"HeldOverlong", "123456789012345678901234567890123456\n", true, std::nullopt},
                      LockCase{"Missing", nullptr, false, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
