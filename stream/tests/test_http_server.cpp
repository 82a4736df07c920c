#include "test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace qv::stream::testing {

namespace {
// sin_port stays zero from the value-initialised sockaddr_in, so bind picks a free port and
// getsockname reads it back. Returns the socket, or -1 with *port untouched.
int bindLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}
}  // namespace

// Returns 0 if binding failed. Otherwise the freed port refuses connections unless another socket
// takes it in the meantime.
int closedPort() {
    int port = 0;
    const int fd = bindLoopback(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool TestHttpServer::start() {
    listen_ = bindLoopback(&port_);
    // If listen fails, listen_ stays open and stop(), run at the latest by the destructor, closes
    // it.
    if (listen_ < 0 || ::listen(listen_, 16) != 0) return false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TestHttpServer::stop() {
    // exchange makes a second call return at once, so an explicit stop() followed by the
    // destructor does the work only once.
    if (stop_.exchange(true)) return;
    // Shutting down the listening socket makes the blocked accept4 return an error, so acceptLoop
    // sees stop_ and ends. The socket is closed only after that join.
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting the client sockets down makes their pending poll, recv and send calls end. Each
        // handle() closes its own fd.
        for (const int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    // After the acceptor is joined nothing appends to threads_, so walking it needs no lock.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (listen_ >= 0) ::close(listen_);
}

// A second route for the same path replaces the first. handle() copies the handler under the lock,
// so a request already running keeps its old copy.
void TestHttpServer::route(const std::string& path, Handler h) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(h);
}

void TestHttpServer::serve(const std::string& path, const std::string& contentType, const std::string& body,
                           int status) {
    // The captures are by value so the strings outlive this call. Any status other than 200 is
    // sent with the reason "Error", e.g. "HTTP/1.1 404 Error".
    route(path, [=](int fd, const Request&) {
        std::ostringstream h;
        h << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Error") << "\r\nContent-Type: " << contentType
          << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n";
        sendAll(fd, h.str());
        sendAll(fd, body);
    });
}

std::string TestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestHttpServer::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

// Loops because send may take fewer than n bytes. MSG_NOSIGNAL turns a send to a closed peer into
// an error instead of SIGPIPE. Returns false on error or when send returns zero.
bool TestHttpServer::sendAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

void TestHttpServer::acceptLoop() {
    while (!stop_) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stop_) return;
            continue;
        }
        // A connection accepted after stop_ was set is closed here instead of getting a thread.
        std::lock_guard lock(mutex_);
        if (stop_) {
            ::close(fd);
            return;
        }
        clients_.push_back(fd);
        threads_.emplace_back([this, fd] { handle(fd); });
    }
}

void TestHttpServer::handle(int fd) {
    std::string head;
    char c;
    // Reads one byte at a time so nothing after the blank line is taken from the socket, leaving
    // it for the handler. The head is capped at 16384 bytes. The 200 ms poll lets stop_ be
    // checked.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            if (stop_) break;
            continue;
        }
        // End of stream or an error stops reading, and whatever head arrived is still parsed.
        if (::recv(fd, &c, 1, 0) != 1) break;
        head += c;
    }
    Request req;
    std::istringstream in(head);
    std::string method, line;
    in >> method >> req.target;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lower-cased and a repeated header keeps its last value. Values lose leading
        // blanks and any trailing CR or blanks.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        req.headers[name] = value;
    }
    // "/a?x=1" gives "/a". Without a '?', find returns npos and the whole target is kept.
    req.path = req.target.substr(0, req.target.find('?'));
    Handler h;
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(req.path);
        const auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
    }
    // The handler runs without the lock so it may block. An empty method means no request line
    // arrived, so nothing is sent.
    if (h) {
        h(fd, req);
    } else if (!method.empty()) {
        sendAll(fd, std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read what was sent before the socket goes.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 200);
    // The fd leaves clients_ under the lock before close, so stop() never shuts down an fd number
    // that is already closed.
    std::lock_guard lock(mutex_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
    ::close(fd);
}

}  // namespace qv::stream::testing
