// web.ini, the web access settings the operator writes: what is read, what is refused and said.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <ostream>

#include "settings/qv_web_settings.h"

namespace {

// One row of the read table: the file's text, or nullptr for no file, and what ReadWebSettings
// must return for it. problem holds a fragment that the single reported problem must contain.
// trustedProxy defaults to "" so that most rows can leave it out.
struct WebIniCase {
    const char* name;
    const char* text;  // nullptr: no file
    bool enabled;
    const char* address;
    int port;
    int users;
    const char* problem;  // a word of the one problem reported, or "" for none
    const char* trustedProxy = "";
};

// Lets gtest show a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const WebIniCase& c, std::ostream* os) { *os << c.name; }

class WebSettingsFile : public ::testing::TestWithParam<WebIniCase> {};

TEST_P(WebSettingsFile, ReadsWhatIsThereAndSaysWhatIsNot) {
    const WebIniCase& c = GetParam();
    QTemporaryDir dir;
    // The path comes from WebSettingsFileName given the folder with its trailing slash, so the
    // test reads the same file name the program uses.
    const QString file = WebSettingsFileName(dir.path() + QLatin1Char('/'));
    if (c.text) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.text);
        // Owner-only permissions, so that no row gets the extra problem that a file others can
        // read would add (see the test below).
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const TWebSettings s = ReadWebSettings(file);
    EXPECT_EQ(s.Enabled, c.enabled);
    EXPECT_EQ(s.Address, QString::fromLatin1(c.address));
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.Users.size(), c.users);
    EXPECT_EQ(s.TrustedProxy, QString::fromLatin1(c.trustedProxy));
    // An empty problem means none may be reported. Otherwise exactly one must be, holding the
    // word, such as "70000" for the out-of-range port.
    if (*c.problem) {
        ASSERT_EQ(s.Problems.size(), 1) << s.Problems.join(u'\n').toStdString();
        EXPECT_TRUE(s.Problems[0].contains(QLatin1String(c.problem))) << s.Problems[0].toStdString();
    } else {
        EXPECT_TRUE(s.Problems.isEmpty()) << s.Problems.join(u'\n').toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSettingsFile,
    ::testing::Values(
        WebIniCase{"NoFileIsOff", nullptr, false, "127.0.0.1", 8470, 0, ""},
        WebIniCase{"EmptyIsOff", "", false, "127.0.0.1", 8470, 0, ""},
        WebIniCase{"On", "[web]\nenabled=true\n", true, "127.0.0.1", 8470, 0, ""},
        WebIniCase{"OnAsYes", "[web]\nenabled = yes\naddress = ::1\nport = 0\n", true, "::1", 0, 0, ""},
        WebIniCase{"Off", "[web]\nenabled=false\naddress=192.0.2.1\n", false, "192.0.2.1", 8470, 0, ""},
        WebIniCase{"NeitherIsOffAndSaid", "[web]\nenabled=maybe\n", false, "127.0.0.1", 8470, 0, "maybe"},
        WebIniCase{"BadPortKeepsDefault", "[web]\nenabled=true\nport=70000\n", true, "127.0.0.1", 8470, 0, "70000"},
        WebIniCase{"Users",
                   "[web]\nenabled=true\naddress=0.0.0.0\n[users]\nanna=pbkdf2-sha256$200000$c2FsdA==$aGFzaA==\n"
                   "ben=pbkdf2-sha256$200000$eA==$eQ==\n",
                   true, "0.0.0.0", 8470, 2, ""},
        WebIniCase{"TrustedProxy", "[web]\nenabled=true\ntrusted_proxy = 127.0.0.2 \n", true, "127.0.0.1", 8470, 0, "",
                   "127.0.0.2"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// The stored hash comes back exactly (its '=', '$' and '/' included), and a file others may read
// with hashes in it is reported.
TEST(WebSettingsUsers, HashesComeBackExactlyAndAReadableFileIsReported) {
    QTemporaryDir dir;
    const QString file = WebSettingsFileName(dir.path() + QLatin1Char('/'));
    const QByteArray hash = "pbkdf2-sha256$200000$q+/w8Zx1==$Ab/c+d=";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[users]\nanna = " + hash + "\n");
    f.close();
    // The group and other read bits make the file readable beyond its owner. With a user's hash in
    // it, that is the one problem reported, and its text names chmod 600.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
    const TWebSettings s = ReadWebSettings(file);
    ASSERT_EQ(s.Users.size(), 1);
    EXPECT_EQ(s.Users[0].first, QStringLiteral("anna"));
    EXPECT_EQ(s.Users[0].second, hash);
    ASSERT_EQ(s.Problems.size(), 1);
    EXPECT_TRUE(s.Problems[0].contains(QStringLiteral("chmod 600")));
}

}  // namespace
