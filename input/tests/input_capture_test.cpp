// The sound-card input against real servers: a private PulseAudio daemon (also reached through
// ALSA's pulse plugin) and a private jackd with the dummy driver.
#include <memory>

#include "../../audio/tests/capture_services.h"
#include "audio_input.h"
#include "capture_backend.h"
#include "settings/qv_settings.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;
namespace qa = qv::audio;

// The input's sink in the tests: hands every block to the collector of the running test.
std::atomic<BlockCollector*> gSink{nullptr};
// Forwards every block to whatever collector gSink points at, so each test swaps in its own
// BlockCollector without touching the input; while gSink is null the block is dropped, and
// position notes are ignored.
class TestFeed : public qv::input::ICaptureSink {
public:
    void feedCapture(const void* Buffer, std::uint32_t Length, std::int64_t StampNs) noexcept override {
        if (BlockCollector* s = gSink.load()) BlockCollector::callback(s, Buffer, Length, StampNs);
    }
    void notePosition(std::uint64_t, std::int64_t) noexcept override {}
};

// All tests share one private PulseAudio daemon for the suite, but each gets a fresh TLoggerIni
// and a TCaptureInput bound to it, so settings changed in one test never leak into the next.
class InputCapture : public ::testing::Test {
protected:
    // If the daemon does not start, pulse_ stays null and the setup returns quietly; SetUp then
    // fails each test on its own instead of the suite setup aborting.
    static void SetUpTestSuite() {
        pulse_ = startSharedDaemon<PulseDaemon>();
        if (!pulse_) return;
        // Defines an ALSA PCM named qvmonitor that records the null sink's monitor through the
        // pulse plugin; the hint makes ALSA's device list show it as "Test monitor", the id and
        // name the classic tests look for.
        const fs::path conf = pulse_->dir() / "alsa.conf";
        std::ofstream out(conf);
        out << "pcm.qvmonitor { type pulse device \"rec_sink.monitor\" hint { show on description \"Test monitor\" } "
               "}\n";
        out.close();
        // Listing the system alsa.conf first keeps every stock definition and adds qvmonitor on
        // top; the variable is set here, before any test touches ALSA.
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf.string()).c_str(), 1);
    }
    // Resets the pointer as well, so nothing later in the process sees a deleted daemon.
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override {
        // A missing PulseAudio binary skips the test with the daemon's own message; only when it
        // is present does a null pulse_ count as a failure.
        QV_REQUIRE_OR_SKIP(PulseDaemon::available(), PulseDaemon::kMissing);
        ASSERT_NE(pulse_, nullptr) << "private pulseaudio daemon did not start";
    }
    // Order matters: Close stops the capture first, then the sink and gSink are unhooked so no
    // late block reaches a collector that was a local of the finished test body.
    void TearDown() override {
        input_.Close(false);
        input_.SetSink(nullptr);
        gSink = nullptr;
    }

    // The input layer with this test's settings.
    void ResolveDefaultLoopback() { ::ResolveDefaultLoopback(ini_); }
    // Both wrappers call the free functions of the same name on this test's ini_, the settings
    // input_ was built on.
    QString GetSourceDescription() const { return ::GetSourceDescription(ini_); }

    TLoggerIni ini_;
    // Lets the test bodies write LoggerIni-> as the settings code does; it points at ini_, so
    // every change here is seen by the next Open, lookup or description.
    TLoggerIni* const LoggerIni = &ini_;

    // SourceType 0 selects a sound-card input; the name defaults to empty so lookups are tested by
    // id alone.
    void useDevice(int devType, const QString& id, const QString& name = {}) {
        LoggerIni->SourceType = 0;
        LoggerIni->DevType = devType;
        LoggerIni->DevID = id;
        LoggerIni->DevName = name;
    }

    // Opens the configured input and returns the EAudioException message, empty on success.
    QString openMessage() {
        // Open either succeeds or throws EAudioException; any other exception passes through and
        // fails the test.
        try {
            input_.Open();
        } catch (const EAudioException& e) {
            return e.Message();
        }
        return {};
    }

    // Plays two seconds of the pattern into the null sink and waits until it has been captured.
    static void playPattern(BlockCollector& got, std::uint32_t frames, std::size_t bytesPerFrame) {
        // The file holds the given number of frames of the pattern, played by pacat as 44100 Hz
        // s16 stereo into rec_sink, whose monitor is what the tests record.
        const fs::path file = pulse_->dir() / "pattern.raw";
        writePatternFile(file, frames);
        Child player({"pacat", "--playback", "-d", "rec_sink", "--format=s16le", "--rate=44100", "--channels=2",
                      "--latency-msec=20", "--raw", file.string()});
        EXPECT_EQ(player.wait(20s), 0);
        // The target is the size collected so far plus one second of frames, e.g. 44100 × 8 =
        // 352800 more bytes for float stereo, waited for at most 4 s.
        got.waitFor(got.size() + 44100 * bytesPerFrame, 4s);
    }

    // Shared by the whole suite and set in SetUpTestSuite; null when the daemon did not start.
    static PulseDaemon* pulse_;
    // Built from ini_, which is declared earlier and so already constructed, since members are
    // initialized in declaration order.
    TCaptureInput input_{ini_};
    TestFeed feed_;
};
PulseDaemon* InputCapture::pulse_ = nullptr;

