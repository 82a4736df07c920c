/*
 * Tests the archive retention check: a tick deletes the recording and cue sheet of each entry
 * whose start is at least the lifetime plus one day past, drops those entries, and hands back the
 * interval the checker should use next. The fixture turns deletion on with a seven-day lifetime.
 * It also holds a fixed clock in now_ and the reentrance flag that the tick reads and writes.
 * tick() drives the form that returns the interval, with a clock that counts its reads, while the
 * QTimer test goes through the form that sets the timer's interval itself.
 */
#include <QTimer>

#include "archive_fixture.h"
#include "qv_retention.h"

using namespace qv::archive;

namespace {

class RetentionTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        LoggerIni->RecDeleteOld = true;
        LoggerIni->RecLifetime = 7;
    }
    // The clock lambda returns now_ and counts each call in clockReads_, so a test can check how
    // often the tick reads the time.
    int tick(int Interval = kArchiveCheckerInterval) {
        return qv::archive::archiveCheckerTick(archive_, ini_, Interval, inTimer_, [this] {
            ++clockReads_;
            return now_;
        });
    }
    // The timer's tick with this test's settings.
    void archiveCheckerTick(qv::archive::TArchive& Archive, QTimer& Timer, bool& InTimer, const Clock& Now) {
        qv::archive::archiveCheckerTick(Archive, ini_, Timer, InTimer, Now);
    }
    // An entry with its file started At.
    QString add(const QString& Rel, const QDateTime& At, bool WithCue = false) {
        const QString name = touch(Rel);
        if (WithCue) touch(changeFileExt(Rel, QStringLiteral(".cue")));
        archive_.Items() << item(dateTimeToDT(At), 3600, name);
        return name;
    }

    // A fixed clock that tests move to land just before or on a deadline.
    QDateTime now_{QDate(2025, 3, 18), QTime(10, 0)};  // a Tuesday
    bool inTimer_ = false;
    int clockReads_ = 0;
};

}  // namespace

TEST_F(RetentionTest, DeletesOnlyEntriesOlderThanTheLifetime) {
    const QString old = add(QStringLiteral("rec/2025-03/old.mp3"), now_.addDays(-10), true);
    const QString fresh = add(QStringLiteral("rec/2025-03/fresh.mp3"), now_.addDays(-1), true);
    const QString unreadable = touch(QStringLiteral("rec/unreadable.mp3"));
    // A start of -1 is one the tick cannot read, so the entry and its file survive.
    archive_.Items() << item(-1, 10, unreadable);
    const QString future = add(QStringLiteral("rec/future.mp3"), now_.addDays(30));
    const QString pending = add(QStringLiteral("rec/pending.mp3"), now_.addDays(-30));
    // A pending entry is skipped even when thirty days old.
    archive_.Items().last().Pending = true;

    EXPECT_EQ(tick(), kArchiveCheckerInterval);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_FALSE(QFile::exists(changeFileExt(old, QStringLiteral(".cue"))));
    for (const QString& kept : {fresh, changeFileExt(fresh, QStringLiteral(".cue")), unreadable, future, pending})
        EXPECT_TRUE(QFile::exists(kept)) << kept.toStdString();
    // Only the old entry is dropped, and the rest keep their order with fresh first.
    ASSERT_EQ(archive_.Items().size(), 4);
    EXPECT_EQ(archive_.Items()[0].Filename, fresh);
    EXPECT_FALSE(inTimer_);
    EXPECT_EQ(clockReads_, 3);  // read anew for every entry with a readable start that is not recording
}

TEST_F(RetentionTest, LifetimeCountsWholeDaysFromTheStart) {
    // Lifetime 7: a file started Monday 10:00 lives until the Tuesday eight days later at 10:00.
    const QDateTime monday(QDate(2025, 3, 10), QTime(10, 0));
    const QString rec = add(QStringLiteral("rec/mon.mp3"), monday);
    now_ = QDateTime(QDate(2025, 3, 18), QTime(9, 59));
    tick();
    EXPECT_TRUE(QFile::exists(rec));
    now_ = QDateTime(QDate(2025, 3, 18), QTime(10, 0));
    tick();
    EXPECT_FALSE(QFile::exists(rec));
    EXPECT_TRUE(archive_.Items().isEmpty());
}

