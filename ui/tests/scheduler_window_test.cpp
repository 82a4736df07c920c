// The scheduler window as the user drives it: dragging out a block of hours and marking it with
// Space, double clicks, the context menu, the first day of the week from the locale, the label of
// the selected cell, and closing with the edits kept in the schedule string.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "scheduler/qv_schedule.h"
#include "scheduler/qv_schedule_grid.h"
#include "settings/qv_settings.h"
#include "ui/frm_scheduler.h"

namespace {

const QString kEmpty(168, QLatin1Char('0'));

// The stored position of an hour of the week, written out independently of the window's mapping:
// hour-major, day 0 = Sunday.
int Pos(int Day, int Hour) { return Hour * 7 + Day; }

// Which positions of a schedule are "1".
std::vector<int> Marked(const QString& Schedule) {
    std::vector<int> out;
    for (int i = 0; i < Schedule.size(); ++i)
        if (Schedule.at(i) == QLatin1Char('1')) out.push_back(i);
    return out;
}

// Sets the default locale; the window opens with the first day of the week taken from it, as the
// controller's Init takes it.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale& Locale) { QLocale::setDefault(Locale); }
    ~LocaleScope() { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

class SchedulerWindow : public ::testing::Test {
protected:
    void Open() {
        frm_ = std::make_unique<TSchedulerFrm>(schedule_, LocaleWeekStartsOnMonday());
        frm_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frm_.get()));
    }
    TScheduleGrid* Grid() { return frm_->StringGrid1; }
    QPoint Centre(int Col, int Row) { return Grid()->CellRect(Col, Row).center(); }
    void Drag(QPoint From, QPoint To) {
        QTest::mousePress(Grid(), Qt::LeftButton, {}, Centre(From.x(), From.y()));
        // Through the cells in between, as a real drag goes.
        QTest::mouseMove(Grid(), Centre(From.x(), To.y()));
        QTest::mouseMove(Grid(), Centre(To.x(), To.y()));
        QTest::mouseRelease(Grid(), Qt::LeftButton, {}, Centre(To.x(), To.y()));
    }
    // What a real double click delivers: QTest::mouseDClick alone sends no press.
    void DoubleClick(int Col, int Row) {
        QTest::mouseClick(Grid(), Qt::LeftButton, {}, Centre(Col, Row));
        QTest::mouseDClick(Grid(), Qt::LeftButton, {}, Centre(Col, Row));
    }
    void Space() { QTest::keyClick(Grid(), Qt::Key_Space); }
    void RightClick(int Col, int Row) {
        QContextMenuEvent e(QContextMenuEvent::Mouse, Centre(Col, Row), Grid()->mapToGlobal(Centre(Col, Row)));
        QApplication::sendEvent(Grid(), &e);
    }

    QString schedule_ = kEmpty;
    std::unique_ptr<TSchedulerFrm> frm_;
};

struct WeekStart {
    const char* locale;
    const char* column1;  // the day name over column 1
    int column1Day;       // its day, 0 = Sunday
};

class SchedulerWeekStart : public SchedulerWindow, public ::testing::WithParamInterface<WeekStart> {};

// Dragging from column 2, 08:00 to column 4, 11:00 (rows 9 to 12) and pressing Space marks those 3 days x 4 hours
// and nothing else; which days they are depends only on the locale's first day of the week.
TEST_P(SchedulerWeekStart, DraggedBlockIsMarkedAndClearedWithSpace) {
    LocaleScope locale{QLocale(QString::fromLatin1(GetParam().locale))};
    Open();
    EXPECT_EQ(ScheduleGridDayHeader(1, Grid()->MondayFirst()), QString::fromLatin1(GetParam().column1));

    Drag({2, 9}, {4, 12});
    EXPECT_EQ(Grid()->Selection(), QRect(QPoint(2, 9), QPoint(4, 12)));
    Space();
    std::vector<int> expected;
    for (int hour = 8; hour <= 11; ++hour)
        for (int col = 2; col <= 4; ++col) expected.push_back(Pos((GetParam().column1Day + col - 1) % 7, hour));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Marked(schedule_), expected);

    // Space again: the top-left cell is "1" now, so the block is cleared, also a cell the user
    // had cleared inside it by a double click.
    DoubleClick(3, 10);
    Drag({4, 12}, {2, 9});  // this time upwards to the left
    EXPECT_EQ(Grid()->Selection(), QRect(QPoint(2, 9), QPoint(4, 12)));
    Space();
    EXPECT_EQ(schedule_, kEmpty);
}

