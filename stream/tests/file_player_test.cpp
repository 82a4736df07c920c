// Recording files played through an output device of a private PulseAudio daemon: the sink's
// monitor is recorded and compared with what the file holds.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_pulse.h"
#include "audio/output.h"
#include "stream/file_channel.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;
using qv::testing::PulseDaemon;
namespace fs = std::filesystem;

constexpr int kRate = 44100;
// What the sink's monitor can miss when a stream starts or is flushed (the sink rewinds).
constexpr int kMonitorRewind = kRate / 20;

// Every frame carries its own index: the left sample holds the low 16 bits, the right one the
// high bits (xor a constant, so frame 0 is not silence). Any frame heard names its position.
int16_t indexLeft(uint32_t frame) { return static_cast<int16_t>(static_cast<uint16_t>(frame & 0xFFFFu)); }
int16_t indexRight(uint32_t frame) { return static_cast<int16_t>(static_cast<uint16_t>((frame >> 16) ^ 0x5A5Au)); }

// Frame index of a heard frame, -1 for silence or a frame that is not of the signal.
int64_t indexOf(float l, float r) {
    const double sl = std::round(static_cast<double>(l) * 32768.0);
    const double sr = std::round(static_cast<double>(r) * 32768.0);
    // Bit-exact means the float is exactly a 16-bit sample.
    if (sl != static_cast<double>(l) * 32768.0 || sr != static_cast<double>(r) * 32768.0) return -1;
    const auto ul = static_cast<uint16_t>(static_cast<int16_t>(sl));
    const auto ur = static_cast<uint16_t>(static_cast<int16_t>(sr));
    if (ul == 0 && ur == 0) return -1;
    const uint32_t high = static_cast<uint32_t>(ur ^ 0x5A5Au);
    if (high > 0x40) return -1;
    return static_cast<int64_t>(high << 16 | ul);
}

bool writeIndexFlac(const fs::path& flac, uint32_t frames) {
    const fs::path raw = flac.parent_path() / "index.raw";
    {
        std::vector<int16_t> data(static_cast<size_t>(frames) * 2);
        for (uint32_t i = 0; i < frames; ++i) {
            data[2 * i] = indexLeft(i);
            data[2 * i + 1] = indexRight(i);
        }
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 2));
    }
    return qv::testing::run({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                             "--channels=2", "--bps=16", "--sample-rate=44100", "-o", flac.string(), raw.string()}) ==
           0;
}

// Records the default sink's monitor as float stereo.
class MonitorRecorder {
public:
    bool open() {
        return static_cast<bool>(capture_.open("rec_sink.monitor", true, audio::CaptureCallback{&onBlock, this}));
    }
    std::vector<float> take() {
        std::lock_guard lock(mutex_);
        return std::move(samples_);
    }
    void clear() { take(); }
    size_t size() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<float> record(std::chrono::milliseconds d) {
        clear();
        std::this_thread::sleep_for(d);
        return take();
    }

private:
    static void onBlock(void* user, const void* data, uint32_t bytes, int64_t) {
        auto* self = static_cast<MonitorRecorder*>(user);
        const auto* f = static_cast<const float*>(data);
        std::lock_guard lock(self->mutex_);
        self->samples_.insert(self->samples_.end(), f, f + bytes / sizeof(float));
    }
    audio::PulseCapture capture_;
    std::mutex mutex_;
    std::vector<float> samples_;
};

// The frame indices heard, in order (-1 for frames that are not of the signal).
std::vector<int64_t> indices(const std::vector<float>& s) {
    std::vector<int64_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(indexOf(s[i], s[i + 1]));
    return out;
}

// Runs of consecutive indices: (first index, length).
std::vector<std::pair<int64_t, int64_t>> runs(const std::vector<int64_t>& idx) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int64_t v : idx) {
        if (v < 0) continue;
        if (!out.empty() && out.back().first + out.back().second == v)
            ++out.back().second;
        else
            out.emplace_back(v, 1);
    }
    return out;
}

int sinkInputs() {
    const fs::path dir = qv::testing::makeTempDir("qv_sinkinputs");
    const fs::path out = dir / "list.txt";
    int n = -1;
    if (qv::testing::run({"pactl", "list", "short", "sink-inputs"}, out.string()) == 0) {
        n = 0;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ++n;
    }
    fs::remove_all(dir);
    return n;
}

