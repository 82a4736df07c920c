// The export window as the user drives it from the archive window: the range a selection gives,
// an export of recordings made as the recorder makes them (one-minute FLAC files of a frame
// counter) that must hold exactly the samples of the range, a gap where a file is gone, cancel
// (by the button and by closing the window) that leaves no file, the engine's refusal shown, and
// the window in both shipped languages.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSizeGrip>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include "export/range_export.h"
#include "export_fixture.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "testsupport/qv_services.h"
#include "testsupport/qv_wait_qt.h"
#include "ui/frm_archive.h"
#include "ui/frm_export.h"
#include "ui/qv_translate.h"

namespace {

using namespace std::chrono_literals;
using qv::exporting::ExportResult;
using qv::exporting::testing::at;
using qv::exporting::testing::counterOf;
using qv::exporting::testing::Recordings;

QString langFile(const char* Code) {
    return QStringLiteral(QV_SOURCE_DIR "/Lang/") + QLatin1String(Code) + QStringLiteral("/logger.ini");
}

// The archive window over an index of this test (recordings in a private data folder when the
// test makes them), message boxes answered Yes and kept.
class ExportWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        rec_ = std::make_unique<Recordings>(tmp_.path());
        SetMessageBoxHandler([this](const QString& Text, const QString&, int) {
            boxes_ << Text;
            return IDYES;
        });
    }
    void TearDown() override {
        arch_.reset();
        SetMessageBoxHandler({});
        rec_.reset();
    }

    // Three one-minute FLAC recordings of the counter from 14:00 on, in the index.
    void record(int Rate) {
        ASSERT_TRUE(qv::testing::onPath("flac")) << "flac not installed";
        ASSERT_TRUE(rec_->record(at("14:00:00"), 3, Rate));
        archive_.Items() = rec_->items();
    }
    // The archive window with the index, the rows selected, and its "Export range..." chosen.
    TExportFrm* open(const QList<int>& Rows) {
        if (!arch_) {
            arch_ = std::make_unique<TArchiveFrm>(archive_, settings_);
            arch_->Init();
        }
        QTableView* v = arch_->lvHistory;
        v->clearSelection();
        for (int r : Rows)
            v->selectionModel()->select(v->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        arch_->findChild<QAction*>(QStringLiteral("ExportRange1"))->trigger();
        return arch_->ExportFrm;
    }
    static bool waitEnd(TExportFrm* F) {
        return qv::testing::pumpUntil([F] { return !F->Running(); }, 60000ms);
    }
    void setRange(TExportFrm* F, const char* From, const char* To, const char* Format) {
        F->dtFrom->setDateTime(at(From));
        F->dtTo->setDateTime(at(To));
        F->cbFormat->setCurrentIndex(F->cbFormat->findData(QString::fromLatin1(Format)));
        F->edFile->setText(tmp_.path() + QStringLiteral("/out.") + QString::fromLatin1(Format));
    }

    QTemporaryDir tmp_;
    TLoggerSettings settings_{TLoggerFolders{}};
    qv::archive::TArchive archive_;
    std::unique_ptr<Recordings> rec_;
    std::unique_ptr<TArchiveFrm> arch_;
    QStringList boxes_;
};

