// Channels, push streams, mixers and DSPs, pulled the way the recorder pulls them.

#include "engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "test_util.h"

using namespace qv::audio;
using qv::audio::test::fitSine;

namespace {

// Pushes frames of a stereo or mono source into a push stream.
int64_t put(Handle s, const std::vector<float>& frames, size_t firstFrame, size_t count, int chans) {
    return streamPutData(s, frames.data() + firstFrame * chans, static_cast<uint32_t>(count * chans * sizeof(float)));
}

// Pulls the mixer the way a capture callback does: 5 % more than is queued in the source.
size_t pullLikeCapture(Handle src, Handle mixer, std::vector<float>& out, int mixChans) {
    const int64_t q = streamPutData(src, nullptr, 0);
    const double t = bytes2Seconds(src, q) * 1.05;
    const int64_t n = seconds2Bytes(mixer, t);
    std::vector<float> buf(static_cast<size_t>(n) / sizeof(float) + 1);
    const int64_t got = channelGetData(mixer, buf.data(), static_cast<uint32_t>(n));
    EXPECT_GE(got, 0);
    const size_t samples = static_cast<size_t>(std::max<int64_t>(got, 0)) / sizeof(float);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(samples));
    return samples / static_cast<size_t>(mixChans);
}

struct ResampleCase {
    int inRate, inChans, outRate, outChans;
};

class MixerConvert : public ::testing::TestWithParam<ResampleCase> {};

// A sine of known frequency and a DC offset goes in; what comes out must be the same sine at the
// mixer's rate (the fit's residual shows a wrong rate, a gap or inserted silence at once), with
// the down-mix's amplitude, and after the end mark the frame count must match the rate ratio.
TEST_P(MixerConvert, SineSurvivesAtStatedAccuracy) {
    const auto c = GetParam();
    const double freq = 997.0;
    const size_t inFrames = static_cast<size_t>(c.inRate) * 2;
    std::vector<float> in(inFrames * c.inChans);
    for (size_t i = 0; i < inFrames; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * freq * static_cast<double>(i) / c.inRate));
        // Stereo: left carries 1.5x, right 0.5x the sine, so the mono down-mix (average) is 1x.
        for (int ch = 0; ch < c.inChans; ++ch)
            in[i * c.inChans + ch] = c.inChans == 1 ? v : (ch == 0 ? 1.5f * v : 0.5f * v);
    }
    const Handle src = streamCreatePush(c.inRate, c.inChans, kSampleFloat | kStreamDecode);
    const Handle mixer = mixerCreate(c.outRate, c.outChans, kSampleFloat | kStreamDecode);
    ASSERT_NE(src, 0u);
    ASSERT_NE(mixer, 0u);
    ASSERT_TRUE(mixerAddChannel(mixer, src, kMixerChanDownmix | kMixerChanLimit));

    std::vector<float> out;
    std::mt19937 rng(7);
    size_t pos = 0;
    while (pos < inFrames) {
        const size_t n = std::min<size_t>(inFrames - pos, 1 + rng() % 1500);
        ASSERT_GE(put(src, in, pos, n, c.inChans), 0);
        pos += n;
        pullLikeCapture(src, mixer, out, c.outChans);
    }
    streamPutData(src, nullptr, kStreamEnd);
    std::vector<float> buf(8192 * c.outChans);
    for (int i = 0; i < 100; ++i) {
        const int64_t got = channelGetData(mixer, buf.data(), static_cast<uint32_t>(buf.size() * sizeof(float)));
        if (got <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
    }

    const size_t outFrames = out.size() / c.outChans;
    const double expectedFrames = static_cast<double>(inFrames) * c.outRate / c.inRate;
    EXPECT_NEAR(static_cast<double>(outFrames), expectedFrames, 2.0);

    // Leave out the filter's edges (20 ms on each side).
    const size_t edge = static_cast<size_t>(c.outRate / 50);
    for (int ch = 0; ch < c.outChans; ++ch) {
        double expectedAmp = 0.5;
        if (c.inChans == 2 && c.outChans == 2) expectedAmp = ch == 0 ? 0.75 : 0.25;
        const auto fit = fitSine(out, c.outChans, ch, freq, c.outRate, edge, outFrames - edge);
        EXPECT_NEAR(fit.amplitude, expectedAmp, expectedAmp * 1e-3) << "channel " << ch;
        EXPECT_LT(fit.residualRms, 1e-4) << "channel " << ch;
        EXPECT_NEAR(fit.offset, 0.0, 1e-4);
    }
    streamFree(src);
    streamFree(mixer);
}

