// The notification mail against real servers on this machine: aiosmtpd with STARTTLS and AUTH
// LOGIN or in plain text, an HTTPS server for the web mail service, a socket that never answers.
// Messages are read back with Python's email package, so the headers are checked by a parser of
// their own rather than by the code that wrote them.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <chrono>
#include <functional>

#include "alerts/notifier.h"
#include "mail_servers.h"
#include "nq_email.h"
#include "settings/qv_settings.h"

// Lets gtest print QString values as quoted UTF-8 text in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qv::alerts {
namespace {

using namespace qv::alerts::testing;

// Reads a literal as UTF-8, so the non-ASCII test strings keep their characters.
QString S(const char* utf8) { return QString::fromUtf8(utf8); }

// Builds the mail part of the system settings; an empty service address or CA file leaves that
// field empty, which tests use to reach the unset-address and untrusted-certificate paths.
MailSystemSettings systemSettings(const std::string& serviceUrl, const std::string& caFile,
                                  const std::string& iniPath = {}) {
    MailSystemSettings s;
    s.ServiceUrl = serviceUrl;
    s.CAFile = caFile;
    s.IniPath = iniPath;
    return s;
}

// The one notifier MakeNotifiers builds for Ini and System, sending on the calling thread: the
// message of its failure, empty when the far end took the mail.
QString sendThroughSettings(const TLoggerIni& Ini, const TSystemSettings& System);

// The message of the EMailError the call throws; empty when it returns normally.
QString mailError(const std::function<void()>& call) {
    try {
        call();
    } catch (const EMailError& e) {
        // Only EMailError is caught, so any other exception leaves the test. An error with no text
        // becomes a marker, so it can never be mistaken for success, which is the empty string.
        return e.Message().isEmpty() ? S("(empty message)") : e.Message();
    }
    return {};
}

// A SendMailSmtp call with working defaults; a test changes what it is about.
struct SmtpCall {
    QString Subject = S("Silence on air");
    QString ToList = S("first@test.invalid");
    QString Body = S("Silence detected at 12:00");
    bool UseTLS = true;
    int Port = 0;
    // User name and password are the login the SMTP fixture's server is started with, so sends
    // succeed unless a test changes them.
    QString Password = S("secret");
    QString Username = S("logger");
    QString Server = S("127.0.0.1");
    QString FromName = S("Studio");
    QString FromEmail = S("station@test.invalid");
    // An empty System relies on the system certificate store alone; the SMTP fixture sets its CA
    // file to the test certificate.
    MailSystemSettings System;
    MailOptions Options;