// The private daemon's list: the null sink rec_sink first, enabled and default; its monitor right
// after as an input loop-back at 44100 Hz stereo; then at least two more inputs, flagged input but
// not loop-back.
TEST_F(InputCapture, PulseListPutsEachMonitorRightAfterItsSink) {
    using namespace qv::input;
    const auto devs = CaptureDevices(dtWasapi);
    ASSERT_GE(devs.size(), 4u);
    EXPECT_EQ(devs[0].Id, QStringLiteral("rec_sink"));
    EXPECT_EQ(devs[0].Flags, kDeviceEnabled | kDeviceDefault);
    EXPECT_EQ(devs[1].Id, QStringLiteral("rec_sink.monitor"));
    EXPECT_EQ(devs[1].Flags & (kDeviceInput | kDeviceLoopback), kDeviceInput | kDeviceLoopback);
    EXPECT_EQ(devs[1].MixFreq, 44100);
    EXPECT_EQ(devs[1].MixChans, 2);
    for (std::size_t i = 2; i < devs.size(); ++i)
        EXPECT_EQ(devs[i].Flags & (kDeviceInput | kDeviceLoopback), kDeviceInput) << devs[i].Id.toStdString();
}

// For dtClassic the ":defloopback" id is left as it is and finds nothing; for dtWasapi it finds
// nothing until ResolveDefaultLoopback replaces id and name by the default sink's monitor, which
// then sits at index 1 and is described as a capture.
TEST_F(InputCapture, ResolveDefaultLoopbackPicksTheDefaultSinksMonitor) {
    useDevice(dtClassic, QStringLiteral(":defloopback"));
    ResolveDefaultLoopback();
    EXPECT_EQ(LoggerIni->DevID, QStringLiteral(":defloopback")) << "changed for a non-PulseAudio driver";
    EXPECT_EQ(GetDevIdx(*LoggerIni), -1);

    useDevice(dtWasapi, QStringLiteral(":defloopback"));
    EXPECT_EQ(GetDevIdx(*LoggerIni), -1);
    ResolveDefaultLoopback();
    EXPECT_EQ(LoggerIni->DevID, QStringLiteral("rec_sink.monitor"));
    EXPECT_EQ(LoggerIni->DevName, QStringLiteral("Monitor of RecSink"));
    EXPECT_EQ(GetDevIdx(*LoggerIni), 1);
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Capture) Monitor of RecSink"));
}

