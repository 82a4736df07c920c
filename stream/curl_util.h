#pragma once
// libcurl for the stream library: owners of the curl handles, the options every request of ours
// shares (user agent, TLS verified against the system's certificate store with the library's
// current protocol defaults and at least TLS 1.2, HTTP(S) only, redirects followed) and a bounded
// download for playlists, podcast feeds and pictures.
//
// Threads: any thread; each handle is used by one thread at a time.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace qv::stream {

// The User-Agent of stream, playlist and feed requests when the configuration names none (the
// program hands down the StreamUserAgent of its system settings, system_settings.h).
inline constexpr const char* kDefaultStreamUserAgent = "Tidewell";

// curl_global_init once per process (thread-safe on first use); called by every function here.
void curlGlobalInit();

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new easy handle with the shared options and userAgent (empty: kDefaultStreamUserAgent).
CurlEasy makeCurlEasy(const std::string& userAgent);

// Engine error code for a failed transfer: cannot connect, host not found or an HTTP error
// status → 2; a TLS failure → 10; a time-out → 40; anything else → 3999.
int errorCodeFromCurl(CURLcode rc);

inline constexpr int kErrNotKnown = 3999;  // a failure no better code describes

struct HttpGetOptions {
    size_t limit = 256 * 1024;  // bytes kept at most; the transfer ends there
    long connectTimeoutMs = 15000;
    long timeoutMs = 25000;                   // whole transfer
    bool needLength = false;                  // refuse a body whose length the server does not announce
    const std::atomic<bool>* stop = nullptr;  // set: the transfer ends within a fraction of a second
    std::string userAgent;                    // empty: kDefaultStreamUserAgent
};

struct HttpGetResult {
    CURLcode rc = CURLE_OK;
    long status = 0;
    bool truncated = false;      // the limit (or a missing length) cut the body
    bool lengthMissing = false;  // needLength was set and the server announced no length
    std::string contentType;
    std::string effectiveUrl;
    std::string body;
    bool ok() const { return rc == CURLE_OK && status >= 200 && status < 300; }
};

// GET url into memory, at most opts.limit bytes (the transfer ends at the limit, keeping what
// came). Blocks the calling thread for at most the time-outs given.
HttpGetResult httpGet(const std::string& url, const HttpGetOptions& opts = {});

// True when url (without query and fragment) ends with ext, compared without case.
bool urlPathEndsWith(const std::string& url, const std::string& ext);
std::string toLower(std::string s);

}  // namespace qv::stream
