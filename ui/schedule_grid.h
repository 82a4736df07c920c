#pragma once
// The scheduler window's grid: one header row (day names), one header column (hours) and 7 x 24
// hour cells drawn light green when marked. The user selects a cell or, by dragging or with
// Shift and the arrow keys, a rectangle of cells; Space, double click and the window's context
// menu change the schedule string the grid was given, which it edits in place.
//
// Main thread only.

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

class TScheduleGrid : public QWidget {
    Q_OBJECT
public:
    explicit TScheduleGrid(QWidget* parent = nullptr);

    // The string the grid shows and edits; not owned, must outlive the grid (or be reset).
    void SetSchedule(QString* Schedule);
    // The column order: Monday first, or Sunday first (the default).
    void SetMondayFirst(bool MondayFirst);
    bool MondayFirst() const { return mondayFirst_; }

    // The selected rectangle of data cells (x = column, y = row), never empty.
    QRect Selection() const;
    // The cell the selection was last moved to (the mouse's or the keyboard's).
    QPoint CurrentCell() const { return current_; }
    // Both cells must be data cells; emits SelectionChanged when the selection changes.
    void SelectCells(QPoint Anchor, QPoint Current);

    // Geometry, in the grid's coordinates.
    QRect CellRect(int Col, int Row) const;
    // The cell at a point, or (-1, -1) outside the cells.
    QPoint CellAt(QPoint Pos) const;
    int HeaderColumnWidth() const;
    int DataColumnWidth() const;
    int RowHeight() const;

    // The context menu's Check (true) / Uncheck (false): a single selected cell leaves the choice
    // to MenuCell, the cell under the mouse when the menu opened (a header cell or none changes
    // nothing); a larger selection gets the value in every cell.
    void CheckFromMenu(bool Marked, QPoint MenuCell);
    void CheckAll();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The selection moved to another cell (its day and hour are CurrentCell()).
    void SelectionChanged();
    // A cell of the schedule string changed.
    void ScheduleChanged();

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    // The data cell nearest to Pos (for a drag that leaves the cells).
    QPoint NearestDataCell(QPoint Pos) const;
    void Edited();

    QString* schedule_ = nullptr;
    bool mondayFirst_ = false;
    QPoint anchor_{1, 1};
    QPoint current_{1, 1};
    bool dragging_ = false;
};
