#pragma once
// systemd's side of the notification protocol for the program tests: a datagram socket bound at a
// path, given to the program as NOTIFY_SOCKET, that keeps what arrives.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "testsupport/qv_wait.h"

namespace qv::testing {

// A bound datagram socket where a notifying program sends its messages.
class NotifySocket {
public:
    explicit NotifySocket(const QString& Path) : path_(Path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(Path);
        std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Every message received so far, oldest first.
    QStringList drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0)
            received_ << QString::fromUtf8(buffer, static_cast<qsizetype>(n));
        return received_;
    }
    void forget() {
        drain();
        received_.clear();
    }
    bool waitFor(const QString& What, std::chrono::milliseconds Limit) {
        return qv::testing::waitUntil(
            [&] {
                const QStringList all = drain();
                return std::any_of(all.begin(), all.end(), [&](const QString& m) { return m.contains(What); });
            },
            Limit, {}, std::chrono::milliseconds(50));
    }

private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
    QStringList received_;
};

}  // namespace qv::testing