    QString send() const {
        return mailError([this] {
            SendMailSmtp(Subject, ToList, Body, UseTLS, Port, Password, Username, Server, FromName, FromEmail, System,
                         Options);
        });
    }
};

QString sendThroughSettings(const TLoggerIni& Ini, const TSystemSettings& System) {
    const TNotifierList list = MakeNotifiers(Ini, System);
    // A count other than one comes back as text such as "2 notifiers", so a comparison with the
    // empty string fails with a readable reason.
    if (list.size() != 1) return S("%1 notifiers").arg(list.size());
    const auto* mail = dynamic_cast<const TSendingNotifier*>(list[0].get());
    if (!mail) return S("not a sending notifier");
    // A setup problem is returned before any send is tried; Send is then called directly, so
    // delivery happens on the test's own thread.
    if (const QString problem = mail->SetupProblem(); !problem.isEmpty()) return problem;
    return mailError([mail] { mail->Send({ntTest, QDateTime::currentDateTime(), S("Test")}); });
}

// ---- parts -------------------------------------------------------------------------------------

TEST(MailParts, SmtpPortMovesOnlyTheTlsPortsOf25And465) {
    struct Case {
        int port;
        bool tls;
        int expected;
    };
    // Only TLS on 25 or 465 moves to 587; every other port, and every port without TLS, is kept as
    // given.
    const Case cases[] = {{25, true, 587}, {465, true, 587},  {587, true, 587},  {2525, true, 2525},
                          {25, false, 25}, {465, false, 465}, {587, false, 587}, {2525, false, 2525}};
    for (const Case& c : cases) EXPECT_EQ(SmtpPort(c.port, c.tls), c.expected) << c.port << " tls " << c.tls;
}

TEST(MailParts, ServiceUrlEncodeKeepsOnlyItsSafeSet) {
    const std::pair<const char*, const char*> cases[] = {
        {"Silence at 1 & 2", "Silence+at+1+%26+2"},
        {"é", "%C3%A9"},
        {"k€y", "k%E2%82%ACy"},
        {"AZaz09@!$'()*-._", "AZaz09@!$'()*-._"},
        {"a,b;c/d?e=f+g#h%i~j", "a%2Cb%3Bc%2Fd%3Fe%3Df%2Bg%23h%25i%7Ej"},
        {"line\r\nnext\ttab", "line%0D%0Anext%09tab"},
        {"", ""},
    };
    // A space becomes '+', and UTF-8 bytes of characters outside the kept set become uppercase
    // %XX; the empty string stays empty.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ServiceUrlEncode(S(text)), QByteArray(expected)) << text;
    // A NUL character is encoded like any other byte rather than ending the string.
    EXPECT_EQ(ServiceUrlEncode(QString(QChar(0)) + S("a")), QByteArray("%00a"));
}

TEST(MailParts, SplitAddressesAtCommasTrimmedWithoutEmptyParts) {
    const std::pair<const char*, QStringList> cases[] = {
        {"a@b.c, d@e.f,,", {S("a@b.c"), S("d@e.f")}}, {"  a@b.c  ", {S("a@b.c")}}, {" , ,", {}}, {"", {}},
        {"a@b.c;d@e.f", {S("a@b.c;d@e.f")}},  // only commas separate
    };
    // Splitting is at commas only, each part trimmed and empty parts dropped, so a list of blanks
    // and commas yields no addresses.
    for (const auto& [list, expected] : cases) EXPECT_EQ(SplitAddresses(S(list)), expected) << list;
}

TEST(MailParts, RefusedBeforeAnyConnection) {
    // Nothing listens on the port: each of these must fail before trying to connect.
    SmtpCall base;
    // The port was bound and released again, so nothing listens there, and an attempt to connect
    // would end in a different error from the one expected.
    base.Port = freePort();
    struct Case {
        const char* what;
        std::function<void(SmtpCall&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"empty user name", [](SmtpCall& c) { c.Username.clear(); }, "E-mail authentication error."},
        {"no address", [](SmtpCall& c) { c.ToList = S(" , ,, "); }, "No e-mail address to send to."},
    };
    for (const Case& c : cases) {
        // Each case starts from a copy of base, so one case's change does not carry into the next.
        SmtpCall call = base;
        c.change(call);
        EXPECT_EQ(call.send(), S(c.error)) << c.what;
    }
}

// ---- SMTP --------------------------------------------------------------------------------------

class SmtpMail : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped, not failed, when openssl or aiosmtpd is missing; the certificate file becomes
        // the CA file of every call.
        QV_REQUIRE_OR_SKIP(mailServersAvailable(), kMailServersMissing);
        ASSERT_TRUE(cert_.make());
        call_.System = systemSettings({}, cert_.cert().string());
    }

    // A server with STARTTLS and a required login (tls) or a plain-text one.
    void startServer(bool tls = true) {
        // On failure the server's log is printed; a null certificate starts the plain-text server.
        ASSERT_TRUE(server_.start("logger", "secret", tls ? &cert_ : nullptr))
            << readFile(server_.dir() / "server.log");
        call_.Port = server_.port();
    }
    static int count(const std::string& commands, const std::string& verb) {
        int n = 0;
        // Counts only occurrences at the start of a line, so the verb appearing inside another
        // line is not counted.
        for (size_t at = commands.find(verb); at != std::string::npos; at = commands.find(verb, at + 1))
            if (at == 0 || commands[at - 1] == '\n') ++n;
        return n;
    }

    TestCertificate cert_;
    SmtpServer server_;
    SmtpCall call_;
};