// The selection gives the range: the earliest start to the latest end, to the second; the file
// being recorded ends now; an entry without a length ends where the next begins; without a
// selection the newest entry. The file name follows the range and the format.
TEST_F(ExportWindow, DefaultsComeFromTheSelection) {
    const auto item = [](const char* Hms, int Length, bool Pending = false) {
        TArchiveItem it;
        it.DT = qv::archive::dateTimeToDT(at(Hms));
        it.Length = Length;
        it.Pending = Pending;
        it.Filename = QStringLiteral("/srv/rec/%1.flac").arg(QLatin1String(Hms));
        return it;
    };
    archive_.Items() = {item("14:00:00", 60), item("14:01:00", 60), item("14:03:00", 0), item("14:05:00", 0, true)};
    const QDateTime now = QDateTime::currentDateTime();
    const struct {
        QList<int> rows;
        const char* from;
        const char* to;  // nullptr: now
    } cases[] = {{{1}, "14:01:00", "14:02:00"},
                 {{1, 0}, "14:00:00", "14:02:00"},
                 {{2}, "14:03:00", "14:05:00"},
                 {{0, 3}, "14:00:00", nullptr},
                 {{}, "14:05:00", nullptr}};
    for (const auto& c : cases) {
        TExportFrm* f = open(c.rows);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->isVisible());
        EXPECT_EQ(f->dtFrom->dateTime(), at(c.from)) << c.from;
        if (c.to)
            EXPECT_EQ(f->dtTo->dateTime(), at(c.to)) << c.from;
        else
            EXPECT_LE(std::abs(f->dtTo->dateTime().secsTo(now)), 2) << c.from;
        EXPECT_EQ(f->dtTo->dateTime().time().msec(), 0);
        EXPECT_TRUE(
            f->edFile->text().endsWith(at(c.from).toString(QStringLiteral("'/export_'yyyy-MM-dd_HH-mm-ss'.flac'"))))
            << f->edFile->text().toStdString();
        EXPECT_FALSE(f->cbBitrate->isEnabled());
        EXPECT_EQ(arch_->ExportFrm, f) << "one export window, kept";
    }
    TExportFrm* f = arch_->ExportFrm;
    f->dtTo->setDateTime(at("15:05:01"));
    EXPECT_EQ(f->lbLength->text(), QStringLiteral("(1:00:01)"));
    const struct {
        const char* format;
        int bitrate;  // 0: none
    } formats[] = {{"mp3", 128}, {"opus", 96}, {"wav", 0}, {"ogg", 128}};
    for (const auto& c : formats) {
        f->cbFormat->setCurrentIndex(f->cbFormat->findData(QString::fromLatin1(c.format)));
        EXPECT_TRUE(f->edFile->text().endsWith(QStringLiteral("-00.") + QLatin1String(c.format)))
            << f->edFile->text().toStdString();
        EXPECT_EQ(f->cbBitrate->isEnabled(), c.bitrate > 0) << c.format;
        if (c.bitrate) {
            EXPECT_EQ(f->cbBitrate->currentText().toInt(), c.bitrate) << c.format;
        }
    }
}

// What the engine refuses is shown with its reason, and no file is made.
TEST_F(ExportWindow, RefusedRangeShowsItsMessage) {
    TArchiveItem it;
    it.DT = qv::archive::dateTimeToDT(at("14:00:00"));
    it.Length = 60;
    it.Filename = tmp_.path() + QStringLiteral("/2026-03-03_14-00.flac");
    archive_.Items() = {it};
    const struct {
        const char* from;
        const char* to;
        const char* message;
    } cases[] = {{"14:00:30", "14:00:10", "is not after its start"},
                 {"14:00:30", "14:00:30", "is not after its start"},
                 {"10:00:00", "11:00:00", "Nothing was recorded between 2026-03-03 10:00:00.000 and"}};
    for (const auto& c : cases) {
        TExportFrm* f = open({0});
        setRange(f, c.from, c.to, "wav");
        f->btExport->click();
        ASSERT_TRUE(waitEnd(f));
        ASSERT_NE(f->LastResult(), nullptr);
        EXPECT_EQ(f->LastResult()->status, ExportResult::BadRange);
        const QString shown = f->meResult->toPlainText();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("Nothing was exported:\n"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QLatin1String(c.message))) << shown.toStdString();
        EXPECT_FALSE(QFile::exists(f->edFile->text()));
        EXPECT_TRUE(f->btExport->isEnabled());
        EXPECT_FALSE(f->btCancel->isEnabled());
    }
}

