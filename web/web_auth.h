#pragma once
// Who may use the web server: password hashes, sessions and the slowing down of failed logins.
//
// Passwords are kept only as "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>" (PBKDF2-HMAC-
// SHA256 of OpenSSL's libcrypto, a 16-byte random salt, a 32-byte hash, at least
// kMinPasswordIterations), compared in constant time. A session is a random 256-bit token (RAND_bytes)
// sent as a cookie; the server keeps only the SHA-256 of each token, so neither a lookup's timing nor
// a look at its memory gives a usable token away.
//
// Threads: the hash functions are plain functions, any thread (a hash takes some 0.1 s of CPU on
// purpose). WebSessions and LoginThrottle are used from the server's connection threads: every
// method takes the object's mutex briefly and never blocks otherwise. Time comes in as an argument,
// so the tests drive it.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>

namespace qv::web {

using Clock = std::chrono::steady_clock;

inline constexpr int kMinPasswordIterations = 100000;
inline constexpr int kDefaultPasswordIterations = 200000;
// A stored hash may not ask for more, so a damaged settings file cannot stall every login.
inline constexpr int kMaxPasswordIterations = 10000000;

// The stored form of `password` with a fresh random salt.
QByteArray hashPassword(const QString& password, int iterations = kDefaultPasswordIterations);
// Whether `stored` is a hash of the form above; `why` says what is wrong.
bool isPasswordHash(const QByteArray& stored, QString* why = nullptr);
// Whether `password` matches `stored` (false for anything that is not a valid stored form).
bool verifyPassword(const QString& password, const QByteArray& stored);

// The logged-in sessions.
class WebSessions {
public:
    explicit WebSessions(std::chrono::seconds lifetime, int maxSessions = 1000);

    // A new session of `user`: its token (43 characters of base64url). When there are maxSessions
    // already the one that ends first goes.
    QByteArray Create(const QString& user, Clock::time_point now);
    // The user of a token that is known and not expired.
    std::optional<QString> User(std::string_view token, Clock::time_point now);
    void Remove(std::string_view token);
    std::chrono::seconds Lifetime() const { return lifetime_; }

private:
    struct Session {
        QString user;
        Clock::time_point ends;
    };
    const std::chrono::seconds lifetime_;
    const int maxSessions_;
    std::mutex mutex_;
    QHash<QByteArray, Session> sessions_;  // by the SHA-256 of the token
};

// Failed logins per client address: kFreeFailures are free, each further one locks the address
// out for twice as long as the one before (1 s, 2 s, 4 s … up to kMaxLockout); an address is
// forgotten kForgetAfter after its last failure, and after a successful login. At most maxAddresses
// are kept: when full, the address whose last failure is oldest goes.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kMaxLockout{300};
    static constexpr std::chrono::seconds kForgetAfter{900};

    explicit LoginThrottle(int maxAddresses = 4096) : maxAddresses_(maxAddresses) {}

    // Zero when `address` may try now, else how long it has to wait.
    std::chrono::seconds Wait(const QByteArray& address, Clock::time_point now);
    void Failed(const QByteArray& address, Clock::time_point now);
    void Succeeded(const QByteArray& address);
    int Size();

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
        Clock::time_point lockedUntil;
    };
    const int maxAddresses_;
    std::mutex mutex_;
    QHash<QByteArray, Record> records_;
};

}  // namespace qv::web
