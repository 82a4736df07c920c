#pragma once
// What the server tests share: a source over a temporary recordings folder that counts the files
// it opens, an HTTP client on libcurl that returns everything an answer carried, and raw sockets.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web_server.h"

namespace qv::web::testing {

// Byte i of a test recording: differs from its neighbours and repeats only every 251 bytes, so a
// slice from the wrong offset shows.
inline char patternByte(uint64_t i) { return char((i * 7 + i / 251) % 251); }
inline QByteArray pattern(uint64_t from, uint64_t count) {
    QByteArray bytes;
    bytes.reserve(qsizetype(count));
    for (uint64_t i = from; i < from + count; ++i) bytes.append(patternByte(i));
    return bytes;
}

class TestSource : public IWebSource {
public:
    TestSource() {
        QDir(dir_.path()).mkpath(QStringLiteral("recordings"));
        QFile outside(dir_.filePath(QStringLiteral("outside.mp3")));
        outside.open(QIODevice::WriteOnly);
        outside.write("SECRET");
    }

    QString Recordings() const { return dir_.filePath(QStringLiteral("recordings")); }
    QString Path(const QString& name) const { return dir_.filePath(name); }

    // A recording of `size` pattern bytes in the recordings folder, listed as entry `id`.
    void AddRecording(qint64 id, const QString& name, uint64_t size, const QDateTime& start,
                      const QString& format = QStringLiteral("mp3")) {
        QFile f(Recordings() + u'/' + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(pattern(0, size));
        AddEntry(id, Recordings() + u'/' + name, start, format);
    }
    // An entry whose file name is whatever the index says (a link, a path outside the folder).
    void AddEntry(qint64 id, const QString& file, const QDateTime& start,
                  const QString& format = QStringLiteral("mp3")) {
        std::lock_guard lock(mutex_);
        entries_.append({TWebEntry{id, start, 3600000, format}, file});
    }

    QByteArray StatusJson() override { return R"({"recording":true,"source":"test"})"; }
    TWebLevel Level() override { return {0.5, 0.25, true}; }
    QList<QDate> Days(QDate from, QDate to) override {
        std::lock_guard lock(mutex_);
        QList<QDate> days;
        for (const Item& item : entries_) {
            const QDate d = item.entry.start.date();
            if (d >= from && d <= to && !days.contains(d)) days.append(d);
        }
        return days;
    }
    QList<TWebEntry> Entries(const QDateTime& from, const QDateTime& to) override {
        std::lock_guard lock(mutex_);
        QList<TWebEntry> list;
        for (const Item& item : entries_)
            if (item.entry.start < to && item.entry.start.addMSecs(item.entry.lengthMs) > from) list.append(item.entry);
        return list;
    }
    TWebFile OpenEntry(qint64 id) override {
        std::lock_guard lock(mutex_);
        for (const Item& item : entries_) {
            if (item.entry.id != id) continue;
            TWebFile file{openInsideFolder(Recordings(), item.file), item.entry.format};
            if (file) ++opened;
            return file;
        }
        return {};
    }
    TWebLive Live() override {
        std::lock_guard lock(mutex_);
        return live_;
    }
    void SetLive(TWebLive live) {
        std::lock_guard lock(mutex_);
        live_ = std::move(live);
    }
    TWebExport Export(const QDateTime& from, const QDateTime& to, const QString& format,
                      const std::atomic<bool>& cancel) override {
        ++exportsRunning;
        while (holdExport && !cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --exportsRunning;
        if (cancel) return {{}, {}, false, QStringLiteral("cancelled")};
        const QString name = dir_.filePath(QStringLiteral("export.") + format);
        QFile f(name);
        f.open(QIODevice::WriteOnly);
        f.write(ExportContent(from, to));
        f.close();
        TWebExport result;
        result.file = {UniqueFd(::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC)), format};
        QFile::remove(name);
        result.fileName = QStringLiteral("rec \"1\"/../x.") + format;
        return result;
    }
    static QByteArray ExportContent(const QDateTime& from, const QDateTime& to) {
        return "EXPORT " + from.toString(Qt::ISODateWithMs).toLatin1() + ' ' +
               to.toString(Qt::ISODateWithMs).toLatin1();
    }

    std::atomic<int> opened{0};  // files opened for the server
    std::atomic<bool> holdExport{false};
    std::atomic<int> exportsRunning{0};

private:
    struct Item {
        TWebEntry entry;
        QString file;
    };
    QTemporaryDir dir_;
    std::mutex mutex_;
    QList<Item> entries_;
    TWebLive live_;
};

struct HttpReply {
    long status = 0;                                  // 0: no answer (refused, closed, timed out)
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;

    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

struct HttpRequest {
    std::string url{};
    std::string method = "GET";
    std::vector<std::string> headers{};
    std::optional<std::string> body{};
    std::string caFile{};  // for HTTPS
    long timeoutMs = 10000;
    // Called with each piece of the body; false ends the transfer (an endless event stream).
    std::function<bool(const std::string& bodySoFar)> keepReading{};
    std::string from{};  // the local address to connect from (any of 127.0.0.0/8); empty: the system's choice
};

struct HttpSink {
    HttpReply* reply;
    const HttpRequest* request;
};

inline size_t onHeader(char* data, size_t, size_t n, void* cls) {
    std::string line(data, n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<HttpSink*>(cls)->reply->headers.emplace(name, value);
    }
    return n;
}

inline size_t onBody(char* data, size_t, size_t n, void* cls) {
    auto* s = static_cast<HttpSink*>(cls);
    s->reply->body.append(data, n);
    if (s->request->keepReading && !s->request->keepReading(s->reply->body)) return 0;
    return n;
}

inline HttpReply http(const HttpRequest& request) {
    HttpReply reply;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
    HttpSink sink{&reply, &request};
    curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, 1L);  // send "/../" as written
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, request.timeoutMs);
    if (request.method == "HEAD")
        curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    else if (request.method != "GET")
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, long(request.body->size()));
    }
    if (!request.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, request.caFile.c_str());
    const std::string from = "host!" + request.from;
    if (!request.from.empty()) curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, from.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
    const CURLcode rc = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    return reply;
}