// The stored schedule is the same whatever the column order: Monday 09:00 set in the string shows
// in Monday's column, and marking the first column's 09:00 cell stores the first day's 09:00.
TEST_P(SchedulerWeekStart, ColumnOrderDoesNotChangeWhatIsStored) {
    LocaleScope locale{QLocale(QString::fromLatin1(GetParam().locale))};
    schedule_[Pos(1, 9)] = QLatin1Char('1');  // Monday 09:00 - 10:00
    Open();
    const int mondayCol = GetParam().column1Day == 1 ? 1 : 2;
    for (int col = 1; col <= 7; ++col)
        EXPECT_EQ(ScheduleGridCellMarked(schedule_, col, 10, Grid()->MondayFirst()), col == mondayCol)
            << "column " << col;

    schedule_ = kEmpty;
    DoubleClick(1, 10);
    EXPECT_EQ(Marked(schedule_), std::vector<int>{Pos(GetParam().column1Day, 9)});
    EXPECT_EQ(frm_->lbActiveCell->text(), QString::fromLatin1(GetParam().column1) + QStringLiteral(" 09:00 - 10:00"));
}

INSTANTIATE_TEST_SUITE_P(Locales, SchedulerWeekStart,
                         ::testing::Values(WeekStart{"en_GB", "Mon", 1}, WeekStart{"en_US", "Sun", 0}),
                         [](const auto& param) { return std::string(param.param.locale); });

TEST_F(SchedulerWindow, DoubleClickTogglesDataCellsOnly) {
    LocaleScope locale{QLocale(QStringLiteral("en_US"))};
    schedule_[Pos(0, 0)] = QLatin1Char('x');  // not "1": a double click makes it "1"
    Open();
    DoubleClick(1, 1);
    EXPECT_EQ(schedule_.at(Pos(0, 0)), QLatin1Char('1'));
    DoubleClick(1, 1);
    EXPECT_EQ(schedule_.at(Pos(0, 0)), QLatin1Char('0'));

    const QString before = schedule_;
    for (const QPoint header : {QPoint(0, 0), QPoint(3, 0), QPoint(0, 5)}) DoubleClick(header.x(), header.y());
    // Below the last row, outside every cell.
    const QPoint below = Centre(3, 24) + QPoint(0, Grid()->RowHeight() * 2);
    QTest::mouseClick(Grid(), Qt::LeftButton, {}, below);
    QTest::mouseDClick(Grid(), Qt::LeftButton, {}, below);
    EXPECT_EQ(schedule_, before);
    EXPECT_EQ(Grid()->Selection(), QRect(1, 1, 1, 1));  // header clicks select nothing either
}

TEST_F(SchedulerWindow, ContextMenuMarksTheCellUnderTheMouseOrTheSelection) {
    LocaleScope locale{QLocale(QStringLiteral("en_US"))};
    Open();
    // A single selected cell: the cell under the mouse gets the value, not the selected one.
    QTest::mouseClick(Grid(), Qt::LeftButton, {}, Centre(1, 1));
    RightClick(5, 20);
    EXPECT_EQ(frm_->MenuCell(), QPoint(5, 20));
    frm_->Check1->trigger();
    EXPECT_EQ(Marked(schedule_), std::vector<int>{Pos(4, 19)});
    frm_->Uncheck1->trigger();
    EXPECT_EQ(schedule_, kEmpty);

    // Opened over a header: nothing.
    RightClick(0, 20);
    frm_->Check1->trigger();
    EXPECT_EQ(schedule_, kEmpty);

    // A selection of several cells gets the value wherever the menu opened.
    Drag({6, 23}, {7, 24});
    RightClick(0, 0);
    frm_->Check1->trigger();
    EXPECT_EQ(Marked(schedule_), (std::vector<int>{Pos(5, 22), Pos(6, 22), Pos(5, 23), Pos(6, 23)}));

    frm_->Checkall1->trigger();
    EXPECT_EQ(schedule_, QString(168, QLatin1Char('1')));
    frm_->PopupMenu1->close();
}