TEST_F(InputCapture, LookupsMatchIdentityThenName) {
    // Identity matches ignore case, so "REC_SINK.Monitor" finds index 1, and an id match wins over
    // a differing name.
    EXPECT_EQ(FindWasapiDevice(QStringLiteral("REC_SINK.Monitor"), QStringLiteral("Monitor of RecSink"), true), 1);
    EXPECT_EQ(FindWasapiDevice(QStringLiteral("rec_sink.monitor"), QStringLiteral("another name"), true), 1);
    // The last argument limits the search to inputs: the sink rec_sink at index 0 is found only
    // when it is false.
    EXPECT_EQ(FindWasapiDevice(QStringLiteral("rec_sink"), {}, true), -1) << "an output is no input";
    EXPECT_EQ(FindWasapiDevice(QStringLiteral("rec_sink"), {}, false), 0);
    EXPECT_EQ(FindWasapiDevice(QStringLiteral("no_such_source"), {}, true), -1);
    // In the classic list ":default" is index 0 whatever the name, while ":defloopback" has no
    // classic entry.
    EXPECT_EQ(FindRecordDevice(QStringLiteral(":default"), QStringLiteral("whatever")), 0);
    EXPECT_EQ(FindRecordDevice(QStringLiteral(":defloopback"), {}), -1);
    // Must be above 0, because 0 is the default entry; the name comes from the ALSA hint written
    // in SetUpTestSuite.
    const int mon = FindRecordDevice(QStringLiteral("qvmonitor"), {});
    ASSERT_GT(mon, 0);
    EXPECT_EQ(qv::input::CaptureDevices(dtClassic)[static_cast<std::size_t>(mon)].Name, QStringLiteral("Test monitor"));
    // An unknown JACK server name gives -1 here even though no JACK fixture runs.
    EXPECT_EQ(FindAsioDevice(QStringLiteral("qv_no_such_server"), {}), -1);

    // GetDevIdx goes by DevType: for dtWasapi it equals the PulseAudio lookup, "silence" lies past
    // the sink and its monitor so its index exceeds 1, and type 5 has no back-end so the same id
    // gives -1.
    useDevice(dtWasapi, QStringLiteral("silence"));
    EXPECT_EQ(GetDevIdx(*LoggerIni), FindWasapiDevice(QStringLiteral("silence"), {}, true));
    EXPECT_GT(GetDevIdx(*LoggerIni), 1);
    LoggerIni->DevType = 5;
    EXPECT_EQ(GetDevIdx(*LoggerIni), -1);
}

TEST_F(InputCapture, ListsClearWhatTheyShouldAndCarryIndices) {
    // Both lists start with a stale entry, to show which calls replace and which keep what they
    // are given.
    TDeviceNameList names{{QStringLiteral("stale"), 99}};
    QStringList ids{QStringLiteral("stale")};
    // The loop-back list holds only monitors, each paired with its index in the full PulseAudio
    // list, here 1.
    ListWasapiLoopbackDevices(names, ids);
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0], qMakePair(QStringLiteral("Monitor of RecSink"), 1));
    EXPECT_EQ(ids, QStringList{QStringLiteral("rec_sink.monitor")});

    ListWasapiInputDevices(names, ids);  // keeps Names, clears Ids
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(ids.size(), 2);
    EXPECT_TRUE(ids.contains(QStringLiteral("silence")));
    EXPECT_TRUE(ids.contains(QStringLiteral("sine440")));
    // names has the monitor left from the previous call in front, so names[i] belongs to ids[i -
    // 1]; each pair's index must equal the lookup by that id and name.
    for (int i = 1; i < names.size(); ++i)
        EXPECT_EQ(FindWasapiDevice(ids[i - 1], names[i].first, true), names[i].second);

    // Cleared by hand because the input list kept it; ListRecordDevices starts with ALSA's
    // "default" at index 0 and includes the qvmonitor PCM.
    names.clear();
    ListRecordDevices(names, ids);
    ASSERT_FALSE(ids.isEmpty());
    EXPECT_EQ(ids[0], QStringLiteral("default"));
    EXPECT_EQ(names[0].second, 0);
    EXPECT_TRUE(ids.contains(QStringLiteral("qvmonitor")));
}