// The strict headers every answer of ours carries, and no CORS header.
inline void expectStrictHeaders(const HttpReply& r) {
    EXPECT_EQ(r.Header("content-security-policy"), "default-src 'self'");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
}

// A plain TCP connection to 127.0.0.1:port (-1 when refused), from the loopback address `from`
// when one is given.
inline UniqueFd connectLocal(quint16 port, const char* from = nullptr) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

// Sends `request` as it is on a new connection and returns all that comes back until the server
// closes (or 5 s pass): for requests no HTTP client would send.
inline std::string rawRequest(quint16 port, const std::string& request) {
    UniqueFd fd = connectLocal(port);
    if (!fd) return {};
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
    return answer;
}

// A server on a free port of 127.0.0.1 over a TestSource with recordings of 2026-03-03 and -04.
class WebServerTest : public ::testing::Test {
protected:
    static QDateTime At(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }
    void SetUp() override {
        source.AddRecording(1, QStringLiteral("2026-03-03_14.mp3"), 10000, At("2026-03-03T14:00:00"));
        source.AddRecording(2, QStringLiteral("2026-03-04_09.ogg"), 0, At("2026-03-04T09:00:00"),
                            QStringLiteral("ogg"));
        config.enabled = true;
        config.port = 0;
    }
    // Starts the server with `config`; fails the test when it does not start.
    void Start() {
        server = std::make_unique<TWebServer>(source, config);
        const QString error = server->Start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    std::string Url(const std::string& target) const { return server->Url().chopped(1).toStdString() + target; }
    HttpReply Get(const std::string& target, std::vector<std::string> headers = {}) {
        return http({.url = Url(target), .headers = std::move(headers)});
    }

    TestSource source;
    TWebConfig config;
    std::unique_ptr<TWebServer> server;
};

}  // namespace qv::web::testing
