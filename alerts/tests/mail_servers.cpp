/*
 * Starts and queries the mail test servers. For each server a Python script runs in its own
 * temporary directory on a kernel-chosen loopback port, and it signals readiness by creating a
 * "ready" file there. The tests then read stored messages, request logs and parse results from
 * that directory. Certificates come from openssl, and parsed mails come as JSON from the same
 * script's parse mode.
 */
#include "mail_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "testsupport/qv_wait.h"

namespace qv::alerts::testing {

namespace {

const std::string kScript = std::string(QV_SOURCE_DIR) + "/alerts/tests/mail_servers.py";

// A TCP socket bound to 127.0.0.1 on a port the kernel chose.
qv::UniqueFd bindLoopback(int* port) {
    qv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On socket failure the empty descriptor is returned and the port is left unchanged.
    if (!fd) return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

bool mailServersAvailable() {
    // Checked once per process; both openssl and an importable aiosmtpd are needed.
    static const bool available =
        qv::testing::onPath("openssl") && qv::testing::run({kPython, "-c", "import aiosmtpd.controller"}) == 0;
    return available;
}

int freePort() {
    int port = 0;
    // The bound socket is closed again at once, leaving the port unbound for the caller to use.
    bindLoopback(&port);
    return port;
}

std::string readFile(const fs::path& path) {
    // Returns an empty string when the file cannot be opened.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TestCertificate::make() {
    dir_ = qv::testing::makeTempDir("mailcert");
    if (dir_.empty()) return false;
    const std::string log = (dir_ / "openssl.log").string();
    return qv::testing::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                             "-nodes", "-keyout", key().string(), "-out", cert().string(), "-days", "2", "-subj",
                             "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                            log) == 0;
}

TestCertificate::~TestCertificate() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool ScriptServer::startScript(const std::string& mode, const std::vector<std::string>& args) {
    dir_ = qv::testing::makeTempDir("mail" + mode);
    if (dir_.empty()) return false;
    port_ = freePort();
    std::vector<std::string> argv = {kPython, kScript, mode, std::to_string(port_), dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.start(argv, (dir_ / "server.log").string())) return false;
    // Waits up to 15 s for the ready file, stopping early if the child exits; the server counts as
    // started only if it is still alive.
    const bool ready =
        qv::testing::waitUntil([&] { return fs::exists(dir_ / "ready") || !child_.alive(); }, std::chrono::seconds(15));
    return ready && child_.alive();
}

ScriptServer::~ScriptServer() {
    child_.stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool SmtpServer::start(const std::string& user, const std::string& password, const TestCertificate* cert) {
    std::vector<std::string> args = {user, password};
    if (cert) {
        args.push_back(cert->cert().string());
        args.push_back(cert->key().string());
    }
    return startScript("smtp", args);
}

std::vector<fs::path> SmtpServer::messages() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("msg", 0) == 0 && entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // msgNNN: the order of arrival
    return files;
}

std::vector<std::string> HttpsService::lines(const char* file) const {
    std::vector<std::string> result;
    std::istringstream in(readFile(dir() / file));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

bool SilentServer::start() {
    fd_ = bindLoopback(&port_);
    // Listening with a backlog lets connections complete in the kernel, but nothing ever reads or
    // answers them.
    return fd_ && ::listen(fd_.get(), 8) == 0;
}

QStringList ParsedMail::header(const QString& name) const {
    QStringList values;
    for (const QJsonValue& h : json.value(QStringLiteral("headers")).toArray()) {
        const QJsonArray pair = h.toArray();
        // Header names compare without case, and every value of a repeated header is kept in
        // order.
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0) values << pair.at(1).toString();
    }
    return values;
}

ParsedMail parseMail(const fs::path& file) {
    ParsedMail mail;
    const fs::path out = fs::path(file).replace_extension(".json");
    // The parser's output is written to a .json file beside the message and, on failure, quoted in
    // the error.
    if (qv::testing::run({kPython, kScript, "parse", file.string()}, out.string()) != 0) {
        mail.error = "the parser failed: " + readFile(out);
        return mail;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(out)), &error);
    // ok means the output was a JSON object; error holds the parse error text either way.
    mail.ok = doc.isObject();
    mail.error = error.errorString().toStdString();
    mail.json = doc.object();
    return mail;
}

}  // namespace qv::alerts::testing
