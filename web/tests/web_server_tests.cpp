// The server over real HTTP on 127.0.0.1: routes, files and ranges, login, start-up refusals,
// limits, the level stream, exports and HTTPS.

#include <QProcess>
#include <QStandardPaths>
#include <future>

#include "testsupport/qv_require.h"
#include "testsupport/qv_wait.h"
#include "web_auth.h"
#include "web_fixture.h"

using namespace qv::web;
using namespace qv::web::testing;
using qv::UniqueFd;
using namespace std::chrono_literals;

namespace {

// One row of the route table below. The name becomes the test's name through the instantiation's
// lambda. The reply's status, Content-Type and, when body is not empty, its whole body are
// compared. The headers are extra raw request lines, such as a Host or a forwarding header.
struct RouteCase {
    std::string name;
    std::string method;
    std::string target;
    long status;
    std::string contentType;
    std::string body;  // the whole body, or "" when only status and type matter
    std::vector<std::string> headers = {};
};

// Joins the server fixture with gtest's parameter interface, so each RouteCase runs as its own
// test against its own server and source.
class WebRoutes : public WebServerTest, public ::testing::WithParamInterface<RouteCase> {};

// Every route answers as documented, errors too, and every answer carries the strict headers.
TEST_P(WebRoutes, AnswerWithStrictHeaders) {
    // Each case starts a fresh server, so source.opened below counts only the one request this
    // case sends.
    Start();
    const RouteCase& c = GetParam();
    HttpRequest request{.url = Url(c.target), .method = c.method, .headers = c.headers};
    // POST cases carry an explicit empty body, while the other methods are sent without one.
    if (c.method == "POST") request.body = "";
    const HttpReply r = http(request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("content-type"), c.contentType);
    // HEAD answers, file contents and the page are not compared byte for byte here; for those
    // cases status and type are what matter.
    if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
    }
    // Checked for every row, errors included, so no route or error path may leave out the strict
    // headers.
    expectStrictHeaders(r);
    // Only a successful /api/file request may open a recording, and exactly once. For example,
    // "file" (200) expects 1, while "file_unknown" (404), "put" (405) and every other row expect
    // 0.
    EXPECT_EQ(source.opened, c.target.starts_with("/api/file") && c.status == 200 ? 1 : 0);
}

// The type every JSON answer carries, error answers included, which is why most failing rows below
// expect it.
const std::string kJson = "application/json; charset=utf-8";

// A few rows are worth tracing. "entries" asks for 14:30 to 15:00 and gets the entry that starts
// at 14:00 with length_ms 3600000, which ends at 15:00, so an entry that began before the window
// still overlaps it. Only loopback names pass the Host check; any other host, and any forwarding
// header while no users are configured, gets 403. Static files match only by exact name, so upper
// case, a missing extension and dot segments are all 404.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRoutes,
    ::testing::Values(
        RouteCase{"status", "GET", "/api/status", 200, kJson, R"({"recording":true,"source":"test"})"},
        RouteCase{"status_head", "HEAD", "/api/status", 200, kJson, ""},
        RouteCase{"level", "GET", "/api/level", 200, kJson, R"({"left":0.5,"recording":true,"right":0.25})"},
        RouteCase{"days", "GET", "/api/days?from=2026-03-01&to=2026-03-31", 200, kJson,
                  R"(["2026-03-03","2026-03-04"])"},
        RouteCase{"days_one", "GET", "/api/days?from=2026-03-04&to=2026-03-04", 200, kJson, R"(["2026-03-04"])"},
        RouteCase{"days_reversed", "GET", "/api/days?from=2026-03-31&to=2026-03-01", 400, kJson, ""},
        RouteCase{"days_missing_to", "GET", "/api/days?from=2026-03-01", 400, kJson, ""},
        RouteCase{"entries", "GET", "/api/entries?start=2026-03-03T14:30:00&end=2026-03-03T15:00:00.000", 200, kJson,
                  R"([{"format":"mp3","id":1,"length_ms":3600000,"start":"2026-03-03T14:00:00.000"}])"},
        RouteCase{"entries_none", "GET", "/api/entries?start=2026-03-05T00:00:00&end=2026-03-06T00:00:00", 200, kJson,
                  "[]"},
        RouteCase{"entries_missing_end", "GET", "/api/entries?start=2026-03-03T14:00:00", 400, kJson, ""},
        RouteCase{"entries_end_before_start", "GET", "/api/entries?start=2026-03-03T15:00:00&end=2026-03-03T14:00:00",
                  400, kJson, ""},
        RouteCase{"entries_too_long", "GET", "/api/entries?start=2026-01-01T00:00:00&end=2026-03-03T00:00:00", 400,
                  kJson, ""},
        RouteCase{"entries_repeated_start", "GET",
                  "/api/entries?start=2026-03-03T14:00:00&start=2026-03-03T14:00:00&end=2026-03-03T15:00:00", 400,
                  kJson, ""},
        RouteCase{"file", "GET", "/api/file?id=1", 200, "audio/mpeg", ""},
        RouteCase{"file_empty", "GET", "/api/file?id=2", 200, "audio/ogg", ""},
        RouteCase{"file_unknown", "GET", "/api/file?id=7", 404, kJson, ""},
        RouteCase{"put", "PUT", "/api/status", 405, kJson, ""},
        RouteCase{"post_to_get_route", "POST", "/api/status", 405, kJson, ""},
        RouteCase{"get_login", "GET", "/api/login", 405, kJson, ""},
        RouteCase{"login_without_users", "POST", "/api/login", 404, kJson, ""},
        RouteCase{"root", "GET", "/", 200, "text/html; charset=utf-8", ""},
        RouteCase{"unknown", "GET", "/api/nothing", 404, kJson, ""},
        RouteCase{"trailing_slash", "GET", "/api/status/", 404, kJson, ""},
        RouteCase{"other_site_host", "GET", "/api/status", 403, kJson, "", {"Host: rebound.example"}},
        RouteCase{"localhost_host", "GET", "/api/status", 200, kJson, "", {"Host: localhost:8470"}},
        RouteCase{"ipv6_host", "GET", "/api/status", 200, kJson, "", {"Host: [::1]:8470"}},
        // Without users a proxy in front would open the API to wherever the proxy is.
        RouteCase{"proxied_without_users", "GET", "/api/status", 403, kJson, "", {"X-Forwarded-For: 192.0.2.1"}},
        RouteCase{"proxied_page_without_users", "GET", "/", 403, kJson, "", {"Forwarded: for=192.0.2.1"}},
        RouteCase{"real_ip_without_users", "GET", "/api/status", 403, kJson, "", {"X-Real-IP: 192.0.2.1"}},
        RouteCase{"live_nothing_recorded", "GET", "/api/live", 404, kJson, ""},
        // The pages: files of the resource tree by exact name, nothing else.
        RouteCase{"page_script", "GET", "/static/app.js", 200, "text/javascript; charset=utf-8", ""},
        RouteCase{"page_style", "HEAD", "/static/app.css", 200, "text/css; charset=utf-8", ""},
        RouteCase{"page_texts", "GET", "/static/lang-de.json", 200, kJson, ""},
        RouteCase{"page_folder", "GET", "/static/", 404, kJson, ""},
        RouteCase{"page_up", "GET", "/static/../index.html", 404, kJson, ""},
        RouteCase{"page_escaped_up", "GET", "/static/%2e%2e/index.html", 404, kJson, ""},
        RouteCase{"page_unknown", "GET", "/static/nothing.js", 404, kJson, ""},
        RouteCase{"page_upper_case", "GET", "/static/APP.js", 404, kJson, ""},
        RouteCase{"page_no_extension", "GET", "/static/app", 404, kJson, ""},
        RouteCase{"page_by_name", "GET", "/index.html", 404, kJson, ""},
        RouteCase{"page_post", "POST", "/", 405, kJson, ""}),
    [](const auto& i) { return i.param.name; });