TEST_F(SmtpMail, EveryAddressGetsItsOwnMessageInOrderOnOneConnection) {
    startServer();
    // The trailing commas give empty parts that must be dropped, leaving exactly two recipients.
    call_.ToList = S("first@test.invalid, second@test.invalid,,");
    call_.FromName = S("Studio Zwölf");
    call_.Subject = S("Stille auf Sendung – Übertragung prüfen");
    call_.Body = S("Silence detected at 12:00 on Studio Zwölf");
    ASSERT_EQ(call_.send(), QString());

    const auto files = server_.messages();
    ASSERT_EQ(files.size(), 2u);
    const char* recipients[] = {"first@test.invalid", "second@test.invalid"};
    QStringList messageIds;
    // messages() returns the files in arrival order, so index i must match the i-th address.
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(recipients[i]);
        const std::string raw = readFile(files[i]);
        EXPECT_NE(raw.find(std::string("X-Test-To: ") + recipients[i] + "\n"), std::string::npos) << raw;
        EXPECT_NE(raw.find("X-Test-TLS: True\n"), std::string::npos);
        EXPECT_NE(raw.find("X-Test-Auth: logger\n"), std::string::npos);
        EXPECT_NE(raw.find("X-Test-From: station@test.invalid\n"), std::string::npos);
        // The message itself (after the server's X-Test lines) has CRLF line ends only.
        const std::string message = raw.substr(raw.find("\nFrom: ") + 1);
        for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1))
            ASSERT_TRUE(at > 0 && message[at - 1] == '\r') << "bare LF at " << at << " in\n" << message;

        const ParsedMail mail = parseMail(files[i]);
        ASSERT_TRUE(mail.ok) << mail.error;
        EXPECT_EQ(mail.json.value(S("defects")).toArray().size(), 0) << raw;
        EXPECT_EQ(mail.json.value(S("fromName")).toString(), call_.FromName);
        EXPECT_EQ(mail.json.value(S("fromAddress")).toString(), S("station@test.invalid"));
        EXPECT_EQ(mail.header(S("To")), QStringList{S(recipients[i])});
        EXPECT_EQ(mail.header(S("Subject")), QStringList{call_.Subject});
        // The body comes back with a final CRLF added to the text that was sent.
        EXPECT_EQ(mail.body(), call_.Body + S("\r\n"));
        EXPECT_EQ(mail.header(S("MIME-Version")), QStringList{S("1.0")});
        EXPECT_EQ(mail.json.value(S("contentType")).toString(), S("text/plain"));
        EXPECT_EQ(mail.json.value(S("charset")).toString(), S("utf-8"));
        ASSERT_EQ(mail.header(S("Date")).size(), 1);
        EXPECT_TRUE(QRegularExpression(S(R"(^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$)"))
                        .match(mail.header(S("Date")).front())
                        .hasMatch())
            << mail.header(S("Date")).front().toStdString();
        ASSERT_EQ(mail.header(S("Message-ID")).size(), 1);
        const QString id = mail.header(S("Message-ID")).front();
        // The ID must be 36 hex digits and dashes followed by @test.invalid, the domain of the
        // sender address here.
        EXPECT_TRUE(QRegularExpression(S("^<[0-9a-f-]{36}@test\\.invalid>$")).match(id).hasMatch()) << id.toStdString();
        messageIds << id;
    }
    // Distinct IDs show that each recipient got a message of its own rather than a copy.
    EXPECT_NE(messageIds[0], messageIds[1]);
    // One connection: one login, and EHLO only before and after STARTTLS.
    const std::string commands = server_.commands();
    EXPECT_EQ(count(commands, "AUTH"), 1) << commands;
    EXPECT_EQ(count(commands, "STARTTLS"), 1) << commands;
    // The two EHLOs are the greeting before STARTTLS and the one after it; the two MAILs are one
    // per recipient over the same session.
    EXPECT_EQ(count(commands, "EHLO"), 2) << commands;
    EXPECT_EQ(count(commands, "MAIL"), 2) << commands;
}

