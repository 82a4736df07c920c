#include <gtest/gtest.h>

#include "scheduler/qv_schedule.h"
#include "scheduler/qv_schedule_grid.h"

namespace {

TEST(ScheduleGrid, HeadersAndDayOrder) {
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    bool mondayFirst = true;
    EXPECT_EQ(ScheduleGridDayHeader(1, mondayFirst, en), QStringLiteral("Mon"));
    EXPECT_EQ(ScheduleGridDayHeader(6, mondayFirst, en), QStringLiteral("Sat"));
    EXPECT_EQ(ScheduleGridDayHeader(7, mondayFirst, en), QStringLiteral("Sun"));
    mondayFirst = false;
    EXPECT_EQ(ScheduleGridDayHeader(1, mondayFirst, en), QStringLiteral("Sun"));
    EXPECT_EQ(ScheduleGridDayHeader(7, mondayFirst, en), QStringLiteral("Sat"));
    EXPECT_EQ(ScheduleGridDayHeader(0, mondayFirst, en), QString());

    EXPECT_EQ(ScheduleGridHourHeader(1), QStringLiteral("00:00 - 01:00"));
    EXPECT_EQ(ScheduleGridHourHeader(10), QStringLiteral("09:00 - 10:00"));
    EXPECT_EQ(ScheduleGridHourHeader(24), QStringLiteral("23:00 - 00:00"));
    EXPECT_EQ(ScheduleGridHourHeader(0), QString());
}

// A rectangle that reaches into the headers marks only its data cells; a short, damaged string is
// filled up to 168 characters instead of being written past its end.
TEST(ScheduleGrid, RectanglesStayInsideTheDataCells) {
    const bool mondayFirst = false;
    QString s = QStringLiteral("1");
    SetScheduleGridCells(s, QRect(QPoint(0, 0), QPoint(1, 1)), true, mondayFirst);
    ASSERT_EQ(s.size(), 168);
    EXPECT_EQ(s.count(QLatin1Char('1')), 1);
    EXPECT_EQ(s.at(0), QLatin1Char('1'));

    // Corners in any order make the same rectangle, and Space toggles by its top-left cell.
    for (const auto& [a, b] : {std::pair{QPoint(2, 9), QPoint(3, 10)}, std::pair{QPoint(3, 10), QPoint(2, 9)},
                               std::pair{QPoint(3, 9), QPoint(2, 10)}})
        EXPECT_EQ(ScheduleGridRange(a, b), QRect(2, 9, 2, 2));
    s = QString(168, QLatin1Char('0'));
    s[8 * 7 + 2] = QLatin1Char('1');  // column 3, row 9: not the top-left cell
    ToggleScheduleGridSelection(s, QRect(2, 9, 2, 2), mondayFirst);
    EXPECT_EQ(s.count(QLatin1Char('1')), 4);
    ToggleScheduleGridSelection(s, QRect(2, 9, 2, 2), mondayFirst);
    EXPECT_EQ(s, QString(168, QLatin1Char('0')));
}

}  // namespace
