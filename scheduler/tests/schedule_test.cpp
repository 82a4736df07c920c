/*
 * Checks the weekly slot helpers: ScheduleSlotAt turns a date and time into a slot from 1 to 168,
 * ScheduleIndex turns a grid column and hour row into a slot depending on which day starts the
 * week, and ScheduleSlotMarked reads one slot of a string of '0' and '1'.
 */
#include <gtest/gtest.h>

#include "scheduler/qv_schedule.h"

namespace {

TEST(Schedule, SlotsOfTheWeek) {
    struct Case {
        QDateTime t;
        int slot;
    };
    // 2026-12-13 is a Sunday, 2026-12-19 a Saturday.
    const Case cases[] = {
        {QDateTime(QDate(2026, 12, 13), QTime(0, 0)), 1},   // Sunday 00:00
        {QDateTime(QDate(2026, 12, 14), QTime(0, 30)), 2},  // Monday 00:30
        {QDateTime(QDate(2026, 12, 19), QTime(0, 59)), 7},  // Saturday 00:59
        {QDateTime(QDate(2026, 12, 13), QTime(1, 0)), 8},   // Sunday 01:00
        {QDateTime(QDate(2026, 12, 19), QTime(23, 59, 59)), 168},
        {QDateTime(QDate(2026, 12, 20), QTime(0, 0)), 1},     // midnight Saturday -> Sunday
        {QDateTime(QDate(2026, 12, 16), QTime(10, 15)), 74},  // Wednesday 10:15
    };
    // The cases pin the numbering as hour × 7 + day, with Sunday as day 1: Wednesday 10:15 is 10 ×
    // 7 + 4 = 74, and minutes or seconds never carry a time into the next slot.
    for (const Case& c : cases) EXPECT_EQ(ScheduleSlotAt(c.t), c.slot) << c.t.toString().toStdString();
}

TEST(Schedule, GridOrderFollowsTheFirstDayOfTheWeek) {
    bool mondayFirst = true;
    EXPECT_EQ(ScheduleIndex(1, 1, true, mondayFirst), 2);  // column 1 is Monday
    EXPECT_EQ(ScheduleIndex(7, 1, true, mondayFirst), 1);  // column 7 is Sunday
    // With Monday first, column 7 and row 24 is Sunday of hour 23: 23 × 7 + 1 = 162.
    EXPECT_EQ(ScheduleIndex(7, 24, true, mondayFirst), 162);
    EXPECT_EQ(ScheduleIndex(1, 1, false, mondayFirst), 1);  // the hour check is not affected
    mondayFirst = false;
    EXPECT_EQ(ScheduleIndex(1, 1, true, mondayFirst), 1);
    EXPECT_EQ(ScheduleIndex(7, 24, true, mondayFirst), 168);
}

TEST(Schedule, MarkedSlots) {
    QString s(168, QLatin1Char('0'));
    s[0] = QLatin1Char('1');
    s[167] = QLatin1Char('1');
    EXPECT_TRUE(ScheduleSlotMarked(s, 1));
    EXPECT_TRUE(ScheduleSlotMarked(s, 168));
    EXPECT_FALSE(ScheduleSlotMarked(s, 2));
    // Slots outside 1..168, or past the end of a short string, read as unmarked.
    EXPECT_FALSE(ScheduleSlotMarked(s, 0));
    EXPECT_FALSE(ScheduleSlotMarked(s, 169));
    EXPECT_FALSE(ScheduleSlotMarked(QStringLiteral("1"), 5));  // a damaged, short string
}

}  // namespace