// The range starts and ends inside files and crosses two joins: the FLAC export holds exactly the
// recorded frames of the range; with the middle file gone, the WAV export holds the frames before
// and after it and the window names the gap (instant, length, the file) and the receipt.
TEST_F(ExportWindow, ExportsExactlyTheRangeAndTellsTheGap) {
    constexpr int kRate = 8000;
    record(kRate);
    if (HasFatalFailure()) return;
    struct Part {
        int64_t first, count;  // counter frames
    };
    const struct {
        const char* format;
        bool deleteMiddle;
        std::vector<Part> parts;
    } cases[] = {{"flac", false, {{30 * kRate, 105 * kRate}}},
                 {"wav", true, {{30 * kRate, 30 * kRate}, {120 * kRate, 15 * kRate}}}};
    for (const auto& c : cases) {
        if (c.deleteMiddle) {
            ASSERT_TRUE(QFile::remove(archive_.Items()[1].Filename));
        }
        TExportFrm* f = open({0, 2});
        EXPECT_EQ(f->dtFrom->dateTime(), at("14:00:00"));
        EXPECT_EQ(f->dtTo->dateTime(), at("14:03:00"));
        setRange(f, "14:00:30", "14:02:15", c.format);
        QFile::remove(f->edFile->text());
        f->btExport->click();
        EXPECT_TRUE(f->Running());
        EXPECT_FALSE(f->btExport->isEnabled());
        ASSERT_TRUE(waitEnd(f));
        ASSERT_NE(f->LastResult(), nullptr);
        const ExportResult& r = *f->LastResult();
        EXPECT_EQ(r.status, c.deleteMiddle ? ExportResult::SourceUnreadable : ExportResult::Done)
            << r.error.toStdString();
        const std::vector<int16_t> s = qv::exporting::testing::decodeWithFfmpeg(f->edFile->text());
        std::vector<int64_t> expected;
        for (const Part& p : c.parts)
            for (int64_t n = p.first; n < p.first + p.count; ++n) expected.push_back(n);
        ASSERT_EQ(s.size(), expected.size() * 2) << c.format;
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (counterOf(s[2 * i], s[2 * i + 1]) != expected[i] && wrong++ == 0)
                ADD_FAILURE() << c.format << ": frame " << i << " holds " << counterOf(s[2 * i], s[2 * i + 1]);
        EXPECT_EQ(wrong, 0u);
        const QString shown = f->meResult->toPlainText();
        EXPECT_TRUE(shown.startsWith(
            QStringLiteral("Exported %1 of audio to out.%2.")
                .arg(c.deleteMiddle ? QStringLiteral("00:45") : QStringLiteral("01:45"), QLatin1String(c.format))))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("Details in ") + f->edFile->text() + QStringLiteral(".txt")));
        EXPECT_TRUE(QFile::exists(f->edFile->text() + QStringLiteral(".txt")));
        EXPECT_EQ(f->pbProgress->value(), f->pbProgress->maximum());
        if (c.deleteMiddle) {
            EXPECT_TRUE(shown.contains(QStringLiteral("Gaps, left out:\n  2026-03-03 14:01:00.000  60.000 s  (")))
                << shown.toStdString();
            EXPECT_TRUE(shown.contains(QStringLiteral("Could not be read:\n  ") + archive_.Items()[1].Filename +
                                       QStringLiteral(": missing")))
                << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.contains(QStringLiteral("\nNo gaps.\n"))) << shown.toStdString();
        }
    }
}

// Cancel, by the button or by closing the window, stops the export and leaves neither the file nor
// a receipt; the window says so, also when it is opened again.
TEST_F(ExportWindow, CancelLeavesNoFile) {
    record(44100);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qv::testing::onPath("lame")) << "lame not installed";
    for (const bool byClosing : {false, true}) {
        TExportFrm* f = open({0, 1, 2});
        setRange(f, "14:00:00", "14:03:00", "mp3");
        f->btExport->click();
        ASSERT_TRUE(f->Running());
        if (byClosing)
            f->close();
        else
            f->btCancel->click();
        ASSERT_TRUE(waitEnd(f));
        ASSERT_NE(f->LastResult(), nullptr);
        EXPECT_EQ(f->LastResult()->status, ExportResult::Cancelled) << byClosing;
        EXPECT_FALSE(QFile::exists(f->edFile->text())) << byClosing;
        EXPECT_FALSE(QFile::exists(f->edFile->text() + QStringLiteral(".txt"))) << byClosing;
        EXPECT_EQ(f->meResult->toPlainText(), QStringLiteral("The export was cancelled."));
        EXPECT_EQ(f->isVisible(), !byClosing);
        EXPECT_TRUE(f->btExport->isEnabled());
        // Opened again: the new selection's range, and what became of the last export.
        EXPECT_EQ(open({1}), f);
        EXPECT_EQ(f->dtFrom->dateTime(), at("14:01:00"));
        EXPECT_EQ(f->meResult->toPlainText(), QStringLiteral("The export was cancelled."));
    }
}

