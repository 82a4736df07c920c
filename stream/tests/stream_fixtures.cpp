/*
 * Builds inputs and observers for the stream tests. It reads ffmpeg-made audio back as bytes and
 * forms ICY streams by splicing metadata blocks into audio at fixed intervals. Puller drains a
 * mixer on a worker thread, and NotifyLog records a stream's callbacks; each shares its counters
 * or events with the test thread under its mutex. NotifyLog can only fill in text after attach has
 * set the stream.
 */
#include "stream_fixtures.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"

namespace qv::stream::testing {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string makeAudio(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir / name).string());
    // A nonzero exit from run gives an empty string; ffmpeg's output goes to name.log beside the
    // file.
    if (qv::testing::run(argv, (dir / (name + ".log")).string()) != 0) return {};
    return readFile(dir / name);
}

std::string icyBlock(const std::string& text) {
    // Example: 20 bytes of text give n = 2, a 33-byte block; empty text gives a single zero byte.
    const size_t n = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(n));
    b += text;
    b.append(n * 16 - text.size(), '\0');
    return b;
}

std::string icyInterleave(const std::string& audio, size_t metaint, const std::map<size_t, std::string>& metas) {
    std::string out;
    size_t slot = 0;
    size_t pos = 0;
    // Only full intervals get a slot. Example: 250 bytes with metaint 100 get slots after bytes
    // 100 and 200, and the last 50 bytes follow with no slot.
    for (; pos + metaint <= audio.size(); pos += metaint, ++slot) {
        out.append(audio, pos, metaint);
        const auto it = metas.find(slot);
        out += it == metas.end() ? std::string(1, '\0') : icyBlock(it->second);
    }
    out.append(audio, pos, std::string::npos);
    return out;
}

Puller::Puller(qv::audio::Handle mixer, int chunkMs, int sleepMs) : mixer_(mixer) {
    qv::audio::ChannelInfo info;
    qv::audio::channelGetInfo(mixer, &info);
    rate_ = info.freq;
    const int chans = info.chans;
    thread_ = std::thread([this, chunkMs, sleepMs, chans] {
        // The buffer holds one chunk of interleaved frames. Example: 44100 Hz, 100 ms and 2
        // channels give 8820 floats.
        std::vector<float> buf(static_cast<size_t>(rate_ * chunkMs / 1000 * chans));
        while (!stop_) {
            const int64_t got =
                qv::audio::channelGetData(mixer_, buf.data(), static_cast<uint32_t>(buf.size() * sizeof(float)));
            if (got > 0) {
                // got counts bytes, so dividing by float size and channel count gives frames.
                const auto n = static_cast<size_t>(got) / sizeof(float) / static_cast<size_t>(chans);
                std::lock_guard lock(mutex_);
                for (size_t i = 0; i < n; ++i) {
                    const float v = buf[i * static_cast<size_t>(chans)];
                    peak_ = std::max(peak_, std::fabs(v));
                    // last_ starts at 0, so a first negative sample already counts as a crossing.
                    if ((v >= 0) != (last_ >= 0)) ++crossings_;
                    last_ = v;
                }
                frames_ += static_cast<int64_t>(n);
            }
            // When nothing came back, the thread waits 20 ms before trying again.
            std::this_thread::sleep_for(std::chrono::milliseconds(got > 0 ? sleepMs : 20));
        }
    });
}

Puller::~Puller() {
    // The worker checks stop_ once per loop, so join waits for at most one pull and one sleep.
    stop_ = true;
    thread_.join();
}

double Puller::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

double Puller::crossingsPerSecond() const {
    std::lock_guard lock(mutex_);
    const int64_t f = frames_.load();
    // Example: 880 crossings over 44100 frames at 44100 Hz give 880 per second.
    return f > 0 ? static_cast<double>(crossings_) * rate_ / static_cast<double>(f) : 0;
}

TNetworkStream::TNotifyProc NotifyLog::proc() {
    return [this](int what, uint32_t) {
        // Before attach the pointer is null, so the event is still logged with empty text.
        TNetworkStream* s = stream_.load();
        std::string text;
        if (s) {
            if (what == nsStatus) text = s->Status();
            if (what == nsTitle) text = s->SongTitle();
            if (what == nsError) text = std::to_string(s->ErrCode());
        }
        std::lock_guard lock(mutex_);
        events_.push_back({what, text, std::chrono::steady_clock::now()});
    };
}

void NotifyLog::reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<NsEvent> NotifyLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> NotifyLog::texts(int what) const {
    std::vector<std::string> out;
    // events() copies the list under the lock, so the scan itself holds no lock.
    for (const auto& e : events())
        if (e.what == what) out.push_back(e.text);
    return out;
}

bool NotifyLog::has(int what) const {
    for (const auto& e : events())
        if (e.what == what) return true;
    return false;
}

bool NotifyLog::waitFor(int what, std::chrono::milliseconds limit) const {
    return qv::testing::waitUntil([&] { return has(what); }, limit);
}

bool NotifyLog::waitForTitles(size_t n, std::chrono::milliseconds limit) const {
    return qv::testing::waitUntil([&] { return texts(nsTitle).size() >= n; }, limit);
}

}  // namespace qv::stream::testing
