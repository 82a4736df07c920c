// The archive window's list model over the archive's list and the window's deletion of rows.

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <ostream>
#include <string>

#include "archive/archive_model.h"
#include "archive_fixture.h"

using namespace qv::archive;

namespace {

// The model's callbacks are wired to fixture fields. RecordedSec returns recorded_, ScrollTo
// stores the requested row, and RowVisible is always true, so the model always counts as showing
// the end of the list.
class ArchiveModelTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        model_.RecordedSec = [this] { return recorded_; };
        model_.ScrollTo = [this](int Row) { scrolledTo_ = Row; };
        model_.RowVisible = [](int) { return true; };
        archive_.RegisterView(&model_);
    }

    // Eight recordings with their cue sheets, the last one being recorded.
    QStringList makeEight() {
        // Each recording gets its own date folder with a cue sheet. DT advances one day per entry
        // from 45292, and entries are added without replacing.
        QStringList files;
        for (int i = 0; i < 8; ++i) {
            const QString f = touch(QStringLiteral("rec/2024-01-0%1/rec%1.flac").arg(i + 1));
            touch(QStringLiteral("rec/2024-01-0%1/rec%1.cue").arg(i + 1));
            TArchiveItem it = item(45292.0 + i, 3600, f);
            it.Pending = i == 7;
            archive_.Add(it, false);
            files << f;
        }
        return files;
    }

    TArchiveModel model_{archive_};
    int64_t recorded_ = 0;
    int scrolledTo_ = -1;
};

// length and pending describe the entry, recorded is what RecordedSec returns, and text and image
// are the expected Length cell and ImageRole value.
struct LengthCase {
    int32_t length;
    bool pending;
    int64_t recorded;
    const char* text;
    int image;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << "Length " << c.length << (c.pending ? " pending " : " ") << c.recorded;
}

class ArchiveModelLength : public ArchiveModelTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ArchiveModelLength, ShowsTheLengthAndTheRecordSymbolWhileRecording) {
    TArchiveItem it = item(45292.5, GetParam().length, QStringLiteral("/srv/rec/a b.mp3"));
    it.Pending = GetParam().pending;
    archive_.Add(it, false);
    recorded_ = GetParam().recorded;
    const QModelIndex len = model_.index(0, TArchiveModel::ColLength);
    EXPECT_EQ(model_.data(len, Qt::DisplayRole).toString(), QString::fromLatin1(GetParam().text));
    EXPECT_EQ(model_.data(len, TArchiveModel::ImageRole).toInt(), GetParam().image);
}

// Worked cases: 3723 s is 1 h 2 min 3 s, shown as "1:02:03", while under an hour it is mm:ss. A
// finished entry has image 4 and a pending one image 3. A pending entry ignores its stored length
// and shows the recorded seconds instead: 75 gives "01:15".
INSTANTIATE_TEST_SUITE_P(
    Rows, ArchiveModelLength,
    ::testing::Values(LengthCase{3723, false, 0, "1:02:03", 4}, LengthCase{3599, false, 0, "59:59", 4},
                      LengthCase{-1, false, 0, "--:--", 4},   // unreadable length stored as -1: unknown
                      LengthCase{-61, false, 0, "01:01", 4},  // other negative values show their amount
                      LengthCase{0, false, 0, "00:00", 4}, LengthCase{36000, false, 0, "10:00:00", 4},
                      LengthCase{0, true, 75, "01:15", 3},  // the pending entry counts the recorded seconds
                      LengthCase{0, true, 3600, "1:00:00", 3}),
    [](const auto& p) { return "row" + std::to_string(p.index); });

// Date and time follow the system locale's short formats. The file name is split at the last
// slash, the path keeps its trailing slash, and a row past the end gives empty text.
TEST_F(ArchiveModelTest, RowTextsFollowTheEntryAndTheRegionalFormats) {
    const QDateTime start(QDate(2024, 3, 9), QTime(14, 32, 0));
    archive_.Add(item(dateTimeToDT(start), 60, QStringLiteral("/srv/rec/2024-03-09/14-32.mp3")), false);
    const QLocale loc = QLocale::system();
    EXPECT_EQ(model_.cellText(0, TArchiveModel::ColDate), loc.toString(start.date(), QLocale::ShortFormat));
    EXPECT_EQ(model_.cellText(0, TArchiveModel::ColTime), loc.toString(start.time(), QLocale::ShortFormat));
    EXPECT_EQ(model_.cellText(0, TArchiveModel::ColFile), QStringLiteral("14-32.mp3"));
    EXPECT_EQ(model_.cellText(0, TArchiveModel::ColPath), QStringLiteral("/srv/rec/2024-03-09/"));
    EXPECT_EQ(model_.cellText(1, TArchiveModel::ColFile), QString()) << "nothing beyond the list";
    EXPECT_FALSE(model_.data(model_.index(0, 0), TArchiveModel::PlayingRole).toBool());
    archive_.Items()[0].Playing = true;
    EXPECT_TRUE(model_.data(model_.index(0, 0), TArchiveModel::PlayingRole).toBool());
}

