/*
 * An HTTP(S) server on libmicrohttpd that answers a browser page and a JSON API about recordings,
 * reading everything through an IWebSource. Start checks the configuration, binds its own
 * listening socket and hands it to a daemon with one thread per connection. ServerCallbacks turn
 * libmicrohttpd's callbacks into calls on TWebServer, which makes a Request per request, checks
 * limits once headers are in, collects the body, routes it through Answer to one handler's Reply,
 * and Queue sends it. Peer counts, sessions, the throttle and the export count are shared by all
 * connection threads; Stop wakes waiting streams before stopping the daemon.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "web_auth.h"
#include "web_live.h"

namespace qv::web {

namespace {

// Name of the session cookie that Login sets, Logout clears and Answer reads for routes that need
// a login.
constexpr const char* kSessionCookie = "qv_session";

// Sent with every answer we make. No Access-Control-* header ever: other sites' pages may not read us.
constexpr std::pair<const char*, const char*> kStrictHeaders[] = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-store"},
};

// Default content type of every Reply; error answers keep it.
constexpr const char* kJson = "application/json; charset=utf-8";
// The only values Export accepts for its format parameter, compared exactly.
const QStringList kExportFormats = {QStringLiteral("wav"), QStringLiteral("flac"), QStringLiteral("mp3"),
                                    QStringLiteral("ogg"), QStringLiteral("opus"), QStringLiteral("aac")};

// Releases our handle on a response with MHD_destroy_response when a ResponsePtr goes out of
// scope.
struct ResponseDeleter {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// The same form that parseLocalDateTime accepts with milliseconds, so a start from /api/entries
// can be sent back as a start or end.
QString localTimeText(const QDateTime& at) { return at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")); }

// A header's value; `count` tells whether it came more than once.
struct HeaderValue {
    // 0 means absent; 2 or more means sent more than once, and value then holds the first one.
    int count = 0;
    std::string_view value;
};

// Walks every header of the request and compares names without regard to case. It counts all
// matches and keeps the first value; a header without a value counts with an empty one.
HeaderValue lookupHeader(MHD_Connection* connection, const char* name) {
    struct Search {
        const char* name;
        HeaderValue found;
    } search{name, {}};
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
           size_t valueSize) -> MHD_Result {
            auto* s = static_cast<Search*>(cls);
            if (keySize == std::strlen(s->name) && strncasecmp(key, s->name, keySize) == 0) {
                if (++s->found.count == 1) s->found.value = std::string_view(value ? value : "", value ? valueSize : 0);
            }
            return MHD_YES;
        },
        &search);
    return search.found;
}

// The sum of name and value sizes plus four bytes per header, compared with maxHeaderBytes in
// access.
size_t headerBytes(MHD_Connection* connection) {
    size_t total = 0;
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char*, size_t keySize, const char*, size_t valueSize) -> MHD_Result {
            *static_cast<size_t*>(cls) += keySize + valueSize + 4;
            return MHD_YES;
        },
        &total);
    return total;
}

bool isLoopback(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
}

// A socket address as inet_ntop writes it; empty for another family.
QByteArray addressText(const sockaddr* a) {
    // Zero-filled, so an address of another family or a null pointer gives an empty QByteArray.
    char text[INET6_ADDRSTRLEN] = {};
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return QByteArray(text);
}

// A numeric IPv4 or IPv6 address in inet_ntop's form; empty when Text is none.
QByteArray normalAddress(std::string_view Text) {
    // Copied into a std::string because inet_pton needs NUL-terminated text.
    const std::string text(Text);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr a4{};
    in6_addr a6{};
    // Writing the parsed address back gives one spelling per address: "0:0:0:0:0:0:0:1" comes out
    // as "::1". The result then compares equal with addressText's form.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return QByteArray(inet_ntop(AF_INET, &a4, out, sizeof out));
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return QByteArray(inet_ntop(AF_INET6, &a6, out, sizeof out));
    return {};
}

// Body of every error answer: {"error": text} as compact JSON.
QByteArray errorJson(const QString& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), text}}).toJson(QJsonDocument::Compact);
}

}  // namespace

// One answer, made on a connection's thread and queued by Queue.
struct TWebServer::Reply {
    // Fields of the answer that Queue sends. Its own headers are added after kStrictHeaders and
    // the content type.
    unsigned status = MHD_HTTP_OK;
    QByteArray body;
    const char* contentType = kJson;
    QList<std::pair<QByteArray, QByteArray>> headers;
    ResponsePtr response;  // a file or a stream instead of `body`

    static Reply Json(QByteArray json) {
        Reply r;
        r.body = std::move(json);
        return r;
    }
    // An error answer keeps contentType kJson; callers may add headers such as Allow or
    // Retry-After to it.
    static Reply Error(unsigned status, const QString& text) {
        Reply r;
        r.status = status;
        r.body = errorJson(text);
        return r;
    }
};

// What one request has brought so far; lives from its request line to its end.
struct TWebServer::Request {
    QByteArray target;           // the request target exactly as sent (no decoding)
    const char* line = nullptr;  // where libmicrohttpd's copy of it begins in the connection's buffer
    // Collected in access, chunk by chunk, up to maxBodyBytes.
    QByteArray body;
    // Set on the first access call, which comes once the headers are in and before any body.
    bool started = false;
    // Set once the body passes maxBodyBytes; later chunks are dropped and the request ends with
    // 413.
    bool bodyTooLarge = false;
};

struct ServerCallbacks {
    // Called before a connection is accepted; MHD_NO makes libmicrohttpd close it at once.
    static MHD_Result acceptPolicy(void* cls, const sockaddr* address, socklen_t) {
        return static_cast<TWebServer*>(cls)->AcceptPeer(address) ? MHD_YES : MHD_NO;
    }

    static void connectionNotice(void* cls, MHD_Connection* connection, void** slot,
                                 MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<TWebServer*>(cls);
        // STARTED registers the peer in the connection's slot; any other code, such as the
        // connection closing, removes it again.
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            self->PeerConnected(connection, slot);
        else
            self->PeerClosed(slot);
    }

    // The raw request target, before libmicrohttpd decodes anything: our own parsers read it.
    static void* requestStart(void*, const char* uri, MHD_Connection*) {
        // Registered as the URI log callback, which libmicrohttpd calls before it parses the
        // target. The pointer returned here becomes the request's slot, which access and
        // requestDone then see.
        auto* request = new TWebServer::Request;
        request->target = QByteArray(uri);
        // Kept only to compare with the version pointer in access; the text it points to belongs
        // to libmicrohttpd.
        request->line = uri;
        return request;
    }

    static void requestDone(void*, MHD_Connection*, void** slot, MHD_RequestTerminationCode) {
        // The slot may be empty, and deleting nullptr does nothing, so every request ends without
        // a leak or double free.
        delete static_cast<TWebServer::Request*>(*slot);
        *slot = nullptr;
    }

    static MHD_Result access(void* cls, MHD_Connection* connection, const char*, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** slot) {
        auto* self = static_cast<TWebServer*>(cls);
        auto* request = static_cast<TWebServer::Request*>(*slot);
        // Fallback when the slot is empty, so access always has a Request to work on.
        if (!request) *slot = request = new TWebServer::Request;
        using Reply = TWebServer::Reply;
        const TWebConfig& config = self->config_;
        if (!request->started) {
            // Headers are in: refuse what is too large before any body is read.
            request->started = true;
            // libmicrohttpd 0.9.75 hands the target over as a C string: a NUL byte inside it cuts what
            // we see, and the rest ("id=1\0/../x") goes unchecked. Its request line is parsed in place,
            // the version right after the target and one blank, so a target that ends before that is
            // refused. (Only checked when the version lies in the same buffer after the target.)
            const auto lineAt = reinterpret_cast<uintptr_t>(request->line);
            const auto versionAt = reinterpret_cast<uintptr_t>(version);
            // Example: for the 14-byte target "/api/file?id=1", the version must begin 15 bytes
            // after the line start; any other distance means the target held a NUL.
            if (lineAt != 0 && versionAt > lineAt && versionAt - lineAt <= config.connectionMemory &&
                versionAt - lineAt != size_t(request->target.size()) + 1)
                return answer(self->Queue(
                    connection, Reply::Error(MHD_HTTP_BAD_REQUEST, QStringLiteral("malformed request line"))));
            // Checked on the raw target, query included.
            if (size_t(request->target.size()) > config.maxTargetBytes)
                return answer(self->Queue(
                    connection, Reply::Error(MHD_HTTP_URI_TOO_LONG, QStringLiteral("request target too long"))));
            if (headerBytes(connection) > config.maxHeaderBytes)
                return answer(self->Queue(connection, Reply::Error(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                                                   QStringLiteral("request headers too large"))));
            const HeaderValue length = lookupHeader(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (length.count > 0) {
                bool ok = false;
                const qulonglong bytes =
                    QByteArrayView(length.value.data(), qsizetype(length.value.size())).toULongLong(&ok);
                // A Content-Length that is not a plain number also fails toULongLong, and is
                // answered like a body that is too large.
                if (!ok || bytes > config.maxBodyBytes)
                    return answer(self->Queue(connection, Reply::Error(MHD_HTTP_CONTENT_TOO_LARGE,
                                                                       QStringLiteral("request body too large"))));
            }
            // Returning MHD_YES without a queued answer lets libmicrohttpd read the body and call
            // access again.
            return MHD_YES;
        }
        // Each later call with a nonzero uploadSize brings one chunk; setting it to 0 tells
        // libmicrohttpd the chunk was taken.
        if (*uploadSize != 0) {
            // A body without a length (chunked) is counted as it comes.
            if (request->bodyTooLarge || size_t(request->body.size()) + *uploadSize > config.maxBodyBytes) {
                request->bodyTooLarge = true;
                // Freed at once so an oversized body does not keep growing in memory.
                request->body.clear();
            } else {
                request->body.append(uploadData, qsizetype(*uploadSize));
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        // The final call, with uploadSize 0, comes after the whole body; only now is the request
        // answered.
        if (request->bodyTooLarge)
            return answer(self->Queue(
                connection, Reply::Error(MHD_HTTP_CONTENT_TOO_LARGE, QStringLiteral("request body too large"))));
        // Answer builds the Reply. A failed Queue returns MHD_NO, which makes libmicrohttpd close
        // the connection.
        return answer(self->Queue(connection, self->Answer(connection, *request, method)));
    }

    // Maps Queue's result to what libmicrohttpd expects from access.
    static MHD_Result answer(bool queued) { return queued ? MHD_YES : MHD_NO; }
};

// The session store and the login throttle are made here and live as long as the server.
TWebServer::TWebServer(IWebSource& source, TWebConfig config, LogFunction log)
    : source_(source),
      config_(std::move(config)),
      log_(std::move(log)),
      sessions_(std::make_unique<WebSessions>(config_.sessionLifetime)),
      throttle_(std::make_unique<LoginThrottle>()) {}

// Stop returns at once when the server never started.
TWebServer::~TWebServer() { Stop(); }

QString TWebServer::Start() {
    // Already running: nothing to do, and no error.
    if (daemon_) return {};
    if (!config_.enabled) return QStringLiteral("the web server is not enabled");

    sockaddr_storage addr{};
    socklen_t addrLength = 0;
    const QByteArray address = config_.address.toLatin1();
    // A numeric IPv4 address is tried first, then IPv6; host names are refused, since no lookup is
    // made.
    if (auto* in = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, address.constData(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(config_.port);
        addrLength = sizeof(sockaddr_in);
    } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
               inet_pton(AF_INET6, address.constData(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(config_.port);
        addrLength = sizeof(sockaddr_in6);
    } else {
        return QStringLiteral("the web server's address \"%1\" is not a numeric IPv4 or IPv6 address")
            .arg(config_.address);
    }

    QStringList names;
    for (const TWebUser& user : config_.users) {
        QString why;
        // Names must be non-empty and distinct, so Login's search for a name finds at most one
        // user.
        if (user.name.isEmpty() || names.contains(user.name))
            return QStringLiteral("the web server's users need distinct, non-empty names");
        if (!isPasswordHash(user.passwordHash, &why))
            return QStringLiteral("the password of web user \"%1\" is not stored properly: %2").arg(user.name, why);
        names.append(user.name);
    }
    trustedProxy_.clear();
    if (!config_.trustedProxy.isEmpty()) {
        // Stored in inet_ntop's form, so AcceptPeer and ClientAddress can compare it with
        // addressText's text.
        trustedProxy_ = normalAddress(config_.trustedProxy.toStdString());
        if (trustedProxy_.isEmpty())
            return QStringLiteral("the web server's trusted proxy \"%1\" is not a numeric IPv4 or IPv6 address")
                .arg(config_.trustedProxy);
        // A trusted proxy always needs users, even on a loopback address.
        if (config_.users.isEmpty())
            return QStringLiteral(
                "the web server has a trusted proxy, which makes it reachable from wherever the proxy is, and no "
                "user with a password is configured: add a user");
    }
    // Without users, only a loopback address is allowed.
    if (!isLoopback(addr) && config_.users.isEmpty())
        return QStringLiteral(
                   "the web server would listen on %1, which other computers can reach, and no user with a password "
                   "is configured: add a user or listen on 127.0.0.1")
            .arg(config_.address);

    // Either TLS file alone turns HTTPS on, and is then refused just below for lack of the other.
    tls_ = !config_.tlsCertFile.isEmpty() || !config_.tlsKeyFile.isEmpty();
    if (tls_) {
        if (config_.tlsCertFile.isEmpty() || config_.tlsKeyFile.isEmpty())
            return QStringLiteral("HTTPS needs both a certificate file and a key file");
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            return QStringLiteral("this system's libmicrohttpd was built without HTTPS");
        for (auto [file, data] :
             {std::pair{&config_.tlsCertFile, &tlsCert_}, std::pair{&config_.tlsKeyFile, &tlsKey_}}) {
            QFile f(*file);
            if (!f.open(QIODevice::ReadOnly))
                return QStringLiteral("the web server cannot read %1: %2").arg(*file, f.errorString());
            *data = f.readAll();  // QByteArray keeps a NUL after its data, as libmicrohttpd wants
            if (data->isEmpty()) return QStringLiteral("the web server's TLS file %1 is empty").arg(*file);
        }
    }
    // An unknown user's password is checked against this hash (as slow as a user's), so the time
    // of a failed login does not tell whether the name exists; the login fails for the name anyway.
    dummyHash_ = config_.users.isEmpty() ? QByteArray()
                                         : hashPassword(QStringLiteral("unknown user"),
                                                        config_.users[0].passwordHash.split('$').value(1).toInt());

    // Our own socket, so a taken port is told with the system's reason.
    UniqueFd listener(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // UniqueFd tests false when socket failed; errno still holds the reason.
    if (!listener)
        return QStringLiteral("the web server cannot make a socket: %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    // SO_REUSEADDR lets a restart bind the port while old connections linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPV6_V6ONLY: an IPv6 listener takes no IPv4 connections, so only the configured address
    // answers.
    if (addr.ss_family == AF_INET6) ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), addrLength) != 0 ||
        ::listen(listener.get(), 64) != 0)
        return QStringLiteral("the web server cannot listen on %1 port %2: %3")
            .arg(config_.address)
            .arg(config_.port)
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // Read back from the socket so that port_ holds the port actually bound, also when
    // config_.port is 0 and the system picks one.
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                             : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);

    // One thread per connection: callbacks and content readers for a connection run on its own
    // thread. A stream that sleeps in WaitInterval therefore holds only that thread.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (tls_) flags |= MHD_USE_TLS;
    // Cleared before the daemon starts, so a restart after Stop does not end its streams at once.
    stopping_ = false;
    // Certificate and key are passed from memory; tlsCert_ and tlsKey_ are members, so their data
    // outlives Start. The priority string allows TLS 1.2 and 1.3 only.
    MHD_OptionItem tlsOptions[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tlsCert_.constData())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tlsKey_.constData())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")},
        {MHD_OPTION_END, 0, nullptr},
    };
    // MHD_OPTION_ARRAY needs a list even without TLS; this one holds only its end marker.
    MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
    // The daemon owns the socket from here on: it closes it when it stops, and also when it fails
    // to start (seen with a certificate it refuses), so it is not closed here again.
    daemon_ = MHD_start_daemon(flags, 0, &ServerCallbacks::acceptPolicy, this, &ServerCallbacks::access, this,  //
                               MHD_OPTION_LISTEN_SOCKET, MHD_socket(listener.release()),                        //
                               MHD_OPTION_CONNECTION_LIMIT, unsigned(config_.maxConnections),                   //
                               MHD_OPTION_NOTIFY_CONNECTION, &ServerCallbacks::connectionNotice, this,          //
                               MHD_OPTION_CONNECTION_TIMEOUT, unsigned(config_.idleTimeoutSeconds),             //
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(config_.connectionMemory),            //
                               MHD_OPTION_STRICT_FOR_CLIENT, int(1),                                            //
                               MHD_OPTION_URI_LOG_CALLBACK, &ServerCallbacks::requestStart, this,               //
                               MHD_OPTION_NOTIFY_COMPLETED, &ServerCallbacks::requestDone, this,                //
                               MHD_OPTION_ARRAY, tls_ ? tlsOptions : noOptions,                                 //
                               MHD_OPTION_END);
    if (!daemon_) {
        return tls_ ? QStringLiteral("the web server could not start: the TLS certificate %1 or key %2 cannot be used")
                          .arg(config_.tlsCertFile, config_.tlsKeyFile)
                    : QStringLiteral("the web server could not start (libmicrohttpd refused its settings)");
    }
    return {};
}

void TWebServer::Stop() {
    // Never started or already stopped.
    if (!daemon_) return;
    {
        std::lock_guard lock(stopMutex_);
        // Set under stopMutex_, so a WaitInterval caught between its predicate test and its wait
        // cannot miss the notify.
        stopping_ = true;
    }
    stopWake_.notify_all();
    // Returns once the daemon's threads have ended. daemon_ is then cleared, so a second Stop, as
    // the destructor makes, does nothing.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

QString TWebServer::Url() const {
    const bool v6 = config_.address.contains(u':');
    return QStringLiteral("%1://%2:%3/")
        .arg(tls_ ? QStringLiteral("https") : QStringLiteral("http"),
             v6 ? u'[' + config_.address + u']' : config_.address)
        .arg(port_);
}

bool TWebServer::WaitInterval() {
    std::unique_lock lock(stopMutex_);
    // wait_for returns the predicate's value. After a full levelInterval with no stop it is false,
    // so this returns true; on Stop it is true, and this returns false at once.
    return !stopWake_.wait_for(lock, config_.levelInterval, [this] { return stopping_.load(); });
}

QByteArray TWebServer::ClientAddress(MHD_Connection* connection) const {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const QByteArray peer = info ? addressText(info->client_addr) : QByteArray();
    // Only a connection from the trusted proxy may name another client; any other peer is known by
    // its own address.
    if (trustedProxy_.isEmpty() || peer != trustedProxy_) return peer;
    const HeaderValue forwarded = lookupHeader(connection, "X-Forwarded-For");
    // An absent or repeated header falls back to the peer.
    if (forwarded.count != 1) return peer;
    std::string_view last = forwarded.value;
    if (const size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    const QByteArray client = normalAddress(last);
    // A last entry that is not a numeric address also falls back to the peer.
    return client.isEmpty() ? peer : client;
}

bool TWebServer::AcceptPeer(const sockaddr* address) {
    const QByteArray peer = addressText(address);
    // The trusted proxy carries many clients, so it is not held to maxConnectionsPerAddress.
    if (!trustedProxy_.isEmpty() && peer == trustedProxy_) return true;
    std::lock_guard lock(peersMutex_);
    // value() gives 0 for an address not yet seen. The count itself is raised in PeerConnected,
    // after acceptance.
    return peers_.value(peer) < config_.maxConnectionsPerAddress;
}

void TWebServer::PeerConnected(MHD_Connection* connection, void** slot) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // A heap copy of the address sits in the connection's slot, so PeerClosed lowers the same key
    // that was raised here.
    auto* peer = new QByteArray(info ? addressText(info->client_addr) : QByteArray());
    *slot = peer;
    std::lock_guard lock(peersMutex_);
    // peers_ is shared by all connection threads, hence peersMutex_.
    ++peers_[*peer];
}

void TWebServer::PeerClosed(void** slot) {
    auto* peer = static_cast<QByteArray*>(*slot);
    if (!peer) return;
    *slot = nullptr;
    {
        std::lock_guard lock(peersMutex_);
        // The entry is removed at zero, so peers_ holds only addresses with open connections.
        if (auto it = peers_.find(*peer); it != peers_.end() && --it.value() <= 0) peers_.erase(it);
    }
    delete peer;
}

bool TWebServer::HostAllowed(MHD_Connection* connection) const {
    const HeaderValue host = lookupHeader(connection, MHD_HTTP_HEADER_HOST);
    // A request without a Host header, as HTTP/1.0 allows, passes; two Host headers are refused.
    if (host.count == 0) return true;
    if (host.count > 1) return false;
    std::string name(host.value);
    // A bracketed IPv6 literal, with any port after the bracket; its inside must parse as IPv6.
    if (name.starts_with('[')) {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
        in6_addr a6{};
        return inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    }
    if (const size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    in_addr a4{};
    return strcasecmp(name.c_str(), "localhost") == 0 || inet_pton(AF_INET, name.c_str(), &a4) == 1;
}

bool TWebServer::Queue(MHD_Connection* connection, Reply reply) {
    ResponsePtr response = std::move(reply.response);
    // MUST_COPY: libmicrohttpd keeps its own copy, so the reply's body may go when Queue returns.
    if (!response)
        response.reset(MHD_create_response_from_buffer(
            size_t(reply.body.size()), const_cast<char*>(reply.body.constData()), MHD_RESPMEM_MUST_COPY));
    // false here ends in MHD_NO from access, which closes the connection.
    if (!response) return false;
    // Headers go in this order: the strict headers, the content type, then the reply's own. The
    // same holds for file and stream responses.
    for (const auto& [name, value] : kStrictHeaders) MHD_add_response_header(response.get(), name, value);
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType);
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response.get(), name.constData(), value.constData());
    // ResponsePtr destroys our handle when Queue returns; the queued connection keeps the response
    // until it is sent.
    return MHD_queue_response(connection, reply.status, response.get()) == MHD_YES;
}

// The routes: path, method, whether a session is needed.
struct TWebServer::Route {
    std::string_view path;
    const char* method;  // "GET" (HEAD too) or "POST"
    bool login;
    // The handler, called only once the method, the query and, for login routes, the session have
    // passed.
    Reply (*answer)(TWebServer&, MHD_Connection*, const Request&, const QueryParams&);
};

TWebServer::Reply TWebServer::Answer(MHD_Connection* connection, Request& request, const char* method) {
    // Built once, on first call. The lambdas capture nothing, so they convert to the plain
    // function pointer that Route holds.
    static const Route kRoutes[] = {
        {"/api/status", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams&) { return s.Status(); }},
        {"/api/level", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams&) { return s.Level(); }},
        {"/api/level/stream", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams&) { return s.LevelStream(); }},
        {"/api/days", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams& q) { return s.Days(q); }},
        {"/api/entries", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams& q) { return s.Entries(q); }},
        {"/api/file", "GET", true,
         [](TWebServer& s, MHD_Connection* c, const Request&, const QueryParams& q) { return s.File(c, q); }},
        {"/api/export", "GET", true,
         [](TWebServer& s, MHD_Connection* c, const Request&, const QueryParams& q) { return s.Export(c, q); }},
        {"/api/live", "GET", true,
         [](TWebServer& s, MHD_Connection*, const Request&, const QueryParams&) { return s.Live(); }},
        {"/api/login", "POST", false,
         [](TWebServer& s, MHD_Connection* c, const Request& r, const QueryParams&) { return s.Login(c, r); }},
        {"/api/logout", "POST", false,
         [](TWebServer& s, MHD_Connection* c, const Request&, const QueryParams&) { return s.Logout(c); }},
    };
    // Without users nothing but the Host header tells a page of this computer from one of another
    // site whose name was pointed here.
    if (config_.users.isEmpty() && !HostAllowed(connection))
        return Reply::Error(MHD_HTTP_FORBIDDEN, QStringLiteral("unknown host name"));
    if (config_.users.isEmpty())
        for (const char* name : {"X-Forwarded-For", "Forwarded", "X-Real-IP"})
            if (lookupHeader(connection, name).count > 0)
                return Reply::Error(MHD_HTTP_FORBIDDEN,
                                    QStringLiteral("a request through a proxy needs users: add a user to web.ini"));
    // The raw target is used, with no percent-decoding of the path, so "/api/%73tatus" matches no
    // route.
    const Target target = splitTarget(std::string_view(request.target.constData(), size_t(request.target.size())));
    // Pages and static files need no session, even when users are configured.
    if (target.path == "/" || target.path.starts_with("/static/")) {
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            Reply r = Reply::Error(MHD_HTTP_METHOD_NOT_ALLOWED, QStringLiteral("method not allowed"));
            r.headers.emplace_back("Allow", "GET, HEAD");
            return r;
        }
        return Page(target.path);
    }
    const Route* route = nullptr;
    // Exact path compare on the part before '?', so "/api/file?id=1" matches "/api/file".
    for (const Route& r : kRoutes)
        if (r.path == target.path) route = &r;
    if (!route) return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("not found"));
    const bool get = std::strcmp(route->method, "GET") == 0;
    // A GET route also answers HEAD; a POST route takes only POST.
    const bool allowed = get ? (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)
                             : std::strcmp(method, route->method) == 0;
    if (!allowed) {
        Reply r = Reply::Error(MHD_HTTP_METHOD_NOT_ALLOWED, QStringLiteral("method not allowed"));
        r.headers.emplace_back("Allow", get ? QByteArray("GET, HEAD") : QByteArray(route->method));
        return r;
    }
    // Every route's query is parsed, so a malformed query is 400 even on routes that read no
    // parameter.
    const auto query = parseQuery(target.query);
    if (!query) return Reply::Error(MHD_HTTP_BAD_REQUEST, QStringLiteral("malformed query"));
    // Without users, every route is open. With users, a login route needs exactly one Cookie
    // header, carrying one qv_session whose session is known now.
    if (route->login && !config_.users.isEmpty()) {
        const HeaderValue cookies = lookupHeader(connection, MHD_HTTP_HEADER_COOKIE);
        const auto token = cookies.count == 1 ? cookieValue(cookies.value, kSessionCookie) : std::nullopt;
        if (!token || !sessions_->User(*token, Clock::now()))
            return Reply::Error(MHD_HTTP_UNAUTHORIZED, QStringLiteral("login required"));
    }
    return route->answer(*this, connection, request, *query);
}

TWebServer::Reply TWebServer::Status() { return Reply::Json(source_.StatusJson()); }

namespace {
// The level as {"left", "right", "recording"}, for /api/level and for each event of
// /api/level/stream.
QByteArray levelJson(const TWebLevel& level) {
    return QJsonDocument(QJsonObject{{QStringLiteral("left"), level.left},
                                     {QStringLiteral("right"), level.right},
                                     {QStringLiteral("recording"), level.recording}})
        .toJson(QJsonDocument::Compact);
}
}  // namespace

TWebServer::Reply TWebServer::Level() { return Reply::Json(levelJson(source_.Level())); }

TWebServer::Reply TWebServer::LevelStream() {
    // The stream's state; the reader runs on this connection's thread, one event per call.
    struct Stream {
        TWebServer* server;
        bool first = true;
    };
    auto reader = [](void* cls, uint64_t, char* buffer, size_t max) -> ssize_t {
        auto* stream = static_cast<Stream*>(cls);
        // The first event goes out at once. Each later one waits levelInterval, and Stop ends the
        // stream instead.
        if (!stream->first && !stream->server->WaitInterval()) return MHD_CONTENT_READER_END_OF_STREAM;
        stream->first = false;
        // One server-sent event: "data: ", the JSON and a blank line.
        const QByteArray event = "data: " + levelJson(stream->server->source_.Level()) + "\n\n";
        // max is at most the block size given below (1024); an event that does not fit ends the
        // stream with an error.
        if (size_t(event.size()) > max) return MHD_CONTENT_READER_END_WITH_ERROR;
        std::memcpy(buffer, event.constData(), size_t(event.size()));
        return ssize_t(event.size());
    };
    Reply r;
    // The size is unknown, so the stream runs until the reader ends it; the free callback deletes
    // the Stream together with the response.
    r.response.reset(MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, reader, new Stream{this},
                                                       [](void* cls) { delete static_cast<Stream*>(cls); }));
    r.contentType = "text/event-stream";
    if (!r.response) return Reply::Error(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("out of memory"));
    return r;
}

TWebServer::Reply TWebServer::Days(const QueryParams& query) {
    const auto from = parseDate(query.value(QStringLiteral("from")));
    const auto to = parseDate(query.value(QStringLiteral("to")));
    // A to before from is refused; daysTo at most 366 allows a leap year, and both ends are days
    // that exist.
    if (!from || !to || *to < *from || from->daysTo(*to) > 366)
        return Reply::Error(MHD_HTTP_BAD_REQUEST,
                            QStringLiteral("from and to must be days (2026-03-03), at most a year apart"));
    QJsonArray days;
    for (const QDate& day : source_.Days(*from, *to)) days.append(day.toString(Qt::ISODate));
    return Reply::Json(QJsonDocument(days).toJson(QJsonDocument::Compact));
}

namespace {
// start and end of a range as local times, end after start, at most maxDays long.
std::optional<std::pair<QDateTime, QDateTime>> rangeOf(const QueryParams& query, int maxDays) {
    const auto start = parseLocalDateTime(query.value(QStringLiteral("start")));
    const auto end = parseLocalDateTime(query.value(QStringLiteral("end")));
    // Both times must parse, end must lie strictly after start, and the span may be at most
    // maxDays of 86400000 ms each. For maxDays 31 that is 2678400000 ms.
    if (!start || !end || *end <= *start || start->msecsTo(*end) > qint64(maxDays) * 86400000) return std::nullopt;
    return std::pair{*start, *end};
}
}  // namespace

TWebServer::Reply TWebServer::Entries(const QueryParams& query) {
    const auto range = rangeOf(query, config_.maxRangeDays);
    if (!range)
        return Reply::Error(MHD_HTTP_BAD_REQUEST, QStringLiteral("start and end must be local times, end after start"));
    QJsonArray entries;
    // Each entry as its id, its start in localTimeText form, its length in ms and its format.
    for (const TWebEntry& e : source_.Entries(range->first, range->second))
        entries.append(QJsonObject{{QStringLiteral("id"), e.id},
                                   {QStringLiteral("start"), localTimeText(e.start)},
                                   {QStringLiteral("length_ms"), e.lengthMs},
                                   {QStringLiteral("format"), e.format}});
    return Reply::Json(QJsonDocument(entries).toJson(QJsonDocument::Compact));
}

TWebServer::Reply TWebServer::File(MHD_Connection* connection, const QueryParams& query) {
    const auto id = parseEntryId(query.value(QStringLiteral("id")));
    // Any other parameter beside id, or a bad id, is answered like an unknown entry.
    if (!id || query.size() != 1) return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("no such entry"));
    TWebFile file = source_.OpenEntry(*id);
    if (!file) return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("no such entry"));
    return FileReply(connection, std::move(file));
}

TWebServer::Reply TWebServer::FileReply(MHD_Connection* connection, TWebFile file) {
    struct stat st {};
    // Only regular files are sent; a failed fstat also counts as no entry.
    if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("no such entry"));
    // The size now: a file being recorded is served as far as it is written.
    const uint64_t size = uint64_t(st.st_size);
    const HeaderValue rangeHeader = lookupHeader(connection, MHD_HTTP_HEADER_RANGE);
    // A header present twice still has its first value parsed here, and is then made Unsatisfiable
    // below.
    RangeAnswer range = parseRange(rangeHeader.count ? std::optional(rangeHeader.value) : std::nullopt, size);
    if (rangeHeader.count > 1) range.kind = RangeAnswer::Unsatisfiable;
    Reply r;
    // The file's type is set first; the 416 answer switches back to JSON.
    r.contentType = contentTypeOf(file.format);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (range.kind == RangeAnswer::Unsatisfiable) {
        r.status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
        r.contentType = kJson;
        r.body = errorJson(QStringLiteral("range not satisfiable"));
        r.headers.emplace_back("Content-Range", "bytes */" + QByteArray::number(size));
        return r;
    }
    uint64_t first = 0, length = size;
    if (range.kind == RangeAnswer::Part) {
        first = range.first;
        // Example: size 1000 and "bytes=100-" give first 100, last 999, length 900 and
        // Content-Range "bytes 100-999/1000".
        length = range.last - range.first + 1;
        r.status = MHD_HTTP_PARTIAL_CONTENT;
        r.headers.emplace_back("Content-Range", "bytes " + QByteArray::number(range.first) + '-' +
                                                    QByteArray::number(range.last) + '/' + QByteArray::number(size));
    }
    // Only a Whole answer for a 0-byte file has length 0, since a Part always starts before the
    // end; the fd is then closed along with file.
    if (length == 0) return r;  // an empty file: an empty body
    // The response owns the fd once it is created; if creating it fails, the fd is closed here.
    const int fd = file.fd.release();
    r.response.reset(MHD_create_response_from_fd_at_offset64(length, fd, first));
    if (!r.response) {
        ::close(fd);
        return Reply::Error(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("cannot send the file"));
    }
    return r;
}