// Requests an HTTP client would not send: the answer's status line, or no answer.
TEST_F(WebServerTest, RawRequests) {
    // These requests go over a raw socket, because a normal HTTP client would refuse or rewrite
    // them before sending.
    Start();
    struct Case {
        const char* name;
        std::string request;
        std::string statusLine;
    };
    // For "nul_in_target" the length 73 is given explicitly, so the string keeps the NUL and
    // everything after it instead of ending there. The parts add up as 18 + 1 + 14 + 2 + 15 + 2 +
    // 17 + 4 = 73. An HTTP/1.0 request may leave out Host, but an HTTP/1.1 request may not, and
    // HTTP/2.0 over this text protocol gets 505.
    const Case cases[] = {
        {"two_hosts",
         "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 403"},
        {"http10_without_host", "GET /api/status HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
        {"http11_without_host", "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
        {"nul_in_target",
         std::string("GET /api/file?id=1\0/../x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 73),
         "HTTP/1.1 400"},
        {"http09", "GET /api/status\r\n\r\n", "HTTP/1.1 400"},
        {"http20", "GET /api/status HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 505"},
        {"absolute_form",
         "GET http://127.0.0.1/api/file?id=../x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404"},
    };
    // Each case is sent on its own connection, and only the start of the answer is compared, so
    // the status line decides the outcome.
    for (const Case& c : cases) {
        const std::string answer = rawRequest(server->Port(), c.request);
        EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer;
    }
    // None of the malformed requests, not even the absolute-form one with "../x" as id, may reach
    // the recording source.
    EXPECT_EQ(source.opened, 0);
}

TEST_F(WebServerTest, MethodNotAllowedNamesTheMethods) {
    Start();
    // A method the file route does not take gets 405 with an Allow header listing the methods it
    // does take, and the file is not opened.
    const HttpReply r = http({.url = Url("/api/file?id=1"), .method = "DELETE"});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("allow"), "GET, HEAD");
    EXPECT_EQ(source.opened, 0);
}

// A target that reaches no file by id; most such targets end in 404. Only a NUL byte in the id and
// a repeated id are malformed enough to be 400.
struct TrickCase {
    std::string name;
    std::string target;
    long status = 404;
};

class WebPathTricks : public WebServerTest, public ::testing::WithParamInterface<TrickCase> {};

// No request names a file: whatever the target, nothing outside the index entries is opened, and an
// entry whose file lies outside the recordings folder is not opened either.
TEST_P(WebPathTricks, OpenNothing) {
    // Entries 3 to 6 are each recorded in the index but point outside the recordings folder. Entry
    // 3 is a file beside the folder, entry 4 is a path climbing out with "..", entry 5 is a link
    // inside the folder to a file outside it, and entry 6 is the folder itself. Each must be
    // refused even though the index names it.
    source.AddEntry(3, source.Path(QStringLiteral("outside.mp3")), At("2026-03-03T16:00:00"));
    source.AddEntry(4, source.Recordings() + QStringLiteral("/../outside.mp3"), At("2026-03-03T17:00:00"));
    // On a Unix system QFile::link makes a symbolic link. The assertion stops the test if the link
    // cannot be made, since case 5 would then test nothing.
    ASSERT_TRUE(
        QFile::link(source.Path(QStringLiteral("outside.mp3")), source.Recordings() + QStringLiteral("/link.mp3")));
    source.AddEntry(5, source.Recordings() + QStringLiteral("/link.mp3"), At("2026-03-03T18:00:00"));
    source.AddEntry(6, source.Recordings(), At("2026-03-03T19:00:00"));
    Start();
    const HttpReply r = Get(GetParam().target);
    EXPECT_EQ(r.status, GetParam().status) << r.body;
    EXPECT_EQ(source.opened, 0);
    // Whatever the status, the body must not carry the marker text SECRET.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    expectStrictHeaders(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebPathTricks,
    ::testing::Values(
        TrickCase{"dots_as_id", "/api/file?id=../../etc/passwd"},
        TrickCase{"encoded_dots", "/api/file?id=..%2F..%2Fetc%2Fpasswd"},
        TrickCase{"absolute_path", "/api/file?id=%2Fetc%2Fpasswd"},
        TrickCase{"nul_after_id", "/api/file?id=1%00.mp3", 400}, TrickCase{"leading_zero", "/api/file?id=01"},
        TrickCase{"negative", "/api/file?id=-1"}, TrickCase{"overflow", "/api/file?id=99999999999999999999"},
        TrickCase{"fullwidth_digit", "/api/file?id=%EF%BC%91"}, TrickCase{"repeated_id", "/api/file?id=1&id=2", 400},
        TrickCase{"extra_path_parameter", "/api/file?id=1&path=%2Fetc%2Fpasswd"},
        TrickCase{"id_in_path", "/api/file/1"}, TrickCase{"dots_in_path", "/api/file/../../etc/passwd"},
        TrickCase{"encoded_dots_in_path", "/%2e%2e/%2e%2e/etc/passwd"},
        TrickCase{"encoded_slash_in_path", "/api%2Ffile?id=1"}, TrickCase{"file_name", "/recordings/2026-03-03_14.mp3"},
        TrickCase{"folder_listing", "/recordings/"}, TrickCase{"entry_outside_folder", "/api/file?id=3"},
        TrickCase{"entry_with_dots", "/api/file?id=4"}, TrickCase{"entry_is_link_out", "/api/file?id=5"},
        TrickCase{"entry_is_folder", "/api/file?id=6"}),
    [](const auto& i) { return i.param.name; });

// The expected first and last byte indexes, both inclusive. They are used for 200 and 206 answers
// and ignored for 416.
struct RangeCase {
    std::string name;
    std::vector<std::string> headers;
    long status;
    uint64_t first = 0, last = 0;  // for 200 and 206
};

class WebRange : public WebServerTest, public ::testing::WithParamInterface<RangeCase> {};

// A 10000-byte recording by ranges: the exact bytes with Content-Range, or 416 with the size.
TEST_P(WebRange, ServesExactlyTheBytes) {
    // The fixture's entry 1 is a 10000-byte file filled by pattern(), so any byte range of it can
    // be rebuilt and compared.
    Start();
    const RangeCase& c = GetParam();
    const HttpReply r = Get("/api/file?id=1", c.headers);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    expectStrictHeaders(r);
    if (c.status == 416) {
        // A 416 answer names the full size after "*", so the client learns what it may ask for.
        EXPECT_EQ(r.Header("content-range"), "bytes */10000");
        return;
    }
    EXPECT_EQ(r.Header("content-type"), "audio/mpeg");
    // Both ends are inclusive. For example, "last_bytes" asks for bytes=-100, which maps to 9900
    // to 9999, so length = 9999 - 9900 + 1 = 100 bytes.
    const uint64_t length = c.last - c.first + 1;
    EXPECT_EQ(r.Header("content-length"), std::to_string(length));
    // Compared with == inside EXPECT_TRUE, so a mismatch reports only the size instead of printing
    // up to 10000 bytes.
    EXPECT_TRUE(r.body == pattern(c.first, length).toStdString()) << "body of " << r.body.size() << " bytes differs";
    // A range answer must say which bytes it holds. A whole-file 200 must not carry Content-Range
    // at all.
    if (c.status == 206)
        EXPECT_EQ(r.Header("content-range"),
                  "bytes " + std::to_string(c.first) + '-' + std::to_string(c.last) + "/10000");
    else
        EXPECT_FALSE(r.Has("content-range"));
}

// An end past the size is cut back: 9000-20000 gives 9000-9999. A start at the size cannot be
// served, so it gets 416. More than one range, whether in one header or in two, is refused with
// 416 instead of a multipart answer. So are an unknown unit and a value that does not parse.
INSTANTIATE_TEST_SUITE_P(Cases, WebRange,
                         ::testing::Values(RangeCase{"whole", {}, 200, 0, 9999},
                                           RangeCase{"first_bytes", {"Range: bytes=0-99"}, 206, 0, 99},
                                           RangeCase{"first_byte", {"Range: bytes=0-0"}, 206, 0, 0},
                                           RangeCase{"middle", {"Range: bytes=5000-5999"}, 206, 5000, 5999},
                                           RangeCase{"last_bytes", {"Range: bytes=-100"}, 206, 9900, 9999},
                                           RangeCase{"to_the_end", {"Range: bytes=9990-"}, 206, 9990, 9999},
                                           RangeCase{"end_beyond_size", {"Range: bytes=9000-20000"}, 206, 9000, 9999},
                                           RangeCase{"start_at_size", {"Range: bytes=10000-"}, 416},
                                           RangeCase{"two_ranges", {"Range: bytes=0-1,5-6"}, 416},
                                           RangeCase{"two_headers", {"Range: bytes=0-1", "Range: bytes=5-6"}, 416},
                                           RangeCase{"garbage", {"Range: bytes=abc"}, 416},
                                           RangeCase{"other_unit", {"Range: pages=1-2"}, 416}),
                         [](const auto& i) { return i.param.name; });

// The file being recorded grows between requests: each is served up to the size it has then.
TEST_F(WebServerTest, GrowingFileServedToItsCurrentSize) {
    Start();
    // The first request sees the file at its starting size of 10000 bytes.
    EXPECT_EQ(Get("/api/file?id=1").body.size(), 10000u);
    {
        // Entry 1's file. The braces close the QFile before the next request, so the appended
        // bytes are on disk when the server measures the file.
        QFile f(source.Recordings() + QStringLiteral("/2026-03-03_14.mp3"));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(pattern(10000, 2345));
    }
    // A start that was at the end a moment ago is now inside the file: 10000 + 2345 = 12345 bytes,
    // so the last index is 12344.
    const HttpReply r = Get("/api/file?id=1", {"Range: bytes=10000-"});
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("content-range"), "bytes 10000-12344/12345");
    EXPECT_TRUE(r.body == pattern(10000, 2345).toStdString());
    // A request without Range now gets the whole grown file, so the size is read again for every
    // request.
    EXPECT_EQ(Get("/api/file?id=1").body.size(), 12345u);
}

// The page tells its script the configured language and whether to ask for a login.
TEST_F(WebServerTest, PageCarriesLanguageAndLogin) {
    // Each case sets the configured language and whether users exist, and gives the opening html
    // tag the page must then contain.
    struct Case {
        QString language;
        bool users;
        std::string root;
    };
    // A language value carrying markup is not echoed into the page. The page falls back to "en"
    // for it.
    const Case cases[] = {
        {QStringLiteral("en"), false, R"(<html lang="en" data-login="no">)"},
        {QStringLiteral("de"), true, R"(<html lang="de" data-login="yes">)"},
        {QStringLiteral("fr\"><script>"), false, R"(<html lang="en" data-login="no">)"},
    };
    for (const Case& c : cases) {
        config.language = c.language;
        // Users are cleared first, so a case without users is not left holding the previous case's
        // user.
        config.users.clear();
        if (c.users)
            config.users = {{QStringLiteral("anna"), hashPassword(QStringLiteral("x"), kMinPasswordIterations)}};
        // The config is read when the server starts, so each case starts its own server, and the
        // reset at the end of the loop drops it before the next case.
        Start();
        const HttpReply r = Get("/");
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(c.root), std::string::npos) << c.language.toStdString();
        // The page must not still contain a "{{" placeholder, since every template field is filled
        // in.
        EXPECT_EQ(r.body.find("{{"), std::string::npos);
        server.reset();
    }
}