INSTANTIATE_TEST_SUITE_P(Rates, MixerConvert,
                         ::testing::Values(ResampleCase{48000, 2, 44100, 1}, ResampleCase{48000, 2, 44100, 2},
                                           ResampleCase{44100, 1, 48000, 2}, ResampleCase{48000, 2, 48000, 1},
                                           ResampleCase{96000, 2, 44100, 2}, ResampleCase{22050, 1, 44100, 1}));

// With the limit flag a pull larger than what the source gave returns only what can be
// produced, never silence; the rest follows seamlessly once the source delivers more.
TEST(Mixer, LimitNeverPadsAndKeepsTheRemainder) {
    for (int outRate : {48000, 44100}) {
        SCOPED_TRACE(outRate);
        const Handle src = streamCreatePush(48000, 1, kSampleFloat);
        const Handle mixer = mixerCreate(outRate, 1, kSampleFloat);
        ASSERT_TRUE(mixerAddChannel(mixer, src, kMixerChanLimit | kMixerChanDownmix));
        // A ramp around 0.5 never touches 0, so any inserted silence stands out.
        std::vector<float> in(48000);
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f + 0.25f * std::sin(static_cast<float>(i) * 0.01f);

        std::vector<float> out, buf(100000);
        ASSERT_GE(put(src, in, 0, 1000, 1), 0);
        int64_t got = channelGetData(mixer, buf.data(), 100000 * 4);
        ASSERT_GE(got, 0);
        EXPECT_LE(got / 4, outRate == 48000 ? 1000 : 1000 * outRate / 48000);
        if (outRate == 48000) {
            EXPECT_EQ(got / 4, 1000);
        }
        out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
        EXPECT_EQ(channelGetData(mixer, buf.data(), 100000 * 4), 0) << "nothing new was delivered";

        ASSERT_GE(put(src, in, 1000, 47000, 1), 0);
        for (int i = 0; i < 10; ++i) {
            got = channelGetData(mixer, buf.data(), 7000 * 4);
            ASSERT_GE(got, 0);
            out.insert(out.end(), buf.begin(), buf.begin() + got / 4);
        }
        EXPECT_GT(out.size(), static_cast<size_t>(outRate) * 95 / 100);
        EXPECT_LE(out.size(), static_cast<size_t>(outRate));
        // No zero inserted anywhere after the resampler has settled.
        const size_t settle = outRate == 48000 ? 0 : 200;
        for (size_t i = settle; i < out.size(); ++i) ASSERT_GT(out[i], 0.2f) << "at " << i;
        if (outRate == 48000) {
            for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << "at " << i;
        }
        streamFree(src);
        streamFree(mixer);
    }
}

// A mixer as the source of another mixer, and 16-bit push streams (classic capture) as sources.
TEST(Mixer, ChainedMixersAnd16BitSource) {
    const Handle src = streamCreatePush(44100, 2, 0);
    const Handle inner = mixerCreate(44100, 2, kSampleFloat);
    const Handle outer = mixerCreate(44100, 2, kSampleFloat);
    ASSERT_TRUE(mixerAddChannel(inner, src, kMixerChanDownmix));
    ASSERT_TRUE(mixerAddChannel(outer, inner, kMixerChanDownmix | kMixerChanLimit));
    EXPECT_FALSE(mixerAddChannel(inner, outer, 0)) << "a loop must be refused";
    EXPECT_EQ(errorGetCode(), kErrIllParam);
    EXPECT_FALSE(mixerAddChannel(outer, src, 0));
    EXPECT_EQ(errorGetCode(), kErrAlready);

    std::vector<int16_t> pcm = {1000, -1000, 32767, -32768, 0, 16384};
    ASSERT_EQ(streamPutData(src, pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), 12);
    float out[16] = {};
    ASSERT_EQ(channelGetData(outer, out, sizeof out), 24) << "three stereo frames as float";
    for (size_t i = 0; i < pcm.size(); ++i) EXPECT_FLOAT_EQ(out[i], pcm[i] / 32768.0f);
    EXPECT_EQ(channelGetData(outer, out, sizeof out), 0);
    for (Handle h : {src, inner, outer}) EXPECT_TRUE(streamFree(h));
}