TWebServer::Reply TWebServer::Export(MHD_Connection* connection, const QueryParams& query) {
    const auto range = rangeOf(query, config_.maxRangeDays);
    const QString format = query.value(QStringLiteral("format"));
    // The format is compared as given, so only the lower-case names of kExportFormats pass.
    if (!range || !kExportFormats.contains(format))
        return Reply::Error(MHD_HTTP_BAD_REQUEST,
                            QStringLiteral("start and end must be local times, end after start; format one of ") +
                                kExportFormats.join(u", "));
    // A slot among maxExports, given back however the export ends.
    struct Slot {
        std::atomic<int>& count;
        ~Slot() { --count; }
    };
    // The count is raised before the check, so two requests cannot both see room; the one that
    // goes over gives its place back.
    if (++exports_ > config_.maxExports) {
        --exports_;
        Reply r = Reply::Error(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("another export is running"));
        r.headers.emplace_back("Retry-After", "10");
        return r;
    }
    // The slot is given back when Export returns, once the file is made and the reply built; the
    // sending that follows is not counted.
    Slot slot{exports_};
    // stopping_ is passed along, so the source gets the stop flag while it works.
    TWebExport result = source_.Export(range->first, range->second, format, stopping_);
    if (!result.file)
        return Reply::Error(result.badRequest ? MHD_HTTP_BAD_REQUEST : MHD_HTTP_INTERNAL_SERVER_ERROR, result.error);
    QByteArray name;
    // Only ASCII letters, digits, '.', '-' and '_' are kept for the quoted filename, so "rec
    // 01:ä.mp3" becomes "rec01.mp3".
    for (QChar c : result.fileName)
        if (c.isLetterOrNumber() && c.unicode() < 128)
            name += char(c.unicode());
        else if (c == u'.' || c == u'-' || c == u'_')
            name += char(c.unicode());
    // When nothing is left, the name becomes, for example, "export.flac".
    if (name.isEmpty()) name = "export." + format.toLatin1();
    // FileReply honours a Range header for the export too.
    Reply r = FileReply(connection, std::move(result.file));
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + '"');
    return r;
}