// /api/live begins liveBacklog before the end at the rate the file has grown, sends what is
// appended as it comes, and goes on with the next recording from its first byte.
TEST_F(WebServerTest, LiveFollowsTheGrowingFileIntoTheNext) {
    // The recording began 10 s ago and holds 10000 bytes, so it has grown at about 1000 bytes a
    // second. The bounds checked after the stream, 1900 to 2000 bytes, are about two seconds at
    // that rate, allowing for the time that passes before the request.
    const QDateTime began = QDateTime::currentDateTime().addSecs(-10);  // 10000 bytes in 10 s
    // Entry 10 holds 10000 pattern bytes, and entry 11 is an empty file that only gets bytes once
    // the stream has moved to it.
    source.AddRecording(10, QStringLiteral("live1.mp3"), 10000, began);
    source.AddRecording(11, QStringLiteral("live2.mp3"), 0, QDateTime::currentDateTime());
    // Marks entry 10 as the recording in progress, with the moment it began. The server derives
    // the growth rate from that moment.
    source.SetLive({10, began});
    Start();
    int stage = 0;
    // keepReading is called with the body received so far, and reading stops when it returns
    // false. In stage 0, once at least 1900 backlog bytes have arrived, 500 bytes are appended to
    // the first file. In stage 1, once their last 10 bytes (pattern offsets 10490 to 10499) have
    // arrived, "NEXT" goes into the second file and the live recording switches to 11. The stream
    // must then deliver "NEXT".
    const HttpReply r = http({.url = Url("/api/live"), .keepReading = [&](const std::string& body) {
                                  if (stage == 0 && body.size() >= 1900) {
                                      QFile f(source.Recordings() + QStringLiteral("/live1.mp3"));
                                      EXPECT_TRUE(f.open(QIODevice::Append));
                                      f.write(pattern(10000, 500));
                                      stage = 1;
                                  } else if (stage == 1 && body.ends_with(pattern(10490, 10).toStdString())) {
                                      // All of the appended bytes came.
                                      QFile f(source.Recordings() + QStringLiteral("/live2.mp3"));
                                      EXPECT_TRUE(f.open(QIODevice::Append));
                                      f.write("NEXT");
                                      f.close();
                                      source.SetLive({11, QDateTime::currentDateTime()});
                                      stage = 2;
                                  }
                                  return !body.ends_with("NEXT");
                              }});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "audio/mpeg");
    ASSERT_TRUE(r.body.ends_with("NEXT")) << r.error;
    // The body is the backlog, then the 500 appended bytes, then the 4 bytes "NEXT", so the
    // backlog is what remains after taking those away.
    const size_t backlog = r.body.size() - 4 - 500;
    EXPECT_GE(backlog, 1900u);
    EXPECT_LE(backlog, 2000u);
    // The backlog must be the tail of the first 10000 bytes, with nothing skipped or repeated. For
    // example, a backlog of 1950 means pattern(8050, 2450) followed by "NEXT".
    EXPECT_TRUE(r.body == QByteArray(pattern(10000 - backlog, backlog + 500) + "NEXT").toStdString());
}

