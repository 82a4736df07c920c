/*
 * Stores passwords as self-describing PBKDF2-HMAC-SHA256 strings and checks them, issues random
 * session tokens that are kept only by their SHA-256, and counts failed logins per address to
 * impose doubling lockouts. hashPassword builds the "pbkdf2-sha256$iterations$salt$hash" text.
 * isPasswordHash and verifyPassword both go through parseStored, so the format, iteration bounds
 * and sizes are checked in one place. WebSessions and LoginThrottle each guard a QHash with their
 * own mutex. Create and Failed first sweep out expired or idle entries, then evict one entry if
 * the table is still full, and only then insert.
 */
#include "web_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QList>
#include <stdexcept>

namespace qv::web {

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr int kTokenBytes = 32;
constexpr auto kHashBase64 = QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors;

QByteArray randomBytes(int count) {
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw std::runtime_error("the random number generator failed");
    return bytes;
}

QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    const QByteArray utf8 = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), kHashBytes,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return {};
    return out;
}

struct StoredHash {
    int iterations = 0;
    QByteArray salt, hash;
};

// Fills `why` only when it is non-null and the input is rejected; verifyPassword passes null
// because it only needs yes or no.
std::optional<StoredHash> parseStored(const QByteArray& stored, QString* why) {
    auto fail = [why](const char* text) {
        if (why) *why = QString::fromLatin1(text);
        return std::nullopt;
    };
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256")
        return fail("not of the form pbkdf2-sha256$iterations$salt$hash");
    StoredHash h;
    bool ok = false;
    const QByteArray& iterText = parts[1];
    h.iterations = iterText.toInt(&ok);
    // The first character must be 1 to 9, which rejects a sign, a leading zero and leading spaces
    // that toInt alone might accept.
    if (!ok || iterText.isEmpty() || iterText[0] < '1' || iterText[0] > '9')
        return fail("the iterations are no number");
    if (h.iterations < kMinPasswordIterations) return fail("fewer than 100000 iterations");
    if (h.iterations > kMaxPasswordIterations) return fail("more than 10000000 iterations");
    auto salt = QByteArray::fromBase64Encoding(parts[2], kHashBase64);
    auto hash = QByteArray::fromBase64Encoding(parts[3], kHashBase64);
    // AbortOnBase64DecodingErrors makes bad characters fail here instead of being skipped.
    if (!salt || salt.decoded.size() < 8) return fail("the salt is not base64 of at least 8 bytes");
    if (!hash || hash.decoded.size() != kHashBytes) return fail("the hash is not base64 of 32 bytes");
    h.salt = *salt;
    h.hash = *hash;
    return h;
}

QByteArray tokenKey(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

}  // namespace

QByteArray hashPassword(const QString& password, int iterations) {
    const QByteArray salt = randomBytes(kSaltBytes);
    return "pbkdf2-sha256$" + QByteArray::number(iterations) + '$' + salt.toBase64() + '$' +
           pbkdf2(password, salt, iterations).toBase64();
}

bool isPasswordHash(const QByteArray& stored, QString* why) { return parseStored(stored, why).has_value(); }

bool verifyPassword(const QString& password, const QByteArray& stored) {
    const auto h = parseStored(stored, nullptr);
    if (!h) return false;
    const QByteArray computed = pbkdf2(password, h->salt, h->iterations);
    // The size check makes an empty result from a failed pbkdf2 count as a mismatch, and
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return computed.size() == kHashBytes && CRYPTO_memcmp(computed.constData(), h->hash.constData(), kHashBytes) == 0;
}

WebSessions::WebSessions(std::chrono::seconds lifetime, int maxSessions)
    : lifetime_(lifetime), maxSessions_(maxSessions) {}

QByteArray WebSessions::Create(const QString& user, Clock::time_point now) {
    // The token is drawn before locking, so a throwing random generator leaves the table untouched
    // and never holds the mutex.
    const QByteArray token =
        randomBytes(kTokenBytes).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    std::lock_guard lock(mutex_);
    // Expired sessions are dropped first, so the eviction below only happens when live sessions
    // fill the table.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->ends <= now ? sessions_.erase(it) : std::next(it);
    if (sessions_.size() >= maxSessions_) {
        auto first = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->ends < first->ends) first = it;
        sessions_.erase(first);
    }
    // The key is the SHA-256 of the base64url text that the client sends back, which is exactly
    // what User hashes.
    sessions_.insert(tokenKey(std::string_view(token.constData(), size_t(token.size()))), {user, now + lifetime_});
    return token;
}

std::optional<QString> WebSessions::User(std::string_view token, Clock::time_point now) {
    // 32 random bytes are 256 bits, and at 6 bits per character without padding that makes 43
    // characters, so any other length cannot be a token.
    if (token.size() != 43) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(tokenKey(token));
    if (it == sessions_.end()) return std::nullopt;
    if (it->ends <= now) {
        sessions_.erase(it);
        return std::nullopt;
    }
    return it->user;
}

void WebSessions::Remove(std::string_view token) {
    std::lock_guard lock(mutex_);
    sessions_.remove(tokenKey(token));
}

std::chrono::seconds LoginThrottle::Wait(const QByteArray& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    // An address whose lock has passed gets 0 here but keeps its failure count, so its next
    // failure locks it again at once.
    if (it == records_.end() || it->lockedUntil <= now) return std::chrono::seconds(0);
    // Rounded up: a client told 0 s would come back at once and be refused again.
    return std::chrono::ceil<std::chrono::seconds>(it->lockedUntil - now);
}

void LoginThrottle::Failed(const QByteArray& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Records whose last failure is at least kForgetAfter (900 s) old are dropped before the
    // lookup, so a returning address starts from zero.
    for (auto it = records_.begin(); it != records_.end();)
        it = now - it->last >= kForgetAfter ? records_.erase(it) : std::next(it);
    auto it = records_.find(address);
    if (it == records_.end()) {
        if (records_.size() >= maxAddresses_) {
            auto oldest = records_.begin();
            for (auto r = records_.begin(); r != records_.end(); ++r)
                if (r->last < oldest->last) oldest = r;
            records_.erase(oldest);
        }
        it = records_.insert(address, Record{});
    }
    it->failures += 1;
    it->last = now;
    const int over = it->failures - kFreeFailures;
    if (over > 0) {
        // over counts failures beyond the free 3: the 4th failure gives 1 s, the 6th gives 4 s,
        // and the 12th (over 9) gives 512 s, capped to 300. Taking kMaxLockout directly above 9
        // keeps the shift small.
        const auto lockout = over > 9 ? kMaxLockout : std::min(kMaxLockout, std::chrono::seconds(1LL << (over - 1)));
        it->lockedUntil = now + lockout;
    }
}

void LoginThrottle::Succeeded(const QByteArray& address) {
    std::lock_guard lock(mutex_);
    records_.remove(address);
}

int LoginThrottle::Size() {
    std::lock_guard lock(mutex_);
    return int(records_.size());
}

}  // namespace qv::web
