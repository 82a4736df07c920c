#pragma once
// The download of one stream connection: libcurl on its own thread ("NSDownload") fetches the URL
// into the connection's network buffer, separating ICY metadata at icy-metaint as it goes. The
// buffer holds the connection's network-buffer time at the stream's bitrate (icy-br, else
// 128 kbit/s); while it is full the download waits. A read time-out ends a download that gets no
// data for that long; abort() ends it within a fraction of a second at any stage.
//
// Threads: the object is made and freed by the connect thread or the connection's owner; the
// callbacks run on the download thread; the getters from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/curl_util.h"

namespace qv::stream {

class IcyDemuxer;
class NetBuffer;

class Download {
public:
    struct Callbacks {
        std::function<void(const std::string&)> status;  // each response's status line
        std::function<void(const std::string&)> meta;    // each ICY metadata block
    };

    // userAgent: the request's User-Agent (empty: kDefaultStreamUserAgent).
    Download(std::string url, int netBufferMs, int readTimeoutMs, Callbacks callbacks, std::string userAgent);
    ~Download();  // aborts and waits for the thread (a fraction of a second)
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    void start();
    void abort();

    // Waits until the body starts (the buffer exists: returns 0) or the download failed (the
    // engine error code) or was aborted (-1). Blocks for at most the read time-out plus a little.
    int waitForBody();

    NetBuffer* buffer() const { return buffer_.get(); }  // set once the body started
    std::vector<std::string> headers() const;            // final response's header lines
    std::string header(const std::string& name) const;   // value of a header (name without case)
    std::string contentType() const;
    bool running() const { return !done_.load(); }
    int errorCode() const;  // 0 while running or after a clean end

private:
    void run();
    static size_t onHeader(char* p, size_t size, size_t n, void* user);
    static size_t onBody(char* p, size_t size, size_t n, void* user);
    void finish(int code);

    const std::string url_;
    const int netBufferMs_;
    const int readTimeoutMs_;
    const Callbacks cb_;
    const std::string userAgent_;
    CurlEasy easy_;
    CurlMulti multi_;
    CurlSlist requestHeaders_;
    CurlSlist aliases_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> headers_;
    std::shared_ptr<NetBuffer> buffer_;
    std::unique_ptr<IcyDemuxer> icy_;
    int error_ = 0;
    bool bodyStarted_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> abort_{false};
    std::atomic<int64_t> lastData_{0};   // steady-clock ms of the last byte or header
    std::atomic<bool> answered_{false};  // a header line or body byte arrived
    std::thread thread_;
};

int64_t steadyMs();

}  // namespace qv::stream