// A server with the user "anna".
class WebLogin : public WebServerTest {
protected:
    // Only the config is changed here, not the server, so tests can adjust the config further and
    // then start the server themselves.
    void SetUp() override {
        WebServerTest::SetUp();
        // The password contains a non-ASCII letter, so a login must decode the form's
        // percent-escaped UTF-8 before checking the hash.
        config.users = {{QStringLiteral("anna"), hashPassword(QString::fromUtf8("s3cret-ä"), kMinPasswordIterations)}};
    }
    // The form is put together without escaping, so callers pass values already percent-encoded.
    // For example, "ä" is passed as "%C3%A4".
    HttpReply Login(const std::string& user, const std::string& password) {
        return http({.url = Url("/api/login"),
                     .method = "POST",
                     .headers = {"Content-Type: application/x-www-form-urlencoded"},
                     .body = "user=" + user + "&password=" + password});
    }
    // Keeps only "name=value", the part before the first ";", which is what a Cookie request
    // header carries.
    static std::string CookieOf(const HttpReply& r) {
        const std::string set = r.Header("set-cookie");
        return set.substr(0, set.find(';'));
    }
    // Starts the server with a log that keeps its lines (read them under logMutex).
    void StartLogging() {
        // The log callback runs on server threads while the test reads the lines, so both sides
        // take logMutex.
        server = std::make_unique<TWebServer>(source, config, [this](const QString& line) {
            std::lock_guard lock(logMutex);
            lines.append(line);
        });
        // A failed ASSERT only returns from this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(server->Start(), QString());
    }
    std::mutex logMutex;
    QStringList lines;
};

