#pragma once
// What the stream tests share: audio made with ffmpeg, ICY byte streams put together by hand, a
// puller that drives a mixer as the stream reader would, and a log of a connection's notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "stream/audio_netstream.h"

namespace qv::stream::testing {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p);
// Runs ffmpeg to make `name` in dir from a lavfi source; empty when ffmpeg failed.
std::string makeAudio(const fs::path& dir, const std::string& name, const std::vector<std::string>& args);

// ICY metadata block of `text`: a length byte and the text padded with NULs to a multiple of 16.
std::string icyBlock(const std::string& text);
// `audio` with a metadata slot after every `metaint` bytes; slot i (from 0) carries metas[i] when
// given, else an empty block. The tail after the last full interval is appended as it is.
std::string icyInterleave(const std::string& audio, size_t metaint, const std::map<size_t, std::string>& metas);

// Pulls a mixer on its own thread, as the stream reader does, and counts what came out.
class Puller {
public:
    explicit Puller(qv::audio::Handle mixer, int chunkMs = 100, int sleepMs = 5);
    ~Puller();
    int64_t frames() const { return frames_.load(); }
    double peak() const;
    // Zero crossings per second of the left channel over everything pulled (a sine's frequency × 2).
    double crossingsPerSecond() const;

private:
    qv::audio::Handle mixer_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> frames_{0};
    mutable std::mutex mutex_;
    float peak_ = 0;
    int64_t crossings_ = 0;
    float last_ = 0;
    int rate_ = 0;
    std::thread thread_;
};

// The notifications of one connection, with the text each one is about (status, title, error
// code), taken when the notification ran, and when it ran.
struct NsEvent {
    int what;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class NotifyLog {
public:
    TNetworkStream::TNotifyProc proc();
    void attach(TNetworkStream* s) { stream_ = s; }
    void reset();  // forgets the events (between connections of one test)
    std::vector<NsEvent> events() const;
    std::vector<std::string> texts(int what) const;
    bool has(int what) const;
    bool waitFor(int what, std::chrono::milliseconds limit) const;
    // Waits until the list of titles has at least n entries.
    bool waitForTitles(size_t n, std::chrono::milliseconds limit) const;

private:
    std::atomic<TNetworkStream*> stream_{nullptr};
    mutable std::mutex mutex_;
    std::vector<NsEvent> events_;
};

}  // namespace qv::stream::testing
