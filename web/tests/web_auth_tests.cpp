// Password hashes, sessions and the throttling of failed logins.

#include <gtest/gtest.h>

#include <QSet>

#include "web_auth.h"

using namespace qv::web;
using namespace std::chrono_literals;

namespace {

// Made by Python's hashlib.pbkdf2_hmac('sha256', 'pässwort' in UTF-8, b'0123456789abcdef', 100000):
// an implementation other than ours, so a wrong digest, encoding or salt handling shows.
const QByteArray kPythonHash =
    "pbkdf2-sha256$100000$MDEyMzQ1Njc4OWFiY2RlZg==$FvxppzMvJCV+i7Ykoj79bfdYZX/nLjmblCj4/bi6pxI=";

// Checks that the right password verifies and that one changed letter (ä to a, or the capital), or
// an empty password, does not.
TEST(PasswordHash, MatchesAnIndependentImplementation) {
    EXPECT_TRUE(isPasswordHash(kPythonHash));
    EXPECT_TRUE(verifyPassword(QString::fromUtf8("pässwort"), kPythonHash));
    EXPECT_FALSE(verifyPassword(QString::fromUtf8("passwort"), kPythonHash));
    EXPECT_FALSE(verifyPassword(QString::fromUtf8("Pässwort"), kPythonHash));
    EXPECT_FALSE(verifyPassword(QString(), kPythonHash));
}

// The prefix shows the scheme name and the iteration count written for kMinPasswordIterations. The
// two hashes differ only through their salts, and each still verifies.
TEST(PasswordHash, FreshSaltEachTime) {
    const QByteArray a = hashPassword(QStringLiteral("secret"), kMinPasswordIterations);
    const QByteArray b = hashPassword(QStringLiteral("secret"), kMinPasswordIterations);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.startsWith("pbkdf2-sha256$100000$"));
    for (const QByteArray& h : {a, b}) {
        EXPECT_TRUE(verifyPassword(QStringLiteral("secret"), h));
        EXPECT_FALSE(verifyPassword(QStringLiteral("secret "), h));
    }
}

// name becomes the gtest parameter name through the lambda below, so it may hold only letters,
// digits and underscores.
struct StoredCase {
    std::string name;
    QByteArray stored;
};

class DamagedHash : public ::testing::TestWithParam<StoredCase> {};