TEST_F(WebLogin, SessionCookieOpensTheApiUntilLogout) {
    Start();
    // With users configured, every API route and the file route answer 401 until login, and no
    // file is opened.
    const HttpReply before = Get("/api/status");
    EXPECT_EQ(before.status, 401);
    expectStrictHeaders(before);
    EXPECT_EQ(Get("/api/file?id=1").status, 401);
    EXPECT_EQ(source.opened, 0);

    // Three wrong attempts: a wrong password, an unknown user with the right password, and an
    // empty password. None may set a cookie.
    for (const auto& [user, password] : {std::pair{"anna", "s3cret"}, {"bert", "s3cret-%C3%A4"}, {"anna", ""}}) {
        const HttpReply wrong = Login(user, password);
        EXPECT_EQ(wrong.status, 401) << user << ' ' << password;
        EXPECT_FALSE(wrong.Has("set-cookie"));
        expectStrictHeaders(wrong);
    }
    const HttpReply ok = Login("anna", "s3cret-%C3%A4");
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string set = ok.Header("set-cookie");
    // Max-Age=43200 keeps the session cookie for 12 hours.
    EXPECT_TRUE(set.starts_with("qv_session=")) << set;
    for (const char* flag : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=43200"})
        EXPECT_NE(set.find(flag), std::string::npos) << set << " lacks " << flag;
    // Over plain HTTP the cookie must not be marked Secure, because a browser would then never
    // send it back.
    EXPECT_EQ(set.find("Secure"), std::string::npos) << "Secure on plain HTTP: " << set;
    // Another cookie comes before ours, so the server has to find qv_session within a list of
    // cookies.
    const std::string cookie = "Cookie: other=1; " + CookieOf(ok);

    EXPECT_EQ(Get("/api/status", {cookie}).status, 200);
    EXPECT_EQ(Get("/api/file?id=1", {cookie}).status, 200);
    // A second cookie of the same name beside ours, and a forged token, open nothing.
    EXPECT_EQ(Get("/api/status", {cookie + "; qv_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}).status, 401);
    EXPECT_EQ(Get("/api/status", {"Cookie: qv_session=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}).status, 401);

    // Logout is a POST that carries the session cookie.
    const HttpReply out = http({.url = Url("/api/logout"), .method = "POST", .headers = {cookie}, .body = ""});
    EXPECT_EQ(out.status, 200);
    // Logout clears the cookie with an empty value and Max-Age=0. The next request with the old
    // token is refused, so the session is also ended on the server's side.
    EXPECT_TRUE(out.Header("set-cookie").starts_with("qv_session=; ")) << out.Header("set-cookie");
    EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(Get("/api/status", {cookie}).status, 401);
}

TEST_F(WebLogin, FailedLoginsLockTheAddressOut) {
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    // A failure for an unknown user counts against the address too. With kFreeFailures more
    // failures for "anna", the address has one failure more than the free ones.
    EXPECT_EQ(Login("someone-typed-a-password-here", "x").status, 401);
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) EXPECT_EQ(Login("anna", "wrong").status, 401);
    // Locked out now: not even the right password is tried.
    const HttpReply locked = Login("anna", "s3cret-%C3%A4");
    EXPECT_EQ(locked.status, 429);
    expectStrictHeaders(locked);
    // Retry-After is read back as whole seconds. The test then sleeps exactly that long and
    // expects the right password to work again.
    const int wait = std::stoi(locked.Header("retry-after"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 2);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    EXPECT_EQ(Login("anna", "s3cret-%C3%A4").status, 200);
    std::lock_guard lock(logMutex);
    // The log tells an unknown user apart from a known one, names the address, and reports the
    // lockout exactly once.
    EXPECT_EQ(lines.value(0), QStringLiteral("web server: failed login of an unknown user from 127.0.0.1"));
    EXPECT_EQ(lines.value(1), QStringLiteral("web server: failed login of \"anna\" from 127.0.0.1"));
    EXPECT_EQ(lines.filter(QStringLiteral("refused for 1 s")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral("web server: \"anna\" logged in from 127.0.0.1"));
}

// Behind a proxy every connection comes from the proxy (here 127.0.0.2). Its clients are told
// apart by the last X-Forwarded-For address only on connections from that address: from any other
// peer, and for a header the proxy did not make whole, the connection's own address counts.
TEST_F(WebLogin, TrustedProxyClientsAreThrottledApartAndNobodyElseCanPoseAsOne) {
    // A config change made before StartLogging, which is where the server is built and started.
    config.trustedProxy = QStringLiteral("127.0.0.2");
    ASSERT_NO_FATAL_FAILURE(StartLogging());
    // The from argument picks the local address the request is sent from, so one machine can act
    // as both the proxy and a direct client.
    auto login = [&](const char* from, std::vector<std::string> headers, const char* password = "wrong") {
        headers.push_back("Content-Type: application/x-www-form-urlencoded");
        return http({.url = Url("/api/login"),
                     .method = "POST",
                     .headers = std::move(headers),
                     .body = std::string("user=anna&password=") + password,
                     .from = from})
            .status;
    };
    // Each row gives the peer, its forwarding headers and the address the failure must be logged
    // under. An IPv6 address is written back in its shortened form, so "2001:db8::0:1" becomes
    // "2001:db8::1". A value that is not an address, a header given twice, or no header at all all
    // leave the proxy's own address.
    const struct {
        const char* from;
        std::vector<std::string> headers;
        const char* countedAs;
    } cases[] = {
        {"127.0.0.2", {"X-Forwarded-For: 203.0.113.7"}, "203.0.113.7"},
        // The client's own X-Forwarded-For comes first; the proxy adds what it saw last.
        {"127.0.0.2", {"X-Forwarded-For: 198.51.100.1, 203.0.113.8"}, "203.0.113.8"},
        {"127.0.0.2", {"X-Forwarded-For: 2001:db8::0:1"}, "2001:db8::1"},
        {"127.0.0.2", {"X-Forwarded-For: unknown"}, "127.0.0.2"},
        {"127.0.0.2", {"X-Forwarded-For: 203.0.113.9", "X-Forwarded-For: 198.51.100.2"}, "127.0.0.2"},
        {"127.0.0.2", {}, "127.0.0.2"},
        // Not the proxy: whatever it says, it is who it is.
        {"127.0.0.1", {"X-Forwarded-For: 203.0.113.10"}, "127.0.0.1"},
        {"127.0.0.1", {"X-Forwarded-For: 127.0.0.2"}, "127.0.0.1"},
    };
    // The log is cleared before each row, so the first line belongs to that row's single failed
    // login.
    for (const auto& c : cases) {
        {
            std::lock_guard lock(logMutex);
            lines.clear();
        }
        EXPECT_EQ(login(c.from, c.headers), 401) << c.from << ' ' << c.countedAs;
        std::lock_guard lock(logMutex);
        EXPECT_EQ(lines.value(0),
                  QStringLiteral("web server: failed login of \"anna\" from %1").arg(QLatin1String(c.countedAs)))
            << c.from;
    }

    // One client through the proxy locks itself out (one failure above and these), not the proxy's
    // other clients.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(login("127.0.0.2", {"X-Forwarded-For: 203.0.113.7"}), 401);
    EXPECT_EQ(login("127.0.0.2", {"X-Forwarded-For: 203.0.113.7"}, "s3cret-%C3%A4"), 429);
    EXPECT_EQ(login("127.0.0.2", {"X-Forwarded-For: 198.51.100.3"}, "s3cret-%C3%A4"), 200);
    // A direct client that names a new address each time is still one address (two failures above).
    for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i)
        EXPECT_EQ(login("127.0.0.1", {"X-Forwarded-For: 192.0.2." + std::to_string(i)}), 401);
    EXPECT_EQ(login("127.0.0.1", {"X-Forwarded-For: 192.0.2.99"}, "s3cret-%C3%A4"), 429);
}

TEST_F(WebLogin, LoginFormMustBeAForm) {
    Start();
    // A JSON body is refused as 415, because only a urlencoded form is read.
    EXPECT_EQ(http({.url = Url("/api/login"),
                    .method = "POST",
                    .headers = {"Content-Type: application/json"},
                    .body = R"({"user":"anna","password":"s3cret-ä"})"})
                  .status,
              415);
    // The password value ends in "&user=anna", which repeats the user field, and a repeated field
    // is refused as 400. "%zz" is a broken escape and is refused as 400 too.
    EXPECT_EQ(Login("anna", "s3cret-%C3%A4&user=anna").status, 400);
    EXPECT_EQ(Login("anna", "%zz").status, 400);
}

// change edits the config or the source before the server is built. reason is a piece of text the
// error message must contain.
struct RefusalCase {
    std::string name;
    std::function<void(TWebConfig&, TestSource&)> change;
    std::string reason;  // part of the error text
};

class WebStartRefused : public WebServerTest, public ::testing::WithParamInterface<RefusalCase> {};

// Start refuses with a reason a person can act on, and nothing listens.
TEST_P(WebStartRefused, SaysWhy) {
    // The change goes to the fixture's config, and a separate server is built from it. The
    // fixture's own server is never started here.
    GetParam().change(config, source);
    TWebServer refused(source, config);
    const QString error = refused.Start();
    EXPECT_TRUE(error.contains(QString::fromStdString(GetParam().reason))) << error.toStdString();
    // After a refusal nothing is listening, and the server does not report itself as running.
    EXPECT_FALSE(refused.Running());
}

// Reachable addresses, whether wildcard or a LAN address, are refused without users. Only numeric
// addresses are accepted, so a host name or a trailing space is refused. Passwords must be stored
// hashes with enough iterations, and user names must be distinct. TLS needs both files, readable
// and usable. A trusted proxy needs users and a numeric address.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebStartRefused,
    ::testing::Values(
        RefusalCase{"disabled", [](TWebConfig& c, TestSource&) { c.enabled = false; }, "not enabled"},
        RefusalCase{"any_ipv4_without_users", [](TWebConfig& c, TestSource&) { c.address = QStringLiteral("0.0.0.0"); },
                    "no user with a password"},
        RefusalCase{"any_ipv6_without_users", [](TWebConfig& c, TestSource&) { c.address = QStringLiteral("::"); },
                    "no user with a password"},
        RefusalCase{"lan_address_without_users",
                    [](TWebConfig& c, TestSource&) { c.address = QStringLiteral("192.0.2.7"); },
                    "no user with a password"},
        RefusalCase{"host_name", [](TWebConfig& c, TestSource&) { c.address = QStringLiteral("localhost"); },
                    "not a numeric"},
        RefusalCase{"address_with_junk", [](TWebConfig& c, TestSource&) { c.address = QStringLiteral("127.0.0.1 "); },
                    "not a numeric"},
        RefusalCase{"plain_password",
                    [](TWebConfig& c, TestSource&) {
                        c.users = {{QStringLiteral("anna"), "s3cret"}};
                    },
                    "\"anna\" is not stored"},
        RefusalCase{"weak_hash",
                    [](TWebConfig& c, TestSource&) {
                        c.users = {{QStringLiteral("anna"),
                                    "pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$"
                                    "FvxppzMvJCV+i7Ykoj79bfdYZX/nLjmblCj4/bi6pxI="}};
                    },
                    "fewer than 100000"},
        RefusalCase{"same_user_twice",
                    [](TWebConfig& c, TestSource&) {
                        // Both entries carry the same valid hash, so the repeated name is the only
                        // thing wrong.
                        const QByteArray h = hashPassword(QStringLiteral("x"), kMinPasswordIterations);
                        c.users = {{QStringLiteral("anna"), h}, {QStringLiteral("anna"), h}};
                    },
                    "distinct"},
        RefusalCase{"certificate_without_key",
                    [](TWebConfig& c, TestSource& s) { c.tlsCertFile = s.Path(QStringLiteral("outside.mp3")); },
                    "both"},
        RefusalCase{"missing_certificate",
                    [](TWebConfig& c, TestSource& s) {
                        // The key file exists but the certificate does not, so the error is about
                        // reading the file, not about a missing pair.
                        c.tlsCertFile = s.Path(QStringLiteral("none.pem"));
                        c.tlsKeyFile = s.Path(QStringLiteral("outside.mp3"));
                    },
                    "cannot read"},
        RefusalCase{"trusted_proxy_without_users",
                    [](TWebConfig& c, TestSource&) { c.trustedProxy = QStringLiteral("127.0.0.1"); }, "trusted proxy"},
        RefusalCase{"trusted_proxy_by_name",
                    [](TWebConfig& c, TestSource&) {
                        // Users are present here, so the refusal can only come from the proxy
                        // given by name.
                        c.users = {{QStringLiteral("anna"), hashPassword(QStringLiteral("x"), kMinPasswordIterations)}};
                        c.trustedProxy = QStringLiteral("localhost");
                    },
                    "trusted proxy \"localhost\" is not a numeric"},
        RefusalCase{"certificate_not_pem",
                    [](TWebConfig& c, TestSource& s) {
                        // An audio file is given as both certificate and key. Both files exist and
                        // can be read but are not PEM, so the error is that they cannot be used.
                        c.tlsCertFile = s.Path(QStringLiteral("outside.mp3"));
                        c.tlsKeyFile = s.Path(QStringLiteral("outside.mp3"));
                    },
                    "cannot be used"}),
    [](const auto& i) { return i.param.name; });

TEST_F(WebServerTest, TakenPortIsTold) {
    Start();
    TWebConfig second = config;
    // The second server is told the first one's actual port, so its start must fail on a port that
    // is in use.
    second.port = server->Port();
    TWebServer other(source, second);
    const QString error = other.Start();
    EXPECT_TRUE(error.contains(QStringLiteral("port %1").arg(server->Port()))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("in use"))) << error.toStdString();
    // The first one still answers.
    EXPECT_EQ(Get("/api/status").status, 200);
}

TEST_F(WebServerTest, ReachableAddressWithUsersStartsAndAsksForLogin) {
    // With a wildcard address and a user, the start succeeds where "any_ipv4_without_users" was
    // refused. A request over loopback then gets 401, not the API.
    config.address = QStringLiteral("0.0.0.0");
    config.users = {{QStringLiteral("anna"), hashPassword(QStringLiteral("x"), kMinPasswordIterations)}};
    server = std::make_unique<TWebServer>(source, config);
    ASSERT_EQ(server->Start(), QString());
    // The URL is built by hand, because the fixture's Url() would follow the configured address,
    // here 0.0.0.0.
    EXPECT_EQ(http({.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/status"}).status, 401);
}

TEST_F(WebServerTest, ServesOnIpv6Loopback) {
    config.address = QStringLiteral("::1");
    server = std::make_unique<TWebServer>(source, config);
    const QString error = server->Start();
    // Hosts without an IPv6 loopback skip this test instead of failing. Any other error still
    // fails the assertion below.
    QV_REQUIRE_OR_SKIP(!error.contains(QStringLiteral("Cannot assign")), "no IPv6 loopback here");
    ASSERT_EQ(error, QString());
    EXPECT_TRUE(server->Url().startsWith(QStringLiteral("http://[::1]:")));
    // bytes=-10 asks for the last 10 bytes, 9990 to 9999. Over IPv6 this also checks that the URL
    // is written with brackets.
    const HttpReply r = http({.url = Url("/api/file?id=1"), .headers = {"Range: bytes=-10"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.body == pattern(9990, 10).toStdString());
}

class WebLimits : public WebServerTest {};

TEST_F(WebLimits, OversizedRequestsAreRefused) {
    // With a user configured, /api/login takes POST bodies, so the body limits can be tried on it.
    config.users = {{QStringLiteral("anna"), hashPassword(QStringLiteral("x"), kMinPasswordIterations)}};
    Start();
    const std::string login = Url("/api/login");
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        HttpRequest request;
        long status;
    };
    // One 9000-byte header, or 300 headers of 37 bytes each (11100 bytes), is over the head limit
    // and gets 431. A 3000-character target gets 414. A 5000-byte login body gets 413, whether it
    // has a Content-Length or is sent chunked.
    const Case cases[] = {
        {"headers", {.url = Url("/api/status"), .headers = {"X-Pad: " + std::string(9000, 'a')}}, 431},
        {"many_headers",
         {.url = Url("/api/status"), .headers = std::vector<std::string>(300, "X-Pad: " + std::string(30, 'b'))},
         431},
        {"target", {.url = Url("/api/entries?start=" + std::string(3000, '1'))}, 414},
        {"body_with_length", {.url = login, .method = "POST", .headers = {form}, .body = std::string(5000, 'a')}, 413},
        {"chunked_body",
         {.url = login,
          .method = "POST",
          .headers = {form, "Transfer-Encoding: chunked"},
          .body = std::string(5000, 'a')},
         413},
    };
    for (const Case& c : cases) {
        const HttpReply r = http(c.request);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
        expectStrictHeaders(r);
    }
    // Beyond libmicrohttpd's buffer for a request's head, it answers by itself (without our
    // headers) or closes; the request never reaches a route.
    const HttpReply huge = http({.url = Url("/api/status"), .headers = {"X-Pad: " + std::string(64 * 1024, 'c')}});
    // The status is 0 when the connection was closed without any answer.
    EXPECT_TRUE(huge.status == 431 || huge.status == 0) << huge.status;
    // Afterwards the server still answers normally, with 401 because a user exists.
    EXPECT_EQ(Get("/api/status").status, 401);
}

TEST_F(WebLimits, ConnectionsBeyondTheLimitAreTurnedAway) {
    config.maxConnections = 2;
    config.maxConnectionsPerAddress = 2;
    Start();
    // connectLocal opens plain TCP connections that send nothing and hold their slots for as long
    // as they stay open.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(connectLocal(server->Port()));
    // Both held: a request gets no answer. Once they close, the server answers again.
    EXPECT_TRUE(
        qv::testing::waitUntil([&] { return http({.url = Url("/api/status"), .timeoutMs = 2000}).status == 0; }, 3s));
    idle.clear();
    // Clearing the vector closes both sockets, and answers must resume within 5 s.
    EXPECT_TRUE(qv::testing::waitUntil([&] { return Get("/api/status").status == 200; }, 5s));
}

// The per-address limit holds for every peer but the trusted proxy, which only the total limit binds.
TEST_F(WebLimits, TheTrustedProxyIsNotHeldToThePerAddressLimit) {
    config.maxConnections = 6;
    config.maxConnectionsPerAddress = 2;
    config.users = {{QStringLiteral("anna"), hashPassword(QStringLiteral("x"), kMinPasswordIterations)}};
    config.trustedProxy = QStringLiteral("127.0.0.2");
    Start();
    auto answered = [&](const char* from) {
        // Users are configured, so 401 is what an answered request looks like.
        return http({.url = Url("/api/status"), .timeoutMs = 2000, .from = from}).status == 401;
    };
    // The connection of an answered request is let go by the server a moment after the answer, so
    // an attempt may still meet the total limit; the per-address limit would refuse every one.
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connectLocal(server->Port(), "127.0.0.2"));
    // Three idle proxy connections are over the per-address limit of 2, yet the proxy is still
    // answered.
    EXPECT_TRUE(qv::testing::waitUntil([&] { return answered("127.0.0.2"); }, 3s));
    for (int i = 0; i < 2; ++i) idle.push_back(connectLocal(server->Port(), "127.0.0.1"));
    EXPECT_TRUE(qv::testing::waitUntil([&] { return !answered("127.0.0.1"); }, 3s));
    // The proxy is still answered with five connections held, because its sixth connection fits
    // the total.
    EXPECT_TRUE(qv::testing::waitUntil([&] { return answered("127.0.0.2"); }, 3s));
    idle.clear();
    EXPECT_TRUE(qv::testing::waitUntil([&] { return answered("127.0.0.1"); }, 5s));
}

TEST_F(WebLimits, IdleConnectionIsClosed) {
    // The idle timeout is one second, and the test expects the close to come well before its own 4
    // s bound.
    config.idleTimeoutSeconds = 1;
    Start();
    UniqueFd fd = connectLocal(server->Port());
    ASSERT_TRUE(fd);
    const auto t0 = std::chrono::steady_clock::now();
    // The receive timeout of 5 s keeps recv from blocking forever if the server never closes.
    timeval limit{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // recv returns 0 on an orderly close by the peer. A timeout would return -1 instead.
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0) << "not closed by the server";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(WebServerTest, LevelStreamSendsEventsUntilTheServerStops) {
    // Events come every 50 ms, so three arrive quickly.
    config.levelInterval = 50ms;
    Start();
    const HttpReply three =
        http({.url = Url("/api/level/stream"), .keepReading = [](const std::string& body) {
                  size_t events = 0;
                  // The next search starts at at + 2, past the blank line just found, so each
                  // blank line is counted once.
                  for (size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", at + 2)) ++events;
                  return events < 3;
              }});
    EXPECT_EQ(three.status, 200);
    EXPECT_EQ(three.Header("content-type"), "text/event-stream");
    expectStrictHeaders(three);
    const std::string event = "data: {\"left\":0.5,\"recording\":true,\"right\":0.25}\n\n";
    // The test source reports the same level every time, so all three events are identical.
    EXPECT_EQ(three.body, event + event + event);

    // An open stream ends when the server stops; the stop does not wait for the client.
    std::atomic<bool> streaming = false;
    // The client thread reads until the connection ends, because keepReading always returns true.
    // The flag is set on the first data, so Stop is only called on a live stream.
    auto client = std::async(std::launch::async, [&] {
        return http({.url = Url("/api/level/stream"), .timeoutMs = 20000, .keepReading = [&](const std::string&) {
                         streaming = true;
                         return true;
                     }});
    });
    ASSERT_TRUE(qv::testing::waitUntil([&] { return streaming.load(); }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    // Stop must return within 2 s while a client is still reading, and that client's request must
    // then finish.
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(client.wait_for(5s), std::future_status::ready);
}

TEST_F(WebServerTest, ExportsOneAtATime) {
    // An export takes longer than a connection may stay idle: its answer still comes.
    config.idleTimeoutSeconds = 1;
    Start();
    // The end has milliseconds, so the export must keep that precision, as ExportContent's
    // comparison shows.
    const std::string target = "/api/export?start=2026-03-03T14:00:00&end=2026-03-03T14:30:00.500&format=flac";
    const HttpReply done = Get(target);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.body,
              TestSource::ExportContent(At("2026-03-03T14:00:00"), At("2026-03-03T14:30:00.500")).toStdString());
    EXPECT_EQ(done.Header("content-type"), "audio/flac");
    // The source's file name loses what could break out of the header or name a folder.
    EXPECT_EQ(done.Header("content-disposition"), "attachment; filename=\"rec1..x.flac\"");
    expectStrictHeaders(done);
    // A format that is not offered is refused as 400.
    EXPECT_EQ(Get("/api/export?start=2026-03-03T14:00:00&end=2026-03-03T14:30:00&format=exe").status, 400);

    // holdExport keeps the source's export running. The first request runs on another thread, and
    // the test waits until the source reports one export in progress.
    source.holdExport = true;
    auto first = std::async(std::launch::async, [&] { return Get(target); });
    ASSERT_TRUE(qv::testing::waitUntil([&] { return source.exportsRunning == 1; }, 5s));
    const HttpReply busy = Get(target);
    // While one export runs, a second gets 503 with Retry-After: 10 instead of waiting.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("retry-after"), "10");
    expectStrictHeaders(busy);
    // The held export outlasts the one-second idle timeout by far, yet its answer must still
    // arrive once it is let go.
    std::this_thread::sleep_for(2500ms);
    source.holdExport = false;
    EXPECT_EQ(first.get().status, 200);
    // After the first export has finished, a new one is taken again.
    EXPECT_EQ(Get(target).status, 200);
}

// HTTPS with a certificate made here by openssl.
class WebTls : public WebLogin {
protected:
    // The server is not started here either. The TLS files are only added to the config, so tests
    // start it with the user and TLS together.
    void SetUp() override {
        WebLogin::SetUp();
        QV_REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty(),
                           "openssl is not installed");
        cert = source.Path(QStringLiteral("cert.pem"));
        key = source.Path(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
             QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
             QStringLiteral("-out"), cert});
        // The test waits up to 30 s for openssl to finish. On failure, openssl's own error output
        // is shown.
        ASSERT_TRUE(openssl.waitForFinished(30000));
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
        config.tlsCertFile = cert;
        config.tlsKeyFile = key;
    }
    QString cert, key;
};

TEST_F(WebTls, ServesOverHttpsWithSecureCookies) {
    Start();
    // With both files configured the server reports TLS, and its URL uses https.
    ASSERT_TRUE(server->Tls());
    EXPECT_TRUE(server->Url().startsWith(QStringLiteral("https://127.0.0.1:")));
    // The certificate is self-signed, so it serves as its own CA for the client's verification.
    const std::string ca = cert.toStdString();
    const HttpReply login = http({.url = Url("/api/login"),
                                  .method = "POST",
                                  .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                  .body = "user=anna&password=s3cret-%C3%A4",
                                  .caFile = ca});
    ASSERT_EQ(login.status, 200) << login.error;
    const std::string set = login.Header("set-cookie");
    // Over HTTPS the session cookie must carry Secure, unlike the plain-HTTP login test.
    EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
    expectStrictHeaders(login);
    // A range request with the session cookie shows that ranges work over TLS too: bytes 4000 to
    // 4999.
    const HttpReply part = http({.url = Url("/api/file?id=1"),
                                 .headers = {"Cookie: " + CookieOf(login), "Range: bytes=4000-4999"},
                                 .caFile = ca});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == pattern(4000, 1000).toStdString());
    // Plain HTTP on the HTTPS port gets no answer of ours.
    const HttpReply plain = http({.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/status"});
    EXPECT_NE(plain.status, 200);
}

}  // namespace
