// The archive window as the user drives it: the list over the archive index, playing a recording
// on a private PulseAudio daemon's null sink, the playback error box, deleting from the menu,
// the column captions of the language file.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "archive/archive_model.h"
#include "audio/output.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait_qt.h"
#include "ui/frm_archive.h"
#include "ui/frm_archive_widgets.h"

namespace {

using namespace std::chrono_literals;

struct Box {
    QString text;
    QString caption;
    int flags = 0;
};

// Settings, language file, index and message boxes of one test; the window over them.
class ArchiveWindowBase {
protected:
    void setUpWindow() {
        ASSERT_TRUE(tmp_.isValid());
        SetMessageBoxHandler([this](const QString& Text, const QString& Caption, int Flags) {
            boxes_.push_back({Text, Caption, Flags});
            return answer_;
        });
        frm_ = std::make_unique<TArchiveFrm>(archive_, settings_);
    }
    void tearDownWindow() {
        frm_.reset();
        SetMessageBoxHandler({});
    }

    QString file(const QString& Name, const QByteArray& Content = "x") {
        const QString p = tmp_.path() + QLatin1Char('/') + Name;
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Content);
        return p;
    }
    void add(const QString& Name, int Length = 60, bool Pending = false) {
        TArchiveItem it;
        it.DT = qv::archive::dateTimeToDT(QDateTime(QDate(2024, 3, 9), QTime(14, 32)));
        it.Length = Length;
        it.Filename = Name;
        it.Pending = Pending;
        archive_.Add(it, false);
    }
    void select(std::initializer_list<int> Rows) {
        QTableView* v = frm_->lvHistory;
        v->clearSelection();
        for (int r : Rows)
            v->selectionModel()->select(v->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    bool bold(int Row) { return frm_->lvHistory->model()->index(Row, 0).data(Qt::FontRole).value<QFont>().bold(); }

    QTemporaryDir tmp_;
    TLoggerSettings settings_{TLoggerFolders{}};
    TLoggerIni& ini_ = settings_.Ini();
    std::vector<Box> boxes_;
    int answer_ = IDYES;
    qv::archive::TArchive archive_;
    std::unique_ptr<TArchiveFrm> frm_;
};

class ArchiveWindow : public ::testing::Test, public ArchiveWindowBase {
protected:
    void SetUp() override {
        setUpWindow();
        ini_.PlayDev = 0;  // no sound: these tests do not play
    }
    void TearDown() override { tearDownWindow(); }
};

// A file that is no audio, or is gone: the error box with the engine's code and text; nothing is
// marked as playing and the time stays at zero.
TEST_F(ArchiveWindow, UnplayableFileShowsTheErrorAndMarksNothing) {
    add(file(QStringLiteral("notes.mp3"), QByteArray(4000, 'x')));
    add(tmp_.path() + QStringLiteral("/gone.flac"));
    frm_->Init();
    const struct {
        int row;
        int code;
    } cases[] = {{0, 41}, {1, 2}};
    for (const auto& c : cases) {
        boxes_.clear();
        select({c.row});
        frm_->PlaySelected();
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_TRUE(boxes_[0].text.startsWith(QStringLiteral("Unable to play! Error code: %1 (").arg(c.code)))
            << boxes_[0].text.toStdString();
        EXPECT_EQ(boxes_[0].caption, QStringLiteral("Playback Error"));
        EXPECT_EQ(boxes_[0].flags, MB_ICONERROR);
        EXPECT_EQ(frm_->PlayerStream(), nullptr);
        EXPECT_FALSE(archive_.Items()[0].Playing || archive_.Items()[1].Playing);
        frm_->PlayerTimerTimer();
        EXPECT_EQ(frm_->lbTime->text(), QStringLiteral("00:00/00:00"));
    }
}

// Delete from the menu asks first; No deletes nothing; Yes deletes the selected rows except the
// one being recorded, and the row after the first deleted one is selected.
TEST_F(ArchiveWindow, DeleteAsksAndKeepsTheRecordingInProgress) {
    QStringList files;
    for (int i = 0; i < 5; ++i) files << file(QStringLiteral("r%1.flac").arg(i));
    for (int i = 0; i < 5; ++i) add(files[i], 60, i == 4);
    frm_->Init();
    EXPECT_EQ(frm_->lvHistory->model()->rowCount(), 5);
    select({1, 4});
    answer_ = IDNO;
    frm_->DeleteSelected(false);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("Are you sure?"));
    EXPECT_EQ(boxes_[0].caption, QStringLiteral("Delete"));
    EXPECT_EQ(archive_.Items().size(), 5);
    answer_ = IDYES;
    frm_->DeleteSelected(false);
    ASSERT_EQ(archive_.Items().size(), 4);
    EXPECT_FALSE(QFile::exists(files[1]));
    EXPECT_TRUE(QFile::exists(files[4]));
    EXPECT_TRUE(archive_.Items().last().Pending);
    EXPECT_EQ(frm_->lvHistory->model()->rowCount(), 4);
    const auto sel = frm_->lvHistory->selectionModel()->selectedRows();
    ASSERT_EQ(sel.size(), 1);
    EXPECT_EQ(sel[0].row(), 1);
    // Open Containing Folder hands the folder of the first selected row to the file manager.
    QString opened;
    frm_->OpenFolder = [&](const QString& F) { opened = F; };
    frm_->OpenContainingFolder();
    EXPECT_EQ(opened, tmp_.path() + QLatin1Char('/'));
}

TEST_F(ArchiveWindow, ColumnCaptionsAndTextsComeFromTheLanguageFile) {
    settings_.SetLanguageFile(QString::fromUtf8(QV_SOURCE_DIR) + QStringLiteral("/Lang/De/logger.ini"));
    frm_->Init();
    QStringList captions;
    for (int i = 0; i < 5; ++i) captions << frm_->lvHistory->model()->headerData(i, Qt::Horizontal).toString();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Datum"), QStringLiteral("Uhrzeit"), QStringLiteral("Länge"),
                                     QStringLiteral("Datei"), QStringLiteral("Pfad")}));
    EXPECT_EQ(frm_->windowTitle(), QStringLiteral("Archiv"));
    EXPECT_EQ(frm_->findChild<QAction*>(QStringLiteral("Deletefromlistbutkeepthefile1"))->text(),
              QStringLiteral("Aus der Liste löschen, Datei behalten"));
    // Back to English: the designed captions again.
    settings_.SetLanguageFile(QString::fromUtf8(QV_SOURCE_DIR) + QStringLiteral("/Lang/En/logger.ini"));
    frm_->Translate();
    EXPECT_EQ(frm_->lvHistory->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Date"));
    EXPECT_EQ(frm_->windowTitle(), QStringLiteral("Archive"));
}