TWebServer::Reply TWebServer::Live() {
    const TWebLive live = source_.Live();
    // A negative id means that no recording is running.
    TWebFile file = live.id >= 0 ? source_.OpenEntry(live.id) : TWebFile();
    if (!file) return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("nothing is being recorded"));
    // Where to begin: liveBacklog before the end, at the rate the file has grown so far, moved to
    // where a player can begin (web_live.h). A file that has just begun may not have its header
    // yet (an encoder may write nothing for seconds): wait for it as for a stalled recording.
    LiveStart start;
    for (std::chrono::milliseconds waited{0};; waited += config_.levelInterval) {
        struct stat st {};
        if (::fstat(file.fd.get(), &st) != 0)
            return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("nothing is being recorded"));
        // Time since the recording began, or 0 without a valid start.
        const qint64 elapsedMs = live.start.isValid() ? live.start.msecsTo(QDateTime::currentDateTime()) : 0;
        const uint64_t size = uint64_t(st.st_size);
        // Bytes per second so far, times liveBacklog's count. 600000 bytes after 60000 ms with a
        // count of 10 give 100000, so the stream aims at byte 500000. Within the first second, the
        // whole file is the backlog.
        const uint64_t backlog =
            elapsedMs > 1000 ? uint64_t(double(size) * 1000.0 * double(config_.liveBacklog.count()) / double(elapsedMs))
                             : size;
        // A backlog at least as large as the file makes wanted 0, the beginning of the file.
        start = findLiveStart(file.fd.get(), size, file.format, size > backlog ? size - backlog : 0);
        // Only Incomplete is retried, once per levelInterval, until liveStallLimit has passed;
        // Stop also ends the wait.
        if (start.outcome != LiveStart::Incomplete || waited >= config_.liveStallLimit || !WaitInterval()) break;
    }
    // Still no header: a 503 asks the player to retry in two seconds.
    if (start.outcome == LiveStart::Incomplete) {
        Reply r =
            Reply::Error(MHD_HTTP_SERVICE_UNAVAILABLE, QStringLiteral("the recording has just begun: ") + start.error);
        r.headers.emplace_back("Retry-After", "2");
        return r;
    }
    if (start.outcome == LiveStart::Invalid)
        return Reply::Error(MHD_HTTP_INTERNAL_SERVER_ERROR,
                            QStringLiteral("the recording cannot be played live: ") + start.error);
    // The stream's state; the reader runs on this connection's thread and waits there for the file
    // to grow. A stream with headers (FLAC, Ogg) ends where its recording ends: the next file
    // begins with headers of its own, which a player does not take in the middle of one stream,
    // so the page's player asks again and gets the next file.
    struct Stream {
        TWebServer* server;
        qint64 id;
        UniqueFd fd;
        uint64_t offset;
        QByteArray header;  // sent first
        qsizetype headerSent = 0;
        // Set for FLAC and Ogg: the stream ends at the next recording instead of going on into it.
        bool endAtSplit = false;
        // How long the file has not grown; every read that brings data resets it.
        std::chrono::milliseconds stalled{0};
    };
    auto reader = [](void* cls, uint64_t, char* buffer, size_t max) -> ssize_t {
        auto* stream = static_cast<Stream*>(cls);
        TWebServer& server = *stream->server;
        // The header goes out first, in pieces of at most max bytes, before any file data.
        if (stream->headerSent < stream->header.size()) {
            const size_t n = std::min(max, size_t(stream->header.size() - stream->headerSent));
            std::memcpy(buffer, stream->header.constData() + stream->headerSent, n);
            stream->headerSent += qsizetype(n);
            return ssize_t(n);
        }
        // Local to this call, so each call that reaches the end after a switch reads the old file
        // once more before acting on the switch.
        bool splitSeen = false;
        for (;;) {
            // pread works at the stream's own offset, so the descriptor's position plays no part.
            const ssize_t n = ::pread(stream->fd.get(), buffer, max, off_t(stream->offset));
            if (n > 0) {
                stream->offset += uint64_t(n);
                stream->stalled = {};
                return n;
            }
            // A read error ends the stream with an error; EINTR is retried.
            if (n < 0 && errno != EINTR) return MHD_CONTENT_READER_END_WITH_ERROR;
            if (n < 0) continue;
            // At the end of the file: the next recording once it has begun (after one more read
            // of this one, for what was written before the switch), else wait for this one to grow.
            const TWebLive now = server.source_.Live();
            // A recording other than this one is running, so this file may have come to its end.
            if (now.id >= 0 && now.id != stream->id) {
                if (!splitSeen) {
                    splitSeen = true;
                    continue;
                }
                if (stream->endAtSplit) return MHD_CONTENT_READER_END_OF_STREAM;
                // Anywhere formats go on with the next file from its first byte. If it cannot be
                // opened yet, the reader waits as it would for a stall.
                if (TWebFile next = server.source_.OpenEntry(now.id)) {
                    stream->fd = std::move(next.fd);
                    stream->id = now.id;
                    stream->offset = 0;
                    continue;
                }
            }
            // No data for liveStallLimit, or Stop: the stream ends normally.
            if (stream->stalled >= server.config_.liveStallLimit || !server.WaitInterval())
                return MHD_CONTENT_READER_END_OF_STREAM;
            stream->stalled += server.config_.levelInterval;
        }
    };
    Reply r;
    r.contentType = contentTypeOf(file.format);
    // Only LiveKind::Anywhere formats go on across recordings.
    const bool endAtSplit = liveKindOf(file.format) != LiveKind::Anywhere;
    // Blocks of 32 KiB, so max in the reader is at most that. The Stream takes over the file's
    // descriptor and the header, and the free callback deletes it.
    r.response.reset(MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 32 * 1024, reader,
        new Stream{this, live.id, std::move(file.fd), start.offset, std::move(start.header), 0, endAtSplit},
        [](void* cls) { delete static_cast<Stream*>(cls); }));
    if (!r.response) return Reply::Error(MHD_HTTP_INTERNAL_SERVER_ERROR, QStringLiteral("out of memory"));
    return r;
}

