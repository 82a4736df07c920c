/*
 * Converts between days and hours and 1-based slots of the 168-character week string, seven slots
 * per hour, and reads a slot's mark.
 */
#include "qv_schedule.h"

#include <QLocale>

bool LocaleWeekStartsOnMonday() { return QLocale().firstDayOfWeek() == Qt::Monday; }

int ScheduleIndex(int Day, int Hour, bool GridOrder, bool MondayFirst) {
    // A Monday-first grid column is turned into a Sunday-based day: column 1 (Monday) becomes 2,
    // and column 7 (Sunday) becomes 7 % 7 + 1 = 1.
    const int d = (GridOrder && MondayFirst) ? (Day % 7) + 1 : Day;
    return (Hour - 1) * 7 + d;
}

int ScheduleSlotAt(const QDateTime& Time) {
    const int dayOfWeek = Time.date().dayOfWeek() % 7;  // Qt: Monday 1 ... Sunday 7; here Sunday 0
    return ScheduleIndex(dayOfWeek + 1, Time.time().hour() + 1, false, false);
}

bool ScheduleSlotMarked(const QString& Schedule, int Slot) {
    return Slot >= 1 && Slot <= Schedule.size() && Schedule.at(Slot - 1) == QLatin1Char('1');
}
