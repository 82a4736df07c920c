/*
 * Checks the log writer TLog. Lines given to Log reach the file in order and in few appends, each
 * ended by CR LF and optionally time-stamped, as UTF-16LE with one byte-order mark or as UTF-8.
 * The second constructor argument is a size limit in MiB: both RotateLogIfLarger and the writer
 * itself move a file above it to PreviousLogName's name. Destroying a TLog drains its queue, so
 * tests that read after a closing brace need no wait; the others poll the file.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

#include "support/nq_logger.h"
#include "testsupport/qv_wait.h"

namespace {

// A missing or unreadable file reads as empty, so a poll on its contents simply keeps waiting.
QByteArray readAll(const QString& fn) {
    QFile f(fn);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString decodeUtf16(const QByteArray& raw) {
    // Drops a leading UTF-16LE byte-order mark when present, so the decoded text starts with the
    // first line.
    return QStringDecoder(QStringConverter::Utf16LE).decode(raw.startsWith("\xFF\xFE") ? raw.mid(2) : raw);
}

// Polls for at most 5 s and returns nothing; the assertions that follow decide, so a time-out
// shows as a failed expectation rather than a hang.
void waitFor(const std::function<bool()>& done) { qv::testing::waitUntil(done, std::chrono::seconds(5)); }

class LogWriter : public ::testing::Test {
protected:
    // The logs folder does not exist beforehand, so the writer has to create it.
    QString fn() const { return tmp_.path() + QStringLiteral("/logs/Log.txt"); }
    QTemporaryDir tmp_;
};

TEST_F(LogWriter, BurstArrivesInOrderInAFewAppendsWithOneBom) {
    {
        TLog log(fn(), 30, QStringConverter::Utf16LE);
        for (int i = 0; i < 1000; ++i) log.Log(QStringLiteral("line %1").arg(i), false);
        log.Log(QString(), false);  // an empty line is still a line
    }                               // destruction drains the queue
    const QByteArray raw = readAll(fn());
    ASSERT_TRUE(raw.startsWith("\xFF\xFE"));
    const QString text = decodeUtf16(raw);
    QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 1002);  // 1001 lines and the empty rest after the last CR LF
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(lines[i], QStringLiteral("line %1").arg(i));
    EXPECT_EQ(lines[1000], QString());
    EXPECT_EQ(lines[1001], QString());

    // Appending to a non-empty file adds no second byte-order mark.
    {
        TLog log(fn(), 30, QStringConverter::Utf16LE);
        log.Log(QStringLiteral("again"), false);
    }
    const QByteArray raw2 = readAll(fn());
    // Counting the mark's two bytes over the whole file shows that the second writer, finding the
    // file non-empty, wrote none.
    EXPECT_EQ(raw2.count("\xFF\xFE"), 1);
    EXPECT_TRUE(decodeUtf16(raw2).endsWith(QStringLiteral("\r\nagain\r\n")));
}

TEST_F(LogWriter, BatchesLinesLoggedWhileItPauses) {
    TLog log(fn(), 0, QStringConverter::Utf8);
    for (int i = 0; i < 1000; ++i) log.Log(QStringLiteral("x"), false);
    waitFor([&] { return QString::fromUtf8(readAll(fn())).count(QStringLiteral("x\r\n")) == 1000; });
    EXPECT_EQ(QString::fromUtf8(readAll(fn())).count(QStringLiteral("x\r\n")), 1000);
    // The 1000 lines were logged in a tight loop, so at most 5 appends means that lines queued
    // while the writer was busy went out together in batches.
    EXPECT_LE(log.Appends(), 5);
}

TEST_F(LogWriter, TimeStampedLines) {
    {
        TLog log(fn(), 30, QStringConverter::Utf16LE);
        // true asks for the time stamp: the whole file must be one line of the form [YYYY-MM-DD
        // HH:MM:SS] text.
        log.Log(QStringLiteral("Quorvel started"), true);
    }
    const QString text = decodeUtf16(readAll(fn()));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Quorvel started\r\n$"))
            .match(text)
            .hasMatch())
        << text.toStdString();
}

TEST_F(LogWriter, RotatesOnlyAboveTheLimit) {
    QDir().mkpath(tmp_.path() + QStringLiteral("/logs"));
    const QString prev = tmp_.path() + QStringLiteral("/logs/Log_prv.txt");
    auto makeFile = [](const QString& name, qint64 size) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(size));
    };
    makeFile(prev, 7);
    makeFile(fn(), 31457280);  // exactly 30 MiB
    RotateLogIfLarger(fn(), 30);
    // A file of exactly the limit stays where it is, and the previous generation is left
    // untouched.
    EXPECT_EQ(QFile(fn()).size(), 31457280);
    EXPECT_EQ(QFile(prev).size(), 7);
    makeFile(fn(), 31457281);
    RotateLogIfLarger(fn(), 30);
    EXPECT_FALSE(QFile::exists(fn()));
    EXPECT_EQ(QFile(prev).size(), 31457281);  // the older generation was replaced

    EXPECT_EQ(PreviousLogName(QStringLiteral("/a/Log.txt")), QStringLiteral("/a/Log_prv.txt"));
    // The suffix goes before the file name's extension only; a dot in a folder name does not
    // count.
    EXPECT_EQ(PreviousLogName(QStringLiteral("/a.d/Log")), QStringLiteral("/a.d/Log_prv"));

    // The writer itself rotates after the batch that crossed the limit, and starts anew with a BOM.
    makeFile(fn(), 1048576 - 4);
    {
        // Limit 1 MiB. The file starts 4 bytes short of 1048576, and 'crossing' plus CR LF adds 20
        // UTF-16 bytes, so the batch ends at 1048592 and the writer rotates.
        TLog log(fn(), 1, QStringConverter::Utf16LE);
        log.Log(QStringLiteral("crossing"), false);
        waitFor([&] { return !QFile::exists(fn()); });
        EXPECT_FALSE(QFile::exists(fn()));
        log.Log(QStringLiteral("fresh"), false);
    }
    QStringEncoder enc(QStringConverter::Utf16LE);
    const QByteArray fresh = enc.encode(QStringLiteral("fresh\r\n"));
    // After rotation the new file holds only the mark and the line logged since.
    EXPECT_EQ(readAll(fn()), QByteArray("\xFF\xFE") + fresh);
}

TEST_F(LogWriter, RecreatesADeletedFolder) {
    TLog log(fn(), 30, QStringConverter::Utf16LE);
    log.Log(QStringLiteral("one"), false);
    waitFor([&] { return QFile::exists(fn()); });
    // Removes the folder under a running writer; its next batch must recreate both folder and
    // file, holding only the line logged afterwards.
    ASSERT_TRUE(QDir(tmp_.path() + QStringLiteral("/logs")).removeRecursively());
    log.Log(QStringLiteral("two"), false);
    waitFor([&] { return QFile::exists(fn()); });
    EXPECT_EQ(decodeUtf16(readAll(fn())), QStringLiteral("two\r\n"));
}

TEST_F(LogWriter, UnwritableFileLosesTheBatchButNotTheWriter) {
    QDir().mkpath(fn());  // a folder where the file should be
    {
        TLog log(fn(), 30, QStringConverter::Utf16LE);
        log.Log(QStringLiteral("lost"), false);
        // Gives the writer time to try the first batch while the folder blocks the file. Nothing
        // observable marks that attempt, hence a fixed sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QDir(fn()).removeRecursively();
        log.Log(QStringLiteral("kept"), false);
    }
    // The failed batch is dropped, not retried: only the later line is in the file.
    EXPECT_EQ(decodeUtf16(readAll(fn())), QStringLiteral("kept\r\n"));
}

}  // namespace