namespace {
// A page's resource name, or empty: "/" is the page, "/static/NAME" a file of lower-case letters,
// digits, '-' and '_' with one extension; nothing else is looked up.
QString pageResource(std::string_view path) {
    // The root is the page itself.
    if (path == "/") return QStringLiteral(":/qv_web/index.html");
    // Callers pass "/" or a path that begins with "/static/", so the prefix is always there to
    // cut.
    std::string_view name = path.substr(std::string_view("/static/").size());
    const size_t dot = name.find('.');
    // A name part and an extension are needed, at most 64 characters: "app.js" passes, while
    // ".js", "app" and "app." do not.
    if (name.empty() || name.size() > 64 || dot == 0 || dot == std::string_view::npos || dot + 1 == name.size())
        return {};
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Only the first dot is allowed, so "a.b.js" is refused, as are upper-case names; no '/'
        // can reach the resource path.
        if (!plain && !(c == '.' && i == dot)) return {};
    }
    // For example, "/static/app.js" is looked up as ":/qv_web/static/app.js".
    return QStringLiteral(":/qv_web/static/") + QLatin1StringView(name.data(), qsizetype(name.size()));
}

const char* pageContentType(const QString& resource) {
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    // Matched by the end of the name; any other extension is sent as application/octet-stream.
    for (const auto& [ext, type] : kTypes)
        if (resource.endsWith(QLatin1StringView(ext))) return type;
    return "application/octet-stream";
}
}  // namespace