// The monitor of the sink delivers the played pattern through the input's sink, as float stereo at
// the sink's rate, and SourceChan is a push stream of exactly that format.
TEST_F(InputCapture, OpenInputOnMonitorFeedsPlayedSignal) {
    // Room for 12 s of float stereo at 44100 Hz, 8 bytes per frame, which is the frame size given
    // to the collector.
    BlockCollector got(44100 * 8 * 12);
    got.setFrameBytes(8);
    // gSink is set before SetSink so the very first block already finds the collector.
    gSink = &got;
    input_.SetSink(&feed_);
    useDevice(dtWasapi, QStringLiteral("rec_sink.monitor"), QStringLiteral("Monitor of RecSink"));
    LoggerIni->EventDriven = true;  // ignored for a loop-back device
    ASSERT_EQ(openMessage(), QString());
    // Index 1 is the monitor's place in the PulseAudio list shown in the first test.
    EXPECT_EQ(input_.OpenedDevType, dtWasapi);
    EXPECT_EQ(input_.OpenedDevIndex, 1);
    ASSERT_NE(input_.SourceChan.load(), 0u);
    qa::ChannelInfo info;
    ASSERT_TRUE(qa::channelGetInfo(input_.SourceChan, &info));
    EXPECT_EQ(info.freq, 44100);
    EXPECT_EQ(info.chans, 2);
    EXPECT_NE(info.flags & qa::kSampleFloat, 0u);

    // 88200 frames, two seconds at 44100 Hz.
    constexpr std::uint32_t kFrames = 44100 * 2;
    playPattern(got, kFrames, 8);
    // Close resets SourceChan to 0 and the opened type and index to -1; the size read right after
    // must not grow during the next 200 ms.
    input_.Close(false);
    EXPECT_EQ(input_.SourceChan.load(), 0u);
    EXPECT_EQ(input_.OpenedDevType, -1);
    EXPECT_EQ(input_.OpenedDevIndex, -1);
    const std::size_t after = got.size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got.size(), after) << "capture went on after Close";

    EXPECT_FALSE(got.ragged());
    // The float samples are turned back into s16 to compare with the pattern; up to 4410 frames
    // (0.1 s) may be lost, so at least 83790 of 88200 must match in one run, and the last left
    // sample must be that of the final pattern frame, so the tail was captured.
    const auto s16 = got.asS16FromFloat();
    EXPECT_GE(longestPatternRun(s16), kFrames - 4410);
    EXPECT_EQ(lastPatternLeft(s16), patternLeft(kFrames - 1));
}

