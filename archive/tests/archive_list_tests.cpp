/*
 * Checks how TArchive changes its list and the files on disk. It covers replacing the last entry
 * in Add, the notifications a registered ArchiveView receives, how Delete removes a recording, its
 * cue sheet and the folders left empty, and how far RemoveEmptyFolders climbs. FakeView only
 * records what the archive asks of it, so the tests can read the row count, the scroll target and
 * the number of repaints and invalidations.
 */
#include "archive_fixture.h"

namespace {

// A list control that shows rows [first_, first_ + visible_).
class FakeView : public qv::archive::ArchiveView {
public:
    int rowCount() const override { return rows_; }
    void setRowCount(int Count) override { rows_ = Count; }
    bool isRowVisible(int Row) const override { return Row >= first_ && Row < first_ + visible_; }
    // The visible window only moves down, and just far enough to make Row the last visible row.
    // Scrolling back up is simulated by setting first_ by hand.
    void scrollToRow(int Row) override {
        scrolledTo_ = Row;
        if (Row >= first_ + visible_) first_ = Row - visible_ + 1;
    }
    void repaint() override { ++repaints_; }
    void invalidate() override { ++invalidates_; }

    int rows_ = 0;
    int first_ = 0;
    int visible_ = 5;
    int scrolledTo_ = -1;
    int repaints_ = 0;
    int invalidates_ = 0;
};

}  // namespace

// With the replace flag, Add overwrites the last entry only when its file name is equal with case
// counted; otherwise the entry is appended even if an earlier entry names the same file.
TEST_F(ArchiveFixture, AddReplacesTheLastEntryOnlyWhenItNamesTheSameFile) {
    archive_.Add(item(1, 0, QStringLiteral("/r/a.mp3")), false);
    archive_.Add(item(2, 0, QStringLiteral("/r/b.mp3")), false);
    archive_.Add(item(2, 3600, QStringLiteral("/r/b.mp3")), true);
    ASSERT_EQ(archive_.Items().size(), 2);
    EXPECT_EQ(archive_.Items()[1].Length, 3600);
    archive_.Add(item(1, 60, QStringLiteral("/r/a.mp3")), true);  // not the last entry: appended
    archive_.Add(item(1, 60, QStringLiteral("/r/A.mp3")), true);  // case counts
    ASSERT_EQ(archive_.Items().size(), 4);
    EXPECT_EQ(archive_.Items()[0].Length, 0);
}

// visible_ is 5. While the previous last row is visible, each Add scrolls to the new row: adding
// row 5 moves first_ to 1, and so on, until row 9 is reached. The first Add into an empty list has
// no end to follow. Each Add repaints once.
TEST_F(ArchiveFixture, ViewFollowsNewEntriesOnlyWhileItShowsTheEnd) {
    FakeView view;
    archive_.RegisterView(&view);
    archive_.Add(item(1, 0, QStringLiteral("a")), false);
    EXPECT_EQ(view.rows_, 1);
    EXPECT_EQ(view.scrolledTo_, -1);  // was empty: nothing to follow
    for (int i = 0; i < 9; ++i) archive_.Add(item(1, 0, QStringLiteral("f%1").arg(i)), false);
    EXPECT_EQ(view.rows_, 10);
    EXPECT_EQ(view.scrolledTo_, 9);
    EXPECT_EQ(view.repaints_, 10);

    view.first_ = 0;  // the user scrolled to the top
    view.scrolledTo_ = -1;
    archive_.Add(item(1, 0, QStringLiteral("new")), false);
    EXPECT_EQ(view.rows_, 11);
    EXPECT_EQ(view.scrolledTo_, -1);

    // Delete reports through invalidate, once, and shrinks the row count.
    ASSERT_TRUE(archive_.Delete(0, true));
    EXPECT_EQ(view.rows_, 10);
    EXPECT_EQ(view.invalidates_, 1);
}