TEST_F(SmtpMail, HeadersAndBodiesReadBackAsWritten) {
    startServer();
    struct Case {
        const char* fromName;
        const char* subject;
        const char* body;
        const char* received = nullptr;  // the body as it arrives, when not body + CRLF
    };
    // The cases cover quotes and a backslash in the name, non-ASCII text, long encoded text, and
    // text that already looks like an encoded word and must come back literally. They also cover a
    // body starting with a dot, mixed line ends that arrive as CRLF, and control characters.
    const Case cases[] = {
        {"Radio \"One\" \\ Two", "Plain ASCII subject", "An ASCII body"},
        {"Jürgen Ørsted", "Ünïcödé", "é"},
        // Longer than one encoded word, with multi-byte characters at the word boundaries.
        {"€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€",
         "Ausfall: Stille seit 5 Minuten auf Kanal äöü – bitte prüfen, €€€€€€€€€€€€€€€€€€€€ 😀😀😀",
         "Ein langer Text mit Umlauten äöü, der in mehreren Base64-Zeilen landet, weil er deutlich länger "
         "als sechsundsiebzig Zeichen ist – €€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€"},
        {"=?UTF-8?B?QQ==?=", "=?UTF-8?B?QQ==?= looks encoded", ".a line that starts with a dot"},
        {"", "", "Two\nlines\rof\r\ntext", "Two\r\nlines\r\nof\r\ntext\r\n"},
        {"Ctrl\x01Name", "Tab\tand\x7f delete", "Tab\tin an ASCII body"},
    };
    for (const Case& c : cases) {
        call_.FromName = S(c.fromName);
        call_.Subject = S(c.subject);
        call_.Body = S(c.body);
        // All messages are sent first, one call each, and then read back in arrival order against
        // the same case index.
        ASSERT_EQ(call_.send(), QString()) << c.subject;
    }
    const auto files = server_.messages();
    ASSERT_EQ(files.size(), std::size(cases));
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].subject);
        const std::string raw = readFile(files[i]);
        // Every CRLF-ended line of the raw message must be at most 998 characters long.
        for (std::string::size_type at = 0, end; (end = raw.find("\r\n", at)) != std::string::npos; at = end + 2)
            EXPECT_LE(end - at, 998u) << "line too long";
        const ParsedMail mail = parseMail(files[i]);
        ASSERT_TRUE(mail.ok) << mail.error;
        // Python's address parser keeps a blank between the encoded words of a long name (RFC 2047
        // drops it), so names are compared without blanks; the Subject parser gets it right.
        EXPECT_EQ(mail.json.value(S("fromName")).toString().remove(QLatin1Char(' ')),
                  S(cases[i].fromName).remove(QLatin1Char(' ')))
            << raw;
        EXPECT_EQ(mail.header(S("Subject")), QStringList{S(cases[i].subject)}) << raw;
        const QString received = cases[i].received ? S(cases[i].received) : S(cases[i].body) + S("\r\n");
        EXPECT_EQ(mail.body(), received) << raw;
    }
}

TEST_F(SmtpMail, LineBreaksInSubjectAndNameStartNoHeader) {
    startServer();
    // A CR LF or bare LF in the subject or name must not start a new header; the read-back shows
    // each CR and each LF turned into a blank.
    call_.Subject = S("Hi\r\nBcc: evil@x");
    call_.FromName = S("Studio\nBcc: evil2@x");
    ASSERT_EQ(call_.send(), QString());
    const auto files = server_.messages();
    ASSERT_EQ(files.size(), 1u);
    const ParsedMail mail = parseMail(files[0]);
    ASSERT_TRUE(mail.ok) << mail.error;
    EXPECT_EQ(mail.header(S("Bcc")), QStringList());
    EXPECT_EQ(mail.header(S("Subject")), QStringList{S("Hi  Bcc: evil@x")});
    EXPECT_EQ(mail.json.value(S("fromName")).toString(), S("Studio Bcc: evil2@x"));
    // The envelope recipient is still only the default address.
    EXPECT_NE(readFile(files[0]).find("X-Test-To: first@test.invalid\n"), std::string::npos);
}

