/*
 * Prepares libcurl handles with the player's shared options and performs bounded in-memory HTTP
 * GETs, plus small URL and string helpers. makeCurlEasy initialises libcurl once, then sets the
 * user agent, limits protocols and redirects to http and https, and enables TLS checks. httpGet
 * builds on it: onBody collects the body up to a limit, and onProgress cancels the transfer when
 * the caller's stop flag is set. errorCodeFromCurl folds libcurl failures into a few error codes.
 */
#include "stream/curl_util.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace qv::stream {

void curlGlobalInit() {
    // call_once runs the global init exactly once, even when several threads make handles at the
    // same moment.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy makeCurlEasy(const std::string& userAgent) {
    curlGlobalInit();
    CurlEasy c(curl_easy_init());
    // A failed curl_easy_init yields an empty handle, which is returned as is; callers must test
    // it.
    if (!c) return c;
    CURL* h = c.get();
    const std::string agent = userAgent.empty() ? std::string(kDefaultStreamUserAgent) : userAgent;
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
    // Limiting redirect protocols as well keeps a redirect from switching to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 8L);
    // NOSIGNAL stops libcurl from using signals for time-outs, which matters because handles run
    // on worker threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Certificates are checked against the system store (libcurl's default CA set); TLS 1.0 and
    // 1.1 are refused, newer versions are negotiated as the library sees fit.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A stop while a host name is being resolved must not wait for the resolver thread.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    return c;
}

// Returns 2 for resolve, connect, HTTP and URL faults, 10 for TLS faults and 40 for time-outs; any
// other result, CURLE_OK included, gives kErrNotKnown.
int errorCodeFromCurl(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_HTTP_RETURNED_ERROR:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return 2;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return 10;
        case CURLE_OPERATION_TIMEDOUT:
            return 40;
        default:
            return kErrNotKnown;
    }
}

namespace {
// Per-transfer context for both callbacks; it lives on httpGet's stack for the duration of
// curl_easy_perform.
struct GetState {
    const HttpGetOptions* opts;
    HttpGetResult* res;
    CURL* curl;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
    auto* st = static_cast<GetState*>(user);
    const size_t len = size * n;
    // With needLength, a body that is still empty checks the announced Content-Length; a response
    // without one is refused by returning 0, which libcurl reports as CURLE_WRITE_ERROR.
    if (st->opts->needLength && st->res->body.empty()) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0) {
            st->res->truncated = true;
            st->res->lengthMissing = true;
            return 0;
        }
    }
    std::string& body = st->res->body;
    // Example: limit 100, 90 bytes held and a 30-byte chunk give room 10, so 10 bytes are
    // appended, truncated is set and the transfer ends.
    const size_t room = st->opts->limit > body.size() ? st->opts->limit - body.size() : 0;
    body.append(p, std::min(len, room));
    if (len > room) {
        st->res->truncated = true;
        return 0;  // ends the transfer; what came so far stays
    }
    return len;
}

// A non-zero return aborts the transfer, so a set stop flag ends httpGet at the next progress
// callback.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<GetState*>(user);
    return st->opts->stop && st->opts->stop->load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& opts) {
    HttpGetResult res;
    CurlEasy c = makeCurlEasy(opts.userAgent);
    if (!c) {
        res.rc = CURLE_FAILED_INIT;
        return res;
    }
    GetState st{&opts, &res, c.get()};
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    // The progress callback only runs while NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opts.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opts.timeoutMs);
    // An empty string makes libcurl offer every encoding it supports and decode the body itself.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    res.rc = curl_easy_perform(h);
    // A write error caused on purpose by onBody counts as success, so callers must check truncated
    // and lengthMissing; status, content type and effective URL are read in every case.
    if (res.rc == CURLE_WRITE_ERROR && res.truncated) res.rc = CURLE_OK;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) res.contentType = ct;
    char* eff = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) res.effectiveUrl = eff;
    return res;
}

std::string toLower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool urlPathEndsWith(const std::string& url, const std::string& ext) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    path = toLower(path);
    const std::string e = toLower(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
}

}  // namespace qv::stream