// Procedure streams (decoders) end with the end flag; an auto-free source leaves its mixer.
TEST(Mixer, ProcStreamEndsAndAutoFrees) {
    struct Feed {
        int calls = 0;
    } feed;
    auto proc = [](Handle, void* buf, uint32_t len, void* user) -> uint32_t {
        auto* f = static_cast<Feed*>(user);
        if (f->calls++ >= 3) return kStreamProcEnd;
        const uint32_t n = std::min<uint32_t>(len, 400 * 8);
        auto* p = static_cast<float*>(buf);
        for (uint32_t i = 0; i < n / 4; ++i) p[i] = 0.25f;
        return n;
    };
    const Handle s = streamCreate(44100, 2, kSampleFloat, proc, &feed);
    const Handle mixer = mixerCreate(44100, 2, kSampleFloat);
    ASSERT_TRUE(mixerAddChannel(mixer, s, kStreamAutoFree | kMixerChanDownmix));
    std::vector<float> buf(44100 * 2);
    size_t total = 0;
    for (int i = 0; i < 10; ++i) {
        const int64_t got = channelGetData(mixer, buf.data(), 1000 * 8);
        ASSERT_GE(got, 0);
        total += static_cast<size_t>(got) / 8;
    }
    EXPECT_EQ(total, 1200u);
    EXPECT_EQ(channelIsActive(s), kActiveStopped);
    float x[2];
    EXPECT_EQ(channelGetData(s, x, sizeof x), -1) << "the mixer freed its ended source";
    EXPECT_EQ(errorGetCode(), kErrHandle);
    streamFree(mixer);
}

// DSPs run by priority, highest first (equal ones in the order they were set), see the changes of
// the ones before them, and stop running once removed.
TEST(Dsp, RunsInPriorityOrder) {
    struct Log {
        std::vector<int> order;
        std::vector<float> firstSample;
    } log;
    struct Tag {
        int id;
        Log* log;
    };
    auto proc = [](Handle, Handle, float* buf, uint32_t bytes, void* user) {
        auto* t = static_cast<Tag*>(user);
        ASSERT_GE(bytes, 4u);
        t->log->order.push_back(t->id);
        t->log->firstSample.push_back(buf[0]);
        buf[0] *= 2;  // each DSP doubles the first sample, so each sees the ones before it
    };
    Tag a{0, &log}, b{-1000, &log}, c{5, &log}, d{0, &log}, e{7, &log};
    const Handle src = streamCreatePush(48000, 1, kSampleFloat);
    const Handle mixer = mixerCreate(48000, 1, kSampleFloat);
    mixerAddChannel(mixer, src, kMixerChanLimit);
    const Handle ha = channelSetDsp(mixer, proc, &a, 0);
    channelSetDsp(mixer, proc, &b, -1000);
    channelSetDsp(mixer, proc, &c, 5);
    channelSetDsp(mixer, proc, &d, 0);
    const Handle he = channelSetDsp(mixer, proc, &e, 7);
    ASSERT_NE(ha, 0u);
    float one = 1.0f, outv = 0;
    streamPutData(src, &one, 4);
    ASSERT_EQ(channelGetData(mixer, &outv, 4), 4);
    EXPECT_EQ(log.order, (std::vector<int>{7, 5, 0, 0, -1000}));
    EXPECT_EQ(log.firstSample, (std::vector<float>{1, 2, 4, 8, 16}));
    EXPECT_EQ(outv, 32.0f);
    // Order among the two equal priorities: a before d.
    EXPECT_TRUE(channelRemoveDsp(mixer, ha));
    EXPECT_TRUE(channelRemoveDsp(mixer, he));
    EXPECT_FALSE(channelRemoveDsp(mixer, he));
    log.order.clear();
    streamPutData(src, &one, 4);
    ASSERT_EQ(channelGetData(mixer, &outv, 4), 4);
    EXPECT_EQ(log.order, (std::vector<int>{5, 0, -1000}));
    streamFree(src);
    streamFree(mixer);
}