TEST_F(SmtpMail, AnAddressThatCouldInjectIsRefusedBeforeSending) {
    startServer();
    struct Case {
        const char* to;
        const char* from;
        const char* named;  // what the error must show of the address
    };
    // Each case puts a line break, angle bracket, blank or control character into an address. The
    // error must name the offending address, cut at the line break or control character, and must
    // itself hold no line break.
    const Case cases[] = {
        {"good@test.invalid, a@b\r\nRCPT TO:<evil@x>", "station@test.invalid", "a@b"},
        {"good@test.invalid, a@b>evil@x", "station@test.invalid", "a@b>evil@x"},
        {"<a@b>", "station@test.invalid", "<a@b>"},
        {"a b@c", "station@test.invalid", "a b@c"},
        {"a@b\x01", "station@test.invalid", "a@b"},
        {"good@test.invalid", "station@test.invalid\r\nRCPT TO:<evil@x>", "station@test.invalid"},
        {"good@test.invalid", "st ation@test.invalid", "st ation@test.invalid"},
    };
    for (const Case& c : cases) {
        call_.ToList = S(c.to);
        call_.FromEmail = S(c.from);
        const QString error = call_.send();
        EXPECT_TRUE(error.contains(S(c.named))) << c.to << " / " << c.from << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << error.toStdString();
    }
    // Refusal happens before connecting: the server saw no command and stored nothing, even for
    // the good addresses listed first.
    EXPECT_TRUE(server_.messages().empty());
    EXPECT_EQ(server_.commands(), std::string()) << "the server was contacted";
}

TEST_F(SmtpMail, RefusedLoginIsAnAuthenticationError) {
    startServer();
    call_.Password = S("wrong");
    // A rejected password gives the same fixed text as an empty user name.
    EXPECT_EQ(call_.send(), S("E-mail authentication error."));
    EXPECT_TRUE(server_.messages().empty());
}

TEST_F(SmtpMail, TlsWithoutStarttlsSendsNeitherPasswordNorMail) {
    startServer(false);
    const QString error = call_.send();
    // The error names the missing STARTTLS and the host:port that lacked it.
    EXPECT_TRUE(error.contains(S("offered no STARTTLS"))) << error.toStdString();
    EXPECT_TRUE(error.contains(S("127.0.0.1:%1").arg(server_.port()))) << error.toStdString();
    const std::string commands = server_.commands();
    EXPECT_EQ(count(commands, "EHLO"), 1) << commands;  // the server offered AUTH LOGIN in plain text
    // No AUTH and no MAIL: with TLS asked for, the password and message are held back once
    // STARTTLS is absent, rather than sent in plain text.
    EXPECT_EQ(count(commands, "AUTH"), 0) << commands;
    EXPECT_EQ(count(commands, "MAIL"), 0) << commands;
    EXPECT_TRUE(server_.messages().empty());
}

TEST_F(SmtpMail, UntrustedCertificateSendsNothing) {
    startServer();
    call_.System = {};  // the system store does not know the test certificate
    const QString error = call_.send();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(error.contains(S("certificate"), Qt::CaseInsensitive)) << error.toStdString();
    // The certificate is refused before login, so no AUTH reaches the server.
    EXPECT_EQ(count(server_.commands(), "AUTH"), 0) << server_.commands();
    EXPECT_TRUE(server_.messages().empty());
}

