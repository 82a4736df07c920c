// web.ini written by the settings window: what it writes reads back the same, what it does not know
// stays in the file, the file is left 0600, and a write that fails leaves the old file as it was.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <ostream>
#include <thread>

#include "settings/qv_web_settings.h"

namespace {

// These are hashes in the stored user-value form. kHashA and kHashB also appear verbatim in a
// hand-written file below, so kept lines can be matched byte for byte.
const QByteArray kHashA = "pbkdf2-sha256$200000$q+/w8Zx1c2FsdA==$Ab/c+d=";
const QByteArray kHashB = "pbkdf2-sha256$200000$eA==$eQ==";
const QByteArray kHashC = "pbkdf2-sha256$300000$bmV3$bmV3aGFzaA==";

// Gives an empty array when the file cannot be opened, so a missing file and an empty one compare
// alike.
QByteArray readAll(const QString& name) {
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed ASSERT here returns only from this helper, not from the test that called it.
// Permissions are set after closing, on the finished file.
void writeAll(const QString& name, const QByteArray& text, QFileDevice::Permissions mode) {
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    f.setPermissions(mode);
}

// Keeps only the permission bits (07777) so the result compares directly with 0600. It gives 0
// when stat fails.
mode_t modeOf(const QString& name) {
    struct stat st {};
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the folder holds besides web.ini (a temporary file left behind would show here).
QStringList othersIn(const QString& folder) {
    // Hidden and System are included so that a leftover whose name starts with a dot is still
    // listed.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.removeAll(QStringLiteral("web.ini"));
    return names;
}

// A full value to write: enabled, a non-default address and port, two users (one name with '.' and
// '@'), and both TLS paths.
TWebSettings sample() {
    TWebSettings s;
    s.Enabled = true;
    s.Address = QStringLiteral("192.0.2.7");
    s.Port = 9000;
    s.Users = {{QStringLiteral("anna"), kHashA}, {QStringLiteral("ben.k@studio"), kHashB}};
    s.TlsCertificate = QStringLiteral("/etc/quorvel/web.crt");
    s.TlsKey = QStringLiteral("/etc/quorvel/web.key");
    return s;
}

// Every field the writer handles must read back equal, and reading the new file must report no
// problem. TrustedProxy is not compared.
void expectSame(const TWebSettings& read, const TWebSettings& wanted) {
    EXPECT_EQ(read.Enabled, wanted.Enabled);
    EXPECT_EQ(read.Address, wanted.Address);
    EXPECT_EQ(read.Port, wanted.Port);
    EXPECT_EQ(read.TlsCertificate, wanted.TlsCertificate);
    EXPECT_EQ(read.TlsKey, wanted.TlsKey);
    EXPECT_EQ(read.Users, wanted.Users);
    EXPECT_TRUE(read.Problems.isEmpty()) << read.Problems.join(u'\n').toStdString();
}

// One write case: the file before (if any), a change applied to what it reads as, and lines the
// rewritten file must still contain.
struct RoundTrip {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::function<void(TWebSettings&)> change;
    // Lines the new file must still hold as they were.
    QList<QByteArray> kept;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class WebSettingsWrite : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WebSettingsWrite, ReadsBackWhatWasWrittenAndKeepsTheRest) {
    const RoundTrip& c = GetParam();
    QTemporaryDir dir;
    const QString file = WebSettingsFileName(dir.path() + QLatin1Char('/'));
    // The old file starts at 0644, so the check for 0600 afterwards proves the writer sets the
    // mode rather than keeping it.
    if (c.before)
        writeAll(file, c.before,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // Starts from what the old file reads as. Problems are cleared because the readable mode adds
    // one when users are present, and expectSame must see only the new file's problems.
    TWebSettings wanted = c.before ? ReadWebSettings(file) : TWebSettings();
    wanted.Problems.clear();
    c.change(wanted);
    QString error;
    ASSERT_TRUE(WriteWebSettings(file, wanted, &error)) << error.toStdString();
    expectSame(ReadWebSettings(file), wanted);
    // After a good write the file must be 0600 and alone in its folder, with no temporary file
    // left.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(othersIn(dir.path()).isEmpty()) << othersIn(dir.path()).join(u' ').toStdString();
    const QList<QByteArray> lines = readAll(file).split('\n');
    for (const QByteArray& line : c.kept)
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << readAll(file).toStdString();
    // Written twice, the file stays the same.
    const QByteArray once = readAll(file);
    ASSERT_TRUE(WriteWebSettings(file, wanted, &error)) << error.toStdString();
    EXPECT_EQ(readAll(file), once);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSettingsWrite,
    ::testing::Values(
        RoundTrip{"NewFile", nullptr, [](TWebSettings& s) { s = sample(); }, {"[web]", "[users]", "enabled=true"}},
        RoundTrip{"OffWithoutUsers", nullptr, [](TWebSettings& s) { s.Port = 0; }, {"enabled=false", "port=0"}},
        RoundTrip{"ValuesQSettingsReadsSpecially",
                  nullptr,
                  [](TWebSettings& s) {
                      // These values carry characters that QSettings' INI parsing treats
                      // specially: list commas, semicolons, quotes, backslashes, '#', '=', a
                      // leading '@' and non-ASCII letters. Each must read back unchanged.
                      s = sample();
                      s.Address = QStringLiteral("::1");
                      s.TlsCertificate = QStringLiteral("/srv/a, b;c \"d\" \\e #f =g/Zertifikat für Ö.pem");
                      s.TlsKey = QStringLiteral("@key.pem");
                  },
                  {}},
        RoundTrip{"KnownKeysKeepTheirPlacesAndTheRestStays",
                  "; written by hand\n"
                  "[web]\n"
                  "# the office's address\n"
                  "address = 10.0.0.1\n"
                  "language=de\n"
                  "enabled=true\n"
                  "\n"
                  "[users]\n"
                  "anna=pbkdf2-sha256$200000$q+/w8Zx1c2FsdA==$Ab/c+d=\n"
                  "; ben leaves in May\n"
                  "ben=pbkdf2-sha256$200000$eA==$eQ==\n"
                  "\n"
                  "[other]\n"
                  "colour=\"blue, green\"\n",
                  [](TWebSettings& s) {
                      // The address and port lines are rewritten in their places. The first user
                      // gets a new hash, the second is dropped and a new one is added. Comments,
                      // the unknown key and the [other] section must stay, including the comment
                      // about the dropped user.
                      s.Address = QStringLiteral("0.0.0.0");
                      s.Port = 8471;
                      s.Users = {{QStringLiteral("anna"), kHashC}, {QStringLiteral("carl"), kHashB}};
                  },
                  {"; written by hand", "# the office's address", "language=de", "; ben leaves in May", "[other]",
                   "colour=\"blue, green\"", "address=0.0.0.0", "port=8471"}},
        RoundTrip{"AllUsersRemovedAndSwitchedOff",
                  "[users]\nanna=pbkdf2-sha256$200000$eA==$eQ==\n[web]\nenabled=true\ntls_key=/k\nextra=1\n",
                  [](TWebSettings& s) {
                      // With every user removed, the [users] header and the unknown key "extra"
                      // remain. A cleared TLS key is written as the empty "tls_key=" rather than
                      // removed.
                      s.Users.clear();
                      s.Enabled = false;
                      s.TlsKey.clear();
                  },
                  {"[users]", "extra=1", "tls_key="}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Users keep their lines' order; a new one comes after them.
TEST(WebSettingsWriteUsers, KeepTheirOrderAndANewOneComesLast) {
    QTemporaryDir dir;
    const QString file = WebSettingsFileName(dir.path() + QLatin1Char('/'));
    // The two users are written in reverse alphabetical order, so the checks show the writer keeps
    // the file's order rather than sorting.
    writeAll(file, "[users]\nzoe=" + kHashA + "\nanna=" + kHashB + "\n",
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TWebSettings s = ReadWebSettings(file);
    s.Users.append({QStringLiteral("carl"), kHashC});
    QString error;
    ASSERT_TRUE(WriteWebSettings(file, s, &error)) << error.toStdString();
    const QByteArray text = readAll(file);
    EXPECT_LT(text.indexOf("zoe="), text.indexOf("anna="));
    EXPECT_LT(text.indexOf("anna="), text.indexOf("carl="));
}

// Runs Body on a thread of its own that lacks the capabilities with which root writes where the
// permissions say no (the tests run as root in CI; another user has none to lose). A thread's
// capabilities are its own: the raw system call changes only the calling thread.
void withoutOverride(const std::function<void()>& Body) {
    std::thread t([&Body] {
        // Version 3 capability data spans two 32-bit words, hence data[2]. The three bits cleared
        // all lie below 32, so only data[0] changes, and only the effective set. If capget fails,
        // Body runs with the thread's capabilities as they were.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
            ::syscall(SYS_capset, &header, data);
        }
        Body();
    });
    t.join();
}

struct Refused {
    const char* name;
    // Makes the situation in Folder (web.ini is there already) and changes the settings.
    std::function<void(const QString& Folder, TWebSettings&)> make;
    bool withoutOverride;  // written from a thread that lacks root's override
    const char* reason;    // a word of the error
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class WebSettingsWriteRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(WebSettingsWriteRefused, SaysWhyAndLeavesTheOldFile) {
    const Refused& c = GetParam();
    QTemporaryDir dir;
    // A subfolder, so its permissions can be taken away without touching the temporary directory
    // that must later be removed.
    const QString folder = dir.path() + QStringLiteral("/data");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = WebSettingsFileName(folder + QLatin1Char('/'));
    const QByteArray before = "[web]\nenabled=true\n[users]\nanna=" + kHashA + "\n";
    // Mode 0640 before the write; the check below expects it unchanged, so a refused write must
    // not touch the old file.
    writeAll(file, before, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    TWebSettings s = ReadWebSettings(file);
    s.Address = QStringLiteral("0.0.0.0");
    c.make(folder, s);
    bool written = true;
    QString error;
    if (c.withoutOverride) {
        withoutOverride([&] {
            // Else the test would prove nothing.
            QFile probe(folder + QStringLiteral("/probe"));
            // A failure here leaves only the lambda and skips the write. written then stays true,
            // so EXPECT_FALSE(written) fails as well.
            ASSERT_FALSE(probe.open(QIODevice::WriteOnly)) << "the folder is writable to this thread";
            written = WriteWebSettings(file, s, &error);
        });
    } else {
        written = WriteWebSettings(file, s, &error);
    }
    // Gives the folder back its owner rights so the checks below can read it and QTemporaryDir can
    // delete it.
    QFile(folder).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_FALSE(written);
    // The error must name the file and hold the case's reason word, such as "Permission denied"
    // from the system.
    EXPECT_TRUE(error.contains(file)) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
    EXPECT_EQ(readAll(file), before);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(othersIn(folder).isEmpty()) << othersIn(folder).join(u' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSettingsWriteRefused,
                         ::testing::Values(Refused{"FolderNotWritable",
                                                   [](const QString& Folder, TWebSettings&) {
                                                       // Leaves the folder readable and enterable but not
                                                       // writable, so the old file can still be read but
                                                       // nothing can be created beside it.
                                                       QFile(Folder).setPermissions(QFileDevice::ReadOwner |
                                                                                    QFileDevice::ExeOwner);
                                                   },
                                                   true, "Permission denied"},
                                           Refused{"BadUserName",
                                                   [](const QString&, TWebSettings& s) {
                                                       // A user name containing a space is refused, and the
                                                       // error must quote it.
                                                       s.Users.append({QStringLiteral("carl smith"), kHashB});
                                                   },
                                                   false, "carl smith"},
                                           Refused{"LineBreakInAValue",
                                                   [](const QString&, TWebSettings& s) {
                                                       // A value with line breaks would put extra lines,
                                                       // even a new section, into the file, so the writer
                                                       // refuses it with an error naming the line break.
                                                       s.TlsKey = QStringLiteral("/k\n[users]\nmallory=x");
                                                   },
                                                   false, "line break"}),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// When the new file cannot take the old one's place, the temporary file goes too.
TEST(WebSettingsWriteRename, AFailedRenameLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString file = WebSettingsFileName(dir.path() + QLatin1Char('/'));
    // A non-empty folder stands at the file's path, so putting the new file in its place fails.
    // Afterwards the folder and its content must still exist.
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));  // a folder where the file should be
    QString error;
    EXPECT_FALSE(WriteWebSettings(file, sample(), &error));
    EXPECT_TRUE(error.contains(file)) << error.toStdString();
    EXPECT_TRUE(othersIn(dir.path()).isEmpty()) << othersIn(dir.path()).join(u' ').toStdString();
    EXPECT_TRUE(QFileInfo::exists(file + QStringLiteral("/inside")));
}

TEST(WebAddress, LoopbackAndNumeric) {
    struct Case {
        const char* address;
        bool numeric, loopback;
    };
    for (const Case& c : {Case{"127.0.0.1", true, true}, Case{"127.5.6.7", true, true}, Case{"::1", true, true},
                          Case{"::ffff:127.0.0.1", true, true}, Case{"0.0.0.0", true, false}, Case{"::", true, false},
                          Case{"192.0.2.1", true, false}, Case{"localhost", false, false}, Case{"", false, false},
                          Case{"127.0.0.1 ", false, false}}) {
        EXPECT_EQ(IsNumericAddress(QString::fromLatin1(c.address)), c.numeric) << c.address;
        EXPECT_EQ(IsLoopbackAddress(QString::fromLatin1(c.address)), c.loopback) << c.address;
    }
    TWebSettings s;
    EXPECT_EQ(WebSettingsUrl(s), QStringLiteral("http://127.0.0.1:8470/"));
    s.Address = QStringLiteral("::1");
    s.Port = 0;
    s.TlsCertificate = QStringLiteral("/c");
    // The second argument takes the port's place, and an IPv6 address is put in brackets. A
    // certificate alone still gives http.
    EXPECT_EQ(WebSettingsUrl(s, QStringLiteral("*")), QStringLiteral("http://[::1]:*/"));  // HTTPS needs both
    s.TlsKey = QStringLiteral("/k");
    EXPECT_EQ(WebSettingsUrl(s, QStringLiteral("*")), QStringLiteral("https://[::1]:*/"));
}

}  // namespace
