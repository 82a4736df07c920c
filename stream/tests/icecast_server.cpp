#include "icecast_server.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "stream/curl_util.h"
#include "test_http_server.h"
#include "testsupport/qv_wait.h"

namespace qv::stream::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::waitUntil;

namespace {

std::string urlEncode(const std::string& s) {
    std::string out;
    char buf[4];
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

bool IcecastServer::available() {
    return qv::testing::onPath("icecast2") && qv::testing::onPath("ffmpeg") && geteuid() == 0;
}

bool IcecastServer::start(const fs::path& dir) {
    dir_ = dir;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    port_ = closedPort();
    fs::create_directories(dir_ / "log");
    if (qv::testing::run({"chown", "nobody:nogroup", (dir_ / "log").string()}) != 0) return false;
    const std::string d = dir_.string(), p = std::to_string(port_);
    std::ofstream(dir_ / "icecast.xml")
        << "<icecast><location>test</location><admin>test@localhost</admin><hostname>127.0.0.1</hostname>"
           "<limits><clients>20</clients><sources>4</sources><source-timeout>10</source-timeout>"
           "<burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>"
           "<authentication><source-password>srcpw</source-password><admin-user>admin</admin-user>"
           "<admin-password>adminpw</admin-password></authentication>"
           "<listen-socket><port>"
        << p
        << "</port><bind-address>127.0.0.1</bind-address></listen-socket>"
           "<mount type=\"normal\"><mount-name>/live.mp3</mount-name><mp3-metadata-interval>8192"
           "</mp3-metadata-interval></mount>"
           "<paths><basedir>/usr/share/icecast2</basedir><logdir>"
        << d << "/log</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin"
        << "</adminroot><pidfile>" << d << "/log/icecast.pid</pidfile></paths>"
        << "<logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel>"
           "</logging><security><chroot>0</chroot></security></icecast>";
    if (!icecast_.start(
            {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "icecast2", "-c", d + "/icecast.xml"},
            d + "/icecast.out"))
        return false;
    return waitUntil([&] { return qv::stream::httpGet(base() + "/").status > 0; }, 10s);
}

void IcecastServer::stop() {
    source_.stop();
    icecast_.stop();
}

bool IcecastServer::startSource(const std::string& mount, const std::string& signal,
                                const std::vector<std::string>& codec) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-f",
                                  "lavfi",  "-i",       signal,      "-ac",     "2"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.insert(argv.end(), {"-ice_name", "Test Radio", "-ice_description", "test",
                             "icecast://source:srcpw@127.0.0.1:" + std::to_string(port_) + mount});
    if (!source_.start(argv, (dir_ / "ffmpeg.log").string())) return false;
    qv::stream::HttpGetOptions o;
    o.limit = 100;
    return waitUntil([&] { return qv::stream::httpGet(base() + mount, o).status == 200; }, 10s);
}

bool IcecastServer::startFileSource(const std::string& mount, const fs::path& file, const std::string& contentType,
                                    size_t bytesPerSecond) {
    if (!source_.start(
            {"curl", "-sS", "-T", file.string(), "--limit-rate", std::to_string(bytesPerSecond), "-H",
             "Content-Type: " + contentType, "-H", "Ice-Name: Test Radio", "-u", "source:srcpw", base() + mount},
            (dir_ / "curl.log").string()))
        return false;
    qv::stream::HttpGetOptions o;
    o.limit = 100;
    return waitUntil([&] { return qv::stream::httpGet(base() + mount, o).status == 200; }, 10s);
}

bool IcecastServer::startMp3Source(const std::string& signal) {
    return startSource("/live.mp3", signal,
                       {"-c:a", "libmp3lame", "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3"});
}

bool IcecastServer::setTitle(const std::string& mount, const std::string& song) const {
    qv::stream::HttpGetOptions o;
    o.userAgent = "test";
    return qv::stream::httpGet("http://admin:adminpw@127.0.0.1:" + std::to_string(port_) +
                                   "/admin/metadata?mount=" + mount + "&mode=updinfo&song=" + urlEncode(song),
                               o)
               .body.find("Metadata update successful") != std::string::npos;
}

}  // namespace qv::stream::testing
