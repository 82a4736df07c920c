// The verdict of `quorvel --status` from the logger's state, and the status line that carries the
// state from the logger to the command.
#include <gtest/gtest.h>

#include <ostream>

#include "app/qv_status.h"

namespace {

// check is the expected value of Check() and state the expected text of State(). An inputAgeSec of
// -1 stands for an input that never delivered.
struct StateCase {
    const char* name;
    bool shouldRecord;
    bool recording;
    bool inputOpen;
    double inputAgeSec;
    int check;
    const char* state;
};

// GoogleTest finds this overload and prints the case name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StatusVerdict : public ::testing::TestWithParam<StateCase> {};

TEST_P(StatusVerdict, FollowsTheState) {
    const StateCase& c = GetParam();
    TLoggerStatus s;
    s.ShouldRecord = c.shouldRecord;
    s.Recording = c.recording;
    s.InputOpen = c.inputOpen;
    s.InputAgeSec = c.inputAgeSec;
    EXPECT_EQ(s.Check(), c.check);
    EXPECT_EQ(s.State().toStdString(), c.state);
}

// The stall limit is inclusive: an age of exactly kStatusStallSec is still OK, and 0.1 more is a
// fault. When recording is not due, the result is OK "not scheduled" whatever the input does. When
// recording is due but not happening, an open input gives "not recording" and a closed one gives
// "no source".
INSTANTIATE_TEST_SUITE_P(
    States, StatusVerdict,
    ::testing::Values(StateCase{"Recording", true, true, true, 0.1, kStatusOk, "recording"},
                      StateCase{"RecordingAtTheStallLimit", true, true, true, kStatusStallSec, kStatusOk, "recording"},
                      StateCase{"InputStalled", true, true, true, kStatusStallSec + 0.1, kStatusFault, "input stalled"},
                      StateCase{"InputNeverDelivered", true, true, true, -1, kStatusFault, "input stalled"},
                      StateCase{"NoSource", true, false, false, -1, kStatusFault, "no source"},
                      StateCase{"EncoderDead", true, false, true, 0.1, kStatusFault, "not recording"},
                      StateCase{"NotScheduled", false, false, true, 0.1, kStatusOk, "not scheduled"},
                      StateCase{"NotScheduledNoSource", false, false, false, -1, kStatusOk, "not scheduled"}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.name); });

TEST(StatusLine, CarriesEveryItemAndUnknownsStayUnknown) {
    TLoggerStatus s;
    s.Pid = 4242;
    s.ShouldRecord = true;
    s.Recording = true;
    s.InputOpen = true;
    // The quotes here and the newline in LastError must survive escaping, and the line may contain
    // no raw newline, so each status stays one line.
    s.Source = QStringLiteral("Monitor of \"Rec\" sink");
    s.File = QStringLiteral("/srv/rec/20261213-0800.mp3");
    s.FileSeconds = 1234;
    s.LevelDb = {-12.5, -96};
    s.InputAgeSec = 0.2;
    s.DiskDays = 41.5;
    s.LastError = QStringLiteral("Encoder exited with an error.\nPlease check");
    // Compared exactly after the round trip, so the line keeps the seconds and the UTC zone.
    s.LastErrorTime = QDateTime(QDate(2026, 12, 13), QTime(7, 59, 58), Qt::UTC);
    const QByteArray line = StatusToJson(s);
    EXPECT_FALSE(line.contains('\n'));
    const std::optional<TLoggerStatus> back = StatusFromJson(line);
    ASSERT_TRUE(back.has_value()) << line.toStdString();
    EXPECT_EQ(back->Pid, s.Pid);
    EXPECT_EQ(back->Check(), kStatusOk);
    EXPECT_EQ(back->Source, s.Source);
    EXPECT_EQ(back->File, s.File);
    EXPECT_EQ(back->FileSeconds, s.FileSeconds);
    EXPECT_EQ(back->LevelDb, s.LevelDb);
    EXPECT_DOUBLE_EQ(back->InputAgeSec, s.InputAgeSec);
    EXPECT_DOUBLE_EQ(back->DiskDays, s.DiskDays);
    EXPECT_EQ(back->LastError, s.LastError);
    EXPECT_EQ(back->LastErrorTime, s.LastErrorTime);

    // A logger that never had audio, an unknown disk and no error: unknown, not zero (zero days of
    // disk or an input that delivered just now would be wrong answers).
    const std::optional<TLoggerStatus> empty = StatusFromJson(StatusToJson(TLoggerStatus{}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_LT(empty->InputAgeSec, 0);
    EXPECT_LT(empty->DiskDays, 0);
    EXPECT_FALSE(empty->LastErrorTime.isValid());
    // A negative input age is shown as "never" in the text form.
    EXPECT_TRUE(StatusToText(*empty).contains(QStringLiteral("input last delivered: never")));

    // The input may be empty, not JSON, an array, an object with only a pid, or a cut-off object;
    // each gives no status.
    for (const char* bad : {"", "NONE", "[1,2]", "{\"pid\":1}", "{\"recording\":true"})
        EXPECT_FALSE(StatusFromJson(bad).has_value()) << bad;
}

// A warning travels with the status and is shown below the verdict, which it leaves as it is: the
// check of a logger that records well is OK even while its alerts cannot be sent.
TEST(StatusLine, WarningsTravelAndLeaveTheVerdict) {
    // With the input fresh, both a logger that records and one with nothing scheduled check OK, so
    // the warning is tested against both kinds of OK verdict.
    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording);
        TLoggerStatus s;
        s.ShouldRecord = recording;
        s.Recording = recording;
        s.InputOpen = true;
        s.InputAgeSec = 0.1;
        const int verdict = s.Check();
        s.Warnings = {QStringLiteral("silence alerts cannot be sent: the web mail service has no address")};
        const std::optional<TLoggerStatus> back = StatusFromJson(StatusToJson(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Warnings, s.Warnings);
        EXPECT_EQ(back->Check(), verdict);
        EXPECT_EQ(back->Check(), kStatusOk);
        // The verdict comes first, and each warning follows on its own line after it.
        const QStringList lines = StatusToText(*back).split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 2);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("OK: "))) << lines[0].toStdString();
        EXPECT_EQ(lines[1], QStringLiteral("warning: ") + s.Warnings[0]);
    }
    const std::optional<TLoggerStatus> none = StatusFromJson(StatusToJson(TLoggerStatus{}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->Warnings.isEmpty());
    // Without warnings, the text form holds no warning line at all.
    EXPECT_FALSE(StatusToText(*none).contains(QStringLiteral("warning")));
}

}  // namespace
