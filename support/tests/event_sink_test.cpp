// The event sink: what the libraries report reaches the event log on the main thread, all of
// it and in order, from whatever thread, including what came before the log existed.
#include "support/event_sink.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <thread>
#include <vector>

#include "support/nq_utils.h"

namespace {

class EventSink : public ::testing::Test {
protected:
    void SetUp() override { qv::events::reset(); }
    void TearDown() override { qv::events::reset(); }

    void connect(QStringList& Lines) {
        qv::events::connectReceiver(&Lines, [&Lines](const QString& Line) {
            EXPECT_TRUE(IsMainThread());
            Lines << Line;
        });
    }
    // Turns the main loop until Lines holds Count lines (or 10 s pass).
    static void waitFor(const QStringList& Lines, qsizetype Count) {
        QElapsedTimer t;
        t.start();
        while (Lines.size() < Count && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
};

TEST_F(EventSink, StartUpLinesWaitForTheFirstReceiverTheOnesAfterTheLastAreDropped) {
    qv::events::report(QStringLiteral("settings read"));
    std::thread([] { qv::events::report(QStringLiteral("from a worker")); }).join();
    QCoreApplication::processEvents();
    for (int i = 0; i < qv::events::kHeldLines + 4; ++i) qv::events::report(QStringLiteral("flood"));

    QStringList lines;
    connect(lines);
    ASSERT_EQ(lines.size(), qv::events::kHeldLines + 1);
    EXPECT_EQ(lines[0], QStringLiteral("settings read"));
    EXPECT_EQ(lines[1], QStringLiteral("from a worker"));
    EXPECT_EQ(lines.last(), QStringLiteral("6 more lines of the start-up were not kept."));

    lines.clear();
    qv::events::report(QStringLiteral("running"));
    EXPECT_EQ(lines, QStringList{QStringLiteral("running")}) << "on the main thread a line arrives at once";

    qv::events::disconnectReceiver(&lines);
    qv::events::report(QStringLiteral("after the end"));
    QStringList later;
    connect(later);
    EXPECT_TRUE(later.isEmpty());
}

TEST_F(EventSink, LatestReceiverTakesTheLinesUntilItGoes) {
    QStringList program, test;
    connect(program);
    connect(test);
    qv::events::report(QStringLiteral("one"));
    qv::events::disconnectReceiver(&test);
    qv::events::report(QStringLiteral("two"));
    EXPECT_EQ(test, QStringList{QStringLiteral("one")});
    EXPECT_EQ(program, QStringList{QStringLiteral("two")});
}

// Threads report numbered lines at full speed while the main thread reports too: every line
// arrives, once, on the main thread, and each thread's lines in their order.
TEST_F(EventSink, LinesOfManyThreadsAllArriveInTheirOrder) {
    QStringList lines;
    connect(lines);
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) qv::events::report(QStringLiteral("%1 %2").arg(t).arg(i));
        });
    for (int i = 0; i < 100; ++i) qv::events::report(QStringLiteral("main %1").arg(i));
    for (auto& th : threads) th.join();
    waitFor(lines, kThreads * kEach + 100);
    ASSERT_EQ(lines.size(), kThreads * kEach + 100);
    std::vector<int> next(kThreads, 0);
    int nextMain = 0;
    for (const QString& l : std::as_const(lines)) {
        const QStringList w = l.split(QLatin1Char(' '));
        ASSERT_EQ(w.size(), 2);
        if (w[0] == QStringLiteral("main")) {
            EXPECT_EQ(w[1].toInt(), nextMain++);
        } else {
            const int t = w[0].toInt();
            EXPECT_EQ(w[1].toInt(), next[t]++) << "thread " << t;
        }
    }
}

}  // namespace