// Two threads: a producer puts a frame counter in random chunk sizes while a consumer pulls in
// other random sizes, directly or through a mixer. Every value must arrive once, in order.
class PushStress : public ::testing::TestWithParam<bool> {};

TEST_P(PushStress, CountedValuesArriveInOrder) {
    const bool viaMixer = GetParam();
    constexpr uint32_t kTotal = 4'000'000;                              // below 2^24, exact in float
    const Handle src = streamCreatePush(48000, 1, kSampleFloat, 0.05);  // 2400 frames: wraps constantly
    Handle puller = src;
    if (viaMixer) {
        puller = mixerCreate(48000, 1, kSampleFloat);
        ASSERT_TRUE(mixerAddChannel(puller, src, kMixerChanLimit));
    }
    std::atomic<bool> failed{false};
    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<float> chunk(3000);
        uint32_t next = 0;
        while (next < kTotal && !failed) {
            const int64_t queued = streamPutData(src, nullptr, 0);
            const int64_t room = 2400 - queued / 4;
            const uint32_t n = std::min<uint32_t>({static_cast<uint32_t>(1 + rng() % 700), kTotal - next,
                                                   static_cast<uint32_t>(std::max<int64_t>(room, 0))});
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(next + i);
            if (streamPutData(src, chunk.data(), n * 4) < 0) failed = true;
            next += n;
        }
    });
    std::mt19937 rng(2);
    std::vector<float> buf(5000);
    uint32_t expect = 0;
    while (expect < kTotal && !failed) {
        const int64_t got = channelGetData(puller, buf.data(), static_cast<uint32_t>((1 + rng() % 5000) * 4));
        ASSERT_GE(got, 0);
        for (int64_t i = 0; i < got / 4; ++i) {
            if (buf[i] != static_cast<float>(expect)) {
                failed = true;
                ADD_FAILURE() << "expected " << expect << " got " << buf[i];
                break;
            }
            ++expect;
        }
    }
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(expect, kTotal);
    EXPECT_EQ(streamGetDropped(src), 0);
    streamFree(src);
    if (viaMixer) streamFree(puller);
}

INSTANTIATE_TEST_SUITE_P(Consumers, PushStress, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "ThroughMixer" : "Direct"; });

// A full ring takes what fits in whole frames, reports the put as failed, counts the rest and
// the log sink hears about it.
TEST(PushStream, FullRingDropsCountsAndReports) {
    std::mutex m;
    std::vector<std::string> logs;
    setLogSink([&](const std::string& s) {
        std::lock_guard lock(m);
        logs.push_back(s);
    });
    const Handle s = streamCreatePush(1000, 2, kSampleFloat, 0.1);  // 100 frames = 800 bytes
    std::vector<float> data(2 * 150, 0.1f);
    EXPECT_EQ(streamPutData(s, data.data(), 60 * 8), 480);
    EXPECT_EQ(streamPutData(s, data.data(), 60 * 8 + 3), -1) << "a trailing partial frame is ignored";
    EXPECT_EQ(errorGetCode(), kErrMem);
    EXPECT_EQ(streamPutData(s, nullptr, 0), 800);
    EXPECT_EQ(streamGetDropped(s), 20 * 8);
    bool heard = false;
    for (int i = 0; i < 40 && !heard; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(m);
        for (auto& l : logs) heard |= l.find("160 bytes of audio dropped") != std::string::npos;
    }
    EXPECT_TRUE(heard);
    setLogSink(nullptr);
    streamFree(s);
}