// A stored form that is off in any part is no hash: it matches no password, the right one included.
TEST_P(DamagedHash, IsRefusedAndMatchesNothing) {
    QString why;
    // A refusal must come with a reason.
    EXPECT_FALSE(isPasswordHash(GetParam().stored, &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(verifyPassword(QString::fromUtf8("pässwort"), GetParam().stored));
}

// Splits the stored form at '$' into scheme, iterations, salt and hash (indexes 0 to 3) and
// replaces one of them. Example: replacedPart(1, "99999") gives "pbkdf2-sha256$99999$" followed by
// the original salt and hash.
QByteArray replacedPart(int index, const QByteArray& value) {
    QList<QByteArray> parts = kPythonHash.split('$');
    parts[index] = value;
    return parts.join('$');
}

// Each case spoils one thing: the part count, the scheme, the iteration text (one below the
// minimum, a leading zero, a sign, an oversized value, empty), or the base64 or length of the salt
// or hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedHash,
    ::testing::Values(StoredCase{"empty", ""}, StoredCase{"plain_password", "pässwort"},
                      StoredCase{"other_scheme", replacedPart(0, "pbkdf2-sha1")},
                      StoredCase{"too_few_iterations", replacedPart(1, "99999")},
                      StoredCase{"leading_zero_iterations", replacedPart(1, "0100000")},
                      StoredCase{"negative_iterations", replacedPart(1, "-100000")},
                      StoredCase{"huge_iterations", replacedPart(1, "100000000000")},
                      StoredCase{"no_iterations", replacedPart(1, "")},
                      StoredCase{"salt_not_base64", replacedPart(2, "!!!!")},
                      StoredCase{"salt_too_short", replacedPart(2, "MDEy")},
                      StoredCase{"hash_too_short", replacedPart(3, "FvxppzMvJCV+i7Ykoj79bfdYZX/nLjmblCj4/bi6")},
                      StoredCase{"hash_not_base64", replacedPart(3, "FvxppzMvJCV+i7Ykoj79bfdYZX/nLjmblCj4/bi6px?=")},
                      StoredCase{"extra_part", kPythonHash + "$x"},
                      StoredCase{"missing_part", kPythonHash.left(kPythonHash.lastIndexOf('$'))}),
    [](const auto& i) { return i.param.name; });

// Fifty tokens, each 43 characters from the URL-safe base64 alphabet, all distinct. The lifetime
// end is exclusive: a token is valid at t0+3599 s and gone at t0+3600 s.
TEST(WebSessions, TokensAreRandomAndLiveTheirLifetime) {
    WebSessions sessions(3600s);
    const auto t0 = Clock::now();
    QSet<QByteArray> tokens;
    for (int i = 0; i < 50; ++i) {
        const QByteArray token = sessions.Create(QStringLiteral("anna"), t0);
        ASSERT_EQ(token.size(), 43);
        for (char c : token)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token.constData();
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 50);
    const QByteArray token = *tokens.begin();
    const std::string_view view(token.constData(), size_t(token.size()));
    EXPECT_EQ(sessions.User(view, t0 + 3599s), QStringLiteral("anna"));
    EXPECT_EQ(sessions.User(view, t0 + 3600s), std::nullopt);
    // Expired is gone, also for an earlier clock.
    EXPECT_EQ(sessions.User(view, t0), std::nullopt);

    QByteArray forged = token;
    // Changes the first character to one it surely is not, so the forged token differs from every
    // real one in exactly that place.
    forged[0] = forged[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(sessions.User(std::string_view(forged.constData(), 43), t0), std::nullopt);
    EXPECT_EQ(sessions.User("", t0), std::nullopt);
}

TEST(WebSessions, LogoutEndsOnlyThatSession) {
    WebSessions sessions(3600s);
    const auto now = Clock::now();
    const QByteArray a = sessions.Create(QStringLiteral("anna"), now);
    const QByteArray b = sessions.Create(QStringLiteral("anna"), now);
    sessions.Remove(std::string_view(a.constData(), 43));
    EXPECT_EQ(sessions.User(std::string_view(a.constData(), 43), now), std::nullopt);
    EXPECT_EQ(sessions.User(std::string_view(b.constData(), 43), now), QStringLiteral("anna"));
}

// With room for three, sessions are created one second apart, and the one created at t0 ends
// first. The fourth creation drops it, while the other three still answer at t0+4 s.
TEST(WebSessions, FullTableDropsTheSessionThatEndsFirst) {
    WebSessions sessions(3600s, 3);
    const auto t0 = Clock::now();
    QList<QByteArray> tokens;
    for (int i = 0; i < 4; ++i) tokens.append(sessions.Create(QString::number(i), t0 + std::chrono::seconds(i)));
    EXPECT_EQ(sessions.User(std::string_view(tokens[0].constData(), 43), t0 + 4s), std::nullopt);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(sessions.User(std::string_view(tokens[i].constData(), 43), t0 + 4s), QString::number(i));
}

// The doubling follows the failure count: the 4th failure locks for 1 s, the 5th for 2 s, the 12th
// for 2^8 = 256 s, and the 13th would give 512 s but is capped at 300 s.
TEST(LoginThrottle, LockoutGrowsToItsCap) {
    LoginThrottle throttle;
    const QByteArray a = "192.0.2.1";
    auto now = Clock::now();
    // failures → lockout after it: three free, then doubling from 1 s, capped at 300 s.
    const std::pair<int, int> expected[] = {{1, 0}, {2, 0}, {3, 0},    {4, 1},    {5, 2},
                                            {6, 4}, {7, 8}, {12, 256}, {13, 300}, {40, 300}};
    int failures = 0;
    for (auto [count, lockout] : expected) {
        while (failures < count) {
            // Each attempt comes once the previous lockout is over.
            now += throttle.Wait(a, now);
            throttle.Failed(a, now);
            ++failures;
        }
        EXPECT_EQ(throttle.Wait(a, now).count(), lockout) << count << " failures";
    }
    // Another address is not affected, and Succeeded clears the counted address entirely.
    EXPECT_EQ(throttle.Wait("192.0.2.2", now).count(), 0);
    throttle.Succeeded(a);
    EXPECT_EQ(throttle.Wait(a, now).count(), 0);
}

TEST(LoginThrottle, ForgetsQuietAddressesAndStaysBounded) {
    // A capacity of 100 addresses. All 10000 failures happen at t0, so only the bound, not age,
    // can shrink the table.
    LoginThrottle throttle(100);
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i) throttle.Failed("10.0." + QByteArray::number(i), t0);
    EXPECT_LE(throttle.Size(), 100);
    // The newest address is still counted.
    for (int i = 0; i < 3; ++i) throttle.Failed("10.0.9999", t0);
    // 10.0.9999 now has four failures, one past the three free ones, so it waits for 1 s.
    EXPECT_GT(throttle.Wait("10.0.9999", t0).count(), 0);
    // A failure long after the others clears them out.
    throttle.Failed("10.1.0", t0 + LoginThrottle::kForgetAfter + 1s);
    EXPECT_EQ(throttle.Size(), 1);
}

}  // namespace
