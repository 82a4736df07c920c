#pragma once
// A small HTTP server on 127.0.0.1 for the stream tests: playlists, feeds, ICY streams made up
// byte by byte, and servers that misbehave. Each connection runs its route's handler on a thread
// of its own; stop() (and the destructor) closes every socket and waits for the handlers, which
// see their sends fail and should return.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::stream::testing {

class TestHttpServer {
public:
    struct Request {
        std::string path;  // without the query
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
    };
    using Handler = std::function<void(int fd, const Request&)>;

    TestHttpServer() = default;
    ~TestHttpServer() { stop(); }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    bool start();
    void stop();
    void route(const std::string& path, Handler h);
    // A route that answers with a whole response.
    void serve(const std::string& path, const std::string& contentType, const std::string& body, int status = 200);

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    bool stopping() const { return stop_.load(); }
    std::vector<std::string> requested() const;  // paths in the order they were asked for

    static bool sendAll(int fd, const void* data, size_t n);
    static bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

private:
    void acceptLoop();
    void handle(int fd);

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<std::string> requested_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound and closed again).
int closedPort();

}  // namespace qv::stream::testing