struct SecondsCase {
    int freq, chans;
    unsigned flags;
    double seconds;
    int64_t bytes;
};
class Seconds : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(Seconds, WholeFramesBothWays) {
    const auto c = GetParam();
    const Handle s = streamCreatePush(c.freq, c.chans, c.flags);
    EXPECT_EQ(seconds2Bytes(s, c.seconds), c.bytes);
    if (c.bytes >= 0) {
        EXPECT_NEAR(bytes2Seconds(s, c.bytes), c.seconds, 1.0 / c.freq);
        EXPECT_EQ(errorGetCode(), kOk);
    } else {
        EXPECT_EQ(errorGetCode(), kErrIllParam);
    }
    streamFree(s);
}

INSTANTIATE_TEST_SUITE_P(Table, Seconds,
                         ::testing::Values(SecondsCase{44100, 2, kSampleFloat, 0.1, 4410 * 8},
                                           SecondsCase{48000, 1, 0, 1.0, 96000},
                                           SecondsCase{44100, 2, 0, 1.05 * 0.01, 463 * 4},
                                           SecondsCase{8000, 6, kSampleFloat, 0.0, 0},
                                           SecondsCase{44100, 2, kSampleFloat, -0.5, -1}));

TEST(Handles, BadFormatsAndHandlesAreRejected) {
    EXPECT_EQ(streamCreatePush(0, 2, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrFormat);
    EXPECT_EQ(mixerCreate(44100, 0, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrFormat);
    EXPECT_EQ(streamCreate(44100, 2, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(errorGetCode(), kErrIllParam);
    EXPECT_STREQ(errorText(46), "the device is busy");
    EXPECT_STREQ(errorText(14), "No description");
}

// Every call on a freed handle fails with kErrHandle and touches nothing.
TEST(Handles, FreedHandleIsRejected) {
    const Handle s = streamCreatePush(44100, 2, kSampleFloat);
    const Handle m = mixerCreate(44100, 2, kSampleFloat);
    ASSERT_TRUE(mixerAddChannel(m, s, kMixerChanLimit));
    ASSERT_TRUE(streamFree(s));
    ASSERT_TRUE(streamFree(m));
    float buf[8] = {};
    ChannelInfo info;
    EXPECT_EQ(channelGetData(m, buf, sizeof buf), -1);
    EXPECT_EQ(errorGetCode(), kErrHandle);
    EXPECT_EQ(streamPutData(s, buf, sizeof buf), -1);
    EXPECT_EQ(errorGetCode(), kErrHandle);
    EXPECT_FALSE(channelGetInfo(s, &info));
    EXPECT_EQ(bytes2Seconds(m, 100), -1);
    EXPECT_EQ(seconds2Bytes(m, 1.0), -1);
    EXPECT_EQ(channelSetDsp(
                  m, [](Handle, Handle, float*, uint32_t, void*) {}, nullptr, 0),
              0u);
    EXPECT_FALSE(mixerAddChannel(m, s, 0));
    EXPECT_FALSE(streamFree(s));
    EXPECT_EQ(errorGetCode(), kErrHandle);
    EXPECT_EQ(channelIsActive(s), kActiveStopped);
    EXPECT_FALSE(encodeStop(12345678, true));
    EXPECT_EQ(encodeStart(m, {"cat"}, 0), 0u);
    EXPECT_EQ(errorGetCode(), kErrHandle);
}

// A bound reference does what the handle calls do without looking the handle up, and a pull
// through it never waits: while another thread holds the channel (here a pull whose DSP is held
// up) it returns 0 with kErrBusy at once, and the audio is still there for the next pull.
TEST(ChannelRef, ActsAsItsHandleNeverWaitsAndFailsOnceFreed) {
    EXPECT_FALSE(ChannelRef::bind(0));
    EXPECT_EQ(errorGetCode(), kErrHandle);
    const Handle s = streamCreatePush(44100, 2, kSampleFloat);
    const Handle m = mixerCreate(44100, 2, kSampleFloat);
    ASSERT_TRUE(mixerAddChannel(m, s, kMixerChanLimit));
    struct Gate {
        std::atomic<bool> hold{false};
        std::atomic<bool> inside{false};
    } gate;
    channelSetDsp(
        m,
        [](Handle, Handle, float*, uint32_t, void* u) {
            auto* g = static_cast<Gate*>(u);
            g->inside = true;
            while (g->hold) std::this_thread::yield();
        },
        &gate, 0);
    const ChannelRef sRef = ChannelRef::bind(s);
    const ChannelRef mRef = ChannelRef::bind(m);
    ASSERT_TRUE(sRef && mRef);
    EXPECT_EQ(sRef.handle(), s);
    EXPECT_EQ(mRef.seconds2Bytes(0.1), seconds2Bytes(m, 0.1));
    EXPECT_EQ(sRef.bytes2Seconds(88200 * 4), bytes2Seconds(s, 88200 * 4));

    std::vector<float> ramp(600);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1024.0f;
    EXPECT_EQ(sRef.putData(ramp.data(), 300 * 8), 300 * 8);
    EXPECT_EQ(sRef.putData(nullptr, 0), 300 * 8);
    std::vector<float> out(600, -1.0f);
    EXPECT_EQ(mRef.getData(out.data(), 100 * 8), 100 * 8);

    gate.inside = false;
    gate.hold = true;
    std::thread holder([&] { channelGetData(m, out.data() + 200, 100 * 8); });
    while (!gate.inside) std::this_thread::yield();
    float spare[16];
    EXPECT_EQ(mRef.getData(spare, sizeof spare), 0);
    EXPECT_EQ(errorGetCode(), kErrBusy);
    gate.hold = false;
    holder.join();
    EXPECT_EQ(mRef.getData(out.data() + 400, 100 * 8), 100 * 8);
    EXPECT_EQ(out, ramp) << "three pulls, one of them held up, give the ramp in order";

    ASSERT_TRUE(streamFree(s));
    EXPECT_EQ(sRef.putData(ramp.data(), 8), -1);
    EXPECT_EQ(errorGetCode(), kErrHandle);
    ASSERT_TRUE(streamFree(m));
    EXPECT_EQ(mRef.getData(out.data(), 8), -1);
    EXPECT_EQ(errorGetCode(), kErrHandle);
}

// A puller and a producer keep going while the main thread frees the chain under them: each
// call either works or fails with kErrHandle, and nothing crashes (run it under ASan as well).
TEST(Handles, FreeWhilePulledOnAnotherThread) {
    for (int round = 0; round < 200; ++round) {
        const Handle s = streamCreatePush(48000, 2, kSampleFloat);
        const Handle m = mixerCreate(44100, 1, kSampleFloat);
        ASSERT_TRUE(mixerAddChannel(m, s, kMixerChanLimit | kMixerChanDownmix));
        std::atomic<int> dspCalls{0};
        channelSetDsp(
            m, [](Handle, Handle, float*, uint32_t, void* u) { ++*static_cast<std::atomic<int>*>(u); }, &dspCalls, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> badCodes{0};
        // Every other pair of rounds the worker goes through bound references, as a capture feed does.
        const bool bound = round % 4 < 2;
        const ChannelRef sRef = ChannelRef::bind(s);
        const ChannelRef mRef = ChannelRef::bind(m);
        std::thread worker([&] {
            std::vector<float> buf(2048, 0.25f);
            while (!stop) {
                const int64_t put = bound ? sRef.putData(buf.data(), 512 * 8) : streamPutData(s, buf.data(), 512 * 8);
                if (put < 0 && errorGetCode() != kErrHandle && errorGetCode() != kErrMem) ++badCodes;
                const int64_t got =
                    bound ? mRef.getData(buf.data(), 1024 * 4) : channelGetData(m, buf.data(), 1024 * 4);
                if (got < 0 && errorGetCode() != kErrHandle) ++badCodes;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
        if (round % 2) {
            streamFree(m);
            streamFree(s);
        } else {
            streamFree(s);
            streamFree(m);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        stop = true;
        worker.join();
        EXPECT_EQ(badCodes, 0);
    }
}

}  // namespace