// Without a sink the input's default feed writes into SourceChan, from which the chain pulls.
TEST_F(InputCapture, DefaultFeedWritesIntoSourceChan) {
    // No SetSink here, so the input's own feed fills SourceChan and the test pulls from it as the
    // chain does; "sine440" is a source of the private daemon.
    useDevice(dtWasapi, QStringLiteral("sine440"));
    ASSERT_EQ(openMessage(), QString());
    const qa::Handle ch = input_.SourceChan;
    ASSERT_NE(ch, 0u);
    // buf holds 88200 floats; the loop stops after half its bytes (176400 bytes, 44100 floats) or
    // after 5 s.
    std::vector<float> buf(44100 * 2);
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got < buf.size() * 4 / 2 && std::chrono::steady_clock::now() < until) {
        // Reads into the unfilled tail of buf, at byte offset got, asking for at most the room
        // left; a negative count is an engine error and ends the test with its code.
        const std::int64_t n = qa::channelGetData(ch, reinterpret_cast<std::uint8_t*>(buf.data()) + got,
                                                  static_cast<std::uint32_t>(buf.size() * 4 - got));
        ASSERT_GE(n, 0) << "engine error " << qa::errorGetCode() << " after " << got << " bytes";
        got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(got, buf.size() * 4 / 2);
    // 440 Hz: count sign changes of the first channel over the audio pulled.
    qa::ChannelInfo info;
    ASSERT_TRUE(qa::channelGetInfo(ch, &info));
    ASSERT_GT(info.chans, 0);
    const auto chans = static_cast<std::size_t>(info.chans);
    // Bytes divided by 4 per float and by the channel count give frames; only the first channel of
    // each frame is checked.
    const std::size_t frames = got / 4 / chans;
    int crossings = 0;
    for (std::size_t i = 1; i < frames; ++i) crossings += (buf[chans * (i - 1)] < 0) != (buf[chans * i] < 0);
    // A sine crosses zero twice per period, so frequency is crossings / 2 / seconds: 22050 frames
    // at 44100 Hz are 0.5 s, and 440 crossings give 440 Hz, with 15 Hz allowed either way.
    const double hz = crossings / 2.0 / (static_cast<double>(frames) / info.freq);
    EXPECT_NEAR(hz, 440.0, 15.0);
}

// The classic path reaches the same monitor through ALSA's qvmonitor PCM, so the data is 16-bit
// (kSampleFloat clear) stereo at 4 bytes per frame, and the description says "(Input)" instead of
// "(Capture)".
TEST_F(InputCapture, ClassicCaptureThroughAlsaDeliversS16Stereo) {
    BlockCollector got(44100 * 4 * 14);
    got.setFrameBytes(4);
    gSink = &got;
    input_.SetSink(&feed_);
    useDevice(dtClassic, QStringLiteral("qvmonitor"), QStringLiteral("Test monitor"));
    ASSERT_EQ(openMessage(), QString());
    EXPECT_EQ(input_.OpenedDevType, dtClassic);
    qa::ChannelInfo info;
    ASSERT_TRUE(qa::channelGetInfo(input_.SourceChan, &info));
    EXPECT_EQ(info.freq, 44100);
    EXPECT_EQ(info.chans, 2);
    EXPECT_EQ(info.flags & qa::kSampleFloat, 0u);
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Input) Test monitor"));

    constexpr std::uint32_t kFrames = 44100 * 2;
    playPattern(got, kFrames, 4);
    input_.Close(false);
    // asS16 takes the blocks as they are, with no conversion, and the same 4410-frame allowance
    // applies.
    const auto s16 = got.asS16();
    EXPECT_GE(longestPatternRun(s16), kFrames - 4410);
    EXPECT_EQ(lastPatternLeft(s16), patternLeft(kFrames - 1));
}

// A classic device that is not found records from the default PCM (index -1), and Close
// must still stop that capture rather than leave it running.
TEST_F(InputCapture, ClassicUnknownDeviceRecordsDefaultAndCloseStopsIt) {
    // Room for 10 s of s16 stereo at 44100 Hz.
    BlockCollector got(44100 * 4 * 10);
    got.setFrameBytes(4);
    gSink = &got;
    input_.SetSink(&feed_);
    useDevice(dtClassic, QStringLiteral("no_such_pcm"));
    ASSERT_EQ(GetDevIdx(*LoggerIni), -1);
    ASSERT_EQ(openMessage(), QString());
    EXPECT_EQ(input_.OpenedDevIndex, -1);
    // 4410 frames × 4 bytes, 0.1 s of audio, must arrive within 5 s to show that the default PCM
    // really records.
    ASSERT_TRUE(got.waitFor(4410 * 4, 5s)) << "nothing from the default PCM";
    input_.Close(false);
    EXPECT_EQ(input_.OpenedDevType, -1);
    const std::size_t after = got.size();
    // A size that stays the same for 300 ms shows Close stopped the default-PCM capture as well.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(got.size(), after) << "the default device kept recording after Close";
}

