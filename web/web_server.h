#pragma once
// The logger's HTTP server on libmicrohttpd. Read-only: it answers the JSON API from an IWebSource
// and serves recordings by index entry (Range requests, files sent from their descriptor, never
// read into memory). Off unless enabled; listens on 127.0.0.1 unless another numeric address is
// configured, and any address other computers can reach needs users with passwords.
//
// Routes (GET and HEAD unless said):
//   /api/status                        the source's status JSON
//   /api/level                         {"left","right","recording"} now
//   /api/level/stream                  the same as Server-Sent Events every levelIntervalMs
//   /api/days?from=DATE&to=DATE        ["2026-03-03", …] days with recordings
//   /api/entries?start=T&end=T         [{"id","start","length_ms","format"}, …]
//   /api/file?id=N                     the recording of entry N (Range: one range of bytes)
//   /api/export?start=T&end=T&format=F an exported file (at most maxExports at a time, else 503)
//   /api/live                          what is being recorded, from liveBacklog before the end of
//                                      the growing file, followed as it grows (an endless answer,
//                                      like a radio stream); MP3 and AAC go on into the next
//                                      recording, FLAC and Ogg send their header first, begin at a
//                                      frame or page (web_live.h) and end with their recording
//   /  and  /static/NAME               the pages (HTML, CSS, JavaScript, texts), compiled in as Qt
//                                      resources (web/pages/); no login needed to fetch them
//   POST /api/login                    form user=…&password=… → session cookie
//   POST /api/logout                   ends the session of the cookie
// DATE is 2026-03-03, T 2026-03-03T14:23:10 (local time, optionally .mmm). With users configured
// every route but login answers 401 without a valid session cookie. Without users, the Host header
// must be an address or "localhost", so a web page of another site whose name was pointed at this
// computer cannot read the API, and a request that names a proxy (X-Forwarded-For, Forwarded,
// X-Real-IP) is refused: a proxy makes the server reachable from wherever the proxy is.
//
// Behind a reverse proxy every connection comes from the proxy's address. With `trustedProxy` set,
// a request whose connection comes from exactly that address is counted as coming from the last
// address of its one X-Forwarded-For header (what the proxy saw; the addresses before it are the
// client's own say), for the login throttle and the log; from any other peer the header is
// ignored, and a missing or malformed header leaves the proxy's own address. The per-address
// connection limit does not apply to the trusted proxy (the total limit does), so that one busy
// browser behind it does not lock out the others.
//
// Every answer carries the strict headers (Content-Security-Policy default-src 'self',
// X-Content-Type-Options nosniff, Referrer-Policy no-referrer, X-Frame-Options DENY, Cache-Control
// no-store) and no CORS header. Only answers libmicrohttpd makes itself before a request reaches
// us (a request line or headers beyond connectionMemory, a malformed request line) lack them.
//
// Threads: Start and Stop from one owner thread (the main thread), never concurrently; Stop
// blocks until every connection's thread has ended (open event streams end within one interval;
// a running export is asked to cancel). Each connection is served on a thread of its own made by
// libmicrohttpd (at most maxConnections), so a long answer (an export, an event stream) holds up
// no other client; the handlers call the IWebSource on these threads.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "web_parse.h"
#include "web_source.h"

struct MHD_Daemon;
struct sockaddr;
struct MHD_Connection;

