#pragma once
// Real servers for the mail tests, each on a free loopback port with a private folder, stopped
// and removed by its destructor: an SMTP server (aiosmtpd) with STARTTLS and a required login or
// in plain text, an HTTPS server for the web mail service, and a socket that accepts and never
// answers. The Python servers are in mail_servers.py beside this file. Main thread of a test.

#include <QJsonObject>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

#include "support/unique_fd.h"
#include "testsupport/qv_services.h"

namespace qv::alerts::testing {

namespace fs = std::filesystem;

// Debian's interpreter: the one that sees the python3-aiosmtpd package.
inline constexpr const char* kPython = "/usr/bin/python3";

// True when kPython can import aiosmtpd and openssl is on PATH (asked once).
bool mailServersAvailable();
inline constexpr const char* kMailServersMissing = "/usr/bin/python3 with aiosmtpd, or openssl, is not installed";

// A port on 127.0.0.1 that nothing listens on (bound and released).
int freePort();

std::string readFile(const fs::path& path);

// A self-signed certificate (its own CA) for 127.0.0.1 and localhost.
class TestCertificate {
public:
    bool make();
    ~TestCertificate();
    fs::path cert() const { return dir_ / "cert.pem"; }
    fs::path key() const { return dir_ / "key.pem"; }

private:
    fs::path dir_;
};

// One mode of mail_servers.py, started and waited for until it listens.
class ScriptServer {
public:
    ScriptServer() = default;
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    ~ScriptServer();

    int port() const { return port_; }
    const fs::path& dir() const { return dir_; }
    // Ends the server (what it saved stays until the destructor).
    void stop() { child_.stop(); }

protected:
    bool startScript(const std::string& mode, const std::vector<std::string>& args);

private:
    fs::path dir_;
    int port_ = 0;
    qv::testing::Child child_;
};

class SmtpServer : public ScriptServer {
public:
    // With a certificate: STARTTLS offered, a login (user, password) required after it. Without:
    // plain text only, AUTH LOGIN offered, a login optional.
    bool start(const std::string& user, const std::string& password, const TestCertificate* cert);
    // The saved messages in the order they came.
    std::vector<fs::path> messages() const;
    // The command lines the server received, one a line.
    std::string commands() const { return readFile(dir() / "commands.log"); }
};

class HttpsService : public ScriptServer {
public:
    bool start(const TestCertificate& cert) {
        return startScript("https", {cert.cert().string(), cert.key().string()});
    }
    std::vector<std::string> requestLines() const { return lines("requests.log"); }
    std::vector<std::string> userAgents() const { return lines("agents.log"); }

private:
    std::vector<std::string> lines(const char* file) const;
};

// Listens and never answers: connections complete in the kernel's backlog and stay silent.
class SilentServer {
public:
    bool start();
    int port() const { return port_; }

private:
    qv::UniqueFd fd_;
    int port_ = 0;
};

// A saved message as Python's email package reads it: the decoded headers and body.
struct ParsedMail {
    bool ok = false;
    std::string error;
    QJsonObject json;
    QStringList header(const QString& name) const;  // the values of every header of that name
    QString body() const { return json.value(QStringLiteral("body")).toString(); }
};
ParsedMail parseMail(const fs::path& file);

}  // namespace qv::alerts::testing
