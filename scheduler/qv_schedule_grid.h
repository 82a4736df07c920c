#pragma once
// The scheduler window's grid as plain data: 8 columns x 25 rows, column 0 and row 0 are headers,
// columns 1-7 are the days in the window's order (Monday first when MondayFirst, else Sunday
// first), rows 1-24 the hours. Cells map to Schedule through ScheduleIndex(Col, Row, true,
// MondayFirst), so the column order never changes what is stored. MondayFirst is the window's
// (the controller's TdmMain::DayOfWeekFirst).
//
// Plain functions of their arguments; any thread.

#include <QLocale>
#include <QRect>
#include <QString>

constexpr int kScheduleGridCols = 8;
constexpr int kScheduleGridRows = 25;

// Whether (Col, Row) is one of the 7 x 24 hour cells.
bool IsScheduleDataCell(int Col, int Row);

// The weekday shown in column 1-7.
Qt::DayOfWeek ScheduleGridDay(int Col, bool MondayFirst);
// Column headers: the locale's abbreviated day name; empty for column 0.
QString ScheduleGridDayHeader(int Col, bool MondayFirst, const QLocale& Locale = QLocale());
// Row headers: "00:00 - 01:00" for row 1 ... "23:00 - 00:00" for row 24; empty for row 0.
QString ScheduleGridHourHeader(int Row);

bool ScheduleGridCellMarked(const QString& Schedule, int Col, int Row, bool MondayFirst);

// The rectangle of cells (x = column, y = row) between two corners given in any order. (QRect's
// own normalized() would treat a reversed rectangle as one cell smaller.)
QRect ScheduleGridRange(QPoint A, QPoint B);

// Cells is a rectangle of cells as ScheduleGridRange makes it; header cells in it are left
// alone. A Schedule shorter than 168 characters is first filled up with "0".
void SetScheduleGridCells(QString& Schedule, const QRect& Cells, bool Marked, bool MondayFirst);
// Double click: "1" becomes "0", anything else "1".
void ToggleScheduleGridCell(QString& Schedule, int Col, int Row, bool MondayFirst);
// Space: the whole selection gets the opposite of its top-left cell ("0" -> "1", else "0").
void ToggleScheduleGridSelection(QString& Schedule, const QRect& Cells, bool MondayFirst);