// A year of one-minute files: the window takes the index without copying rows, and shows the end.
TEST_F(ArchiveWindow, YearOfMinuteFilesOpensAtTheEnd) {
    constexpr int kRows = 525600;
    archive_.Items().reserve(kRows);
    TArchiveItem it;
    it.Length = 60;
    for (int i = 0; i < kRows; ++i) {
        it.DT = 45292.0 + i / 1440.0;
        it.Filename = QStringLiteral("/srv/rec/%1.mp3").arg(i);
        archive_.Items().push_back(it);
    }
    frm_->show();
    frm_->Init();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
    QTableView* v = frm_->lvHistory;
    EXPECT_EQ(v->model()->rowCount(), kRows);
    EXPECT_EQ(v->rowAt(v->viewport()->height() - 2), kRows - 1) << "the newest row is in view";
    EXPECT_EQ(v->model()->index(kRows - 1, qv::archive::TArchiveModel::ColFile).data().toString(),
              QStringLiteral("525599.mp3"));
}

// Playing through a private PulseAudio daemon's default sink.
class ArchiveWindowPlayer : public qv::testing::SharedDaemonTest<qv::testing::PulseDaemon>, public ArchiveWindowBase {
protected:
    void SetUp() override {
        SharedDaemonTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        QV_REQUIRE_OR_SKIP(qv::testing::onPath("ffmpeg"), "ffmpeg not installed");
        setUpWindow();
        ini_.PlayDev = 1;
    }
    void TearDown() override {
        if (frm_) tearDownWindow();
    }
};

// Play marks the row bold and runs the time; pause holds the position; the seek bar moves the
// position; Escape hides the window, stops the sound and un-bolds the row.
TEST_F(ArchiveWindowPlayer, PlaysPausesSeeksAndStopsOnClose) {
    const QString f = tmp_.path() + QStringLiteral("/tone.flac");
    ASSERT_EQ(qv::testing::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=44100:d=125", "-ac",
                                "2", "-c:a", "flac", f.toStdString()}),
              0);
    add(file(QStringLiteral("other.flac")));
    add(f, 125);
    frm_->show();
    frm_->Init();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
    select({1});
    QTest::keyClick(frm_->lvHistory, Qt::Key_Return);
    ASSERT_NE(frm_->PlayerStream(), nullptr) << (boxes_.empty() ? "" : boxes_[0].text.toStdString());
    EXPECT_TRUE(archive_.Items()[1].Playing);
    EXPECT_TRUE(bold(1));
    EXPECT_FALSE(bold(0));
    EXPECT_TRUE(
        qv::testing::pumpUntil([&] { return frm_->lbTime->text().startsWith(QStringLiteral("00:01/")); }, 5000ms))
        << frm_->lbTime->text().toStdString();
    EXPECT_TRUE(frm_->lbTime->text().endsWith(QStringLiteral("/2:05")) ||
                frm_->lbTime->text().endsWith(QStringLiteral("/02:05")))
        << frm_->lbTime->text().toStdString();

    frm_->btPause->click();
    EXPECT_EQ(qv::audio::channelPlayState(frm_->PlayerStream()->handle()), qv::audio::kActivePaused);
    QTest::qWait(300);
    const QString held = frm_->lbTime->text();
    QTest::qWait(1200);
    EXPECT_EQ(frm_->lbTime->text(), held) << "paused: the time stands";

    // A click at the middle of the bar seeks there (about 62 s); the time follows.
    TTBar* bar = frm_->TBar1;
    const QPoint mid((bar->width() - 10) / 2, bar->height() / 2);
    QTest::mousePress(bar, Qt::LeftButton, {}, mid);
    EXPECT_FALSE(frm_->FollowPlayback);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, mid);
    EXPECT_TRUE(frm_->FollowPlayback);
    frm_->btPause->click();  // resume
    EXPECT_TRUE(qv::testing::pumpUntil([&] { return frm_->lbTime->text().startsWith(QStringLiteral("01:0")); }, 5000ms))
        << frm_->lbTime->text().toStdString();
    EXPECT_NEAR(bar->value(), 500, 30);

    QTest::keyClick(frm_->lvHistory, Qt::Key_Escape);
    EXPECT_FALSE(frm_->isVisible());
    EXPECT_EQ(frm_->PlayerStream(), nullptr);
    EXPECT_FALSE(archive_.Items()[1].Playing);
    EXPECT_FALSE(bold(1));
    EXPECT_EQ(qv::audio::outputGetDevice(), -1) << "the output device is freed";
}

}  // namespace
