#include "qv_schedule_grid.h"

#include <algorithm>

#include "qv_schedule.h"

namespace {

constexpr int kSlots = 168;

// The character of a data cell; the caller has checked that the cell is one.
int CellPosition(int Col, int Row) { return ScheduleIndex(Col, Row, true) - 1; }

void SetCell(QString& Schedule, int Col, int Row, bool Marked) {
    if (Schedule.size() < kSlots) Schedule.append(QString(kSlots - Schedule.size(), QLatin1Char('0')));
    Schedule[CellPosition(Col, Row)] = Marked ? QLatin1Char('1') : QLatin1Char('0');
}

}  // namespace

bool IsScheduleDataCell(int Col, int Row) {
    return Col >= 1 && Col < kScheduleGridCols && Row >= 1 && Row < kScheduleGridRows;
}

Qt::DayOfWeek ScheduleGridDay(int Col) {
    const int sundayBased = CellPosition(Col, 1);  // 0 = Sunday ... 6 = Saturday
    return sundayBased == 0 ? Qt::Sunday : static_cast<Qt::DayOfWeek>(sundayBased);
}

QString ScheduleGridDayHeader(int Col, const QLocale& Locale) {
    if (Col < 1 || Col >= kScheduleGridCols) return QString();
    return Locale.dayName(ScheduleGridDay(Col), QLocale::ShortFormat);
}

QString ScheduleGridHourHeader(int Row) {
    if (Row < 1 || Row >= kScheduleGridRows) return QString();
    return QStringLiteral("%1:00 - %2:00").arg(Row - 1, 2, 10, QLatin1Char('0')).arg(Row % 24, 2, 10, QLatin1Char('0'));
}

QRect ScheduleGridRange(QPoint A, QPoint B) {
    return QRect(QPoint(std::min(A.x(), B.x()), std::min(A.y(), B.y())),
                 QPoint(std::max(A.x(), B.x()), std::max(A.y(), B.y())));
}

bool ScheduleGridCellMarked(const QString& Schedule, int Col, int Row) {
    return IsScheduleDataCell(Col, Row) && ScheduleSlotMarked(Schedule, ScheduleIndex(Col, Row, true));
}

void SetScheduleGridCells(QString& Schedule, const QRect& Cells, bool Marked) {
    const QRect& r = Cells;
    for (int row = r.top(); row <= r.bottom(); ++row)
        for (int col = r.left(); col <= r.right(); ++col)
            if (IsScheduleDataCell(col, row)) SetCell(Schedule, col, row, Marked);
}

void ToggleScheduleGridCell(QString& Schedule, int Col, int Row) {
    if (IsScheduleDataCell(Col, Row)) SetCell(Schedule, Col, Row, !ScheduleGridCellMarked(Schedule, Col, Row));
}

void ToggleScheduleGridSelection(QString& Schedule, const QRect& Cells) {
    const QRect& r = Cells;
    if (!IsScheduleDataCell(r.left(), r.top())) return;
    const int pos = CellPosition(r.left(), r.top());
    const bool topLeftClear = pos < Schedule.size() && Schedule.at(pos) == QLatin1Char('0');
    SetScheduleGridCells(Schedule, r, topLeftClear);
}
