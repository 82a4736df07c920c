// Encoders as real processes: flac round trips, programs that die, stop without waiting,
// the grace time before a kill, and what the child inherits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "engine.h"
#include "test_util.h"

using namespace qv::audio;
using qv::audio::test::TempDir;

namespace {

std::vector<char> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> flacArgs(const std::string& out, int rate, int chans) {
    return {"flac",
            "-s",
            "-f",
            "--channels=" + std::to_string(chans),
            "--bps=16",
            "--sample-rate=" + std::to_string(rate),
            "--force-raw-format",
            "--sign=signed",
            "--endian=little",
            "-o",
            out,
            "-"};
}

std::vector<int16_t> decodeFlac(const TempDir& dir, const std::string& flacFile) {
    const std::string raw = dir.file("decoded.raw");
    const std::string cmd =
        "flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" + raw + "' '" + flacFile + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const auto bytes = readFile(raw);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Audio that flac must give back exactly: noise on the left, a ramp on the right.
struct KnownSignal {
    std::vector<float> in;
    std::vector<int16_t> expected;
    explicit KnownSignal(size_t frames) : in(frames * 2), expected(frames * 2) {
        std::mt19937 rng(11);
        for (size_t i = 0; i < frames; ++i) {
            const auto l = static_cast<int16_t>(static_cast<int>(rng() % 65536) - 32768);
            const auto r = static_cast<int16_t>(static_cast<int>(i % 65536) - 32768);
            in[2 * i] = l / 32768.0f;
            in[2 * i + 1] = r / 32768.0f;
            expected[2 * i] = l;
            expected[2 * i + 1] = r;
        }
    }
};

void expectSamples(const std::vector<int16_t>& got, const std::vector<int16_t>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

// The engine's log lines, for as long as it lives.
class LogCapture {
public:
    LogCapture() {
        setLogSink([this](const std::string& s) {
            std::lock_guard lock(m_);
            lines_.push_back(s);
        });
    }
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<std::string> with(const std::string& needle) {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (auto& l : lines_) {
            if (l.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Our child whose command line holds needle (0: none). The tests stop and continue encoder
// programs from outside, as a stalled disk would hold them up; the child leads its own process
// group, so kill(-pid) reaches the programs a shell started too. The spawn returns while the
// child may still be inside exec, with its command line not yet readable: look for a while.
pid_t childPid(const std::string& needle) {
    for (int attempt = 0; attempt < 400; ++attempt) {
        for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            pid_t pid = 0;
            while (children >> pid) {
                const auto cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
                if (std::string(cmd.begin(), cmd.end()).find(needle) != std::string::npos) return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// Dropped PCM bytes as the log gives them: seconds, one decimal.
std::string seconds(int64_t bytes, int rate, int chans) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (rate * chans * 2.0));
    return buf;
}

// The chain of the recorder: push stream -> mixer (limit, down-mix) -> level DSP -> encoder.
struct Chain {
    Handle src = 0, mixer = 0;
    Chain(int rate, int chans) {
        src = streamCreatePush(rate, chans, kSampleFloat);
        mixer = mixerCreate(rate, chans, kSampleFloat);
        EXPECT_TRUE(mixerAddChannel(mixer, src, kMixerChanDownmix | kMixerChanLimit));
    }
    ~Chain() {
        streamFree(src);
        streamFree(mixer);
    }
    // Puts frames and pulls them through, in uneven blocks.
    void run(const std::vector<float>& frames, int chans, size_t from, size_t to, unsigned seed = 3) {
        std::mt19937 rng(seed);
        std::vector<float> sink(20000 * chans);
        for (size_t pos = from; pos < to;) {
            const size_t n = std::min<size_t>(to - pos, 1 + rng() % 4000);
            ASSERT_GE(streamPutData(src, frames.data() + pos * chans, static_cast<uint32_t>(n * chans * 4)), 0);
            pos += n;
            const int64_t q = streamPutData(src, nullptr, 0);
            ASSERT_GE(channelGetData(mixer, sink.data(), static_cast<uint32_t>(q * 105 / 100 / 4 * 4)), 0);
        }
    }
};

// A known signal (noise, a ramp, and out-of-range values that must clip) goes through the chain
// into flac; flac's own decoder gives back exactly the 16-bit samples the conversion promises.
// The stop returns while the program is still busy, and afterwards the file is complete.
TEST(Encoder, FlacRoundTripIsSampleExactAndStopDoesNotWait) {
    TempDir dir;
    const int rate = 44100, chans = 2;
    const size_t frames = rate * 3 + 17;
    KnownSignal sig(frames);
    auto& in = sig.in;
    auto& expected = sig.expected;
    in[100] = 1.5f, expected[100] = 32767;
    in[101] = -3.0f, expected[101] = -32768;
    in[102] = 1.0f, expected[102] = 32767;

    Chain chain(rate, chans);
    const std::string out = dir.file("out.flac");
    // The program first sleeps, so it has taken nothing yet when the stop comes.
    auto args = flacArgs(out, rate, chans);
    std::string cmd = "sleep 1; exec";
    for (auto& a : args) cmd += " '" + a + "'";
    const Handle enc = encodeStart(chain.mixer, {"sh", "-c", cmd}, 0);
    ASSERT_NE(enc, 0u) << errorGetCode();
    EXPECT_TRUE(encodeIsActive(enc));
    chain.run(in, chans, 0, frames);
    ASSERT_TRUE(encodeStop(enc, true));
    EXPECT_FALSE(encodeIsActive(enc));
    EXPECT_FALSE(encodeWait(enc, 0)) << "the stop must not have waited for the program";
    // Audio pulled after the stop belongs to no file.
    chain.run(in, chans, 0, 1000);
    ASSERT_TRUE(encodeWait(enc, 30000));
    expectSamples(decodeFlac(dir, out), expected);
}

// A split: the old encoder stops, a new one starts on the same mixer, and the two files together
// hold every frame exactly once.
TEST(Encoder, SplitBetweenTwoEncodersIsGaplessWithoutOverlap) {
    TempDir dir;
    const int rate = 48000, chans = 1;
    const size_t frames = rate * 2;
    std::vector<float> in(frames);
    for (size_t i = 0; i < frames; ++i) in[i] = static_cast<float>(static_cast<int>(i % 60000) - 30000) / 32768.0f;
    Chain chain(rate, chans);
    const Handle a = encodeStart(chain.mixer, flacArgs(dir.file("a.flac"), rate, chans), 0);
    chain.run(in, chans, 0, 70001);
    ASSERT_TRUE(encodeStop(a, true));
    const Handle b = encodeStart(chain.mixer, flacArgs(dir.file("b.flac"), rate, chans), 0);
    ASSERT_NE(b, 0u);
    chain.run(in, chans, 70001, frames);
    ASSERT_TRUE(encodeStop(b, true));
    ASSERT_TRUE(encodeWait(a, 30000));
    ASSERT_TRUE(encodeWait(b, 30000));
    auto got = decodeFlac(dir, dir.file("a.flac"));
    const auto second = decodeFlac(dir, dir.file("b.flac"));
    EXPECT_EQ(got.size(), 70001u);
    got.insert(got.end(), second.begin(), second.end());
    ASSERT_EQ(got.size(), frames);
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(got[i], static_cast<int16_t>(static_cast<int>(i % 60000) - 30000)) << i;
}

// Files cut at channel positions: with an encoder delay the cut may lie behind the pull (within
// the delay) or ahead of it, and consecutive files still share no frame and miss none; a cut
// behind what was already handed on moves to the first frame not handed on. The last file gets
// what the delay holds when it is stopped, or when the channel is freed under it.
struct CutCase {
    const char* name;
    uint32_t delay;      // encoder delay in frames
    size_t pulledFirst;  // frames pulled before the cut is placed
    uint64_t cutAt;      // requested cut position
    uint64_t expected;   // position the cut lands on
    bool endByFree;      // the second file ends with the channel freed, not with encodeStop
};
class EncoderCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(EncoderCut, ConsecutiveFilesJoinAtTheCutPosition) {
    const CutCase& c = GetParam();
    TempDir dir;
    const int rate = 48000, chans = 1;
    const size_t frames = rate * 3;
    std::vector<float> in(frames);
    for (size_t i = 0; i < frames; ++i) in[i] = static_cast<float>(static_cast<int>(i % 60000) - 30000) / 32768.0f;
    Handle a = 0, b = 0;
    {
        Chain chain(rate, chans);
        ASSERT_TRUE(channelSetEncoderDelay(chain.mixer, c.delay));
        a = encodeStart(chain.mixer, flacArgs(dir.file("a.flac"), rate, chans), 0);
        chain.run(in, chans, 0, c.pulledFirst);
        uint64_t from = 0, to = 0;
        b = encodeStartAt(chain.mixer, flacArgs(dir.file("b.flac"), rate, chans), 0, {}, {}, c.cutAt, &from);
        ASSERT_NE(b, 0u);
        ASSERT_TRUE(encodeStopAt(a, c.cutAt, &to));
        EXPECT_EQ(from, c.expected);
        EXPECT_EQ(to, c.expected);
        chain.run(in, chans, c.pulledFirst, frames);
        EXPECT_FALSE(encodeIsActive(a));  // its end was handed on
        EXPECT_TRUE(encodeIsActive(b));
        encodeStop(a, true);  // fails once its program has finished and it has gone by itself
        if (!c.endByFree) {
            ASSERT_TRUE(encodeStop(b, true));
        }
    }
    ASSERT_TRUE(encodeWait(a, 30000));
    ASSERT_TRUE(encodeWait(b, 30000));
    auto got = decodeFlac(dir, dir.file("a.flac"));
    const auto second = decodeFlac(dir, dir.file("b.flac"));
    EXPECT_EQ(got.size(), c.expected);
    got.insert(got.end(), second.begin(), second.end());
    ASSERT_EQ(got.size(), frames);
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(got[i], static_cast<int16_t>(static_cast<int>(i % 60000) - 30000)) << i;
}

INSTANTIATE_TEST_SUITE_P(Positions, EncoderCut,
                         ::testing::Values(CutCase{"NoDelayAtThePull", 0, 70001, 70001, 70001, false},
                                           CutCase{"BehindThePull", 24000, 80001, 70001, 70001, false},
                                           CutCase{"AheadOfThePull", 24000, 60000, 70001, 70001, true},
                                           CutCase{"BeforeWhatWasHandedOn", 24000, 100000, 70001, 76000, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// An encoder started in the past (a file resumed after its encoder died) gets the frames kept
// beyond the delay from its start on at once, and the later ones as they come; a start older than
// what is kept moves to the oldest kept frame.
TEST(Encoder, StartInThePastGetsTheKeptHistory) {
    const int rate = 48000, chans = 1;
    const size_t frames = rate * 3;
    std::vector<float> in(frames);
    for (size_t i = 0; i < frames; ++i) in[i] = static_cast<float>(static_cast<int>(i % 60000) - 30000) / 32768.0f;
    const struct { uint64_t wanted, expected; } cases[] = {{40000, 40000}, {10000, 28000}};
    for (const auto& c : cases) {
        TempDir dir;
        Handle b = 0;
        {
            Chain chain(rate, chans);
            ASSERT_TRUE(channelSetEncoderDelay(chain.mixer, 24000, 48000));
            chain.run(in, chans, 0, 100000);  // handed on up to 76000, kept from 28000 on
            uint64_t from = 0;
            b = encodeStartAt(chain.mixer, flacArgs(dir.file("b.flac"), rate, chans), 0, {}, {}, c.wanted, &from);
            ASSERT_NE(b, 0u);
            EXPECT_EQ(from, c.expected);
            chain.run(in, chans, 100000, frames);
            ASSERT_TRUE(encodeStop(b, true));
        }
        ASSERT_TRUE(encodeWait(b, 30000));
        const auto got = decodeFlac(dir, dir.file("b.flac"));
        ASSERT_EQ(got.size(), frames - c.expected);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<int16_t>(static_cast<int>((i + c.expected) % 60000) - 30000)) << i;
    }
}

struct NotifyLog {
    std::mutex m;
    std::vector<std::pair<Handle, int>> calls;
    size_t count() {
        std::lock_guard lock(m);
        return calls.size();
    }
};

void recordNotify(Handle enc, int status, void* user) {
    auto* log = static_cast<NotifyLog*>(user);
    std::lock_guard lock(log->m);
    log->calls.emplace_back(enc, status);
}

struct DeathCase {
    const char* name;
    std::vector<std::string> argv;
};
class EncoderDeath : public ::testing::TestWithParam<DeathCase> {};

// A program that ends by itself (fails at once, stops reading, is killed) is reported once with
// kNotifyEncoder, the encoder turns inactive, and the puller goes on undisturbed.
TEST_P(EncoderDeath, ProgramEndingByItselfIsNotified) {
    Chain chain(44100, 2);
    NotifyLog log;
    const Handle enc = encodeStart(chain.mixer, GetParam().argv, 0);
    ASSERT_NE(enc, 0u);
    ASSERT_TRUE(encodeSetNotify(enc, recordNotify, &log));
    std::vector<float> in(44100 * 2, 0.1f);
    for (int i = 0; i < 200 && log.count() == 0; ++i) {
        chain.run(in, 2, 0, 4410);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.calls[0].first, enc);
    EXPECT_EQ(log.calls[0].second, kNotifyEncoder);
    EXPECT_FALSE(encodeIsActive(enc));
    chain.run(in, 2, 0, 44100);  // pulling on after the death is harmless
    EXPECT_TRUE(encodeStop(enc, true));
    EXPECT_TRUE(encodeWait(enc, 10000));
    EXPECT_EQ(log.count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, EncoderDeath,
                         ::testing::Values(DeathCase{"FailsAtOnce", {"false"}},
                                           DeathCase{"StopsReading", {"sh", "-c", "head -c 100000 >/dev/null"}},
                                           DeathCase{"KilledFromOutside",
                                                     {"sh", "-c", "cat >/dev/null & sleep 0.3; kill -9 $$"}}),
                         [](const auto& param) { return std::string(param.param.name); });

template <class Pred>
bool waitUntil(Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The recorder sets the notification right after the start; a program that fails at once is
// often reaped before that. Its death is still reported, exactly once. Every fifth round sets
// the notification only after the reap for certain, and then waits out more writer turns.
TEST(Encoder, DeathBeforeTheNotificationIsSetIsReportedOnce) {
    Chain chain(44100, 2);
    for (int i = 0; i < 100; ++i) {
        NotifyLog log;
        const Handle enc = encodeStart(chain.mixer, {"false"}, 0);
        ASSERT_NE(enc, 0u);
        const bool late = i % 5 == 4;
        if (late) {
            ASSERT_TRUE(waitUntil([&] { return !encodeIsActive(enc); }, 10000));
        }
        ASSERT_TRUE(encodeSetNotify(enc, recordNotify, &log));
        ASSERT_TRUE(waitUntil([&] { return log.count() > 0; }, 10000)) << "round " << i;
        if (late) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(encodeStop(enc, true));
        ASSERT_TRUE(encodeWait(enc, 10000));
        ASSERT_EQ(log.count(), 1u) << "round " << i;
        EXPECT_EQ(log.calls[0].first, enc);
        EXPECT_EQ(log.calls[0].second, kNotifyEncoder);
    }
}

// A death nobody was told about yet is forgotten by a stop, and by removing the notification:
// once encodeSetNotify(nullptr) returns, nothing more arrives.
TEST(Encoder, UnreportedDeathIsDroppedByStopOrRemoval) {
    Chain chain(44100, 2);
    for (int i = 0; i < 20; ++i) {
        NotifyLog log;
        const Handle enc = encodeStart(chain.mixer, {"false"}, 0);
        ASSERT_NE(enc, 0u);
        ASSERT_TRUE(waitUntil([&] { return !encodeIsActive(enc); }, 10000));
        size_t seen = 0;
        if (i % 2 == 0) {
            ASSERT_TRUE(encodeStop(enc, true));
            encodeSetNotify(enc, recordNotify, &log);  // the handle may be gone already
        } else {
            ASSERT_TRUE(encodeSetNotify(enc, recordNotify, &log));
            ASSERT_TRUE(encodeSetNotify(enc, nullptr, nullptr));
            seen = log.count();  // 0 or 1: the writer may have been quicker than the removal
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(encodeStop(enc, true));
        }
        ASSERT_TRUE(encodeWait(enc, 10000));
        EXPECT_EQ(log.count(), seen) << "round " << i;
    }
}

// Stopping is never reported as the program ending by itself, with or without the queue.
TEST(Encoder, StoppedEncoderIsNotNotified) {
    for (bool queue : {true, false}) {
        Chain chain(44100, 2);
        NotifyLog log;
        const Handle enc = encodeStart(chain.mixer, {"cat"}, 0);
        ASSERT_NE(enc, 0u);
        encodeSetNotify(enc, recordNotify, &log);
        std::vector<float> in(44100 * 2, 0.1f);
        chain.run(in, 2, 0, 44100);
        ASSERT_TRUE(encodeStop(enc, queue));
        ASSERT_TRUE(encodeWait(enc, 10000));
        EXPECT_EQ(log.count(), 0u);
    }
}

TEST(Encoder, MissingProgramFailsWithFileOpen) {
    Chain chain(44100, 2);
    EXPECT_EQ(encodeStart(chain.mixer, {"qv-no-such-encoder-program"}, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrFileOpen);
    EXPECT_EQ(encodeStart(chain.mixer, {"/nonexistent/dir/flac"}, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrFileOpen);
    EXPECT_EQ(encodeStart(chain.mixer, {}, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrIllParam);
}

// The program sees stdin, stdout and stderr and nothing else of ours, even descriptors that were
// opened without close-on-exec.
TEST(Encoder, ChildInheritsOnlyStandardDescriptors) {
    TempDir dir;
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    Chain chain(44100, 2);
    const std::string out = dir.file("fds.txt");
    const Handle enc = encodeStart(chain.mixer, {"sh", "-c", "ls /proc/$$/fd; cat >/dev/null"}, 0, out);
    ASSERT_NE(enc, 0u);
    ASSERT_TRUE(encodeStop(enc, true));
    ASSERT_TRUE(encodeWait(enc, 10000));
    ::close(leaked);
    std::istringstream lines(std::string(readFile(out).data(), readFile(out).size()));
    std::vector<std::string> fds{std::istream_iterator<std::string>(lines), {}};
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

// A program that ignores the end of its input and sits idle makes no progress: it is killed once
// the grace time passed without any, the log sink names its file, and it is reaped.
TEST(Encoder, ProgramIgnoringEndOfInputIsKilledAfterGrace) {
    LogCapture logs;
    setEncoderGraceMs(1000);
    Chain chain(44100, 2);
    NotifyLog log;
    const Handle enc =
        encodeStart(chain.mixer, {"sh", "-c", "cat >/dev/null; trap '' TERM; exec sleep 600"}, 0, {}, "idle.mp3");
    ASSERT_NE(enc, 0u);
    encodeSetNotify(enc, recordNotify, &log);
    std::vector<float> in(44100 * 2, 0.1f);
    chain.run(in, 2, 0, 44100);
    ASSERT_TRUE(encodeStop(enc, true));
    EXPECT_FALSE(encodeWait(enc, 500)) << "within the grace time the program is left alone";
    ASSERT_TRUE(encodeWait(enc, 10000));
    setEncoderGraceMs(kDefaultEncoderGraceMs);
    const auto killed = logs.with("killed");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_NE(killed[0].find("Encoder idle.mp3 (pid "), std::string::npos) << killed[0];
    EXPECT_NE(killed[0].find("made no progress for "), std::string::npos) << killed[0];
    EXPECT_EQ(log.count(), 0u);
}

// A program held up by its disk (here: stopped) while recording and for 45 s after its stop is
// neither cut off nor killed with the default grace time: everything queued meanwhile, more than
// its pipe holds, reaches the file, sample-exact.
TEST(Encoder, ProgramBlockedFor45sAfterItsStopFinishesItsFile) {
    TempDir dir;
    LogCapture logs;
    const int rate = 44100, chans = 2;
    const size_t frames = rate * 12;  // 2 MiB of PCM
    const KnownSignal sig(frames);
    Chain chain(rate, chans);
    const std::string out = dir.file("blocked.flac");
    const Handle enc = encodeStart(chain.mixer, flacArgs(out, rate, chans), 0, {}, out);
    ASSERT_NE(enc, 0u);
    const pid_t pid = childPid(out);
    ASSERT_GT(pid, 0);
    chain.run(sig.in, chans, 0, rate);
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
    chain.run(sig.in, chans, rate, frames);
    ASSERT_TRUE(encodeStop(enc, true));
    EXPECT_FALSE(encodeWait(enc, 45000));
    EXPECT_GT(encodeGetQueued(enc), 0) << "part of the audio must still wait in the queue";
    ASSERT_EQ(::kill(-pid, SIGCONT), 0);
    ASSERT_TRUE(encodeWait(enc, 30000));
    EXPECT_TRUE(logs.with(out).empty());
    expectSamples(decodeFlac(dir, out), sig.expected);
}

// After its stop a program that never moves again (stopped for good, with audio still queued) is
// cut off once the short grace time passed without progress, and killed one grace time later.
TEST(Encoder, ProgramWithoutProgressAfterItsStopIsCutOffAndKilled) {
    TempDir dir;
    LogCapture logs;
    setEncoderGraceMs(2000);
    Chain chain(48000, 2);
    const std::string label = dir.file("frozen.mp3");
    const Handle enc = encodeStart(chain.mixer, {"sh", "-c", "cat >/dev/null; exit 0", label}, 0, {}, label);
    ASSERT_NE(enc, 0u);
    const pid_t pid = childPid(label);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
    std::vector<float> in(48000 * 2 * 8, 0.1f);  // 3 MiB of PCM: more than the pipe holds
    chain.run(in, 2, 0, 48000 * 8);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(encodeStop(enc, true));
    EXPECT_FALSE(encodeWait(enc, 1500));
    ASSERT_TRUE(encodeWait(enc, 15000));
    const auto took = std::chrono::steady_clock::now() - stopped;
    ::kill(-pid, SIGKILL);  // the cat the shell started
    EXPECT_GT(took, std::chrono::milliseconds(3000)) << "the grace runs anew once the input is closed";
    EXPECT_LT(took, std::chrono::seconds(8));
    setEncoderGraceMs(kDefaultEncoderGraceMs);
    const auto cut = logs.with("its input is closed");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NE(cut[0].find("Encoder " + label + " was stopped and made no progress for 2 s"), std::string::npos)
        << cut[0];
    const auto killed = logs.with("killed");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_NE(killed[0].find("Encoder " + label + " (pid " + std::to_string(pid) + ")"), std::string::npos)
        << killed[0];
}

// A program that is slow but alive (it reads a little, sleeps, writes) keeps going after its stop
// for much longer than the grace time, and gets every byte, although everything sat in its pipe
// and the writer had nothing more to give it after the first moment.
TEST(Encoder, SlowProgramIsNotKilledWhileItProgresses) {
    TempDir dir;
    LogCapture logs;
    setEncoderGraceMs(2000);
    Chain chain(44100, 2);
    const std::string out = dir.file("slow.raw");
    const Handle enc = encodeStart(
        chain.mixer,
        {"sh", "-c",
         "while :; do n=$(head -c 16384 | tee -a \"$0\" | wc -c); [ \"$n\" -gt 0 ] || exit 0; sleep 0.25; done", out},
        0, {}, out);
    ASSERT_NE(enc, 0u);
    std::vector<float> in(44100 * 2 * 2, 0.1f);  // 2 s: 22 rounds of the loop
    chain.run(in, 2, 0, 44100 * 2);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(encodeStop(enc, true));
    ASSERT_TRUE(encodeWait(enc, 60000));
    EXPECT_GT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(4)) << "slower than twice the grace";
    setEncoderGraceMs(kDefaultEncoderGraceMs);
    EXPECT_TRUE(logs.with(out).empty());
    EXPECT_EQ(readFile(out).size(), 44100u * 2 * 2 * 2);
}

// A program that takes nothing: the puller is never held up, the audio beyond the queue limit is
// dropped, counted and reported, and a stop without the queue lets it go.
TEST(Encoder, FullQueueDropsWithoutHoldingThePuller) {
    LogCapture logs;
    setEncoderQueueLimit(1);  // the smallest queue the encoder accepts (its initial stock)
    Chain chain(48000, 2);
    const Handle enc = encodeStart(chain.mixer, {"sh", "-c", "exec sleep 2"}, 0);
    setEncoderQueueLimit(kDefaultEncoderQueueBytes);
    ASSERT_NE(enc, 0u);
    std::vector<float> in(48000 * 2 * 20, 0.25f);
    int64_t pulled = 0;
    channelSetDsp(
        chain.mixer, [](Handle, Handle, float*, uint32_t bytes, void* u) { *static_cast<int64_t*>(u) += bytes; },
        &pulled, 0);
    chain.run(in, 2, 0, 48000 * 20);
    EXPECT_EQ(pulled, 48000LL * 20 * 8) << "every frame passed the mixer";
    const int64_t dropped = encodeGetDropped(enc);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(dropped % 4, 0) << "whole frames";
    EXPECT_LE(encodeGetQueued(enc) + dropped, 48000LL * 20 * 4);
    ASSERT_TRUE(encodeStop(enc, false));
    ASSERT_TRUE(encodeWait(enc, 10000));
    EXPECT_FALSE(logs.with("Encoder queue full (sh): ").empty());
}

// A disk stalled for minutes drops audio on every pull. The log says which file lost how many
// seconds, once when it starts (not for every writer turn while it lasts) and in all at the end.
TEST(Encoder, DropsAreLoggedInSecondsPerFile) {
    TempDir dir;
    LogCapture logs;
    setEncoderQueueLimit(1);
    const int rate = 48000, chans = 2;
    Chain chain(rate, chans);
    const std::string label = dir.file("stalled.mp3");
    const Handle enc = encodeStart(chain.mixer, {"sh", "-c", "cat >/dev/null; exit 0", label}, 0, {}, label);
    setEncoderQueueLimit(kDefaultEncoderQueueBytes);
    ASSERT_NE(enc, 0u);
    const pid_t pid = childPid(label);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
    std::vector<float> in(rate * chans, 0.1f);
    for (int i = 0; i < 20; ++i) chain.run(in, chans, 0, rate);  // beyond pipe and queue
    for (int i = 0; i < 15; ++i) {                               // 3 s of writer turns that see new drops
        chain.run(in, chans, 0, rate);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const int64_t dropped = encodeGetDropped(enc);
    ASSERT_GT(dropped, rate * chans * 2 * 10);
    const auto during = logs.with("Encoder queue full (" + label + "): ");
    ASSERT_EQ(during.size(), 1u);
    EXPECT_NE(during[0].find(" s of audio dropped ("), std::string::npos) << during[0];
    ASSERT_EQ(::kill(-pid, SIGCONT), 0);
    ASSERT_TRUE(encodeStop(enc, false));
    ASSERT_TRUE(encodeWait(enc, 10000));
    const auto total = logs.with(seconds(dropped, rate, chans) + " s of audio dropped in all");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NE(total[0].find(label), std::string::npos) << total[0];
}

// Freeing the channel stops its encoders with their queue: the file is complete.
TEST(Encoder, FreeingTheChannelFinishesTheFile) {
    TempDir dir;
    const int rate = 44100;
    std::vector<float> in(rate, 0.0f);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 1000) / 32768.0f;
    auto chain = std::make_unique<Chain>(rate, 1);
    const Handle enc = encodeStart(chain->mixer, flacArgs(dir.file("f.flac"), rate, 1), 0);
    ASSERT_NE(enc, 0u);
    chain->run(in, 1, 0, in.size());
    chain.reset();
    ASSERT_TRUE(encodeWait(enc, 30000));
    EXPECT_EQ(decodeFlac(dir, dir.file("f.flac")).size(), in.size());
}

}  // namespace
