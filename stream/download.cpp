/*
 * Runs one stream connection's transfer on a curl multi handle in its own thread. start() builds
 * the handles and launches run(), which sets the request options, drives curl_multi_perform and
 * curl_multi_poll, enforces the read time-out, and ends with finish(). On that thread, onHeader
 * records each response's lines and onBody creates the NetBuffer on the first body bytes, then
 * feeds the body through an IcyDemuxer into it. mutex_ and cv_ guard the headers, buffer, error
 * and flags that waitForBody(), the getters and abort() read from other threads.
 */
#include "stream/download.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "stream/icy.h"
#include "stream/net_buffer.h"

namespace qv::stream {

namespace {
constexpr int kDefaultBitrate = 128;  // kbit/s when the server tells none
constexpr int kMinBufferBytes = 16 * 1024;
// The longest wait in curl_multi_poll, so abort and the time-out check are seen within about this
// long.
constexpr int kPollMs = 100;

// Strips only trailing CR, LF and spaces.
std::string trimEol(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Download::Download(std::string url, int netBufferMs, int readTimeoutMs, Callbacks callbacks, std::string userAgent)
    : url_(std::move(url)),
      netBufferMs_(netBufferMs),
      readTimeoutMs_(readTimeoutMs),
      cb_(std::move(callbacks)),
      userAgent_(std::move(userAgent)) {}

// abort() comes first so run()'s loop leaves and the join cannot wait on a live transfer.
Download::~Download() {
    abort();
    if (thread_.joinable()) thread_.join();
}

// The handles exist before the thread starts, so abort() can wake multi_ from any moment after
// this.
void Download::start() {
    easy_ = makeCurlEasy(userAgent_);
    multi_.reset(curl_multi_init());
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "NSDownload");
        run();
    });
}

// The flag and wake-up happen under the lock so waitForBody cannot miss them. The buffer's own
// abort and the curl wake-up run outside it.
void Download::abort() {
    abort_ = true;
    std::shared_ptr<NetBuffer> buf;
    {
        std::lock_guard lock(mutex_);
        buf = buffer_;
        cv_.notify_all();
    }
    if (buf) buf->abort();
    if (multi_) curl_multi_wakeup(multi_.get());
}

// A line starting with "HTTP/" or "ICY " begins a response and resets the list, so headers_[0] is
// always that response's status line. At most 200 lines are kept per response.
size_t Download::onHeader(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Download*>(user);
    const std::string line = trimEol(std::string(p, size * n));
    self->lastData_ = steadyMs();
    self->answered_ = true;
    if (line.rfind("HTTP/", 0) == 0 || line.rfind("ICY ", 0) == 0) {
        // A new response (after a redirect the earlier ones are forgotten).
        {
            std::lock_guard lock(self->mutex_);
            self->headers_.clear();
            self->headers_.push_back(line);
        }
        if (self->cb_.status) self->cb_.status(line);
    } else if (!line.empty()) {
        std::lock_guard lock(self->mutex_);
        if (self->headers_.size() < 200) self->headers_.push_back(line);
    }
    return size * n;
}

// On the first call the buffer is sized from the headers: icy-br kbit/s times netBufferMs / 8. For
// example, 128 and 4000 ms give 64000 bytes; a missing or out-of-range icy-br counts as 128; 128
// and 500 ms give 8000, raised to 16384. Returning 0 makes curl end the transfer with a write
// error.
size_t Download::onBody(char* p, size_t size, size_t n, void* user) {
    auto* self = static_cast<Download*>(user);
    const size_t len = size * n;
    std::shared_ptr<NetBuffer> buf;
    {
        std::lock_guard lock(self->mutex_);
        if (self->abort_) return 0;
        if (!self->buffer_) {
            int br = 0;
            size_t metaint = 0;
            for (const auto& h : self->headers_) {
                // For a line without ':', find returns npos, npos + 1 wraps to 0, and the empty
                // name matches nothing.
                const std::string lower = toLower(h.substr(0, h.find(':') + 1));
                const std::string value = h.find(':') == std::string::npos ? "" : h.substr(h.find(':') + 1);
                if (lower == "icy-br:") br = leadingInt(value);
                if (lower == "icy-metaint:") metaint = static_cast<size_t>(std::max(0, leadingInt(value)));
            }
            if (br <= 0 || br > 10000) br = kDefaultBitrate;
            const int64_t bytes = static_cast<int64_t>(br) * self->netBufferMs_ / 8;
            self->buffer_ = std::make_shared<NetBuffer>(static_cast<size_t>(std::max<int64_t>(bytes, kMinBufferBytes)));
            NetBuffer* nb = self->buffer_.get();
            self->icy_ = std::make_unique<IcyDemuxer>(
                metaint, [nb](const uint8_t* d, size_t k) { return nb->write(d, k); },
                [self](const std::string& m) {
                    if (self->cb_.meta) self->cb_.meta(m);
                });
            self->bodyStarted_ = true;
            self->cv_.notify_all();
        }
        buf = self->buffer_;
    }
    // The write waits while the buffer is full; that time is not a read time-out.
    const bool ok = self->icy_->feed(reinterpret_cast<const uint8_t*>(p), len);
    // feed runs outside mutex_, so getters and abort() are not held up while the write waits for
    // room.
    self->lastData_ = steadyMs();
    return ok ? len : 0;
}