class FilePlayer : public qv::testing::SharedDaemonTest<PulseDaemon> {
protected:
    void SetUp() override {
        SharedDaemonTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        QV_REQUIRE_OR_SKIP(qv::testing::onPath("flac") && qv::testing::onPath("ffmpeg"), "flac/ffmpeg not installed");
        dir_ = qv::testing::makeTempDir("qv_fileplayer");
        ASSERT_TRUE(recorder_.open());
        // An idle null sink starts its monitor late, then with a large block: wait for it to run.
        ASSERT_TRUE(qv::testing::waitUntil([&] { return recorder_.size() > 0; }, 5000ms));
    }
    void TearDown() override {
        audio::FreePlaybackDevice(1);
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
    MonitorRecorder recorder_;
};

// Same rate as the sink: every sample comes out unchanged; a seek continues at exactly the frame
// asked for; pause holds the sink and resume continues where it stopped; freeing the device
// ends the output.
TEST_F(FilePlayer, PlaysBitExactSeeksPausesAndFreesTheDevice) {
    const fs::path file = dir_ / "index.flac";
    ASSERT_TRUE(writeIndexFlac(file, 40 * kRate));
    int err = -1;
    auto f = FileChannel::open(file.string(), &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(f->sampleRate(), kRate);
    EXPECT_EQ(f->lengthBytes(), int64_t{40} * kRate * 2 * 4);

    audio::InitPlaybackDevice(1);
    ASSERT_EQ(audio::outputGetDevice(), 1);
    recorder_.clear();
    ASSERT_TRUE(audio::channelPlay(f->handle())) << audio::errorGetCode();
    std::this_thread::sleep_for(1500ms);
    auto r = runs(indices(recorder_.take()));
    ASSERT_FALSE(r.empty());
    // The sink mixes a new stream in by rewinding what it had rendered, and its monitor misses the
    // rewound part: the first few milliseconds may be missing there, never changed.
    EXPECT_LT(r.front().first, kMonitorRewind) << "playback starts at the first frame";
    EXPECT_GE(r.front().second, kRate) << "at least a second without a changed or missing sample";
    EXPECT_EQ(r.size(), 1u);

    // Seek to 30 s: what follows the audio queued before starts at that frame exactly.
    ASSERT_TRUE(f->setPositionBytes(int64_t{30} * kRate * 8));
    recorder_.clear();
    ASSERT_TRUE(audio::channelPlay(f->handle(), true));
    std::this_thread::sleep_for(800ms);
    r = runs(indices(recorder_.take()));
    ASSERT_FALSE(r.empty());
    EXPECT_GE(r.back().first, 30 * kRate);
    EXPECT_LT(r.back().first, 30 * kRate + kMonitorRewind);
    EXPECT_GE(r.back().second, kRate / 2);
    EXPECT_GE(f->positionBytes(), int64_t{30} * kRate * 8);

    // Pause: the sink goes quiet; resume: it continues from the next frame.
    ASSERT_TRUE(audio::channelPause(f->handle()));
    EXPECT_EQ(audio::channelPlayState(f->handle()), audio::kActivePaused);
    std::this_thread::sleep_for(200ms);
    recorder_.clear();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(runs(indices(recorder_.take())).empty()) << "nothing is heard while paused";
    const int64_t heardBefore = f->positionBytes() / 8 - audio::channelOutputPending(f->handle());
    ASSERT_TRUE(audio::channelPlay(f->handle()));
    EXPECT_EQ(audio::channelPlayState(f->handle()), audio::kActivePlaying);
    std::this_thread::sleep_for(600ms);
    r = runs(indices(recorder_.take()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(static_cast<double>(r.front().first), static_cast<double>(heardBefore), kRate * 0.05);

    EXPECT_EQ(sinkInputs(), 1);
    audio::FreePlaybackDevice(1);
    EXPECT_EQ(audio::outputGetDevice(), -1);
    EXPECT_EQ(audio::channelPlayState(f->handle()), audio::kActiveStopped);
    EXPECT_TRUE(qv::testing::waitUntil([] { return sinkInputs() == 0; }, 3000ms)) << "the sink stream is gone";
}

// The archive player and prelisten each take the device: one giving it back leaves the other's
// stream playing; the last one frees the device. A device that cannot be opened is not taken, and
// giving back what was never taken changes nothing.
TEST_F(FilePlayer, TheDeviceIsFreedWhenItsLastUserGivesItBack) {
    const fs::path file = dir_ / "index.flac";
    ASSERT_TRUE(writeIndexFlac(file, 20 * kRate));
    int err = -1;
    auto f = FileChannel::open(file.string(), &err);
    ASSERT_TRUE(f) << err;

    EXPECT_FALSE(audio::InitPlaybackDevice(9)) << "no such sink";
    audio::FreePlaybackDevice(9);
    ASSERT_TRUE(audio::InitPlaybackDevice(1));
    ASSERT_TRUE(audio::InitPlaybackDevice(1));
    ASSERT_TRUE(audio::channelPlay(f->handle())) << audio::errorGetCode();
    std::this_thread::sleep_for(500ms);

    audio::FreePlaybackDevice(1);
    EXPECT_EQ(audio::outputGetDevice(), 1);
    recorder_.clear();
    std::this_thread::sleep_for(600ms);
    const auto r = runs(indices(recorder_.take()));
    ASSERT_FALSE(r.empty()) << "the other user's stream is heard";
    EXPECT_GE(r.back().second, kRate / 2);
    EXPECT_EQ(audio::channelPlayState(f->handle()), audio::kActivePlaying);
    EXPECT_EQ(sinkInputs(), 1);

    audio::FreePlaybackDevice(1);
    EXPECT_EQ(audio::outputGetDevice(), -1);
    EXPECT_EQ(audio::channelPlayState(f->handle()), audio::kActiveStopped);
    EXPECT_TRUE(qv::testing::waitUntil([] { return sinkInputs() == 0; }, 3000ms)) << "the sink stream is gone";
    audio::FreePlaybackDevice(1);  // nothing taken: nothing happens
    ASSERT_TRUE(audio::InitPlaybackDevice(1)) << "taken anew after it was freed";
    audio::FreePlaybackDevice(1);
    EXPECT_EQ(audio::outputGetDevice(), -1);
}

// Another rate: the server resamples; a 1 kHz sine comes out as 1 kHz at the same level.
TEST_F(FilePlayer, OtherRateComesOutAtTheSamePitchAndLevel) {
    const fs::path file = dir_ / "sine48k.flac";
    ASSERT_EQ(qv::testing::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "aevalsrc=0.25*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t):s=48000:d=5", "-c:a", "flac",
                                file.string()}),
              0);
    int err = -1;
    auto f = FileChannel::open(file.string(), &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(f->sampleRate(), 48000);
    audio::InitPlaybackDevice(1);
    ASSERT_TRUE(audio::channelPlay(f->handle()));
    std::this_thread::sleep_for(700ms);
    const auto s = recorder_.record(1000ms);
    ASSERT_GT(s.size(), static_cast<size_t>(kRate));
    // Zero crossings of the left channel give the pitch, the RMS the level.
    int rising = 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 2; i < s.size(); i += 2) {
        if (s[i - 2] < 0 && s[i] >= 0) ++rising;
        sum += static_cast<double>(s[i]) * s[i];
        ++n;
    }
    const double seconds = static_cast<double>(n) / kRate;
    EXPECT_NEAR(rising / seconds, 1000.0, 10.0);
    EXPECT_NEAR(std::sqrt(sum / static_cast<double>(n)), 0.25 / std::sqrt(2.0), 0.002);
}

// A seek lands on the exact frame asked for, also between the decoder's packets and back
// again; the length is the file's.
TEST(FileChannelSeek, ContinuesAtTheExactFrame) {
    const fs::path dir = qv::testing::makeTempDir("qv_fileseek");
    QV_REQUIRE_OR_SKIP(qv::testing::onPath("flac"), "flac not installed");
    const fs::path file = dir / "index.flac";
    ASSERT_TRUE(writeIndexFlac(file, 40 * kRate));
    int err = -1;
    auto f = FileChannel::open(file.string(), &err);
    ASSERT_TRUE(f) << err;
    std::vector<float> buf(2 * 1000);
    for (int64_t frame : {int64_t{30} * kRate, int64_t{12345}, int64_t{0}, int64_t{39} * kRate + 4097}) {
        ASSERT_TRUE(f->setPositionBytes(frame * 8));
        ASSERT_EQ(audio::channelGetData(f->handle(), buf.data(), 8000), 8000);
        EXPECT_EQ(indexOf(buf[0], buf[1]), frame);
        EXPECT_EQ(indexOf(buf[1998], buf[1999]), frame + 999);
        EXPECT_EQ(f->positionBytes(), (frame + 1000) * 8);
    }
    // Played to the end: the channel ends after the last frame.
    int64_t total = 39 * kRate + 5097;
    for (int64_t n; (n = audio::channelGetData(f->handle(), buf.data(), 8000)) > 0;) total += n / 8;
    EXPECT_EQ(total, 40 * kRate);
    EXPECT_EQ(audio::errorGetCode(), audio::kErrEnded);
    fs::remove_all(dir);
}

struct BadFile {
    const char* name;
    std::string content;
    int code;
};

void PrintTo(const BadFile& f, std::ostream* os) { *os << f.name << " -> " << f.code; }

class FilePlayerOpenErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(FilePlayerOpenErrors, GiveTheEngineCode) {
    const fs::path dir = qv::testing::makeTempDir("qv_badfile");
    const fs::path file = dir / GetParam().name;
    if (!GetParam().content.empty()) std::ofstream(file, std::ios::binary) << GetParam().content;
    int err = 0;
    EXPECT_EQ(FileChannel::open(file.string(), &err), nullptr);
    EXPECT_EQ(err, GetParam().code);
    fs::remove_all(dir);
}

// A WAV header naming a format tag nobody decodes.
std::string unknownCodecWav() {
    std::string w = "RIFF";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        w.push_back(static_cast<char>(v));
        w.push_back(static_cast<char>(v >> 8));
    };
    u32(36 + 4000);
    w += "WAVEfmt ";
    u32(16);
    u16(0x7A7A);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    w += "data";
    u32(4000);
    w += std::string(4000, '\x11');
    return w;
}

INSTANTIATE_TEST_SUITE_P(Files, FilePlayerOpenErrors,
                         ::testing::Values(BadFile{"missing.flac", "", 2},
                                           BadFile{"notes.mp3", std::string(3000, 'x') + "plain text", 41},
                                           BadFile{"odd:name.wav", unknownCodecWav(), 44}),
                         [](const auto& p) {
                             return std::to_string(p.index) + "_code" + std::to_string(p.param.code);
                         });

}  // namespace
}  // namespace qv::stream