// One expected failure: the device type and id to store, the JACK first channel, and the exact
// exception text; name becomes the instance's suffix and is what PrintTo shows.
struct FailCase {
    const char* name;
    int devType;
    const char* devId;
    int asioChan0;
    const char* message;
};

// Printing only the name keeps the parameter's line in gtest's failure output short.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class InputCaptureFailure : public InputCapture, public ::testing::WithParamInterface<FailCase> {};

// A failing step raises with its number and text; what was opened stays recorded for Close.
TEST_P(InputCaptureFailure, RaisesStepAndText) {
    // Although Open throws, OpenedDevType already holds the requested type; Close must still reset
    // it to -1 and leave SourceChan at 0.
    const FailCase& c = GetParam();
    useDevice(c.devType, QString::fromUtf8(c.devId));
    LoggerIni->AsioChan0 = c.asioChan0;
    EXPECT_EQ(openMessage(), QString::fromUtf8(c.message));
    EXPECT_EQ(input_.OpenedDevType, c.devType);
    input_.Close(false);
    EXPECT_EQ(input_.OpenedDevType, -1);
    EXPECT_EQ(input_.SourceChan.load(), 0u);
}

// The PulseAudio cases carry step [6] and code 23; the JACK text has no step prefix and repeats
// the code inside the text. The lambda names each instance after FailCase::name.
INSTANTIATE_TEST_SUITE_P(Steps, InputCaptureFailure,
                         ::testing::Values(FailCase{"PulseUnknownSource", dtWasapi, "no_such_source", 0,
                                                    "[6] wrong device selected, please check settings (code=23)."},
                                           FailCase{"PulseOutputIsNoInput", dtWasapi, "rec_sink", 0,
                                                    "[6] wrong device selected, please check settings (code=23)."},
                                           FailCase{"PulseDefloopbackUnresolved", dtWasapi, ":defloopback", 0,
                                                    "[6] wrong device selected, please check settings (code=23)."},
                                           FailCase{"JackUnknownServer", dtAsio, "qv_no_such_server", 0,
                                                    "wrong device selected, please check settings (23) (code=23)."}),
                         [](const auto& p) { return std::string(p.param.name); });

// Type 3 has no back-end: Open neither throws nor creates a SourceChan, yet records 3 as the
// opened type.
TEST_F(InputCapture, OtherDriversAndStreamSourceOpenWithoutError) {
    useDevice(3, QStringLiteral("x"));
    EXPECT_EQ(openMessage(), QString());
    EXPECT_EQ(input_.SourceChan.load(), 0u);
    EXPECT_EQ(input_.OpenedDevType, 3);
    input_.Close(false);

    // SourceType 1 switches to a stream URL: Open returns without error and leaves a channel at
    // the settings' SampleRate in stereo, and the description is "(Stream) undefined" followed by
    // the URL.
    LoggerIni->SourceType = 1;
    LoggerIni->SourceURL = QStringLiteral("http://127.0.0.1:1/live.mp3");
    EXPECT_EQ(openMessage(), QString());
    ASSERT_NE(input_.SourceChan.load(), 0u);
    qa::ChannelInfo info;
    ASSERT_TRUE(qa::channelGetInfo(input_.SourceChan, &info));
    EXPECT_EQ(info.freq, LoggerIni->SampleRate);
    EXPECT_EQ(info.chans, 2);
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Stream) undefined http://127.0.0.1:1/live.mp3"));
}

