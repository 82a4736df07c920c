// What the web server reads of the logger (TLoggerWebSource): the snapshot of the archive index
// the main thread hands over, read as the server's threads read it. Entry ids must survive the
// retention deleting older entries, files are opened only inside the recordings folder, and a
// recording is listed on every day it covers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <thread>

#include "app/dm_main.h"
#include "app/qv_web_link.h"
#include "archive/qv_archive.h"
#include "settings/qv_settings.h"

namespace {

class WebSource : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmp_.path() + QLatin1Char('/');
        rec_ = data_ + QStringLiteral("rec");
        QDir().mkpath(rec_);
        settings_ = std::make_unique<TLoggerSettings>(TLoggerFolders{QString(), QString(), data_});
        dm_ = std::make_unique<TdmMain>(*settings_, archive_);
        source_ = std::make_unique<TLoggerWebSource>(*dm_);
    }
    // A file with Content, listed from Start for Seconds (0: being recorded).
    void add(const QString& path, const QByteArray& content, const QDateTime& start, int seconds) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        TArchiveItem item;
        item.DT = qv::archive::dateTimeToDT(start);
        item.Length = seconds;
        item.Filename = path;
        item.Pending = seconds == 0;
        archive_.Items().append(item);
    }
    void refresh(bool recording = false) {
        TLoggerWebSource::TFacts facts;
        facts.StatusJson = R"({"recording":true})";
        facts.Recording = recording;
        facts.RecordingsFolder = rec_;
        source_->Refresh(facts, archive_.Items());
    }
    QByteArray read(qint64 id) {
        const qv::web::TWebFile file = source_->OpenEntry(id);
        if (!file) return "(none)";
        char buffer[256];
        const ssize_t n = ::pread(file.fd.get(), buffer, sizeof buffer, 0);
        return QByteArray(buffer, n > 0 ? n : 0);
    }
    QList<qint64> ids(const QDateTime& from, const QDateTime& to) {
        QList<qint64> out;
        for (const qv::web::TWebEntry& e : source_->Entries(from, to)) out << e.id;
        return out;
    }

    QTemporaryDir tmp_;
    QString data_, rec_;
    std::unique_ptr<TLoggerSettings> settings_;
    qv::archive::TArchive archive_;
    std::unique_ptr<TdmMain> dm_;
    std::unique_ptr<TLoggerWebSource> source_;
    const QDateTime t0_{QDate(2026, 3, 3), QTime(10, 0)};
};

// The retention deletes the oldest entry and a new file is added: every id still opens the file it
// named before, the deleted one opens nothing, and the new one gets an id never given before.
TEST_F(WebSource, IdsStayWithTheirFilesWhenOlderEntriesGo) {
    add(rec_ + QStringLiteral("/a.mp3"), "AAAA", t0_, 3600);
    add(rec_ + QStringLiteral("/b.mp3"), "BBBB", t0_.addSecs(3600), 3600);
    add(rec_ + QStringLiteral("/c.mp3"), "CCCC", t0_.addSecs(7200), 0);
    refresh(true);
    const QList<qint64> before = ids(t0_, t0_.addDays(1));
    ASSERT_EQ(before.size(), 3);
    EXPECT_EQ(read(before[0]), "AAAA");
    EXPECT_EQ(source_->Live().id, before[2]);
    EXPECT_EQ(source_->Entries(t0_, t0_.addDays(1)).at(2).lengthMs, -1);

    // The recording finishes, the oldest entry goes, the next one begins.
    ASSERT_TRUE(archive_.Delete(0, false));
    archive_.Items()[1].Pending = false;
    archive_.Items()[1].Length = 3600;
    add(rec_ + QStringLiteral("/d.mp3"), "DDDD", t0_.addSecs(10800), 0);
    refresh(true);
    const QList<qint64> after = ids(t0_, t0_.addDays(1));
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_FALSE(before.contains(after[2]));
    EXPECT_EQ(read(before[0]), "(none)");
    EXPECT_EQ(read(before[1]), "BBBB");
    EXPECT_EQ(read(after[2]), "DDDD");
    EXPECT_EQ(source_->Live().id, after[2]);
    EXPECT_EQ(source_->Entries(t0_, t0_.addDays(1)).at(1).lengthMs, 3600000);
    refresh(false);
    EXPECT_EQ(source_->Live().id, -1);
}

// Only files inside the recordings folder: an index entry outside it, or a link in it pointing
// out, opens nothing.
TEST_F(WebSource, OpensNothingOutsideTheRecordingsFolder) {
    add(data_ + QStringLiteral("secret.mp3"), "SECRET", t0_, 60);
    ASSERT_TRUE(QFile::link(data_ + QStringLiteral("secret.mp3"), rec_ + QStringLiteral("/link.mp3")));
    TArchiveItem link;
    link.DT = qv::archive::dateTimeToDT(t0_.addSecs(60));
    link.Length = 60;
    link.Filename = rec_ + QStringLiteral("/link.mp3");
    archive_.Items().append(link);
    add(rec_ + QStringLiteral("/../rec/ok.mp3"), "OK", t0_.addSecs(120), 60);
    refresh();
    const QList<qint64> all = ids(t0_, t0_.addSecs(3600));
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(read(all[0]), "(none)");
    EXPECT_EQ(read(all[1]), "(none)");
    EXPECT_EQ(read(all[2]), "OK");
}

// Days and ranges: a recording over midnight belongs to both days; Entries lists what overlaps
// [from, to) and nothing that only touches it.
TEST_F(WebSource, DaysAndRangesFollowWhatWasRecorded) {
    const QDateTime late(QDate(2026, 3, 3), QTime(23, 30));
    add(rec_ + QStringLiteral("/night.mp3"), "N", late, 3600);                       // to 00:30 on the 4th
    add(rec_ + QStringLiteral("/later.mp3"), "L", late.addDays(2).addSecs(60), 60);  // the 5th
    refresh();
    EXPECT_EQ(source_->Days(QDate(2026, 3, 1), QDate(2026, 3, 31)),
              (QList<QDate>{QDate(2026, 3, 3), QDate(2026, 3, 4), QDate(2026, 3, 5)}));
    EXPECT_EQ(source_->Days(QDate(2026, 3, 4), QDate(2026, 3, 4)), (QList<QDate>{QDate(2026, 3, 4)}));
    const QList<qint64> all = ids(late, late.addDays(3));
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(ids(late.addSecs(3600), late.addDays(1)), (QList<qint64>{}));  // ends where this begins
    EXPECT_EQ(ids(late.addSecs(3599), late.addSecs(3601)), (QList<qint64>{all[0]}));
    EXPECT_EQ(ids(late.addSecs(-60), late), (QList<qint64>{}));  // ends where the recording begins
}

// The server's threads read while the main thread refreshes: every read sees a whole snapshot.
TEST_F(WebSource, ReadsBesideRefreshesSeeWholeSnapshots) {
    for (int i = 0; i < 50; ++i) add(rec_ + QStringLiteral("/%1.mp3").arg(i), "X", t0_.addSecs(60 * i), 60);
    refresh();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto list = source_->Entries(t0_, t0_.addDays(1));
            for (qsizetype i = 1; i < list.size(); ++i)
                if (list[i].start <= list[i - 1].start) ++torn;
            if (list.size() != 50 && list.size() != 51) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) {
        if (i % 2 == 0)
            add(rec_ + QStringLiteral("/n.mp3"), "N", t0_.addSecs(60 * 50), 0);
        else
            archive_.Items().removeLast();
        refresh(true);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
