/*
 * Tests of TQvLog that check the list cap, the two time-stamp formats, file-only logging, delivery
 * through the event sink, and the console copy to a pipe whose reader has closed. FakeList stands
 * in for the window's list and records what the log does to it. logText reads Log.txt back. Each
 * test keeps its TQvLog inside a block, so the destructor writes out the queued lines before the
 * file is read. The fixture puts the shared static clock back after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <thread>

#include "eventlog/qv_log.h"
#include "support/event_sink.h"

namespace {

// updating goes up and down with BeginUpdate/EndUpdate, so a value of 0 after Add shows every
// BeginUpdate was matched, including on the path that drops entries.
class FakeList : public TLogListControl {
public:
    void BeginUpdate() override { ++updating; }
    void EndUpdate() override { --updating; }
    void AppendEntry(const QString& t) override { entries << t; }
    int Count() const override { return static_cast<int>(entries.size()); }
    void DeleteFirst() override { entries.removeFirst(); }
    QStringList entries;
    int updating = 0;
};

QString logText(const QString& fn) {
    QFile f(fn);
    if (!f.open(QIODevice::ReadOnly)) return QString();
    // The log writer is created with UTF-16LE, so the file is decoded as UTF-16 to compare its
    // text.
    return QStringDecoder(QStringConverter::Utf16).decode(f.readAll());
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override { DataDir = tmp_.path() + QLatin1Char('/'); }
    void TearDown() override {
        // Now is static and shared by every TQvLog; restoring it keeps one test's fixed clock out
        // of the next test.
        TQvLog::Now = [] { return QDateTime::currentDateTime(); };
    }
    QTemporaryDir tmp_;
    QString DataDir;
};

TEST_F(EventLogTest, ListKeepsAtMost500AndDropsElevenAtOnce) {
    FakeList list;
    {
        TQvLog log(DataDir, &list);
        for (int i = 1; i <= 500; ++i) log.Add(QStringLiteral("e%1").arg(i));
        EXPECT_EQ(list.Count(), 500);
        log.Add(QStringLiteral("e501"));
        // The 501st entry takes the count past kMaxEntries (500), so kDropCount (11) entries go at
        // once: 501 - 11 = 490, and e12 becomes the first.
        ASSERT_EQ(list.Count(), 490);
        EXPECT_TRUE(list.entries.first().endsWith(QStringLiteral("] e12")));
        EXPECT_TRUE(list.entries.last().endsWith(QStringLiteral("] e501")));
        EXPECT_EQ(list.updating, 0);
    }
    // Every entry also reached Log.txt, in order.
    const QStringList lines =
        logText(DataDir + QStringLiteral("Log.txt")).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    // The file is not capped: all 501 lines are there, though the list dropped 11.
    ASSERT_EQ(lines.size(), 501);
    EXPECT_TRUE(lines.first().endsWith(QStringLiteral("] e1")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("] e501")));
}

TEST_F(EventLogTest, ListShowsDayBeforeMonthTheFileMonthBeforeDay) {
    FakeList list;
    TQvLog::Now = [] { return QDateTime(QDate(2024, 1, 31), QTime(23, 5, 9)); };
    {
        TQvLog log(DataDir, &list);
        log.Add(QStringLiteral("Recording started"));
    }
    ASSERT_EQ(list.Count(), 1);
    // The list uses yyyy-dd-MM, so 31 January 2024 shows as 2024-31-01.
    EXPECT_EQ(list.entries.first(), QStringLiteral("[2024-31-01 23:05:09] Recording started"));
    const QString file = logText(DataDir + QStringLiteral("Log.txt"));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Recording started\r\n$"))
            .match(file)
            .hasMatch());
}

TEST_F(EventLogTest, WithoutAListEveryAddStillReachesTheFile) {
    {
        TQvLog log(DataDir, nullptr);
        log.AddF("Recording hour %.2d:00-%.2d:00", 9, 10);
    }
    EXPECT_TRUE(
        logText(DataDir + QStringLiteral("Log.txt")).endsWith(QStringLiteral("] Recording hour 09:00-10:00\r\n")));
}

// The libraries report through the sink: what they said before the log existed, and what other
// threads say, ends up in the list and the file; a freed log no longer receives anything.
TEST_F(EventLogTest, TakesTheSinksLinesFromItsCreationToItsEnd) {
    // The line reported here comes before any log exists; the log must still receive it when it
    // connects.
    qv::events::reset();
    qv::events::report(QStringLiteral("settings damaged"));
    FakeList list;
    {
        TQvLog log(DataDir, &list);
        std::thread([] { qv::events::report(QStringLiteral("Encoder exited with an error.")); }).join();
        // A line reported on another thread may only arrive once events are processed, so the loop
        // pumps events for up to 5 s until both lines are in.
        QElapsedTimer t;
        t.start();
        while (list.Count() < 2 && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // The log was destroyed and left the sink, so this line must reach neither the list nor the
    // file.
    qv::events::report(QStringLiteral("after the end"));
    qv::events::reset();
    ASSERT_EQ(list.Count(), 2);
    EXPECT_TRUE(list.entries[0].endsWith(QStringLiteral("] settings damaged")));
    EXPECT_TRUE(list.entries[1].endsWith(QStringLiteral("] Encoder exited with an error.")));
    const QString file = logText(DataDir + QStringLiteral("Log.txt"));
    EXPECT_TRUE(file.contains(QStringLiteral("] settings damaged\r\n")));
    EXPECT_FALSE(file.contains(QStringLiteral("after the end")));
}

// The console copy: every line, stamped, on the stream; a stream whose reader went away is given
// up without ending the process (SIGPIPE's default action would), and the file keeps every line.
TEST_F(EventLogTest, ConsoleGetsEachLineAndAClosedReaderCostsNothing) {
    TQvLog::Now = [] { return QDateTime(QDate(2026, 3, 7), QTime(9, 5, 1)); };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FILE* stream = ::fdopen(fds[1], "w");
    ASSERT_NE(stream, nullptr);
    TQvLog::SetConsole(stream);
    {
        TQvLog log(DataDir, nullptr);
        log.Add(QStringLiteral("first"));
        char buffer[128] = {};
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "[2026-03-07 09:05:01] first\n");
        ::close(fds[0]);
        // SIGPIPE is not ignored in this process: a plain write would end it here.
        struct sigaction dfl {};
        // With the default action restored, a SIGPIPE would end the process; writeConsole blocks
        // it, gets EPIPE and drops the console, so "third" goes only to the file.
        dfl.sa_handler = SIG_DFL;
        struct sigaction previous {};
        sigaction(SIGPIPE, &dfl, &previous);
        log.Add(QStringLiteral("second"));
        log.Add(QStringLiteral("third"));
        sigaction(SIGPIPE, &previous, nullptr);
    }
    // The console is detached before fclose, so no later line is written to a closed stream.
    TQvLog::SetConsole(nullptr);
    std::fclose(stream);
    const QString text = logText(DataDir + QStringLiteral("Log.txt"));
    EXPECT_TRUE(text.contains(QStringLiteral("second")) && text.contains(QStringLiteral("third")))
        << text.toStdString();
}

}  // namespace