// The input keeps its description between changes of the device settings; each change is seen.
TEST_F(InputCapture, DescriptionOfMissingDevicesSaysError) {
    // A failed lookup reads "(Input) Error!" for the PulseAudio, JACK and classic drivers alike;
    // input_.SourceDescription() must match the free function after each settings change.
    useDevice(dtWasapi, QStringLiteral("no_such_source"));
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Input) Error!"));
    EXPECT_EQ(input_.SourceDescription(), GetSourceDescription());
    useDevice(dtAsio, QStringLiteral("qv_no_such_server"));
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Input) Error!"));
    useDevice(dtClassic, QStringLiteral("no_such_pcm"));
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Input) Error!"));
    EXPECT_EQ(input_.SourceDescription(), GetSourceDescription());
    useDevice(dtWasapi, QStringLiteral("silence"));
    EXPECT_TRUE(GetSourceDescription().startsWith(QStringLiteral("(Input) ")));
    EXPECT_EQ(input_.SourceDescription(), GetSourceDescription());
    useDevice(dtWasapi, QStringLiteral("rec_sink.monitor"));
    EXPECT_EQ(input_.SourceDescription(), QStringLiteral("(Capture) Monitor of RecSink"));
    useDevice(dtWasapi, QStringLiteral("no_such_source"));
    EXPECT_EQ(input_.SourceDescription(), QStringLiteral("(Input) Error!"));
}

// ---- JACK ---------------------------------------------------------------------------------------

// The cases only read from the server: one server serves the whole suite.
class InputCaptureJack : public InputCapture {
protected:
    // The PulseAudio daemon is started first because the base SetUp requires it; teardown stops
    // them in reverse order.
    static void SetUpTestSuite() {
        InputCapture::SetUpTestSuite();
        jack_ = startSharedDaemon<JackDaemon>();
    }
    static void TearDownTestSuite() {
        delete jack_;
        jack_ = nullptr;
        InputCapture::TearDownTestSuite();
    }
    // ASSERT in the base SetUp leaves only that function, so a skip or fatal failure there is
    // checked here before going on.
    void SetUp() override {
        InputCapture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_OR_SKIP(JackDaemon::available(), JackDaemon::kMissing);
        ASSERT_NE(jack_, nullptr) << "private jackd did not start";
    }
    // inline static, so it needs no definition outside the class, unlike InputCapture::pulse_.
    static inline JackDaemon* jack_ = nullptr;
};

// chan0 and chan1 go into AsioChan0 and AsioChan1; channels is the count the resulting SourceChan
// must have.
struct JackCase {
    const char* name;
    int chan0;
    int chan1;
    int channels;
};

void PrintTo(const JackCase& c, std::ostream* os) { *os << c.name; }

class InputCaptureJackChannels : public InputCaptureJack, public ::testing::WithParamInterface<JackCase> {};

TEST_P(InputCaptureJackChannels, SourceChanTakesServerRateAndJoinedChannels) {
    const JackCase& c = GetParam();
    BlockCollector got(48000 * 8 * 4);
    // One float per channel, so 4 bytes per channel in each frame.
    got.setFrameBytes(4 * static_cast<std::uint32_t>(c.channels));
    gSink = &got;
    input_.SetSink(&feed_);
    useDevice(dtAsio, QString::fromStdString(jack_->name()), QString::fromStdString(jack_->name()));
    LoggerIni->AsioChan0 = c.chan0;
    LoggerIni->AsioChan1 = c.chan1;
    LoggerIni->SampleRate = 44100;  // the server's 48000 wins
    ASSERT_EQ(openMessage(), QString());
    qa::ChannelInfo info;
    ASSERT_TRUE(qa::channelGetInfo(input_.SourceChan, &info));
    EXPECT_EQ(info.freq, 48000);
    EXPECT_EQ(info.chans, c.channels);
    // A quarter second at the server's rate: 12000 frames × 4 bytes × channels, e.g. 96000 bytes
    // for Pair, within 10 s.
    EXPECT_TRUE(got.waitFor(48000 / 4 * 4 * static_cast<std::size_t>(c.channels), 10s));
    EXPECT_FALSE(got.ragged());
    input_.Close(false);
    const std::size_t after = got.size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(got.size(), after);
}

