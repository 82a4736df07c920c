// The stall watchdog's decisions with an injected clock: when a stall counts, what the report
// does to the time stamp and the level, and that a closing application stops every action.
// The input is configured to open nothing, so a re-initialisation fails at re-adding the channel.
#include <atomic>

#include "inputmonitor_fixture.h"

namespace {

using namespace qv::testing;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> gFakeNow{0};
std::uint64_t FakeNow() { return gFakeNow.load(); }

// Two monitor polls and then some.
constexpr auto kSeveralPolls = std::chrono::milliseconds(qv::recording::kMonitorPollMs * 2 + 200);

class InputMonitorUnit : public InputMonitorBase {
protected:
    void SetUp() override {
        InputMonitorBase::SetUp();
        watchdog_.SetClock(&FakeNow);
        watchdog_.SetReinitRetryDelay(60000);  // one attempt per test is enough
        LoggerIni->SourceType = 5;             // opens no device and no channel
    }
};

struct StallCase {
    const char* name;
    std::uint64_t last;  // the watchdog's last tick
    std::uint64_t now;
    bool reported;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class InputMonitorStallDecision : public InputMonitorUnit, public ::testing::WithParamInterface<StallCase> {};

TEST_P(InputMonitorStallDecision, ReportsOnlyAStampOlderThanTheTimeout) {
    const StallCase& c = GetParam();
    gFakeNow = c.now;
    setTick(c.last);
    watchdog_.Start(qv::recording::kInputStallTimeoutMs);
    ASSERT_TRUE(watchdog_.Running());
    pumpFor(kSeveralPolls);
    if (!c.reported) {
        EXPECT_EQ(reports(), 0);
        EXPECT_EQ(resets(), 0);
        EXPECT_EQ(tick(), c.last);
        EXPECT_EQ(watchdog_.PendingReinitThreads(), 0);
        return;
    }
    // The re-initialisation runs 50 ms later on this thread and fails for want of channels.
    ASSERT_TRUE(pumpUntil([this] { return linesStartingWith(QStringLiteral("Failed")).size() == 1; }, 5s))
        << allLines().toStdString();
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(resets(), 1);
    EXPECT_TRUE(resetBeforeReport()) << "meters must see silence before the report";
    EXPECT_EQ(countLines(QString::fromLatin1(kStallLine)), 1);
    EXPECT_EQ(linesStartingWith(QStringLiteral("Failed"))[0].Text,
              QStringLiteral("Failed to reinit device ([201] invalid handle (code=5).), trying again in 10 seconds."));
    EXPECT_EQ(tick(), c.now + qv::recording::kStallPushAheadMs);
    EXPECT_FALSE(watchdog_.Running()) << "CloseInput of the re-initialisation frees the monitor";
    EXPECT_EQ(watchdog_.PendingReinitThreads(), 1) << "the next attempt is scheduled";
}

INSTANTIATE_TEST_SUITE_P(InputMonitor, InputMonitorStallDecision,
                         ::testing::Values(StallCase{"NeverDelivered", 0, 100000, false},
                                           StallCase{"Stopped1900ms", 10000, 11900, false},
                                           StallCase{"StoppedExactlyTimeout", 10000, 12000, false},
                                           StallCase{"Stopped2400ms", 10000, 12400, true},
                                           StallCase{"StampInTheFuture", 70000, 12000, false},
                                           StallCase{"StampOneMsAhead", 1, 0, false}),
                         [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

// Blocks that resume within the time-out keep the input alive however long the whole run is;
// only the first real gap is reported, and the stamp then lies a minute ahead.
TEST_F(InputMonitorUnit, ShortGapsPassAndOnlyTheLongGapIsReportedOnce) {
    gFakeNow = 1000;
    watchdog_.Tick();
    EXPECT_EQ(tick(), 1000u);
    watchdog_.Start(qv::recording::kInputStallTimeoutMs);
    for (std::uint64_t t = 2900; t <= 12400; t += 1900) {
        gFakeNow = t;
        pumpFor(kSeveralPolls);
        watchdog_.Tick();
    }
    EXPECT_EQ(reports(), 0);

    gFakeNow = gFakeNow + 2400;
    ASSERT_TRUE(pumpUntil([this] { return reports() == 1; }, 3s));
    const std::uint64_t stalledAt = gFakeNow;
    EXPECT_EQ(tick(), stalledAt + qv::recording::kStallPushAheadMs);

    // The input re-opened but nothing arrives: a new monitor stays quiet until the pushed-ahead
    // stamp is older than the time-out, then reports again.
    ASSERT_TRUE(pumpUntil([this] { return !linesStartingWith(QStringLiteral("Failed")).empty(); }, 5s));
    ASSERT_TRUE(watchdog_.CancelPendingReinit(5000));
    watchdog_.Start(qv::recording::kInputStallTimeoutMs);
    gFakeNow = stalledAt + qv::recording::kStallPushAheadMs + 2000;
    pumpFor(kSeveralPolls);
    EXPECT_EQ(reports(), 1);
    gFakeNow = stalledAt + qv::recording::kStallPushAheadMs + 2001;
    EXPECT_TRUE(pumpUntil([this] { return reports() == 2; }, 3s));
}

// While the application closes: no report, a pending re-initialisation ends without acting, and
// the re-initialisation leaves the input alone. The flag is the owner's, reached through its pointer.
TEST_F(InputMonitorUnit, ClosingApplicationStopsEveryAction) {
    closing_ = true;

    gFakeNow = 100000;
    setTick(1000);
    watchdog_.Start(qv::recording::kInputStallTimeoutMs);
    pumpFor(kSeveralPolls);
    EXPECT_EQ(reports(), 0);
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(tick(), 1000u);
    EXPECT_EQ(watchdog_.PendingReinitThreads(), 0);

    watchdog_.Reinit();
    EXPECT_TRUE(watchdog_.Running()) << "Reinit closed the input while closing";
    pumpFor(100ms);
    EXPECT_TRUE(list_.Lines.empty()) << allLines().toStdString();

    // A re-initialisation already waiting when the window starts closing.
    closing_ = false;
    watchdog_.ScheduleReinit(400);
    closing_ = true;
    EXPECT_TRUE(pumpUntil([this] { return watchdog_.PendingReinitThreads() == 0; }, 5s));
    pumpFor(100ms);
    EXPECT_TRUE(list_.Lines.empty()) << allLines().toStdString();
    EXPECT_TRUE(watchdog_.Running());

    // Once the flag is cleared (a test-only move) the same monitor state is reported again.
    closing_ = false;
    EXPECT_TRUE(pumpUntil([this] { return reports() == 1; }, 3s));
}

}  // namespace

namespace {

std::atomic<int> gThreadFaults{0};
void CountThreadFault(std::exception_ptr E) {
    try {
        std::rethrow_exception(E);
    } catch (const std::logic_error&) {
        ++gThreadFaults;
    } catch (...) {
    }
}

// Only an audio failure is retried; any other exception is a fault that ends the attempt on the
// re-initialisation thread, where the thread exception hook sees it.
TEST_F(InputMonitorUnit, OtherExceptionEndsTheAttemptsWithoutRetry) {
    gThreadFaults = 0;
    SetThreadExceptionHook(&CountThreadFault);
    // The stream source's start is the input layer's hook that the test can make throw.
    LoggerIni->SourceType = 1;
    streamStart_ = [] { throw std::logic_error("reader fault"); };
    watchdog_.SetReinitRetryDelay(200);
    gFakeNow = 100000;
    setTick(1000);
    watchdog_.Start(qv::recording::kInputStallTimeoutMs);
    EXPECT_TRUE(pumpUntil([] { return gThreadFaults.load() == 1; }, 5s));
    EXPECT_TRUE(pumpUntil([this] { return watchdog_.PendingReinitThreads() == 0; }, 5s));
    pumpFor(600ms);
    EXPECT_EQ(gThreadFaults.load(), 1);
    EXPECT_EQ(reports(), 1);
    EXPECT_TRUE(linesStartingWith(QStringLiteral("Failed")).empty()) << allLines().toStdString();
    EXPECT_TRUE(linesStartingWith(QStringLiteral("Input restarted")).empty());
}

}  // namespace
