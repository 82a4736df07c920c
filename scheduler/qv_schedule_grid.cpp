/*
 * Maps grid cells to characters of the week string through ScheduleIndex, and reads, sets and
 * toggles those characters. Every write goes through SetCell, which first pads a short string with
 * "0", so cell positions stay in range.
 */
#include "qv_schedule_grid.h"

#include <algorithm>

#include "qv_schedule.h"

namespace {

constexpr int kSlots = 168;

// The character of a data cell; the caller has checked that the cell is one.
int CellPosition(int Col, int Row, bool MondayFirst) { return ScheduleIndex(Col, Row, true, MondayFirst) - 1; }

void SetCell(QString& Schedule, int Col, int Row, bool Marked, bool MondayFirst) {
    // The padding lets the index write below stay inside the string, which may arrive empty or
    // shortened.
    if (Schedule.size() < kSlots) Schedule.append(QString(kSlots - Schedule.size(), QLatin1Char('0')));
    Schedule[CellPosition(Col, Row, MondayFirst)] = Marked ? QLatin1Char('1') : QLatin1Char('0');
}

}  // namespace

bool IsScheduleDataCell(int Col, int Row) {
    return Col >= 1 && Col < kScheduleGridCols && Row >= 1 && Row < kScheduleGridRows;
}

Qt::DayOfWeek ScheduleGridDay(int Col, bool MondayFirst) {
    // With row 1, the position is d - 1, from 0 to 6. Qt numbers Monday to Saturday 1 to 6 and
    // Sunday 7, so only 0 needs remapping. With MondayFirst, column 7 gives d = 1 and position 0,
    // which is Sunday.
    const int sundayBased = CellPosition(Col, 1, MondayFirst);  // 0 = Sunday ... 6 = Saturday
    return sundayBased == 0 ? Qt::Sunday : static_cast<Qt::DayOfWeek>(sundayBased);
}

QString ScheduleGridDayHeader(int Col, bool MondayFirst, const QLocale& Locale) {
    if (Col < 1 || Col >= kScheduleGridCols) return QString();
    return Locale.dayName(ScheduleGridDay(Col, MondayFirst), QLocale::ShortFormat);
}

QString ScheduleGridHourHeader(int Row) {
    if (Row < 1 || Row >= kScheduleGridRows) return QString();
    // Row % 24 makes the last row end at 00:00: row 24 gives "23:00 - 00:00".
    return QStringLiteral("%1:00 - %2:00").arg(Row - 1, 2, 10, QLatin1Char('0')).arg(Row % 24, 2, 10, QLatin1Char('0'));
}

QRect ScheduleGridRange(QPoint A, QPoint B) {
    return QRect(QPoint(std::min(A.x(), B.x()), std::min(A.y(), B.y())),
                 QPoint(std::max(A.x(), B.x()), std::max(A.y(), B.y())));
}

bool ScheduleGridCellMarked(const QString& Schedule, int Col, int Row, bool MondayFirst) {
    return IsScheduleDataCell(Col, Row) && ScheduleSlotMarked(Schedule, ScheduleIndex(Col, Row, true, MondayFirst));
}

void SetScheduleGridCells(QString& Schedule, const QRect& Cells, bool Marked, bool MondayFirst) {
    const QRect& r = Cells;
    for (int row = r.top(); row <= r.bottom(); ++row)
        for (int col = r.left(); col <= r.right(); ++col)
            if (IsScheduleDataCell(col, row)) SetCell(Schedule, col, row, Marked, MondayFirst);
}

void ToggleScheduleGridCell(QString& Schedule, int Col, int Row, bool MondayFirst) {
    if (IsScheduleDataCell(Col, Row))
        SetCell(Schedule, Col, Row, !ScheduleGridCellMarked(Schedule, Col, Row, MondayFirst), MondayFirst);
}

void ToggleScheduleGridSelection(QString& Schedule, const QRect& Cells, bool MondayFirst) {
    const QRect& r = Cells;
    // A selection whose top-left corner is a header cell changes nothing, even when it also covers
    // data cells.
    if (!IsScheduleDataCell(r.left(), r.top())) return;
    const int pos = CellPosition(r.left(), r.top(), MondayFirst);
    // A top-left position beyond the end of a short string does not count as clear, so the
    // selection is set to "0".
    const bool topLeftClear = pos < Schedule.size() && Schedule.at(pos) == QLatin1Char('0');
    SetScheduleGridCells(Schedule, r, topLeftClear, MondayFirst);
}