// Pair joins channels 0 and 1 into stereo; a second channel of -1, the same channel twice, or
// channel 9, which the server lacks, each leave mono.
INSTANTIATE_TEST_SUITE_P(Channels, InputCaptureJackChannels,
                         ::testing::Values(JackCase{"Pair", 0, 1, 2}, JackCase{"MonoMinusOne", 1, -1, 1},
                                           JackCase{"MonoSame", 0, 0, 1}, JackCase{"JoinRefused", 0, 9, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

// The server appears in the JACK list with its own position as index, and its ports list as "[n]:
// port name" in both channel lists; index 99 empties them.
TEST_F(InputCaptureJack, ListsServerChannelsAndRejectsMissingChannel) {
    TDeviceNameList names;
    QStringList ids;
    ListAsioDevices(names, ids);
    const int idx = static_cast<int>(ids.indexOf(QString::fromStdString(jack_->name())));
    ASSERT_GE(idx, 0);
    EXPECT_EQ(names[idx].second, idx);
    EXPECT_EQ(FindAsioDevice(QString::fromStdString(jack_->name()), {}), idx);

    QStringList items0{QStringLiteral("stale")}, items1;
    ListAsioChannels(idx, items0, items1);
    EXPECT_EQ(items0, (QStringList{QStringLiteral("[0]: system:capture_1"), QStringLiteral("[1]: system:capture_2")}));
    EXPECT_EQ(items1, items0);
    ListAsioChannels(99, items0, items1);
    EXPECT_TRUE(items0.isEmpty());

    useDevice(dtAsio, QString::fromStdString(jack_->name()));
    EXPECT_EQ(GetSourceDescription(), QStringLiteral("(Input) ") + QString::fromStdString(jack_->name()));
    // Channel 2 is past the server's two capture ports, so Open fails with code 20.
    LoggerIni->AsioChan0 = 2;
    EXPECT_EQ(openMessage(), QStringLiteral("illegal parameter, please check settings (20) (code=20)."));
}

// ---- error texts and checks -----------------------------------------------------------------------

TEST(InputErrors, TextsAndChecks) {
    // The second argument appends the code in parentheses; codes without a text, such as 7 and 0,
    // give "No description".
    EXPECT_EQ(BassErrorText(46, false), QStringLiteral("the device is busy"));
    EXPECT_EQ(BassErrorText(46, true), QStringLiteral("the device is busy (46)"));
    EXPECT_EQ(BassErrorText(4004, false), QStringLiteral("unable to initialize video player"));
    EXPECT_EQ(BassErrorText(7, true), QStringLiteral("No description (7)"));
    EXPECT_EQ(BassErrorText(0, false), QStringLiteral("No description"));

    auto message = [](auto check) -> QString {
        try {
            check();
        } catch (const EAudioException& e) {
            // The exception's what() must carry the same text as Message().
            EXPECT_EQ(QString::fromStdString(e.what()), e.Message());
            return e.Message();
        }
        return QStringLiteral("<none>");
    };
    // CheckBass reports the code last set with errorSet: a negative step omits the "[step]"
    // prefix, while step 0 still prints it; with codes 14 and 0 and step 3 nothing is raised.
    qa::errorSet(46);
    EXPECT_EQ(message([] { CheckBass(7); }), QStringLiteral("[7] the device is busy (code=46)."));
    EXPECT_EQ(message([] { CheckBass(-1); }), QStringLiteral("the device is busy (code=46)."));
    qa::errorSet(99);
    EXPECT_EQ(message([] { CheckBass(0); }), QStringLiteral("[0] No description (code=99)."));
    qa::errorSet(14);
    EXPECT_EQ(message([] { CheckBass(3); }), QStringLiteral("<none>"));
    qa::errorSet(0);
    EXPECT_EQ(message([] { CheckBass(3); }), QStringLiteral("<none>"));
}

}  // namespace