TEST_F(RetentionTest, LifetimeZeroDeletesWhatIsOneFullDayOld) {
    // With lifetime 0 the deadline is the start plus one day: 24 hours old goes, 23 hours stays.
    LoggerIni->RecLifetime = 0;
    const QString day = add(QStringLiteral("rec/day.mp3"), now_.addDays(-1));
    const QString hours = add(QStringLiteral("rec/hours.mp3"), now_.addSecs(-23 * 3600));
    tick();
    EXPECT_FALSE(QFile::exists(day));
    EXPECT_TRUE(QFile::exists(hours));

    LoggerIni->RecLifetime = -5;  // taken as 0, not as "delete everything"
    tick();
    EXPECT_TRUE(QFile::exists(hours));
}

// Two entries name one file; both expire, so both entries go, the file and its cue are deleted,
// and the emptied rec folder is removed.
TEST_F(RetentionTest, SharedFileGoesWithTheSecondExpiredEntry) {
    const QString rec = add(QStringLiteral("rec/shared.mp3"), now_.addDays(-20), true);
    archive_.Items() << item(dateTimeToDT(now_.addDays(-19)), 60, rec);
    tick();
    EXPECT_TRUE(archive_.Items().isEmpty());
    EXPECT_FALSE(QFile::exists(rec));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("rec"))));
}

// With no recording on disk the entry is still dropped, but the cue sheet beside the missing file
// stays.
TEST_F(RetentionTest, ExpiredEntryWithoutFileIsRemovedAndItsCueSheetLeft) {
    const QString cue = touch(QStringLiteral("rec/lost.cue"));
    archive_.Items() << item(dateTimeToDT(now_.addDays(-30)), 60, path(QStringLiteral("rec/lost.mp3")));
    tick();
    EXPECT_TRUE(archive_.Items().isEmpty());
    EXPECT_TRUE(QFile::exists(cue));
}

TEST_F(RetentionTest, IntervalAndSwitchAndReentrance) {
    const QString rec = add(QStringLiteral("rec/old.mp3"), now_.addDays(-30));

    LoggerIni->RecDeleteOld = false;
    // With deletion off the tick deletes nothing and returns the interval it was given.
    EXPECT_EQ(tick(kArchiveCheckerFirstInterval), kArchiveCheckerFirstInterval);
    EXPECT_TRUE(QFile::exists(rec));

    LoggerIni->RecDeleteOld = true;
    inTimer_ = true;  // a tick still running
    // While inTimer_ is set the tick neither deletes nor clears the flag.
    EXPECT_EQ(tick(kArchiveCheckerFirstInterval), kArchiveCheckerFirstInterval);
    EXPECT_TRUE(QFile::exists(rec));
    EXPECT_TRUE(inTimer_);

    inTimer_ = false;
    // A completed check swaps the first interval for the regular one.
    EXPECT_EQ(tick(kArchiveCheckerFirstInterval), kArchiveCheckerInterval);
    EXPECT_FALSE(QFile::exists(rec));
    EXPECT_EQ(tick(12345), 12345);  // only the start interval is changed
}

// The same rules through a running QTimer: the tick sets its interval in place and leaves it
// active.
TEST_F(RetentionTest, ChangesTheIntervalOfARealTimer) {
    const QString rec = add(QStringLiteral("rec/old.mp3"), now_.addDays(-30));
    QTimer timer;
    timer.setInterval(kArchiveCheckerFirstInterval);
    timer.start();
    LoggerIni->RecDeleteOld = false;
    archiveCheckerTick(archive_, timer, inTimer_, [this] { return now_; });
    EXPECT_EQ(timer.interval(), kArchiveCheckerFirstInterval);
    LoggerIni->RecDeleteOld = true;
    archiveCheckerTick(archive_, timer, inTimer_, [this] { return now_; });
    EXPECT_EQ(timer.interval(), kArchiveCheckerInterval);
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(QFile::exists(rec));
    EXPECT_FALSE(inTimer_);
}