// --- Lay-out in the shipped languages -----------------------------------------------------------

class ExportWindowLang : public ExportWindow, public ::testing::WithParamInterface<const char*> {};

// After an export with a gap filled with silence, every caption is shown whole in each language.
// Set QV_SCREENSHOT_DIR to a folder to get a picture of the window there (export-<lang>.png).
TEST_P(ExportWindowLang, EveryCaptionFitsAfterAnExport) {
    record(8000);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(QFile::remove(archive_.Items()[1].Filename));
    settings_.SetLanguageFile(langFile(GetParam()));
    TExportFrm* f = open({0, 2});
    setRange(f, "14:00:30", "14:02:15", "flac");
    f->cbFillGaps->setChecked(true);
    f->btExport->click();
    ASSERT_TRUE(waitEnd(f));
    if (QLatin1String(GetParam()) == QLatin1String("De")) {
        EXPECT_EQ(f->windowTitle(), QStringLiteral("Bereich exportieren"));
        EXPECT_EQ(f->btClose->text(), QStringLiteral("Schließen"));
        EXPECT_EQ(arch_->findChild<QPushButton*>(QStringLiteral("btExportRange"))->text(),
                  QStringLiteral("Bereich exportieren..."));
        EXPECT_TRUE(f->meResult->toPlainText().contains(QStringLiteral("Lücken, mit Stille gefüllt:")));
        // The engine's own words too: the deleted file's gap and the receipt beside the export.
        EXPECT_TRUE(f->meResult->toPlainText().contains(QStringLiteral(" fehlt)")))
            << f->meResult->toPlainText().toStdString();
        QFile receipt(f->edFile->text() + QStringLiteral(".txt"));
        ASSERT_TRUE(receipt.open(QIODevice::ReadOnly));
        EXPECT_TRUE(QString::fromUtf8(receipt.readAll()).contains(QStringLiteral("Lücken mit Stille gefüllt:")));
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f));
    QTest::qWait(0);
    int checked = 0;
    for (QWidget* w : f->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        if (!qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) && !qobject_cast<QDateTimeEdit*>(w) &&
            !qobject_cast<QComboBox*>(w))
            continue;
        ++checked;
        EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
    }
    EXPECT_GE(checked, 14);
    // The archive window's corner grip covers nothing of the row that holds the export button.
    arch_->resize(582, 450);
    arch_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(arch_.get()));
    const QSizeGrip* grip = arch_->findChild<QSizeGrip*>();
    ASSERT_NE(grip, nullptr);
    for (const char* name : {"btExportRange", "lbTime"}) {
        const QWidget* w = arch_->findChild<QWidget*>(QLatin1String(name));
        ASSERT_NE(w, nullptr) << name;
        const QRect r(w->mapTo(arch_.get(), QPoint(0, 0)), w->size());
        EXPECT_FALSE(r.intersects(grip->geometry())) << name;
        EXPECT_GE(w->width(), w->sizeHint().width()) << name;
    }
    const QString shots = qEnvironmentVariable("QV_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        f->grab().save(shots + QStringLiteral("/export-") + QLatin1String(GetParam()) + QStringLiteral(".png"));
        arch_->resize(582, 300);
        arch_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(arch_.get()));
        arch_->grab().save(shots + QStringLiteral("/archive-") + QLatin1String(GetParam()) + QStringLiteral(".png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shipped, ExportWindowLang, ::testing::Values("En", "De"));

}  // namespace