// The program's way to the server: the CA file of the system settings reaches the transport through
// the notifier built from the settings (the certificate is trusted only through that file).
TEST_F(SmtpMail, TheSettingsNotifierTrustsTheSystemCAFile) {
    startServer();
    TLoggerIni ini;
    // These fields are what MakeNotifiers needs to build exactly one SMTP notifier; the CA file
    // comes only from the system settings.
    ini.UseNotifications = true;
    ini.EmailService = esSMTP;
    ini.SMTPServer = S("127.0.0.1");
    ini.SMTPPort = server_.port();
    ini.SMTPUsername = S("logger");
    ini.SMTPPassword = S("secret");
    ini.SMTPTLS = true;
    ini.EmailFrom = S("station@test.invalid");
    ini.EmailTo = S("desk@test.invalid");
    TSystemSettings system;
    system.MailCAFile = cert_.cert().string();
    EXPECT_EQ(sendThroughSettings(ini, system), QString());
    const auto files = server_.messages();
    ASSERT_EQ(files.size(), 1u);
    const std::string raw = readFile(files[0]);
    EXPECT_NE(raw.find("X-Test-TLS: True\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("X-Test-To: desk@test.invalid\n"), std::string::npos) << raw;
}

TEST_F(SmtpMail, SilentServerTimesOut) {
    SilentServer silent;
    ASSERT_TRUE(silent.start());
    call_.Port = silent.port();
    // A 1 s response limit against a socket that accepts connections but never answers.
    call_.Options.ResponseTimeoutMs = 1000;
    const auto started = std::chrono::steady_clock::now();
    const QString error = call_.send();
    const auto waited = std::chrono::steady_clock::now() - started;
    // The error names the recipient that was being sent to.
    EXPECT_TRUE(error.contains(S("Sending to first@test.invalid"))) << error.toStdString();
    // Well below the 25 s default: the 1 s response time-out was the one applied.
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(SmtpMail, RefusedConnectionIsAnError) {
    call_.Port = freePort();
    const QString error = call_.send();
    EXPECT_TRUE(error.contains(S("Sending to first@test.invalid"))) << error.toStdString();
}

// The port rule seen from the connection: CONNECT_TO only matches the port the call chose.
struct PortCase {
    const char* name;
    int port;
    bool tls;
    int expectedPort;
};

// Names each parameter in the test output by its case name.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class SmtpPortChoice : public SmtpMail, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SmtpPortChoice, ConnectsToTheChosenPort) {
    const PortCase& c = GetParam();
    startServer(c.tls);
    call_.Port = c.port;
    call_.UseTLS = c.tls;
    call_.Options.ConnectTo = {"127.0.0.1:" + std::to_string(c.expectedPort) +
                               ":127.0.0.1:" + std::to_string(server_.port())};
    ASSERT_EQ(call_.send(), QString());
    const auto files = server_.messages();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(files[0]).find(c.tls ? "X-Test-TLS: True" : "X-Test-TLS: False"), std::string::npos);
}

// The parameters cover TLS on 465 and 25 moving to 587, TLS on 2525 staying put, and plain 465
// staying put.
INSTANTIATE_TEST_SUITE_P(Ports, SmtpPortChoice,
                         ::testing::Values(PortCase{"Tls465", 465, true, 587}, PortCase{"Tls25", 25, true, 587},
                                           PortCase{"Tls2525", 2525, true, 2525},
                                           PortCase{"Plain465", 465, false, 465}),
                         [](const ::testing::TestParamInfo<PortCase>& p) { return std::string(p.param.name); });

// ---- web mail service --------------------------------------------------------------------------

class ServiceMail : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_OR_SKIP(mailServersAvailable(), kMailServersMissing);
        ASSERT_TRUE(cert_.make());
        ASSERT_TRUE(service_.start(cert_)) << readFile(service_.dir() / "server.log");
        // The service address ends in /base/, so requests must keep this path prefix.
        system_ =
            systemSettings("https://127.0.0.1:" + std::to_string(service_.port()) + "/base/", cert_.cert().string());
    }

    // Every send uses the same subject, recipients, body and name; only the key varies, and the
    // tests choose the service's behaviour through it.
    QString send(const char* key) const {
        return mailError([this, key] {
            SendMailService(S("Quorvel - Silence"), S("a@b.c,d@e.f"), S("Silence detected at 1 & 2"), S(key),
                            S("Quorvel"), system_);
        });
    }

    TestCertificate cert_;
    HttpsService service_;
    MailSystemSettings system_;
};

