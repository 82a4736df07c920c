/*
 * Draws and edits a schedule grid whose geometry is worked out again from the current font and
 * width on each call, so painting and hit testing stay in step after a resize or font change.
 * Mouse and keyboard handlers move an anchor and a current cell whose spanning rectangle is the
 * selection. Edits go to the schedule string through the scheduler functions, always with
 * mondayFirst_, so the shown column order maps to the stored day; Edited then repaints and emits
 * ScheduleChanged. Without a schedule string, edits do nothing and data cells paint unmarked.
 */
#include "schedule_grid.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "scheduler/qv_schedule_grid.h"

namespace {

// Default cell size and the room the column formula keeps free at the right.
constexpr int kDefaultCellWidth = 45;
// A floor only: RowHeight grows with the font.
constexpr int kDefaultRowHeight = 18;
// A floor for DataColumnWidth, so a grid narrower than minimumSizeHint runs past its right edge
// instead of shrinking the columns further.
constexpr int kMinCellWidth = 30;
constexpr int kRightMargin = 6;
constexpr int kTextIndent = 3;

const QColor kHeaderFill(230, 230, 230);
const QColor kMarkedFill(170, 255, 157);
const QColor kGridLine(192, 192, 192);

}  // namespace

TScheduleGrid::TScheduleGrid(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TScheduleGrid::SetSchedule(QString* Schedule) {
    schedule_ = Schedule;
    update();
}

void TScheduleGrid::SetMondayFirst(bool MondayFirst) {
    mondayFirst_ = MondayFirst;
    update();
}

QRect TScheduleGrid::Selection() const { return ScheduleGridRange(anchor_, current_); }

void TScheduleGrid::SelectCells(QPoint Anchor, QPoint Current) {
    // Invalid cells are rejected, not clamped; keyPressEvent and NearestDataCell clamp before
    // calling.
    if (!IsScheduleDataCell(Anchor.x(), Anchor.y()) || !IsScheduleDataCell(Current.x(), Current.y())) return;
    // No repaint or signal when nothing moved, so a drag inside one cell emits nothing.
    if (Anchor == anchor_ && Current == current_) return;
    anchor_ = Anchor;
    current_ = Current;
    update();
    Q_EMIT SelectionChanged();
}

// Measured with the widget's font plus 10 px of padding, so the header column follows font
// changes.
int TScheduleGrid::HeaderColumnWidth() const { return fontMetrics().horizontalAdvance(ScheduleGridHourHeader(1)) + 10; }

int TScheduleGrid::DataColumnWidth() const {
    // Example: width 400 and header 50 give (400 - 50 - 6) / 7 = 49; width 250 and header 56 give
    // 27, raised to 30.
    return std::max(kMinCellWidth, (width() - HeaderColumnWidth() - kRightMargin) / 7);
}

// Example: a font height of 14 gives max(18, 18) = 18; a height of 20 gives 24.
int TScheduleGrid::RowHeight() const { return std::max(kDefaultRowHeight, fontMetrics().height() + 4); }

QRect TScheduleGrid::CellRect(int Col, int Row) const {
    const int col0 = HeaderColumnWidth();
    const int w = DataColumnWidth();
    const int h = RowHeight();
    // Example: header 50 and cells 49 wide put column 3 at 50 + 2 × 49 = 148.
    const int left = Col == 0 ? 0 : col0 + (Col - 1) * w;
    return QRect(left, Row * h, Col == 0 ? col0 : w, h);
}

QPoint TScheduleGrid::CellAt(QPoint Pos) const {
    if (Pos.x() < 0 || Pos.y() < 0) return {-1, -1};
    const int col0 = HeaderColumnWidth();
    // The header column's right edge belongs to column 1. Example: x = 148 with header 50 and
    // cells 49 gives 1 + 98 / 49 = 3.
    const int col = Pos.x() < col0 ? 0 : 1 + (Pos.x() - col0) / DataColumnWidth();
    const int row = Pos.y() / RowHeight();
    // Also rejects the empty room to the right of or below the cells when the widget is larger.
    if (col >= kScheduleGridCols || row >= kScheduleGridRows) return {-1, -1};
    return {col, row};
}

QPoint TScheduleGrid::NearestDataCell(QPoint Pos) const {
    const int col0 = HeaderColumnWidth();
    // Unlike CellAt, this clamps instead of rejecting, so a drag over the headers or past any edge
    // keeps the selection on the nearest data cell.
    const int col = Pos.x() < col0 ? 1 : 1 + (Pos.x() - col0) / DataColumnWidth();
    const int row = Pos.y() / RowHeight();
    return {std::clamp(col, 1, kScheduleGridCols - 1), std::clamp(row, 1, kScheduleGridRows - 1)};
}

QSize TScheduleGrid::sizeHint() const {
    // The extra pixel puts the widget's outer edge below the last row's grid line.
    return {HeaderColumnWidth() + 7 * kDefaultCellWidth + kRightMargin, kScheduleGridRows * RowHeight() + 1};
}

QSize TScheduleGrid::minimumSizeHint() const {
    // Every hour stays visible; the day names need less than kMinCellWidth only in odd locales.
    return {HeaderColumnWidth() + 7 * kMinCellWidth + kRightMargin, kScheduleGridRows * RowHeight() + 1};
}

void TScheduleGrid::Edited() {
    update();
    Q_EMIT ScheduleChanged();
}

// A right click never moves the selection, since mousePressEvent passes other buttons on, so with
// one selected cell the cell under the menu is the one meant.
void TScheduleGrid::CheckFromMenu(bool Marked, QPoint MenuCell) {
    if (!schedule_) return;
    const QRect sel = Selection();
    if (sel.width() == 1 && sel.height() == 1) {
        if (!IsScheduleDataCell(MenuCell.x(), MenuCell.y())) return;
        SetScheduleGridCells(*schedule_, QRect(MenuCell, MenuCell), Marked, mondayFirst_);
    } else {
        SetScheduleGridCells(*schedule_, sel, Marked, mondayFirst_);
    }
    Edited();
}

void TScheduleGrid::CheckAll() {
    if (!schedule_) return;
    // The whole data area, from the first data cell to the last.
    SetScheduleGridCells(*schedule_, QRect(QPoint(1, 1), QPoint(kScheduleGridCols - 1, kScheduleGridRows - 1)), true,
                         mondayFirst_);
    Edited();
}

void TScheduleGrid::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QRect sel = Selection();
    // Day names come from the default locale, read once per paint.
    const QLocale locale;
    for (int row = 0; row < kScheduleGridRows; ++row) {
        for (int col = 0; col < kScheduleGridCols; ++col) {
            const QRect cell = CellRect(col, row);
            // The right and bottom pixel of a cell are its grid line.
            const QRect inner = cell.adjusted(0, 0, -1, -1);
            if (row == 0 || col == 0) {
                p.fillRect(inner, kHeaderFill);
                const QString text =
                    row == 0 ? ScheduleGridDayHeader(col, mondayFirst_, locale) : ScheduleGridHourHeader(row);
                p.setPen(Qt::black);
                p.drawText(inner.adjusted(kTextIndent, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
            } else {
                // Without a schedule string every data cell paints unmarked.
                const bool marked = schedule_ && ScheduleGridCellMarked(*schedule_, col, row, mondayFirst_);
                p.fillRect(inner, marked ? kMarkedFill : QColor(Qt::white));
                // Each selected cell gets its own dotted frame, inset one pixel from its fill.
                if (sel.contains(col, row)) {
                    QPen focus(Qt::black, 1, Qt::DotLine);
                    p.setPen(focus);
                    p.drawRect(inner.adjusted(1, 1, -2, -2));
                }
            }
            p.setPen(kGridLine);
            p.drawLine(cell.topRight(), cell.bottomRight());
            p.drawLine(cell.bottomLeft(), cell.bottomRight());
        }
    }
    // The control's own edge, also around the empty room beside and below the cells.
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TScheduleGrid::mousePressEvent(QMouseEvent* e) {
    // Other buttons go to the base class, which is why a right click leaves the selection alone.
    if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
    const QPoint cell = CellAt(e->position().toPoint());
    // Header cells and the space beside the cells cannot be selected.
    if (!IsScheduleDataCell(cell.x(), cell.y())) return;
    // Shift keeps the old anchor so the rectangle grows; a plain click starts a new one-cell
    // selection.
    const QPoint anchor = (e->modifiers() & Qt::ShiftModifier) ? anchor_ : cell;
    dragging_ = true;
    // A click on the selected cell is a selection too (it shows the cell's label again).
    anchor_ = anchor;
    current_ = cell;
    update();
    Q_EMIT SelectionChanged();
}

void TScheduleGrid::mouseMoveEvent(QMouseEvent* e) {
    // Only a drag begun by a left press on a data cell counts; mouseReleaseEvent ends it.
    if (!dragging_ || !(e->buttons() & Qt::LeftButton)) return;
    SelectCells(anchor_, NearestDataCell(e->position().toPoint()));
}

void TScheduleGrid::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) dragging_ = false;
}

// The double click's first press has already selected this cell; this toggles its mark.
void TScheduleGrid::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton || !schedule_) return;
    const QPoint cell = CellAt(e->position().toPoint());
    if (!IsScheduleDataCell(cell.x(), cell.y())) return;
    ToggleScheduleGridCell(*schedule_, cell.x(), cell.y(), mondayFirst_);
    Edited();
}

void TScheduleGrid::keyPressEvent(QKeyEvent* e) {
    QPoint to = current_;
    switch (e->key()) {
        case Qt::Key_Space:
            if (schedule_) {
                // Toggles every cell of the selection, not only the current one.
                ToggleScheduleGridSelection(*schedule_, Selection(), mondayFirst_);
                Edited();
            }
            return;
        case Qt::Key_Left:
            to.rx() -= 1;
            break;
        case Qt::Key_Right:
            to.rx() += 1;
            break;
        case Qt::Key_Up:
            to.ry() -= 1;
            break;
        case Qt::Key_Down:
            to.ry() += 1;
            break;
        default:
            // Escape and the rest go on to the window.
            return QWidget::keyPressEvent(e);
    }
    // Clamping keeps arrow moves on data cells; at an edge the target equals current_, so
    // SelectCells changes nothing and emits no signal.
    to = {std::clamp(to.x(), 1, kScheduleGridCols - 1), std::clamp(to.y(), 1, kScheduleGridRows - 1)};
    // With Shift the anchor stays and the rectangle stretches; without it both corners move,
    // giving a single cell.
    SelectCells((e->modifiers() & Qt::ShiftModifier) ? anchor_ : to, to);
}