void Download::finish(int code) {
    std::shared_ptr<NetBuffer> buf;
    {
        std::lock_guard lock(mutex_);
        // The first code sticks. An abort's -1 is stored too, which errorCode() hides.
        if (error_ == 0) error_ = code;
        buf = buffer_;
        done_ = true;
        cv_.notify_all();
    }
    if (buf) buf->finish();
}

void Download::run() {
    CURL* h = easy_.get();
    CURLM* m = multi_.get();
    if (!h || !m) {
        finish(kErrNotKnown);
        return;
    }
    // Both lists live in members because curl reads them for the whole transfer.
    requestHeaders_.reset(curl_slist_append(nullptr, "Icy-MetaData: 1"));
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, requestHeaders_.get());
    // Shoutcast answers "ICY 200 OK" instead of an HTTP status line.
    aliases_.reset(curl_slist_append(nullptr, "ICY 200 OK"));
    curl_easy_setopt(h, CURLOPT_HTTP200ALIASES, aliases_.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // An HTTP status of 400 or more ends the transfer as an error, which errorCodeFromCurl maps to
    // 2.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(readTimeoutMs_));
    curl_multi_add_handle(m, h);
    lastData_ = steadyMs();
    int code = 0;
    int running = 1;
    while (running) {
        if (abort_) {
            code = -1;
            break;
        }
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            code = kErrNotKnown;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK)
                code = abort_ ? -1 : errorCodeFromCurl(msg->data.result);
        }
        if (!running || code != 0) break;
        // A server that accepted the connection and never answered is given the whole buffering
        // time (twice the read time-out); once it has answered, a pause of one read time-out ends it.
        const int64_t limit = answered_ ? readTimeoutMs_ : 2LL * readTimeoutMs_;
        // With readTimeoutMs 10000, the server gets 20000 ms before its first header or byte and
        // 10000 ms per silence after that.
        if (steadyMs() - lastData_.load() > limit) {
            code = 40;
            break;
        }
        curl_multi_poll(m, nullptr, 0, kPollMs, nullptr);
    }
    // The easy handle leaves the multi before finish() wakes waiters.
    curl_multi_remove_handle(m, h);
    finish(code);
}

int Download::waitForBody() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return bodyStarted_ || done_ || abort_; });
    if (abort_) return -1;
    if (bodyStarted_) return 0;
    // 41 covers a transfer that ended cleanly without body bytes, such as an empty 200 response.
    return error_ != 0 ? error_ : 41;  // a response without a body is not a stream
}

std::vector<std::string> Download::headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}

std::string Download::header(const std::string& name) const {
    const std::string want = toLower(name) + ":";
    std::lock_guard lock(mutex_);
    // Index 0 is the status line. The first matching header wins, with leading spaces removed from
    // its value.
    for (size_t i = 1; i < headers_.size(); ++i) {
        const std::string& h = headers_[i];
        if (h.size() >= want.size() && toLower(h.substr(0, want.size())) == want) {
            const size_t b = h.find_first_not_of(' ', want.size());
            return b == std::string::npos ? std::string() : h.substr(b);
        }
    }
    return {};
}

std::string Download::contentType() const { return header("Content-Type"); }

int Download::errorCode() const {
    std::lock_guard lock(mutex_);
    // Only positive engine codes are reported, so an abort's -1 reads as 0.
    return error_ > 0 ? error_ : 0;
}

}  // namespace qv::stream