TEST_F(ServiceMail, SendsTheQueryInTheServiceEncoding) {
    ASSERT_EQ(send("k€y"), QString());
    // A space becomes +, & becomes %26, the comma between addresses becomes %2C and the euro sign
    // becomes its UTF-8 bytes; @ and - are kept.
    const std::vector<std::string> expected = {
        "GET /base/emailservice?key=k%E2%82%ACy&to=a@b.c%2Cd@e.f&subject=Quorvel+-+Silence"
        "&body=Silence+detected+at+1+%26+2&fromname=Quorvel HTTP/1.1"};
    EXPECT_EQ(service_.requestLines(), expected);
    EXPECT_EQ(service_.userAgents(),
              std::vector<std::string>{"Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)"});
}

TEST_F(ServiceMail, FollowsARedirect) {
    ASSERT_EQ(send("moved"), QString());
    const auto lines = service_.requestLines();
    ASSERT_EQ(lines.size(), 2u);
    // The second request goes to the redirect target, whose path gains /moved in front and keeps
    // the query.
    EXPECT_EQ(lines[1].rfind("GET /moved/base/emailservice?key=moved&to=a@b.c%2Cd@e.f&", 0), 0u) << lines[1];
}

TEST_F(ServiceMail, ALongAnswerIsReadOnlyInPart) {
    EXPECT_EQ(send("big"), QString());
    // A long reply still counts as success, after a single request.
    EXPECT_EQ(service_.requestLines().size(), 1u);
}

TEST_F(ServiceMail, RefusalCarriesTheStatusLine) {
    const QString error = send("bad");
    // A refusal puts the server's status line into the error text.
    EXPECT_TRUE(error.contains(S("HTTP/1.1 403 Forbidden"))) << error.toStdString();
}

TEST_F(ServiceMail, UntrustedCertificateIsAnError) {
    system_ = systemSettings(system_.ServiceUrl, {});
    EXPECT_FALSE(send("key").isEmpty());
    // With no CA file the test certificate is not trusted, and no request line is recorded.
    EXPECT_TRUE(service_.requestLines().empty());
}

// The program's way to the service: its address and CA file in the system settings reach the
// request through the notifier built from the settings.
TEST_F(ServiceMail, TheSettingsNotifierSendsToTheSystemServiceAddress) {
    TLoggerIni ini;
    ini.UseNotifications = true;
    ini.EmailService = esZelm;
    ini.EmailServiceKey = S("k1");
    ini.EmailTo = S("desk@test.invalid");
    TSystemSettings system;
    system.MailServiceUrl = system_.ServiceUrl;
    system.MailCAFile = system_.CAFile;
    EXPECT_EQ(sendThroughSettings(ini, system), QString());
    const auto lines = service_.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    // The key and recipient come from the logger settings, and the address comes from the system
    // settings.
    EXPECT_EQ(lines[0].rfind("GET /base/emailservice?key=k1&to=desk@test.invalid&subject=", 0), 0u) << lines[0];
}

TEST(ServiceMailSettings, WithoutAnAddressTheSettingIsNamed) {
    // With neither an address nor an ini path the message names system.ini; with a path, that path
    // is shown.
    const std::pair<const char*, const char*> cases[] = {{"", "system.ini"},
                                                         {"/etc/quorvel/system.ini", "/etc/quorvel/system.ini"}};
    for (const auto& [ini, shown] : cases) {
        const MailSystemSettings system = systemSettings({}, {}, ini);
        const QString error =
            mailError([&system] { SendMailService(S("s"), S("a@b.c"), S("b"), S("k"), S("n"), system); });
        EXPECT_EQ(
            error,
            S("The web mail service has no address: set MailServiceURL in the [System] section of %1.").arg(S(shown)));
    }
}

}  // namespace
}  // namespace qv::alerts