TWebServer::Reply TWebServer::Page(std::string_view path) {
    const QString resource = pageResource(path);
    // Only files of the resource tree: a folder of it is no page.
    QFile file(resource);
    if (resource.isEmpty() || !QFileInfo(resource).isFile() || !file.open(QIODevice::ReadOnly))
        return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("not found"));
    Reply r;
    // The whole resource is read into the body, which Queue copies.
    r.body = file.readAll();
    r.contentType = pageContentType(resource);
    if (path == "/") {
        // The page learns its language and whether it asks for a login from its root element.
        r.body.replace("{{LANG}}", config_.language == u"de" ? "de" : "en");
        r.body.replace("{{LOGIN}}", config_.users.isEmpty() ? "no" : "yes");
    }
    return r;
}

TWebServer::Reply TWebServer::Login(MHD_Connection* connection, const Request& request) {
    // Without users there is nothing to log into: 404.
    if (config_.users.isEmpty()) return Reply::Error(MHD_HTTP_NOT_FOUND, QStringLiteral("this server has no users"));
    const QByteArray client = ClientAddress(connection);
    // The throttle is asked before the form is read, so a refused client costs no password check.
    if (const auto wait = throttle_->Wait(client, Clock::now()); wait.count() > 0) {
        Reply r = Reply::Error(MHD_HTTP_TOO_MANY_REQUESTS, QStringLiteral("too many failed logins, try again later"));
        r.headers.emplace_back("Retry-After", QByteArray::number(qint64(wait.count())));
        return r;
    }
    const HeaderValue type = lookupHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    // Exactly one Content-Type header is needed. It is a prefix match, so
    // "application/x-www-form-urlencoded; charset=UTF-8" also passes.
    if (type.count != 1 || !type.value.starts_with("application/x-www-form-urlencoded"))
        return Reply::Error(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                            QStringLiteral("send the form as application/x-www-form-urlencoded"));
    // The body is decoded by the query rules: names beyond user and password are allowed, repeated
    // names are not.
    const auto form = parseQuery(std::string_view(request.body.constData(), size_t(request.body.size())));
    if (!form || !form->contains(QStringLiteral("user")) || !form->contains(QStringLiteral("password")))
        return Reply::Error(MHD_HTTP_BAD_REQUEST, QStringLiteral("the form needs user and password"));
    const QString name = form->value(QStringLiteral("user"));
    const TWebUser* user = nullptr;
    // Names are distinct, as Start checks, so at most one user matches.
    for (const TWebUser& u : config_.users)
        if (u.name == name) user = &u;
    // verifyPassword runs before user is tested; for an unknown name it checks against dummyHash_,
    // so both cases cost one slow check. ok is true only for a known user whose hash matches.
    const bool ok =
        verifyPassword(form->value(QStringLiteral("password")), user ? user->passwordHash : dummyHash_) && user;
    const QString from = QString::fromLatin1(client);
    if (!ok) {
        const auto now = Clock::now();
        // The failure is recorded with the same time that the following Wait uses, so the log
        // shows the wait this failure caused.
        throttle_->Failed(client, now);
        if (log_) {
            // The name only when it exists: a mistyped password in the name field stays out of the log.
            log_(user ? QStringLiteral("web server: failed login of \"%1\" from %2").arg(name, from)
                      : QStringLiteral("web server: failed login of an unknown user from %1").arg(from));
            if (const auto wait = throttle_->Wait(client, now); wait.count() > 0)
                log_(QStringLiteral("web server: logins from %1 refused for %2 s").arg(from).arg(qint64(wait.count())));
        }
        return Reply::Error(MHD_HTTP_UNAUTHORIZED, QStringLiteral("wrong user name or password"));
    }
    // A good login clears the address's failures in the throttle.
    throttle_->Succeeded(client);
    if (log_) log_(QStringLiteral("web server: \"%1\" logged in from %2").arg(user->name, from));
    const QByteArray token = sessions_->Create(user->name, Clock::now());
    Reply r =
        Reply::Json(QJsonDocument(QJsonObject{{QStringLiteral("user"), user->name}}).toJson(QJsonDocument::Compact));
    // The cookie holds the new token for the session's lifetime. HttpOnly keeps it from page
    // scripts, and SameSite=Strict keeps it off requests from other sites. Secure is added only
    // when the server speaks HTTPS.
    r.headers.emplace_back("Set-Cookie", QByteArray(kSessionCookie) + '=' + token + "; Path=/; Max-Age=" +
                                             QByteArray::number(qint64(sessions_->Lifetime().count())) +
                                             "; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : ""));
    return r;
}

TWebServer::Reply TWebServer::Logout(MHD_Connection* connection) {
    const HeaderValue cookies = lookupHeader(connection, MHD_HTTP_HEADER_COOKIE);
    // The session is removed only with exactly one Cookie header that carries one qv_session
    // cookie.
    if (cookies.count == 1)
        if (const auto token = cookieValue(cookies.value, kSessionCookie)) sessions_->Remove(*token);
    // The cookie is cleared with Max-Age=0 and {} is answered, whether or not a session was found.
    Reply r = Reply::Json("{}");
    r.headers.emplace_back(
        "Set-Cookie",
        QByteArray(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : ""));
    return r;
}

}  // namespace qv::web