// The index keeps the model's rows in step: additions scroll the newest into view, a finished
// file replaces its pending row, deletions shrink it. The model tester checks the Qt contract.
TEST_F(ArchiveModelTest, FollowsTheIndexThroughAddReplaceAndDelete) {
    // In Warning mode the tester reports breaches of the model contract as warnings instead of
    // aborting the test.
    QAbstractItemModelTester tester(&model_, QAbstractItemModelTester::FailureReportingMode::Warning);
    const QStringList files = makeEight();
    EXPECT_EQ(model_.rowCount(QModelIndex()), 8);
    EXPECT_EQ(scrolledTo_, 7);
    recorded_ = 42;
    EXPECT_EQ(model_.cellText(7, TArchiveModel::ColLength), QStringLiteral("00:42"));
    // The recorder finishes the file: the same row, now with its final length and audio symbol.
    TArchiveItem done = archive_.Items().last();
    done.Pending = false;
    done.Length = 3599;
    QSignalSpy changed(&model_, &QAbstractItemModel::dataChanged);
    // The finished entry has the same file name as the pending last row, so it replaces that row:
    // the row count stays at 8 and dataChanged is emitted.
    archive_.Add(done, true);
    EXPECT_EQ(model_.rowCount(QModelIndex()), 8);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(model_.cellText(7, TArchiveModel::ColLength), QStringLiteral("59:59"));
    EXPECT_EQ(model_.data(model_.index(7, 0), TArchiveModel::ImageRole).toInt(), TArchiveModel::kImageAudio);
    ASSERT_TRUE(archive_.Delete(0, false));
    EXPECT_EQ(model_.rowCount(QModelIndex()), 7);
    EXPECT_EQ(model_.cellText(0, TArchiveModel::ColFile), QStringLiteral("rec2.flac"));
}

TEST_F(ArchiveModelTest, DeletesExactlyTheSelectedRows) {
    const QStringList files = makeEight();
    // The rows that were deleted are returned highest first. Deleting row 5 before row 2 keeps
    // index 2 pointing at the same entry.
    EXPECT_EQ(DeleteArchiveRows(archive_, {5, 2}, false), (QList<int>{5, 2}));
    ASSERT_EQ(archive_.Items().size(), 6);
    QStringList left;
    for (const auto& it : archive_.Items()) left << it.Filename;
    EXPECT_EQ(left, (QStringList{files[0], files[1], files[3], files[4], files[6], files[7]}));
    EXPECT_FALSE(QFileInfo::exists(files[2]));
    EXPECT_FALSE(QFileInfo::exists(cueSheetName(files[5])));
    EXPECT_EQ(model_.rowCount(QModelIndex()), 6);
}

// The entry being played and the entry being recorded survive a deletion that selects them,
// with their files; every other selected entry goes.
TEST_F(ArchiveModelTest, NeverDeletesThePlayingOrThePendingEntry) {
    const QStringList files = makeEight();
    archive_.Items()[3].Playing = true;
    // Row 3 (playing) and row 7 (pending) are skipped. The others are returned in descending
    // order, and their files are removed.
    EXPECT_EQ(DeleteArchiveRows(archive_, {0, 1, 2, 3, 4, 5, 6, 7}, false), (QList<int>{6, 5, 4, 2, 1, 0}));
    ASSERT_EQ(archive_.Items().size(), 2);
    EXPECT_EQ(archive_.Items()[0].Filename, files[3]);
    EXPECT_EQ(archive_.Items()[1].Filename, files[7]);
    EXPECT_TRUE(archive_.Items()[1].Pending);
    EXPECT_TRUE(QFileInfo::exists(files[3]));
    EXPECT_TRUE(QFileInfo::exists(files[7]));
    EXPECT_TRUE(QFileInfo::exists(cueSheetName(files[7])));
}

TEST_F(ArchiveModelTest, DeleteFromListKeepsTheRecordingAndItsCueSheet) {
    const QStringList files = makeEight();
    // The duplicate row and the rows out of range are ignored, so only row 1 goes. With the last
    // argument true, the recording and its cue sheet stay on disk.
    EXPECT_EQ(DeleteArchiveRows(archive_, {1, 1, 99, -1}, true), (QList<int>{1}));
    EXPECT_EQ(archive_.Items().size(), 7);
    EXPECT_TRUE(QFileInfo::exists(files[1]));
    EXPECT_TRUE(QFileInfo::exists(cueSheetName(files[1])));
}

}  // namespace