TEST_F(SchedulerWindow, KeyboardSelectionExtendsWithShift) {
    LocaleScope locale{QLocale(QStringLiteral("en_GB"))};
    Open();
    QTest::mouseClick(Grid(), Qt::LeftButton, {}, Centre(7, 23));
    QTest::keyClick(Grid(), Qt::Key_Right);  // already the last column
    QTest::keyClick(Grid(), Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(Grid(), Qt::Key_Down, Qt::ShiftModifier);  // already the last row
    QTest::keyClick(Grid(), Qt::Key_Left, Qt::ShiftModifier);
    Space();
    // Saturday and Sunday, 22:00 and 23:00: Sunday 23:00 is the string's last character.
    EXPECT_EQ(Marked(schedule_), (std::vector<int>{Pos(0, 22), Pos(6, 22), Pos(0, 23), Pos(6, 23)}));
}

TEST_F(SchedulerWindow, ActiveCellLabelHidesASecondAfterTheLastSelection) {
    LocaleScope locale{QLocale(QStringLiteral("en_GB"))};
    Open();
    EXPECT_FALSE(frm_->lbActiveCell->isVisible());
    QTest::mouseClick(Grid(), Qt::LeftButton, {}, Centre(1, 10));
    EXPECT_TRUE(frm_->lbActiveCell->isVisible());
    EXPECT_EQ(frm_->lbActiveCell->text(), QStringLiteral("Mon 09:00 - 10:00"));
    QTest::qWait(600);
    QTest::keyClick(Grid(), Qt::Key_Down);
    EXPECT_EQ(frm_->lbActiveCell->text(), QStringLiteral("Mon 10:00 - 11:00"));
    // The second starts again from the new selection (without the restart at most 400 ms were left).
    EXPECT_GT(frm_->Timer3->remainingTime(), 600);
    EXPECT_TRUE(frm_->lbActiveCell->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !frm_->lbActiveCell->isVisible(); }, 2000));
}

// At its default size every hour row is visible and no text is cut off.
TEST_F(SchedulerWindow, DefaultSizeShowsEveryCellAndWholeTexts) {
    for (const char* name : {"en_GB", "en_US", "de_DE"}) {
        LocaleScope locale{QLocale(QString::fromLatin1(name))};
        Open();
        EXPECT_GE(frm_->width(), 453);
        EXPECT_GE(frm_->height(), 541);
        EXPECT_TRUE(Grid()->rect().contains(Grid()->CellRect(7, 24))) << name;
        const QFontMetrics fm = Grid()->fontMetrics();
        for (int col = 1; col <= 7; ++col)
            EXPECT_LE(fm.horizontalAdvance(ScheduleGridDayHeader(col, Grid()->MondayFirst())) + 3,
                      Grid()->CellRect(col, 0).width() - 1)
                << name << " column " << col;
        EXPECT_LE(fm.horizontalAdvance(ScheduleGridHourHeader(24)) + 3, Grid()->CellRect(0, 24).width() - 1);
        for (QLabel* label : {frm_->Label1, frm_->Label2})
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
    }
}

// Escape closes the window; what was marked stays in the settings' Schedule, and the caller learns
// whether anything changed.
TEST_F(SchedulerWindow, ShowSchedulerWindowKeepsTheEditsAndReportsAChange) {
    LocaleScope locale{QLocale(QStringLiteral("en_US"))};
    TLoggerIni ini{QString()};
    auto run = [&ini](const std::function<void(TSchedulerFrm&)>& act) {
        QTimer::singleShot(0, [act] {
            auto* frm = qobject_cast<TSchedulerFrm*>(QApplication::activeModalWidget());
            ASSERT_NE(frm, nullptr);
            act(*frm);
            QTest::keyClick(frm->StringGrid1, Qt::Key_Escape);  // the grid has the focus
        });
        return ShowSchedulerWindow(nullptr, ini, LocaleWeekStartsOnMonday());
    };
    EXPECT_FALSE(run([](TSchedulerFrm&) {}));
    EXPECT_TRUE(run([](TSchedulerFrm& frm) { QTest::keyClick(frm.StringGrid1, Qt::Key_Space); }));
    EXPECT_EQ(Marked(ini.Schedule), std::vector<int>{Pos(0, 0)});
    // Marking and unmarking again is no change.
    EXPECT_FALSE(run([](TSchedulerFrm& frm) {
        QTest::keyClick(frm.StringGrid1, Qt::Key_Space);
        QTest::keyClick(frm.StringGrid1, Qt::Key_Space);
    }));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
