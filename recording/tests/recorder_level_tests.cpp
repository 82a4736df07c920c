// The level word, its staleness, and the messages of a chain that cannot be built.

#include <cmath>
#include <cstring>
#include <limits>

#include "recorder_fixture.h"

using namespace qv::recording;
using namespace qv::recording::test;

namespace {

// Each test sets this clock by hand; testTick hands it to the recorder, so level ageing depends
// only on the values stored here.
std::atomic<uint64_t> gTick{0};
uint64_t testTick() { return gTick.load(); }

// One interleaved float block with its channel count, and the expected peaks: left for the low 16
// bits of the level word, right for the high 16 bits.
struct LevelCase {
    const char* name;
    int chans;
    std::vector<float> block;
    uint32_t left;
    uint32_t right;
};

void PrintTo(const LevelCase& C, std::ostream* Os) { *Os << C.name; }

class LevelDspTable : public ::testing::TestWithParam<LevelCase> {
protected:
    CountingHost host_;
    TLoggerSettings settings_{TLoggerFolders{}};
    qv::archive::TArchive archive_;
    // Declared after host_, settings_ and archive_, so those exist before the recorder is built
    // from them.
    TRecorder rec_{host_, settings_, archive_};
};

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST_P(LevelDspTable, PacksTheSignedPeaksOfEachChannel) {
    const LevelCase& c = GetParam();
    // A copy goes through the DSP, so the memcmp at the end can compare it with the untouched case
    // data.
    std::vector<float> block = c.block;
    const auto bytes = static_cast<uint32_t>(block.size() * sizeof(float));
    // Running the same block twice shows that RecordedBytes adds up over calls (2 * bytes), while
    // the level stays at the block's peak.
    TRecorder::LevelDsp(0, 0, block.data(), bytes, rec_.levelDspUser(c.chans));
    TRecorder::LevelDsp(0, 0, block.data(), bytes, rec_.levelDspUser(c.chans));
    const TRecState& state = rec_.State();
    EXPECT_EQ(state.Level.load() & 0xFFFFu, c.left);
    EXPECT_EQ(state.Level.load() >> 16, c.right);
    EXPECT_EQ(state.RecordedBytes.load(), 2 * static_cast<int64_t>(bytes));
    EXPECT_GT(state.LastUpd.load(), 0);
    EXPECT_EQ(memcmp(block.data(), c.block.data(), bytes), 0) << "the DSP must not change the audio";
}
// Only positive samples count, and the peak is scaled by 32768 and truncated. For example, the
// left samples of NegativePeaksDoNotCount are -0.75 and 0.01, giving 327. Values over scale and
// infinity give 32768, NaN counts as nothing, and mono writes its single peak into both halves.
INSTANTIATE_TEST_SUITE_P(
    Blocks, LevelDspTable,
    ::testing::Values(LevelCase{"Silence", 2, {0, 0, 0, 0}, 0, 0},
                      LevelCase{"LeftHalfScale", 2, {0.25f, 0, 0.5f, 0, -0.9f, 0}, 16384, 0},
                      LevelCase{"RightOnly", 2, {0, 0.125f, 0, -1.0f}, 0, 4096},
                      LevelCase{"NegativePeaksDoNotCount", 2, {-0.75f, -0.5f, 0.01f, -1.0f}, 327, 0},
                      LevelCase{"FullScale", 2, {1.0f, 1.0f}, 32768, 32768},
                      LevelCase{"OverScaleLeftStaysInItsHalf", 2, {3.5f, 0.0f, 0.0f, 0.25f}, 32768, 8192},
                      LevelCase{"InfinityAndNaN", 2, {kInf, kNan, 0.0f, 0.5f}, 32768, 16384},
                      LevelCase{"MonoFillsBothHalves", 1, {0.1f, 0.25f, -0.5f, 0.2f}, 8192, 8192},
                      LevelCase{"MonoOverScale", 1, {2.0f}, 32768, 32768}),
    [](const ::testing::TestParamInfo<LevelCase>& I) { return std::string(I.param.name); });

TEST(RecorderLevel, StaleLevelIsReturnedOnceMoreThenZero) {
    CountingHost host;
    TLoggerSettings settings{TLoggerFolders{}};
    qv::archive::TArchive archive;
    // Unlike LevelDspTable, this recorder reads its time from testTick.
    TRecorder rec(host, settings, archive, &testTick);
    TRecState& state = rec.State();
    gTick = 1000;
    EXPECT_EQ(state.GetLevel(), 0u);  // never updated: nothing to age
    std::vector<float> block{0.5f, 0.25f};
    // 8 bytes is one stereo frame: left 0.5 and right 0.25.
    TRecorder::LevelDsp(0, 0, block.data(), 8, rec.levelDspUser(2));
    // 0.5 * 32768 = 16384 goes in the low half, and 0.25 * 32768 = 8192 in the high half.
    const uint32_t level = 16384u | (8192u << 16);

    // The level is exactly kLevelStaleMs old here, which is still fresh, so repeated reads keep
    // returning it.
    gTick = 1000 + kLevelStaleMs;
    EXPECT_EQ(state.GetLevel(), level);
    EXPECT_EQ(state.GetLevel(), level) << "exactly the stale limit is still fresh";
    // One tick past the limit, the level is returned once more and then reads 0.
    gTick = 1001 + kLevelStaleMs;
    EXPECT_EQ(state.GetLevel(), level);
    EXPECT_EQ(state.GetLevel(), 0u);

    // A new block makes the level fresh again, and ResetLevel then clears it with no ageing.
    TRecorder::LevelDsp(0, 0, block.data(), 8, rec.levelDspUser(2));
    EXPECT_EQ(state.GetLevel(), level);
    state.ResetLevel();
    EXPECT_EQ(state.GetLevel(), 0u);
}

struct InitFailure {
    const char* name;
    int sampleRate;
    bool openThrows;
    bool openCreatesSource;
    // step is the bracketed number in the logged message.
    int code;  // the message's code, or -1 for the opener's own text
    int step;
};

void PrintTo(const InitFailure& C, std::ostream* Os) { *Os << C.name; }

class RecorderInitFailure : public RecorderTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(RecorderInitFailure, ReportsTheFailingStep) {
    const InitFailure& c = GetParam();
    LoggerIni->SampleRate = c.sampleRate;
    openThrows_ = c.openThrows;
    openCreatesSource_ = c.openCreatesSource;
    // A sample rate of 0 fails the mixer at step 21. An opener that throws passes its own text
    // through. An opener that creates no source fails at step 23 with a handle error.
    EXPECT_FALSE(InitSourceChannel());
    const QString expected = c.code < 0 ? QStringLiteral("Source channel init error: [7] the device is busy (code=46).")
                                        : QStringLiteral("Source channel init error: [%1] %2 (code=%3).")
                                              .arg(c.step)
                                              .arg(BassErrorText(c.code, false))
                                              .arg(c.code);
    // The failure and, on the next line, what to do about it.
    EXPECT_EQ(log_.lines, (QStringList{expected, QString::fromUtf16(kSourceInitHint)}));
}
INSTANTIATE_TEST_SUITE_P(Steps, RecorderInitFailure,
                         ::testing::Values(InitFailure{"MixerFormat", 0, false, true, qv::audio::kErrFormat, 21},
                                           InitFailure{"InputOpen", 44100, true, true, -1, 0},
                                           InitFailure{"NoSource", 44100, false, false, qv::audio::kErrHandle, 23}),
                         [](const ::testing::TestParamInfo<InitFailure>& I) { return std::string(I.param.name); });

TEST_F(RecorderTest, InitAgainReplacesTheChainAndResetsTheLevel) {
    ASSERT_TRUE(InitSourceChannel());
    const qv::audio::Handle mixer = recMixer();
    state().Level.store(0x12345678);
    // A second init builds a new mixer, leaves the old one stopped, zeroes the level and logs
    // nothing.
    ASSERT_TRUE(InitSourceChannel());
    EXPECT_NE(recMixer(), mixer);
    EXPECT_EQ(qv::audio::channelIsActive(mixer), qv::audio::kActiveStopped);
    EXPECT_EQ(state().Level.load(), 0u);
    EXPECT_TRUE(log_.lines.isEmpty());
}