namespace qv::web {

class WebSessions;
class LoginThrottle;
struct ServerCallbacks;

struct TWebUser {
    QString name;
    QByteArray passwordHash;  // web_auth.h's stored form
};

struct TWebConfig {
    bool enabled = false;
    QString address = QStringLiteral("127.0.0.1");  // numeric IPv4 or IPv6
    quint16 port = 8470;                            // 0: any free port (see TWebServer::Port)
    QList<TWebUser> users;                          // none: no login (loopback addresses only)
    QString tlsCertFile;                            // both set: HTTPS
    QString tlsKeyFile;
    // A numeric address whose connections are a reverse proxy's (see above); empty: none. Needs users.
    QString trustedProxy;
    // Limits.
    int maxConnections = 32;
    int maxConnectionsPerAddress = 8;
    int idleTimeoutSeconds = 30;
    size_t connectionMemory = 32 * 1024;  // libmicrohttpd's buffer for the request line and headers
    size_t maxHeaderBytes = 8 * 1024;     // the headers' names and values together, else 431
    size_t maxTargetBytes = 2048;         // the request target, else 414
    size_t maxBodyBytes = 4096;           // a request's body (only login has one), else 413
    int maxExports = 1;
    int maxRangeDays = 31;  // entries and exports of a longer range are refused (400)
    std::chrono::seconds sessionLifetime{12 * 3600};
    std::chrono::milliseconds levelInterval{100};
    // The pages' language: "en" or "de" (anything else is English).
    QString language = QStringLiteral("en");
    // How far behind the end of the growing file /api/live begins; a browser starts playing once
    // it has a little, and then stays that far behind.
    std::chrono::seconds liveBacklog{2};
    // /api/live ends when the recording has not grown for this long, and answers 503 when a file
    // that has just begun has no complete header after this long.
    std::chrono::seconds liveStallLimit{30};
};

class TWebServer {
public:
    // What the server tells a person (failed logins, lockouts, successful logins), one line each;
    // called on the connections' threads, so it must be thread-safe and must not block.
    using LogFunction = std::function<void(const QString& line)>;

    // `source` must outlive the server. Main thread.
    TWebServer(IWebSource& source, TWebConfig config, LogFunction log = {});
    ~TWebServer();  // Stop()
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // Starts listening; an empty string when it runs, else why not (for a person): disabled, an
    // address that is not numeric, a reachable address without users, a user whose hash is not of
    // the stored form, unreadable TLS files, the port taken. Never throws. Owner thread; does not
    // block beyond binding the socket.
    QString Start();
    // Stops and waits for the connections' threads (see above). Owner thread.
    void Stop();
    bool Running() const { return daemon_ != nullptr; }

    // Where it listens once started: the port (the one picked when port 0 was configured) and
    // the base address of the server, "http://127.0.0.1:8470/". Any thread.
    quint16 Port() const { return port_; }
    QString Url() const;
    bool Tls() const { return tls_; }

private:
    struct Request;
    struct Reply;
    struct Route;

    // libmicrohttpd's callbacks (web_server.cpp), which hand each request to the members below.
    friend struct ServerCallbacks;

    // The answer to a complete request, on its connection's thread.
    Reply Answer(MHD_Connection* connection, Request& request, const char* method);
    Reply Status();
    Reply Level();
    Reply LevelStream();
    Reply Days(const QueryParams& query);
    Reply Entries(const QueryParams& query);
    Reply File(MHD_Connection* connection, const QueryParams& query);
    Reply Export(MHD_Connection* connection, const QueryParams& query);
    Reply Live();
    Reply Page(std::string_view path);
    Reply Login(MHD_Connection* connection, const Request& request);
    Reply Logout(MHD_Connection* connection);
    Reply FileReply(MHD_Connection* connection, TWebFile file);
    bool Queue(MHD_Connection* connection, Reply reply);
    bool HostAllowed(MHD_Connection* connection) const;

    // Waits one level interval unless the server stops first; false once it stops.
    bool WaitInterval();

    // Who a request comes from: the peer's address, or the trusted proxy's client (see above).
    QByteArray ClientAddress(MHD_Connection* connection) const;
    // The per-address connection limit, counted here so that the trusted proxy can be left out.
    bool AcceptPeer(const sockaddr* address);
    void PeerConnected(MHD_Connection* connection, void** slot);
    void PeerClosed(void** slot);

    IWebSource& source_;
    const TWebConfig config_;
    const LogFunction log_;
    std::unique_ptr<WebSessions> sessions_;
    std::unique_ptr<LoginThrottle> throttle_;
    QByteArray tlsCert_, tlsKey_;  // kept while the daemon runs: it may read them
    QByteArray dummyHash_;         // checked for unknown users, so they take as long as known ones
    QByteArray trustedProxy_;      // config_.trustedProxy in inet_ntop's form; empty: none
    std::mutex peersMutex_;
    QHash<QByteArray, int> peers_;  // open connections by peer address
    MHD_Daemon* daemon_ = nullptr;
    quint16 port_ = 0;
    bool tls_ = false;
    std::atomic<int> exports_{0};
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
};

}  // namespace qv::web
