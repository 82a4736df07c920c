#pragma once
// The weekly hour schedule: a string of 168 characters, one per hour of the week, hour-major
// (position = hour * 7 + day, day 0 = Sunday), "1" = record this hour.

#include <QDateTime>
#include <QString>

// True when the default locale (the system's unless QLocale::setDefault changed it) starts the
// week on Monday. The controller's Init takes it once per session (TdmMain::DayOfWeekFirst) and
// hands it to the scheduler window; only the window's column order uses it.
bool LocaleWeekStartsOnMonday();

// The 1-based slot (1-168) for Day 1-7 and Hour 1-24. With GridOrder and MondayFirst, Day is a
// window column (1 = Monday ... 7 = Sunday); otherwise 1 = Sunday ... 7 = Saturday.
int ScheduleIndex(int Day, int Hour, bool GridOrder, bool MondayFirst);

// The slot of a local time (GridOrder false).
int ScheduleSlotAt(const QDateTime& Time);

// Whether the slot is marked in Schedule; a short or damaged string counts as "not marked".
bool ScheduleSlotMarked(const QString& Schedule, int Slot);