TEST_F(ArchiveFixture, SharedFileIsDeletedWithItsLastEntry) {
    const QString rec = touch(QStringLiteral("rec/2025/03/31/090000.mp3"));
    const QString cue = touch(QStringLiteral("rec/2025/03/31/090000.cue"));
    touch(QStringLiteral("keep/other.mp3"));
    // Entries 0 and 2 name the same recording. Deleting entry 2 keeps the file because entry 0
    // still refers to it.
    archive_.Items() << item(1, 1, rec) << item(2, 2, QStringLiteral("/elsewhere")) << item(3, 3, rec);

    ASSERT_TRUE(archive_.Delete(2, false));
    EXPECT_TRUE(QFile::exists(rec));
    EXPECT_TRUE(QFile::exists(cue));
    ASSERT_EQ(archive_.Items().size(), 2);

    // Deleting the last entry that names the file removes the recording and the .cue sheet of the
    // same base name. It also removes the date folders and the rec folder left empty; the
    // temporary root stays because keep/ is still in it.
    ASSERT_TRUE(archive_.Delete(0, false));
    EXPECT_FALSE(QFile::exists(rec));
    EXPECT_FALSE(QFile::exists(cue));
    // The date folders and the emptied recordings folder go; the non-empty parent stays.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("rec"))));
    EXPECT_TRUE(QFileInfo::exists(tmp_.path()));
    ASSERT_EQ(archive_.Items().size(), 1);
    EXPECT_EQ(archive_.Items()[0].Filename, QStringLiteral("/elsewhere"));
}

TEST_F(ArchiveFixture, DeleteHonoursKeepFileAndKeepsEntriesWhoseFileWillNotGo) {
    const QString rec = touch(QStringLiteral("rec/a.mp3"));
    const QString busy = path(QStringLiteral("rec/busy.mp3"));  // a folder cannot be removed as a file
    QDir().mkpath(busy + QStringLiteral("/inside"));
    archive_.Items() << item(1, 1, rec) << item(2, 2, busy) << item(3, 3, path(QStringLiteral("rec/gone.mp3")));

    // Entry 2's file never existed, so only the entry goes, and Delete still reports success.
    ASSERT_TRUE(archive_.Delete(2, false));  // file already gone: only the entry goes
    ASSERT_TRUE(archive_.Delete(0, true));
    EXPECT_TRUE(QFile::exists(rec));
    // busy is a folder, so removing it as a file fails: Delete returns false and the entry stays.
    // Indexes outside the list also return false.
    EXPECT_FALSE(archive_.Delete(0, false));
    ASSERT_EQ(archive_.Items().size(), 1);
    EXPECT_TRUE(QFileInfo(busy).isDir());
    EXPECT_FALSE(archive_.Delete(5, false));
    EXPECT_FALSE(archive_.Delete(-1, false));
}

TEST_F(ArchiveFixture, NamesDifferingInCaseAreDifferentFiles) {
    // Only the entry at index 1 names the upper-case file, so the lower-case file is not touched.
    const QString lower = touch(QStringLiteral("rec/a.mp3"));
    const QString upper = touch(QStringLiteral("rec/A.mp3"));
    archive_.Items() << item(1, 1, lower) << item(2, 2, upper);
    ASSERT_TRUE(archive_.Delete(1, false));
    EXPECT_FALSE(QFile::exists(upper));
    EXPECT_TRUE(QFile::exists(lower));
}

TEST_F(ArchiveFixture, RemoveEmptyFoldersClimbsAtMostElevenLevels) {
    QString deepest = path(QStringLiteral("top"));
    for (int i = 1; i <= 13; ++i) deepest += QStringLiteral("/l%1").arg(i);
    ASSERT_TRUE(QDir().mkpath(deepest));
    // Starting at l13, 11 levels go (l13 down to l3), and l2 and everything above it stay.
    RemoveEmptyFolders(deepest + QLatin1Char('/'), 0);
    // l13 .. l3 removed (11 levels), l2 left.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("top/l1/l2"))).isDir());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("top/l1/l2/l3"))));

    // Stops at the first folder that is not empty.
    QDir().mkpath(path(QStringLiteral("top/l1/l2/x/y")));
    touch(QStringLiteral("top/l1/l2/file"));
    // The climb removes y and then x, and stops at l2 because l2 now holds a file.
    RemoveEmptyFolders(path(QStringLiteral("top/l1/l2/x/y")), 0);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("top/l1/l2/x"))));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("top/l1/l2"))).isDir());
    RemoveEmptyFolders(QString(), 0);  // nothing to do, nothing breaks
}
